// The central manager's step orders and the job control of API clients,
// over real sockets: the job-queue daemon with the stand-in central manager
// and fake node daemons (vnpeer) on loopback addresses of their own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lib/model/Credential.h"
#include "lib/model/Status.h"
#include "lib/model/StepVars.h"
#include "lib/store/JobQueue.h"
#include "lib/trans/AllCommands.h"
#include "schedd/tests/DispatchCluster.h"
#include "schedd/tests/StoredSteps.h"

using namespace schedd;

using harness::fileContains;
using harness::waitFor;
using testutil::DispatchCluster;
using testutil::kNodes;
using testutil::reached;
using testutil::storeStep;
using S = Status;
using St = Step;

namespace {

// A cluster whose central manager is a fake (vnpeer) that acknowledges
// every report and matches nothing, so stored steps stay as they are.
class OrdersCluster : public DispatchCluster {
 public:
  explicit OrdersCluster(const std::vector<std::string>& extra = {})
      : DispatchCluster(testutil::cat({{"SCHEDD_DEBUG=D_DAEMON D_FULLDEBUG D_HIERARCHY D_TRANSACTION"}, extra})) {}
  ~OrdersCluster() { cm_.stop(3000); }
  std::string cmLog() const { return var("LOG") + "/fakecm.log"; }
  bool startAll() {
    std::string script = var("LOG") + "/fakecm.script";
    {
      std::ofstream f(script);
      f << "19: ?raw i:0 eor\n7: ?raw i:1 eor\n22: ?raw\n";
      for (int cmd : {8, 9, 10, 11, 12, 98, 99, 114}) f << cmd << ": ?s ?raw i:1 eor\n";
    }
    cm_ = harness::Process({harness::program("vnpeer"), "listen", "-a", "127.0.0.1", "-p", var("NEGOTIATOR_PORT"),
                            "-l", cmLog(), "-s", script},
                           cmLog() + ".out");
    return harness::waitForPort("127.0.0.1", std::atoi(var("NEGOTIATOR_PORT").c_str())) &&
           startNodes("103: ?raw i:0 eor\n") && startResourceManager() && startSchedd();
  }
  // Step reports of command `cmd` for the step that reached the fake.
  int reports(int cmd, const std::string& sid) {
    std::string t = harness::readFile(cmLog());
    int n = 0;
    std::string conn = "CONNECTION command=" + std::to_string(cmd) + " ";
    for (size_t at = t.find(conn); at != std::string::npos; at = t.find(conn, at + 1)) {
      size_t next = t.find("CONNECTION", at + 1);
      if (t.substr(at, next == std::string::npos ? std::string::npos : next - at).find("RECV string " + sid) !=
          std::string::npos)
        ++n;
    }
    return n;
  }

 private:
  harness::Process cm_;
};

}  // namespace

// Each order of the central manager answers as its record says, one row per
// case; an order for a step that is not here is answered and the central
// manager is told the step is removed (8).
TEST(JobOrders, CentralManagerOrdersAnswerAsTheirRecordsSay) {
  OrdersCluster c;
  const std::string owner = "varnuser1";
  ASSERT_TRUE(storeStep(c, 1, owner, St::STATE_IDLE, {}));
  ASSERT_TRUE(storeStep(c, 2, owner, St::STATE_IDLE, {}));
  ASSERT_TRUE(storeStep(c, 3, owner, St::STATE_IDLE, {}));
  ASSERT_TRUE(c.startAll()) << c.everything();
  std::string s1 = c.stepId(1, 0), s2 = c.stepId(2, 0), s3 = c.stepId(3, 0), gone = c.stepId(77, 0), out;
  ASSERT_TRUE(waitFor([&] { return fileContains(c.log(), "doScanQueueJob: Step " + s3); })) << c.everything();

  struct Row {
    const char* what;
    int cmd;
    std::vector<std::string> record;
    const char* answer;  // "" when no answer is read
    std::string logged;  // a line the daemon writes
  };
  const Row rows[] = {
      {"flags: hold an idle step", JobFlagsCmd, {"s:" + s1, "i:16", "i:1700000100", "i:1700000100", "i:0"}, "int 1\n",
       "JOB_FLAGS: Step " + s1 + " new flags 16."},
      {"flags: unknown step", JobFlagsCmd, {"s:" + gone, "i:0"}, "int 1\n",
       "JOB_FLAGS: Cannot find step " + gone + ". Sending REMOVED to CM."},
      {"priority", JobPrioCmd, {"s:" + s1, "i:42"}, "int 1\n", "PRIO: Step " + s1 + " new priority 42."},
      {"priority: unknown step", JobPrioCmd, {"s:" + gone, "i:1"}, "int 1\n",
       "PRIO: Cannot find step " + gone + ". Sending Step::STATE_REMOVED to CM."},
      {"eligibility: no answer", JobEligibleCmd, {"s:" + s1, "i:1700000200"}, "",
       "JOB ELIGIBILITY: Step " + s1 + " new eligibility time 1700000200."},
      {"eligibility: unknown step", JobEligibleCmd, {"s:" + gone, "i:1"}, "",
       "JOB ELIGIBILITY: Cannot find step " + gone + ". Ignored!"},
      {"not run: messages missing", JobNotRunCmd, {"s:" + s2}, "int -1\n", "NOT_RUN: Cannot receive messages from CM."},
      {"not run", JobNotRunCmd, {"s:" + s2, "s:no%20machine%20fits"}, "int 1\n",
       "NOT_RUN: Marking step " + s2 + " \"not runnable\"."},
      {"resume: idle step", JobResumeCmd, {"s:" + s3}, "int 1\n",
       "RESUME: Step " + s3 + " not running or preempted.  Unable to resume."},
      {"resume: unknown step", JobResumeCmd, {"s:" + gone}, "int 1\n",
       "RESUME: Cannot find step " + gone + ". Sending Step::STATE_REMOVED to CM."},
      {"preempt: idle step", JobPreemptCmd, {"s:" + s3, "s:other.1.0", "i:1"}, "int 1\n",
       "PREEMPT: Step " + s3 + " not running.  Unable to preempt."},
      {"terminate: empty step id", JobTerminateCmd, {"s:", "s:" + owner, "i:0"}, "int -1\n",
       "TERMINATE_STEP: Step id sent by CM was NULL."},
      {"terminate: type missing", JobTerminateCmd, {"s:" + s3, "s:" + owner}, "int -1\n",
       "TERMINATE_STEP: Error receiving terminate type from CM."},
      {"terminate: unknown step", JobTerminateCmd, {"s:" + gone, "s:" + owner, "i:0"}, "int 1\n",
       "TERMINATE_STEP: Assuming step " + gone + " already removed."},
      {"queue unblocking", EnableNegotiatorQueue, {}, "int 1\n", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<std::string> steps = r.record;
    steps.push_back("eor");
    if (*r.answer) steps.push_back("?i");
    ASSERT_EQ(c.send(r.cmd, steps, out), 0) << out;
    EXPECT_EQ(out, r.answer);
    if (!r.logged.empty()) {
      EXPECT_TRUE(waitFor([&] { return fileContains(c.log(), r.logged); })) << c.everything();
    }
  }
  // The orders for steps that are not here told the central manager so.
  EXPECT_TRUE(waitFor([&] {
    return c.reports(JobRemovedCmd, gone) >= 4;
  })) << harness::readFile(c.cmLog());
  // The held step stays idle and held; the one not runnable ended.
  EXPECT_TRUE(waitFor([&] { return reached(c, s2, "NOTRUN"); })) << c.everything();
  // A terminate order removes an idle step at once.
  ASSERT_EQ(c.send(JobTerminateCmd, {"s:" + s3, "s:" + owner, "i:0", "eor", "?i"}, out), 0);
  EXPECT_EQ(out, "int 1\n");
  EXPECT_TRUE(waitFor([&] { return reached(c, s3, "REMOVED"); })) << c.everything();
}

// Orders from anything but the current central manager (another machine,
// or another user on its machine) are refused unanswered and change nothing.
TEST(JobOrders, OrdersFromOthersThanTheCentralManagerAreRefused) {
  OrdersCluster c;
  ASSERT_TRUE(storeStep(c, 1, "varnuser1", St::STATE_IDLE, {}));
  ASSERT_TRUE(c.startAll()) << c.everything();
  std::string s1 = c.stepId(1, 0), out;
  ASSERT_TRUE(waitFor([&] { return fileContains(c.log(), "doScanQueueJob: Step " + s1); })) << c.everything();
  const std::string refused = "Filter prevented transaction from executing.";
  struct Forged {
    const char* what;
    bool other_host;
    const char* user;
    int cmd;
    std::vector<std::string> record;
  };
  const Forged rows[] = {
      {"terminate from another machine", true, "", JobTerminateCmd, {"s:" + s1, "s:varnuser1", "i:0"}},
      {"terminate from a user", false, "varnuser1", JobTerminateCmd, {"s:" + s1, "s:varnuser1", "i:0"}},
      {"not run from a user", false, "varnuser2", JobNotRunCmd, {"s:" + s1, "s:x"}},
      {"flags from a user", false, "varnuser2", JobFlagsCmd, {"s:" + s1, "i:16", "i:0", "i:0", "i:0"}},
      {"preempt from another machine", true, "", JobPreemptCmd, {"s:" + s1, "s:x", "i:0"}},
  };
  int n = 0;
  for (const Forged& f : rows) {
    SCOPED_TRACE(f.what);
    std::vector<std::string> steps = f.record;
    steps.push_back("eor");
    steps.push_back("?i");
    int rc;
    if (f.other_host) {
      std::vector<std::string> argv = {harness::program("vnpeer"), "send", "-h", "127.0.0.1", "-p",
                                       std::to_string(c.streamPort()), "-b", "127.0.0.9", std::to_string(f.cmd)};
      argv.insert(argv.end(), steps.begin(), steps.end());
      rc = harness::run(argv, out, 20000);
    } else {
      rc = c.sendAs(f.user, f.cmd, steps, out);
    }
    EXPECT_EQ(rc, 3) << out;  // no answer
    ++n;
    EXPECT_TRUE(waitFor([&] { return harness::countLines(c.log(), refused) >= n; })) << c.everything();
  }
  EXPECT_FALSE(fileContains(c.log(), "TERMINATE_STEP: Step " + s1));
  EXPECT_FALSE(fileContains(c.log(), "JOB_FLAGS: Step " + s1));
  EXPECT_FALSE(reached(c, s1, "REMOVED"));
}

// The job control of API clients: each command's result codes, the owner
// checked against the authenticated requester (a user name in the record
// does not make anybody the owner), an administrator acting for anybody.
TEST(JobOrders, ApiJobControlResultCodes) {
  OrdersCluster c;
  const std::string owner = "varnuser1", other = "varnuser2";
  ASSERT_TRUE(storeStep(c, 1, owner, St::STATE_IDLE, {}));                 // idle
  ASSERT_TRUE(storeStep(c, 2, owner, St::STATE_RUNNING, {kNodes[0]}));     // running
  ASSERT_TRUE(storeStep(c, 3, owner, St::STATE_IDLE, {}));                 // deleted by its owner
  ASSERT_TRUE(storeStep(c, 4, owner, St::STATE_IDLE, {}));                 // terminated by its owner
  ASSERT_TRUE(storeStep(c, 5, owner, St::STATE_IDLE, {}, 0, "container",   // a container step
                        [](VxStep* st) { st->container = 1; }));
  ASSERT_TRUE(c.startAll()) << c.everything();
  std::string j1 = c.var("HOST") + ".1", j2 = c.var("HOST") + ".2", j3 = c.var("HOST") + ".3";
  std::string j4 = c.var("HOST") + ".4", s5 = c.stepId(5, 0);
  std::string s1 = c.stepId(1, 0), s2 = c.stepId(2, 0), out;
  ASSERT_TRUE(waitFor([&] { return fileContains(c.log(), "doScanQueueJob: Step " + s5); })) << c.everything();
  // A terminate or signal request (220): id, user, type, verify user,
  // signal, signal given.
  auto sig = [&](const std::string& id, int type, const std::string& verify, int signal, int given) {
    return std::vector<std::string>{"s:" + id, "s:" + owner, "i:" + std::to_string(type), "s:" + verify,
                                    "i:" + std::to_string(signal), "i:" + std::to_string(given)};
  };

  struct Row {
    const char* what;
    const char* as;  // "root": the administrator
    int cmd;
    std::vector<std::string> record;
    const char* answer;
  };
  const std::string gone = c.var("HOST") + ".77";
  const Row rows[] = {
      {"delete: not the owner", "varnuser2", DeleteJobCmd, {"s:" + j1, "s:" + other}, "int 2\n"},
      {"delete: claims to be the owner", "varnuser2", DeleteJobCmd, {"s:" + j1, "s:" + owner}, "int 2\n"},
      {"delete: claims nobody", "varnuser2", DeleteJobCmd, {"s:" + j1, "s:"}, "int 2\n"},
      {"delete: running step", "varnuser1", DeleteJobCmd, {"s:" + j2, "s:" + owner}, "int 3\n"},
      {"delete: unknown job", "varnuser1", DeleteJobCmd, {"s:" + gone, "s:" + owner}, "int 1\n"},
      {"idle: running step", "varnuser1", JobIdleCmd, {"s:" + s2, "s:" + owner}, "int -3\n"},
      {"idle: not the owner", "varnuser2", JobIdleCmd, {"s:" + s2, "s:" + owner}, "int -2\n"},
      {"idle: id not understood", "varnuser1", JobIdleCmd, {"s:nonsense", "s:" + owner}, "int -4\n"},
      {"idle: unknown job", "varnuser1", JobIdleCmd, {"s:" + gone, "s:" + owner}, "int -4\n"},
      {"resume: idle step", "varnuser1", JobControlResumeCmd, {"s:" + s1, "s:" + owner}, "int -4\n"},
      {"resume: not the owner", "varnuser2", JobControlResumeCmd, {"s:" + s2, "s:" + owner}, "int -3\n"},
      {"resume: unknown step", "varnuser1", JobControlResumeCmd, {"s:" + gone + ".0", "s:" + owner}, "int -2\n"},
      {"preempt: idle step", "root", JobControlPreemptCmd, {"s:" + s1, "s:x.1.0", "i:1"}, "int -3\n"},
      {"preempt: no process tracking", "root", JobControlPreemptCmd, {"s:" + j2, "s:x.1.0", "i:1"}, "int -3\n"},
      {"preempt: not the owner", "varnuser2", JobControlPreemptCmd, {"s:" + s2, "s:x.1.0", "i:1"}, "int -3\n"},
      {"preempt: id not understood", "root", JobControlPreemptCmd, {"s:nonsense", "s:x.1.0", "i:1"}, "int -2\n"},
      {"terminate: empty id", "root", JobControlSigCmd, sig("", 0, "", 0, 0), "int -1\n"},
      {"terminate: fields missing", "varnuser1", JobControlSigCmd, {"s:" + j4, "s:" + owner}, "int -1\n"},
      {"terminate: type not known", "varnuser1", JobControlSigCmd, sig(j4, 9, owner, 0, 0), "int -1\n"},
      {"terminate: id not understood", "varnuser1", JobControlSigCmd, sig("nonsense", 0, owner, 0, 0), "int -2\n"},
      {"terminate: unknown job", "varnuser1", JobControlSigCmd, sig(gone, 0, owner, 0, 0), "int -2\n"},
      {"terminate: unknown step", "varnuser1", JobControlSigCmd, sig(gone + ".0", 0, owner, 0, 0), "int -2\n"},
      {"terminate: not the owner", "varnuser2", JobControlSigCmd, sig(s2, 0, owner, 0, 0), "int -3\n"},
      {"terminate: owner claims administrator", "varnuser1", JobControlSigCmd, sig(s5, 0, "", 0, 0), "int -3\n"},
      {"vacate: container step", "root", JobControlSigCmd, sig(s5, 1, "", 0, 0), "int -3\n"},
      {"signal: no signal given", "varnuser1", JobControlSigCmd, sig(s2, 4, owner, 15, 0), "int -4\n"},
      {"signal: to the step's machines", "varnuser1", JobControlSigCmd, sig(s2, 4, owner, 15, 1), "int 1\n"},
      {"terminate: removal by its owner", "varnuser1", JobControlSigCmd, sig(j4, 0, owner, 0, 0), "int 1\n"},
      {"terminate: container removed by an administrator", "root", JobControlSigCmd, sig(s5, 0, "", 0, 0),
       "int 1\n"},
      {"delete: by its owner", "varnuser1", DeleteJobCmd, {"s:" + j3, "s:" + owner}, "int 0\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<std::string> steps = r.record;
    steps.push_back("eor");
    steps.push_back("?i");
    int rc = std::string(r.as) == "root" ? c.send(r.cmd, steps, out) : c.sendAs(r.as, r.cmd, steps, out);
    ASSERT_EQ(rc, 0) << out << c.everything();
    EXPECT_EQ(out, r.answer);
  }
  EXPECT_TRUE(fileContains(c.log(), "DELETE: User varnuser2 can not delete job " + j1));
  EXPECT_TRUE(fileContains(c.log(), "Job " + j2 + " not deleted because step " + s2 + " in RUNNING state\n'"));
  // The jobs refused are still queued; the one its owner deleted is gone.
  auto queued = [&](const std::string& job) {
    std::string o;
    c.send(JobCheckCmd, {"s:" + job, "i:1700000000", "eor", "?i"}, o);
    return o == "int 0\n";
  };
  EXPECT_TRUE(queued(j1)) << c.everything();
  EXPECT_TRUE(queued(j2));
  EXPECT_FALSE(queued(j3));
  // The terminate requests: the running step stays (a signal goes to its
  // machines), the owner's removal and the administrator's removal of the
  // container step end theirs.
  EXPECT_TRUE(fileContains(c.log(), "TERMINATE: User varnuser2 can not terminate step " + s2));
  EXPECT_TRUE(fileContains(c.log(), "SIGNAL_STEP: Can not get signal value for step " + s2));
  EXPECT_TRUE(fileContains(c.log(), "Step " + s5 + " is container step which can not be terminated by "
                                    "non-administrator"));
  EXPECT_TRUE(waitFor([&] { return reached(c, c.stepId(4, 0), "REMOVED"); })) << c.everything();
  EXPECT_TRUE(waitFor([&] { return reached(c, s5, "REMOVED"); })) << c.everything();
  EXPECT_FALSE(reached(c, s2, "REMOVE_PENDING"));
  // An administrator deletes anybody's job that runs nothing.
  ASSERT_EQ(c.send(DeleteJobCmd, {"s:" + j1, "s:", "eor", "?i"}, out), 0);
  EXPECT_EQ(out, "int 0\n");
}

// A preemption by the central manager: the step goes PREEMPT_PENDING and
// its machines are told (95 down the node tree); their PREEMPTED reports
// make it PREEMPTED and the central manager hears it; a resume order makes
// it RESUME_PENDING, and once its machines run again it is RUNNING.
TEST(JobOrders, PreemptAndResumeThroughTheCentralManager) {
  OrdersCluster c;
  ASSERT_TRUE(storeStep(c, 1, "varnuser1", St::STATE_RUNNING, {kNodes[0], kNodes[1]}));
  ASSERT_TRUE(c.startAll()) << c.everything();
  std::string sid = c.stepId(1, 0), out;
  ASSERT_TRUE(waitFor([&] { return fileContains(c.log(), "doScanQueueJob: Step " + sid); })) << c.everything();
  int before = c.peerConnections(c.nodeLog(0), HierarchicalMessageCmd);

  ASSERT_EQ(c.send(JobPreemptCmd, {"s:" + sid, "s:" + c.stepId(9, 0), "i:1", "eor", "?i"}, out), 0);
  EXPECT_EQ(out, "int 1\n");
  EXPECT_TRUE(waitFor([&] { return reached(c, sid, "PREEMPT_PENDING"); })) << c.everything();
  EXPECT_TRUE(waitFor([&] { return c.peerConnections(c.nodeLog(0), HierarchicalMessageCmd) > before; }))
      << c.everything();
  for (const std::string& n : kNodes) c.report(n, sid, 1700000005, S::STATE_PREEMPTED);
  EXPECT_TRUE(waitFor([&] { return reached(c, sid, "PREEMPTED"); })) << c.everything();
  EXPECT_TRUE(waitFor([&] { return c.reports(JobPreemptedCmd, sid) >= 1; }))
      << c.everything();

  int mid = c.peerConnections(c.nodeLog(0), HierarchicalMessageCmd);
  ASSERT_EQ(c.send(JobResumeCmd, {"s:" + sid, "eor", "?i"}, out), 0);
  EXPECT_EQ(out, "int 1\n");
  EXPECT_TRUE(waitFor([&] { return reached(c, sid, "RESUME_PENDING"); })) << c.everything();
  EXPECT_TRUE(waitFor([&] { return c.peerConnections(c.nodeLog(0), HierarchicalMessageCmd) > mid; }))
      << c.everything();
  for (const std::string& n : kNodes) c.report(n, sid, 1700000005, S::STATE_RUNNING);
  EXPECT_TRUE(waitFor([&] { return reached(c, sid, "RUNNING"); })) << c.everything();
  EXPECT_TRUE(waitFor([&] { return c.reports(JobResumedCmd, sid) >= 1; }))
      << c.everything();
}

// A starter of a running step asks for its step (88): from the cluster's
// daemon user on one of the step's machines it gets its job with only that
// step; anybody else, and a step not here, gets 0.  Its MPICH error (166)
// removes the step, but not when another user sends it.
TEST(JobOrders, StarterRequestsFromTheStepsMachinesOnly) {
  OrdersCluster c;
  ASSERT_TRUE(storeStep(c, 1, "varnuser1", St::STATE_RUNNING, {kNodes[0]}));
  ASSERT_TRUE(c.startAll()) << c.everything();
  std::string sid = c.stepId(1, 0), out;
  ASSERT_TRUE(waitFor([&] { return fileContains(c.log(), "doScanQueueJob: Step " + sid); })) << c.everything();
  auto from = [&](const std::string& source, int cmd, std::vector<std::string> steps) {
    std::vector<std::string> argv = {harness::program("vnpeer"), "send", "-h", "127.0.0.1", "-p",
                                     std::to_string(c.streamPort()), "-b", source, std::to_string(cmd)};
    argv.insert(argv.end(), steps.begin(), steps.end());
    std::string o;
    harness::run(argv, o, 20000);
    return o;
  };
  out = from(kNodes[0], SendJobStepCmd, {"s:" + sid, "eor", "?i", "skip", "?e", "i:1", "eor"});
  EXPECT_EQ(out.rfind("int 1\n", 0), 0u) << out << c.everything();
  EXPECT_NE(out.find(sid), std::string::npos) << out;
  EXPECT_NE(out.find("varnuser1"), std::string::npos) << out;
  EXPECT_EQ(from("127.0.0.9", SendJobStepCmd, {"s:" + sid, "eor", "?i"}), "int 0\n");
  EXPECT_EQ(from(kNodes[0], SendJobStepCmd, {"s:" + c.stepId(5, 0), "eor", "?i"}), "int 0\n");
  ASSERT_EQ(c.sendAs("varnuser1", SendJobStepCmd, {"s:" + sid, "eor", "?i"}, out), 0) << out;
  EXPECT_EQ(out, "int 0\n");

  ASSERT_EQ(c.sendAs("varnuser1", MpichTerminateStepCmd, {"s:" + sid, "s:bad", "eor"}, out), 0) << out;
  EXPECT_TRUE(waitFor([&] { return fileContains(c.log(), "is no starter of step " + sid + "; refused."); }))
      << c.everything();
  EXPECT_FALSE(reached(c, sid, "REMOVE_PENDING"));
  from(kNodes[0], MpichTerminateStepCmd, {"s:" + sid, "s:MPICH%20task%20failed", "eor"});
  EXPECT_TRUE(waitFor([&] { return reached(c, sid, "REMOVE_PENDING"); })) << c.everything();
}

// The removal of a step of the checkpoint/restart product whose checkpoint
// runs aborts the checkpoint first: the order (94, CKPT_ABORT) goes to the
// node daemon of the step's first machine and the step is not removed yet.
// A step without a checkpoint under way is removed at once.
TEST(JobOrders, RemovalOfACheckpointingStepAbortsTheCheckpointFirst) {
  OrdersCluster c;
  ASSERT_TRUE(storeStep(c, 1, "varnuser1", St::STATE_RUNNING, {kNodes[0]}, 0, "checkpointing", [](VxStep* st) {
    st->step_vars->step_flags |= StepVars::STEPVARS_FLAG_VEXALON_JOB;
    st->checkpointing = 1;
  }));
  ASSERT_TRUE(storeStep(c, 2, "varnuser1", St::STATE_RUNNING, {kNodes[0]}));
  ASSERT_TRUE(c.startAll()) << c.everything();
  std::string s1 = c.stepId(1, 0), s2 = c.stepId(2, 0), out;
  ASSERT_TRUE(waitFor([&] { return fileContains(c.log(), "doScanQueueJob: Step " + s2); })) << c.everything();

  ASSERT_EQ(c.send(JobTerminateCmd, {"s:" + s1, "s:varnuser1", "i:0", "eor", "?i"}, out), 0);
  EXPECT_EQ(out, "int 1\n");
  EXPECT_TRUE(waitFor([&] { return c.peerConnections(c.nodeLog(0), CkptOrderCmd) == 1; })) << c.everything();
  EXPECT_TRUE(fileContains(c.log(), s1 + " Queuing checkpoint abort order to Startd on machine " + kNodes[0]));
  // The owner's removal of the other step (220) goes ahead at once.
  ASSERT_EQ(c.sendAs("varnuser1", JobControlSigCmd,
                     {"s:" + s2, "s:varnuser1", "i:0", "s:varnuser1", "i:0", "i:0", "eor", "?i"}, out),
            0);
  EXPECT_EQ(out, "int 1\n");
  EXPECT_TRUE(waitFor([&] { return reached(c, s2, "REMOVE_PENDING"); })) << c.everything();
  EXPECT_FALSE(reached(c, s1, "REMOVE_PENDING"));
  EXPECT_EQ(c.peerConnections(c.nodeLog(0), CkptOrderCmd), 1);
}

// With preemption switched off for the cluster, a preemption of a step of
// the built-in scheduler is refused.
TEST(JobOrders, PreemptionSwitchedOffIsRefused) {
  OrdersCluster c({"PREEMPTION_SUPPORT=false", "PROCESS_TRACKING=true"});
  ASSERT_TRUE(storeStep(c, 1, "varnuser1", St::STATE_RUNNING, {kNodes[0]}));
  ASSERT_TRUE(c.startAll()) << c.everything();
  std::string sid = c.stepId(1, 0), out;
  ASSERT_TRUE(waitFor([&] { return fileContains(c.log(), "doScanQueueJob: Step " + sid); })) << c.everything();
  ASSERT_EQ(c.send(JobControlPreemptCmd, {"s:" + sid, "s:x.1.0", "i:1", "eor", "?i"}, out), 0);
  EXPECT_EQ(out, "int -3\n");
  EXPECT_TRUE(fileContains(c.log(), "Step " + sid + ": Preemption function is not available."));
  EXPECT_FALSE(reached(c, sid, "PREEMPT_PENDING"));
}

// The requests of another cluster, its queue unblocking (182) and its list
// of jobs (181), are taken only from the daemon user on a gateway host or
// (181: only) the central manager's host of a configured cluster other
// than this one;
// this daemon keeps a queue to that cluster's central manager only when
// its stanza names one (else it says so), and gives its central manager
// the jobs spread over it (none here), which it says.
TEST(JobOrders, RemoteRequestsOnlyFromAnotherClustersDaemons) {
  OrdersCluster c;
  {
    std::string cfg = harness::readFile(c.var("CONFIG"));
    cfg += "\nremote1: type = cluster\n    inbound_hosts = 127.0.0.9\n"
           "remote2: type = cluster\n    inbound_hosts = 127.0.0.11\n    central_manager = 127.0.0.10\n"
           "    central_manager_port = " + std::to_string(harness::freePort()) + "\n";
    std::ofstream(c.var("CONFIG")) << cfg;
  }
  ASSERT_TRUE(c.startAll()) << c.everything();
  struct Row {
    const char* what;
    const char* user;  // "" for the daemon user
    std::string source;
    int cmd;
    std::vector<std::string> steps;
    std::string answer;  // exit code, then what was read
    std::string logged;  // "": nothing to wait for
  };
  const Row rows[] = {
      {"unblocking from the other cluster's central manager", "", "127.0.0.10", RemoteEnableNegotiatorQueue,
       {"eor", "?i"}, "0:int 1\n", ""},
      {"unblocking from the other cluster's gateway", "", "127.0.0.11", RemoteEnableNegotiatorQueue, {"eor", "?i"},
       "0:int 1\n", ""},
      {"unblocking by a user on the other cluster's central manager", "varnuser2", "127.0.0.10",
       RemoteEnableNegotiatorQueue, {"eor", "?i"}, "3:", "Filter prevented transaction from executing."},
      {"unblocking from the other cluster", "", "127.0.0.9", RemoteEnableNegotiatorQueue, {"eor", "?i"},
       "0:int 1\n", "for cluster remote1, to unblock negotiator transactions."},
      {"unblocking from a machine of no other cluster", "", kNodes[1], RemoteEnableNegotiatorQueue, {"eor", "?i"},
       "3:", "Filter prevented transaction from executing."},
      {"jobs for the other cluster", "", "127.0.0.10", RemoteSendAllJobsCmd, {"s:remote2", "eor", "?i", "?i"},
       "0:int 29\nint 0\n", "Routed 0 jobs to cluster remote2."},
      {"jobs asked from the other cluster's gateway", "", "127.0.0.9", RemoteSendAllJobsCmd,
       {"s:remote1", "eor", "?i"}, "3:", "Filter prevented transaction from executing."},
      {"jobs asked from a machine of no other cluster", "", kNodes[1], RemoteSendAllJobsCmd,
       {"s:remote1", "eor", "?i"}, "3:", "Filter prevented transaction from executing."},
      {"jobs asked by a user on the other cluster's host", "varnuser2", "127.0.0.9", RemoteSendAllJobsCmd,
       {"s:remote1", "eor", "?i"}, "3:", "Filter prevented transaction from executing."},
  };
  const std::string refused = "Filter prevented transaction from executing.";
  int refusals = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<std::string> argv;
    if (*r.user) argv = {"/usr/sbin/runuser", "-u", r.user, "--"};
    for (const std::string& w : {harness::program("vnpeer"), std::string("send"), std::string("-h"),
                                 std::string("127.0.0.1"), std::string("-p"), std::to_string(c.streamPort()),
                                 std::string("-b"), r.source, std::to_string(r.cmd)})
      argv.push_back(w);
    argv.insert(argv.end(), r.steps.begin(), r.steps.end());
    std::string o;
    int rc = harness::run(argv, o, 20000);
    std::string got = std::to_string(rc) + ":" + o;
    EXPECT_EQ(got.substr(0, r.answer.size()), r.answer) << got << c.everything();
    if (r.logged == refused) {
      ++refusals;
      EXPECT_TRUE(waitFor([&] { return harness::countLines(c.log(), refused) >= refusals; })) << c.everything();
    } else if (!r.logged.empty()) {
      EXPECT_TRUE(waitFor([&] { return fileContains(c.log(), r.logged); })) << c.everything();
    }
  }
  // remote2's queue to its central manager was there to unblock.
  EXPECT_FALSE(fileContains(c.log(), "for cluster remote2, to unblock negotiator transactions.")) << c.everything();
}

// A starter of a running step asks for its owner's credential (81) and its
// spooled executable (59): served to the cluster's daemon user on one of
// the step's machines; anybody else, and a step not here, get no answer.
TEST(JobOrders, CredentialAndExecutableForTheStepsStarterOnly) {
  OrdersCluster c;
  ASSERT_TRUE(storeStep(c, 1, "varnuser1", St::STATE_RUNNING, {kNodes[0]}));
  ASSERT_TRUE(storeStep(c, 2, "varnuser1", St::STATE_RUNNING, {kNodes[0]}));
  const std::string program = "#!/bin/sh\necho spooled\n";
  std::ofstream(c.spool() + "/job000001.ickpt.0") << program;
  ASSERT_TRUE(c.startAll()) << c.everything();
  std::string s1 = c.stepId(1, 0), s2 = c.stepId(2, 0);
  ASSERT_TRUE(waitFor([&] { return fileContains(c.log(), "doScanQueueJob: Step " + s2); })) << c.everything();
  auto from = [&](const std::string& source, int cmd, std::vector<std::string> steps) {
    std::vector<std::string> argv = {harness::program("vnpeer"), "send", "-h", "127.0.0.1", "-p",
                                     std::to_string(c.streamPort()), "-b", source, std::to_string(cmd)};
    argv.insert(argv.end(), steps.begin(), steps.end());
    std::string o;
    int rc = harness::run(argv, o, 20000);
    return std::to_string(rc) + ":" + o;
  };
  struct Row {
    const char* what;
    std::string source;
    int cmd;
    std::string sid;
    std::vector<std::string> reads;
    std::string answer;  // the start of the answer
  };
  const Row rows[] = {
      // "varnuser1" as an XDR string: its length, then "varn" "user" "1".
      {"credential", kNodes[0], SendCredentialsCmd, s1, {"?raw"}, "0:raw "},
      {"credential: not a machine of the step", kNodes[1], SendCredentialsCmd, s1, {"?i"}, "3:"},
      {"credential: step not here", kNodes[0], SendCredentialsCmd, c.stepId(9, 0), {"?i"}, "3:"},
      {"executable", kNodes[0], SendExecutableCmd, s1, {"?i", "skip", "?l"},
       "0:int 1\nint64 " + std::to_string(program.size()) + "\n"},
      {"executable: none spooled", kNodes[0], SendExecutableCmd, s2, {"?i"}, "0:int 0\n"},
      {"executable: not a machine of the step", kNodes[1], SendExecutableCmd, s1, {"?i"}, "3:"},
      {"executable: step not here", kNodes[0], SendExecutableCmd, c.stepId(9, 0), {"?i"}, "3:"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<std::string> steps = {"s:" + r.sid, "eor"};
    steps.insert(steps.end(), r.reads.begin(), r.reads.end());
    std::string got = from(r.source, r.cmd, steps);
    EXPECT_EQ(got.substr(0, r.answer.size()), r.answer) << got << c.everything();
    if (r.cmd == SendCredentialsCmd && r.answer == "0:raw ") {
      EXPECT_NE(got.find("7661726e 75736572"), std::string::npos) << got;
    }
  }
  EXPECT_TRUE(fileContains(c.log(), "SEND_CREDENTIALS: Unable to find step " + c.stepId(9, 0)));
  EXPECT_TRUE(fileContains(c.log(), "SEND_EXECUTABLE: Invalid step " + c.stepId(9, 0)));
  EXPECT_TRUE(fileContains(c.log(), "is no starter of step " + s1 + "; refused."));
}

// A credential that needs the job's credential proxy reaches the starter
// (81) only once the step's proxy runs as the owner; a second request starts
// no second proxy; a proxy that cannot start (an owner the proxy never acts
// as) sends nothing.
TEST(JobOrders, ACredentialThatNeedsItsProxyGoesOutOnlyOnceTheProxyRuns) {
  OrdersCluster c;
  ASSERT_TRUE(storeStep(c, 1, "varnuser1", St::STATE_RUNNING, {kNodes[0]}, 0, "stored", {},
                        Credential::CRED_PROXY_NEEDED));
  ASSERT_TRUE(storeStep(c, 2, "root", St::STATE_RUNNING, {kNodes[0]}, 0, "stored", {},
                        Credential::CRED_PROXY_NEEDED));
  ASSERT_TRUE(c.startAll()) << c.everything();
  std::string s1 = c.stepId(1, 0), s2 = c.stepId(2, 0);
  ASSERT_TRUE(waitFor([&] { return fileContains(c.log(), "doScanQueueJob: Step " + s2); })) << c.everything();
  auto ask = [&](const std::string& sid, const char* read) {
    std::vector<std::string> argv = {harness::program("vnpeer"), "send", "-h", "127.0.0.1", "-p",
                                     std::to_string(c.streamPort()), "-b", kNodes[0],
                                     std::to_string(SendCredentialsCmd), "s:" + sid, "eor", read};
    std::string o;
    int rc = harness::run(argv, o, 20000);
    return std::to_string(rc) + ":" + o;
  };
  // The daemon's children that run as the owner.
  struct passwd* pw = getpwnam("varnuser1");
  ASSERT_NE(pw, nullptr);
  auto proxies = [&] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      std::string status = harness::readFile(e.path().string() + "/status");
      if (status.find("\nPPid:\t" + std::to_string(c.schedd().pid()) + "\n") == std::string::npos) continue;
      if (status.find("\nUid:\t" + std::to_string(pw->pw_uid) + "\t") != std::string::npos) ++n;
    }
    return n;
  };
  EXPECT_EQ(proxies(), 0);
  std::string got = ask(s1, "?raw");
  EXPECT_EQ(got.substr(0, 6), "0:raw ") << got << c.everything();
  EXPECT_NE(got.find("7661726e 75736572"), std::string::npos) << got;
  EXPECT_EQ(proxies(), 1);
  got = ask(s1, "?raw");
  EXPECT_EQ(got.substr(0, 6), "0:raw ") << got;
  EXPECT_EQ(proxies(), 1);
  got = ask(s2, "?i");
  EXPECT_EQ(got.substr(0, 2), "3:") << got;
  EXPECT_TRUE(waitFor([&] {
    return fileContains(c.log(), "ScheddStep::startProxy failed to start proxy for job step " + s2 + ".");
  })) << c.everything();
}

// A purge (71) answers whether it is carried out: an ordinary user's is
// refused (-1) and purges nothing; root on this machine's is answered 1
// and purges the named machine.
TEST(JobOrders, APurgeAnswersItsRefusal) {
  OrdersCluster c;
  ASSERT_TRUE(c.startAll()) << c.everything();
  std::string out;
  ASSERT_EQ(c.sendAs("varnuser1", ControlCmd, {"i:1", "s:purged.invalid", "eor", "?i"}, out), 0) << out;
  EXPECT_EQ(out, "int -1\n");
  EXPECT_TRUE(waitFor([&] { return fileContains(c.log(), "PURGE: varnuser1 on "); })) << c.everything();
  EXPECT_FALSE(fileContains(c.log(), "PURGE: Purging machine purged.invalid."));
  ASSERT_EQ(c.send(ControlCmd, {"i:1", "s:purged.invalid", "eor", "?i"}, out), 0) << out;
  EXPECT_EQ(out, "int 1\n");
  EXPECT_TRUE(waitFor([&] { return fileContains(c.log(), "PURGE: Purging machine purged.invalid."); }))
      << c.everything();
}

// The accounting switches (113, 145) and the master's log orders (111,
// 170, 229) come from the master of this machine only (or, for the
// switches, an administrator): an ordinary user's are refused; root's are
// answered 1 and switch; a value that is not an integer changes nothing.
TEST(JobOrders, AccountingAndLogSwitchesFromTheLocalMasterOnly) {
  OrdersCluster c;
  ASSERT_TRUE(c.startAll()) << c.everything();
  std::string out;
  for (int cmd : {int(ControlAccountingCmd), int(ControlReservationAccountingCmd), int(ControlLogCmd)}) {
    SCOPED_TRACE(cmd);
    EXPECT_NE(c.sendAs("varnuser1", cmd, {"ei:0", "eor", "?i"}, out), 0) << out;
  }
  EXPECT_FALSE(fileContains(c.log(), "Request received to disable accounting"));
  ASSERT_EQ(c.send(ControlAccountingCmd, {"es:x", "eor", "?i"}, out), 0) << out;
  EXPECT_EQ(out, "int 1\n");
  ASSERT_EQ(c.send(ControlAccountingCmd, {"ei:0", "eor", "?i"}, out), 0) << out;
  EXPECT_EQ(out, "int 1\n");
  ASSERT_EQ(c.send(ControlReservationAccountingCmd, {"ei:1", "eor", "?i"}, out), 0) << out;
  EXPECT_EQ(out, "int 1\n");
  ASSERT_EQ(c.send(ControlAccountingCmd, {"ei:5", "eor", "?i"}, out), 0) << out;
  EXPECT_TRUE(waitFor([&] { return fileContains(c.log(), "Request received to resume accounting"); }))
      << c.everything();
  EXPECT_EQ(harness::countLines(c.log(), "Request received to disable accounting"), 1);
  EXPECT_TRUE(fileContains(c.log(), "Request received to resume reservation accounting"));

  // The log switched off and on again; the dumps.
  ASSERT_EQ(c.send(ControlLogCmd, {"ei:0", "eor", "?i"}, out), 0) << out;
  EXPECT_EQ(out, "int 1\n");
  EXPECT_TRUE(waitFor([&] { return fileContains(c.log(), "Logs being turned off"); }));
  ASSERT_EQ(c.send(ControlLogCmd, {"ei:1", "eor", "?i"}, out), 0) << out;
  EXPECT_TRUE(waitFor([&] { return fileContains(c.log(), "Resuming logs"); })) << c.everything();
  ASSERT_EQ(c.send(DumplocksCmd, {"eor"}, out), 0) << out;
  EXPECT_TRUE(waitFor([&] { return fileContains(c.log(), "The locking dump is disabled."); })) << c.everything();
}
