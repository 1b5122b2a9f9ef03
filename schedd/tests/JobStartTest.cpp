// End-to-end tests of the start of a step: start orders (3) from the central
// manager to a real Varn_schedd, the start order down the node tree (103)
// to two fake node daemons, the refusals, and malformed orders.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <thread>
#include <fstream>
#include <map>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <memory>
#include <string>
#include <vector>

#include "lib/model/Job.h"
#include "lib/store/JobQueue.h"
#include "lib/model/QueryParms.h"
#include "lib/model/StepVars.h"
#include "lib/model/VnMachine.h"
#include "lib/trans/AllCommands.h"
#include "lib/net/RouteDaemon.h"
#include "lib/model/Status.h"
#include "lib/net/ConnectionStart.h"
#include "lib/net/VnStream.h"
#include "lib/net/VnSocket.h"
#include "lib/net/VnStream.h"
#include "lib/net/datum.h"
#include "schedd/core/StepAccess.h"
#include "schedd/core/VxDaemon.h"
#include "schedd/core/VxStep.h"
#include "schedd/tests/PrivateMount.h"
#include "schedd/tests/QueriedJobs.h"
#include "schedd/tests/ScheddTestCluster.h"
#include "tests/harness/Harness.h"

using namespace schedd;

using harness::fileContains;
using harness::waitFor;
using testutil::queriedJob;
using testutil::ScheddTestCluster;

namespace {

// The two fake node daemons' machines (loopback addresses of their own).
const char* const kNodes[] = {"127.0.0.2", "127.0.0.3"};

constexpr int kDispatch = 1700000000;

// A node daemon's status of one machine, in the fast form, as vnpeer words.
std::vector<std::string> statusWords(int state) {
  Status st;
  st.state = static_cast<Status::state_code>(state);
  datum buf;
  {
    VnStream out(buf, XDR_ENCODE);
    out.routeFlag(VN_XactStartd, VN_XactSchedd, JobStatusCmd);
    st.routeFastPath(out);
    out.xdrbuf_flush();
  }
  std::vector<std::string> w;
  for (int i = 0; i + 4 <= buf.dsize; i += 4) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(buf.dptr + i);
    unsigned v = (unsigned(p[0]) << 24) | (unsigned(p[1]) << 16) | (unsigned(p[2]) << 8) | p[3];
    w.push_back("u:" + std::to_string(v));
  }
  return w;
}

struct StartOrder {
  std::string step_id;
  std::vector<std::string> machines;
  int oldest_version = 231;
  int parallel = 0;  // Step::parallel_mode
  int state = Step::STATE_IDLE;  // the state of the order's copy of the step
  std::string tracker, notify_user;  // owner's values the copy claims ("": none)
  std::string copy_id;  // the id inside the copy of the step ("": step_id)
};

bool sendOrderRecord(VnStream& stream, const StartOrder& o, int command);

// Sends a start order as a central manager does: the step id and the step
// with its machines; answers the int reply, or -100 when none came.
int sendStartOrder(int port, const StartOrder& o, int command = JobStartCmd) {
  stepaccess::installFactories();
  std::string error;
  int fd = VnSocket::connectTcp("127.0.0.1", port, 10000, error);
  if (fd < 0) return -100;
  VnStream* s = VnStream::connected(fd);
  int reply = -100;
  if (connstart::send(*s, command, error) && sendOrderRecord(*s, o, command)) {
    s->setTimeout(20000);
    s->decode();
    int r = 0;
    if (s->route(r)) reply = r;
  }
  delete s;
  return reply;
}

// Start orders sent together on one connection, as the central manager's
// queue sends a window of them; the replies in their order (-100 for each
// that did not come).
std::vector<int> sendStartOrders(int port, const std::vector<StartOrder>& orders) {
  stepaccess::installFactories();
  std::vector<int> replies(orders.size(), -100);
  std::string error;
  int fd = VnSocket::connectTcp("127.0.0.1", port, 10000, error);
  if (fd < 0) return replies;
  std::unique_ptr<VnStream> s(VnStream::connected(fd));
  s->holdOutput(true);
  for (size_t i = 0; i < orders.size(); ++i) {
    const bool started = i == 0 ? connstart::send(*s, JobStartCmd, error, true)
                                : connstart::sendNext(*s, JobStartCmd, error, false);
    if (!started || !sendOrderRecord(*s, orders[i], JobStartCmd)) return replies;
  }
  s->holdOutput(false);
  if (!s->flush()) return replies;
  s->setTimeout(20000);
  for (size_t i = 0; i < orders.size(); ++i) {
    s->decode();
    int r = 0;
    if (!s->route(r)) break;
    replies[i] = r;
    if (!s->finishInputRecord()) break;
  }
  return replies;
}

// The record of one order: the step id and the step with its machines.
bool sendOrderRecord(VnStream& stream, const StartOrder& o, int command) {
  VnStream* s = &stream;
  bool sent = false;
  {
    s->routeFlag(VN_XactCM, VN_XactSchedd, command);
    VxStep* step = static_cast<VxStep*>(VxStep::createVxStep());
    step->get_ref("sendStartOrder");
    step->step_id = (o.copy_id.empty() ? o.step_id : o.copy_id).c_str();
    step->state = static_cast<Step::state_code>(o.state);
    step->oldest_vn_version = o.oldest_version;
    step->parallel_type = static_cast<Step::parallel_mode>(o.parallel);
    step->dispatch_time = kDispatch;
    if (!o.tracker.empty()) step->tracker_program_w() = o.tracker.c_str();
    if (!o.notify_user.empty()) {
      auto* vars = new StepVars();
      vars->notify_user = o.notify_user.c_str();
      vars->notification = StepVars::NOTIFY_ALWAYS;
      step->setStepVars(vars);
    }
    for (const std::string& m : o.machines) {
      Status* st = new Status();
      st->machine_name = m.c_str();
      auto* vm = static_cast<VnMachine*>(Machine::add_machine(m.c_str()));
      // The machine objects are this process's: an earlier test may have
      // decoded a node's version into one.  The order's copy carries none,
      // as a fresh central manager's would.
      vm->last_known_version = -1;
      step->addMachineStatus(*vm, st);
    }
    string id = o.step_id.c_str();
    s->encode();
    sent = s->route(id) && Element::route_encode(*s, step) && s->endofrecord(1);
    step->rel_ref("sendStartOrder");
  }
  return sent;
}

// Sends a start order for `step_id` whose record holds `length` bytes of
// zeros after the id, as a central manager gone wrong might; answers the
// int reply, or -100 when none came.
int sendLongStartOrder(int port, const std::string& step_id, size_t length) {
  std::string error;
  int fd = VnSocket::connectTcp("127.0.0.1", port, 10000, error);
  if (fd < 0) return -100;
  std::unique_ptr<VnStream> s(VnStream::connected(fd));
  if (!connstart::send(*s, JobStartCmd, error)) return -100;
  s->encode();
  string id = step_id.c_str();
  if (!s->route(id)) return -100;
  std::vector<char> zeros(1u << 20);
  for (size_t sent = 0; sent < length; sent += zeros.size()) {
    u_int n = static_cast<u_int>(std::min(zeros.size(), length - sent));
    if (!xdr_opaque(s->stream, zeros.data(), n)) return -100;
  }
  if (!s->endofrecord(1)) return -100;
  s->setTimeout(60000);
  s->decode();
  int r = 0;
  return s->route(r) ? r : -100;
}

// A fake node daemon: reads the communique (header, the two machines of
// the step: itself, the root of the step's tree, and the one it would pass
// it on to; the item) and answers that nothing failed.  It passes nothing
// on: the second machine gets job commands only when they name it alone.
class FakeNode {
 public:
  FakeNode(ScheddTestCluster& c, const std::string& address, const std::string& dir)
      : log_(dir + "/node-" + address + ".log"), address_(address),
        port_(std::atoi(c.var("STARTD_PORT").c_str())) {
    std::string script = dir + "/node-" + address + ".script";
    {
      std::ofstream f(script);
      f << "103: ?i ?i ?i ?s ?s ?i ?i ?i ?i ?i ?s ?s ?o i:0 eor\n";
      f << "64: ?s i:1 eor\n";
    }
    p_ = harness::Process({harness::program("vnpeer"), "listen", "-a", address, "-p", c.var("STARTD_PORT"),
                           "-l", log_, "-s", script},
                          dir + "/node-" + address + ".out");
  }
  bool ready() { return harness::waitForPort(address_, port_); }
  const std::string& log() const { return log_; }

 private:
  std::string log_;
  std::string address_;
  int port_;
  harness::Process p_;
};

class JobStart : public ::testing::Test {
 protected:
  JobStart() : c({"SCHEDD_DEBUG=D_DAEMON D_HIERARCHY D_FULLDEBUG"}) {}
  void SetUp() override {
    {
      // The fake node daemons' machines are machines of the cluster.
      std::ofstream cfg(c.var("CONFIG"), std::ios::app);
      for (const char* n : kNodes)
        cfg << "\n" << n << ": type = machine\n    startd_runs_here = true\n    machine_group = group1\n";
    }
    ASSERT_TRUE(storeSteps());
    for (const char* n : kNodes) nodes.emplace_back(std::make_unique<FakeNode>(c, n, dir.path()));
    for (auto& n : nodes) ASSERT_TRUE(n->ready());
    // The central manager acknowledges the step reports.
    ASSERT_TRUE(c.startPeers("8: ?raw i:1 eor\n11: ?raw i:1 eor\n12: ?raw i:1 eor\n"));
    ASSERT_TRUE(startDaemon()) << c.output();
  }
  virtual bool storeSteps() { return c.storeJobs(1, {{"0", Step::STATE_IDLE}, {"1", Step::STATE_IDLE}}); }
  virtual bool startDaemon() { return c.startSchedd(); }
  StartOrder order(int step) {
    StartOrder o;
    o.step_id = c.stepId(1, step);
    o.machines = {kNodes[0], kNodes[1]};
    return o;
  }
  bool logHas(const std::string& text) { return waitFor([&] { return fileContains(c.log(), text); }); }

  harness::TempDir dir;
  ScheddTestCluster c;
  std::vector<std::unique_ptr<FakeNode>> nodes;
};

}  // namespace

// A start order for a stored idle step is answered 1; the step and its two
// machines become pending, and the step's first machine, the root of its
// tree, receives the start order (103) naming both machines and the step,
// with the job buffer of that one step.
TEST_F(JobStart, StartOrderReachesEveryNodeOfTheStep) {
  StartOrder o = order(0);
  ASSERT_EQ(sendStartOrder(c.streamPort(), o), 1) << c.output();
  ASSERT_TRUE(logHas("VN: Step " + o.step_id + ": state change IDLE(old)->IDLE(cur)->PENDING(new)"))
      << c.output();
  ASSERT_TRUE(waitFor([&] { return fileContains(nodes[0]->log(), "CONNECTION command=103 "); }, 8000)) << c.output();
  EXPECT_TRUE(waitFor([&] { return fileContains(nodes[0]->log(), "111002=" + o.step_id); }))
      << harness::readFile(nodes[0]->log());
  EXPECT_TRUE(fileContains(nodes[0]->log(), "RECV string " + std::string(kNodes[1])))
      << harness::readFile(nodes[0]->log());
  EXPECT_FALSE(fileContains(nodes[1]->log(), "CONNECTION command=103 "));
  EXPECT_TRUE(logHas("JOB_START: job buffer is enabled for step " + o.step_id));
  EXPECT_TRUE(logHas("JOB_START: Including step " + o.step_id + " in job buffer."));
  EXPECT_FALSE(fileContains(c.log(), "JOB_START: Including step " + c.stepId(1, 1) + " in job buffer."));
}

// Start orders the daemon refuses, each with its reply: an unknown step is
// reported removed to the central manager; a step that is not idle (one
// already pending, one running since before a restart) makes the daemon
// reset the central manager; a drained daemon rejects the step, which stays
// idle.  None of them sends anything to the node daemons.
TEST_F(JobStart, RefusedStartOrders) {
  std::string out;
  int resets = c.peerConnections(c.cmLog(), ScheddResetCmd);
  // Unknown step.
  StartOrder unknown = order(0);
  unknown.step_id = c.stepId(7, 0);
  EXPECT_EQ(sendStartOrder(c.streamPort(), unknown), -1);
  EXPECT_TRUE(logHas("JOB_START:  Step " + unknown.step_id + " cannot be found in Schedd."));
  EXPECT_TRUE(waitFor([&] { return c.peerConnections(c.cmLog(), JobRemovedCmd) >= 1; })) << c.output();
  // A step that is pending already.
  ASSERT_EQ(sendStartOrder(c.streamPort(), order(0)), 1) << c.output();
  EXPECT_EQ(sendStartOrder(c.streamPort(), order(0)), -1);
  EXPECT_TRUE(logHas("JOB_START:  CM sent start order for Step " + c.stepId(1, 0) + " whose state is PENDING."));
  EXPECT_TRUE(logHas("JOB_START:  ScheddReset is being sent to CM."));
  EXPECT_TRUE(waitFor([&] { return c.peerConnections(c.cmLog(), ScheddResetCmd) > resets; })) << c.output();
  // The second order went nowhere: the root got the one start order.
  EXPECT_TRUE(waitFor([&] { return harness::countLines(nodes[0]->log(), "CONNECTION command=103 ") == 1; }));
  // A drained daemon.
  ASSERT_EQ(c.send(DrainCmd, {}, out), 0) << out;
  ASSERT_TRUE(logHas("DRAIN_COMMAND: Schedd is draining.")) << c.output();
  StartOrder o = order(1);
  EXPECT_EQ(sendStartOrder(c.streamPort(), o), -1);
  EXPECT_TRUE(logHas("JOB_START: Step " + o.step_id + " rejected. Schedd flushed or drained."));
  EXPECT_TRUE(waitFor([&] { return c.peerConnections(c.cmLog(), JobRejectedCmd) >= 1; })) << c.output();
  EXPECT_FALSE(fileContains(c.log(), "VN: Step " + o.step_id + ": state change IDLE(old)->IDLE(cur)->PENDING(new)"));
  EXPECT_EQ(harness::countLines(nodes[0]->log(), "CONNECTION command=103 "), 1);
  EXPECT_EQ(harness::countLines(nodes[1]->log(), "CONNECTION command=103 "), 0);
}

// A held step's start order (the central manager made it before the hold
// reached it) is refused: the step is not started, and the order's copy,
// which says nothing of the hold, does not undo it.  Released, the step
// starts at the next order.
TEST_F(JobStart, AHeldStepsStartOrderIsRefusedAndTheHoldStays) {
  const std::string id = c.stepId(1, 0);
  std::string out;
  ASSERT_EQ(c.send(JobFlagsCmd, {"s:" + id, "i:16", "i:1700000100", "i:1700000100", "i:0", "eor", "?i"}, out), 0)
      << out;
  ASSERT_EQ(out, "int 1\n") << c.output();
  ASSERT_TRUE(logHas("JOB_FLAGS: Step " + id + " new state HOLD.")) << c.output();
  EXPECT_EQ(sendStartOrder(c.streamPort(), order(0)), -1);
  EXPECT_TRUE(logHas("JOB_START:  Step " + id + " is held; its start order is refused.")) << c.output();
  EXPECT_FALSE(fileContains(c.log(), "ScheddReset is being sent to CM."));
  // Still held: the release changes it to idle.
  ASSERT_EQ(c.send(JobFlagsCmd, {"s:" + id, "i:0", "i:0", "i:0", "i:0", "eor", "?i"}, out), 0) << out;
  ASSERT_TRUE(logHas("JOB_FLAGS: Step " + id + " new state IDLE.")) << c.output();
  EXPECT_EQ(harness::countLines(nodes[0]->log(), "CONNECTION command=103 "), 0);
  ASSERT_EQ(sendStartOrder(c.streamPort(), order(0)), 1) << c.output();
  EXPECT_TRUE(logHas("VN: Step " + id + ": state change IDLE(old)->IDLE(cur)->PENDING(new)")) << c.output();
}

// The order's copy of the step does not set the step's state: an idle step
// whose copy says otherwise becomes pending from idle all the same.
TEST_F(JobStart, TheOrdersCopyOfTheStepLeavesItsStateAlone) {
  StartOrder o = order(0);
  o.state = Step::STATE_RUNNING;
  ASSERT_EQ(sendStartOrder(c.streamPort(), o), 1) << c.output();
  EXPECT_TRUE(logHas("VN: Step " + o.step_id + ": state change IDLE(old)->IDLE(cur)->PENDING(new)"))
      << c.output();
  EXPECT_FALSE(fileContains(c.log(), "JOB_START: Step " + o.step_id + " not marked idle."));
}

// Malformed start orders end their own transaction: the step stays idle and
// a good order afterwards starts it.
TEST_F(JobStart, MalformedStartOrdersEndOnlyTheirTransaction) {
  std::string id = c.stepId(1, 0), out;
  const std::vector<std::vector<std::string>> bad = {
      {"eor"},                                           // no step id
      {"i:5", "eor"},                                     // not a string
      {"s:" + id, "eor"},                                 // no step
      {"s:" + id, "i:77", "eor"},                         // not an object
      {"s:" + id, "ei:3", "eor"},                         // an integer, not a step
      {"s:" + id, "o:50{40001=s:" + id + ",40052=i:4}", "eor"},  // machine statuses as an integer
      {"s:" + id, "o:50{40001=s:" + c.stepId(1, 1) + "}", "eor"},  // another step's id
  };
  for (const auto& steps : bad) {
    std::vector<std::string> s = steps;
    s.push_back("?i");
    c.send(JobStartCmd, s, out);
  }
  EXPECT_FALSE(fileContains(c.log(), "VN: Step " + id + ": state change IDLE(old)->IDLE(cur)->PENDING(new)"));
  ASSERT_EQ(sendStartOrder(c.streamPort(), order(0)), 1) << c.output();
  EXPECT_TRUE(logHas("VN: Step " + id + ": state change IDLE(old)->IDLE(cur)->PENDING(new)"));
  EXPECT_EQ(harness::countLines(c.log(), "VN: Step " + id + ": state change IDLE(old)->IDLE(cur)->PENDING(new)"), 1);
}

// A start order longer than the daemon reads is refused whole with -1 and
// its connection ends; the step stays idle, and the daemon goes on serving:
// a good order afterwards starts the step.
TEST_F(JobStart, AStartOrderLongerThanTheBoundIsRefused) {
  const std::string id = c.stepId(1, 0);
  const std::string pending = "VN: Step " + id + ": state change IDLE(old)->IDLE(cur)->PENDING(new)";
  EXPECT_EQ(sendLongStartOrder(c.streamPort(), id, VxDaemon::kMaxStartOrderBytes + (1u << 16)), -1);
  EXPECT_TRUE(logHas("JOB_START: The start order for step " + id + " is longer than " +
                     std::to_string(VxDaemon::kMaxStartOrderBytes) + " bytes; refused."))
      << c.output();
  EXPECT_FALSE(fileContains(c.log(), pending));
  ASSERT_EQ(sendStartOrder(c.streamPort(), order(0)), 1) << c.output();
  EXPECT_TRUE(logHas(pending));
}

// The second phase: once both machines have reported STATE_READY, a
// parallel step becomes STATE_STARTING and only its first machine gets the
// start-exec order (64); a serial step gets none.
TEST_F(JobStart, SecondPhaseStartsTheTasksOfAParallelStepOnItsFirstMachine) {
  struct Case {
    int step;
    int parallel;
    bool exec;
  } cases[] = {{0, Step::PARALLEL, true}, {1, Step::SERIAL, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE("step " + std::to_string(k.step));
    StartOrder o = order(k.step);
    o.parallel = k.parallel;
    ASSERT_EQ(sendStartOrder(c.streamPort(), o), 1) << c.output();
    for (const char* n : kNodes) {
      std::string out;
      std::vector<std::string> steps = {"send", "-h", "127.0.0.1", "-p", std::to_string(c.statusPort()), "-b", n,
                                        std::to_string(JobStatusCmd), "s:" + o.step_id,
                                        "i:" + std::to_string(kDispatch)};
      for (const std::string& w : statusWords(Status::STATE_READY)) steps.push_back(w);
      steps.push_back("eor");
      steps.push_back("?i");
      std::vector<std::string> argv = {harness::program("vnpeer")};
      argv.insert(argv.end(), steps.begin(), steps.end());
      ASSERT_EQ(harness::run(argv, out, 20000), 0) << out;
    }
    EXPECT_TRUE(logHas("VN: Step " + o.step_id + ": state change IDLE(old)->PENDING(cur)->STARTING(new)"))
        << c.output();
  }
  // Step 0 (parallel): one 64 to the first machine, carrying its id.
  EXPECT_TRUE(logHas("START_EXEC: Step " + c.stepId(1, 0) + " InitiateExecOutbound sent to Startd on " +
                     std::string(kNodes[0]) + "."));
  EXPECT_TRUE(waitFor([&] { return fileContains(nodes[0]->log(), "RECV string " + c.stepId(1, 0)); }))
      << harness::readFile(nodes[0]->log());
  EXPECT_EQ(harness::countLines(nodes[0]->log(), "CONNECTION command=64 "), 1);
  EXPECT_EQ(harness::countLines(nodes[1]->log(), "CONNECTION command=64 "), 0);
  EXPECT_FALSE(fileContains(c.log(), "START_EXEC: Step " + c.stepId(1, 1)));
}

// A start order without the nodes' protocol versions: the daemon asks the
// resource manager (234) and waits for its answer (228).  Without an answer
// the step is rejected after the waits; with one it starts.  A lost answer
// does not keep later starts from asking again.
TEST_F(JobStart, UnknownNodeVersionsAreAskedOfTheResourceManager) {
  StartOrder lost = order(1);
  lost.oldest_version = -1;
  EXPECT_EQ(sendStartOrder(c.streamPort(), lost), -1);
  EXPECT_TRUE(logHas("schedd could not know some nodes protocol version, and reject step " + lost.step_id + "."));
  EXPECT_TRUE(waitFor([&] { return c.peerConnections(c.rmLog(), QueryMachineVersionCmd) == 1; }))
      << harness::readFile(c.rmLog());

  StartOrder o = order(0);
  o.oldest_version = -1;
  int reply = -100;
  std::thread start([&] { reply = sendStartOrder(c.streamPort(), o); });
  bool asked = waitFor([&] { return c.peerConnections(c.rmLog(), QueryMachineVersionCmd) == 2; });
  std::string out;
  // The resource manager's answer: the machines and their versions.
  c.send(ForwardStartdInfoTransaction,
         {"i:2", "i:5", std::string("s:") + kNodes[0], std::string("s:") + kNodes[1], "i:2", "i:5", "i:231", "i:230",
          "eor"},
         out);
  start.join();
  ASSERT_TRUE(asked) << c.output();
  EXPECT_EQ(reply, 1) << c.output();
  EXPECT_TRUE(logHas("schedd got the oldest_vn_verstion(230), and step " + o.step_id + " will be started."))
      << c.output();
}

// A start order carries the central manager's copy of the step; the owner's
// values in it (tracker program, notification, notify user) are never taken,
// neither from a refused order (a drained daemon) nor from an accepted one.
TEST_F(JobStart, OrdersNeverChangeTheOwnersValuesOfTheStep) {
  std::string out;
  ASSERT_EQ(c.send(DrainCmd, {}, out), 0) << out;
  ASSERT_TRUE(logHas("DRAIN_COMMAND: Schedd is draining.")) << c.output();
  StartOrder o = order(1);
  o.tracker = "/tmp/not-the-owners-tracker";
  o.notify_user = "mallory@elsewhere.invalid";
  EXPECT_EQ(sendStartOrder(c.streamPort(), o), -1);
  ASSERT_TRUE(logHas("JOB_START: Step " + o.step_id + " rejected. Schedd flushed or drained."));
  ASSERT_EQ(c.send(ResumeCmd, {}, out), 0) << out;
  ASSERT_TRUE(logHas("RESUME_COMMAND: Schedd is resuming..")) << c.output();
  o = order(0);
  o.tracker = "/tmp/not-the-owners-tracker";
  o.notify_user = "mallory@elsewhere.invalid";
  ASSERT_EQ(sendStartOrder(c.streamPort(), o), 1) << c.output();
  for (int n : {0, 1}) {
    SCOPED_TRACE(n);
    Step* st = nullptr;
    Job* j = queriedJob(c.streamPort(), c.stepId(1, n), st);
    ASSERT_NE(j, nullptr) << c.output();
    EXPECT_EQ(std::string(st->tracker_program().c_str()), "");
    std::string notify = st->step_vars ? st->step_vars->notify_user.c_str() : "";
    EXPECT_EQ(notify, "");
    Element::discard(j);
  }
}

// A refused start order changes nothing of the step: the order is read into
// an object of its own, and the step takes its values only once the order
// is accepted.  Each refusal (a copy naming another step, a drained daemon)
// sends an order that claims other values for the idle step; a query after
// each finds the step as it was, and a good order afterwards starts it.
TEST_F(JobStart, RefusedOrdersLeaveTheStepAsItWas) {
  struct Seen {
    int parallel, dispatch_time, oldest_version, machines, notification;
    std::string tracker, notify_user;
    bool operator==(const Seen&) const = default;
  };
  auto seen = [&](Seen& out) {
    Step* st = nullptr;
    Job* j = queriedJob(c.streamPort(), c.stepId(1, 1), st);
    if (!j) return false;
    out = {static_cast<int>(st->parallel_type), st->dispatch_time, st->oldest_vn_version,
           st->machine_status.size(), st->step_vars ? static_cast<int>(st->step_vars->notification) : -1,
           st->tracker_program().c_str(), st->step_vars ? st->step_vars->notify_user.c_str() : ""};
    Element::discard(j);
    return true;
  };
  Seen before, after;
  ASSERT_TRUE(seen(before)) << c.output();
  auto claiming = [&] {
    StartOrder o = order(1);
    o.parallel = before.parallel == Step::PARALLEL ? Step::SERIAL : Step::PARALLEL;
    o.oldest_version = 150;
    o.tracker = "/tmp/not-the-owners-tracker";
    o.notify_user = "mallory@elsewhere.invalid";
    return o;
  };
  std::string out;
  struct Case {
    const char* name;
    bool drain;
    bool other_id;
    const char* log;
  } cases[] = {
      {"a copy of another step", false, true, "JOB_START: Cannot receive step "},
      {"a drained daemon", true, false, "rejected. Schedd flushed or drained."},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    if (k.drain) {
      ASSERT_EQ(c.send(DrainCmd, {}, out), 0) << out;
      ASSERT_TRUE(logHas("DRAIN_COMMAND: Schedd is draining.")) << c.output();
    }
    StartOrder o = claiming();
    if (k.other_id) o.copy_id = c.stepId(1, 0);
    EXPECT_EQ(sendStartOrder(c.streamPort(), o), -1);
    EXPECT_TRUE(logHas(k.log)) << c.output();
    ASSERT_TRUE(seen(after)) << c.output();
    EXPECT_TRUE(after == before) << "parallel " << after.parallel << ", dispatch time " << after.dispatch_time
                                 << ", oldest version " << after.oldest_version << ", machines " << after.machines
                                 << ", tracker " << after.tracker << ", notify user " << after.notify_user;
  }
  ASSERT_EQ(c.send(ResumeCmd, {}, out), 0) << out;
  ASSERT_TRUE(logHas("RESUME_COMMAND: Schedd is resuming..")) << c.output();
  ASSERT_EQ(sendStartOrder(c.streamPort(), order(1)), 1) << c.output();
  EXPECT_TRUE(logHas("VN: Step " + c.stepId(1, 1) + ": state change IDLE(old)->IDLE(cur)->PENDING(new)"));
}

namespace {

// Jobs of one step each, whose start orders come together; the daemon runs
// with its spool in a mount of its own (which a test can make read-only)
// when it may.
class StartWindow : public JobStart {
 protected:
  static constexpr int kJobs = 6;
  bool storeSteps() override { return c.storeJobs(kJobs, {{"0", Step::STATE_IDLE}}); }
  bool startDaemon() override { return geteuid() == 0 ? c.startScheddInPrivateMount() : c.startSchedd(); }
  std::vector<StartOrder> window() {
    std::vector<StartOrder> orders;
    for (int j = 1; j <= kJobs; ++j) {
      StartOrder o;
      o.step_id = c.stepId(j, 0);
      o.machines = {kNodes[0], kNodes[1]};
      orders.push_back(o);
    }
    return orders;
  }
  std::map<std::string, int> storedStates() { return c.storedStepStates(); }
  void kill() { c.killSchedd(); }

};

}  // namespace

// Orders that came together are stored in one commit and answered after
// it: every order answered 1 is pending in the spool after the daemon is
// killed with SIGKILL at once.
TEST_F(StartWindow, AnAcknowledgedWindowSurvivesSigkill) {
  const std::vector<StartOrder> orders = window();
  const std::vector<int> replies = sendStartOrders(c.streamPort(), orders);
  kill();
  const std::map<std::string, int> states = storedStates();
  for (size_t i = 0; i < orders.size(); ++i) {
    SCOPED_TRACE(orders[i].step_id);
    EXPECT_EQ(replies[i], 1) << c.output();
    auto it = states.find(orders[i].step_id);
    ASSERT_NE(it, states.end());
    EXPECT_EQ(it->second, Step::STATE_PENDING);
  }
  EXPECT_TRUE(fileContains(c.log(), "start orders stored in one commit.")) << c.output();
}

// A window whose commit fails: every order of it is answered 0 (not
// carried out), nothing of it is stored, no step goes to a node daemon, and
// each step is idle again.
TEST_F(StartWindow, AWindowThatCannotCommitIsAnsweredFailedWhole) {
  if (geteuid() != 0) GTEST_SKIP() << "a read-only spool needs root";
  ASSERT_TRUE(testutil::PrivateMount::setReadOnly(c.privatePid(), c.spool(), true));
  const std::vector<StartOrder> orders = window();
  const std::vector<int> replies = sendStartOrders(c.streamPort(), orders);
  for (size_t i = 0; i < orders.size(); ++i) {
    SCOPED_TRACE(orders[i].step_id);
    EXPECT_EQ(replies[i], 0) << c.output();
    EXPECT_TRUE(logHas("JOB_START: The pending state of step " + orders[i].step_id +
                       " cannot be stored; the step is idle again."));
  }
  EXPECT_EQ(harness::countLines(nodes[0]->log(), "CONNECTION command=103 "), 0);
  ASSERT_TRUE(testutil::PrivateMount::setReadOnly(c.privatePid(), c.spool(), false));
  kill();
  for (const auto& [id, state] : storedStates()) {
    SCOPED_TRACE(id);
    EXPECT_EQ(state, Step::STATE_IDLE);
  }
  EXPECT_EQ(storedStates().size(), orders.size());
}
