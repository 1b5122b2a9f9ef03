// End-to-end tests of the dispatch of a step over several clusters: the
// test is the main central manager (110, from this machine) and the
// central managers of the member clusters beta and gamma (109, from their
// own loopback addresses) of a real Varn_schedd; the start order goes to two
// fake node daemons, what the daemon tells the member clusters' central
// managers reaches fakes (vnpeer) on their addresses.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "lib/model/Job.h"
#include "lib/model/Status.h"
#include "lib/model/StepVars.h"
#include "lib/model/Task.h"
#include "lib/model/Vector.h"
#include "lib/model/VnMCluster.h"
#include "lib/model/VnMachine.h"
#include "lib/net/ConnectionStart.h"
#include "lib/net/VnSocket.h"
#include "lib/net/VnStream.h"
#include "lib/net/datum.h"
#include "lib/trans/AllCommands.h"
#include "schedd/core/StepAccess.h"
#include "schedd/core/VxClusterAttribute.h"
#include "schedd/core/VxStep.h"
#include "schedd/tests/DispatchCluster.h"
#include "schedd/tests/StoredSteps.h"

using namespace schedd;

using harness::fileContains;
using harness::waitFor;
using testutil::DispatchCluster;
using testutil::kNodes;
using testutil::reached;
using testutil::storeStep;
using St = Step;

namespace {

constexpr int kDispatch = 1700000400;
// The member clusters' central managers, and a machine that is neither.
const char* const kBetaCM = "127.0.0.10";
const char* const kGammaCM = "127.0.0.12";
const char* const kStranger = "127.0.0.14";

// A cluster whose central manager is a fake that acknowledges every report
// and matches nothing, with two member clusters, beta and gamma, whose
// central managers are fakes too, and a short client_timeout (the wait for
// the members' machines).
class AcrossCluster : public DispatchCluster {
 public:
  AcrossCluster()
      : DispatchCluster({"SCHEDD_DEBUG=D_DAEMON D_FULLDEBUG D_HIERARCHY D_MCLUSTER D_TRANSACTION", "CLIENT_TIMEOUT=6"}),
        beta_port_(harness::freePort()), gamma_port_(harness::freePort()) {
    std::string cfg = harness::readFile(var("CONFIG"));
    cfg += "\nbeta: type = cluster\n    inbound_hosts = 127.0.0.11\n    central_manager = " + std::string(kBetaCM) +
           "\n    central_manager_port = " + std::to_string(beta_port_) +
           "\ngamma: type = cluster\n    inbound_hosts = 127.0.0.13\n    central_manager = " + std::string(kGammaCM) +
           "\n    central_manager_port = " + std::to_string(gamma_port_) + "\n";
    std::ofstream(var("CONFIG")) << cfg;
  }
  ~AcrossCluster() {
    for (harness::Process* p : {&cm_, &beta_, &gamma_}) p->stop(3000);
  }
  std::string localCmLog() const { return var("LOG") + "/fakecm.log"; }
  std::string betaLog() const { return var("LOG") + "/betacm.log"; }
  std::string gammaLog() const { return var("LOG") + "/gammacm.log"; }
  bool startAll() {
    const std::string local = var("LOG") + "/fakecm.script", member = var("LOG") + "/membercm.script";
    {
      std::ofstream f(local);
      f << "19: ?raw i:0 eor\n7: ?raw i:1 eor\n22: ?raw\n";
      for (int cmd : {8, 9, 10, 11, 12, 98, 99, 114}) f << cmd << ": ?s ?raw i:1 eor\n";
    }
    {
      // The member clusters' central managers acknowledge every report on
      // a step.
      std::ofstream f(member);
      for (int cmd : {RemoteJobRejectedCmd, RemoteJobStartedCmd, RemoteJobRemovedCmd, RemoteJobVacatedCmd,
                      RemoteJobCompletedCmd, RemoteJobStartingCmd})
        f << cmd << ": ?s ?raw i:1 eor\n";
      f << RemoteScheddResetCmd << ": ?raw\n";
    }
    cm_ = harness::Process({harness::program("vnpeer"), "listen", "-a", "127.0.0.1", "-p", var("NEGOTIATOR_PORT"),
                            "-l", localCmLog(), "-s", local},
                           localCmLog() + ".out");
    beta_ = harness::Process({harness::program("vnpeer"), "listen", "-a", kBetaCM, "-p", std::to_string(beta_port_),
                              "-l", betaLog(), "-s", member},
                             betaLog() + ".out");
    gamma_ = harness::Process({harness::program("vnpeer"), "listen", "-a", kGammaCM, "-p",
                               std::to_string(gamma_port_), "-l", gammaLog(), "-s", member},
                              gammaLog() + ".out");
    return harness::waitForPort("127.0.0.1", std::atoi(var("NEGOTIATOR_PORT").c_str())) &&
           harness::waitForPort(kBetaCM, beta_port_) && harness::waitForPort(kGammaCM, gamma_port_) &&
           startNodes("103: ?raw i:0 eor\n") && startResourceManager() && startSchedd();
  }
  // Connections of command `cmd` that reached the fake whose log is `log`.
  int connections(const std::string& log, int cmd) const { return peerConnections(log, cmd); }
  // The start order's destinations for the step, in order ("" none yet).
  std::string destinations(const std::string& sid) const {
    std::smatch m;
    const std::string text = harness::readFile(log());
    std::regex re("Added destination machines (.*) for step " + std::regex_replace(sid, std::regex("\\."), "\\.") +
                  "\\.");
    return std::regex_search(text, m, re) ? m[1].str() : std::string();
  }

 private:
  int beta_port_, gamma_port_;
  harness::Process cm_, beta_, gamma_;
};

// A scale-across step of varnuser1 that may run again, with the member
// clusters beta and gamma (each with a job map, as distribution leaves it).
bool storeAcrossStep(AcrossCluster& c, int number) {
  return storeStep(c, number, "varnuser1", St::STATE_IDLE, {}, 0, "across", [](VxStep* st) {
    st->step_vars->step_flags |= StepVars::STEPVARS_FLAG_SCALE_ACROSS | StepVars::STEPVARS_FLAG_RESTART;
    for (const char* name : {"beta", "gamma"}) {
      auto* mc = new VnMCluster();
      mc->_name = name;
      st->addStepCluster(mc);
      UiLink<VnMCluster>* cursor = nullptr;
      st->stepCluster(string(name), cursor);
      st->clusterAttribute(cursor)->cluster_job_map = new datum("map", 3);
    }
  });
}

// The central manager's copy of the step: its machines and, when `master`
// is given, a master task whose first instance runs there.
VxStep* stepCopy(const std::string& sid, const std::vector<std::string>& machines, const std::string& master = "") {
  auto* step = static_cast<VxStep*>(VxStep::createVxStep());
  step->get_ref("stepCopy");
  step->step_id = sid.c_str();
  step->state = St::STATE_IDLE;
  step->oldest_vn_version = 231;
  step->dispatch_time = kDispatch;
  for (const std::string& m : machines) {
    auto* st = new Status();
    st->machine_name = m.c_str();
    auto* vm = static_cast<VnMachine*>(Machine::add_machine(m.c_str()));
    step->addMachineStatus(*vm, st);
  }
  if (!master.empty()) {
    auto* node = new Node();
    node->name = "node0";
    auto* task = new Task();
    task->name = "master";
    task->_task_type = Task::MASTER;
    auto* ti = new TaskInstance();
    ti->machine_name = master.c_str();
    task->task_instances.add(ti);
    node->tasks.add(task);
    step->nodes.add(node);
  }
  return step;
}

// One record of command `cmd` from `source` (its body written by `body`),
// as the central managers send them; the int answer, -100 when none came.
int sendRecord(AcrossCluster& c, const std::string& source, int cmd, const std::function<bool(VnStream&)>& body) {
  stepaccess::installFactories();
  std::string error;
  int fd = VnSocket::connectTcp("127.0.0.1", c.streamPort(), 10000, error, source);
  if (fd < 0) return -100;
  std::unique_ptr<VnStream> s(VnStream::connected(fd));
  if (!connstart::send(*s, cmd, error)) return -100;
  s->routeFlag(VN_XactCM, VN_XactSchedd, cmd);
  s->encode();
  if (!body(*s) || !s->endofrecord(1)) return -100;
  s->setTimeout(30000);
  s->decode();
  int r = 0;
  return s->route(r) ? r : -100;
}

// The main central manager dispatches the step on `clusters` (110).
int dispatch(AcrossCluster& c, const std::string& sid, const std::vector<std::string>& clusters,
             const std::vector<std::string>& home_machines = {}, const std::string& source = "127.0.0.1") {
  VxStep* step = stepCopy(sid, home_machines);
  int r = sendRecord(c, source, ScaleAcrossDispatchTx, [&](VnStream& s) {
    string id = sid.c_str();
    Vector<string> names(0, 5);
    for (const std::string& n : clusters) names[names.size()] = n.c_str();
    return s.route(id) && names.route(s) && Element::route_encode(s, step);
  });
  step->rel_ref("stepCopy");
  return r;
}

// A member cluster's central manager at `source` sends its machines (109).
int resources(AcrossCluster& c, const std::string& source, const std::string& sid, const std::string& cluster,
              int dispatch_time, const std::vector<std::string>& machines, const std::string& master = "") {
  VxStep* step = stepCopy(sid, machines, master);
  int r = sendRecord(c, source, LocalResourcesTx, [&](VnStream& s) {
    string id = sid.c_str(), name = cluster.c_str();
    int when = dispatch_time;
    return s.route(id) && s.route(name) && s.route(when) && Element::route_encode(s, step);
  });
  step->rel_ref("stepCopy");
  return r;
}

// What the central manager of `cluster` at `source` gets for its 181: per
// job, the machines of its first step and the job map sent with it, then
// the count; "failed" when the answer cannot be read.
struct AllJobs {
  std::vector<std::vector<std::string>> machines;
  std::vector<std::string> job_maps;
  int count = -1;
};
AllJobs allJobsFor(AcrossCluster& c, const std::string& source, const std::string& cluster) {
  stepaccess::installFactories();
  AllJobs out;
  std::string error;
  int fd = VnSocket::connectTcp("127.0.0.1", c.streamPort(), 10000, error, source);
  if (fd < 0) return out;
  std::unique_ptr<VnStream> s(VnStream::connected(fd));
  if (!connstart::send(*s, RemoteSendAllJobsCmd, error)) return out;
  s->routeFlag(VN_XactSchedd, VN_XactCM, RemoteSendAllJobsCmd);
  s->encode();
  string name = cluster.c_str();
  if (!s->route(name) || !s->endofrecord(1)) return out;
  s->setTimeout(30000);
  s->decode();
  for (int jobs = 0; jobs < 16; ++jobs) {
    Element* e = nullptr;
    if (!Element::route_decode(*s, e) || !e) return out;
    int n = 0;
    if (e->type() == VN_IntegerType && e->to_int(n)) {
      Element::discard(e);
      out.count = n;
      return out;
    }
    auto* job = dynamic_cast<Job*>(e);
    std::vector<std::string> names;
    if (job && job->steps.size() > 0 && job->steps[0]) {
      UiLink<VnMachine>* cur = nullptr;
      for (VnMachine* m = job->steps[0]->machine_status.next(cur); m; m = job->steps[0]->machine_status.next(cur))
        names.emplace_back(m->name.c_str());
    }
    Element::discard(e);
    out.machines.push_back(names);
    std::string job_map;
    for (int map = 0; map < 2; ++map) {
      int flag = 0;
      if (!s->route(flag)) return out;
      if (!flag) continue;
      datum d;
      if (!s->route(d)) return out;
      if (map == 0) job_map.assign(d.dptr ? d.dptr : "", static_cast<size_t>(d.dsize));
    }
    out.job_maps.push_back(job_map);
  }
  return out;
}

class ScaleAcrossDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int n = 1; n <= 5; ++n) ASSERT_TRUE(storeAcrossStep(c, n));
    ASSERT_TRUE(c.startAll()) << c.everything();
    ASSERT_TRUE(waitFor([&] { return fileContains(c.log(), "doScanQueueJob: Step " + c.stepId(5, 0)); }))
        << c.everything();
  }
  AcrossCluster c;
};

}  // namespace

// Every member answers with the dispatch time of the step: the step starts
// once the last has answered, on the union of their machines with the
// master's machine (the second cluster's) first, and the local central
// manager hears it is starting.  Resources for it afterwards are refused
// and the sending cluster's central manager is reset.
TEST_F(ScaleAcrossDispatch, AllClustersAnswerAndTheStepStartsMasterFirst) {
  const std::string sid = c.stepId(1, 0);
  EXPECT_EQ(dispatch(c, sid, {"beta", "gamma"}), 1) << c.everything();
  EXPECT_TRUE(fileContains(c.log(), "Dispatching step " + sid + " on cluster beta."));
  EXPECT_TRUE(fileContains(c.log(), "Dispatching step " + sid + " on cluster gamma."));
  EXPECT_EQ(resources(c, kBetaCM, sid, "beta", kDispatch, {kNodes[0]}), 1) << c.everything();
  EXPECT_FALSE(reached(c, sid, "PENDING"));
  EXPECT_EQ(resources(c, kGammaCM, sid, "gamma", kDispatch, {kNodes[1]}, kNodes[1]), 1) << c.everything();
  EXPECT_TRUE(fileContains(c.log(), "All clusters are ready to start step " + sid + "."));
  EXPECT_TRUE(waitFor([&] { return reached(c, sid, "PENDING"); })) << c.everything();
  EXPECT_EQ(c.destinations(sid), std::string(kNodes[1]) + " " + kNodes[0]) << c.everything();
  EXPECT_TRUE(waitFor([&] { return c.connections(c.localCmLog(), JobStartingCmd) >= 1; })) << c.everything();

  // No longer idle: refused, and beta's central manager is reset.
  EXPECT_EQ(resources(c, kBetaCM, sid, "beta", kDispatch, {kNodes[0]}), -1);
  EXPECT_TRUE(fileContains(c.log(), "Step " + sid + " is not ready to receive resources. Step is in PENDING state."))
      << c.everything();
  EXPECT_TRUE(waitFor([&] { return c.connections(c.betaLog(), RemoteScheddResetCmd) == 1; })) << c.everything();
  EXPECT_EQ(c.connections(c.gammaLog(), RemoteScheddResetCmd), 0);
}

// Once the step runs, the central manager of each member cluster that asks
// for its jobs (181) gets the step with only its own cluster's machines,
// and its cluster's job map.
TEST_F(ScaleAcrossDispatch, EachMemberHearsOfTheStepWithItsOwnMachinesOnly) {
  const std::string sid = c.stepId(1, 0);
  ASSERT_EQ(dispatch(c, sid, {"beta", "gamma"}), 1) << c.everything();
  ASSERT_EQ(resources(c, kBetaCM, sid, "beta", kDispatch, {kNodes[0]}), 1) << c.everything();
  ASSERT_EQ(resources(c, kGammaCM, sid, "gamma", kDispatch, {kNodes[1]}), 1) << c.everything();
  ASSERT_TRUE(waitFor([&] { return reached(c, sid, "PENDING"); })) << c.everything();
  struct Row {
    const char* source;
    const char* cluster;
    std::string machine;
  };
  const Row rows[] = {{kBetaCM, "beta", kNodes[0]}, {kGammaCM, "gamma", kNodes[1]}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.cluster);
    // Every job of the fixture spreads over both members; only the first
    // has machines yet.
    const AllJobs got = allJobsFor(c, r.source, r.cluster);
    EXPECT_EQ(got.count, 5) << c.everything();
    ASSERT_EQ(got.machines.size(), 5u) << c.everything();
    EXPECT_EQ(got.machines[0], std::vector<std::string>{r.machine});
    for (size_t i = 1; i < got.machines.size(); ++i) EXPECT_TRUE(got.machines[i].empty()) << i;
    ASSERT_EQ(got.job_maps.size(), 5u);
    for (const std::string& m : got.job_maps) EXPECT_EQ(m, "map");
  }
}

// The dispatch and collection cases, one step each; a step that started
// is not vacated when its (cancelled) time-out would have passed, nor one
// that started at its dispatch.
TEST_F(ScaleAcrossDispatch, TimeOutsMismatchesRepeatsAndEmptyDispatches) {
  // A second answer of one cluster: refused, its first machines kept.
  const std::string twice = c.stepId(5, 0);
  EXPECT_EQ(dispatch(c, twice, {"beta", "gamma"}), 1);
  EXPECT_EQ(resources(c, kBetaCM, twice, "beta", kDispatch, {kNodes[0]}), 1);
  EXPECT_EQ(resources(c, kBetaCM, twice, "beta", kDispatch, {kNodes[1]}), -1);
  EXPECT_TRUE(fileContains(c.log(), "unexpectedly sent resources for Step " + twice)) << c.everything();
  EXPECT_TRUE(fileContains(c.log(), "1 machines have already been received from cluster beta."));
  EXPECT_EQ(resources(c, kGammaCM, twice, "gamma", kDispatch, {kNodes[1]}), 1) << c.everything();
  EXPECT_TRUE(waitFor([&] { return reached(c, twice, "PENDING"); })) << c.everything();
  EXPECT_EQ(c.destinations(twice), std::string(kNodes[0]) + " " + kNodes[1]);

  // Both members answer before the dispatch: nothing starts until it
  // comes, and then the step starts at once, no timer armed.
  const std::string early = c.stepId(1, 0);
  EXPECT_EQ(resources(c, kBetaCM, early, "beta", kDispatch, {kNodes[0]}), 1) << c.everything();
  EXPECT_EQ(resources(c, kGammaCM, early, "gamma", kDispatch, {kNodes[1]}), 1) << c.everything();
  EXPECT_FALSE(fileContains(c.log(), "All clusters are ready to start step " + early + "."));
  EXPECT_EQ(dispatch(c, early, {"beta", "gamma"}), 1) << c.everything();
  EXPECT_TRUE(waitFor([&] { return reached(c, early, "PENDING"); })) << c.everything();

  // A member never answers: the step is vacated once the time-out has
  // passed, idle again, and the next dispatch starts it.
  const std::string late = c.stepId(2, 0);
  EXPECT_EQ(dispatch(c, late, {"beta", "gamma"}), 1);
  EXPECT_EQ(resources(c, kBetaCM, late, "beta", kDispatch, {kNodes[0]}), 1);
  EXPECT_TRUE(waitFor([&] { return fileContains(c.log(), "Step " + late + " timed out waiting for resources."); },
                      60000))
      << c.everything();
  EXPECT_TRUE(waitFor([&] { return reached(c, late, "VACATE_PENDING"); })) << c.everything();
  EXPECT_TRUE(waitFor([&] { return reached(c, late, "IDLE"); })) << c.everything();
  EXPECT_EQ(dispatch(c, late, {"beta", "gamma"}), 1);
  EXPECT_EQ(resources(c, kBetaCM, late, "beta", kDispatch, {kNodes[0]}), 1) << c.everything();
  EXPECT_EQ(resources(c, kGammaCM, late, "gamma", kDispatch, {kNodes[1]}), 1) << c.everything();
  EXPECT_TRUE(waitFor([&] { return reached(c, late, "PENDING"); })) << c.everything();

  // Two dispatch times: vacated, the last answer -1.
  const std::string odd = c.stepId(3, 0);
  EXPECT_EQ(dispatch(c, odd, {"beta", "gamma"}), 1);
  EXPECT_EQ(resources(c, kBetaCM, odd, "beta", kDispatch, {kNodes[0]}), 1);
  EXPECT_EQ(resources(c, kGammaCM, odd, "gamma", kDispatch + 7, {kNodes[1]}), -1) << c.everything();
  EXPECT_TRUE(fileContains(c.log(), "sent by cluster gamma for step " + odd +
                                        " is inconsistent with the step dispatch time"))
      << c.everything();
  EXPECT_TRUE(waitFor([&] { return reached(c, odd, "VACATE_PENDING"); })) << c.everything();
  EXPECT_FALSE(reached(c, odd, "PENDING"));

  // A dispatch naming none of the clusters: both leave the step, each is
  // told so, and the step starts at once on this cluster's machine.
  const std::string home = c.stepId(4, 0);
  EXPECT_EQ(dispatch(c, home, {}, {kNodes[0]}), 1) << c.everything();
  for (const char* cl : {"beta", "gamma"}) {
    EXPECT_TRUE(fileContains(c.log(), "Removing cluster " + std::string(cl) + " from step " + home + "."));
    EXPECT_TRUE(fileContains(c.log(), "Sending REMOVED status to cluster " + std::string(cl) + " for step " + home +
                                          "."));
  }
  for (const std::string& cm_log : {c.betaLog(), c.gammaLog()})
    EXPECT_TRUE(waitFor([&] { return c.connections(cm_log, RemoteJobRemovedCmd) == 1; })) << cm_log << c.everything();
  EXPECT_TRUE(waitFor([&] { return reached(c, home, "PENDING"); })) << c.everything();
  EXPECT_EQ(c.destinations(home), kNodes[0]);

  // The first step's timer, armed before the late step's, was cancelled
  // when that step started: it was not vacated.
  EXPECT_FALSE(fileContains(c.log(), "Step " + twice + " timed out waiting for resources.")) << c.everything();
  EXPECT_FALSE(reached(c, twice, "VACATE_PENDING"));
  EXPECT_FALSE(fileContains(c.log(), "Step " + early + " timed out waiting for resources.")) << c.everything();
  EXPECT_FALSE(reached(c, early, "VACATE_PENDING"));
}

// Resources from a cluster that is not configured, from a machine that is
// not the named cluster's central manager, or from a user: refused and
// nothing is sent anywhere; a dispatch from anyone but this cluster's
// central manager is refused too.  For a step that is not here, the named
// cluster's central manager hears the step is removed.
TEST_F(ScaleAcrossDispatch, ResourcesOnlyFromTheNamedClustersCentralManager) {
  const std::string sid = c.stepId(1, 0), gone = c.stepId(77, 0);
  ASSERT_EQ(dispatch(c, sid, {"beta", "gamma"}), 1);
  struct Row {
    const char* what;
    const char* source;
    std::string step;
    const char* cluster;
    int answer;  // -100: none, the connection closed
    std::string logged;
  };
  const std::string filtered = "Filter prevented transaction from executing.";
  const Row rows[] = {
      {"a cluster that is not configured, a step not here", kBetaCM, gone, "delta", -1,
       "Transaction received from cluster delta, which is not a configured cluster."},
      {"a cluster that is not configured", kGammaCM, sid, "delta", -1,
       "Transaction received from cluster delta, which is not a configured cluster."},
      {"another cluster's central manager", kGammaCM, sid, "beta", -1,
       "which is not the central manager of cluster beta; refused."},
      {"another cluster's central manager, a step not here", kGammaCM, gone, "beta", -1,
       "which is not the central manager of cluster beta; refused."},
      {"a machine of no cluster", kStranger, sid, "beta", -100, filtered},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(resources(c, r.source, r.step, r.cluster, kDispatch, {kNodes[0]}), r.answer) << c.everything();
    EXPECT_TRUE(waitFor([&] { return fileContains(c.log(), r.logged); })) << c.everything();
  }
  // A user on beta's central manager is not its daemon.
  std::string out;
  int rc = harness::run({"/usr/sbin/runuser", "-u", "varnuser2", "--", harness::program("vnpeer"), "send", "-h",
                         "127.0.0.1", "-p", std::to_string(c.streamPort()), "-b", kBetaCM,
                         std::to_string(LocalResourcesTx), "s:" + sid, "s:beta", "i:" + std::to_string(kDispatch),
                         "eor", "?i"},
                        out, 20000);
  EXPECT_EQ(rc, 3) << out;
  EXPECT_TRUE(waitFor([&] { return harness::countLines(c.log(), filtered) >= 2; })) << c.everything();
  // Only this cluster's central manager dispatches: not a member's, nor a
  // user on this cluster's.
  EXPECT_EQ(dispatch(c, sid, {"beta"}, {}, kBetaCM), -100) << c.everything();
  out.clear();
  rc = harness::run({"/usr/sbin/runuser", "-u", "varnuser2", "--", harness::program("vnpeer"), "send", "-h",
                     "127.0.0.1", "-p", std::to_string(c.streamPort()), std::to_string(ScaleAcrossDispatchTx),
                     "s:" + sid, "eor", "?i"},
                    out, 20000);
  EXPECT_EQ(rc, 3) << out;
  EXPECT_TRUE(waitFor([&] { return harness::countLines(c.log(), filtered) >= 4; })) << c.everything();
  EXPECT_FALSE(fileContains(c.log(), "Removing cluster gamma from step " + sid + ".")) << c.everything();
  // Nothing went to any central manager, and the step still waits for both.
  EXPECT_EQ(c.connections(c.betaLog(), RemoteJobRemovedCmd) + c.connections(c.gammaLog(), RemoteJobRemovedCmd) +
                c.connections(c.betaLog(), RemoteScheddResetCmd) + c.connections(c.gammaLog(), RemoteScheddResetCmd),
            0);
  EXPECT_FALSE(fileContains(c.log(), "Received local resources from CM at"));

  // A step that cannot be read: refused.
  out.clear();
  rc = harness::run({harness::program("vnpeer"), "send", "-h", "127.0.0.1", "-p", std::to_string(c.streamPort()), "-b",
                     kBetaCM, std::to_string(LocalResourcesTx), "s:" + sid, "s:beta", "i:" + std::to_string(kDispatch),
                     "i:12345", "eor", "?i"},
                    out, 20000);
  EXPECT_EQ(std::to_string(rc) + ":" + out, "0:int -1\n") << c.everything();
  EXPECT_TRUE(fileContains(c.log(), "Failed to receive step " + sid + " from CM at 127.0.0.10 on cluster beta."))
      << c.everything();

  // beta itself, for a step not here: refused, beta hears it is removed.
  EXPECT_EQ(resources(c, kBetaCM, gone, "beta", kDispatch, {kNodes[0]}), -1);
  EXPECT_TRUE(fileContains(c.log(), "Step " + gone + " cannot be found for resources sent by CM at"));
  EXPECT_TRUE(waitFor([&] { return c.connections(c.betaLog(), RemoteJobRemovedCmd) == 1; })) << c.everything();
  EXPECT_EQ(c.connections(c.gammaLog(), RemoteJobRemovedCmd), 0);
  // The two members still answer as before.  A step that cannot be read
  // from a peer that does not speak for the cluster leaves what beta sent,
  // and one for the started step leaves what it runs on.
  EXPECT_EQ(resources(c, kBetaCM, sid, "beta", kDispatch, {kNodes[0]}), 1) << c.everything();
  auto unreadable = [&](const char* source) {
    std::string o;
    const int code = harness::run({harness::program("vnpeer"), "send", "-h", "127.0.0.1", "-p",
                                   std::to_string(c.streamPort()), "-b", source, std::to_string(LocalResourcesTx),
                                   "s:" + sid, "s:beta", "i:" + std::to_string(kDispatch), "i:12345", "eor", "?i"},
                                  o, 20000);
    return std::to_string(code) + ":" + o;
  };
  EXPECT_EQ(unreadable(kGammaCM), "0:int -1\n") << c.everything();
  EXPECT_EQ(resources(c, kBetaCM, sid, "beta", kDispatch, {kNodes[1]}), -1) << c.everything();
  EXPECT_TRUE(fileContains(c.log(), "1 machines have already been received from cluster beta.")) << c.everything();
  EXPECT_EQ(resources(c, kGammaCM, sid, "gamma", kDispatch, {kNodes[1]}), 1) << c.everything();
  EXPECT_TRUE(waitFor([&] { return reached(c, sid, "PENDING"); })) << c.everything();
  EXPECT_EQ(unreadable(kBetaCM), "0:int -1\n") << c.everything();
  const AllJobs got = allJobsFor(c, kBetaCM, "beta");
  ASSERT_FALSE(got.machines.empty()) << c.everything();
  EXPECT_EQ(got.machines[0], std::vector<std::string>{kNodes[0]}) << c.everything();
  EXPECT_TRUE(reached(c, sid, "PENDING"));
}

// The daemon is killed while a step waits for its clusters: started again,
// it has the step's clusters and their job maps but has forgotten the
// machines that came before, so the next dispatch
// waits for both clusters again and starts on what they send then.
TEST_F(ScaleAcrossDispatch, AKilledDaemonForgetsAnUnfinishedDispatch) {
  const std::string sid = c.stepId(1, 0);
  ASSERT_EQ(dispatch(c, sid, {"beta", "gamma"}), 1);
  ASSERT_EQ(resources(c, kBetaCM, sid, "beta", kDispatch, {kNodes[0]}), 1) << c.everything();
  c.killSchedd();
  ASSERT_TRUE(c.startSchedd()) << c.everything();
  // Both clusters and their job maps came back from the spool, the
  // machines did not.
  for (const auto& [source, cluster] : {std::pair{kBetaCM, "beta"}, std::pair{kGammaCM, "gamma"}}) {
    SCOPED_TRACE(cluster);
    const AllJobs got = allJobsFor(c, source, cluster);
    EXPECT_EQ(got.count, 5) << c.everything();
    ASSERT_EQ(got.job_maps.size(), 5u);
    for (size_t i = 0; i < got.job_maps.size(); ++i) {
      EXPECT_EQ(got.job_maps[i], "map");
      EXPECT_TRUE(got.machines[i].empty());
    }
  }
  EXPECT_EQ(dispatch(c, sid, {"beta", "gamma"}), 1) << c.everything();
  EXPECT_EQ(resources(c, kGammaCM, sid, "gamma", kDispatch, {kNodes[1]}), 1) << c.everything();
  EXPECT_FALSE(fileContains(c.log(), "All clusters are ready to start step " + sid + "."));
  EXPECT_EQ(resources(c, kBetaCM, sid, "beta", kDispatch, {kNodes[1]}), 1) << c.everything();
  EXPECT_TRUE(waitFor([&] { return reached(c, sid, "PENDING"); })) << c.everything();
  EXPECT_EQ(c.destinations(sid), kNodes[1]) << c.everything();
}

// The daemon ends while a step waits for its clusters: the step's timer
// thread ends with it, vacating nothing.
TEST_F(ScaleAcrossDispatch, TheDaemonsEndEndsAWaitingTimer) {
  const std::string sid = c.stepId(2, 0);
  ASSERT_EQ(dispatch(c, sid, {"beta", "gamma"}), 1);
  ASSERT_EQ(resources(c, kBetaCM, sid, "beta", kDispatch, {kNodes[0]}), 1) << c.everything();
  c.schedd().signal(SIGTERM);
  EXPECT_GE(c.schedd().wait(120000), 0) << c.everything();
  EXPECT_TRUE(fileContains(c.log(), "every thread joined.")) << c.everything();
  EXPECT_FALSE(fileContains(c.log(), "Step " + sid + " timed out waiting for resources.")) << c.everything();
  EXPECT_FALSE(reached(c, sid, "VACATE_PENDING"));
}

namespace {

// Machines of cluster beta (no machine stanza here): one that beta's
// central manager gives a step, and one it gives none.
const char* const kBetaNode = "127.0.0.15";
const char* const kOtherBetaNode = "127.0.0.16";

// A scale-across step (1) that beta's machine is given for, and a step of
// this cluster alone (2) whose stored statuses name beta's machine too; a
// fake node daemon on beta's machine takes the start order.
class AcrossStarters : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(storeAcrossStep(c, 1));
    ASSERT_TRUE(storeStep(c, 2, "varnuser1", St::STATE_RUNNING, {kNodes[0], kBetaNode}));
    std::ofstream(c.var("LOG") + "/betanode.script") << "103: ?raw i:0 eor\n";
    beta_node = harness::Process({harness::program("vnpeer"), "listen", "-a", kBetaNode, "-p", c.var("STARTD_PORT"),
                                  "-l", c.var("LOG") + "/betanode.log", "-s", c.var("LOG") + "/betanode.script"},
                                 c.var("LOG") + "/betanode.out");
    ASSERT_TRUE(harness::waitForPort(kBetaNode, std::atoi(c.var("STARTD_PORT").c_str())));
    ASSERT_TRUE(c.startAll()) << c.everything();
    ASSERT_TRUE(waitFor([&] { return fileContains(c.log(), "doScanQueueJob: Step " + c.stepId(2, 0)); }))
        << c.everything();
  }
  void TearDown() override { beta_node.stop(3000); }
  AcrossCluster c;
  harness::Process beta_node;
};

// A starter's request for the step (SEND_JOB_STEP) from `source`: the
// daemon's acknowledgement, -100 when none came.
int askForStep(AcrossCluster& c, const std::string& source, const std::string& sid) {
  std::string error;
  int fd = VnSocket::connectTcp("127.0.0.1", c.streamPort(), 10000, error, source);
  if (fd < 0) return -100;
  std::unique_ptr<VnStream> s(VnStream::connected(fd));
  if (!connstart::send(*s, SendJobStepCmd, error)) return -100;
  s->routeFlag(VN_XactStarter, VN_XactSchedd, SendJobStepCmd);
  s->encode();
  string id = sid.c_str();
  if (!s->route(id) || !s->endofrecord(1)) return -100;
  s->setTimeout(30000);
  s->decode();
  int r = 0;
  return s->route(r) ? r : -100;
}

// A node daemon's usage of the step on its machine (60) from `source`.
int usageFrom(AcrossCluster& c, const std::string& source, const std::string& sid) {
  std::string error;
  int fd = VnSocket::connectTcp("127.0.0.1", c.streamPort(), 10000, error, source);
  if (fd < 0) return -100;
  std::unique_ptr<VnStream> s(VnStream::connected(fd));
  if (!connstart::send(*s, AcctUpdateCmd, error)) return -100;
  s->routeFlag(VN_XactStartd, VN_XactSchedd, AcctUpdateCmd);
  s->encode();
  string id = sid.c_str();
  Status st;
  st.machine_name = source.c_str();
  st.state = Status::STATE_RUNNING;
  if (!s->route(id) || !st.routeFastPath(*s) || !s->endofrecord(1)) return -100;
  s->setTimeout(30000);
  s->decode();
  int r = 0;
  return s->route(r) ? r : -100;
}

}  // namespace

// A machine of another cluster speaks for a step only as one of the
// machines its cluster gave a scale-across step: the starter there gets
// the step from this daemon and its node daemon's usage is taken; the
// same machine named by a step of this cluster alone, and a machine of
// beta that was given nothing, are refused.
TEST_F(AcrossStarters, AnotherClustersMachineSpeaksOnlyForTheScaleAcrossStepItWasGiven) {
  const std::string across = c.stepId(1, 0), plain = c.stepId(2, 0);
  ASSERT_EQ(dispatch(c, across, {"beta", "gamma"}), 1) << c.everything();
  ASSERT_EQ(resources(c, kBetaCM, across, "beta", kDispatch, {kBetaNode}), 1) << c.everything();
  ASSERT_EQ(resources(c, kGammaCM, across, "gamma", kDispatch, {kNodes[1]}), 1) << c.everything();
  ASSERT_TRUE(waitFor([&] { return reached(c, across, "PENDING"); })) << c.everything();
  ASSERT_EQ(c.destinations(across), std::string(kBetaNode) + " " + kNodes[1]) << c.everything();
  struct Row {
    const char* what;
    const char* source;
    std::string step;
    int step_answer, usage_answer;
  };
  const Row rows[] = {
      {"beta's machine of the scale-across step", kBetaNode, across, 1, 1},
      {"this cluster's machine of the scale-across step", kNodes[1].c_str(), across, 1, 1},
      {"beta's machine given nothing", kOtherBetaNode, across, 0, -1},
      {"beta's machine named by a step of this cluster", kBetaNode, plain, 0, -1},
      {"this cluster's machine of that step", kNodes[0].c_str(), plain, 1, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(askForStep(c, r.source, r.step), r.step_answer) << c.everything();
    EXPECT_EQ(usageFrom(c, r.source, r.step), r.usage_answer) << c.everything();
    if (r.step_answer == 0) {
      EXPECT_TRUE(waitFor([&] {
        return fileContains(c.log(), std::string("on ") + r.source + " is no starter of step " + r.step + "; refused.");
      })) << c.everything();
    }
  }
  // An ordinary user on beta's machine is no starter of the step.
  std::string out;
  const int rc = harness::run({"/usr/sbin/runuser", "-u", "varnuser2", "--", harness::program("vnpeer"), "send", "-h",
                               "127.0.0.1", "-p", std::to_string(c.streamPort()), "-b", kBetaNode,
                               std::to_string(SendJobStepCmd), "s:" + across, "eor", "?i"},
                              out, 20000);
  EXPECT_EQ(std::to_string(rc) + ":" + out, "0:int 0\n") << c.everything();
  EXPECT_TRUE(waitFor([&] {
    return fileContains(c.log(), "varnuser2 on " + std::string(kBetaNode) + " is no starter of step " + across);
  })) << c.everything();
}
