// The central manager's step orders and the job control of API clients,
// over real sockets: the job-queue daemon with the stand-in central manager
// and fake node daemons (vnpeer) on loopback addresses of their own.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <string>
#include <vector>

#include "lib/model/Credential.h"
#include "lib/model/Status.h"
#include "lib/model/StepVars.h"
#include "lib/store/JobQueue.h"
#include "lib/trans/AllCommands.h"
#include "schedd/tests/DispatchCluster.h"
#include "schedd/tests/StoredSteps.h"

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
  OrdersCluster()
      : DispatchCluster({"SCHEDD_DEBUG=D_DAEMON D_FULLDEBUG D_HIERARCHY D_TRANSACTION"}) {}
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
  ASSERT_TRUE(c.startAll()) << c.everything();
  std::string j1 = c.var("HOST") + ".1", j2 = c.var("HOST") + ".2", j3 = c.var("HOST") + ".3";
  std::string s1 = c.stepId(1, 0), s2 = c.stepId(2, 0), out;
  ASSERT_TRUE(waitFor([&] { return fileContains(c.log(), "doScanQueueJob: Step " + c.stepId(3, 0)); }))
      << c.everything();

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
