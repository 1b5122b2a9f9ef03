// A scale-across step between the real programs of three clusters, each
// on a machine of its own (ThreeClusters): alpha's central manager has the
// job copied to beta and gamma and dispatches it, their central managers
// send the machines they chose to alpha's job-queue daemon over TLS, and
// alpha's daemon starts the step on the union of them.
#include <csignal>
#include <regex>

#include "lib/model/Elements.h"
#include "lib/model/Status.h"
#include "lib/model/VnMachine.h"
#include "lib/trans/AllCommands.h"
#include "schedd/core/VxStep.h"
#include "schedd/tests/ThreeClusters.h"

using harness::fileContains;
using harness::readFile;
using harness::waitFor;

namespace {

const char kAcrossJob[] =
    "#!/bin/sh\n#VNR job_name = across\n#VNR job_type = parallel\n#VNR node = 1\n#VNR notification = never\n"
    "#VNR cluster_list = alpha beta gamma\n#VNR cluster_option = scale_across\n#VNR output = across.out\n"
    "#VNR error = across.err\nhostname\n";

// The first match of `pattern`'s group in `path`, "" when none.
std::string firstMatch(const std::string& path, const std::string& pattern) {
  const std::string text = readFile(path);
  std::smatch m;
  return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : std::string();
}

std::string quoted(const std::string& id) { return std::regex_replace(id, std::regex("\\."), "\\."); }

// One record of `cmd` (its body written by `body`) to alpha's job-queue
// daemon from cluster `i`'s central manager: from its machine, over TLS
// with its keys to alpha's TLS port when `tls`, else to alpha's stream
// port; the int answer, -100 when none came.
int asCentralManager(ThreeClusters& t, int i, int cmd, bool tls, const std::function<bool(VnStream&)>& body) {
  stepaccess::installFactories();
  int r = -100;
  t.onNetwork(i, [&] {
    ::signal(SIGPIPE, SIG_IGN);
    SslSecurity ssl;
    std::string why, peer;
    if (tls && ssl.initializeSsl(t.at(i).release.path(), why) != 0) return;
    const int fd = VnSocket::connectTcp(t.address(0), tls ? t.at(0).ssl_port : t.port("SCHEDD_PORT"), 10000, why);
    if (fd < 0) return;
    VnStream s(fd);
    s.setTimeout(30000);
    if (tls ? ssl.secureStream(s, false, 30000, peer, why) != 0 ||
                  !connstart::sendCluster(s, cmd, kClusterNames[i], t.host(i), why)
            : !connstart::send(s, cmd, why))
      return;
    s.routeFlag(VnStream::makeRouteFlag(VN_XactCM, VN_XactSchedd, cmd));
    s.encode();
    if (!body(s) || !s.endofrecord(1)) return;
    s.decode();
    int answer = 0;
    if (s.route(answer)) r = answer;
  });
  return r;
}

// The central manager's copy of `step` on `machines`, dispatched at `when`.
VxStep* stepCopy(const std::string& step, int when, const std::vector<std::string>& machines) {
  auto* copy = static_cast<VxStep*>(VxStep::createVxStep());
  copy->get_ref("stepCopy");
  copy->step_id = step.c_str();
  copy->state = Step::STATE_IDLE;
  copy->oldest_vn_version = 231;
  copy->dispatch_time = when;
  for (const std::string& m : machines) {
    auto* st = new Status();
    st->machine_name = m.c_str();
    copy->addMachineStatus(*static_cast<VnMachine*>(Machine::add_machine(m.c_str())), st);
  }
  return copy;
}

// Cluster `i`'s central manager sends its machines `machines` for `step`
// of dispatch time `when` (109, over TLS), as the resources of cluster
// `named` (its own when not given).
int resourcesFrom(ThreeClusters& t, int i, const std::string& step, int when, const std::vector<std::string>& machines,
                  const char* named = nullptr) {
  VxStep* copy = stepCopy(step, when, machines);
  const int r = asCentralManager(t, i, LocalResourcesTx, true, [&](VnStream& s) {
    string id = step.c_str(), name = named ? named : kClusterNames[i];
    int dispatch_time = when;
    return s.route(id) && s.route(name) && s.route(dispatch_time) && Element::route_encode(s, copy);
  });
  copy->rel_ref("resourcesFrom");
  return r;
}

// Whether alpha's SchedLog has `step` change to a state matching `states`.
bool stepChangedTo(ThreeClusters& t, const std::string& step, const std::string& states) {
  return !firstMatch(t.schedLog(0), "VN: Step " + quoted(step) + ": state change [A-Z_]+\\(old\\)->[A-Z_]+\\(cur\\)->(" +
                                        states + ")\\(new\\)")
              .empty();
}

class ScaleAcrossThreeClusters : public ThreeClustersTest {
 protected:
  // The three started, then the job submitted at alpha by varnuser1;
  // answers the job's step id.
  std::string submitAcross(ThreeClusters& t) {
    EXPECT_TRUE(t.ok) << t.why;
    EXPECT_TRUE(t.start()) << t.everything();
    std::string out;
    EXPECT_EQ(t.submit(kAcrossJob, out), 0) << out << t.everything();
    return t.host(0) + ".1.0";
  }
};

}  // namespace

// Alpha's central manager picks both members: the job is copied to each
// (distributing), both answer with their machine for the one dispatch time,
// and alpha's daemon starts the step on the union, its master machine
// first; the start order reaches the node daemons of both members.
TEST_F(ScaleAcrossThreeClusters, BothMembersAnswerAndTheStepStartsOnTheirUnion) {
  ThreeClusters t(300);
  const std::string step = submitAcross(t), job = step.substr(0, step.size() - 2);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(waitFor([&] { return fileContains(t.cmLog(0), "Scale-across job " + job + " goes to clusters beta gamma."); },
                      60000))
      << t.everything();
  std::string when[kClusters];
  for (int i : {1, 2}) {
    const std::string name = kClusterNames[i];
    ASSERT_TRUE(waitFor([&] { return fileContains(t.cmLog(i), "Step " + step + " is a copy of cluster alpha's"); },
                        120000))
        << name << t.everything();
    ASSERT_TRUE(waitFor([&] {
      return !(when[i] = firstMatch(t.cmLog(i), "Resources of cluster " + name + " for step " + quoted(step) +
                                                    " go to .* of cluster alpha \\(dispatch time ([0-9]+)\\)"))
                  .empty();
    }, 120000))
        << name << t.everything();
  }
  EXPECT_EQ(when[1], when[2]) << "one dispatch time";
  ASSERT_TRUE(waitFor([&] { return fileContains(t.schedLog(0), "All clusters are ready to start step " + step); },
                      120000))
      << t.everything();
  for (int i : {1, 2})
    EXPECT_TRUE(fileContains(t.schedLog(0), std::string("on cluster ") + kClusterNames[i] + " for step " + step +
                                                " (dispatched at"))
        << kClusterNames[i] << t.everything();
  EXPECT_TRUE(waitFor([&] { return fileContains(t.schedLog(0), "JOB_START: Step " + step + " on (2) servers"); }))
      << t.everything();
  // Both machines, the master's first (the copy whose master task has its
  // first instance there is either member's).
  std::string dest;
  EXPECT_TRUE(waitFor([&] {
    return !(dest = firstMatch(t.schedLog(0), "Added destination machines (.*) for step " + quoted(step) + "\\."))
                .empty();
  }));
  EXPECT_TRUE(dest == t.host(1) + " " + t.host(2) || dest == t.host(2) + " " + t.host(1)) << dest;
  // The start order reaches both members' node daemons, past their sender
  // rules: the master machine's from alpha's daemon, the other's from the
  // master machine's node daemon above it in the step's tree.  Each takes
  // the step although it names the other member's machine.
  const std::string master = dest.substr(0, dest.find(' '));
  for (int i : {1, 2}) {
    const std::string from = t.host(i) == master ? t.host(0) : master;
    EXPECT_TRUE(waitFor([&] {
      return fileContains(t.startLog(i), "Command 103 (HierarchicalMessageCmd) from user root (uid 0) on " + from +
                                             " passes its sender rule.");
    }, 120000))
        << kClusterNames[i] << t.everything();
    EXPECT_TRUE(waitFor([&] { return fileContains(t.startLog(i), "JOB_START: Step " + step + " (dispatched at"); },
                        120000))
        << kClusterNames[i] << t.everything();
    EXPECT_FALSE(fileContains(t.startLog(i), "cannot decode")) << kClusterNames[i] << t.everything();
  }
  // Once the starters are ready, alpha's daemon, the step's own, has the
  // master machine's node daemon start the executables; alpha's central
  // manager reads the job list that names the members' machines.
  const int at_master = t.host(1) == master ? 1 : 2;
  EXPECT_TRUE(waitFor([&] {
    return fileContains(t.startLog(at_master), "EXEC_START: received START_FRGN_EXECUTABLE from schedd for job " + step);
  }, 120000))
      << t.everything();
  EXPECT_FALSE(fileContains(t.startLog(at_master), "EXEC_START: order from")) << t.everything();
  EXPECT_FALSE(fileContains(t.cmLog(0), "cannot be read")) << t.everything();
  // The step's tree messages cross the clusters: the step runs and
  // completes at alpha.
  for (const char* state : {"RUNNING", "COMPLETED"})
    EXPECT_TRUE(waitFor([&] {
      return !firstMatch(t.schedLog(0), "VN: Step " + quoted(step) + ": state change [A-Z_]+\\(old\\)->[A-Z_]+\\(cur\\)->(" +
                                            state + ")\\(new\\)")
                  .empty();
    }, 180000))
        << state << t.everything();
  // Through the tree, not around it: no node daemon refused the other
  // member's tree messages (75, 158, 233).
  for (int i : {1, 2}) EXPECT_FALSE(fileContains(t.startLog(i), " refused: the sender")) << kClusterNames[i] << t.everything();
  // Accounting from all: alpha's history record of the step names the
  // machine of each member with its usage there, its starter's on both,
  // the task's on the master machine (the job's script runs there only).
  std::map<std::string, harness::HistoryMachine> machines;
  EXPECT_TRUE(waitFor([&] {
    machines = harness::historyMachines(t.host(0), t.at(0).c.spool(), {t.host(1), t.host(2)})[step];
    return machines.size() == 2;
  }, 120000))
      << harness::historyText(t.host(0), t.at(0).c.spool(), {t.host(1), t.host(2)}) << t.everything();
  const std::string history = harness::historyText(t.host(0), t.at(0).c.spool(), {t.host(1), t.host(2)});
  for (int i : {1, 2}) {
    ASSERT_EQ(machines.count(t.host(i)), 1u) << kClusterNames[i] << "\n" << history;
    const harness::HistoryMachine& m = machines[t.host(i)];
    EXPECT_EQ(m.status, "COMPLETED") << kClusterNames[i] << "\n" << history;
    EXPECT_GT(m.starter_maxrss, 0) << kClusterNames[i] << ": no usage of its starter\n" << history << t.everything();
    if (t.host(i) == master) {
      EXPECT_GT(m.maxrss, 0) << "no usage of the task\n" << history << t.everything();
    }
  }
  // The step's last order, the removal of its files, reaches both members
  // from alpha's daemon although the step has left their tables.
  for (int i : {1, 2}) {
    EXPECT_TRUE(waitFor([&] {
      return fileContains(t.startLog(i), "H_RM_STARTD_FILES: Received RmStartdFiles order for step " + step + ".");
    }, 120000))
        << kClusterNames[i] << t.everything();
    EXPECT_FALSE(fileContains(t.startLog(i), "refused: another cluster's daemon sends only")) << kClusterNames[i]
                                                                                               << t.everything();
  }
  // The members' starters ask alpha's daemon for the whole job, their
  // credentials and the executable one after another on one connection:
  // each request starts where the one before it ended.
  EXPECT_FALSE(fileContains(t.schedLog(0), "no whole start of the next transaction")) << t.everything();
}

// Gamma's central manager stops answering: beta's machine alone does not
// start the step, a second answer from beta for the same dispatch is
// refused (-1), as is gamma's machine answering for beta, and once the time-out has passed the step is vacated and
// alpha's central manager dispatches it again.
TEST_F(ScaleAcrossThreeClusters, AMemberThatNeverAnswersVacatesTheStepAfterTheTimeOut) {
  ThreeClusters t(20);
  ASSERT_TRUE(t.ok) << t.why;
  ASSERT_TRUE(t.start()) << t.everything();
  const int gamma_cm = t.daemon(2, "Varn_negotiator");
  ASSERT_GT(gamma_cm, 0) << t.everything();
  ASSERT_EQ(::kill(gamma_cm, SIGSTOP), 0);
  std::string out;
  const int submitted = t.submit(kAcrossJob, out);
  const std::string step = t.host(0) + ".1.0";
  std::string when;
  const bool answered = submitted == 0 && waitFor([&] {
    return !(when = firstMatch(t.cmLog(1), "Resources of cluster beta for step " + quoted(step) +
                                               " go to .* \\(dispatch time ([0-9]+)\\)"))
                .empty() &&
           fileContains(t.schedLog(0), "on cluster beta for step " + step + " (dispatched at");
  }, 120000);
  int again = -100, posing = -100;
  // A second answer from beta while gamma's is still awaited; gamma's
  // machine, with gamma's keys, answering for beta.
  if (answered) {
    again = resourcesFrom(t, 1, step, std::atoi(when.c_str()), {t.host(1)});
    posing = resourcesFrom(t, 2, step, std::atoi(when.c_str()), {t.host(2)}, "beta");
  }
  const bool timed_out = answered && waitFor([&] {
    return fileContains(t.schedLog(0), "Step " + step + " timed out waiting for resources.");
  }, 120000);
  const bool redispatched = timed_out && waitFor([&] {
    return fileContains(t.cmLog(0), "Scale-across step " + step + " is dispatched again.");
  }, 120000);
  ::kill(gamma_cm, SIGCONT);
  EXPECT_EQ(submitted, 0) << out;
  ASSERT_TRUE(answered) << t.everything();
  EXPECT_EQ(again, -1) << t.everything();
  EXPECT_TRUE(fileContains(t.schedLog(0), "on cluster beta unexpectedly sent resources for Step " +
                                              step))
      << t.everything();
  EXPECT_EQ(posing, -1) << t.everything();
  EXPECT_TRUE(fileContains(t.schedLog(0), "Resources for step " + step + " from " + t.host(2) +
                                              ", which is not the central manager of cluster beta; refused."))
      << t.everything();
  EXPECT_TRUE(timed_out) << t.everything();
  EXPECT_TRUE(redispatched) << t.everything();
  EXPECT_FALSE(fileContains(t.schedLog(0), "All clusters are ready to start step " + step)) << t.everything();
}

// Alpha's central manager (played by the test from its machine: the real
// one is stopped) has the job copied to both members and gives their maps;
// its dispatch then names none of them: each member's central manager is
// told its copy is removed (176) and the step starts at once on alpha's
// own machine.
TEST_F(ScaleAcrossThreeClusters, ADispatchNamingNoClusterRemovesTheCopiesAndStartsAtHome) {
  ThreeClusters t(300, true);
  ASSERT_TRUE(t.ok) << t.why;
  ASSERT_TRUE(t.start()) << t.everything();
  const int alpha_cm = t.daemon(0, "Varn_negotiator");
  ASSERT_GT(alpha_cm, 0) << t.everything();
  ASSERT_EQ(::kill(alpha_cm, SIGSTOP), 0);
  std::string out;
  const int submitted = t.submit(kAcrossJob, out);
  const std::string step = t.host(0) + ".1.0", job = t.host(0) + ".1";
  const bool queued = submitted == 0 && waitFor([&] {
    return fileContains(t.schedLog(0), "JOB_NEW: Job " + job + " queued to CM.");
  }, 120000);
  int distributed = -100, maps[kClusters] = {-100, -100, -100}, dispatched = -100;
  bool copied = false;
  if (queued) {
    distributed = asCentralManager(t, 0, DistributeJobCmd, false, [&](VnStream& s) {
      string id = job.c_str();
      Vector<string> list(0, 5);
      for (const char* c : {"beta", "gamma"}) list.insert(string(c));
      StringArrayElement e(list);
      return s.route(id) && Element::route_encode(s, &e) != 0;
    });
    for (int i : {1, 2})
      maps[i] = asCentralManager(t, 0, SendJobMapCmd, false, [&](VnStream& s) {
        string cluster = kClusterNames[i], id = job.c_str();
        int job_map = 0, cred_map = 0;
        return s.route(cluster) && s.route(id) && s.route(job_map) && s.route(cred_map);
      });
    copied = waitFor([&] {
      return fileContains(t.cmLog(1), "Step " + step + " is a copy of cluster alpha's") &&
             fileContains(t.cmLog(2), "Step " + step + " is a copy of cluster alpha's");
    }, 120000);
    VxStep* home = stepCopy(step, 1700000400, {t.host(0)});
    if (copied)
      dispatched = asCentralManager(t, 0, ScaleAcrossDispatchTx, false, [&](VnStream& s) {
        string id = step.c_str();
        Vector<string> none(0, 5);
        return s.route(id) && none.route(s) && Element::route_encode(s, home);
      });
    home->rel_ref("dispatch");
  }
  bool removed = dispatched == 1 && waitFor([&] {
    return fileContains(t.cmLog(1), "Copy of step " + step + " removed by cluster alpha.") &&
           fileContains(t.cmLog(2), "Copy of step " + step + " removed by cluster alpha.");
  }, 120000);
  const bool started = dispatched == 1 && waitFor([&] {
    return fileContains(t.startLog(0), "JOB_START: Step " + step + " (dispatched at");
  }, 120000);
  ::kill(alpha_cm, SIGCONT);
  ASSERT_EQ(submitted, 0) << out;
  ASSERT_TRUE(queued) << t.everything();
  EXPECT_EQ(distributed, 0) << t.everything();
  EXPECT_EQ(maps[1], 1) << t.everything();
  EXPECT_EQ(maps[2], 1) << t.everything();
  ASSERT_TRUE(copied) << t.everything();
  EXPECT_EQ(dispatched, 1) << t.everything();
  for (const char* c : {"beta", "gamma"})
    EXPECT_TRUE(fileContains(t.schedLog(0), "Sending REMOVED status to cluster " + std::string(c) + " for step " + step +
                                                "."))
        << c << t.everything();
  EXPECT_TRUE(removed) << t.everything();
  EXPECT_TRUE(started) << t.everything();
  EXPECT_EQ(firstMatch(t.schedLog(0), "Added destination machines (.*) for step " + quoted(step) + "\\."),
            t.host(0));
}

// The node daemon of the member whose machine is not the master's is
// killed (SIGKILL) while the step runs: its master starts it again, it
// takes the step back from its starter although the step names the other
// member's machine, alpha's order to complete the step reaches it, and
// the step completes at alpha and on that machine.
TEST_F(ScaleAcrossThreeClusters, AMembersNodeDaemonKilledWhileTheStepRunsComesBackAndTheStepCompletes) {
  ThreeClusters t(300);
  ASSERT_TRUE(t.ok) << t.why;
  ASSERT_TRUE(t.start()) << t.everything();
  std::string out, job = kAcrossJob;
  job.replace(job.find("hostname"), 8, "sleep 30");
  ASSERT_EQ(t.submit(job, out), 0) << out;
  const std::string step = t.host(0) + ".1.0";
  ASSERT_TRUE(waitFor([&] { return stepChangedTo(t, step, "RUNNING"); }, 180000)) << t.everything();
  const std::string dest = firstMatch(t.schedLog(0), "Added destination machines (.*) for step " + quoted(step) + "\\.");
  const int other = dest.rfind(t.host(1), 0) == 0 ? 2 : 1;
  const int startd = t.daemon(other, "Varn_startd");
  ASSERT_GT(startd, 0) << t.everything();
  ASSERT_EQ(::kill(startd, SIGKILL), 0);
  const std::string name = kClusterNames[other];
  EXPECT_TRUE(waitFor([&] {
    return fileContains(t.startLog(other), "SendJob: The starter ") &&
           fileContains(t.startLog(other), " sent step " + step + ".");
  }, 180000))
      << name << t.everything();
  EXPECT_TRUE(waitFor([&] { return stepChangedTo(t, step, "COMPLETED|VACATED|REMOVED"); }, 300000)) << t.everything();
  EXPECT_TRUE(stepChangedTo(t, step, "COMPLETED")) << t.everything();
  // Alpha's order to complete reached the member: its starter ended the
  // step there, and alpha did not have to give the machine up.
  EXPECT_TRUE(waitFor([&] {
    return fileContains(t.startLog(other), "Step " + step + " status COMPLETED from its starter.");
  }, 120000))
      << name << t.everything();
  EXPECT_FALSE(fileContains(t.schedLog(0), "the machine is taken as unreachable")) << t.everything();
}
