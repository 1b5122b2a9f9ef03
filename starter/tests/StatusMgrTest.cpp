// The starter's status manager: the table of task ends (exit codes,
// signals, the CPU and file limit signals → task state, message, level and
// the step's state), and the step's life as the node daemon hears it: set-up
// complete, task starts, preemption, suspension, start-up failures, the
// final report, and the status file records a recovery starter reads back.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/model/Job.h"
#include "starter/StatusMgr.h"
#include "starter/StepEnvironment.h"

using namespace starter;

namespace {

const char* const kHost = "statusmgr-node";
const char* const kExecutable = "/home/varnuser1/job.sh";
// The command differs from kExecutable on purpose: ends built by `end` carry this text, so a
// message naming the bare executable shows that the manager took it from the master's task_vars
// and not from the ChildEnd.
const char* const kTaskCmd = "/bin/sh -c exec /home/varnuser1/job.sh";

// The job manager's side: what the status manager reports and records.
struct RecordingLink : StatusMgrLink {
  // The state is recorded before the result is chosen, so a report that fails still appears in
  // `reports`.
  int sendStatus(Step&, Status& st) override {
    reports.push_back(st.state);
    return fail_next ? 1 : 0;
  }
  // Counts notifications by kind and ignores the status passed along; reading a kind that was
  // never notified through operator[] gives 0.
  void statusChanged(int what, const Status&) override { ++changed[what]; }
  void saveInt(int id, int v) override { ints[id] = v; }
  void saveText(int id, const std::string& v) override { texts[id].push_back(v); }
  // A missing record answers 1 and leaves `v` untouched. The lookup uses find because operator[]
  // would create a zero record, and a later restore would then take it for a saved 0.
  int restoreInt(int id, int& v) override {
    auto it = ints.find(id);
    if (it == ints.end()) return 1;
    v = it->second;
    return 0;
  }
  // Reads back the newest text saved under the id. An empty list counts as missing, since a test
  // that merely looks at `texts[id]` creates one.
  int restoreText(int id, std::string& v) override {
    auto it = texts.find(id);
    if (it == texts.end() || it->second.empty()) return 1;
    v = it->second.back();
    return 0;
  }
  void sendStartupMail() override { ++mails; }

  std::vector<Status::state_code> reports;
  std::map<int, int> changed;
  std::map<int, int> ints;
  std::map<int, std::vector<std::string>> texts;
  int mails = 0;
  // Stays in force for all later reports until reset() replaces the link; it is not cleared after
  // one failure.
  bool fail_next = false;
};

class StatusMgrTest : public ::testing::Test {
 protected:
  // A step of `tasks` task instances: the first a master task, the others
  // one parallel task's instances.
  void build(int tasks) {
    // Starts with a reset so that a test can build several times, for instance once per table row,
    // without reports, records or messages carrying over.
    reset();
    job = new Job();
    // This reference is the fixture's own and is given back in reset(); the step is reached
    // through the job, so both pointers are dropped there together.
    job->get_ref("StatusMgrTest");
    job->job_name = "job";
    step = new Step();
    step->step_id = "statusmgr-node.1.0";
    auto* vars = new StepVars();
    // These four numbers appear literally in the limit messages of kEnds ("Soft limit 100, Hard
    // limit 200" and "Soft limit 1000, Hard limit 2000"), so change them together.
    vars->cpu_limit_w().soft_limit = 100;
    vars->cpu_limit_w().hard_limit = 200;
    vars->file_limit_w().soft_limit = 1000;
    vars->file_limit_w().hard_limit = 2000;
    step->setStepVars(vars);
    auto* node = new Node();
    auto* master = new Task();
    master->_task_type = Task::MASTER;
    master->task_vars = new TaskVars();
    master->task_vars->get_ref("StatusMgrTest");
    master->task_vars->executable = kExecutable;
    // Instances are collected in the order of their ids, so instances[i] has task_id i and
    // instances[0] is the master's. With build(3), instances[1] and instances[2] belong to the one
    // parallel task.
    auto add = [&](Task* t, int id) {
      auto* ti = new TaskInstance();
      ti->task_id = id;
      ti->machine_name = kHost;
      t->task_instances.add(ti);
      instances.push_back(ti);
    };
    add(master, 0);
    node->tasks.add(master);
    if (tasks > 1) {
      auto* par = new Task();
      for (int i = 1; i < tasks; ++i) add(par, i);
      node->tasks.add(par);
    }
    step->nodes.add(node);
    job->addStep(step);
    local = static_cast<VnMachine*>(Machine::add_machine(kHost));
    // The manager receives the addresses of `link` and `env`, which are fixture members and
    // outlive it, and the raw step pointer, which stays usable only while the job is held.
    mgr = std::make_unique<StatusMgr>(step, &link, local, "Varn_starter", &env);
    // Tests begin after this call: the instances are PENDING, nothing has been reported yet, and
    // setupComplete() is left to each test because some check what happens before it or without
    // it.
    mgr->stepInitialization();
  }
  // Drops the step of the last build and what was heard about it.
  void reset() {
    // The manager goes first because it was built on the raw step pointer, and releasing the job's
    // reference below may end the step's life.
    mgr.reset();
    if (job) job->rel_ref("StatusMgrTest");
    job = nullptr;
    step = nullptr;
    instances.clear();
    // Assigning a fresh value empties the reports, counters and records and clears fail_next,
    // while the object keeps the address that managers are given.
    link = RecordingLink();
    env.prolog_env.clear();
    env.epilog_env.clear();
    env.user_env.clear();
  }
  void TearDown() override { reset(); }
  // `w` is a raw wait status, not an exit code: the exit code sits in the second byte, so exit 3
  // is 3 << 8 = 768, while a plain 9 means ended by signal 9.
  StatusMgr::ChildEnd end(int w, TaskInstance* ti) const { return StatusMgr::ChildEnd{w, ti, kTaskCmd, nullptr}; }
  // Dereferences without a check, so it may be used only after build(), which supplies a local
  // machine; a manager without a machine has a null record.
  Status& rec() { return *mgr->statusRec(); }

  Job* job = nullptr;
  Step* step = nullptr;
  VnMachine* local = nullptr;
  std::vector<TaskInstance*> instances;
  RecordingLink link;
  Environment env;
  std::unique_ptr<StatusMgr> mgr;
};

// Gives "" when there is no message, which lets the tables write "no message expected" as an empty
// string.
std::string firstMessage(const Status& st) { return st.messages.size() ? st.messages[0].c_str() : ""; }

// One row drives two runs, a parallel task's end and the master's end. The level and task state
// must agree in both, while step_state is compared only in the master's run.
struct EndCase {
  const char* what;
  int wait_status;
  // Copied into the manager's soft_limit_exceeded before the end is delivered. For signal 24 it
  // decides the outcome: false gives COMPLETED with a limit message, true gives REMOVED without a
  // message.
  bool soft_limit_reported;
  TaskInstance::state_code task_state;
  const char* task_message;    // with the task's command
  const char* master_message;  // with the master's executable
  Status::msg_level_code level;
  Status::state_code step_state;  // after the master task's end
};

// Signals 9 and 10 leave no message, unlike 11. The core flag does not reach the text: 6 | 128 is
// 134, yet the message says signal 6, while completion_code is still expected to hold 134.
const EndCase kEnds[] = {
    {"exit 0", 0, false, TaskInstance::STATE_COMPLETED, "", "", Status::MSG_NONE, Status::STATE_COMPLETED},
    {"exit 3", 3 << 8, false, TaskInstance::STATE_COMPLETED,
     "Varn_starter: The program, /bin/sh -c exec /home/varnuser1/job.sh, exited normally and returned an exit code "
     "of 3.\n",
     "Varn_starter: The program, /home/varnuser1/job.sh, exited normally and returned an exit code of 3.\n",
     Status::MSG_INFO, Status::STATE_COMPLETED},
    {"exit 255", 255 << 8, false, TaskInstance::STATE_COMPLETED,
     "Varn_starter: The program, /bin/sh -c exec /home/varnuser1/job.sh, exited normally and returned an exit code "
     "of 255.\n",
     "Varn_starter: The program, /home/varnuser1/job.sh, exited normally and returned an exit code of 255.\n",
     Status::MSG_INFO, Status::STATE_COMPLETED},
    {"signal 9", 9, false, TaskInstance::STATE_COMPLETED, "", "", Status::MSG_NONE, Status::STATE_COMPLETED},
    {"signal 10", 10, false, TaskInstance::STATE_COMPLETED, "", "", Status::MSG_NONE, Status::STATE_COMPLETED},
    {"signal 11", 11, false, TaskInstance::STATE_COMPLETED,
     "Varn_starter: The program, /bin/sh -c exec /home/varnuser1/job.sh, terminated with a signal 11.\n",
     "Varn_starter: The program, /home/varnuser1/job.sh, terminated with a signal 11.\n", Status::MSG_ERROR,
     Status::STATE_COMPLETED},
    {"signal 6 with core", 6 | 128, false, TaskInstance::STATE_COMPLETED,
     "Varn_starter: The program, /bin/sh -c exec /home/varnuser1/job.sh, terminated with a signal 6.\n",
     "Varn_starter: The program, /home/varnuser1/job.sh, terminated with a signal 6.\n", Status::MSG_ERROR,
     Status::STATE_COMPLETED},
    {"cpu limit signal", 24, false, TaskInstance::STATE_COMPLETED,
     "Varn_starter: Soft cpu limit exceeded. Soft limit 100, Hard limit 200\n",
     "Varn_starter: Soft cpu limit exceeded. Soft limit 100, Hard limit 200\n", Status::MSG_ERROR,
     Status::STATE_COMPLETED},
    {"cpu limit signal after the soft limit report", 24, true, TaskInstance::STATE_REMOVED, "", "", Status::MSG_NONE,
     Status::STATE_REMOVED},
    {"file limit signal", 25, false, TaskInstance::STATE_COMPLETED,
     "Varn_starter: Soft file limit exceeded. Soft limit 1000, Hard limit 2000\n",
     "Varn_starter: Soft file limit exceeded. Soft limit 1000, Hard limit 2000\n", Status::MSG_ERROR,
     Status::STATE_COMPLETED},
};

TEST_F(StatusMgrTest, TaskEndsGiveTheTableStatesMessagesAndLevels) {
  for (const EndCase& c : kEnds) {
    SCOPED_TRACE(c.what);
    // A task of a parallel step: its instance's state and the step's
    // message; the step's state stays.
    build(2);
    mgr->setupComplete();
    mgr->taskStarted(instances[1]);
    // Taken after the start, which has already moved the step on from READY, so the later
    // comparison isolates the effect of the task's end.
    Status::state_code before = rec().state;
    mgr->soft_limit_exceeded = c.soft_limit_reported;
    mgr->taskCompleted(end(c.wait_status, instances[1]));
    EXPECT_EQ(instances[1]->state, c.task_state);
    EXPECT_EQ(firstMessage(rec()), c.task_message);
    EXPECT_EQ(rec().msg_level, c.level);
    EXPECT_EQ(rec().state, before);
    // The start raised the count to 1 and the end must lower it again; processStartupFailed
    // depends on this count to choose between rejecting and removing.
    EXPECT_EQ(mgr->tasks_started, 0);

    // The master task: the same table with the master's executable, the
    // wait status kept for the history, and the step's end state.
    build(1);
    mgr->setupComplete();
    mgr->masterRunning(instances[0]);
    // Counted after masterRunning, whose own report would otherwise be mistaken for one made by
    // the master's end.
    size_t reports = link.reports.size();
    mgr->soft_limit_exceeded = c.soft_limit_reported;
    mgr->masterTaskCompleted(end(c.wait_status, instances[0]));
    EXPECT_EQ(instances[0]->state, c.task_state);
    EXPECT_EQ(firstMessage(rec()), c.master_message);
    EXPECT_EQ(rec().msg_level, c.level);
    EXPECT_EQ(rec().state, c.step_state);
    // The raw wait status is kept, so exit 3 is stored as 768 and not as 3.
    EXPECT_EQ(rec().completion_code, c.wait_status);
    EXPECT_EQ(link.reports.size(), reports) << "the master's end is reported by stepComplete";
    mgr->stepComplete();
    // Fatal on purpose, because back() on an empty vector is undefined.
    ASSERT_FALSE(link.reports.empty());
    EXPECT_EQ(link.reports.back(), c.step_state);
  }
}

TEST_F(StatusMgrTest, TheEndOfATaskAlreadyEndedChangesNothing) {
  build(2);
  mgr->setupComplete();
  mgr->taskStarted(instances[1]);
  // The overload without a text leaves the message list empty, so any message found later must
  // come from the late ends below.
  mgr->stepTerminated(Status::STATE_VACATED);
  EXPECT_EQ(instances[1]->state, TaskInstance::STATE_VACATED);
  // For a live task, signal 11 would add an error message and set COMPLETED; here the instance has
  // already left the running state, so both must stay away.
  mgr->taskCompleted(end(11, instances[1]));
  EXPECT_EQ(instances[1]->state, TaskInstance::STATE_VACATED);
  EXPECT_EQ(rec().messages.size(), 0);
  // Exit 3 would normally turn the step COMPLETED with an info message. The master instance was
  // vacated along with the step, so its late end must not overwrite VACATED.
  mgr->masterTaskCompleted(end(3 << 8, instances[0]));
  EXPECT_EQ(rec().state, Status::STATE_VACATED);
}

TEST_F(StatusMgrTest, ASerialStepIsReportedReadyRunningAndItsEnd) {
  build(1);
  step->step_vars->notification = StepVars::NOTIFY_START;
  EXPECT_EQ(instances[0]->state, TaskInstance::STATE_PENDING);
  EXPECT_EQ(mgr->setupComplete(), 0);
  EXPECT_EQ(instances[0]->state, TaskInstance::STATE_READY);
  mgr->masterRunning(instances[0]);
  EXPECT_EQ(link.mails, 1);
  mgr->masterTaskCompleted(end(0, instances[0]));
  mgr->stepComplete();
  // The whole sequence is compared, so an extra or repeated report fails the test too. COMPLETED
  // comes from stepComplete, not from the master's end.
  EXPECT_EQ(link.reports, (std::vector<Status::state_code>{Status::STATE_READY, Status::STATE_RUNNING,
                                                          Status::STATE_COMPLETED}));
  EXPECT_GT(link.changed[StatusMgr::STATE], 0);
  EXPECT_EQ(link.changed[StatusMgr::MASTER_EXIT_STATUS], 1);
  EXPECT_EQ(link.changed[StatusMgr::STARTER_USAGE], 1);
  // A failed queueing of the READY report is the set-up's failure.
  link.fail_next = true;
  // Here 0 means success and 1 failure, the opposite of prologComplete, which answers 1 when the
  // set-up may go on.
  EXPECT_EQ(mgr->setupComplete(), 1);
}

TEST_F(StatusMgrTest, TheStartMailFollowsTheNotificationAndTheTracker) {
  struct {
    StepVars::notification_t n;
    bool credential_error;
    const char* tracker;
    int mails;
  } cases[] = {{StepVars::NOTIFY_ALWAYS, false, "", 1}, {StepVars::NOTIFY_START, false, "", 1},
               {StepVars::NOTIFY_ERROR, false, "", 0},  {StepVars::NOTIFY_ERROR, true, "", 1},
               {StepVars::NOTIFY_NEVER, false, "", 0},  {StepVars::NOTIFY_COMPLETE, false, "", 0},
               {StepVars::NOTIFY_ALWAYS, false, "/bin/tracker", 0}};
  // Each row needs its own build, since the mail count has to start from 0. NOTIFY_ERROR mails at
  // the start only together with a credential error, and a tracker program silences even
  // NOTIFY_ALWAYS.
  for (auto& c : cases) {
    build(1);
    // Set after build() and before masterRunning(), the call in which the mail is decided.
    step->step_vars->notification = c.n;
    step->tracker_program_w() = c.tracker;
    mgr->credential_error = c.credential_error;
    mgr->masterRunning(instances[0]);
    EXPECT_EQ(link.mails, c.mails) << "notification " << c.n;
  }
}

TEST_F(StatusMgrTest, TaskStartsReportSomeRunningThenRunningAndNothingWhenNothingChanges) {
  build(2);
  mgr->setupComplete();
  mgr->taskStarted(instances[0]);
  mgr->taskStarted(instances[1]);
  // A repeated start changes no state and so sends no report, but it is still counted: three calls
  // for two instances leave tasks_started at 3.
  mgr->taskStarted(instances[1]);
  EXPECT_EQ(link.reports, (std::vector<Status::state_code>{Status::STATE_READY, Status::STATE_SOME_RUNNING,
                                                          Status::STATE_RUNNING}));
  EXPECT_EQ(mgr->tasks_started, 3);
}

TEST_F(StatusMgrTest, AnMpichStartThatLeavesSomeRunningIsReportedOnlyForTaskIdMinusOne) {
  build(3);
  mgr->setupComplete();
  mgr->mpichTaskStarted(instances[1]);
  // The single report is READY from setupComplete(). The record has moved to SOME_RUNNING all the
  // same, so the state and the last report may differ here.
  EXPECT_EQ(link.reports.size(), 1u);
  EXPECT_EQ(rec().state, Status::STATE_SOME_RUNNING);
  build(3);
  mgr->setupComplete();
  // Changed after setupComplete() and just before the start, so the id is the one difference from
  // the first half that matters to the report.
  instances[2]->task_id = -1;
  mgr->mpichTaskStarted(instances[2]);
  EXPECT_EQ(link.reports.back(), Status::STATE_SOME_RUNNING);
}

TEST_F(StatusMgrTest, LauncherStartedTasksChangeTogether) {
  build(3);
  mgr->setupComplete();
  mgr->allTasksStarted();
  EXPECT_EQ(link.reports.back(), Status::STATE_RUNNING);
  for (TaskInstance* ti : instances) EXPECT_TRUE(ti->assumedRunning);
  // Naming one instance changes all three, the master's included, because allTasksStarted() marked
  // them assumedRunning. The change also clears that mark.
  mgr->changeTaskState(instances[2], TaskInstance::STATE_COMPLETED);
  for (TaskInstance* ti : instances) {
    EXPECT_EQ(ti->state, TaskInstance::STATE_COMPLETED);
    EXPECT_FALSE(ti->assumedRunning);
  }
}

TEST_F(StatusMgrTest, ReadyEvaluationReturnsCompletedTasksToReadyAndReportsOnce) {
  build(3);
  mgr->setupComplete();
  for (TaskInstance* ti : instances) mgr->taskStarted(ti);
  for (TaskInstance* ti : instances) mgr->taskCompleted(end(0, ti));
  // Taken after the ends, so the comparison below counts only what the two evaluations send: the
  // first finds the step changed and reports READY, the second finds it READY already and stays
  // silent.
  size_t before = link.reports.size();
  mgr->readyTasks();
  mgr->readyTasks();
  for (TaskInstance* ti : instances) EXPECT_EQ(ti->state, TaskInstance::STATE_READY);
  ASSERT_EQ(link.reports.size(), before + 1);
  EXPECT_EQ(link.reports.back(), Status::STATE_READY);
}

TEST_F(StatusMgrTest, APreemptedStepReportsItsRememberedStateOnlyAtUnpreemptOrTheEnd) {
  build(1);
  mgr->setupComplete();
  mgr->masterRunning(instances[0]);
  mgr->stepPreempt();
  EXPECT_EQ(link.reports.back(), Status::STATE_PREEMPTED);
  // While the step is preempted, the end state goes into previous_state and the record keeps
  // PREEMPTED; stepComplete() then reports the remembered COMPLETED.
  mgr->masterTaskCompleted(end(0, instances[0]));
  EXPECT_EQ(rec().state, Status::STATE_PREEMPTED);
  EXPECT_EQ(mgr->previous_state, Status::STATE_COMPLETED);
  mgr->stepComplete();
  EXPECT_EQ(link.reports.back(), Status::STATE_COMPLETED);

  build(1);
  mgr->setupComplete();
  mgr->masterRunning(instances[0]);
  mgr->stepPreempt();
  // A second preemption must not store PREEMPTED as the state to return to, or the unpreempt below
  // could not bring back RUNNING.
  mgr->stepPreempt();  // already preempted: nothing
  EXPECT_EQ(link.reports.back(), Status::STATE_PREEMPTED);
  mgr->stepUnpreempt();
  EXPECT_EQ(rec().state, Status::STATE_RUNNING);
  EXPECT_EQ(link.reports.back(), Status::STATE_RUNNING);
}

TEST_F(StatusMgrTest, ATerminatedStepNeverStaysPreemptedAndItsTasksTakeTheMatchingState) {
  // Most step states have a task state of the same name; MACHINE_DOWN is the exception and leaves
  // the tasks COMPLETED.
  struct {
    Status::state_code step;
    TaskInstance::state_code task;
  } cases[] = {{Status::STATE_REJECTED, TaskInstance::STATE_REJECTED},
               {Status::STATE_REMOVED, TaskInstance::STATE_REMOVED},
               {Status::STATE_MACHINE_DOWN, TaskInstance::STATE_COMPLETED},
               {Status::STATE_VACATED, TaskInstance::STATE_VACATED},
               {Status::STATE_CANCELED, TaskInstance::STATE_CANCELED}};
  for (auto& c : cases) {
    build(2);
    mgr->setupComplete();
    // Preempting first makes the test strict: an ordinary end during preemption is only remembered
    // in previous_state, whereas a termination has to replace PREEMPTED in the record at once.
    mgr->stepPreempt();
    mgr->stepTerminated("Varn_starter: the order's text.\n", c.step);
    EXPECT_EQ(rec().state, c.step);
    for (TaskInstance* ti : instances) EXPECT_EQ(ti->state, c.task);
    EXPECT_EQ(firstMessage(rec()), "Varn_starter: the order's text.\n");
    EXPECT_EQ(rec().msg_level, Status::MSG_ERROR);
  }
}

TEST_F(StatusMgrTest, SuspendAndResumeGoBackToTheStateBeforeWithoutAReport) {
  build(1);
  mgr->setupComplete();
  mgr->masterRunning(instances[0]);
  // Everything up to RUNNING has been reported by now, so an equal count at the end proves that
  // neither the suspensions, the soft limit nor the resume sent a report.
  size_t before = link.reports.size();
  mgr->stepSuspended();
  EXPECT_EQ(rec().state, Status::STATE_SUSPENDED);
  mgr->softLimitExceeded("Varn_starter: soft limit.\n", 1);
  // The second suspension must not remember SUSPENDED as the earlier state; the resume would then
  // stay there instead of returning to RUNNING.
  mgr->stepSuspended();
  mgr->stepResumed();
  EXPECT_EQ(rec().state, Status::STATE_RUNNING);
  EXPECT_EQ(link.reports.size(), before);
  // The resume keeps the message for the user.
  EXPECT_EQ(firstMessage(rec()), "Varn_starter: soft limit.\n");
  // The flag has to survive the resume, because a later cpu limit signal is judged by it: REMOVED
  // when set, COMPLETED when not.
  EXPECT_TRUE(mgr->soft_limit_exceeded);
}

TEST_F(StatusMgrTest, StartupFailuresRejectOrRemoveByKind) {
  build(3);
  mgr->setupComplete();
  // An empty text adds no message. That is why the epilog's text, passed last in this test, is
  // still the first message found.
  EXPECT_EQ(mgr->processStartupFailed(StatusMgr::PROLOG, nullptr, ""), Status::STATE_REJECTED);
  EXPECT_EQ(mgr->prolog_ran, StatusMgr::STARTUP_FAILURE);
  EXPECT_EQ(mgr->processStartupFailed(StatusMgr::UE_PROLOG, nullptr, ""), Status::STATE_REJECTED);
  EXPECT_EQ(mgr->ue_prolog_ran, StatusMgr::STARTUP_FAILURE);
  EXPECT_EQ(mgr->processStartupFailed(StatusMgr::CHECK_PRIV, nullptr, ""), Status::STATE_REJECTED);
  // The first task process failing rejects the step ...
  mgr->tasks_started = 1;
  // tasks_started is set by hand and includes the failing task itself: 1 means no other task was
  // started, so the step can still be rejected.
  EXPECT_EQ(mgr->processStartupFailed(StatusMgr::MASTER_TASK, instances[0], ""), Status::STATE_REJECTED);
  EXPECT_EQ(instances[0]->state, TaskInstance::STATE_REJECTED);
  // ... the second, with one task already running, removes it.
  mgr->tasks_started = 2;
  EXPECT_EQ(mgr->processStartupFailed(StatusMgr::TASK, instances[2], ""), Status::STATE_REMOVED);
  EXPECT_EQ(instances[2]->state, TaskInstance::STATE_REMOVED);
  // An epilog runs after the work, so its failure to start neither rejects nor removes the step;
  // it answers COMPLETED and leaves the text for the user.
  EXPECT_EQ(mgr->processStartupFailed(StatusMgr::EPILOG, nullptr, "Varn_starter: no epilog.\n"),
            Status::STATE_COMPLETED);
  EXPECT_EQ(firstMessage(rec()), "Varn_starter: no epilog.\n");
}

// `result` is 1 when the set-up may go on and 0 when the step is removed. `entry` holds the raw
// wait status, so exit 1 is recorded as 1 << 8 = 256 although the message says 1.
TEST_F(StatusMgrTest, PrologEndsDecideTheSetUpAndRecordTheirExitCodes) {
  struct {
    int w;
    bool user;
    int result;
    const char* message;
    const char* entry;
  } cases[] = {
      {0, false, 1, "", "VARN_PROLOG_EXIT_CODE=0"},
      {1 << 8, false, 0, "Varn_starter: The prolog program, /etc/prolog, exited with an exit status of 1.\n",
       "VARN_PROLOG_EXIT_CODE=256"},
      {9, false, 0, "Varn_starter: The prolog program, /etc/prolog, terminated with a signal 9.\n",
       "VARN_PROLOG_EXIT_CODE=9"},
      {9, true, 0, "Varn_starter: The prolog program, /etc/prolog, was terminated by a signal 9.\n",
       "VARN_USER_PROLOG_EXIT_CODE=9"},
  };
  for (auto& c : cases) {
    build(1);
    StatusMgr::ChildEnd p{c.w, nullptr, "", nullptr};
    c.user ? mgr->uePrologProcessingStarted() : mgr->prologProcessingStarted();
    // The epilog flag is already recorded when the prolog starts, before its result is known, so a
    // starter that dies during the prolog leaves the record behind for restore().
    EXPECT_EQ(link.ints[c.user ? StatusMgr::RUN_UE_EPILOG : StatusMgr::RUN_EPILOG], 1);
    int r = c.user ? mgr->uePrologComplete(p, "/etc/prolog") : mgr->prologComplete(p, "/etc/prolog");
    EXPECT_EQ(r, c.result) << c.entry;
    EXPECT_EQ(firstMessage(rec()), c.message);
    // A successful prolog leaves the record IDLE; READY comes later, from setupComplete().
    EXPECT_EQ(rec().state, c.result ? Status::STATE_IDLE : Status::STATE_REMOVED);
    ASSERT_EQ(env.epilog_env.size(), 1u);
    EXPECT_EQ(env.epilog_env[0], c.entry);
    // The same entry goes to the epilog's environment and to the saved records, and exactly once:
    // build() emptied both, so anything extra comes from this prolog.
    EXPECT_EQ(link.texts[Environment::PROLOG_ENV], std::vector<std::string>{c.entry});
  }
  // A prolog that could not start removes the step when its end arrives.
  build(1);
  mgr->processStartupFailed(StatusMgr::PROLOG, nullptr, "");
  // The wait status 0 alone would mean success. The STARTUP_FAILURE left in prolog_ran by the call
  // above must win, giving result 0 and a removed step.
  EXPECT_EQ(mgr->prologComplete(StatusMgr::ChildEnd{0, nullptr, "", nullptr}, "/etc/prolog"), 0);
  EXPECT_EQ(rec().state, Status::STATE_REMOVED);
}

TEST_F(StatusMgrTest, EpilogEndsLeaveAMessageButNotTheState) {
  build(1);
  mgr->prologProcessingStarted();
  mgr->setupComplete();
  StatusMgr::ChildEnd p{2 << 8, nullptr, "", nullptr};
  mgr->epilogComplete(&p, "/etc/epilog");
  // Finishing the epilog clears the flag in memory and in the record, so a recovery starter does
  // not read back that it still has to run.
  EXPECT_EQ(mgr->run_epilog, 0);
  EXPECT_EQ(link.ints[StatusMgr::RUN_EPILOG], 0);
  EXPECT_EQ(firstMessage(rec()), "Varn_starter: The epilog program, /etc/epilog, exited with an exit status of 2.\n");
  EXPECT_EQ(rec().state, Status::STATE_READY);
  // The overload taking a text serves an epilog that never ran and so has no wait status; its
  // message is added after the first one.
  mgr->ueEpilogComplete(std::string("Varn_starter: Cannot fork process for user environment epilog.\n"));
  EXPECT_EQ(rec().messages.size(), 2);
}

TEST_F(StatusMgrTest, RestoreReadsTheFlagsBackAndFailsOnAMissingRecord) {
  build(1);
  mgr->prologProcessingStarted();
  mgr->uePrologProcessingStarted();
  mgr->rsetAllocated("rset_a rset_b");
  // Written by hand because none of the calls above records it, and restore() fails when this
  // record is missing.
  link.ints[StatusMgr::SWITCH_TABLE] = 0;
  // Stands for a recovery starter: it shares the step and the link's records but not the first
  // manager's memory, so whatever it knows after restore() came from the records.
  StatusMgr again(step, &link, local);
  EXPECT_EQ(again.restore(), 0);
  EXPECT_EQ(again.run_epilog, 1);
  EXPECT_EQ(again.run_ue_epilog, 1);
  EXPECT_EQ(again.free_rsets, 1);
  EXPECT_EQ(again.rsetList(), "rset_a rset_b");
  link.ints.erase(StatusMgr::RUN_UE_EPILOG);
  StatusMgr missing(step, &link, local);
  EXPECT_EQ(missing.restore(), 1);
  // The CPU sets to free are read back without the records before them
  // (a starter killed outright left no switch-table record).
  link.ints.erase(StatusMgr::SWITCH_TABLE);
  StatusMgr killed(step, &link, local);
  EXPECT_EQ(killed.restore(), 1);
  // Works on the same manager whose restore() has just failed, since a failed restore must not
  // keep the allocated sets from being found and freed.
  EXPECT_EQ(killed.restoreRsets(), 0);
  EXPECT_EQ(killed.free_rsets, 1);
  EXPECT_EQ(killed.rsetList(), "rset_a rset_b");
  mgr->rsetFreed();
  StatusMgr freed(step, &link, local);
  // Freeing records that nothing is left to free instead of erasing the record, so the read
  // succeeds and yields 0.
  EXPECT_EQ(freed.restoreRsets(), 0);
  EXPECT_EQ(freed.free_rsets, 0);
}

TEST_F(StatusMgrTest, AStepWithoutMachinesGetsTheLocalMachinesRecord) {
  build(1);
  ASSERT_NE(mgr->statusRec(), nullptr);
  EXPECT_EQ(step->machine_status.size(), 1);
  // Looking the host up by name must give the very record the manager holds; a second record for
  // the same host would split the step's state.
  EXPECT_EQ(step->findStatus(kHost), mgr->statusRec());
  StatusMgr nowhere(step, &link, nullptr);
  EXPECT_EQ(nowhere.statusRec(), nullptr);
  nowhere.setupComplete();  // no record: nothing to change or report
  // build() itself sends nothing either, so the list is still empty at this point.
  EXPECT_EQ(link.reports.size(), 0u);
}

}  // namespace

// With some tasks running and some READY again, the parallel evaluation
// reports SOME_RUNNING while the MPICH one leaves the step as it was.
TEST_F(StatusMgrTest, MpichReadyEvaluationKeepsAMixedStepsState) {
  for (bool mpich : {false, true}) {
    build(3);
    mgr->setupComplete();
    for (TaskInstance* ti : instances) mgr->taskStarted(ti);
    // Leaves one instance COMPLETED and two RUNNING, so the evaluation below meets a mix of one
    // READY and two RUNNING.
    mgr->taskCompleted(end(0, instances[0]));
    const Status::state_code before = rec().state;
    const size_t reports = link.reports.size();
    if (mpich)
      mgr->readyMpichTasks();
    else
      mgr->readyTasks();
    EXPECT_EQ(instances[0]->state, TaskInstance::STATE_READY) << mpich;
    if (mpich) {
      EXPECT_EQ(rec().state, before);
      EXPECT_EQ(link.reports.size(), reports);
    } else {
      EXPECT_EQ(rec().state, Status::STATE_SOME_RUNNING);
      EXPECT_EQ(link.reports.back(), Status::STATE_SOME_RUNNING);
    }
    // All READY: both report READY.
    mgr->taskCompleted(end(0, instances[1]));
    // Now the other two have ended as well while instances[0] is still READY, so the next
    // evaluation finds no running task and both variants must agree.
    mgr->taskCompleted(end(0, instances[2]));
    if (mpich)
      mgr->readyMpichTasks();
    else
      mgr->readyTasks();
    EXPECT_EQ(rec().state, Status::STATE_READY) << mpich;
  }
}
