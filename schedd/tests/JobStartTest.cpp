// End-to-end tests of the start of a step: start orders (3) from the central
// manager to a real Varn_schedd, the start order down the node tree (103)
// to two fake node daemons, the refusals, and malformed orders.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "lib/config/VnMachine.h"
#include "lib/fwork/AllCommands.h"
#include "lib/fwork/RouteDaemon.h"
#include "lib/job/Status.h"
#include "platform/vnrapi/net/ConnectionStart.h"
#include "platform/vnrapi/net/StreamGlue.h"
#include "platform/vnrapi/net/VnSocket.h"
#include "platform/vnrapi/net/VnStream.h"
#include "schedd/StepAccess.h"
#include "schedd/VxStep.h"
#include "schedd/tests/ScheddTestCluster.h"
#include "tests/harness/Harness.h"

using harness::fileContains;
using harness::waitFor;
using testutil::ScheddTestCluster;

namespace {

// The two fake node daemons' machines (loopback addresses of their own).
const char* const kNodes[] = {"127.0.0.2", "127.0.0.3"};

struct StartOrder {
  std::string step_id;
  std::vector<std::string> machines;
  int oldest_version = 231;
  int parallel = 0;  // Step::parallel_mode
};

// Sends a start order as a central manager does: the step id and the step
// with its machines; answers the int reply, or -100 when none came.
int sendStartOrder(int port, const StartOrder& o, int command = JobStartCmd) {
  stepaccess::installFactories();
  std::string error;
  int fd = VnSocket::connectTcp("127.0.0.1", port, 10000, error);
  if (fd < 0) return -100;
  VnStream* s = glue::makeStream(fd);
  int reply = -100;
  if (connstart::send(*s, command, error)) {
    s->routeFlag(VN_XactCM, VN_XactSchedd, command);
    VxStep* step = static_cast<VxStep*>(VxStep::createVxStep());
    step->get_ref("sendStartOrder");
    step->step_id = o.step_id.c_str();
    step->state = Step::STATE_IDLE;
    step->oldest_vn_version = o.oldest_version;
    step->parallel_type = static_cast<Step::parallel_mode>(o.parallel);
    step->dispatch_time = static_cast<int>(time(nullptr));
    for (const std::string& m : o.machines) {
      Status* st = new Status();
      st->machine_name = m.c_str();
      step->addMachineStatus(*static_cast<VnMachine*>(Machine::add_machine(m.c_str())), st);
    }
    string id = o.step_id.c_str();
    s->encode();
    if (s->route(id) && Element::route_encode(*s, step) && s->endofrecord(1)) {
      s->setTimeout(20000);
      s->decode();
      int r = 0;
      if (s->route(r)) reply = r;
    }
    step->rel_ref("sendStartOrder");
  }
  glue::deleteStream(s);
  return reply;
}

// A fake node daemon: reads the communique (header, its one destination,
// the item) and answers that nothing failed.
class FakeNode {
 public:
  FakeNode(ScheddTestCluster& c, const std::string& address, const std::string& dir)
      : log_(dir + "/node-" + address + ".log") {
    std::string script = dir + "/node-" + address + ".script";
    {
      std::ofstream f(script);
      f << "103: ?i ?i ?i ?s ?s ?i ?i ?i ?i ?i ?s ?o i:0 eor\n";
      f << "64: ?s i:1 eor\n";
    }
    p_ = harness::Process({harness::program("vnpeer"), "listen", "-a", address, "-p", c.var("STARTD_PORT"),
                           "-l", log_, "-s", script},
                          dir + "/node-" + address + ".out");
  }
  bool ready() { return waitFor([&] { return fileContains(log_, "LISTENING"); }); }
  const std::string& log() const { return log_; }

 private:
  std::string log_;
  harness::Process p_;
};

class JobStart : public ::testing::Test {
 protected:
  JobStart() : c({"SCHEDD_DEBUG=D_DAEMON D_HIERARCHY D_CONFIG"}) {}
  void SetUp() override {
    {
      // The fake node daemons' machines are machines of the cluster.
      std::ofstream cfg(c.var("CONFIG"), std::ios::app);
      for (const char* n : kNodes)
        cfg << "\n" << n << ": type = machine\n    startd_runs_here = true\n    machine_group = group1\n";
    }
    ASSERT_TRUE(c.storeJobs(1, {{"0", Step::STATE_IDLE}, {"1", Step::STATE_IDLE}}));
    for (const char* n : kNodes) nodes.emplace_back(std::make_unique<FakeNode>(c, n, dir.path()));
    for (auto& n : nodes) ASSERT_TRUE(n->ready());
    ASSERT_TRUE(c.startPeers());
    ASSERT_TRUE(c.startSchedd()) << c.output();
  }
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
// machines become pending, and each fake node daemon receives the start
// order (103) naming the step, with the job buffer of that one step.
TEST_F(JobStart, StartOrderReachesEveryNodeOfTheStep) {
  StartOrder o = order(0);
  ASSERT_EQ(sendStartOrder(c.streamPort(), o), 1) << c.output();
  ASSERT_TRUE(logHas("VN: Step " + o.step_id + ": state change IDLE(old)->IDLE(cur)->PENDING(new)"))
      << c.output();
  for (auto& n : nodes) {
    ASSERT_TRUE(waitFor([&] { return fileContains(n->log(), "CONNECTION command=103 "); }, 8000)) << c.output();
    EXPECT_TRUE(waitFor([&] { return fileContains(n->log(), "111002=" + o.step_id); }))
        << harness::readFile(n->log());
  }
  EXPECT_TRUE(logHas("JOB_START: job buffer is enabled for step " + o.step_id));
  EXPECT_TRUE(logHas("JOB_START: Including step " + o.step_id + " in job buffer."));
  EXPECT_FALSE(fileContains(c.log(), "JOB_START: Including step " + c.stepId(1, 1) + " in job buffer."));
}
