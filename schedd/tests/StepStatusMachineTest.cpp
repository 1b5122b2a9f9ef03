// The step status state machine as a table: for batch and interactive steps,
// every step state with every machine status, the step's next state, the
// reporting machine's next status and the work started (recorded by a
// StatusMachineRecorder instead of being done); then the transitions the
// machine makes itself (running, resuming, preempting), draining and the
// events for external schedulers.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "lib/model/Job.h"
#include "lib/model/Status.h"
#include "lib/model/Step.h"
#include "lib/model/StepVars.h"
#include "schedd/notices/JobStateChangeRmEvent.h"
#include "schedd/core/ScheddMachine.h"
#include "schedd/core/ScheddStep.h"
#include "schedd/core/StatusMachineRecorder.h"
#include "schedd/core/StepAccess.h"
#include "schedd/core/VxDaemon.h"
#include "schedd/core/VxJob.h"
#include "schedd/core/VxStep.h"

using namespace schedd;

namespace {

using S = Status;
using St = Step;

// Records the work the machine starts, and (when asked) its own step
// transitions, instead of doing them.
class MachineDaemon : public VxDaemon, public StatusMachineRecorder {
 public:
  // The daemon is not started: its timers stay still (a wakeup would
  // report its machine to managers it has no queues for).
  MachineDaemon() : VxDaemon(1) {
    context_timer.stop();
    ckpt_cleanup_timer.stop();
  }
  bool record(const char* call, ScheddStep*, int arg) override {
    std::string c = call;
    if (c == "queueStepStateEvent") {
      events.push_back(arg);
      return true;
    }
    if (c == "rejectStep") c += "(" + std::to_string(arg) + ")";
    if (c == "tellCM" || c == "notifyUser" || c == "terminateCoscheduleSteps")
      c += "(" + std::string(Step::stateName(arg)) + ")";
    calls.push_back(c);
    return true;
  }
  void markStepRunning(ScheddStep* ss) override {
    if (!record_own) return VxDaemon::markStepRunning(ss);
    calls.push_back("markStepRunning");
  }
  void resumeStep(ScheddStep* ss) override {
    if (!record_own) return VxDaemon::resumeStep(ss);
    calls.push_back("resumeStep");
  }
  void switchToPreempted(ScheddStep* ss) override {
    if (!record_own) return VxDaemon::switchToPreempted(ss);
    calls.push_back("switchToPreempted");
  }
  std::string callText() const {
    std::string t;
    for (const auto& c : calls) t += (t.empty() ? "" : " ") + c;
    return t;
  }
  bool record_own = true;
  std::vector<std::string> calls;
  std::vector<int> events;
};


MachineDaemon* daemon() {
  static MachineDaemon* d = new MachineDaemon();
  return d;
}

// A step of one job with `n` machines, each in `states[i]`; its wrapper.
struct Fixture {
  VxJob* job = nullptr;
  VxStep* step = nullptr;
  ScheddStep* ss = nullptr;

  Fixture(bool interactive, int step_state, const std::vector<int>& states, int step_flags = 0) {
    static int serial = 0;
    ++serial;
    job = static_cast<VxJob*>(VxJob::createVxJob());
    job->get_ref("test");
    job->schedd_host = "sm";
    job->job_number = serial;
    job->spool_number = serial;
    job->job_id = ("sm." + std::to_string(serial)).c_str();
    job->job_type = interactive ? Job::INTERACTIVE : Job::BATCH;
    step = static_cast<VxStep*>(VxStep::createVxStep());
    step->step_id = (std::string(job->job_id.c_str()) + ".0").c_str();
    step->state = static_cast<St::state_code>(step_state);
    auto* vars = new StepVars();
    vars->step_flags = step_flags;
    step->setStepVars(vars);
    job->steps.add(step);
    step->job(job);
    // Through the trees, so that the daemon counts the step by its state;
    // as a job read back from the spool, so that a step in (or entering) a
    // final state never ends its job under the test.
    daemon()->insertJob(job, 1);
    ss = daemon()->findStep(step->step_id, "test");
    // The machines come afterwards, as a start order brings them (an idle
    // step entering the tree forgets any it had).
    for (size_t i = 0; i < states.size(); ++i) {
      Status* st = new Status();
      st->machine_name = ("127.0.9." + std::to_string(i + 1)).c_str();
      st->state = static_cast<S::state_code>(states[i]);
      step->addMachineStatus(*static_cast<VnMachine*>(Machine::add_machine(st->machine_name.c_str())),
                             st);
    }
    ss->createMachineList();
    for (size_t i = 0; i < states.size(); ++i) ss->enqueueStep(static_cast<int>(i), states[i]);
  }
  ~Fixture() {
    for (int i = 0; i < ss->machineCount(); ++i) ss->dequeueStep(i);
    ss->rel_stepRef("test");
    daemon()->deleteJob(job);
    job->rel_ref("test");
  }
  Status* status(int i) { return stepaccess::statusOf(step, ss->machine_list[i]); }
  int state(int i) { return static_cast<int>(status(i)->state); }
  // Machine i reports `received` (the transaction applied it) with a message.
  void report(MachineDaemon* d, int i, int received) {
    Status* st = status(i);
    st->state = static_cast<S::state_code>(received);
    st->messages.clear();
    st->setMessage(string("report from node"), S::MSG_INFO);
    d->jobStatusCommand(ss->machine_list[i], ss);
  }
};

class StatusMachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    d = daemon();
    d->calls.clear();
    d->events.clear();
    d->record_own = true;
    StatusMachineRecorder::install(d);
  }
  void TearDown() override { StatusMachineRecorder::install(nullptr); }
  MachineDaemon* d = nullptr;
};

// ---- the handler table ----

// What a common action does (the first table of the machine), for the
// reporting machine: its next status ("=" unchanged), the step's next state
// ("=" unchanged), the calls, and whether its messages reach the step.
struct Effect {
  std::string mach;
  std::string step;
  std::string calls;
  bool msgs = false;
  bool varnock = false;
};

Effect common(const std::string& code, bool ia, int index) {
  std::string rej = "rejectStep(" + std::to_string(index) + ")";
  if (code == "Comp") return {"COMPLETED", "=", "handleCompletion"};
  if (code == "Rej") return ia ? Effect{"REMOVED", "=", "removeStep", true}
                               : Effect{"IDLE", "REJECT_PENDING", rej};
  if (code == "Rem") return {"REMOVED", "=", "removeStep", ia};
  if (code == "Down") return ia ? Effect{"=", "=", "removeStep", true} : Effect{"=", "=", "vacateStep"};
  if (code == "Vac") return ia ? Effect{"REMOVED", "=", "removeStep", true}
                               : Effect{"IDLE", "=", "vacateStep"};
  if (code == "Can") return {"REMOVED", "=", "removeStep"};
  if (code == "Can+") return {"REMOVED", "=", "removeStep", false, true};
  if (code == "-") return {"=", "=", ""};
  ADD_FAILURE() << "unknown code " << code;
  return {};
}

struct Row {
  int step_state;
  // By reported status: the code of a common action or an explicit effect,
  // for batch and for interactive steps (same when `ia` is empty).
  std::map<int, std::pair<std::string, std::string>> cells;
};

// "code" or "mach|step|calls" (explicit).
Effect cell(const std::string& text, bool ia, int index) {
  if (text.find('|') == std::string::npos) return common(text, ia, index);
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string p; std::getline(in, p, '|');) parts.push_back(p);
  while (parts.size() < 3) parts.push_back("");
  std::string calls = parts[2];
  size_t at = calls.find("rejectStep(i)");
  if (at != std::string::npos) calls.replace(at, 13, "rejectStep(" + std::to_string(index) + ")");
  return {parts[0], parts[1], calls, parts.size() > 3 && parts[3] == "msgs"};
}

const int kStatuses[] = {S::STATE_IDLE,      S::STATE_PENDING,   S::STATE_READY,
                         S::STATE_SOME_RUNNING, S::STATE_RUNNING, S::STATE_SUSPENDED,
                         S::STATE_COMPLETED, S::STATE_REJECTED,  S::STATE_REMOVED,
                         S::STATE_MACHINE_DOWN, S::STATE_VACATED, S::STATE_CANCELED,
                         S::STATE_PREEMPTED, S::STATE_PREEMPT_PENDING, S::STATE_MIGRATE_PENDING};

std::vector<Row> handlerTable() {
  const std::string C = "Comp", R = "Rej", M = "Rem", D = "Down", V = "Vac", N = "Can";
  auto ending = [&](std::map<int, std::pair<std::string, std::string>> m, const std::string& can) {
    m[S::STATE_COMPLETED] = {C, C};
    m[S::STATE_REJECTED] = {R, R};
    m[S::STATE_REMOVED] = {M, M};
    m[S::STATE_MACHINE_DOWN] = {D, D};
    m[S::STATE_VACATED] = {V, V};
    m[S::STATE_CANCELED] = {can, can};
    return m;
  };
  std::vector<Row> t;
  t.push_back({St::STATE_IDLE,
               {{S::STATE_REJECTED, {"=|=|", "=|=|removeStep"}},
                {S::STATE_REMOVED, {"=|=|removeStep", "=|=|removeStep"}},
                {S::STATE_VACATED, {"=|=|", "=|=|removeStep"}}}});
  t.push_back({St::STATE_UNEXPANDED, t.back().cells});
  t.push_back({St::STATE_PENDING,
               ending({{S::STATE_READY, {"READY|=|tryToEnqueue", "READY|=|markStepRunning"}},
                       {S::STATE_SOME_RUNNING, {"RUNNING|=|markStepRunning", ""}},
                       {S::STATE_RUNNING, {"RUNNING|=|markStepRunning", ""}}},
                      N)});
  t.push_back({St::STATE_STARTING,
               ending({{S::STATE_SOME_RUNNING, {"RUNNING|=|markStepRunning", ""}},
                       {S::STATE_RUNNING, {"RUNNING|=|markStepRunning", ""}}},
                      N)});
  t.push_back({St::STATE_RUNNING, ending({}, "Can+")});
  {
    std::map<int, std::pair<std::string, std::string>> m;
    for (int s : {S::STATE_PENDING, S::STATE_READY, S::STATE_SOME_RUNNING, S::STATE_RUNNING,
                  S::STATE_PREEMPTED})
      m[s] = {"=|=|handleCompletion", ""};
    t.push_back({St::STATE_COMPLETE_PENDING, ending(m, N)});
  }
  {
    std::map<int, std::pair<std::string, std::string>> m;
    for (int s : {S::STATE_PENDING, S::STATE_READY, S::STATE_SOME_RUNNING, S::STATE_RUNNING,
                  S::STATE_PREEMPTED})
      m[s] = {"=|=|rejectStep(i)", ""};
    m[S::STATE_COMPLETED] = {"IDLE|=|rejectStep(i)", ""};
    m[S::STATE_REJECTED] = {"IDLE|=|rejectStep(i)", V};
    m[S::STATE_VACATED] = {"IDLE|=|rejectStep(i)", V};
    m[S::STATE_MACHINE_DOWN] = {"=|=|rejectStep(i)", D};
    m[S::STATE_REMOVED] = {N, N};
    m[S::STATE_CANCELED] = {N, N};
    t.push_back({St::STATE_REJECT_PENDING, m});
  }
  {
    std::map<int, std::pair<std::string, std::string>> m;
    for (int s : {S::STATE_PENDING, S::STATE_READY, S::STATE_SOME_RUNNING, S::STATE_RUNNING,
                  S::STATE_MACHINE_DOWN, S::STATE_PREEMPTED})
      m[s] = {"=|=|removeStep", ""};
    for (int s : {S::STATE_COMPLETED, S::STATE_REJECTED, S::STATE_REMOVED, S::STATE_VACATED,
                  S::STATE_CANCELED})
      m[s] = {N, N};
    t.push_back({St::STATE_REMOVE_PENDING, m});
  }
  {
    std::map<int, std::pair<std::string, std::string>> m;
    for (int s : {S::STATE_PENDING, S::STATE_READY, S::STATE_SOME_RUNNING, S::STATE_RUNNING,
                  S::STATE_PREEMPTED})
      m[s] = {"=|=|vacateStep", ""};
    m[S::STATE_COMPLETED] = {V, V};
    m[S::STATE_REJECTED] = {V, V};
    m[S::STATE_REMOVED] = {N, N};
    m[S::STATE_MACHINE_DOWN] = {D, D};
    m[S::STATE_VACATED] = {V, V};
    m[S::STATE_CANCELED] = {N, N};
    t.push_back({St::STATE_VACATE_PENDING, m});
  }
  t.push_back({St::STATE_PREEMPTED,
               ending({{S::STATE_PENDING, {"PENDING|RESUME_PENDING|", ""}},
                       {S::STATE_READY, {"READY|RESUME_PENDING|", ""}},
                       {S::STATE_SOME_RUNNING, {"RUNNING|RESUME_PENDING|resumeStep", ""}},
                       {S::STATE_RUNNING, {"RUNNING|RESUME_PENDING|resumeStep", ""}}},
                      N)});
  t.push_back({St::STATE_PREEMPT_PENDING,
               ending({{S::STATE_READY, {"READY|=|tryToEnqueue", "=|=|"}},
                       {S::STATE_PREEMPTED, {"PREEMPTED|=|switchToPreempted", ""}}},
                      N)});
  t.push_back({St::STATE_RESUME_PENDING,
               ending({{S::STATE_PENDING, {"PENDING|=|resumeStep", ""}},
                       {S::STATE_READY, {"READY|=|resumeStep", ""}},
                       {S::STATE_SOME_RUNNING, {"RUNNING|=|resumeStep", ""}},
                       {S::STATE_RUNNING, {"RUNNING|=|resumeStep", ""}}},
                      N)});
  // Final and held states: the status is only recorded.
  for (int s : {St::STATE_COMPLETED, St::STATE_REJECTED, St::STATE_REMOVED, St::STATE_VACATED,
                St::STATE_CANCELED, St::STATE_NOTRUN, St::STATE_TERMINATED, St::STATE_SUBMISSION_ERR,
                St::STATE_HOLD, St::STATE_DEFERRED, St::STATE_NOTQUEUED})
    t.push_back({s, {}});
  return t;
}

TEST_F(StatusMachineTest, EveryStepStateWithEveryMachineStatus) {
  for (const Row& row : handlerTable()) {
    for (bool ia : {false, true}) {
      for (int received : kStatuses) {
        auto it = row.cells.find(received);
        std::string text = "-";
        if (it != row.cells.end())
          text = (ia && !it->second.second.empty()) ? it->second.second : it->second.first;
        // The reporting machine is the second of two; the first runs.
        const int index = 1;
        Effect want = cell(text, ia, index);
        Fixture f(ia, row.step_state, {S::STATE_RUNNING, S::STATE_IDLE});
        d->calls.clear();
        f.report(d, index, received);
        std::string where = std::string(ia ? "interactive " : "batch ") +
                            Step::stateName(row.step_state) + " + " + Status::stateName(received);
        std::string mach = want.mach == "=" ? Status::stateName(received) : want.mach;
        std::string step = want.step == "=" ? Step::stateName(row.step_state) : want.step;
        EXPECT_EQ(Status::stateName(f.state(index)), mach) << where;
        EXPECT_EQ(Step::stateName(f.step->state), step) << where;
        EXPECT_EQ(d->callText(), want.calls) << where;
        EXPECT_EQ(f.ss->completion_record[index], f.status(index)) << where;
        string msgs = f.step->messages;
        bool has_report = std::string(msgs.c_str()).find("report from node") != std::string::npos;
        EXPECT_EQ(has_report, want.msgs) << where << " messages: " << msgs.c_str();
        bool varnock = std::string(msgs.c_str()).size() >= 7 &&
                       std::string(msgs.c_str()).substr(std::string(msgs.c_str()).size() - 7) == "Varnock";
        EXPECT_EQ(varnock, want.varnock) << where;
      }
    }
  }
}

// The migration handlers end a step whose machines stop during a migration
// by its deferred ending once nothing migrates any more.
TEST_F(StatusMachineTest, MigrationHandlersRunTheDeferredEnding) {
  struct Case {
    int step_state;
    bool ia;
    int received;
    const char* calls;
    bool VxStep::*flag;
  } cases[] = {
      {St::STATE_MIGRATE_RUNNING, false, S::STATE_COMPLETED, "handleCompletion store", &VxStep::complete_pending},
      {St::STATE_MIGRATE_PENDING, false, S::STATE_VACATED, "vacateStep store", &VxStep::vacate_pending},
      {St::STATE_MIGRATE_RUNNING, false, S::STATE_MACHINE_DOWN, "vacateStep vacateStep store", &VxStep::vacate_pending},
      {St::STATE_MIGRATE_RUNNING, true, S::STATE_REMOVED, "removeStep store", &VxStep::remove_pending},
      {St::STATE_MIGRATE_RUNNING, false, S::STATE_REJECTED, "store", nullptr},
      {St::STATE_MIGRATE_TERMINATING, true, S::STATE_CANCELED, "removeStep store", &VxStep::remove_pending},
      {St::STATE_MIGRATE_PAUSED, false, S::STATE_COMPLETED, "handleCompletion", nullptr},
      {St::STATE_MIGRATE_PAUSED, false, S::STATE_REJECTED, "", nullptr},
  };
  for (const Case& c : cases) {
    Fixture f(c.ia, c.step_state, {S::STATE_RUNNING, S::STATE_RUNNING});
    d->calls.clear();
    f.report(d, 1, c.received);
    std::string where = std::string(Step::stateName(c.step_state)) + " + " + Status::stateName(c.received);
    EXPECT_EQ(d->callText(), c.calls) << where;
    if (c.flag) {
      EXPECT_TRUE(f.step->*c.flag) << where;
    }
  }
}

// ---- the machine's own transitions ----

TEST_F(StatusMachineTest, RunningStepsAndTheTwoPhaseStart) {
  d->record_own = false;
  d->number_of_networks = 3;
  {
    // Batch: the first machine ready while the other is pending waits for
    // the start of the tasks.
    Fixture f(false, St::STATE_PENDING, {S::STATE_PENDING, S::STATE_PENDING});
    f.report(d, 0, S::STATE_READY);
    EXPECT_EQ(f.step->state, St::STATE_PENDING);
    EXPECT_EQ(d->callText(), "tryToEnqueue");
  }
  {
    // Batch: a machine running while the step is pending readies the pending
    // machines; the step runs only once the master machine runs.
    Fixture f(false, St::STATE_PENDING, {S::STATE_PENDING, S::STATE_PENDING, S::STATE_PENDING});
    d->calls.clear();
    f.report(d, 1, S::STATE_RUNNING);
    EXPECT_EQ(f.state(0), S::STATE_READY);
    EXPECT_EQ(f.state(1), S::STATE_RUNNING);
    EXPECT_EQ(f.state(2), S::STATE_READY);
    EXPECT_EQ(f.step->state, St::STATE_PENDING);
    EXPECT_EQ(d->callText(), "");
    f.report(d, 0, S::STATE_RUNNING);
    EXPECT_EQ(f.step->state, St::STATE_RUNNING);
    EXPECT_EQ(f.step->dispatch_count, 1);
    EXPECT_EQ(f.step->number_of_networks, 3);
    EXPECT_EQ(d->callText(), "tellCM(RUNNING) notifyUser(RUNNING) store");
    // Running is reported once.
    d->calls.clear();
    f.report(d, 2, S::STATE_RUNNING);
    EXPECT_EQ(f.step->dispatch_count, 1);
    EXPECT_EQ(d->callText(), "");
  }
  {
    // Interactive: the last machine ready runs the step and tells its API
    // process.
    Fixture f(true, St::STATE_PENDING, {S::STATE_PENDING, S::STATE_PENDING});
    d->calls.clear();
    f.report(d, 1, S::STATE_READY);
    EXPECT_EQ(f.step->state, St::STATE_PENDING);
    f.report(d, 0, S::STATE_READY);
    EXPECT_EQ(f.step->state, St::STATE_RUNNING);
    EXPECT_EQ(d->callText(), "tellAPI tellCM(RUNNING) notifyUser(RUNNING) store");
  }
}

TEST_F(StatusMachineTest, PreemptionAndResumption) {
  d->record_own = false;
  {
    // Every machine preempted makes the step preempted.
    Fixture f(false, St::STATE_PREEMPT_PENDING, {S::STATE_RUNNING, S::STATE_RUNNING});
    f.report(d, 0, S::STATE_PREEMPTED);
    EXPECT_EQ(f.step->state, St::STATE_PREEMPT_PENDING);
    f.report(d, 1, S::STATE_PREEMPTED);
    EXPECT_EQ(f.step->state, St::STATE_PREEMPTED);
    EXPECT_EQ(d->callText(), "tellCM(PREEMPTED) store");
  }
  {
    // Running again on every machine resumes the step as running, and the
    // suspended time grows by the time since the preemption.
    Fixture f(false, St::STATE_PREEMPTED, {S::STATE_PREEMPTED, S::STATE_RUNNING});
    f.step->preemption_time = static_cast<int>(time(nullptr)) - 100;
    d->calls.clear();
    f.report(d, 0, S::STATE_RUNNING);
    EXPECT_EQ(f.step->state, St::STATE_RUNNING);
    EXPECT_EQ(d->callText(), "tellCMResumed store");
    EXPECT_GE(f.step->suspended_time, 100);
  }
  {
    // Waiting machines put the step back to pending for a new start.
    Fixture f(false, St::STATE_RESUME_PENDING, {S::STATE_READY, S::STATE_PREEMPTED});
    d->calls.clear();
    f.report(d, 1, S::STATE_PENDING);
    EXPECT_EQ(f.step->state, St::STATE_PENDING);
    EXPECT_EQ(d->callText(), "tellCM(PENDING) tryToEnqueue store");
  }
  {
    // Mixed machines change nothing.
    Fixture f(false, St::STATE_RESUME_PENDING, {S::STATE_PENDING, S::STATE_PREEMPTED});
    d->calls.clear();
    f.report(d, 0, S::STATE_RUNNING);
    EXPECT_EQ(f.step->state, St::STATE_RESUME_PENDING);
    EXPECT_EQ(d->callText(), "");
  }
}

// ---- after the handler ----

TEST_F(StatusMachineTest, EventsCoscheduleAndDrain) {
  {
    // A change of the step's state is an event; no change, no event.
    Fixture f(false, St::STATE_RUNNING, {S::STATE_RUNNING, S::STATE_RUNNING});
    f.report(d, 1, S::STATE_RUNNING);
    EXPECT_TRUE(d->events.empty());
    f.report(d, 1, S::STATE_REJECTED);
    EXPECT_EQ(d->events, std::vector<int>{St::STATE_REJECT_PENDING});
  }
  {
    // A held idle step is reported as held.  The last machine of a
    // rejected step has vacated: nothing is waited for any more.
    Fixture f(false, St::STATE_REJECT_PENDING, {S::STATE_VACATE_PENDING, S::STATE_IDLE});
    f.step->flags |= Step::FLAG_USER_HOLD;
    d->events.clear();
    d->record_own = false;
    StatusMachineRecorder::install(nullptr);
    // rejectStep (the daemon's own) returns the step to idle.
    d->number_of_networks = 1;
    struct EventsOnly : StatusMachineRecorder {
      std::vector<int> ev;
      bool record(const char* c, ScheddStep*, int arg) override {
        if (std::string(c) == "queueStepStateEvent") ev.push_back(arg);
        return std::string(c) == "queueStepStateEvent" || std::string(c) == "store" ||
               std::string(c) == "sendNodeCommand";
      }
    } only;
    StatusMachineRecorder::install(&only);
    f.report(d, 0, S::STATE_VACATED);
    StatusMachineRecorder::install(d);
    EXPECT_EQ(f.step->state, St::STATE_IDLE);
    EXPECT_EQ(only.ev, std::vector<int>{St::STATE_HOLD});
  }
  {
    // A coscheduled step ends its partners when a machine is vacated,
    // rejected or removed.
    Fixture f(false, St::STATE_RUNNING, {S::STATE_RUNNING, S::STATE_RUNNING},
              StepVars::STEPVARS_FLAG_COSCHEDULE);
    d->calls.clear();
    f.report(d, 1, S::STATE_VACATED);
    EXPECT_EQ(d->callText(), "vacateStep terminateCoscheduleSteps(VACATED)");
    d->calls.clear();
    f.report(d, 0, S::STATE_REMOVED);
    EXPECT_EQ(d->callText(), "removeStep terminateCoscheduleSteps(REMOVED)");
  }
  {
    // A draining daemon is drained on the status that ends its last step.
    d->record_own = false;
    StatusMachineRecorder::install(nullptr);
    Fixture f(false, St::STATE_IDLE, {S::STATE_RUNNING});
    // The jobs of earlier cases have left the trees, and their steps the
    // counters: only this idle step is counted.
    EXPECT_EQ(d->jobsRunning + d->jobsPending + d->jobsStarting + d->jobsRemovePending, 0);
    EXPECT_EQ(d->jobsIdle, 1);
    d->requeueStep(f.ss, St::STATE_RUNNING);
    d->scheddState = scheddDraining;
    // The removal ends the step (as the completion work does).
    struct Quiet : StatusMachineRecorder {
      bool record(const char* c, ScheddStep* ss, int) override {
        std::string s = c;
        if (s == "completeStep") daemon()->requeueStep(ss, St::STATE_REMOVED);
        return s != "removeStep";
      }
    } quiet;
    StatusMachineRecorder::install(&quiet);
    f.report(d, 0, S::STATE_RUNNING);
    EXPECT_EQ(d->scheddState.load(), scheddDraining);
    f.report(d, 0, S::STATE_REMOVED);
    EXPECT_EQ(f.step->state, St::STATE_REMOVED);
    EXPECT_EQ(d->scheddState.load(), scheddDrained);
    d->scheddState = scheddRunning;
    StatusMachineRecorder::install(d);
  }
}

// A machine that is not the step's, or a step without machines, changes
// nothing.
TEST_F(StatusMachineTest, StrangersAreIgnored) {
  Fixture f(false, St::STATE_RUNNING, {S::STATE_RUNNING});
  VnMachine* other = static_cast<VnMachine*>(Machine::add_machine("127.0.9.99"));
  d->jobStatusCommand(other, f.ss);
  EXPECT_EQ(f.step->state, St::STATE_RUNNING);
  EXPECT_TRUE(d->calls.empty());
  Fixture none(false, St::STATE_RUNNING, {});
  d->jobStatusCommand(other, none.ss);
  EXPECT_EQ(none.step->state, St::STATE_RUNNING);
  EXPECT_TRUE(d->calls.empty());
}

}  // namespace
