// The step queues of the job-queue daemon: requeueStep as the one way a step
// changes state, the per-state counters (and held steps) it keeps, and the
// work of entering a state (history and job key of a final state, the job's
// end after its last step, the clean-up of a step back to idle, the reject
// count), on a daemon object that is not started.  Reports to other
// clusters and the end of a job are recorded instead of done.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "lib/model/VnCluster.h"
#include "lib/model/VnMCluster.h"
#include "lib/trans/AllCommands.h"
#include "lib/trans/OutboundTransAction.h"
#include "lib/model/Job.h"
#include "lib/model/Status.h"
#include "lib/model/Step.h"
#include "lib/model/StepVars.h"
#include "lib/log/dprintfx.h"
#include "schedd/queries/HistoryFile.h"
#include "schedd/core/ScheddJob.h"
#include "schedd/core/ScheddMachine.h"
#include "schedd/core/ScheddStep.h"
#include "schedd/core/StepAccess.h"
#include "schedd/core/VxClusterAttribute.h"
#include "schedd/core/VxDaemon.h"
#include "schedd/core/VxJob.h"
#include "schedd/core/VxStep.h"
#include "tests/harness/Harness.h"

using namespace schedd;

namespace {

using St = Step;
using S = Status;

class QueueDaemon : public VxDaemon {
 public:
  QueueDaemon() : VxDaemon(1) {
    context_timer.stop();
    ckpt_cleanup_timer.stop();
  }
  int queueClusterCM(VnMCluster* c, OutboundTransAction* t) override {
    {
      std::lock_guard<std::mutex> g(m);
      remote.push_back(std::string(c->_name.c_str()) + " " + std::to_string(t->command));
    }
    t->get_ref("test");
    t->rel_ref("test");
    return 1;
  }
  void stepsHaveTerminated(ScheddJob* sj) override {
    std::lock_guard<std::mutex> g(m);
    ended.push_back(sj->job()->job_id.c_str());
  }
  std::vector<std::string> endedJobs() {
    std::lock_guard<std::mutex> g(m);
    return ended;
  }
  // While recording, a removal is written down instead of done.
  void removeStep(ScheddStep* ss, int* signal) override {
    if (!recording) return VxDaemon::removeStep(ss, signal);
    std::lock_guard<std::mutex> g(m);
    removed.push_back(ss->ssid.c_str());
  }
  std::vector<std::string> removals() {
    std::lock_guard<std::mutex> g(m);
    return removed;
  }
  std::atomic<bool> recording{false};
  std::vector<std::string> removed;
  std::mutex m;
  std::vector<std::string> remote;
  std::vector<std::string> ended;
};

QueueDaemon* daemon() {
  static QueueDaemon* d = new QueueDaemon();
  VxDaemon::theVxDaemon = d;
  VnNetProcess::theVnNetProcess = d;
  return d;
}

// The counters by name, and the difference of two readings (changed ones).
using Counts = std::map<std::string, int>;
Counts counts(VxDaemon* d) {
  return {{"Idle", d->jobsIdle},
          {"Pending", d->jobsPending},
          {"Starting", d->jobsStarting},
          {"Running", d->jobsRunning},
          {"RemovePending", d->jobsRemovePending},
          {"Completed", d->jobsCompleted},
          {"Removed", d->jobsRemoved},
          {"NotRun", d->jobsNotRun},
          {"Unexpanded", d->jobsUnexpanded},
          {"Preempted", d->jobsPreempted},
          {"PreemptPending", d->jobsPreemptPending},
          {"ResumePending", d->jobsResumePending},
          {"Held", d->jobsHeld}};
}
Counts delta(const Counts& before, const Counts& after) {
  Counts out;
  for (auto& [k, v] : after)
    if (v != before.at(k)) out[k] = v - before.at(k);
  return out;
}

// One job of steps in the given states, through the trees; each step may
// get machines (statuses) before it enters them.
struct TestJob {
  struct StepSpec {
    St::state_code state = St::STATE_IDLE;
    std::vector<int> machines;  // Status::state_code of each machine
  };
  TestJob(const std::vector<StepSpec>& specs, const char* sched = "", int hold_type = 0,
          St::parallel_mode type = St::SERIAL, bool interactive = false, int initializing = 0) {
    static int serial = 0;
    ++serial;
    job = static_cast<VxJob*>(VxJob::createVxJob());
    job->get_ref("test");
    job->schedd_host = "q";
    job->job_number = serial;
    job->spool_number = serial;
    job->job_id = ("q." + std::to_string(serial)).c_str();
    job->scheduler_id = sched;
    job->job_type = interactive ? Job::INTERACTIVE : Job::BATCH;
    for (size_t n = 0; n < specs.size(); ++n) {
      VxStep* st = static_cast<VxStep*>(VxStep::createVxStep());
      st->step_id = (std::string(job->job_id.c_str()) + "." + std::to_string(n)).c_str();
      st->state = specs[n].state;
      st->parallel_type = type;
      auto* vars = new StepVars();
      vars->hold_type = static_cast<StepVars::hold_t>(hold_type);
      st->setStepVars(vars);
      for (size_t i = 0; i < specs[n].machines.size(); ++i) {
        Status* status = new Status();
        status->machine_name = ("127.0.8." + std::to_string(i + 1)).c_str();
        status->state = static_cast<S::state_code>(specs[n].machines[i]);
        st->addMachineStatus(*static_cast<VnMachine*>(Machine::add_machine(status->machine_name.c_str())),
                             status);
      }
      job->steps.add(st);
      st->job(job);
    }
    EXPECT_EQ(daemon()->insertJob(job, initializing), 0);
    for (VxStep* st : stepaccess::jobSteps(job)) {
      ScheddStep* ss = daemon()->findStep(st, "test");
      ss->rel_stepRef("test");  // the tree keeps it
      steps.push_back(ss);
    }
  }
  ~TestJob() {
    // The steps still in the tree leave their machines' queues first.
    for (VxStep* st : stepaccess::jobSteps(job)) {
      ScheddStep* ss = daemon()->findStep(st, "test");
      if (!ss) continue;
      for (int i = 0; i < ss->machineCount(); ++i) ss->dequeueStep(i);
      ss->rel_stepRef("test");
    }
    daemon()->deleteJob(job);
    job->rel_ref("test");
  }
  ScheddStep* ss(int n = 0) { return steps[n]; }
  Status* status(int n, int i) { return stepaccess::statusOf(ss(n)->step, ss(n)->machine_list[i]); }
  VxJob* job = nullptr;
  std::vector<ScheddStep*> steps;
};

// Debug categories on and the log captured while a test looks.
class Capture {
 public:
  explicit Capture(unsigned long long flags) : old_(dprintf_debug_flags()) {
    dprintf_set_debug_flags(old_ | flags);
    dprintf_capture_begin();
  }
  std::string end() {
    std::string log = dprintf_capture_end();
    dprintf_set_debug_flags(old_);
    ended_ = true;
    return log;
  }
  ~Capture() {
    if (!ended_) end();
  }

 private:
  unsigned long long old_;
  bool ended_ = false;
};

// A transaction about a step that sits on a queue (it is never sent).
class QueuedTx : public OutboundTransAction {
 public:
  QueuedTx() : OutboundTransAction(64, SockStream) {}
  void do_command() override {}
};

int g_queued = 0;
ScheddStep* g_looked_for = nullptr;
void countIfLookedFor(ScheddStep* ss) {
  if (ss == g_looked_for) ++g_queued;
}
int queuedOn(VnMachine* m, ScheddStep* ss) {
  g_queued = 0;
  g_looked_for = ss;
  dynamic_cast<ScheddMachine*>(m)->scanQueuedSteps(&countIfLookedFor);
  return g_queued;
}

// A step the central manager started at `start`, of soft wall-clock limit
// `soft`.
void ss_start(ScheddStep* ss, int start, long soft) {
  ss->step->start_time = start;
  ss->step->step_vars->wall_clock_limit.soft_limit = soft;
}

class StepQueues : public ::testing::Test {
 protected:
  void SetUp() override {
    d = daemon();
    d->remote.clear();
    d->ended.clear();
    d->scheddState = scheddRunning;
  }
  QueueDaemon* d = nullptr;
};

// Each requeue moves the step from its old state's counter to the new one's
// (states without a counter count nowhere); a held step (user or system
// hold) stays counted as held while it waits or works and leaves that count
// in any other state; entering the tree counts the step in its state.  A
// requeue to the present state writes no trace and keeps the state history.
TEST_F(StepQueues, RequeueMovesTheStepBetweenCounters) {
  struct Case {
    St::state_code from;
    int hold;
    St::state_code to;
    Counts inserted;
    Counts moved;
  };
  const int U = StepVars::USER_HOLD, Y = StepVars::SYSTEM_HOLD;
  const std::vector<Case> cases = {
      {St::STATE_IDLE, 0, St::STATE_PENDING, {{"Idle", 1}}, {{"Idle", -1}, {"Pending", 1}}},
      {St::STATE_PENDING, 0, St::STATE_STARTING, {{"Pending", 1}}, {{"Pending", -1}, {"Starting", 1}}},
      {St::STATE_STARTING, 0, St::STATE_RUNNING, {{"Starting", 1}}, {{"Starting", -1}, {"Running", 1}}},
      {St::STATE_RUNNING, 0, St::STATE_RUNNING, {{"Running", 1}}, {}},
      {St::STATE_RUNNING, 0, St::STATE_COMPLETE_PENDING, {{"Running", 1}}, {{"Running", -1}}},
      {St::STATE_VACATE_PENDING, 0, St::STATE_IDLE, {}, {{"Idle", 1}}},
      {St::STATE_UNEXPANDED, 0, St::STATE_IDLE, {{"Unexpanded", 1}}, {{"Unexpanded", -1}, {"Idle", 1}}},
      {St::STATE_HOLD, 0, St::STATE_IDLE, {}, {{"Idle", 1}}},
      {St::STATE_PREEMPT_PENDING, 0, St::STATE_PREEMPTED, {{"PreemptPending", 1}},
       {{"PreemptPending", -1}, {"Preempted", 1}}},
      {St::STATE_PREEMPTED, 0, St::STATE_RESUME_PENDING, {{"Preempted", 1}},
       {{"Preempted", -1}, {"ResumePending", 1}}},
      {St::STATE_RESUME_PENDING, 0, St::STATE_RUNNING, {{"ResumePending", 1}},
       {{"ResumePending", -1}, {"Running", 1}}},
      {St::STATE_RUNNING, 0, St::STATE_REMOVE_PENDING, {{"Running", 1}},
       {{"Running", -1}, {"RemovePending", 1}}},
      {St::STATE_REMOVE_PENDING, 0, St::STATE_REMOVED, {{"RemovePending", 1}},
       {{"RemovePending", -1}, {"Removed", 1}}},
      {St::STATE_IDLE, 0, St::STATE_NOTRUN, {{"Idle", 1}}, {{"Idle", -1}, {"NotRun", 1}}},
      // Held steps.
      {St::STATE_IDLE, U, St::STATE_IDLE, {{"Idle", 1}, {"Held", 1}}, {}},
      {St::STATE_RUNNING, U, St::STATE_REMOVE_PENDING, {{"Running", 1}, {"Held", 1}},
       {{"Running", -1}, {"RemovePending", 1}}},
      {St::STATE_RUNNING, Y, St::STATE_COMPLETED, {{"Running", 1}, {"Held", 1}},
       {{"Running", -1}, {"Completed", 1}, {"Held", -1}}},
      {St::STATE_PREEMPTED, Y, St::STATE_PENDING, {{"Preempted", 1}}, {{"Preempted", -1}, {"Pending", 1}, {"Held", 1}}},
      {St::STATE_UNEXPANDED, StepVars::USERSYS_HOLD, St::STATE_IDLE, {{"Unexpanded", 1}},
       {{"Unexpanded", -1}, {"Idle", 1}}},
  };
  for (const Case& c : cases) {
    std::string where = std::string(St::stateName(c.from)) + "->" + St::stateName(c.to) +
                        " hold " + std::to_string(c.hold);
    SCOPED_TRACE(where);
    Counts before = counts(d);
    {
      // A second idle step keeps the job from ending with the first.
      TestJob j({{c.from, {}}, {St::STATE_IDLE, {}}}, "", c.hold);
      Counts inserted = c.inserted;
      inserted["Idle"] += 1;
      if (c.hold == U || c.hold == Y) inserted["Held"] += 1;
      for (auto it = inserted.begin(); it != inserted.end();)
        it = it->second ? std::next(it) : inserted.erase(it);
      EXPECT_EQ(delta(before, counts(d)), inserted);

      VxStep* step = j.ss()->step;
      step->prev_state = St::STATE_DEFERRED;
      step->saved_state = St::STATE_DEFERRED;
      step->state_change_time = 77;
      Counts mid = counts(d);
      Capture cap(D_FULLDEBUG | D_LOCKS);
      d->requeueStep(j.ss(), c.to);
      std::string log = cap.end();
      EXPECT_EQ(delta(mid, counts(d)), c.moved);
      EXPECT_EQ(step->state, c.to);
      // The counters change under count_lock, named for the operation.
      EXPECT_NE(log.find("LOCK: (void VxDaemon::countLock(const char*), 239) Attempting to lock "
                         "count_lock in VxDaemon::dequeueStep for write."),
                std::string::npos);
      EXPECT_NE(log.find("Got count_lock in VxDaemon::setStepCounts write lock."), std::string::npos);
      EXPECT_NE(log.find("LOCK: (void VxDaemon::countUnLock(const char*), 244) Releasing lock on "
                         "count_lock in VxDaemon::setStepCounts."),
                std::string::npos);
      if (c.from == c.to) {
        EXPECT_EQ(log.find("state change"), std::string::npos) << log;
        EXPECT_EQ(step->prev_state, St::STATE_DEFERRED);
        EXPECT_EQ(step->saved_state, St::STATE_DEFERRED);
        EXPECT_EQ(step->state_change_time, 77);
      } else {
        std::string trace = "VN: Step " + std::string(step->step_id.c_str()) +
                            ": state change DEFERRED(old)->" + St::stateName(c.from) + "(cur)->" +
                            St::stateName(c.to) + "(new)";
        EXPECT_NE(log.find(trace), std::string::npos) << log;
        EXPECT_EQ(step->prev_state, c.from);
        EXPECT_EQ(step->saved_state, c.to);
        EXPECT_NE(step->state_change_time, 77);
      }
    }
    // The job has left the trees, and its steps the counters.
    EXPECT_EQ(counts(d), before);
  }
}


off_t fileSize(const std::string& path) {
  struct stat sb;
  return stat(path.c_str(), &sb) == 0 ? sb.st_size : -1;
}

// A running step that completes leaves the running count for the completed
// one, gets its history record (accounting on for the daemon and the step)
// once however often it enters a final state, and counts as an ended step
// of its job; a step without accounting gets no record.
TEST_F(StepQueues, CompletedStepIsRecordedOnceAndCountedForItsJob) {
  harness::TempDir dir;
  std::string path = dir.path() + "/history";
  int old_acct = d->acct_flags;
  JobHistoryFile* old_history = d->jobHistory;
  d->acct_flags |= A_ON;
  d->jobHistory = new JobHistoryFile(string(path.c_str()), string(""));
  {
    // Spare idle steps keep the job from ending.
    TestJob j({{St::STATE_RUNNING, {}}, {St::STATE_RUNNING, {}}, {St::STATE_IDLE, {}}, {St::STATE_IDLE, {}}});
    VxStep* step = j.ss(0)->step;
    step->accting_bits = St::ACCTING_ON;
    Counts mid = counts(d);
    d->requeueStep(j.ss(0), St::STATE_COMPLETED);
    EXPECT_EQ(delta(mid, counts(d)), (Counts{{"Running", -1}, {"Completed", 1}}));
    EXPECT_EQ(step->history_written, 1);
    off_t size = fileSize(path);
    EXPECT_GT(size, 0);
    EXPECT_EQ(j.ss(0)->schedd_job->completedStepCount, 1);
    d->requeueStep(j.ss(0), St::STATE_COMPLETED);
    EXPECT_EQ(fileSize(path), size);

    j.ss(1)->step->accting_bits = 0;
    d->requeueStep(j.ss(1), St::STATE_REMOVED);
    EXPECT_EQ(j.ss(1)->step->history_written, 0);
    EXPECT_EQ(fileSize(path), size);
  }
  delete d->jobHistory;
  d->jobHistory = old_history;
  d->acct_flags = old_acct;
}

// The job ends (on a thread of its own) when its last step reaches a final
// state, not before; an interactive job's steps count only once its API
// process has reported completion; steps read back at start-up count when
// they are requeued after the whole queue was read.
TEST_F(StepQueues, LastEndedStepOfAJobEndsTheJob) {
  auto started = [](const std::string& id) {
    return "successfully started to complete job termination for job " + id + ".";
  };
  {
    TestJob j({{St::STATE_RUNNING, {}}, {St::STATE_RUNNING, {}}, {St::STATE_IDLE, {}}});
    std::string id = j.job->job_id.c_str();
    const St::state_code ends[] = {St::STATE_COMPLETED, St::STATE_REMOVED, St::STATE_NOTRUN};
    for (int n = 0; n < 3; ++n) {
      Capture cap(D_DAEMON);
      d->requeueStep(j.ss(n), ends[n]);
      std::string log = cap.end();
      EXPECT_EQ(log.find(started(id)) != std::string::npos, n == 2) << n << log;
    }
    EXPECT_EQ(j.ss(0)->schedd_job->completedStepCount, 3);
    EXPECT_TRUE(harness::waitFor([&] { return d->endedJobs() == std::vector<std::string>{id}; }));
  }
  d->ended.clear();
  {
    TestJob j({{St::STATE_RUNNING, {}}}, "", 0, St::SERIAL, true);
    std::string id = j.job->job_id.c_str();
    d->requeueStep(j.ss(), St::STATE_COMPLETED);
    EXPECT_EQ(j.ss()->schedd_job->completedStepCount, 0);
    j.ss()->schedd_job->receivedComplete = 1;
    d->requeueStep(j.ss(), St::STATE_REMOVED);
    EXPECT_EQ(j.ss()->schedd_job->completedStepCount, 1);
    EXPECT_TRUE(harness::waitFor([&] { return d->endedJobs() == std::vector<std::string>{id}; }));
  }
  d->ended.clear();
  {
    TestJob j({{St::STATE_COMPLETED, {}}}, "", 0, St::SERIAL, false, 1);
    std::string id = j.job->job_id.c_str();
    EXPECT_EQ(j.ss()->schedd_job->completedStepCount, 0);
    EXPECT_NE(j.ss()->flags & INITIALIZING, 0);
    d->requeueAllSteps();
    EXPECT_EQ(j.ss()->flags & INITIALIZING, 0);
    EXPECT_EQ(j.ss()->schedd_job->completedStepCount, 1);
    EXPECT_TRUE(harness::waitFor([&] { return d->endedJobs() == std::vector<std::string>{id}; }));
  }
}

// A step's end counts once for its job: a completed step removed afterwards
// (as a whole-job completion request does) or booked again in a final state
// does not end its job while another step still runs; a step that starts
// over from idle counts again when it ends.
TEST_F(StepQueues, AStepsEndCountsOnceForItsJob) {
  TestJob j({{St::STATE_RUNNING, {}}, {St::STATE_RUNNING, {}}});
  std::string id = j.job->job_id.c_str();
  d->requeueStep(j.ss(0), St::STATE_COMPLETED);
  for (St::state_code again : {St::STATE_COMPLETED, St::STATE_REMOVE_PENDING, St::STATE_REMOVED})
    d->requeueStep(j.ss(0), again);
  EXPECT_EQ(j.ss(0)->schedd_job->completedStepCount, 1);
  EXPECT_EQ(j.ss(0)->incrementCompletedCount(), -1);
  EXPECT_TRUE(d->endedJobs().empty());

  d->requeueStep(j.ss(1), St::STATE_IDLE);
  d->requeueStep(j.ss(1), St::STATE_NOTRUN);
  EXPECT_EQ(j.ss(0)->schedd_job->completedStepCount, 2);
  EXPECT_TRUE(harness::waitFor([&] { return d->endedJobs() == std::vector<std::string>{id}; }));

  // Back to idle (a recurring job starting over): its next end counts.
  j.ss(0)->schedd_job->restoreJobToIdle();
  d->requeueStep(j.ss(0), St::STATE_IDLE);
  d->requeueStep(j.ss(0), St::STATE_COMPLETED);
  EXPECT_EQ(j.ss(0)->schedd_job->completedStepCount, 1);
}

// A step back in the central manager's hands forgets its dispatch: its
// machines (and their queues of steps, their statuses and the completion
// records that were those statuses), the dispatching flag, its start time
// and rejecting machine; the transactions still queued about it are
// purged, and their number logged.
TEST_F(StepQueues, IdleStepForgetsItsDispatchAndPurgesItsTransactions) {
  for (St::state_code to : {St::STATE_IDLE, St::STATE_UNEXPANDED}) {
    SCOPED_TRACE(St::stateName(to));
    TestJob j({{St::STATE_PENDING, {S::STATE_PENDING, S::STATE_PENDING}}, {St::STATE_IDLE, {}}});
    ScheddStep* ss = j.ss();
    VxStep* step = ss->step;
    VnMachine* machines[] = {ss->machine_list[0], ss->machine_list[1]};
    for (VnMachine* m : machines) ASSERT_EQ(queuedOn(m, ss), 1);
    step->flags |= St::FLAG_DISPATCHING | St::FLAG_JOB_USER_EXITS_OK;
    step->start_time = 1234;
    ss->reject_mach = 1;
    ss->completion_record[1] = j.status(0, 1);
    QueuedTx* txs[] = {new QueuedTx(), new QueuedTx()};
    for (QueuedTx* t : txs) {
      t->get_ref("test");
      ss->enqueued(t);
    }
    Capture cap(D_DAEMON);
    d->requeueStep(ss, to);
    std::string log = cap.end();
    EXPECT_NE(log.find("enqueueStep: Step " + std::string(ss->ssid.c_str()) + " being moved to IDLE state, "
                       "purging 2 transactions."),
              std::string::npos)
        << log;
    for (QueuedTx* t : txs) {
      EXPECT_EQ(t->isPurged(), 1);
      EXPECT_EQ(t->display_ref(), 1);  // only the test's own reference is left
      t->rel_ref("test");
    }
    EXPECT_EQ(ss->activeTransActionCount(), 0);
    EXPECT_EQ(ss->flags & PURGING_TRANSACTIONS, 0);
    EXPECT_EQ(step->machine_status.size(), 0);
    for (VnMachine* m : machines) EXPECT_EQ(queuedOn(m, ss), 0);
    EXPECT_EQ(step->flags, St::FLAG_JOB_USER_EXITS_OK);
    EXPECT_EQ(step->start_time, 0);
    EXPECT_EQ(ss->reject_mach, -1);
    EXPECT_EQ(ss->completion_record[1], nullptr);  // it was a status of a machine now gone
    // Nothing queued: nothing purged, nothing logged.
    Capture again(D_DAEMON);
    d->requeueStep(ss, to);
    EXPECT_EQ(again.end().find("purging"), std::string::npos);
  }
}

// A held step back to idle, or any step of a draining or drained daemon,
// leaves its other clusters (their central managers are told it is removed
// there); an unheld one on a running daemon keeps them, each marked with
// the step's new state.  New hold flags
// through requeueStepFlags redo the idle step's work the same way, and
// change neither its state nor its counts.
TEST_F(StepQueues, HeldIdleStepLeavesItsOtherClusters) {
  struct Case {
    int flags;
    ScheddState daemon;
    bool leaves;
  };
  const std::vector<Case> cases = {
      {0, scheddRunning, false},
      {St::FLAG_USER_HOLD, scheddRunning, true},
      {St::FLAG_SYSTEM_HOLD, scheddRunning, true},
      {St::FLAG_MOVE_JOB_HOLD, scheddRunning, true},
      {St::FLAG_MODIFY_HOLD, scheddRunning, true},
      {0, scheddDraining, true},
      {0, scheddDrained, true},
      {0, scheddFlushed, false},
  };
  std::vector<VnMCluster*> clusters;
  for (const char* name : {"east", "west"}) {
    auto* c = new VnMCluster();
    c->get_ref("test");
    c->_name = name;
    c->flags = VnMCluster::FLAG_CLUSTER_UP | VnMCluster::FLAG_LIBRARY;
    clusters.push_back(c);
  }
  const std::string removed = std::to_string(RemoteJobRemovedCmd);
  const std::vector<std::string> told = {"east " + removed, "west " + removed};
  auto clusterCount = [](VxStep* step) {
    int n = 0;
    UiLink<VnMCluster>* cur = nullptr;
    for (VnMCluster* x = step->firstStepCluster(cur); x; x = step->nextStepCluster(cur)) ++n;
    return n;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.flags) + " daemon " + std::to_string(c.daemon));
    TestJob j({{St::STATE_PENDING, {}}, {St::STATE_IDLE, {}}});
    VxStep* step = j.ss()->step;
    step->step_vars->step_flags |= StepVars::STEPVARS_FLAG_SCALE_ACROSS;
    for (VnMCluster* x : clusters) step->addStepCluster(x);
    step->markClusterStates(St::STATE_PENDING);
    step->flags = c.flags;
    d->remote.clear();
    d->scheddState = c.daemon;
    d->requeueStep(j.ss(), St::STATE_IDLE);
    d->scheddState = scheddRunning;
    EXPECT_EQ(clusterCount(step), c.leaves ? 0 : 2);
    EXPECT_EQ(d->remote, c.leaves ? told : std::vector<std::string>{});
    // A scale-across step's clusters it keeps take its new state.
    UiLink<VnMCluster>* cur = nullptr;
    for (VnMCluster* x = step->firstStepCluster(cur); x; x = step->nextStepCluster(cur))
      EXPECT_EQ(step->clusterAttribute(cur)->_state, St::STATE_IDLE) << x->_name.c_str();
    step->removeAllStepClusters();
  }
  {
    TestJob j({{St::STATE_IDLE, {}}, {St::STATE_IDLE, {}}});
    VxStep* step = j.ss()->step;
    step->step_vars->step_flags |= StepVars::STEPVARS_FLAG_SCALE_ACROSS;
    for (VnMCluster* x : clusters) step->addStepCluster(x);
    d->remote.clear();
    Counts before = counts(d);
    d->requeueStepFlags(j.ss(), St::FLAG_USER_HOLD, 11, 22, 33);
    EXPECT_EQ(step->flags, St::FLAG_USER_HOLD);
    EXPECT_EQ(step->user_hold_time, 11);
    EXPECT_EQ(step->last_hold_time, 22);
    EXPECT_EQ(step->last_system_hold_time, 33);
    EXPECT_EQ(step->state, St::STATE_IDLE);
    EXPECT_EQ(counts(d), before);
    EXPECT_EQ(clusterCount(step), 0);
    EXPECT_EQ(d->remote, told);
  }
  for (VnMCluster* x : clusters) x->rel_ref("test");
}

// Every entry into REJECT_PENDING counts one rejection of the step, a
// requeue to it included; no other state does.
TEST_F(StepQueues, EachEntryIntoRejectPendingCountsARejection) {
  TestJob j({{St::STATE_RUNNING, {}}, {St::STATE_IDLE, {}}});
  ScheddStep* ss = j.ss();
  const std::vector<std::pair<St::state_code, int>> steps = {
      {St::STATE_REJECT_PENDING, 1}, {St::STATE_IDLE, 1},           {St::STATE_PENDING, 1},
      {St::STATE_REJECT_PENDING, 2}, {St::STATE_REJECT_PENDING, 3}, {St::STATE_REMOVED, 3}};
  for (auto& [to, count] : steps) {
    d->requeueStep(ss, to);
    EXPECT_EQ(ss->reject_count, count) << St::stateName(to);
  }
}

// The job key of a parallel step of an external scheduler goes back to the
// range when the step is idle again or ends, once: a key handed out again
// in between stays taken.  Other steps keep their keys.
TEST_F(StepQueues, JobKeysGoBackOnce) {
  d->job_keys.setJobKeyBase(0x30000);
  struct Case {
    const char* sched;
    St::parallel_mode type;
    bool returned;
  };
  for (const Case& c : {Case{"ext.sched", St::PARALLEL, true}, Case{"", St::PARALLEL, false},
                        Case{"ext.sched", St::SERIAL, false}}) {
    SCOPED_TRACE(std::string(c.sched) + " " + std::to_string(c.type));
    TestJob j({{St::STATE_PENDING, {}}, {St::STATE_IDLE, {}}}, c.sched, 0, c.type);
    VxStep* step = j.ss()->step;
    int key = d->job_keys.createJobKey();
    ASSERT_GE(key, 0x30000);
    step->job_key = key;
    d->requeueStep(j.ss(), St::STATE_IDLE);
    EXPECT_EQ(d->job_keys.taken(key), !c.returned);
    EXPECT_EQ(step->job_key, c.returned ? -1 : key);
    d->job_keys.recordJobKey(key);  // handed out to another step
    d->requeueStep(j.ss(), St::STATE_REMOVED);
    EXPECT_TRUE(d->job_keys.taken(key));
    d->job_keys.returnJobKey(key);
  }
}

// A step entering the tree while its removal, rejection or vacate waits has
// its machines that were completing or rejecting running again (queued on
// their machines once); the others, and the machines of any other step,
// stay as they were.
TEST_F(StepQueues, NewStepInAPendingEndRunsItsCompletingMachinesAgain) {
  const std::vector<int> machines = {S::STATE_COMPLETE_PENDING, S::STATE_REJECT_PENDING, S::STATE_RUNNING,
                                     S::STATE_COMPLETED, S::STATE_VACATE_PENDING};
  const std::vector<int> synced = {S::STATE_RUNNING, S::STATE_RUNNING, S::STATE_RUNNING, S::STATE_COMPLETED,
                                   S::STATE_VACATE_PENDING};
  for (St::state_code state : {St::STATE_REMOVE_PENDING, St::STATE_REJECT_PENDING, St::STATE_VACATE_PENDING,
                               St::STATE_RUNNING, St::STATE_COMPLETE_PENDING}) {
    SCOPED_TRACE(St::stateName(state));
    bool syncs = state == St::STATE_REMOVE_PENDING || state == St::STATE_REJECT_PENDING ||
                 state == St::STATE_VACATE_PENDING;
    TestJob j({{state, machines}, {St::STATE_IDLE, {}}});
    ScheddStep* ss = j.ss();
    for (size_t i = 0; i < machines.size(); ++i) {
      int want = syncs ? synced[i] : machines[i];
      EXPECT_EQ(Status::stateName(j.status(0, static_cast<int>(i))->state), Status::stateName(want)) << i;
      EXPECT_EQ(queuedOn(ss->machine_list[i], ss), want == S::STATE_COMPLETED ? 0 : 1) << i;
    }
  }
}

// A job that leaves the trees takes its steps off the counters, so a
// daemon whose last working job is deleted is idle (and a drain can end);
// deleting a job that is not in the trees changes nothing.
TEST_F(StepQueues, DeletedJobLeavesTheCounters) {
  ASSERT_EQ(d->scheddIsIdle(), 1);
  Counts before = counts(d);
  auto* j = new TestJob({{St::STATE_RUNNING, {}}, {St::STATE_PENDING, {}},
                         {St::STATE_REMOVE_PENDING, {}}},
                        "", StepVars::USER_HOLD);
  EXPECT_EQ(d->scheddIsIdle(), 0);
  EXPECT_EQ(delta(before, counts(d)),
            (Counts{{"Running", 1}, {"Pending", 1}, {"RemovePending", 1}, {"Held", 3}}));
  VxJob* stranger = static_cast<VxJob*>(VxJob::createVxJob());
  stranger->get_ref("test");
  stranger->job_id = "q.stranger";
  d->deleteJob(stranger);
  stranger->rel_ref("test");
  EXPECT_EQ(d->scheddIsIdle(), 0);
  d->deleteJob(j->job);
  EXPECT_EQ(counts(d), before);
  EXPECT_EQ(d->scheddIsIdle(), 1);
  delete j;
  EXPECT_EQ(counts(d), before);
}

// Simulator mode: started steps leave the delay queue in order of their
// simulated end (start + soft wall-clock limit), equal ends by step id; a
// soft limit of 0 is due at once, none (-1) is never queued; a step that
// ends otherwise leaves the queue and is not removed again, and one found
// ended when it falls due is left alone.
TEST_F(StepQueues, SimulatedStepsEndInOrderOfEndThenStepId) {
  struct Case {
    int start_offset;  // from the time of the test's start
    long soft;
    bool removed;  // by the queue
  };
  // Ends at +3, +2, +3, +2 (soft 0), +2; and one without a soft limit.
  const Case cases[] = {{1, 2, true}, {0, 2, true}, {0, 3, true}, {2, 0, true}, {0, 2, true}, {0, -1, false}};
  TestJob j(std::vector<TestJob::StepSpec>(std::size(cases)));
  const int now = static_cast<int>(time(nullptr));
  d->vn_simulator = 1;
  d->recording = true;
  d->removed.clear();
  SimulatorTimeDelayQueue& q = d->simulator_time_delay_queue;
  for (size_t i = 0; i < std::size(cases); ++i) {
    ss_start(j.ss(static_cast<int>(i)), now + cases[i].start_offset, cases[i].soft);
    EXPECT_EQ(q.put(j.ss(static_cast<int>(i))), cases[i].removed ? 1 : 0) << i;
  }
  // Queued twice, queued once at its newest end.
  EXPECT_EQ(q.put(j.ss(2)), 1);
  auto id = [&](int n) { return std::string(j.ss(n)->ssid.c_str()); };
  const std::vector<std::string> expected = {id(1), id(3), id(4), id(0), id(2)};
  EXPECT_TRUE(harness::waitFor([&] { return d->removals().size() >= expected.size(); }, 60000));
  EXPECT_EQ(d->removals(), expected);
  EXPECT_EQ(q.size(), 0);
  d->recording = false;
  d->vn_simulator = 0;
}

TEST_F(StepQueues, SimulatedStepThatEndsOtherwiseLeavesTheQueueOnce) {
  TestJob j(std::vector<TestJob::StepSpec>(2));
  const int now = static_cast<int>(time(nullptr));
  d->vn_simulator = 1;
  d->recording = true;
  d->removed.clear();
  SimulatorTimeDelayQueue& q = d->simulator_time_delay_queue;
  // Removed by its owner long before its end: the final state takes it off.
  ss_start(j.ss(0), now, 3600);
  ASSERT_EQ(q.put(j.ss(0)), 1);
  EXPECT_EQ(q.size(), 1);
  j.ss(0)->Lock("test");
  d->requeueStep(j.ss(0), St::STATE_REMOVED);
  j.ss(0)->UnLock("test");
  EXPECT_EQ(q.size(), 0);
  EXPECT_EQ(q.take(j.ss(0)), 0);
  // Found ended when it falls due (its end raced the queue): left alone;
  // the due step after it is removed.
  TestJob k(std::vector<TestJob::StepSpec>(1));
  ss_start(j.ss(1), now - 1, 0);
  j.ss(1)->step->state = St::STATE_COMPLETED;
  ss_start(k.ss(0), now, 0);
  ASSERT_EQ(q.put(j.ss(1)), 1);
  ASSERT_EQ(q.put(k.ss(0)), 1);
  EXPECT_TRUE(harness::waitFor([&] { return !d->removals().empty(); }, 60000));
  EXPECT_EQ(d->removals(), std::vector<std::string>{k.ss(0)->ssid.c_str()});
  EXPECT_EQ(q.size(), 0);
  j.ss(1)->Lock("test");
  j.ss(1)->step->state = St::STATE_IDLE;
  j.ss(1)->UnLock("test");
  d->recording = false;
  d->vn_simulator = 0;
}

}  // namespace
