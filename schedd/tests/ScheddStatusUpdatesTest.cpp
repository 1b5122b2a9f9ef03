// End-to-end tests of the node daemons' status and usage reports and the
// central manager's machine failure notice: a real Varn_schedd with a
// dispatched step in its queue, and vnpeer playing the node daemons of the
// step's machines (each from a loopback address of its own, which the daemon
// takes for that machine) and the central manager.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <map>
#include <memory>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "lib/model/Rusage.h"
#include "lib/model/Status.h"
#include "lib/model/Step.h"
#include "lib/model/StepVars.h"
#include "lib/model/AttributedSetX.h"
#include "lib/model/Elements.h"
#include "lib/net/ConnectionStart.h"
#include "lib/net/VnSocket.h"
#include "lib/net/VnStream.h"
#include "lib/store/JobQueue.h"
#include "lib/trans/AllCommands.h"
#include "schedd/core/StepAccess.h"
#include "schedd/core/VxJob.h"
#include "schedd/core/VxStep.h"
#include "schedd/tests/PrivateMount.h"
#include "schedd/tests/ScheddTestCluster.h"
#include "tests/harness/Harness.h"

using namespace schedd;

using harness::countLines;
using harness::fileContains;
using harness::waitFor;
using testutil::ScheddTestCluster;

namespace {

using S = Status;
using St = Step;

const std::vector<std::string> kNodes = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
constexpr int kDispatch = 1700000000;

// A value encoded as XDR, as vnpeer steps of 32-bit words.
std::vector<std::string> words(const std::function<int(VnStream&)>& enc) {
  datum buf;
  {
    VnStream out(buf, XDR_ENCODE);
    out.routeFlag(VN_XactStartd, VN_XactSchedd, 0);
    EXPECT_TRUE(enc(out));
  }
  std::vector<std::string> w;
  for (int i = 0; i + 4 <= buf.dsize; i += 4) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(buf.dptr + i);
    unsigned v = (unsigned(p[0]) << 24) | (unsigned(p[1]) << 16) | (unsigned(p[2]) << 8) | p[3];
    w.push_back("u:" + std::to_string(v));
  }
  return w;
}

Status status(int state, int usec = 0) {
  Status st;
  st.state = static_cast<S::state_code>(state);
  st.step_rusage.ru_utime_usec = usec;
  st.starter_rusage.ru_utime_usec = usec;
  return st;
}

std::vector<std::string> statusWords(const Status& st) {
  Status copy = st;
  return words([&](VnStream& s) { return copy.routeFastPath(s); });
}

std::vector<std::string> usageWords(int step_sec, int starter_sec) {
  Rusage a, b;
  a.ru_stime_sec = step_sec;
  b.ru_stime_sec = starter_sec;
  return words([&](VnStream& s) { return a.routeFastPath(s) && b.routeFastPath(s); });
}

// The fast form of a status list: machines by name with their statuses.
std::vector<std::string> listWords(const std::vector<std::pair<std::string, Status>>& entries) {
  stepaccess::installFactories();
  AttributedSetX<VnMachine, Status> set;
  set.locate = 0;
  for (const auto& e : entries) {
    VnMachine* m = static_cast<VnMachine*>(Machine::add_machine(e.first.c_str()));
    UiLink<VnMachine>* c = nullptr;
    set.insert_last(*m, new Status(e.second), c);
  }
  return words([&](VnStream& s) { return set.encodeFastPath(s); });
}

std::vector<std::string> cat(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A cluster whose job queue holds job 1: one batch step dispatched on
// `machines` (the first is the master), in `step_state`, each machine in
// `machine_state`.
class StatusCluster : public ScheddTestCluster {
 public:
  // The step's machines are machines of this cluster.
  StatusCluster()
      : ScheddTestCluster({"SCHEDD_DEBUG=D_FULLDEBUG D_DAEMON D_HIERARCHY D_USAGE D_TRACE D_PARALLEL"}) {
    std::string cfg = harness::readFile(var("CONFIG"));
    for (const auto& n : kNodes) cfg += "\n" + n + ": type = machine\n    startd_runs_here = true\n";
    std::ofstream(var("CONFIG")) << cfg;
  }

  bool storeStep(const std::vector<std::string>& machines, int step_state, int machine_state,
                 int accting = 0, int fanout = 1, int step_flags = 0,
                 const std::vector<int>& states = {}) {
    return storeOneStep(
        1, machines,
        [&](size_t i) { return i < states.size() ? states[i] : machine_state; },
        [&](VxJob*, VxStep* st) {
          st->state = static_cast<St::state_code>(step_state);
          st->dispatch_time = kDispatch;
          st->accting_bits = accting;
          st->fanout = fanout;
          auto* vars = new StepVars();
          vars->step_flags |= step_flags;
          st->setStepVars(vars);
        });
  }

  bool start() {
    if (!startPeers() || !startSchedd()) return false;
    return waitFor([&] { return fileContains(log(), "doScanQueueJob: Step " + stepId(1, 0)); });
  }

  // vnpeer from `from` to the status port; answers its exit code.
  int node(const std::string& from, int cmd, const std::vector<std::string>& steps,
           std::string& out, const std::string& user = "") {
    std::vector<std::string> argv;
    if (!user.empty()) argv = {"/usr/sbin/runuser", "-u", user, "--"};
    for (std::string a : {harness::program("vnpeer"), std::string("send"), std::string("-h"),
                          std::string("127.0.0.1"), std::string("-p"), std::to_string(statusPort()),
                          std::string("-b"), from})
      argv.push_back(a);
    size_t first = 0;
    if (steps.size() >= 2 && steps[0] == "-V") {  // a protocol version to claim
      argv.push_back(steps[0]);
      argv.push_back(steps[1]);
      first = 2;
    }
    argv.push_back(std::to_string(cmd));
    argv.insert(argv.end(), steps.begin() + first, steps.end());
    return harness::run(argv, out, 20000);
  }

  // A 63 from `from` with status `st`; `tail` are the steps after the
  // acknowledgement is read.
  std::string report(const std::string& from, const Status& st,
                     const std::vector<std::string>& extra = {},
                     const std::vector<std::string>& tail = {}) {
    std::vector<std::string> steps = {"s:" + stepId(1, 0), "i:" + std::to_string(kDispatch)};
    steps = cat({steps, statusWords(st), extra, {"eor", "?i"}, tail});
    std::string out;
    node(from, 63, steps, out);
    return out;
  }

  std::string stepLine(const char* from, const char* to) {
    return std::string("state change ") + from + "(old)->" + from + "(cur)->" + to + "(new)";
  }
  // The step's state changed to `to` (one trace line of the change).
  bool stepWent(const char* to) {
    std::istringstream in(harness::readFile(log()));
    std::string head = "VN: Step " + stepId(1, 0) + ": state change ";
    std::string tail = std::string("->") + to + "(new)";
    for (std::string line; std::getline(in, line);)
      if (line.find(head) != std::string::npos && line.size() >= tail.size() &&
          line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
        return true;
    return false;
  }
  std::string machineUpdate(const std::string& m, const char* state) {
    return "Server (" + m + ") is being updated to new state (" + state + ").";
  }
};

// Statuses from the step's machines move each machine and the step through
// PENDING, READY, RUNNING and COMPLETED; the first accepted status asks for
// the number of networks.
TEST(ScheddStatusUpdates, MachinesReportTheStepThroughItsStates) {
  StatusCluster c;
  ASSERT_TRUE(c.storeStep({kNodes[0], kNodes[1]}, St::STATE_PENDING, S::STATE_PENDING));
  ASSERT_TRUE(c.start()) << c.output();

  EXPECT_EQ(c.report(kNodes[1], status(S::STATE_READY), {}, {"i:2", "eor"}), "int 99\n") << c.output();
  ASSERT_TRUE(waitFor([&] { return fileContains(c.log(), c.machineUpdate(kNodes[1], "READY")); }))
      << c.output();
  EXPECT_TRUE(fileContains(c.log(), "received number_of_networks=2"));
  // A status is acknowledged before it is applied, and each report is a
  // connection of its own: as a node daemon does, the next report of a
  // machine goes once the daemon has taken the last.
  auto reported = [&](const std::string& m, Status::state_code st, const char* name) {
    EXPECT_EQ(c.report(m, status(st)), "int 1\n") << c.output();
    EXPECT_TRUE(waitFor([&] { return fileContains(c.log(), c.machineUpdate(m, name)); }))
        << m << " " << name << "\n" << c.output();
  };
  reported(kNodes[0], S::STATE_READY, "READY");
  reported(kNodes[0], S::STATE_RUNNING, "RUNNING");
  ASSERT_TRUE(waitFor([&] { return c.stepWent("RUNNING"); })) << c.output();
  EXPECT_TRUE(fileContains(c.log(), "set number_of_networks = 2 for step " + c.stepId(1, 0)));
  reported(kNodes[1], S::STATE_RUNNING, "RUNNING");
  reported(kNodes[1], S::STATE_COMPLETED, "COMPLETED");
  reported(kNodes[0], S::STATE_COMPLETED, "COMPLETED");
  // The master machine's completion completes the step.
  EXPECT_TRUE(waitFor([&] { return c.stepWent("COMPLETED"); })) << c.output();
  // Each change of the step's state went to the resource manager as an
  // event for the external schedulers (RUNNING and COMPLETED at least).
  EXPECT_TRUE(waitFor([&] { return c.peerConnections(c.rmLog(), 203) >= 2; })) << c.output();
  for (const auto& m : {kNodes[0], kNodes[1]})
    for (const char* st : {"READY", "RUNNING", "COMPLETED"})
      EXPECT_TRUE(fileContains(c.log(), c.machineUpdate(m, st))) << m << " " << st;
  // A machine that has ended hears no more of the step.
  EXPECT_EQ(c.report(kNodes[0], status(S::STATE_RUNNING)), "int -1\n");
  // (Or the job has ended with its last step and the step is not known.)
  EXPECT_TRUE(fileContains(c.log(), "Status for machine " + kNodes[0] + " is already terminated.") ||
              fileContains(c.log(), "Could not find corresponding ScheddStep for " + c.stepId(1, 0)));
}

// A status from a machine that is not the step's, from a peer that is not a
// node daemon, for another dispatch or for an unknown step changes nothing;
// a malformed status ends only its own transaction.
TEST(ScheddStatusUpdates, StrangersAndBadRecordsChangeNothing) {
  StatusCluster c;
  ASSERT_TRUE(c.storeStep({kNodes[0], kNodes[1]}, St::STATE_RUNNING, S::STATE_RUNNING));
  ASSERT_TRUE(c.start()) << c.output();

  // Not a machine of the step.
  EXPECT_EQ(c.report(kNodes[2], status(S::STATE_COMPLETED)), "int -1\n") << c.output();
  EXPECT_TRUE(fileContains(c.log(), "Cannot find status object for machine " + kNodes[2]));
  // Not a node daemon: refused without an answer.
  std::string out;
  std::vector<std::string> steps = cat({{"s:" + c.stepId(1, 0), "i:0"},
                                        statusWords(status(S::STATE_COMPLETED)), {"eor", "?i"}});
  EXPECT_NE(c.node(kNodes[0], 63, steps, out, "nobody"), 0);
  EXPECT_TRUE(waitFor([&] { return fileContains(c.log(), "only node daemons report step statuses"); }))
      << c.output();
  // Another dispatch, another step.
  steps[1] = "i:12345";
  EXPECT_EQ(c.node(kNodes[0], 63, steps, out), 0);
  EXPECT_EQ(out, "int -1\n");
  steps[0] = "s:" + c.stepId(7, 0);
  steps[1] = "i:0";
  EXPECT_EQ(c.node(kNodes[0], 63, steps, out), 0);
  EXPECT_EQ(out, "int -1\n");
  // Malformed: a truncated status, then an oversized step id, then garbage.
  EXPECT_NE(c.node(kNodes[0], 63, {"s:" + c.stepId(1, 0), "i:0", "u:4", "eor", "?i"}, out), 0);
  EXPECT_NE(c.node(kNodes[0], 63, {"u:4000000", "eor", "?i"}, out), 0);
  EXPECT_NE(c.node(kNodes[0], 158, {"s:" + c.stepId(1, 0), "i:0", "u:9", "u:9", "eor", "?i"}, out), 0);
  EXPECT_NE(c.node(kNodes[0], 60, {"eor", "?i"}, out), 0);
  // Nothing of it reached the step; the daemon still serves.
  EXPECT_FALSE(c.stepWent("COMPLETED"));
  EXPECT_FALSE(fileContains(c.log(), c.machineUpdate(kNodes[0], "COMPLETED")));
  // An accepted status stays accepted even when the number of networks
  // asked for never comes.
  EXPECT_EQ(c.report(kNodes[1], status(S::STATE_VACATED), {}, {"close"}), "int 99\n") << c.output();
  EXPECT_TRUE(waitFor([&] { return fileContains(c.log(), "Error receiving num_network for step"); }))
      << c.output();
  EXPECT_TRUE(waitFor([&] { return fileContains(c.log(), c.machineUpdate(kNodes[1], "VACATED")); }))
      << c.output();
  EXPECT_TRUE(c.schedd().running());
}

// A hierarchical status from the root carries the subtree's statuses and its
// rolled-up usage, which is added to the step's totals; one from a machine
// below a failed parent is cached as a failure rollup; machines of the list
// that the step lacks are told to remove it, and an unknown step is removed
// on every machine of the list.
TEST(ScheddStatusUpdates, HierarchicalStatusesAndUsageRollups) {
  StatusCluster c;
  ASSERT_TRUE(c.storeStep(kNodes, St::STATE_RUNNING, S::STATE_RUNNING, /*accting=*/1, /*fanout=*/1));
  ASSERT_TRUE(c.start()) << c.output();
  std::string sid = c.stepId(1, 0), out;

  // From below the failed first-level machine: cached.
  auto deep = cat({{"s:" + sid, "i:" + std::to_string(kDispatch)},
                   listWords({{kNodes[2], status(S::STATE_COMPLETED)}}), usageWords(7, 1),
                   {"eor", "?i", "i:4", "eor"}});
  ASSERT_EQ(c.node(kNodes[2], 158, deep, out), 0) << c.output();
  EXPECT_EQ(out, "int 99\n");
  EXPECT_TRUE(waitFor([&] { return fileContains(c.log(), "Caching rollup usages received from " + kNodes[2]); }))
      << c.output();
  EXPECT_TRUE(waitFor([&] { return fileContains(c.log(), c.machineUpdate(kNodes[2], "COMPLETED")); }));

  // From the root, for itself and a first-level machine: accumulated.
  auto root = cat({{"s:" + sid, "i:" + std::to_string(kDispatch)},
                   listWords({{kNodes[0], status(S::STATE_COMPLETED)},
                              {kNodes[1], status(S::STATE_COMPLETED)},
                              {"127.0.0.5", status(S::STATE_COMPLETED)}}),
                   usageWords(5, 2), {"eor", "?i"}});
  ASSERT_EQ(c.node(kNodes[0], 158, root, out), 0) << c.output();
  EXPECT_EQ(out, "int 1\n");
  EXPECT_TRUE(waitFor([&] { return fileContains(c.log(), "Accumulating rollup usages received from " + kNodes[0]); }))
      << c.output();
  EXPECT_TRUE(fileContains(c.log(), " job stime = 5.000000, utime = 0.000000\n starter stime = 2.000000"));
  EXPECT_TRUE(waitFor([&] { return fileContains(c.log(), c.machineUpdate(kNodes[1], "COMPLETED")); }));
  EXPECT_TRUE(waitFor([&] {
    return fileContains(c.log(), "Cannot find status object for machine 127.0.0.5") &&
           fileContains(c.log(), "Ordering removal of step " + sid);
  })) << c.output();
  EXPECT_TRUE(fileContains(c.log(), "on: 127.0.0.5\n"));

  // A report from a machine that is not the step's is refused.
  ASSERT_EQ(c.node("127.0.0.5", 158, root, out), 0);
  EXPECT_EQ(out, "int -1\n");
  EXPECT_TRUE(fileContains(c.log(), "127.0.0.5 is not a machine of step " + sid) ||
              fileContains(c.log(), "Could not find corresponding ScheddStep for " + sid));

  // An unknown step: removal on every machine of the list.
  auto unknown = cat({{"s:" + c.stepId(9, 0), "i:0"},
                      listWords({{kNodes[0], status(S::STATE_RUNNING)}, {kNodes[1], status(S::STATE_RUNNING)}}),
                      {"eor", "?i"}});
  ASSERT_EQ(c.node(kNodes[0], 158, unknown, out), 0);
  EXPECT_EQ(out, "int -1\n");
  EXPECT_TRUE(waitFor([&] {
    return fileContains(c.log(), "Ordering removal of step " + c.stepId(9, 0) + " (dispatched at UNKNOWN) on: " +
                                     kNodes[0] + " " + kNodes[1]);
  })) << c.output();
}

// Usage records (60 from one machine, 160 from a subtree) replace the
// machines' usage; a machine the step lacks is answered -1 before anything is
// taken.
TEST(ScheddStatusUpdates, AccountingUpdates) {
  StatusCluster c;
  ASSERT_TRUE(c.storeStep({kNodes[0], kNodes[1]}, St::STATE_RUNNING, S::STATE_RUNNING, 1));
  ASSERT_TRUE(c.start()) << c.output();
  std::string sid = c.stepId(1, 0), out;
  std::string line = "ACCT_UPDATE: Step " + sid + " received usage from Startd for ";

  ASSERT_EQ(c.node(kNodes[0], 60, cat({{"s:" + sid}, statusWords(status(S::STATE_RUNNING, 10)), {"eor", "?i"}}), out), 0) << c.output();
  EXPECT_EQ(out, "int 1\n");
  EXPECT_TRUE(waitFor([&] { return fileContains(c.log(), line + kNodes[0]); })) << c.output();
  ASSERT_EQ(c.node(kNodes[2], 60, cat({{"s:" + sid}, statusWords(status(S::STATE_RUNNING, 10)), {"eor", "?i"}}), out), 0);
  EXPECT_EQ(out, "int -1\n");
  EXPECT_TRUE(fileContains(c.log(), "cannot find status object for " + kNodes[2]));
  ASSERT_EQ(c.node(kNodes[0], 60, cat({{"s:" + c.stepId(5, 0)}, statusWords(status(S::STATE_RUNNING)), {"eor", "?i"}}), out), 0);
  EXPECT_EQ(out, "int -1\n");

  auto list = cat({{"s:" + sid},
                   listWords({{kNodes[0], status(S::STATE_RUNNING, 20)},
                              {kNodes[2], status(S::STATE_RUNNING, 20)},
                              {kNodes[1], status(S::STATE_RUNNING, 20)}}),
                   {"eor", "?i"}});
  ASSERT_EQ(c.node(kNodes[0], 160, list, out), 0);
  EXPECT_EQ(out, "int 1\n");
  EXPECT_TRUE(waitFor([&] { return fileContains(c.log(), "H_" + line + kNodes[1]); })) << c.output();
  EXPECT_TRUE(fileContains(c.log(), "H_ACCT_UPDATE: " + sid + " Cannot find status object for machine " + kNodes[2]));
}

// A machine failure notice from the central manager marks the step's
// working machines down, explains it, and lets the state machine vacate the
// batch step; a notice naming a machine the step lacks changes nothing.
TEST(ScheddStatusUpdates, MachineFailureNotice) {
  StatusCluster c;
  ASSERT_TRUE(c.storeStep({kNodes[0], kNodes[1]}, St::STATE_RUNNING, S::STATE_RUNNING, 0, 1,
                          StepVars::STEPVARS_FLAG_RESTART));
  ASSERT_TRUE(c.start()) << c.output();
  std::string sid = c.stepId(1, 0), out;
  auto names = [](std::vector<std::string> v) {
    return words([&](VnStream& s) {
      StringArrayElement e;
      for (auto& n : v) e.value.insert(string(n.c_str()));
      return Element::route_encode(s, &e);
    });
  };
  // Not the current central manager: refused.
  std::vector<std::string> steps = cat({{"es:" + sid}, names({kNodes[1]}), {"eor", "?i"}});
  EXPECT_NE(c.node(kNodes[0], 2, steps, out), 0);
  // A machine the step lacks.
  ASSERT_EQ(c.send(2, cat({{"es:" + sid}, names({kNodes[1], kNodes[2]}), {"eor", "?i"}}), out), 0)
      << c.output();
  EXPECT_EQ(out, "int -1\n");
  EXPECT_TRUE(fileContains(c.log(), "MACH_FAILURE: Machine " + kNodes[2] + ", is not allocated to job step " + sid));
  EXPECT_FALSE(fileContains(c.log(), "VACATED to CM"));
  // Unreadable notices end only themselves.
  EXPECT_NE(c.send(2, {"es:" + sid, "ei:5", "eor", "?i"}, out), 0);
  EXPECT_NE(c.send(2, {"ei:5", "eor", "?i"}, out), 0);
  // The machine down.
  ASSERT_EQ(c.send(2, cat({{"es:" + sid}, names({kNodes[1]}), {"eor", "?i"}}), out), 0) << c.output();
  EXPECT_EQ(out, "int 1\n");
  EXPECT_TRUE(waitFor([&] { return fileContains(c.log(), c.machineUpdate(kNodes[1], "MACHINE_DOWN")); }))
      << c.output();
  // The other machine is told to vacate; no node daemon answers here, so
  // the step is vacated there without it, and is idle again.
  EXPECT_TRUE(waitFor([&] { return fileContains(c.log(), "doTellCM: (" + sid + ")VACATED to CM"); }))
      << c.output();
  // The vacated step has forgotten its machines: the machine is not the
  // step's any more.
  ASSERT_EQ(c.send(2, cat({{"es:" + sid}, names({kNodes[1]}), {"eor", "?i"}}), out), 0);
  EXPECT_EQ(out, "int -1\n");
}

// A failure notice that was taken but not yet applied when the daemon ended
// is applied when the step is read back.
TEST(ScheddStatusUpdates, MachineFailureInterruptedByARestart) {
  StatusCluster c;
  ASSERT_TRUE(c.storeStep({kNodes[0], kNodes[1]}, St::STATE_RUNNING, S::STATE_RUNNING, 0, 1,
                          StepVars::STEPVARS_FLAG_PENDING_MACHFAILURE | StepVars::STEPVARS_FLAG_RESTART,
                          {S::STATE_RUNNING, S::STATE_MACHINE_DOWN}));
  ASSERT_TRUE(c.start()) << c.output();
  EXPECT_TRUE(waitFor([&] { return fileContains(c.log(), "doTellCM: (" + c.stepId(1, 0) + ")VACATED to CM"); }))
      << c.output();
  EXPECT_TRUE(fileContains(c.log(), "successfully started to perform jobStatusCommand."));
}

// A node daemon below protocol version 220 sends statuses and status lists
// as self-describing elements.
TEST(ScheddStatusUpdates, OlderNodeDaemonsSendElements) {
  StatusCluster c;
  ASSERT_TRUE(c.storeStep({kNodes[0], kNodes[1]}, St::STATE_RUNNING, S::STATE_RUNNING));
  ASSERT_TRUE(c.start()) << c.output();
  std::string sid = c.stepId(1, 0), out;
  // A status that keeps the step at work, so the list that follows still
  // finds the step's machines.
  Status running = status(S::STATE_RUNNING);
  auto one = cat({{"s:" + sid, "i:0"}, words([&](VnStream& s) { return Element::route_encode(s, &running); }),
                  {"eor", "?i", "i:1", "eor"}});
  ASSERT_EQ(c.node(kNodes[1], 63, cat({{"-V", "210"}, one}), out), 0) << c.output();
  EXPECT_EQ(out, "int 99\n");
  EXPECT_TRUE(waitFor([&] { return fileContains(c.log(), c.machineUpdate(kNodes[1], "RUNNING")); }))
      << c.output();

  stepaccess::installFactories();
  AttributedSetX<VnMachine, Status> set;
  set.locate = 0;
  UiLink<VnMachine>* cur = nullptr;
  set.insert_last(*static_cast<VnMachine*>(Machine::add_machine(kNodes[0].c_str())),
                  new Status(status(S::STATE_REMOVED)), cur);
  auto list = cat({{"s:" + sid, "i:0"}, words([&](VnStream& s) { return Element::route_encode(s, &set); }),
                   {"eor", "?i"}});
  ASSERT_EQ(c.node(kNodes[0], 158, cat({{"-V", "210"}, list}), out), 0) << c.output();
  EXPECT_EQ(out, "int 1\n");
  EXPECT_TRUE(waitFor([&] { return fileContains(c.log(), c.machineUpdate(kNodes[0], "REMOVED")); }))
      << c.output();
}

// Status reports of `state` for the steps `ids`, sent together on one
// connection from `from` as a node daemon's queue sends them; the answer
// of each (-100: none came).
std::vector<int> sendReports(int port, const std::string& from, const std::vector<std::string>& ids,
                             int state) {
  std::vector<int> acks(ids.size(), -100);
  std::string error;
  int fd = VnSocket::connectTcp("127.0.0.1", port, 10000, error, from);
  if (fd < 0) return acks;
  std::unique_ptr<VnStream> s(VnStream::connected(fd));
  s->holdOutput(true);
  for (size_t i = 0; i < ids.size(); ++i) {
    const bool started = i == 0 ? connstart::send(*s, JobStatusCmd, error, true)
                                : connstart::sendNext(*s, JobStatusCmd, error, false);
    if (!started) return acks;
    s->routeFlag(VN_XactStartd, VN_XactSchedd, JobStatusCmd);
    s->encode();
    string id = ids[i].c_str();
    int dispatch = kDispatch;
    Status st = status(state);
    if (!s->route(id) || !s->route(dispatch) || !st.routeFastPath(*s) || !s->endofrecord(1)) return acks;
  }
  s->holdOutput(false);
  if (!s->flush()) return acks;
  s->setTimeout(20000);
  for (size_t i = 0; i < ids.size(); ++i) {
    s->decode();
    int ack = 0;
    if (!s->route(ack)) break;
    acks[i] = ack;
    if (!s->finishInputRecord()) break;
  }
  return acks;
}

// Jobs of one step each, pending on one machine, whose status reports come
// together; the daemon runs with its spool in a mount of its own (which a
// test can make read-only) when it may.
class StatusWindow : public ::testing::Test {
 protected:
  static constexpr int kJobs = 6;
  void SetUp() override {
    // Job kJobs + 1 takes the first report alone: it asks for the number of
    // networks, which is answered before the window.
    for (int j = 1; j <= kJobs + 1; ++j)
      ASSERT_TRUE(c.storeOneStep(j, {kNodes[0]}, [](size_t) { return S::STATE_PENDING; },
                                 [](VxJob*, VxStep* st) {
                                   st->state = St::STATE_PENDING;
                                   st->dispatch_time = kDispatch;
                                 }));
    ASSERT_TRUE(c.startPeers());
    ASSERT_TRUE(geteuid() == 0 ? c.startScheddInPrivateMount() : c.startSchedd()) << c.output();
    ASSERT_TRUE(waitFor([&] { return fileContains(c.log(), "doScanQueueJob: Step " + c.stepId(kJobs + 1, 0)); }))
        << c.output();
    std::vector<std::string> first = {"s:" + c.stepId(kJobs + 1, 0), "i:" + std::to_string(kDispatch)};
    std::string out;
    c.node(kNodes[0], 63, cat({first, statusWords(status(S::STATE_READY)), {"eor", "?i", "i:1", "eor"}}), out);
    ASSERT_EQ(out, "int 99\n") << c.output();
  }
  std::vector<std::string> ids() const {
    std::vector<std::string> v;
    for (int j = 1; j <= kJobs; ++j) v.push_back(c.stepId(j, 0));
    return v;
  }
  std::map<std::string, int> storedStates() { return c.storedStepStates(); }
  void kill() { c.killSchedd(); }

  StatusCluster c;
};

// Reports that came together are answered once what they changed is
// stored: after each answered 1 the daemon is killed with SIGKILL at once,
// and the spool holds every step started (its one machine ready), also the
// one whose report was answered 99 before them.
TEST_F(StatusWindow, AnAcknowledgedWindowSurvivesSigkill) {
  const std::vector<int> acks = sendReports(c.statusPort(), kNodes[0], ids(), S::STATE_READY);
  kill();
  const std::map<std::string, int> states = storedStates();
  auto first = states.find(c.stepId(kJobs + 1, 0));
  ASSERT_NE(first, states.end());
  EXPECT_EQ(first->second, St::STATE_STARTING);
  for (size_t i = 0; i < ids().size(); ++i) {
    SCOPED_TRACE(ids()[i]);
    EXPECT_EQ(acks[i], 1) << c.output();
    auto it = states.find(ids()[i]);
    ASSERT_NE(it, states.end());
    EXPECT_EQ(it->second, St::STATE_STARTING);
  }
  EXPECT_TRUE(fileContains(c.log(), "status reports answered after their stores.")) << c.output();
}

// A window whose stores cannot commit is answered with nothing (the
// connection ends), so the node daemon sends its reports again; sent again
// once the spool can be written, they are taken without harm: answered 1,
// each step stored as the first reports made it.
TEST_F(StatusWindow, AWindowThatCannotCommitIsNotAnsweredAndComesAgain) {
  if (geteuid() != 0) GTEST_SKIP() << "a read-only spool needs root";
  ASSERT_TRUE(testutil::PrivateMount::setReadOnly(c.privatePid(), c.spool(), true));
  for (int ack : sendReports(c.statusPort(), kNodes[0], ids(), S::STATE_READY)) EXPECT_EQ(ack, -100) << c.output();
  EXPECT_TRUE(fileContains(c.log(), "status reports of a window cannot be stored")) << c.output();
  ASSERT_TRUE(testutil::PrivateMount::setReadOnly(c.privatePid(), c.spool(), false));
  for (int ack : sendReports(c.statusPort(), kNodes[0], ids(), S::STATE_READY)) EXPECT_EQ(ack, 1) << c.output();
  kill();
  const std::map<std::string, int> states = storedStates();
  for (const std::string& id : ids()) {
    SCOPED_TRACE(id);
    auto it = states.find(id);
    ASSERT_NE(it, states.end());
    EXPECT_EQ(it->second, St::STATE_STARTING);
  }
}

}  // namespace
