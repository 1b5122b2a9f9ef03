// Checkpoints on request through the whole road: a one-machine cluster
// under its master (the real Varn_schedd, Varn_startd, Varn_starter, the
// stand-in central manager and Varn_resource_mgr).
//   - vnrckpt's refusals reach the requester with their messages: a step
//     that is not known, a step not enabled for checkpoints, another
//     user's step, a step that does not run; a running checkpointable step
//     whose checkpoint cannot be taken on its node is answered through its
//     node daemon, and its markers are cleared so the next order is
//     answered the same way rather than as busy.
//   - The master runs a stand-in checkpoint tool for an order of its node
//     daemon as the job's user, in its own process group, with the tool's
//     argv; an abort interrupts it; a tool that writes 1 MiB to its
//     standard error still ends; an order for root never forks.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "lib/model/Credential.h"
#include "lib/model/Element.h"
#include "lib/model/StepVars.h"
#include "lib/model/VexalonCkptParms.h"
#include "lib/net/ConnectionStart.h"
#include "lib/net/RouteDaemon.h"
#include "lib/net/VnSocket.h"
#include "lib/net/VnStream.h"
#include "lib/trans/AllCommands.h"
#include "tests/harness/ArrivalClient.h"
#include "tests/harness/Harness.h"
#include "tests/harness/RunningCluster.h"

using harness::RunningCluster;
using harness::waitFor;

namespace {

int vnrckpt(const RunningCluster& c, const std::string& user, const std::vector<std::string>& args,
            std::string& out) {
  std::vector<std::string> argv = {"/usr/sbin/runuser", "-u", user, "--", "/usr/bin/env",
                                   "VARN_CONFIG_FILE=" + c.var("VARN_CONFIG_FILE"),
                                   harness::built("platform/submit/vnrckpt")};
  argv.insert(argv.end(), args.begin(), args.end());
  return harness::run(argv, out, 120000);
}

std::string everything(const RunningCluster& c) {
  std::string t;
  for (const char* f : {"SchedLog", "StartLog", "MasterLog"})
    t += std::string("--- ") + f + "\n" + harness::readFile(c.log(f)) + "\n";
  return t;
}

// The cluster made and its daemons started.
void started(RunningCluster& c) {
  ASSERT_TRUE(c.ok());
  std::string why;
  ASSERT_TRUE(c.start(why)) << why;
}

std::string sleeper(const std::string& name) {
  return "#!/bin/sh\n"
         "#VNR job_name = " + name + "\n"
         "#VNR output = " + name + ".out\n"
         "#VNR error = " + name + ".err\n"
         "#VNR notification = never\n"
         "#VNR checkpoint = yes\n"
         "echo $$ > " + name + ".pid\n"
         "exec sleep 600\n";
}

}  // namespace

TEST(CheckpointOrders, RefusalsReachTheRequesterWithTheirMessages) {
  // The node daemon starts checkpointable steps where the product's
  // library is installed: a stand-in file is.
  harness::TempDir lib;
  std::ofstream(lib.file("libvexa.so")) << "";
  ::setenv("VARN_CKPT_LIBRARY", lib.file("libvexa.so").c_str(), 1);
  RunningCluster c({"SCHEDD_DEBUG=D_DAEMON D_CKPT", "STARTD_DEBUG=D_DAEMON D_CKPT"});
  ASSERT_NO_FATAL_FAILURE(started(c));
  std::string err;
  std::string ckpt = c.submit(c.writeJob("ckpt.cmd", sleeper("ckpt")), &err);
  ASSERT_FALSE(ckpt.empty()) << err;
  ASSERT_TRUE(waitFor([&] { return !harness::readFile(c.jobs() + "/ckpt.pid").empty(); }, 120000)) << everything(c);
  // Two steps that never start: one without checkpoints, one with.
  auto never = [](bool checkpoint) {
    return std::string("#!/bin/sh\n") + (checkpoint ? "#VNR checkpoint = yes\n" : "") +
           "#VNR requirements = (Machine == \"nowhere\")\n"
           "#VNR notification = never\n"
           "exec sleep 600\n";
  };
  std::string plain = c.submit(c.writeJob("plain.cmd", never(false)), &err);
  ASSERT_FALSE(plain.empty()) << err;
  std::string idle = c.submit(c.writeJob("idle.cmd", never(true)), &err);
  ASSERT_FALSE(idle.empty()) << err;
  // The steps are RUNNING at the job-queue daemon once vnrq says so.
  auto running = [&](const std::string& sid) {
    for (const auto& [id, st] : c.queued())
      if (id.rfind(sid, 0) == 0 && st.find('R') == 0) return true;
    return false;
  };
  ASSERT_TRUE(waitFor([&] { return running(ckpt + ".0"); }, 120000)) << everything(c);
  std::string host = ckpt.substr(0, ckpt.rfind('.'));

  struct Case {
    const char* what;
    std::string user, step, expect;
  } cases[] = {
      {"unknown step", "varnuser1", host + ".9999.0", "6381-836"},
      {"not enabled", "varnuser1", plain + ".0", "6381-840"},
      {"another user's step", "varnuser2", ckpt + ".0", "is not authorized to checkpoint the job"},
      {"not running", "varnuser1", idle + ".0", "6381-838"},
      // No checkpoint tool takes this step on its node: the node daemon says
      // so, and the markers are gone, so a second order is not "busy".
      {"not taken on the node", "varnuser1", ckpt + ".0", "6381-839"},
      {"not taken on the node again", "varnuser1", ckpt + ".0", "6381-839"},
  };
  for (const Case& k : cases) {
    std::string out;
    EXPECT_EQ(vnrckpt(c, k.user, {"-w", "120", k.step}, out), 1) << k.what << ": " << out << everything(c);
    EXPECT_NE(out.find(k.expect), std::string::npos) << k.what << ": " << out;
    EXPECT_NE(out.find("did not start"), std::string::npos) << k.what << ": " << out;
  }
  // The job the refusals were about goes on.
  EXPECT_TRUE(harness::alive(std::atoi(harness::readFile(c.jobs() + "/ckpt.pid").c_str())));
  std::string out;
  EXPECT_EQ(vnrckpt(c, "varnuser1", {"-x", ckpt + ".0"}, out), 2) << out;
}

namespace {

// The stand-in checkpoint tool: notes its arguments, user, pid and process
// group in the checkpoint folder it is given, writes a checkpoint file, and
// while a file "hold" is beside the folder it waits; then by the product
// job id: 2 waits until interrupted (and notes the SIGINT), 3 writes 1 MiB
// to its standard error and exits 3, any other ends at once.
const char* kTool =
    "#!/bin/sh\n"
    "mkdir -p \"$2\"\n"
    "pgid=$(awk '{print $5}' /proc/$$/stat)\n"
    "echo \"args=$* user=$(id -un) pid=$$ pgid=$pgid\" > \"$2/note\"\n"
    "echo checkpoint > \"$2/ckpt.data\"\n"
    "while [ -e \"$2/../hold\" ]; do sleep 0.1; done\n"
    "case \"$1\" in\n"
    "  2) trap 'echo interrupted >> \"$2/note\"; exit 4' INT; while :; do sleep 1; done ;;\n"
    "  3) head -c 1048576 /dev/zero | tr '\\0' x >&2; exit 3 ;;\n"
    "esac\n"
    "exit 0\n";

// Sends a checkpoint order to the master as the node daemon of its machine.
bool orderMaster(const RunningCluster& c, const std::string& step, const std::string& job_id,
                 const std::string& user, const std::string& dir, CkptParms::ckpt_type_t type) {
  std::string why;
  std::unique_ptr<VnStream> s(
      connstart::open("127.0.0.1", c.port("MASTER_PORT"), CkptOrderCmd, 10000, 20000, why));
  if (!s) return false;
  auto* p = new VexalonCkptParms(CmdParms::CMD_FROM_STARTD);
  p->get_ref("orderMaster");
  p->step_id = step.c_str();
  p->ckpt_type = type;
  p->vexalon_job_id = job_id.c_str();
  p->schedd_host_name = VnSocket::localHostName().c_str();
  p->requesting_host = VnSocket::localHostName().c_str();
  p->ckpt_dir = dir.c_str();
  auto* cred = new Credential();
  cred->get_ref("orderMaster");
  cred->user_name = user.c_str();
  p->credential(cred);
  cred->rel_ref("orderMaster");
  s->encode();
  s->routeFlag(VN_XactStartd, VN_XactMaster, CkptOrderCmd);
  Element* e = p;
  bool ok = Element::route_encode(*s, e) && s->endofrecord(1);
  p->rel_ref("orderMaster");
  return ok;
}

}  // namespace

TEST(CheckpointOrders, MasterRunsTheToolAsTheJobsUserAndAnAbortInterruptsIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "the master switches to the job's user only as root";
  harness::TempDir bin;
  ::chmod(bin.path().c_str(), 0755);
  ASSERT_EQ(::symlink(harness::built("starter/Varn_starter").c_str(), bin.file("Varn_starter").c_str()), 0);
  std::ofstream(bin.file("vn_vexa-checkpoint")) << kTool;
  ::chmod(bin.file("vn_vexa-checkpoint").c_str(), 0755);
  RunningCluster c({"STARTER=" + bin.file("Varn_starter"), "MASTER_DEBUG=D_CKPT"});
  ASSERT_NO_FATAL_FAILURE(started(c));
  std::string log;
  auto logHas = [&](const std::string& text) {
    log = harness::readFile(c.log("MasterLog"));
    return log.find(text) != std::string::npos;
  };

  // A checkpoint and vacate: "-k" after the job id and the folder.
  std::string d1 = c.jobs() + "/ck1";
  ASSERT_TRUE(orderMaster(c, "h.1.0", "1", "varnuser1", d1, CkptParms::CKPT_AND_VACATE));
  ASSERT_TRUE(waitFor([&] { return logHas("exits with rc=0, termsig=0"); }, 60000)) << log;
  std::string note = harness::readFile(d1 + "/ckpt_1/note");
  EXPECT_NE(note.find("args=1 " + d1 + "/ckpt_1 -k user=varnuser1"), std::string::npos) << note;
  std::istringstream words(note.substr(note.find("pid=")));
  std::string pid, pgid;
  words >> pid >> pgid;
  EXPECT_EQ(pid.substr(4), pgid.substr(5)) << note;  // a process group of its own
  EXPECT_FALSE(harness::readFile(d1 + "/ckpt_1/ckpt.data").empty());

  // An abort interrupts the tool that waits; its end is reported.
  std::string d2 = c.jobs() + "/ck2";
  ASSERT_TRUE(orderMaster(c, "h.2.0", "2", "varnuser1", d2, CkptParms::CKPT_AND_CONTINUE));
  ASSERT_TRUE(waitFor([&] { return !harness::readFile(d2 + "/ckpt_1/note").empty(); }, 60000)) << log;
  EXPECT_EQ(harness::readFile(d2 + "/ckpt_1/note").find(" -k"), std::string::npos);
  ASSERT_TRUE(orderMaster(c, "h.2.0", "2", "varnuser1", d2, CkptParms::CKPT_ABORT));
  EXPECT_TRUE(waitFor([&] { return logHas("exits with rc=4, termsig=0"); }, 60000)) << log;
  EXPECT_NE(harness::readFile(d2 + "/ckpt_1/note").find("interrupted"), std::string::npos);

  // A tool that fills its standard error still ends and is waited for.
  std::string d3 = c.jobs() + "/ck3";
  ASSERT_TRUE(orderMaster(c, "h.3.0", "3", "varnuser1", d3, CkptParms::CKPT_AND_CONTINUE));
  EXPECT_TRUE(waitFor([&] { return logHas("exits with rc=3, termsig=0"); }, 60000)) << log;

  // Root, a relative folder, a job id that is not a number: refused before
  // any fork, the node daemon told why.
  struct Refusal {
    std::string step, job_id, user, dir, reason;
  } refusals[] = {
      {"h.4.0", "4", "root", c.jobs() + "/ck4", "may not run the checkpoint program"},
      {"h.5.0", "5", "varnuser1", "ck5", "Unable to receive the checkpoint directory"},
      {"h.6.0", "6;id", "varnuser1", c.jobs() + "/ck6", "Unable to receive Vexalon jobid"},
  };
  for (const Refusal& r : refusals) {
    ASSERT_TRUE(orderMaster(c, r.step, r.job_id, r.user, r.dir, CkptParms::CKPT_AND_CONTINUE));
    EXPECT_TRUE(waitFor([&] { return logHas(r.reason); }, 60000)) << r.step << log;
    EXPECT_NE(log.find("6381-753 Checkpoint of job step " + r.step), std::string::npos) << log;
  }
  struct stat st{};
  EXPECT_NE(::stat((c.jobs() + "/ck4").c_str(), &st), 0);
  EXPECT_NE(::stat((c.jobs() + "/ck6").c_str(), &st), 0);
}

namespace {

// Submits, as `user`, the job of the job command file `jcf` whose steps
// `tweak` changes (the submit command has no keyword for what the tests
// set: the job is built here, as the submit command would build it, and
// sent by a child that runs as the user).  The first step's id, or "".
std::string submitBuiltJob(const RunningCluster& c, const std::string& user, int number, const std::string& jcf,
                           const std::function<void(StepVars&)>& tweak) {
  passwd* pw = ::getpwnam(user.c_str());
  if (!pw) return "";
  std::string host = VnSocket::localHostName();
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0) ::_exit(2);
    std::vector<JcfExecutable> executables;
    Job* job = arrivaltest::makeJob(c.jobs(), jcf, host, number, user, &executables);
    if (!job) ::_exit(3);
    for (int i = 0; i < job->steps.size(); ++i) {
      Step* st = job->steps[i];
      tweak(*st->step_vars);
    }
    std::vector<std::string> files(executables.size(), jcf);
    arrivaltest::Acks acks = arrivaltest::submit(c.port("SCHEDD_PORT"), *job, files);
    ::_exit(acks.a1 == 1 ? 0 : 10 + (acks.a1 + 9) % 100);
  }
  int ws = 0;
  if (child < 0 || ::waitpid(child, &ws, 0) != child || !WIFEXITED(ws) || WEXITSTATUS(ws) != 0) {
    ADD_FAILURE() << "the submitting child ended with status " << ws;
    return "";
  }
  return host + "." + std::to_string(number) + ".0";
}

// Submits, as `user`, a one-node parallel step of the checkpoint/restart
// product that notes its pid and sleeps, with its checkpoint folder `dir`.
// The step id, or "".
std::string submitProductStep(const RunningCluster& c, const std::string& user, int number,
                              const std::string& dir, const std::function<void(StepVars&)>& tweak = {}) {
  // The job command file is the step's program: it notes its pid and sleeps.
  std::string jcf = "#!/bin/sh\n#VNR job_type = parallel\n#VNR node = 1\n#VNR checkpoint = yes\n"
                    "#VNR notification = never\n"
                    "echo $$ > " + c.jobs() + "/product.pid\nexec sleep 600\n";
  return submitBuiltJob(c, user, number, jcf, [&](StepVars& v) {
    v.step_flags |= StepVars::STEPVARS_FLAG_VEXALON_JOB;
    v.ckpt_dir_w() = dir.c_str();
    if (tweak) tweak(v);
  });
}

}  // namespace

// The starter, its helper, the stand-in tool and library in `bin`, for a
// cluster whose node daemon runs product steps.
void productBin(const harness::TempDir& bin, const std::string& tool = kTool) {
  ::chmod(bin.path().c_str(), 0755);
  for (const char* p : {"Varn_starter", "vncheckpriv"})
    ASSERT_EQ(::symlink(harness::built(std::string("starter/") + p).c_str(), bin.file(p).c_str()), 0);
  std::ofstream(bin.file("vn_vexa-checkpoint")) << tool;
  ::chmod(bin.file("vn_vexa-checkpoint").c_str(), 0755);
  std::ofstream(bin.file("libvexa.so")) << "";
  ::setenv("VARN_CKPT_LIBRARY", bin.file("libvexa.so").c_str(), 1);
}

namespace {

// Makes the checkpoint folder `dir` for `user`.
bool ownedFolder(const std::string& dir, const std::string& user) {
  passwd* pw = ::getpwnam(user.c_str());
  return pw && ::mkdir(dir.c_str(), 0755) == 0 && ::chown(dir.c_str(), pw->pw_uid, pw->pw_gid) == 0;
}

// The same, with the file that keeps the stand-in tool waiting.
bool heldFolder(const std::string& dir, const std::string& user) {
  if (!ownedFolder(dir, user)) return false;
  std::ofstream(dir + "/hold") << "";
  return ::chmod((dir + "/hold").c_str(), 0644) == 0;
}

// A cluster for interval checkpoints: the product's starter and intervals
// doubling from 2 to 8 s, with the checkpoint debugging on.
std::vector<std::string> intervalSettings(const harness::TempDir& bin) {
  return {"STARTER=" + bin.file("Varn_starter"), "MASTER_DEBUG=D_CKPT", "MIN_CKPT_INTERVAL=2", "MAX_CKPT_INTERVAL=8",
          "SCHEDD_DEBUG=D_DAEMON D_CKPT", "STARTD_DEBUG=D_DAEMON D_CKPT"};
}

// A cluster for the checkpoint's road: the product's starter, with the
// checkpoint debugging on.
std::vector<std::string> roadSettings(const harness::TempDir& bin) {
  return {"STARTER=" + bin.file("Varn_starter"), "MASTER_DEBUG=D_CKPT", "SCHEDD_DEBUG=D_DAEMON D_CKPT",
          "STARTD_DEBUG=D_DAEMON D_CKPT"};
}

}  // namespace

// The whole road for a step of the checkpoint/restart product: vnrckpt to
// the job-queue daemon, the order to the node daemon (and 215 to the
// machines), on to the master, which runs the tool as the job's user; the
// start and the end come back; vnrckpt gets the tool's code and text, the
// step keeps its checkpoint, and a second order while a checkpoint runs is
// refused as busy.
TEST(CheckpointOrders, ProductStepIsCheckpointedThroughItsNodeDaemonAndMaster) {
  if (::geteuid() != 0) GTEST_SKIP() << "the master switches to the job's user only as root";
  harness::TempDir bin;
  productBin(bin);
  RunningCluster c({"STARTER=" + bin.file("Varn_starter"), "MASTER_DEBUG=D_CKPT",
                    "SCHEDD_DEBUG=D_DAEMON D_CKPT", "STARTD_DEBUG=D_DAEMON D_CKPT D_HIERARCHY"});
  ASSERT_NO_FATAL_FAILURE(started(c));
  std::string dir = c.jobs() + "/ckpt";
  std::string sid = submitProductStep(c, "varnuser1", 700, dir);
  ASSERT_FALSE(sid.empty()) << everything(c);
  ASSERT_TRUE(waitFor([&] { return !harness::readFile(c.jobs() + "/product.pid").empty(); }, 120000))
      << everything(c);
  auto running = [&] {
    for (const auto& [id, st] : c.queued())
      if (id.rfind(sid, 0) == 0 && st.find('R') == 0) return true;
    return false;
  };
  ASSERT_TRUE(waitFor(running, 120000)) << everything(c);

  std::string out;
  ASSERT_EQ(vnrckpt(c, "varnuser1", {"-w", "120", sid}, out), 0) << out << everything(c);
  EXPECT_NE(out.find("ended, return code 0"), std::string::npos) << out;
  std::string note = harness::readFile(dir + "/ckpt_1/note");
  EXPECT_NE(note.find(" " + dir + "/ckpt_1 user=varnuser1"), std::string::npos) << note;
  EXPECT_EQ(note.find(" -k"), std::string::npos) << note;
  std::string sched = harness::readFile(c.log("SchedLog")), start = harness::readFile(c.log("StartLog"));
  EXPECT_NE(sched.find("Queuing checkpoint order to Startd on machine"), std::string::npos);
  EXPECT_NE(start.find("Send CkptOrder to Varn_master on"), std::string::npos) << start;
  EXPECT_TRUE(waitFor([&] {
    return harness::readFile(c.log("StartLog")).find("H_CKPT_START: received transaction from schedd for step " +
                                                     sid) != std::string::npos;
  }, 60000));
  EXPECT_TRUE(waitFor([&] {
    return harness::readFile(c.log("StartLog")).find("H_ACCOUNTING_CKPT_END: received transaction from schedd for step " +
                                                     sid) != std::string::npos;
  }, 60000)) << harness::readFile(c.log("StartLog"));
  // The central manager is told of the end (the start too, unless the end
  // overtook it), and takes it.
  EXPECT_TRUE(waitFor([&] {
    std::string cm = harness::readFile(c.log("NegotiatorLog"));
    return (cm.find("Checkpoint update CKPT_END for step " + sid) != std::string::npos ||
            cm.find("Checkpoint update CKPT_STATUS for step " + sid) != std::string::npos);
  }, 60000)) << harness::readFile(c.log("NegotiatorLog"));
  EXPECT_EQ(harness::readFile(c.log("SchedLog")).find("CKPT_UPDATE: Checkpoint update"), std::string::npos)
      << harness::readFile(c.log("SchedLog"));
  // While a checkpoint runs, another order is refused as busy; the one
  // under way still ends.
  std::ofstream(dir + "/hold") << "";
  ::chmod((dir + "/hold").c_str(), 0644);
  ASSERT_EQ(vnrckpt(c, "varnuser1", {"-n", sid}, out), 0) << out;
  ASSERT_TRUE(waitFor([&] { return !harness::readFile(dir + "/ckpt_0/note").empty(); }, 60000))
      << everything(c);
  EXPECT_EQ(vnrckpt(c, "varnuser1", {"-w", "120", sid}, out), 1) << out;
  EXPECT_NE(out.find("6381-837"), std::string::npos) << out;
  ::unlink((dir + "/hold").c_str());
  EXPECT_TRUE(waitFor([&] {
    std::string l = harness::readFile(c.log("MasterLog"));
    return l.find("exits with rc=0") != l.rfind("exits with rc=0");
  }, 60000)) << harness::readFile(c.log("MasterLog"));
  // The job went on.
  EXPECT_TRUE(harness::alive(std::atoi(harness::readFile(c.jobs() + "/product.pid").c_str())));
}

// A step that asks for interval checkpoints is checkpointed without a user
// asking, at intervals that double from the cluster's minimum to its
// maximum, each time through its job-queue daemon, its node daemon and the
// master; a checkpoint that outlasts the step's soft checkpoint limit is
// aborted through the master.
TEST(CheckpointOrders, IntervalStepIsCheckpointedAtGrowingIntervalsAndASlowCheckpointIsAborted) {
  if (::geteuid() != 0) GTEST_SKIP() << "the master switches to the job's user only as root";
  harness::TempDir bin;
  productBin(bin);
  RunningCluster c(intervalSettings(bin));
  ASSERT_NO_FATAL_FAILURE(started(c));
  std::string dir = c.jobs() + "/ckpt";
  // A link planted as the job-id file is replaced, not written through.
  ASSERT_TRUE(ownedFolder(dir, "varnuser1"));
  passwd* pw = ::getpwnam("varnuser1");
  ASSERT_TRUE(pw);
  const std::string target = c.jobs() + "/planted_target";
  std::ofstream(target) << "untouched";
  ::chown(target.c_str(), pw->pw_uid, pw->pw_gid);
  ASSERT_EQ(::symlink(target.c_str(), (dir + "/.vexalon_job_id.dat").c_str()), 0);
  ::lchown((dir + "/.vexalon_job_id.dat").c_str(), pw->pw_uid, pw->pw_gid);
  std::string sid = submitProductStep(c, "varnuser1", 710, dir, [](StepVars& v) {
    v.checkpoint = StepVars::CHECKPOINT_INTERVAL;
    v.ckpt_time_limit_w().soft_limit = 4;
    v.ckpt_time_limit_w().hard_limit = 600;
  });
  ASSERT_FALSE(sid.empty()) << everything(c);
  // The intervals the node daemon arms, in order.
  auto intervals = [&] {
    std::vector<int> v;
    std::string log = harness::readFile(c.log("StartLog"));
    const std::string mark = "Step " + sid + " added to ckpt interval queue, interval = ";
    for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1))
      v.push_back(std::atoi(log.c_str() + at + mark.size()));
    return v;
  };
  ASSERT_TRUE(waitFor([&] { return intervals().size() >= 4; }, 240000)) << everything(c);
  // The step's start wrote its product job id into its checkpoint folder,
  // as its owner.
  struct stat st{};
  ASSERT_EQ(::lstat((dir + "/.vexalon_job_id.dat").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, pw->pw_uid);
  std::string id = harness::readFile(dir + "/.vexalon_job_id.dat");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(id.back(), '\0');
  EXPECT_NE(std::atoi(id.c_str()), 0) << id;
  EXPECT_EQ(harness::readFile(target), "untouched");
  std::vector<int> seen = intervals();
  EXPECT_EQ(std::vector<int>(seen.begin(), seen.begin() + 4), (std::vector<int>{2, 4, 8, 8})) << everything(c);
  // Each was a checkpoint-and-continue carried out by the master's tool.
  std::string start = harness::readFile(c.log("StartLog"));
  EXPECT_NE(start.find("Sending CKPT_AND_CONTINUE order for step " + sid + " to schedd on"), std::string::npos);
  EXPECT_NE(start.find("Send CkptOrder to Varn_master on"), std::string::npos) << start;
  std::string note = harness::readFile(dir + "/ckpt_1/note");
  EXPECT_NE(note.find(" " + dir + "/ckpt_1 user=varnuser1"), std::string::npos) << note;
  EXPECT_EQ(note.find(" -k"), std::string::npos) << note;
  // The next checkpoint waits: past its soft limit the master is told to
  // abort it, and interrupts the tool.
  std::ofstream(dir + "/hold") << "";
  ::chmod((dir + "/hold").c_str(), 0644);
  EXPECT_TRUE(waitFor([&] {
    return harness::readFile(c.log("StartLog")).find("Sending CKPT_ABORT order for step " + sid + " to master on") !=
           std::string::npos;
  }, 120000)) << everything(c);
  EXPECT_TRUE(waitFor([&] {
    return harness::readFile(c.log("MasterLog")).find("CKPT: ABORT checkpoint for step " + sid) != std::string::npos;
  }, 60000)) << harness::readFile(c.log("MasterLog"));
  ::unlink((dir + "/hold").c_str());
  // The job went on.
  EXPECT_TRUE(harness::alive(std::atoi(harness::readFile(c.jobs() + "/product.pid").c_str())));
}

// Ended checkpointable steps leave their checkpoint folders in the list the
// administrator's clean-up program is given: it runs as the administrator
// with the swap file and the interval, and what it leaves comes back to the
// list.  A folder whose name holds a newline is not recorded.
TEST(CheckpointOrders, EndedStepsFoldersGoToTheCleanUpProgramAsTheAdministrator) {
  if (::geteuid() != 0) GTEST_SKIP() << "the program runs as the administrator only when the daemon is root";
  if (!::getpwnam("varn")) GTEST_SKIP() << "no administrator user varn";
  harness::TempDir bin, notes;
  ::chmod(bin.path().c_str(), 0755);
  ::chmod(notes.path().c_str(), 0777);
  // The program notes its arguments, its user and the folders it is given,
  // and leaves only those whose name says "keep".
  std::ofstream(bin.file("cleanup")) << "#!/bin/sh\n"
                                        "echo \"args=$* user=$(id -un)\" >> " << notes.file("note") << "\n"
                                        "cat \"$1\" >> " << notes.file("seen") << "\n"
                                        "grep keep \"$1\" > " << notes.file("kept") << "\n"
                                        "cat " << notes.file("kept") << " > \"$1\"\n"
                                        "echo cleaned >&2\n";
  ::chmod(bin.file("cleanup").c_str(), 0755);
  std::ofstream(bin.file("libvexa.so")) << "";
  ::setenv("VARN_CKPT_LIBRARY", bin.file("libvexa.so").c_str(), 1);
  RunningCluster c({"CKPT_CLEANUP_INTERVAL=2", "CKPT_CLEANUP_PROGRAM=" + bin.file("cleanup"),
                    "SCHEDD_DEBUG=D_DAEMON D_CKPT"});
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.administeredBy("varn"));
  std::string why;
  ASSERT_TRUE(c.start(why)) << why;
  const std::string jcf = "#!/bin/sh\n#VNR checkpoint = yes\n#VNR notification = never\nexit 0\n";
  const std::string folders[] = {c.jobs() + "/keep_me", c.jobs() + "/drop_me", "relative_ckpt", "bad\nname"};
  std::vector<std::string> sids;
  int number = 720;
  for (const std::string& f : folders) {
    sids.push_back(submitBuiltJob(c, "varnuser1", number++, jcf, [&](StepVars& v) { v.ckpt_dir_w() = f.c_str(); }));
    ASSERT_FALSE(sids.back().empty()) << everything(c);
  }
  const std::string list = c.var("SPOOL") + "/ckpt_file_list";
  auto sched = [&] { return harness::readFile(c.log("SchedLog")); };
  ASSERT_TRUE(waitFor([&] { return sched().find("holds a control character") != std::string::npos; }, 120000))
      << everything(c);
  ASSERT_TRUE(waitFor([&] {
    std::string seen = harness::readFile(notes.file("seen"));
    return seen.find("/drop_me\n") != std::string::npos && seen.find("/relative_ckpt\n") != std::string::npos &&
           seen.find("/keep_me\n") != std::string::npos;
  }, 120000)) << everything(c) << harness::readFile(notes.file("seen"));
  std::string seen = harness::readFile(notes.file("seen"));
  EXPECT_EQ(seen.find("bad"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("name\n"), std::string::npos) << seen;
  std::string note = harness::readFile(notes.file("note"));
  EXPECT_NE(note.find("args=" + list + "_"), std::string::npos) << note;
  EXPECT_NE(note.find(" 2 user=varn\n"), std::string::npos) << note;
  // What the program left is in the list again, and nothing else; the
  // list belongs to the administrator.
  EXPECT_TRUE(waitFor([&] {
    std::string l = harness::readFile(list);
    return l == c.jobs() + "/keep_me\n";
  }, 60000)) << harness::readFile(list);
  struct stat st{};
  ASSERT_EQ(::stat(list.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::getpwnam("varn")->pw_uid);
  EXPECT_TRUE(waitFor([&] { return sched().find("Output from checkpoint cleanup program") != std::string::npos; },
                      60000));
}

// A checkpoint that outlasts the step's hard checkpoint limit (its soft
// limit not below the hard one arms no soft timer) is not aborted through
// the master: the limit goes to the step's starter, which ends the step.
TEST(CheckpointOrders, CheckpointPastTheHardLimitEndsTheStepThroughItsStarter) {
  if (::geteuid() != 0) GTEST_SKIP() << "the master switches to the job's user only as root";
  harness::TempDir bin;
  productBin(bin);
  RunningCluster c(intervalSettings(bin));
  ASSERT_NO_FATAL_FAILURE(started(c));
  // The first checkpoint waits from the start.
  std::string dir = c.jobs() + "/ckpt";
  ASSERT_TRUE(heldFolder(dir, "varnuser1"));
  std::string sid = submitProductStep(c, "varnuser1", 730, dir, [](StepVars& v) {
    v.checkpoint = StepVars::CHECKPOINT_INTERVAL;
    v.ckpt_time_limit_w().soft_limit = 3;
    v.ckpt_time_limit_w().hard_limit = 3;
  });
  ASSERT_FALSE(sid.empty()) << everything(c);
  auto start = [&] { return harness::readFile(c.log("StartLog")); };
  ASSERT_TRUE(waitFor([&] { return start().find("exceeded the CHECKPOINT TIME limit of 3") != std::string::npos; },
                      120000))
      << everything(c);
  EXPECT_NE(start().find(sid + " Timer for hard checkpoint time limit started, hard limit = 3."), std::string::npos);
  EXPECT_EQ(start().find(sid + " Timer for soft checkpoint time limit started"), std::string::npos);
  EXPECT_EQ(start().find("Sending CKPT_ABORT order for step " + sid), std::string::npos);
  // The starter ends the step.
  auto running = [&] {
    for (const auto& [id, st] : c.queued())
      if (id.rfind(sid, 0) == 0 && st.find('R') == 0) return true;
    return false;
  };
  EXPECT_TRUE(waitFor([&] { return !running(); }, 120000)) << everything(c);
  ::unlink((dir + "/hold").c_str());
}

namespace {

// The first checkpoint folder under `dir` the stand-in tool noted, or "".
std::string notedFolder(const std::string& dir) {
  for (const char* f : {"/ckpt_0", "/ckpt_1"})
    if (!harness::readFile(dir + f + "/note").empty()) return dir + f;
  return "";
}

// A product step of varnuser1 (job `number`) whose checkpoints wait at its
// held folder `dir`, running; its id in `sid`.
void heldRunningStep(const RunningCluster& c, int number, const std::string& dir, std::string& sid) {
  ASSERT_TRUE(heldFolder(dir, "varnuser1"));
  sid = submitProductStep(c, "varnuser1", number, dir);
  ASSERT_FALSE(sid.empty()) << everything(c);
  ASSERT_TRUE(waitFor([&] { return c.listedState(sid).rfind("R", 0) == 0; }, 120000)) << everything(c);
}

// The owner's vnrckpt -n starts a checkpoint of `sid`, which the stand-in
// tool has begun (and, its folder held, goes on with).
void checkpointUnderWay(const RunningCluster& c, const std::string& dir, const std::string& sid) {
  std::string out;
  ASSERT_EQ(vnrckpt(c, "varnuser1", {"-n", sid}, out), 0) << out;
  ASSERT_TRUE(waitFor([&] { return !notedFolder(dir).empty(); }, 60000)) << everything(c);
}

}  // namespace

// vnrckpt -a by the step's owner aborts the checkpoint under way: the
// order goes through the job-queue daemon and the node daemon to the
// master, which interrupts the tool; the failed end frees the step, so the
// next checkpoint is taken.  Another user's abort touches nothing.
TEST(CheckpointOrders, AnAbortFromVnrckptInterruptsTheCheckpointUnderWay) {
  if (::geteuid() != 0) GTEST_SKIP() << "the master switches to the job's user only as root";
  harness::TempDir bin;
  productBin(bin);
  RunningCluster c(roadSettings(bin));
  ASSERT_NO_FATAL_FAILURE(started(c));
  std::string dir = c.jobs() + "/ckpt";
  std::string sid;
  ASSERT_NO_FATAL_FAILURE(heldRunningStep(c, 750, dir, sid));

  ASSERT_NO_FATAL_FAILURE(checkpointUnderWay(c, dir, sid));
  std::string out;
  // Another user's abort is refused at the job-queue daemon.
  ASSERT_EQ(vnrckpt(c, "varnuser2", {"-a", sid}, out), 0) << out;
  ASSERT_TRUE(waitFor([&] {
    return harness::readFile(c.log("SchedLog")).find("User varnuser2 is not authorized to request checkpoint") !=
           std::string::npos;
  }, 60000)) << everything(c);
  EXPECT_EQ(harness::readFile(c.log("MasterLog")).find("ABORT checkpoint for step"), std::string::npos);

  ASSERT_EQ(vnrckpt(c, "varnuser1", {"-a", sid}, out), 0) << out;
  EXPECT_NE(out.find("abort of step " + sid + " ordered"), std::string::npos) << out;
  EXPECT_TRUE(waitFor([&] {
    return harness::readFile(c.log("MasterLog")).find("CKPT: ABORT checkpoint for step " + sid) != std::string::npos;
  }, 60000)) << everything(c);
  // The tool ends by the interrupt, not by itself.
  std::string master;
  ASSERT_TRUE(waitFor([&] {
    master = harness::readFile(c.log("MasterLog"));
    return master.find("exits with rc=", master.find("ABORT checkpoint for step")) != std::string::npos;
  }, 60000)) << master;
  EXPECT_EQ(master.find("exits with rc=0, termsig=0", master.find("ABORT checkpoint for step")), std::string::npos)
      << master;
  // The interrupted checkpoint ended: the step is free, and the next one
  // (no longer held) is taken.
  ::unlink((dir + "/hold").c_str());
  EXPECT_TRUE(waitFor([&] {
    return vnrckpt(c, "varnuser1", {"-w", "120", sid}, out) == 0;
  }, 120000)) << out << everything(c);
  EXPECT_NE(out.find("ended, return code 0"), std::string::npos) << out;
  EXPECT_TRUE(harness::alive(std::atoi(harness::readFile(c.jobs() + "/product.pid").c_str())));
}

// A node daemon told to flush checkpoints its parallel step of the
// checkpoint/restart product through the job-queue daemon (the tool is told
// to end the job), and once the job has ended the step is vacated and
// waits in the queue, not completed.
TEST(CheckpointOrders, FlushedNodesParallelStepIsCheckpointedThenVacated) {
  if (::geteuid() != 0) GTEST_SKIP() << "the master switches to the job's user only as root";
  harness::TempDir bin;
  // The stand-in tool, which here ends the job (whose pid the job noted
  // beside its checkpoint folder) when told to with "-k".
  std::string tool = kTool;
  tool.insert(tool.find("case \"$1\""), "[ \"$3\" = -k ] && kill $(cat \"$2/../../product.pid\")\n");
  productBin(bin, tool);
  RunningCluster c(roadSettings(bin));
  ASSERT_NO_FATAL_FAILURE(started(c));
  std::string dir = c.jobs() + "/ckpt";
  std::string sid = submitProductStep(c, "varnuser1", 735, dir);
  ASSERT_FALSE(sid.empty()) << everything(c);
  ASSERT_TRUE(waitFor([&] { return !harness::readFile(c.jobs() + "/product.pid").empty(); }, 120000))
      << everything(c);
  ASSERT_TRUE(waitFor([&] { return c.listedState(sid).rfind("R", 0) == 0; }, 120000)) << everything(c);
  const int job_pid = std::atoi(harness::readFile(c.jobs() + "/product.pid").c_str());

  std::string out;
  ASSERT_EQ(harness::run({harness::program("vnpeer"), "send", "-h", "127.0.0.1", "-p", c.var("STARTD_PORT"),
                          std::to_string(FlushCmd)},
                         out, 20000),
            0)
      << out;
  EXPECT_TRUE(waitFor([&] {
    return harness::readFile(c.log("StartLog")).find("Sending CKPT_AND_FLUSH order for step " + sid + " to schedd") !=
           std::string::npos;
  }, 60000)) << everything(c);
  ASSERT_TRUE(waitFor([&] { return !notedFolder(dir).empty(); }, 60000)) << everything(c);
  std::string note = harness::readFile(notedFolder(dir) + "/note");
  EXPECT_NE(note.find(" -k user=varnuser1"), std::string::npos) << note;
  EXPECT_TRUE(waitFor([&] { return !harness::alive(job_pid); }, 60000)) << everything(c);
  // Vacated after its checkpoint: back in the queue, waiting, not completed.
  EXPECT_TRUE(waitFor([&] { return c.listedState(sid).rfind("I", 0) == 0; }, 120000))
      << c.listedState(sid) << everything(c);
}

// A daemon on the checkpoint's road killed while a checkpoint is under
// way: the master starts it again, the checkpoint ends, and the step can
// be checkpointed again (it is not left checkpointing for good), its job
// still running.
class CheckpointDaemonKilled : public testing::TestWithParam<const char*> {};

TEST_P(CheckpointDaemonKilled, TheStepCanBeCheckpointedAgainAfterTheRestart) {
  if (::geteuid() != 0) GTEST_SKIP() << "the master switches to the job's user only as root";
  harness::TempDir bin;
  productBin(bin);
  RunningCluster c(roadSettings(bin));
  ASSERT_NO_FATAL_FAILURE(started(c));
  std::string dir = c.jobs() + "/ckpt";
  // A job number of its own: the job-id file's temporary copy is named
  // after the step, and the tests' clusters run side by side.
  const int number = std::string(GetParam()) == "Varn_startd" ? 740 : 745;
  std::string sid;
  ASSERT_NO_FATAL_FAILURE(heldRunningStep(c, number, dir, sid));
  const int job = std::atoi(harness::readFile(c.jobs() + "/product.pid").c_str());

  ASSERT_NO_FATAL_FAILURE(checkpointUnderWay(c, dir, sid));
  std::string out;
  const std::vector<int> before = c.pidsOf(GetParam());
  ASSERT_EQ(before.size(), 1u) << GetParam();
  ASSERT_EQ(::kill(before.front(), SIGKILL), 0);
  ASSERT_TRUE(waitFor([&] {
    std::vector<int> now = c.pidsOf(GetParam());
    return now.size() == 1 && now.front() != before.front();
  }, 120000)) << GetParam() << " was not started again" << everything(c);
  ::unlink((dir + "/hold").c_str());
  EXPECT_TRUE(waitFor([&] { return vnrckpt(c, "varnuser1", {"-w", "120", sid}, out) == 0; }, 240000))
      << out << everything(c);
  EXPECT_NE(out.find("ended, return code 0"), std::string::npos) << out;
  EXPECT_TRUE(harness::alive(job));
  EXPECT_TRUE(waitFor([&] { return c.listedState(sid).rfind("R", 0) == 0; }, 60000))
      << c.listedState(sid) << everything(c);
}

INSTANTIATE_TEST_SUITE_P(Daemons, CheckpointDaemonKilled, testing::Values("Varn_startd", "Varn_schedd"),
                         [](const testing::TestParamInfo<const char*>& i) { return std::string(i.param + 5); });
