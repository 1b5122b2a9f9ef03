// A job from another cluster at the cluster that takes it: its steps start
// from the owner's home folder there, not from the folder its submit
// command ran in at the sending cluster (a job with a step missing is not
// taken); its cluster input files arrive with their sources' modes.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib/model/Credential.h"
#include "lib/model/StepVars.h"
#include "schedd/core/ScheddJob.h"
#include "schedd/tests/OneStepJob.h"
#include "schedd/tests/TwoClusters.h"
#include "tests/harness/Harness.h"

namespace {

using harness::waitFor;

// alpha and a running beta, started, and varnuser1 (the job's owner in
// both clusters).
class ReceivedJob : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!usable(why)) GTEST_SKIP() << why;
    pw = getpwnam("varnuser1");
    t_ = std::make_unique<TwoClusters>(true, 0, Beta::Running);
    ASSERT_TRUE(t_->ok) << t_->why;
    ASSERT_TRUE(t_->start()) << t_->everything() << t_->alpha.c.output();
    work = t_->alpha.c.file("work");
  }
  std::unique_ptr<TwoClusters> t_;
  const passwd* pw = nullptr;
  std::string work;
};

TEST(RemotePathNames, StepsStartFromTheOwnersHomeHereAndAJobWithAStepMissingIsRefused) {
  schedd_test::OneStepJob j = schedd_test::makeOneStepJob("alpha.example.com", 7, Step::STATE_IDLE, Step::SERIAL,
                                                          "_Varnock_scheduler_ID_");
  j.step->step_vars->iwd = "/only/at/alpha/sub";
  j.job->credential()->home_dir = "/home/bob";
  EXPECT_EQ(ScheddJob::resolvePathNames(*j.job), 0);
  EXPECT_STREQ(j.step->step_vars->iwd.c_str(), "/home/bob");
  // An owner without a home folder starts from the root folder.
  j.job->credential()->home_dir = "";
  EXPECT_EQ(ScheddJob::resolvePathNames(*j.job), 0);
  EXPECT_STREQ(j.step->step_vars->iwd.c_str(), "/");
  // A step without its settings cannot be placed.
  j.step->setStepVars(nullptr);
  EXPECT_NE(ScheddJob::resolvePathNames(*j.job), 0);
  j.job->rel_ref("test");

  VxJob* empty = static_cast<VxJob*>(VxJob::createVxJob());
  empty->get_ref("test");
  EXPECT_NE(ScheddJob::resolvePathNames(*empty), 0);
  empty->rel_ref("test");
}

// A job of varnuser1 at alpha names a relative initial folder that alpha
// has under the submit folder: at beta it runs in that folder under the
// owner's home there, and writes its relative output there, not at alpha.
TEST_F(ReceivedJob, RunsAtBetaInItsInitialFolderUnderTheOwnersHomeThere) {
  TwoClusters& t = *t_;
  const std::string name = "varn-iwd-" + std::to_string(getpid()) + "-" + t.alpha.c.var("HOST");
  const std::string at_alpha = work + "/" + name, at_beta = std::string(pw->pw_dir) + "/" + name;
  struct Gone {
    std::string path;
    ~Gone() { std::filesystem::remove_all(path); }
  } gone{at_beta};
  for (const std::string& d : {at_alpha, at_beta}) ownedFolder(d, *pw);
  std::string out;
  ASSERT_EQ(t.submit("#!/bin/sh\n#VNR job_name = placed\n#VNR initialdir = " + name +
                         "\n#VNR output = placed.out\n#VNR error = placed.err\n#VNR notification = never\n"
                         "#VNR cluster_list = beta\npwd\n",
                     out),
            0)
      << out << t.everything();
  EXPECT_NE(out.find("has been submitted to cluster \"beta\"."), std::string::npos) << out;
  const std::string step = t.alpha.c.var("HOST") + ".1.0";
  const std::vector<std::string> records = t.betaRecordsOf(step);
  ASSERT_EQ(records.size(), 1u) << t.everything();
  EXPECT_EQ(records.back().rfind("COMPLETED", 0), 0u) << records.back() << t.everything();
  EXPECT_EQ(harness::readFile(at_beta + "/placed.out"), at_beta + "\n") << t.everything();
  EXPECT_FALSE(std::filesystem::exists(at_alpha + "/placed.out"));
}

// Cluster input files arrive at beta with their sources' permission bits
// (never a set-id bit): a 0644 file, a 0755 one and a 04755 one.
TEST_F(ReceivedJob, ClusterInputFilesArriveAtBetaWithTheirSourcesModes) {
  TwoClusters& t = *t_;
  const std::string there = ownedFolder(work + "/at-beta", *pw);
  std::string jcf = "#!/bin/sh\n#VNR job_name = modes\n#VNR output = modes.out\n#VNR error = modes.err\n"
                    "#VNR notification = never\n#VNR cluster_list = beta\n";
  std::string script;
  for (const auto& [name, mode] : {std::pair<std::string, mode_t>{"read", 0644}, {"run", 0755}, {"setid", 04755}}) {
    const std::string path = work + "/" + name;
    putFile(path, name + "\n", mode, pw->pw_uid, pw->pw_gid);
    jcf += "#VNR cluster_input_file = " + path + ", " + there + "/" + name + "\n";
    script += "stat -c '%a' " + there + "/" + name + "\n";
  }
  std::string out;
  ASSERT_EQ(t.submit(jcf + script, out), 0) << out << t.everything();
  EXPECT_NE(out.find("has been submitted to cluster \"beta\"."), std::string::npos) << out;
  const std::vector<std::string> records = t.betaRecordsOf(t.alpha.c.var("HOST") + ".1.0");
  ASSERT_EQ(records.size(), 1u) << t.everything();
  EXPECT_EQ(harness::readFile(work + "/modes.out"), "644\n755\n755\n") << t.everything();
}

// From outside: beta's disk is full while a file arrives (a 64 KiB file
// system as the copy's folder), and the copy's path at beta is a link that
// another user planted in a shared folder.  The full disk refuses the job
// and leaves no part of the file; the link is never followed: the job is
// refused, and what the link points at is untouched.
TEST_F(ReceivedJob, AFullDiskAtBetaRefusesTheJobAndAPlantedLinkIsNotFollowed) {
  TwoClusters& t = *t_;
  const passwd* other = getpwnam("varnuser2");
  if (!other) GTEST_SKIP() << "needs the test user varnuser2";
  const std::string full = work + "/full", shared = work + "/shared";
  std::filesystem::create_directories(full);
  std::string out;
  if (harness::run({"/bin/mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", full}, out) != 0)
    GTEST_SKIP() << "cannot mount a small file system: " << out;
  struct Unmount {
    std::string path;
    ~Unmount() {
      std::string o;
      harness::run({"/bin/umount", "-l", path}, o);
    }
  } unmount{full};
  ASSERT_EQ(chown(full.c_str(), pw->pw_uid, pw->pw_gid), 0);
  std::filesystem::create_directories(shared);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  const std::string big = work + "/big", small = work + "/small", target = work + "/theirs";
  putFile(big, std::string(1 << 20, 'x'), 0644, pw->pw_uid, pw->pw_gid);
  putFile(small, "mine\n", 0644, pw->pw_uid, pw->pw_gid);
  putFile(target, "theirs\n", 0666, other->pw_uid, other->pw_gid);
  ASSERT_EQ(symlink(target.c_str(), (shared + "/copy").c_str()), 0);
  ASSERT_EQ(lchown((shared + "/copy").c_str(), other->pw_uid, other->pw_gid), 0);
  auto jobCopying = [&](const std::string& from, const std::string& to) {
    return "#!/bin/sh\n#VNR output = outside.out\n#VNR error = outside.err\n#VNR notification = never\n"
           "#VNR cluster_list = beta\n#VNR cluster_input_file = " + from + ", " + to + "\ncat " + to + "\n";
  };

  EXPECT_EQ(t.submit(jobCopying(big, full + "/big"), out), 3) << out << t.everything();
  EXPECT_EQ(out.find("has been submitted"), std::string::npos) << out;
  EXPECT_TRUE(std::filesystem::is_empty(full)) << "a part of the file stayed";
  EXPECT_TRUE(waitFor([&] {
    for (auto& e : std::filesystem::directory_iterator(t.beta.c.spool())) {
      const std::string n = e.path().filename().string();
      if (n.rfind("job", 0) == 0 && n.rfind("job_queue", 0) != 0) return false;
    }
    return true;
  })) << t.everything();

  // The sticky folder keeps another user's link from being replaced: the
  // job is refused, and the link and its target stay as they were.
  out.clear();
  EXPECT_EQ(t.submit(jobCopying(small, shared + "/copy"), out), 3) << out << t.everything();
  EXPECT_EQ(out.find("has been submitted"), std::string::npos) << out;
  EXPECT_TRUE(std::filesystem::is_symlink(shared + "/copy"));
  EXPECT_EQ(harness::readFile(target), "theirs\n");
}

// beta's job-queue daemon is killed while a job whose input file it took
// waits to run: the daemon its master starts again reads the job back with
// the copy recorded, and when the job ends its copy goes.
TEST_F(ReceivedJob, ARestartedBetaStillDeletesTheCopyOfAnInputFileAtTheJobsEnd) {
  TwoClusters& t = *t_;
  const std::string there = ownedFolder(work + "/at-beta", *pw);
  putFile(work + "/in.txt", "payload\n", 0644, pw->pw_uid, pw->pw_gid);
  std::string out;
  ASSERT_EQ(t.submit("#!/bin/sh\n#VNR job_name = kept\n#VNR output = kept.out\n#VNR error = kept.err\n"
                     "#VNR notification = never\n#VNR cluster_list = beta\n#VNR cluster_input_file = in.txt, " +
                         there + "/copy\necho $$ > kept.pid\nwhile [ ! -f go ]; do sleep 1; done\ncat " + there +
                         "/copy\n",
                     out),
            0)
      << out << t.everything();
  const std::string step = t.alpha.c.var("HOST") + ".1.0";
  ASSERT_GT(t.notedTask("kept"), 0) << t.everything();
  ASSERT_TRUE(std::filesystem::exists(there + "/copy"));
  const int schedd = t.betaDaemon("Varn_schedd");
  ASSERT_GT(schedd, 0) << t.everything();
  ASSERT_EQ(kill(schedd, SIGKILL), 0);
  ASSERT_TRUE(waitFor([&] {
    const int now = t.betaDaemon("Varn_schedd");
    return now != 0 && now != schedd;
  }, 180000)) << t.everything();
  ASSERT_TRUE(harness::waitForPort("127.0.0.1", std::atoi(t.beta.c.var("SCHEDD_PORT").c_str()), 120000));
  std::ofstream(work + "/go") << "";
  const std::vector<std::string> records = t.betaRecordsOf(step);
  ASSERT_EQ(records.size(), 1u) << t.everything();
  EXPECT_EQ(records.back().rfind("COMPLETED", 0), 0u) << records.back() << t.everything();
  EXPECT_EQ(harness::readFile(work + "/kept.out"), "payload\n");
  EXPECT_TRUE(waitFor([&] { return !std::filesystem::exists(there + "/copy"); })) << t.everything();
  EXPECT_EQ(harness::readFile(work + "/in.txt"), "payload\n");
}

// The local road: alpha's daemon is beta's inbound daemon too, and takes the
// job where it is.  Its cluster input file is copied there as the owner
// with its mode; a file the owner cannot read refuses the job, and no copy
// stays.
TEST(RemoteOnLocal, CopiesAClusterInputFileAsTheOwnerOrRefusesTheJob) {
  std::string why;
  if (!usable(why)) GTEST_SKIP() << why;
  TwoClusters t;
  ASSERT_TRUE(t.ok) << t.why;
  const std::string host = t.alpha.c.var("HOST");
  std::string cfg = harness::readFile(t.alpha.c.var("CONFIG"));
  const std::string beta = std::string("inbound_hosts = ") + kBetaHost;
  ASSERT_NE(cfg.find(beta), std::string::npos) << cfg;
  cfg.replace(cfg.find(beta), beta.size(), "inbound_hosts = " + host);
  std::ofstream(t.alpha.c.var("CONFIG")) << cfg;
  ASSERT_TRUE(t.start(false)) << t.alpha.c.output();
  const passwd* pw = getpwnam("varnuser1");
  ASSERT_NE(pw, nullptr);
  const std::string work = t.alpha.c.file("work"), there = ownedFolder(work + "/at-beta", *pw);
  putFile(work + "/in.txt", "payload\n", 0644, pw->pw_uid, pw->pw_gid);
  putFile(work + "/secret.txt", "root's\n", 0600, 0, 0);
  auto jobNaming = [&](const std::string& file, const std::string& copy) {
    return "#!/bin/sh\n#VNR executable = /bin/true\n#VNR cluster_list = beta\n#VNR cluster_input_file = " + file +
           ", " + there + "/" + copy + "\n";
  };

  std::string out;
  ASSERT_EQ(t.submit(jobNaming("in.txt", "copy"), out), 0) << out << harness::readFile(t.alpha.c.log());
  EXPECT_NE(out.find("Job " + host + ".1 assigned to remote inbound Schedd " + host + "."), std::string::npos) << out;
  EXPECT_NE(out.find("has been submitted to cluster \"beta\"."), std::string::npos) << out;
  EXPECT_EQ(harness::readFile(there + "/copy"), "payload\n");
  struct stat st;
  ASSERT_EQ(stat((there + "/copy").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, pw->pw_uid);

  out.clear();
  EXPECT_EQ(t.submit(jobNaming(work + "/secret.txt", "secret"), out), 3) << out << harness::readFile(t.alpha.c.log());
  EXPECT_EQ(out.find("has been submitted"), std::string::npos) << out;
  EXPECT_NE(out.find("secret.txt"), std::string::npos) << out;
  EXPECT_FALSE(std::filesystem::exists(there + "/secret"));
  EXPECT_EQ(harness::readFile(work + "/in.txt"), "payload\n");
}

}  // namespace
