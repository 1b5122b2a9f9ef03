// The run policy on the node: the decision table (node state x SUSPEND,
// CONTINUE, VACATE, KILL values -> action, and which expressions are asked),
// the table's evaluation on a tick against stand-in starters that record
// the signals they get (suspend, continue, vacate, kill, force, the pending
// verification, a suspended node, an expression that cannot be evaluated),
// the node-wide drain, flush, suspend and resume, and stopping and resuming
// a step through its freezer group (a freezer folder in a temp dir).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lib/config/VnConfig.h"
#include "lib/log/dprintfx.h"
#include "lib/model/Credential.h"
#include "lib/model/Job.h"
#include "lib/model/VnRunpolicy.h"
#include "lib/process/LocalMailer.h"
#include "lib/trans/MachineQueueTable.h"
#include "startd/core/Startd.h"
#include "startd/machine/StartdMachine.h"
#include "startd/core/StartdStep.h"
#include "startd/starters/StarterTable.h"
#include "startd/tests/FakeManager.h"
#include "tests/harness/Harness.h"

using namespace startd;

namespace fs = std::filesystem;

namespace {

using PA = StartdStep::PolicyAction;
constexpr int S = StartdMachine::SUSPEND_EXPR, C = StartdMachine::CONTINUE_EXPR, V = StartdMachine::VACATE_EXPR,
              K = StartdMachine::KILL_EXPR;

TEST(RunPolicy, DecisionTable) {
  // Expression values: 1 true, 0 false, -1 cannot be evaluated.
  struct Case {
    const char* name;
    int state, seconds;
    int s, c, v, k;
    PA action;
    std::vector<int> asked;  // in this order
  };
  const int R = StartdStep::RUNNING, SU = StartdStep::SUSPENDED, VA = StartdStep::VACATING,
            T = StartdStep::TERMINATING;
  const std::vector<Case> cases = {
      {"running, SUSPEND true", R, 0, 1, 1, 1, 1, PA::POLICY_SUSPEND, {S}},
      {"running, SUSPEND false", R, 0, 0, 1, 1, 1, PA::POLICY_NONE, {S}},
      {"running, SUSPEND unreadable", R, 0, -1, 1, 1, 1, PA::POLICY_NONE, {S}},
      {"suspended, VACATE true wins over CONTINUE", SU, 0, 1, 1, 1, 1, PA::POLICY_VACATE, {V}},
      {"suspended, CONTINUE true", SU, 0, 1, 1, 0, 1, PA::POLICY_CONTINUE, {V, C}},
      {"suspended, both false", SU, 0, 1, 0, 0, 1, PA::POLICY_NONE, {V, C}},
      {"suspended, VACATE unreadable", SU, 0, 1, 1, -1, 1, PA::POLICY_CONTINUE, {V, C}},
      {"vacating, KILL true", VA, 0, 1, 1, 1, 1, PA::POLICY_KILL, {K}},
      {"vacating, KILL false", VA, 0, 1, 1, 1, 0, PA::POLICY_NONE, {K}},
      {"terminating 241 s", T, 241, 1, 1, 1, 1, PA::POLICY_FORCE, {}},
      {"terminating 240 s", T, 240, 1, 1, 1, 1, PA::POLICY_NONE, {}},
      {"pending", StartdStep::PENDING, 9999, 1, 1, 1, 1, PA::POLICY_NONE, {}},
      {"recovering", StartdStep::RECOVERING, 9999, 1, 1, 1, 1, PA::POLICY_NONE, {}},
      {"completed", StartdStep::COMPLETED, 9999, 1, 1, 1, 1, PA::POLICY_NONE, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> asked;
    int values[4];
    values[S] = c.s;
    values[C] = c.c;
    values[V] = c.v;
    values[K] = c.k;
    PA a = StartdStep::policyAction(c.state, c.seconds, [&](int which) {
      asked.push_back(which);
      return values[which];
    });
    EXPECT_EQ(a, c.action);
    EXPECT_EQ(asked, c.asked);
  }
}

// A stand-in starter: a child that writes every signal it gets (one byte)
// to a pipe; it can burn some CPU time first.
struct FakeStarter {
  pid_t pid = -1;
  int rd = -1;
  explicit FakeStarter(int burn_ms = 0) {
    int p[2];
    if (pipe(p) != 0) return;
    pid = fork();
    if (pid == 0) {
      static int wfd;
      wfd = p[1];
      close(p[0]);
      struct sigaction sa {};
      sa.sa_handler = [](int sig) {
        char c = char(sig);
        (void)!write(wfd, &c, 1);
      };
      for (int sig : {SIGUSR1, SIGUSR2, SIGCONT, SIGQUIT, SIGTSTP, SIGINT}) sigaction(sig, &sa, nullptr);
      for (clock_t until = clock() + clock_t(burn_ms) * CLOCKS_PER_SEC / 1000; clock() < until;) {
      }
      char c = 'r';
      (void)!write(wfd, &c, 1);
      for (;;) pause();
    }
    close(p[1]);
    rd = p[0];
    char c = 0;
    (void)!read(rd, &c, 1);  // it is ready
  }
  // The signals received so far (waits up to `ms` for the first).
  std::vector<int> signals(int ms = 5000) {
    std::vector<int> out;
    struct pollfd pf {rd, POLLIN, 0};
    while (poll(&pf, 1, out.empty() ? ms : 200) > 0) {
      char buf[16];
      ssize_t n = read(rd, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) out.push_back(buf[i]);
    }
    return out;
  }
  ~FakeStarter() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (rd >= 0) close(rd);
  }
};

class RunPolicyTable : public ::testing::Test {
 protected:
  void SetUp() override {
    std::unique_ptr<VnError> err = cfg.readClusterText("VARN_ADMIN = root\n", "RunPolicy.cfg");
    ASSERT_EQ(err, nullptr);
    VnNetProcess::theConfig = &cfg;
    sd.hostname = "node1";
    sd.local_machine = new StartdMachine("node1");
    sd.local_machine->get_ref("RunPolicyTable");
    sd.local_machine->configureRunpolicy(8, "");
    sd.execute_dir = dir.path();
    LocalMailer::setMailFolder(dir.file("mail").c_str());
    StartdStep::statusSender = [this](StartdStep& s) { reports.push_back(s.stepId()); };
    dprintf_set_debug_flags(D_FULLDEBUG | D_DAEMON);
  }
  void TearDown() override {
    // Outbound orders end their transactions on the daemon's semaphore from
    // their queue's thread: end the queues before the daemon goes.
    MachineQueueTable::shutdownAll(2000);
    StartdStep::statusSender = nullptr;
    LocalMailer::setMailFolder("");
    VnNetProcess::theConfig = nullptr;
    dprintf_set_debug_flags(0);
    for (StartdStep* s : added) {
      s->StarterPid = 0;
      sd.Starters.removeEntry(s);
    }
    for (Job* j : jobs) j->rel_ref("RunPolicyTable");
  }

  // A step in the table with node state `state` and a stand-in starter.
  StartdStep* step(const std::string& id, int state, FakeStarter* starter) {
    Job* j = new Job();
    j->get_ref("RunPolicyTable");
    jobs.push_back(j);
    j->schedd_host = "sched1";
    auto* c = new Credential();
    c->user_name = "varnuser1";
    c->uid = 4001;
    j->credential(*c);
    auto* s = new StartdStep(0);
    s->step_id = id.c_str();
    auto* vars = new StepVars();
    vars->job_class = "small";
    s->setStepVars(vars);
    auto* st = new Status();
    st->machine_name = "node1";
    s->addMachineStatus(*sd.local_machine, st);
    j->addStep(s);
    EXPECT_EQ(s->initialize(), 0);
    s->status_state = Status::STATE_RUNNING;
    sd.Starters.addEntry(s);
    added.push_back(s);
    s->change_state(state);
    s->StarterPid = starter ? starter->pid : 0;
    return s;
  }
  void policy(const std::string& s, const std::string& c, const std::string& v, const std::string& k) {
    sd.local_machine->setPolicyExpressions(s, c, v, k);
  }
  int mails() {
    int n = 0;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir.file("mail"), ec)) n += e.path().filename().string().rfind("mail.", 0) == 0;
    return n;
  }

  harness::TempDir dir;
  VnConfig cfg;
  Startd sd;
  std::vector<Job*> jobs;
  std::vector<StartdStep*> added;
  std::vector<std::string> reports;
};

TEST_F(RunPolicyTable, EachTickActsOnTheStepsByTheirStateAndThePolicy) {
  FakeStarter run, sus, vac, term;
  policy("TRUE", "FALSE", "FALSE", "TRUE");
  StartdStep* r = step("node1.1.0", StartdStep::RUNNING, &run);
  StartdStep* su = step("node1.2.0", StartdStep::SUSPENDED, &sus);
  StartdStep* va = step("node1.3.0", StartdStep::VACATING, &vac);
  StartdStep* te = step("node1.4.0", StartdStep::TERMINATING, &term);
  StartdStep* none = step("node1.5.0", StartdStep::RUNNING, nullptr);
  te->StateTimer = int(time(nullptr)) - 241;
  dprintf_capture_begin();
  sd.Starters.evaluate_situation();
  std::string log = dprintf_capture_end();
  EXPECT_EQ(run.signals(), std::vector<int>{SIGUSR1});
  EXPECT_EQ(r->State, StartdStep::SUSPENDED);
  EXPECT_EQ(vac.signals(), std::vector<int>{SIGQUIT}) << "KILL true: killed as not OK";
  EXPECT_EQ(va->State, StartdStep::TERMINATING);
  EXPECT_EQ(va->Flags & 0x800, 0) << "cleared before the kill";
  EXPECT_EQ(term.signals(1000), std::vector<int>{}) << "SIGKILL cannot be caught: the child is gone";
  EXPECT_EQ(waitpid(term.pid, nullptr, WNOHANG), term.pid);
  term.pid = -1;
  EXPECT_TRUE(log.find("Forcing job node1.4.0\n") != std::string::npos) << log;
  EXPECT_TRUE(sus.signals(300).empty()) << "VACATE and CONTINUE false";
  EXPECT_EQ(su->State, StartdStep::SUSPENDED);
  EXPECT_EQ(none->State, StartdStep::RUNNING) << "a step without a starter is not examined";

  // CONTINUE true: the suspended ones continue; VACATE true takes precedence.
  policy("FALSE", "TRUE", "FALSE", "FALSE");
  sd.Starters.evaluate_situation();
  EXPECT_EQ(run.signals(), std::vector<int>{SIGCONT});
  EXPECT_EQ(sus.signals(), std::vector<int>{SIGCONT});
  EXPECT_EQ(r->State, StartdStep::RUNNING);
  policy("FALSE", "TRUE", "TRUE", "FALSE");
  su->change_state(StartdStep::SUSPENDED);
  sd.Starters.evaluate_situation();
  EXPECT_EQ(sus.signals(), std::vector<int>{SIGUSR2}) << "checkpointed and vacated";
  EXPECT_EQ(su->State, StartdStep::VACATING);
  EXPECT_EQ(su->Flags & 0x1000, 0);
}

TEST_F(RunPolicyTable, ASuspendedNodeEvaluatesNothingUntilItIsResumed) {
  FakeStarter run;
  policy("TRUE", "FALSE", "FALSE", "FALSE");
  StartdStep* r = step("node1.1.0", StartdStep::RUNNING, &run);
  sd.Starters.global_state = 0x400;
  sd.Starters.evaluate_situation();
  EXPECT_TRUE(run.signals(300).empty());
  EXPECT_EQ(r->State, StartdStep::RUNNING);
  // The resume evaluates at once: SUSPEND is still true.
  sd.Starters.resume();
  EXPECT_EQ(sd.Starters.global_state, 0u);
  std::vector<int> got = run.signals();
  EXPECT_EQ(std::set<int>(got.begin(), got.end()), (std::set<int>{SIGCONT, SIGUSR1}));
  EXPECT_EQ(r->State, StartdStep::SUSPENDED);
}

TEST_F(RunPolicyTable, APendingStepIsVerifiedAfterFiveMinutesAndThenAgainOnlyAfterFiveMore) {
  FakeStarter st;
  StartdStep* p = step("node1.7.0", StartdStep::PENDING, &st);
  p->Flags |= 0x2000;  // its starter has taken it
  StartdStep* nostarter = step("node1.8.0", StartdStep::PENDING, nullptr);
  const int now = int(time(nullptr));
  p->StateTimer = now - 301;
  p->PendingStateTimer = 0;
  nostarter->StateTimer = now - 1000;
  dprintf_capture_begin();
  sd.Starters.evaluate_situation();
  std::string log = dprintf_capture_end();
  EXPECT_EQ(reports, std::vector<std::string>{"node1.7.0"}) << log;
  EXPECT_TRUE(log.find("Setting PendingStateTimer to " + std::to_string(now - 301) + " for step node1.7.0.\n") !=
              std::string::npos)
      << log;
  EXPECT_TRUE(log.find("Job step node1.7.0 has been in pending state for more than 5 minutes. Verifying state with "
                       "schedd.\n") != std::string::npos);
  EXPECT_TRUE(log.find("Step node1.7.0 found in pending state, verifying status with schedd.\n") != std::string::npos);
  EXPECT_GE(p->PendingStateTimer, now);
  sd.Starters.evaluate_situation();
  EXPECT_EQ(reports.size(), 1u) << "examined again only after another 300 seconds";
  // The state timer moving forward restarts the wait from it.
  p->PendingStateTimer = now - 400;
  p->StateTimer = now - 10;
  sd.Starters.evaluate_situation();
  EXPECT_EQ(reports.size(), 1u);
  EXPECT_EQ(p->PendingStateTimer, now - 10);
  EXPECT_TRUE(st.signals(200).empty());
}


// A starter that has not taken its step at the five-minute mark hangs
// before it ever reached the node daemon: it is ended (its end vacates the
// step), not verified again every five minutes for good.  Before that mark
// it is left alone.
TEST_F(RunPolicyTable, AStarterThatNeverTookItsStepIsEndedAtTheFiveMinuteMark) {
  FakeStarter young, stuck;
  StartdStep* y = step("node1.7.0", StartdStep::PENDING, &young);
  StartdStep* s = step("node1.8.0", StartdStep::PENDING, &stuck);
  const int now = int(time(nullptr));
  y->StateTimer = now - 200;
  s->StateTimer = now - 301;
  dprintf_capture_begin();
  sd.Starters.evaluate_situation();
  std::string log = dprintf_capture_end();
  EXPECT_TRUE(reports.empty()) << "neither is verified with the job-queue daemon";
  EXPECT_TRUE(log.find("Step node1.8.0: the starter " + std::to_string(stuck.pid) +
                       " has not taken the step in 5 minutes and is ended.\n") != std::string::npos)
      << log;
  EXPECT_EQ(stuck.signals(1000), std::vector<int>{}) << "SIGKILL cannot be caught: the child is gone";
  int ws = 0;
  EXPECT_EQ(waitpid(stuck.pid, &ws, 0), stuck.pid);
  EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == SIGKILL) << ws;
  stuck.pid = -1;
  EXPECT_TRUE(young.signals(300).empty());
  EXPECT_EQ(waitpid(young.pid, nullptr, WNOHANG), 0) << "the younger starter still runs";
  EXPECT_EQ(log.find("node1.7.0 has not taken"), std::string::npos) << log;
}

TEST_F(RunPolicyTable, AnExpressionThatCannotBeEvaluatedIsFalseAndReportedOncePerStep) {
  FakeStarter a, b;
  policy("NoSuchValue > 1", "FALSE", "FALSE", "FALSE");
  StartdStep* sa = step("node1.1.0", StartdStep::RUNNING, &a);
  step("node1.2.0", StartdStep::RUNNING, &b);
  dprintf_capture_begin();
  sd.Starters.evaluate_situation();
  sd.Starters.evaluate_situation();
  std::string log = dprintf_capture_end();
  size_t n = 0;
  for (size_t at = log.find("Can't evaluate machine boolean \"SUSPEND\"\n"); at != std::string::npos;
       at = log.find("Can't evaluate machine boolean \"SUSPEND\"\n", at + 1))
    ++n;
  EXPECT_EQ(n, 2u) << log;
  EXPECT_EQ(mails(), 2);
  EXPECT_EQ(sa->State, StartdStep::RUNNING);
  EXPECT_TRUE(a.signals(200).empty());
}

TEST_F(RunPolicyTable, NodeSuspendStopsEveryStepAndResumeContinuesThem) {
  FakeStarter a, b;
  StartdStep* sa = step("node1.1.0", StartdStep::RUNNING, &a);
  StartdStep* sb = step("node1.2.0", StartdStep::RUNNING, &b);
  StartdStep* none = step("node1.3.0", StartdStep::RUNNING, nullptr);
  sd.Starters.suspend();
  EXPECT_EQ(sd.Starters.global_state, 0x400u);
  EXPECT_EQ(a.signals(), std::vector<int>{SIGUSR1});
  EXPECT_EQ(b.signals(), std::vector<int>{SIGUSR1});
  EXPECT_EQ(sa->State, StartdStep::SUSPENDED);
  EXPECT_EQ(sb->State, StartdStep::SUSPENDED);
  EXPECT_EQ(none->State, StartdStep::RUNNING);
  std::string state;
  sd.Starters.getGlobalStateInfo(state);
  EXPECT_EQ(state, "Suspend");
  sd.Starters.resume();
  EXPECT_EQ(a.signals(), std::vector<int>{SIGCONT});
  EXPECT_EQ(b.signals(), std::vector<int>{SIGCONT});
  EXPECT_EQ(sa->State, StartdStep::RUNNING);
  EXPECT_EQ(sd.Starters.global_state, 0u);
}

// The CPU seconds (user and system) of a step's starter as last measured.
double starterCpu(StartdStep* s) {
  const Rusage& r = s->_dispatch_usage->starter_rusage;
  return double(r.ru_utime_sec + r.ru_stime_sec) + double(r.ru_utime_usec + r.ru_stime_usec) / 1e6;
}

TEST_F(RunPolicyTable, FlushMeasuresTheStepsAndVacatesEachWithSigusr2) {
  FakeStarter a(300);
  StartdStep* sa = step("node1.1.0", StartdStep::RUNNING, &a);
  ASSERT_EQ(starterCpu(sa), 0.0);
  sd.Starters.flush();
  EXPECT_GE(starterCpu(sa), 0.2) << "the usage up to the flush was measured before the vacate";
  EXPECT_EQ(sd.Starters.global_state, 0x100u);
  EXPECT_EQ(a.signals(), std::vector<int>{SIGUSR2});
  EXPECT_EQ(sa->State, StartdStep::VACATING);
  sd.Starters.flush();  // carried out again
  EXPECT_EQ(a.signals(), std::vector<int>{SIGUSR2});
}

TEST_F(RunPolicyTable, AFlushedCheckpointableParallelStepIsLeftToItsJobQueueDaemon) {
  ASSERT_TRUE(harness::mungeRunning());
  // The stand-in starters are forked before the fake daemon's threads run:
  // a child forked beside them cannot be relied on to take its signals in
  // the sanitizer builds.
  FakeStarter serial, nockpt, par;
  FakeManager schedd;
  ASSERT_GT(schedd.port(), 0);
  VnConfig::this_cluster->schedd_stream_port = schedd.port();
  // A serial step is vacated whether it checkpoints or not, a parallel one
  // that does not checkpoint too.
  StartdStep* a = step("node1.1.0", StartdStep::RUNNING, &serial);
  a->step_vars->checkpoint = StepVars::CHECKPOINT_YES;
  StartdStep* b = step("node1.2.0", StartdStep::RUNNING, &nockpt);
  b->parallel_type = Step::PARALLEL;
  StartdStep* p = step("node1.3.0", StartdStep::RUNNING, &par);
  p->parallel_type = Step::PARALLEL;
  p->step_vars->checkpoint = StepVars::CHECKPOINT_INTERVAL;
  p->schedd_host = "127.0.0.1";
  dprintf_capture_begin();
  sd.Starters.flush();
  std::string log = dprintf_capture_end();
  EXPECT_EQ(serial.signals(), std::vector<int>{SIGUSR2});
  EXPECT_EQ(nockpt.signals(), std::vector<int>{SIGUSR2});
  EXPECT_EQ(a->State, StartdStep::VACATING);
  EXPECT_NE(log.find("Called ckpt_and_vacate_order() for step node1.1.0.\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Sending CKPT_AND_FLUSH order for step node1.3.0 to schedd on 127.0.0.1.\n"),
            std::string::npos)
      << log;
  ASSERT_TRUE(harness::waitFor([&] { return !schedd.ckptOrders().empty(); }));
  std::vector<DecodedCkptOrder> got = schedd.ckptOrders();
  ASSERT_EQ(got.size(), 1u);
  const DecodedCkptOrder& o = got[0];
  EXPECT_EQ(o.step_id, "node1.3.0");
  EXPECT_EQ(o.cmd_type, CmdParms::CMD_FROM_STARTD);
  EXPECT_EQ(o.command, 94);
  EXPECT_EQ(o.type, CkptParms::CKPT_AND_FLUSH);
  EXPECT_EQ(o.wait, CkptParms::NO_WAIT);
  EXPECT_EQ(o.api_host, "node1");
  EXPECT_EQ(o.api_port, -1);
  EXPECT_EQ(o.hard, 0);
  EXPECT_EQ(o.soft, 0);
  EXPECT_TRUE(par.signals(300).empty()) << "the job-queue daemon ends it";
  EXPECT_EQ(p->State, StartdStep::RUNNING);
}

TEST_F(RunPolicyTable, ACheckpointAndFlushOrderThatCannotBeDeliveredVacatesTheStep) {
  ASSERT_TRUE(harness::mungeRunning());
  int closed;
  {
    FakeManager gone;  // a port nobody listens on any more
    closed = gone.port();
  }
  VnConfig::this_cluster->schedd_stream_port = closed;
  FakeStarter far, nowhere;
  StartdStep* f = step("node1.1.0", StartdStep::RUNNING, &far);
  StartdStep* n = step("node1.2.0", StartdStep::RUNNING, &nowhere);
  for (StartdStep* s : {f, n}) {
    s->parallel_type = Step::PARALLEL;
    s->step_vars->checkpoint = StepVars::CHECKPOINT_YES;
  }
  f->schedd_host = "127.0.0.1";
  n->schedd_host = "";
  // Asked by the run policy (VACATE true for a suspended step) as by a
  // flush: with no job-queue daemon at all the step is vacated at once, an
  // order that is not delivered vacates it once the retries are spent.
  n->ckpt_and_vacate_order();
  EXPECT_EQ(nowhere.signals(), std::vector<int>{SIGTSTP});
  f->ckpt_and_vacate_order();
  EXPECT_EQ(far.signals(30000), std::vector<int>{SIGTSTP});
  // The vacate ran on the order's queue thread: once the queue has ended,
  // its state change is seen here.
  MachineQueueTable::shutdownAll(2000);
  EXPECT_EQ(f->State, StartdStep::VACATING);
}

TEST_F(RunPolicyTable, VacateAllMeasuresTheStepsAndVacatesEachWithSigtstp) {
  sd.Starters.vacateAll();  // an empty table: nothing
  FakeStarter a(300), b;
  StartdStep* sa = step("node1.1.0", StartdStep::RUNNING, &a);
  StartdStep* sb = step("node1.2.0", StartdStep::SUSPENDED, &b);
  dprintf_capture_begin();
  sd.Starters.vacateAll();
  std::string log = dprintf_capture_end();
  EXPECT_NE(log.find("Vacating all jobs\n"), std::string::npos) << log;
  EXPECT_GE(starterCpu(sa), 0.2);
  EXPECT_EQ(a.signals(), std::vector<int>{SIGTSTP});
  EXPECT_EQ(b.signals(), std::vector<int>{SIGTSTP});
  EXPECT_EQ(sa->State, StartdStep::VACATING);
  EXPECT_EQ(sb->State, StartdStep::VACATING);
}

TEST_F(RunPolicyTable, DrainStates) {
  dprintf_capture_begin();
  sd.Starters.drain(StarterTable::OTHERS);
  sd.Starters.drain(StarterTable::OTHERS);
  std::string log = dprintf_capture_end();
  EXPECT_EQ(sd.Starters.global_state, 0x200u);
  EXPECT_TRUE(log.find("Got DRAIN command.\n") != std::string::npos) << log;
  EXPECT_TRUE(log.find("Already drained. DRAIN command ignored.\n") != std::string::npos) << log;
  sd.Starters.resume();
  EXPECT_EQ(sd.Starters.global_state, 0u);

  // A switch-table drain: with no bad adapter and the cluster draining on
  // such errors nothing changes; without that setting the node drains.
  sd.settings.drain_on_switch_table_error = true;
  dprintf_capture_begin();
  sd.Starters.drain(StarterTable::SWTBL_ERROR);
  log = dprintf_capture_end();
  EXPECT_TRUE(log.find("Got DRAIN command due to switch table unload error.\n") != std::string::npos) << log;
  EXPECT_EQ(sd.Starters.global_state, 0u);
  sd.settings.drain_on_switch_table_error = false;
  sd.Starters.drain(StarterTable::SWTBL_ERROR);
  EXPECT_EQ(sd.Starters.global_state, 0x2200u);
  // Adapter recovery resumes only a node drained for that error alone.
  sd.Starters.flush();
  sd.Starters.resumeStartdOnAdapterRecovery(true);
  EXPECT_EQ(sd.Starters.global_state, 0x2300u);
  sd.Starters.global_state = 0x2200;
  sd.Starters.resumeStartdOnAdapterRecovery(false);
  EXPECT_EQ(sd.Starters.global_state, 0x2200u);
  sd.Starters.resumeStartdOnAdapterRecovery(true);
  EXPECT_EQ(sd.Starters.global_state, 0u);
  // An ordinary drain clears the switch-table mark; resumeStartdOnDrain
  // clears only the drain marks.
  sd.Starters.global_state = 0x2200;
  sd.Starters.drain(StarterTable::OTHERS);
  EXPECT_EQ(sd.Starters.global_state, 0x200u) << "already drained, the switch-table mark cleared";
  sd.Starters.global_state = 0x2000 | 0x400;
  sd.Starters.drain(StarterTable::OTHERS);
  EXPECT_EQ(sd.Starters.global_state, 0x600u);
  sd.Starters.resumeStartdOnDrain();
  EXPECT_EQ(sd.Starters.global_state, 0x400u);
}

TEST_F(RunPolicyTable, APreemptedStepGivesItsStartersBackUntilItResumes) {
  StartdStep* s = step("node1.1.0", StartdStep::RUNNING, nullptr);
  VnRunpolicy* p = sd.local_machine->ensureRunpolicy();
  auto used = [&] {
    VnRunclass* rc = p->get_runclass(string("small"));
    return rc ? rc->used_starters : -1;
  };
  ASSERT_EQ(p->starters_in_use, 1);
  ASSERT_EQ(used(), 1);
  Status st;
  st.state = Status::STATE_PREEMPTED;
  s->receive_status(st);
  EXPECT_EQ(p->starters_in_use, 0);
  EXPECT_EQ(used(), 0);
  s->receive_status(st);  // still preempted: nothing more
  EXPECT_EQ(p->starters_in_use, 0);
  st.state = Status::STATE_RUNNING;
  s->receive_status(st);
  EXPECT_EQ(p->starters_in_use, 1);
  EXPECT_EQ(used(), 1);
  // Preempted again and then removed: nothing is given back twice.
  st.state = Status::STATE_PREEMPTED;
  s->receive_status(st);
  EXPECT_EQ(p->starters_in_use, 0);
  added.clear();
  s->StarterPid = 0;
  sd.Starters.removeEntry(s);
  EXPECT_EQ(p->starters_in_use, 0);
  EXPECT_EQ(used(), -1) << "the class made for the step went with it";
}

// Stopping and resuming through a freezer group: a folder in a temp dir
// stands for the freezer hierarchy.
class StopResume : public RunPolicyTable {
 protected:
  void SetUp() override {
    RunPolicyTable::SetUp();
    sd.process_tracking = true;
    sd.vn_freezer_dir = dir.file("freezer");
    sd.the_startd_pid = "4242";
  }
  std::string group(int starter) { return dir.file("freezer") + "/4242/" + std::to_string(starter); }
  void makeGroup(int starter) {
    fs::create_directories(group(starter));
    std::ofstream(group(starter) + "/freezer.state") << "THAWED\n";
  }
  std::string state(int starter) { return harness::readFile(group(starter) + "/freezer.state"); }
};

TEST_F(StopResume, StopFreezesResumeThawsAndAStoppedStepIsNotStoppedTwice) {
  FakeStarter a;
  StartdStep* s = step("node1.1.0", StartdStep::RUNNING, &a);
  makeGroup(a.pid);
  EXPECT_EQ(s->stop(), StartdStep::SUCCESS);
  EXPECT_EQ(state(a.pid), "FROZEN\n");
  EXPECT_EQ(s->_stopped, 1);
  EXPECT_EQ(s->time_slice_counter, 1);
  EXPECT_EQ(s->State, StartdStep::RUNNING) << "the starter's report moves the node state";
  std::ofstream(group(a.pid) + "/freezer.state") << "untouched\n";
  dprintf_capture_begin();
  EXPECT_EQ(s->stop(), StartdStep::SUCCESS);
  std::string log = dprintf_capture_end();
  EXPECT_TRUE(log.find("Step node1.1.0 is already stopped.\n") != std::string::npos) << log;
  EXPECT_EQ(state(a.pid), "untouched\n");
  EXPECT_EQ(s->time_slice_counter, 1);
  EXPECT_EQ(s->resume(), StartdStep::SUCCESS);
  EXPECT_EQ(state(a.pid), "THAWED\n");
  EXPECT_EQ(s->_stopped, 0);
  EXPECT_EQ(mails(), 0);
}

TEST_F(StopResume, AFreezeThatFailsIsMailedAndAThawThatFailsLeavesTheStepStopped) {
  FakeStarter a;
  StartdStep* s = step("node1.1.0", StartdStep::RUNNING, &a);
  // No group for the starter: the freezer cannot be written.  The mail
  // carries the end of the daemon's log.
  ASSERT_EQ(dprintf_open_log(dir.file("StartLog").c_str(), 0, 1), 0);
  EXPECT_EQ(s->stop(), StartdStep::FAIL_KE);
  dprintf_close_log();
  EXPECT_EQ(s->_stopped, 1);
  ASSERT_EQ(mails(), 1);
  std::string mail;
  for (auto& e : fs::directory_iterator(dir.file("mail"))) mail = harness::readFile(e.path());
  EXPECT_TRUE(mail.find("Subject: Varnock Problem\n") != std::string::npos) << mail;
  EXPECT_TRUE(mail.find("Step node1.1.0 encountered an error during suspension on machine node1. Depending on the "
                        "severity of this error the step may fail to restart during resume.\n") != std::string::npos)
      << mail;
  EXPECT_TRUE(mail.find("The process tracking kernel extension was unable to stop\nthe job step's processes.\n") !=
              std::string::npos);
  const size_t tail = mail.find("lines of the \"" + dir.file("StartLog") + "\" logfile follow: *****\n");
  ASSERT_NE(tail, std::string::npos) << mail;
  EXPECT_NE(mail.find("stop: Starter " + std::to_string(a.pid) + " step Id node1.1.0 \n", tail), std::string::npos)
      << mail;
  EXPECT_EQ(s->resume(), StartdStep::FAIL_KE);
  EXPECT_EQ(s->_stopped, 1);
  EXPECT_EQ(mails(), 2);
  // Once the group is there the resume succeeds.
  makeGroup(a.pid);
  std::ofstream(group(a.pid) + "/freezer.state") << "FROZEN\n";
  EXPECT_EQ(s->resume(), StartdStep::SUCCESS);
  EXPECT_EQ(state(a.pid), "THAWED\n");
}

TEST_F(StopResume, AVacatingStepDefersTheFreezeAndItsResumeLeavesTheProcessesAlone) {
  FakeStarter a;
  StartdStep* s = step("node1.1.0", StartdStep::VACATING, &a);
  makeGroup(a.pid);
  EXPECT_EQ(s->stop(), StartdStep::SUCCESS);
  EXPECT_EQ(s->_needs_to_be_stopped, 1);
  EXPECT_EQ(s->_stopped, 1);
  EXPECT_EQ(state(a.pid), "THAWED\n");
  std::ofstream(group(a.pid) + "/freezer.state") << "left\n";
  EXPECT_EQ(s->resume(), StartdStep::SUCCESS);
  EXPECT_EQ(state(a.pid), "left\n");
}

TEST_F(StopResume, PreemptBeforeReadyIsPendingAndAnUnpreemptWithdrawsIt) {
  FakeStarter a;
  StartdStep* s = step("node1.1.0", StartdStep::PENDING, &a);
  s->status_state = Status::STATE_PENDING;
  makeGroup(a.pid);
  EXPECT_EQ(s->preempt(), 0);
  EXPECT_TRUE(s->_pending_preempt);
  EXPECT_EQ(state(a.pid), "THAWED\n");
  EXPECT_EQ(s->unpreempt(), 0);
  EXPECT_FALSE(s->_pending_preempt);
  EXPECT_EQ(s->_stopped, 0);
  // Ended or ending steps are skipped.
  s->status_state = Status::STATE_COMPLETED;
  EXPECT_EQ(s->preempt(), 1);
  EXPECT_EQ(s->unpreempt(), 1);
  s->status_state = Status::STATE_RUNNING;
  s->change_state(StartdStep::TERMINATING);
  EXPECT_EQ(s->preempt(), 1);
  EXPECT_EQ(s->_stopped, 0);
  EXPECT_EQ(state(a.pid), "THAWED\n");
}

}  // namespace
