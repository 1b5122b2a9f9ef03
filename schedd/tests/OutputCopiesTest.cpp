// The cluster output files of a job of alpha that ran in beta go back to
// alpha when it ends (58): they appear at their local paths with the
// owner's ownership and modes and the owner is mailed; a file that cannot
// be sent leaves the owner's earlier file as it was; an alpha that cannot
// be reached gets five attempts and the owner's mail is tried; alpha takes
// 58 only from the cluster that ran the job, for a job it sent itself.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "lib/model/ClusterFile.h"
#include "lib/model/ClusterInfo.h"
#include "lib/net/ConnectionStart.h"
#include "lib/net/VN_RouteDaemon.h"
#include "lib/net/VnSocket.h"
#include "lib/net/VnStream.h"
#include "lib/process/SslSecurity.h"
#include "lib/trans/AllCommands.h"
#include "schedd/core/StepAccess.h"
#include "schedd/mcluster/OutputCopies.h"
#include "schedd/tests/OneStepJob.h"
#include "schedd/tests/TwoClusters.h"
#include "tests/harness/Harness.h"

namespace {

using harness::fileContains;
using harness::waitFor;

// The mails in `c`'s mail folder that hold `text`.
std::string modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "none";
  char buf[16];
  std::snprintf(buf, sizeof buf, "%o", st.st_mode & 07777);
  return buf;
}

uid_t ownerOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// alpha and a running beta, started, and varnuser1 (the job's owner in
// both clusters), with a folder of his at "alpha" (back) and at "beta".
class OutputCopies : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!usable(why)) GTEST_SKIP() << why;
    pw = getpwnam("varnuser1");
    t_ = std::make_unique<TwoClusters>(true, 0, Beta::Running);
    ASSERT_TRUE(t_->ok) << t_->why;
    ASSERT_TRUE(t_->start()) << t_->everything() << t_->alpha.c.output();
    work = t_->alpha.c.file("work");
    back = ownedFolder(work + "/back", *pw);
    there = ownedFolder(work + "/at-beta", *pw);
  }
  // A job for beta naming `files` as its output files (at-beta -> back),
  // running `script`.
  std::string job(const std::vector<std::string>& files, const std::string& script) const {
    std::string jcf = "#!/bin/sh\n#VNR job_name = outputs\n#VNR output = outputs.out\n#VNR error = outputs.err\n"
                      "#VNR notification = never\n#VNR cluster_list = beta\n";
    for (const std::string& f : files) jcf += "#VNR cluster_output_file = " + back + "/" + f + ", " + there + "/" + f + "\n";
    return jcf + script;
  }
  std::unique_ptr<TwoClusters> t_;
  const passwd* pw = nullptr;
  std::string work, back, there;
};

// The job writes two files at beta (0640 and 0755); when it ends they are
// at alpha as varnuser1's with those modes, varnuser1 is mailed in alpha,
// and beta keeps neither the job nor its copies.
TEST_F(OutputCopies, AJobOfAlphaRunInBetaHasItsOutputFilesBackAsItsOwnersAndTheOwnerIsMailed) {
  TwoClusters& t = *t_;
  const std::string flag = there + "/go";
  const std::string script = "while [ ! -e " + flag + " ]; do sleep 1; done\necho result > " + there +
                             "/result.txt\nchmod 0640 " + there +
                             "/result.txt\nprintf '#!/bin/sh\\n' > " + there + "/tool.sh\nchmod 0755 " + there +
                             "/tool.sh\n";
  std::string out;
  ASSERT_EQ(t.submit(job({"result.txt", "tool.sh"}, script), out), 0) << out << t.everything();
  ASSERT_NE(out.find("has been submitted to cluster \"beta\"."), std::string::npos) << out;
  const std::string jid = t.alpha.c.var("HOST") + ".1";
  // What alpha keeps of the job it sent: its owner and local paths.
  outputcopies::Record kept;
  EXPECT_TRUE(outputcopies::recall(t.alpha.c.spool(), jid, kept)) << t.everything();
  EXPECT_EQ(kept.owner, "varnuser1");
  EXPECT_EQ(kept.local_paths, (std::vector<std::string>{back + "/result.txt", back + "/tool.sh"}));
  putFile(flag, "", 0644, pw->pw_uid, pw->pw_gid);
  const std::string copied = "The output files for job " + jid +
                             " have been successfully copied from cluster beta to cluster alpha Schedd ";
  ASSERT_TRUE(waitFor([&] { return mailsWith(t.alpha.c, copied) == 1; }, 90000))
      << t.everything() << t.alpha.c.output();
  EXPECT_EQ(harness::readFile(back + "/result.txt"), "result\n");
  EXPECT_EQ(modeOf(back + "/result.txt"), "640");
  EXPECT_EQ(modeOf(back + "/tool.sh"), "755");
  EXPECT_EQ(ownerOf(back + "/result.txt"), pw->pw_uid);
  EXPECT_EQ(ownerOf(back + "/tool.sh"), pw->pw_uid);
  // Beta removes the job and, once it is gone, the copies it made.
  EXPECT_TRUE(waitFor([&] { return !std::filesystem::exists(there + "/result.txt"); }, 120000)) << t.everything();
  EXPECT_FALSE(std::filesystem::exists(there + "/tool.sh"));
  EXPECT_TRUE(waitFor([&] { return spoolJobFiles(t.beta.c.spool()).empty(); }, 120000)) << t.everything();
  EXPECT_FALSE(outputcopies::recall(t.alpha.c.spool(), jid, kept)) << "the record stays after the copy";
  EXPECT_EQ(mailsWith(t.beta.c, copied), 0);
  // The step ended as any other: its history record is at beta.
  EXPECT_EQ(t.betaRecordsOf(jid + ".0").size(), 1u) << t.everything();
}

// One of the two files is never written at beta: the other comes back,
// the owner's earlier copy of the missing one stays as it was, and the
// owner is mailed that not all of them were copied.  A file alpha cannot
// store: alpha's side mails the owner.  A job whose record alpha lost is
// refused (2): beta mails the owner that the files were not copied.
TEST_F(OutputCopies, ACopyThatFailsLeavesTheOwnersEarlierFileAndTheOwnerIsMailed) {
  TwoClusters& t = *t_;
  putFile(back + "/missing.txt", "earlier\n", 0600, pw->pw_uid, pw->pw_gid);
  std::string out;
  ASSERT_EQ(t.submit(job({"made.txt", "missing.txt"}, "echo made > " + there + "/made.txt\n"), out), 0)
      << out << t.everything();
  const std::string jid = t.alpha.c.var("HOST") + ".1";
  const std::string incomplete = "All output files for job " + jid + " have not been copied from cluster beta to "
                                 "cluster alpha Schedd ";
  ASSERT_TRUE(waitFor([&] { return mailsWith(t.alpha.c, incomplete) >= 1; }, 90000))
      << t.everything() << t.alpha.c.output();
  EXPECT_EQ(harness::readFile(back + "/missing.txt"), "earlier\n");
  EXPECT_EQ(modeOf(back + "/missing.txt"), "600");
  EXPECT_EQ(mailsWith(t.alpha.c, "have been successfully copied"), 0);
  EXPECT_TRUE(waitFor([&] { return spoolJobFiles(t.beta.c.spool()).empty(); }, 120000)) << t.everything();

  // Alpha cannot store the file (its folder is root's): the owner hears it
  // from alpha's side, beta reads no final answer and removes the job.
  const std::string closed = work + "/closed";
  std::filesystem::create_directories(closed);
  ASSERT_EQ(chmod(closed.c_str(), 0755), 0);
  std::string jcf = job({}, "echo kept > " + there + "/kept.txt\n");
  jcf.insert(jcf.find("#VNR cluster_list"), "#VNR cluster_output_file = " + closed + "/kept.txt, " + there + "/kept.txt\n");
  ASSERT_EQ(t.submit(jcf, out), 0) << out << t.everything();
  const std::string second = t.alpha.c.var("HOST") + ".2";
  // Alpha's own mail names the file it could not write (beta's tells that
  // not all of them were copied).
  auto fromAlpha = [&] {
    int n = 0;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(t.alpha.c.var("LOG") + "/mail", ec)) {
      const std::string m = harness::readFile(e.path().string());
      if (m.find("Subject: " + second) != std::string::npos && m.find("All output files") == std::string::npos &&
          m.find(closed + "/kept.txt") != std::string::npos)
        ++n;
    }
    return n;
  };
  ASSERT_TRUE(waitFor([&] { return fromAlpha() == 1; }, 90000)) << t.everything() << t.alpha.c.output();
  EXPECT_FALSE(std::filesystem::exists(closed + "/kept.txt"));
  EXPECT_TRUE(waitFor([&] { return spoolJobFiles(t.beta.c.spool()).empty(); }, 120000)) << t.everything();
  EXPECT_EQ(mailsWith(t.alpha.c, "have been successfully copied"), 0);

  // Alpha no longer knows the job it sent (its record is gone): it answers
  // 2, and beta mails the owner that the files were not copied.
  const std::string flag = there + "/go";
  ASSERT_EQ(t.submit(job({"unknown.txt"}, "while [ ! -e " + flag + " ]; do sleep 1; done\necho x > " + there +
                                              "/unknown.txt\n"),
                     out),
            0)
      << out << t.everything();
  const std::string third = t.alpha.c.var("HOST") + ".3";
  outputcopies::forget(t.alpha.c.spool(), third);
  putFile(flag, "", 0644, pw->pw_uid, pw->pw_gid);
  const std::string refused = "All output files for job " + third + " have not been copied from cluster beta";
  ASSERT_TRUE(waitFor([&] { return mailsWith(t.alpha.c, refused) == 1; }, 90000)) << t.everything();
  EXPECT_EQ(mailsWith(t.alpha.c, "refused the job (acknowledgement 2)."), 1);
  EXPECT_TRUE(fileContains(t.alpha.c.log(), "this cluster did not send it")) << t.everything();
  EXPECT_FALSE(std::filesystem::exists(back + "/unknown.txt"));
  EXPECT_TRUE(waitFor([&] { return spoolJobFiles(t.beta.c.spool()).empty(); }, 120000)) << t.everything();
}

// The owner's folder at alpha is a small file system that the second of
// three files fills: the first is replaced, the second and third stay as
// they were and no part of a copy is left beside them; alpha's side mails
// the owner which file could not be stored and why, beta's that not all
// of them were copied, and nobody is told of a success.
TEST_F(OutputCopies, AFullDiskPartWayThroughTheFilesLeavesTheRestAsTheyWereAndTheOwnerIsToldWhy) {
  TwoClusters& t = *t_;
  const std::string size = "size=64k,mode=0755,uid=" + std::to_string(pw->pw_uid) + ",gid=" + std::to_string(pw->pw_gid);
  ASSERT_EQ(mount("tmpfs", back.c_str(), "tmpfs", 0, size.c_str()), 0) << std::strerror(errno);
  struct Unmount {
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    std::string path;
  } unmount{back};
  for (const char* n : {"a.txt", "b.txt", "c.txt"})
    putFile(back + "/" + n, std::string("earlier ") + n + "\n", 0644, pw->pw_uid, pw->pw_gid);
  std::string out;
  ASSERT_EQ(t.submit(job({"a.txt", "b.txt", "c.txt"}, "echo new > " + there + "/a.txt\nhead -c 1048576 /dev/zero > " +
                                                         there + "/b.txt\necho new > " + there + "/c.txt\n"),
                     out),
            0)
      << out << t.everything();
  const std::string jid = t.alpha.c.var("HOST") + ".1";
  const std::string why = back + "/b.txt: cannot write the file: No space left on device";
  ASSERT_TRUE(waitFor([&] { return mailsWith(t.alpha.c, why) == 1; }, 90000))
      << mailsAll(t.alpha.c, "Subject: " + jid) << t.everything();
  EXPECT_TRUE(waitFor([&] { return mailsWith(t.alpha.c, "All output files for job " + jid + " have not been copied") == 1; },
                      120000))
      << mailsAll(t.alpha.c, "Subject: " + jid) << t.everything();
  EXPECT_TRUE(waitFor([&] { return spoolJobFiles(t.beta.c.spool()).empty(); }, 120000)) << t.everything();
  EXPECT_EQ(harness::readFile(back + "/a.txt"), "new\n");
  EXPECT_EQ(harness::readFile(back + "/b.txt"), "earlier b.txt\n");
  EXPECT_EQ(harness::readFile(back + "/c.txt"), "earlier c.txt\n");
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(back)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
  EXPECT_EQ(mailsWith(t.alpha.c, "have been successfully copied"), 0);
}

// Alpha's daemon is gone when the job ends at beta: beta tries it five
// times more after the first, then gives up; the owner's mail cannot reach
// alpha either, so beta's administrators get it; beta removes the job.
TEST_F(OutputCopies, AnAlphaThatCannotBeReachedGetsFiveAttemptsAndTheMailIsTried) {
  TwoClusters& t = *t_;
  const std::string flag = there + "/go";
  std::string out;
  ASSERT_EQ(t.submit(job({"late.txt"}, "while [ ! -e " + flag + " ]; do sleep 1; done\necho late > " + there +
                                           "/late.txt\n"),
                     out),
            0)
      << out << t.everything();
  const std::string jid = t.alpha.c.var("HOST") + ".1";
  t.alpha.c.killSchedd();
  putFile(flag, "", 0644, pw->pw_uid, pw->pw_gid);
  const std::string gave_up = "Failed to send transction for job " + jid + " to Schedd on " + t.alpha.c.var("HOST") +
                              ", 6 times.";
  ASSERT_TRUE(waitFor([&] { return fileContains(t.beta.c.log(), gave_up); }, 600000)) << t.everything();
  const std::string lost = "The transaction to copy output files for job " + jid +
                           " failed to connect to a remote Schedd for cluster alpha.";
  EXPECT_TRUE(fileContains(t.beta.c.log(), lost)) << t.everything();
  EXPECT_TRUE(waitFor([&] { return spoolJobFiles(t.beta.c.spool()).empty(); }, 120000)) << t.everything();
  EXPECT_FALSE(std::filesystem::exists(back + "/late.txt"));
  // The owner's mail goes to alpha, which does not answer: beta's
  // administrators get it.
  EXPECT_TRUE(waitFor([&] { return mailsWith(t.beta.c, lost) == 1; }, 300000)) << t.everything();
}

// Alpha's user proxy goes through a stand-in in a folder of the test's:
// unarmed it is the real one; armed (the word in "arm") it acts once, in
// the daemon's own stage of the next user proxy:
//   stop  the real proxy writes the files, then alpha's daemon is stopped
//         before it gives beta the final answer;
//   fail  it takes the file and answers that it could not (-1), then that
//         it is done: alpha's daemon finds the copy partial (final ack 0).
// The owner's stage never acts: it cannot take the "arm" file.
class OutputCopyOutcomes : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!usable(why)) GTEST_SKIP() << why;
    pw = getpwnam("varnuser1");
    t_ = std::make_unique<TwoClusters>(true, 0, Beta::Running);
    ASSERT_TRUE(t_->ok) << t_->why;
    TwoClusters& t = *t_;
    hook = t.alpha.c.file("proxy-hook");
    std::filesystem::create_directories(hook);
    ASSERT_EQ(chmod(hook.c_str(), 0755), 0);
    const std::string cfg_path = t.alpha.c.var("CONFIG");
    std::string cfg = harness::readFile(cfg_path);
    const std::string bin = "BIN = " + std::string(VARN_BUILD_DIR) + "/userproxy\n";
    const size_t at = cfg.find(bin);
    ASSERT_NE(at, std::string::npos) << cfg;
    cfg.replace(at, bin.size(), "BIN = " + hook + "\n");
    std::ofstream(cfg_path) << cfg;
    ASSERT_TRUE(t.start()) << t.everything() << t.alpha.c.output();
    alpha_pid = t.alpha.c.schedd().pid();
    const std::string one = "\\200\\000\\000\\004\\000\\000\\000\\001";
    const std::string minus_one = "\\200\\000\\000\\004\\377\\377\\377\\377";
    const std::string script =
        "#!/bin/sh\n"
        "real=" + std::string(VARN_BUILD_DIR) + "/userproxy/vnuserproxy\n"
        "if mv " + hook + "/arm " + hook + "/armed 2>/dev/null; then\n"
        "  case $(cat " + hook + "/armed) in\n"
        "  stop) trap '' TERM; \"$real\" \"$@\"; rc=$?; kill -STOP " +
        std::to_string(alpha_pid) + "; exit $rc ;;\n"
        "  fail) printf '" + one + one + minus_one + one + "'; exec cat >/dev/null ;;\n"
        "  esac\n"
        "fi\n"
        "exec \"$real\" \"$@\"\n";
    putFile(hook + "/vnuserproxy", script, 0755, 0, 0);
    work = t.alpha.c.file("work");
    back = ownedFolder(work + "/back", *pw);
    there = ownedFolder(work + "/at-beta", *pw);
  }
  void TearDown() override {
    // A daemon the stand-in stopped goes on, to end as the others do.
    if (alpha_pid > 0) ::kill(alpha_pid, SIGCONT);
  }
  void arm(const std::string& word) { putFile(hook + "/arm", word + "\n", 0600, 0, 0); }
  std::string job(const std::string& file, const std::string& flag) const {
    return "#!/bin/sh\n#VNR job_name = outputs\n#VNR output = outputs.out\n#VNR error = outputs.err\n"
           "#VNR notification = never\n#VNR cluster_list = beta\n#VNR cluster_output_file = " +
           back + "/" + file + ", " + there + "/" + file + "\nwhile [ ! -e " + flag + " ]; do sleep 1; done\necho " +
           file + " > " + there + "/" + file + "\n";
  }
  std::unique_ptr<TwoClusters> t_;
  const passwd* pw = nullptr;
  std::string hook, work, back, there;
  pid_t alpha_pid = -1;
};

// The outcomes of a copy whose files all left beta: alpha's answer decides.
// Final ack 0: beta removes the job and mails nobody.  Final answer lost:
// beta keeps the job; when beta starts again it sends the files once more,
// alpha writes them again as the first time, and the owner is mailed the
// success.
TEST_F(OutputCopyOutcomes, TheFinalAnswerDecidesWhetherBetaRemovesOrKeepsTheJob) {
  TwoClusters& t = *t_;
  struct Row {
    const char* name;
    const char* hook;
    const char* beta_log;  // beta's line, followed by the job id
    bool written;          // the file is at alpha after the first try
    bool kept;             // the job stays at beta for the next try
  };
  const Row rows[] = {
      {"final ack 0", "fail", "is not able to copy files for job ", false, false},
      {"final ack lost", "stop", "Cannot receive acknowledgement for job ", true, true},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string file = std::string(r.hook) + ".txt";
    const std::string flag = there + "/" + r.hook + ".go";
    std::string out;
    ASSERT_EQ(t.submit(job(file, flag), out), 0) << out << t.everything();
    const std::string jid = t.alpha.c.var("HOST") + "." + std::to_string(++n);
    arm(r.hook);
    putFile(flag, "", 0644, pw->pw_uid, pw->pw_gid);
    const std::string line = r.beta_log + jid;
    ASSERT_TRUE(waitFor([&] { return fileContains(t.beta.c.log(), line); }, 300000))
        << t.everything() << t.alpha.c.output();
    EXPECT_FALSE(std::filesystem::exists(hook + "/arm")) << "the stand-in did not act";
    EXPECT_EQ(std::filesystem::exists(back + "/" + file), r.written);
    if (!r.kept) {
      EXPECT_TRUE(waitFor([&] { return spoolJobFiles(t.beta.c.spool()).empty(); }, 120000)) << t.everything();
      EXPECT_EQ(mailsWith(t.alpha.c, "for job " + jid + " "), 0);
      continue;
    }
    EXPECT_TRUE(fileContains(t.beta.c.log(), "Job " + jid + " is kept: its output files are sent again"))
        << t.everything();
    ASSERT_EQ(::kill(alpha_pid, SIGCONT), 0);
    EXPECT_FALSE(spoolJobFiles(t.beta.c.spool()).empty()) << "beta removed the job";
    EXPECT_EQ(mailsWith(t.alpha.c, "for job " + jid + " "), 0);
    // The owner changes the file meanwhile: the next try writes beta's
    // copy again.
    putFile(back + "/" + file, "changed\n", 0644, pw->pw_uid, pw->pw_gid);
    t.stopBeta();
    ASSERT_TRUE(t.startBetaMaster()) << t.everything();
    const std::string copied = "The output files for job " + jid +
                               " have been successfully copied from cluster beta to cluster alpha Schedd ";
    ASSERT_TRUE(waitFor([&] { return mailsWith(t.alpha.c, copied) == 1; }, 300000))
        << t.everything() << t.alpha.c.output();
    EXPECT_EQ(harness::readFile(back + "/" + file), file + "\n");
    EXPECT_EQ(ownerOf(back + "/" + file), pw->pw_uid);
    EXPECT_TRUE(waitFor([&] { return spoolJobFiles(t.beta.c.spool()).empty(); }, 120000)) << t.everything();
    EXPECT_EQ(mailsWith(t.alpha.c, "for job " + jid + " "), 1)
        << "one mail, for the try that was heard\n"
        << mailsAll(t.alpha.c, "for job " + jid + " ") << t.everything();
  }
}

// 58 as beta's daemon over TLS, with a job of alpha's number 7 built here:
// the first answer, or -2 when it could not be had.
int sendJobAsBeta(TwoClusters& t, Job& job) {
  SslSecurity tls;
  std::unique_ptr<VnStream> stream = connectAsBeta(t, tls, CopyOutputFilesCmd);
  if (!stream) return -2;
  VnStream& s = *stream;
  Element* e = &job;
  if (!Element::route_encode(s, e) || !s.endofrecord(1)) return -2;
  s.decode();
  int ack = -3;
  return s.routeInt(ack) ? ack : -2;
}

// Alpha answers 2 and writes nothing for a 58 without cluster information,
// for a job submitted in another cluster, for one that another cluster than
// its scheduling one sends, and for one alpha did not send; 58 from anyone
// on alpha's plain port is refused by its sender rule.
TEST(OutputCopiesIn, AnswersTwoToAJobAlphaDidNotSendOrFromAnotherClusterThanTheOneThatRanIt) {
  std::string why;
  if (!usable(why)) GTEST_SKIP() << why;
  stepaccess::installFactories();
  TwoClusters t;
  ASSERT_TRUE(t.ok) << t.why;
  ASSERT_TRUE(t.start(false)) << t.everything();
  const std::string host = t.alpha.c.var("HOST");
  const std::string target = t.alpha.c.file("work") + "/planted";
  std::filesystem::create_directories(t.alpha.c.file("work"));
  struct Row {
    const char* name;
    bool info;
    const char* submitting;
    const char* scheduling;
    bool recorded;
    const char* log;
  };
  const Row rows[] = {
      {"no cluster information", false, "", "", false, "An invalid remote job, "},
      {"submitted in another cluster", true, "gamma", "beta", true, "it was submitted in cluster \"gamma\""},
      {"run by another cluster", true, "alpha", "gamma", true, "not from cluster \"gamma\" that ran it"},
      {"not sent by alpha", true, "alpha", "beta", false, "this cluster did not send it"},
  };
  int n = 7;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    schedd_test::OneStepJob j = schedd_test::makeOneStepJob(host, ++n, Step::STATE_COMPLETED, Step::SERIAL,
                                                            "_Varnock_scheduler_ID_");
    auto* f = new ClusterFile();
    f->local_path = target.c_str();
    f->resolved_remote_path = "/tmp/at-beta";
    j.job->cluster_output_files.add(f);
    if (r.info) {
      auto* info = new ClusterInfo();
      info->submitting_cluster = r.submitting;
      info->scheduling_cluster = r.scheduling;
      info->submitting_user = "varnuser1";
      j.job->cluster_info = info;
      info->get_ref("test");
    }
    j.job->credential()->user_name = "varnuser1";
    if (r.recorded) {
      ASSERT_TRUE(outputcopies::remember(t.alpha.c.spool(), *j.job));
    }
    EXPECT_EQ(sendJobAsBeta(t, *j.job), 2) << t.everything();
    EXPECT_TRUE(waitFor([&] { return fileContains(t.alpha.c.log(), r.log); }, 30000)) << t.everything();
    EXPECT_FALSE(std::filesystem::exists(target));
    j.job->rel_ref("test");
  }
  // Not a peer cluster: the table refuses it before anything is read.
  std::string out;
  t.alpha.c.send(CopyOutputFilesCmd, {}, out);
  auto refusedLine = [&] {
    std::istringstream log(harness::readFile(t.alpha.c.log()));
    for (std::string line; std::getline(log, line);)
      if (line.find("Command 58 (") != std::string::npos && line.find("refused: the sender is not") != std::string::npos)
        return true;
    return false;
  };
  EXPECT_TRUE(waitFor(refusedLine, 30000)) << t.everything();
  EXPECT_FALSE(std::filesystem::exists(target));
}

}  // namespace

