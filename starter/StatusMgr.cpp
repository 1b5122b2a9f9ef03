// StatusMgr: the step's state on this machine (see StatusMgr.h).
#include "starter/StatusMgr.h"

#include <sys/resource.h>

#include "lib/log/dprintfx.h"
#include "lib/model/Step.h"
#include "starter/StepEnvironment.h"

namespace starter {

namespace {

// These three helpers split a wait status as waitpid gives it: the low 7 bits hold the signal, bit
// 128 the core dump mark, the next byte the exit code. For example 768 gives signal 0 and exit
// code 3, while 139 gives signal 11 with a core dump. The exit code means something only when
// termSig() is 0, so callers test the signal first.
int termSig(int w) { return w & 127; }
int coreDump(int w) { return (w & 128) ? 1 : 0; }
int exitCode(int w) { return (w >> 8) & 255; }

// A message for the user: catalog set 21 with its number, the first
// argument the program's name; logged as well.
template <class... A>
std::string userMessage(int number, const char* format, A... args) {
  // The arguments reach a printf-style formatter twice, once for the returned text and once for
  // the log, so strings must be passed as c_str() and match the format.
  std::string text;
  dprintfToBuf(text, D_CATALOG | D_ERROR, StatusMgr::kMsgSet, number, format, args...);
  dprintfx(D_CATALOG | D_ERROR, StatusMgr::kMsgSet, number, format, args...);
  return text;
}

// stepTerminated() uses this to give the tasks the end that matches the step's. A state without a
// case of its own becomes STATE_COMPLETED.
TaskInstance::state_code taskStateFor(Status::state_code s) {
  switch (s) {
    case Status::STATE_REJECTED: return TaskInstance::STATE_REJECTED;
    case Status::STATE_REMOVED: return TaskInstance::STATE_REMOVED;
    case Status::STATE_VACATED: return TaskInstance::STATE_VACATED;
    case Status::STATE_CANCELED: return TaskInstance::STATE_CANCELED;
    default: return TaskInstance::STATE_COMPLETED;  // STATE_MACHINE_DOWN and the rest
  }
}

}  // namespace

// Only stores what it is given; the status record is looked up later by statusRec(). Link,
// environment, step and machine are each tested for null before use, so a manager without a link
// still keeps its states in memory.
StatusMgr::StatusMgr(Step* step, StatusMgrLink* link, VnMachine* local, std::string program, Environment* env)
    : the_step(step), link_(link), local_(local), program_(std::move(program)), env_(env) {}

// Falls back to an empty text so that the log lines can print it with %s even without a step.
const char* StatusMgr::id() const { return the_step ? the_step->id().c_str() : ""; }

// The record is cached in status_rec once found. A new Status is added only when the step has no
// machine records at all; if others exist but none is found for this machine, the result stays
// null, nothing is cached, and the next call looks again. Callers must therefore handle null.
Status* StatusMgr::statusRec() {
  if (status_rec || !the_step) return status_rec;
  if (!local_) return nullptr;
  if (the_step->machine_status.size() == 0) the_step->addMachineStatus(*local_, new Status());
  status_rec = the_step->findStatus(local_->name);
  return status_rec;
}

// The record is fetched for its side effect: an empty machine-status set gets its entry here,
// before the first event arrives.
void StatusMgr::stepInitialization() {
  statusRec();
  setTasksStatus(TaskInstance::STATE_PENDING);
}

// Builds a fresh list on each call, skipping null nodes, tasks and instances. The pointers still
// refer to the step's own instances, so writing through them changes the step.
std::vector<TaskInstance*> StatusMgr::taskInstances() const {
  std::vector<TaskInstance*> out;
  if (!the_step) return out;
  for (int n = 0; n < the_step->nodes.size(); ++n) {
    Node* node = the_step->nodes[n];
    if (!node) continue;
    for (int t = 0; t < node->tasks.size(); ++t) {
      Task* task = node->tasks[t];
      if (!task) continue;
      for (int i = 0; i < task->task_instances.size(); ++i)
        if (TaskInstance* ti = task->task_instances[i]) out.push_back(ti);
    }
  }
  return out;
}

bool StatusMgr::preempted() {
  Status* rec = statusRec();
  return rec && rec->state == Status::STATE_PREEMPTED;
}

bool StatusMgr::terminated() {
  Status* rec = statusRec();
  return rec && rec->isTerminated();
}

// While the record says STATE_PREEMPTED the new state is parked in previous_state and the link
// hears nothing; otherwise the record changes and the link is told. Code that has to leave the
// preempted state must therefore write rec->state itself, as stepUnpreempt(), stepTerminated() and
// stepComplete() do. The state is not compared with the old one, so callers that want no repeated
// notice check first.
void StatusMgr::changeStepState(Status::state_code s) {
  Status* rec = statusRec();
  if (!rec) return;
  if (rec->state == Status::STATE_PREEMPTED) {
    dprintfx(D_DAEMON, "%s Step is in preempted state. Previous status changed from %s to %s.\n", id(),
             Status::stateName(previous_state), Status::stateName(s));
    previous_state = s;
    return;
  }
  dprintfx(D_DAEMON, "%s Step status changed from %s to %s.\n", id(), rec->stateName(), Status::stateName(s));
  rec->state = s;
  if (link_) link_->statusChanged(STATE, *rec);
}

// An instance without assumedRunning changes alone. For one with the flag, every flagged instance
// of the step moves to the same state: if three are flagged and one ends as STATE_COMPLETED, all
// three become completed.
void StatusMgr::changeTaskState(TaskInstance* ti, TaskInstance::state_code s) {
  if (!ti) return;
  if (!ti->assumedRunning) {
    dprintfx(D_DAEMON, "%s Task status changed from %s to %s (task id = %d).\n", id(), ti->stateName(),
             TaskInstance::stateName(s), ti->task_id);
    ti->state = s;
    return;
  }
  // Instances taken as running together change together.
  for (TaskInstance* other : taskInstances()) {
    if (!other->assumedRunning) continue;
    dprintfx(D_DAEMON, "%s Task status changed from %s to %s (task id = %d).\n", id(), other->stateName(),
             TaskInstance::stateName(s), other->task_id);
    other->state = s;
    // Leaving STATE_RUNNING dissolves the group, so later changes apply to each instance on its
    // own.
    if (s != TaskInstance::STATE_RUNNING) other->assumedRunning = false;
  }
}

void StatusMgr::setTasksStatus(TaskInstance::state_code s) {
  for (TaskInstance* ti : taskInstances()) {
    // One changeTaskState() call can already have moved the whole assumedRunning group, so later
    // members of the list may arrive here with the state in place and are only logged.
    if (ti->state == s)
      dprintfx(D_DAEMON, "%s Task status set to %s (task id = %d).\n", id(), TaskInstance::stateName(s), ti->task_id);
    else
      changeTaskState(ti, s);
  }
}

// Unlike a state change, a message goes straight into the record even while the step is preempted.
void StatusMgr::setMessage(const std::string& text, Status::msg_level_code level) {
  Status* rec = statusRec();
  if (!rec) return;
  rec->setMessage(string(text.c_str(), static_cast<int>(text.size())), level);
  if (link_) link_->statusChanged(MESSAGE, *rec);
}

// Without a record or a usage nothing is added and the link is not told, so callers can pass a
// child's usage on unchecked.
void StatusMgr::accumUsage(const Rusage* usage) {
  Status* rec = statusRec();
  if (!rec || !usage) return;
  rec->step_rusage.accumUsage(*usage);
  if (link_) link_->statusChanged(ACCUM_USAGE, *rec);
}

// The result of the queueing is dropped here; setupComplete() calls the link itself because it has
// to return it.
void StatusMgr::sendStatusStartd() {
  Status* rec = statusRec();
  if (link_ && rec && the_step) link_->sendStatus(*the_step, *rec);
}

// ---- prologs and epilogs

void StatusMgr::runEpilog(int v) {
  // The flag is kept in memory and in the status file. It becomes 1 when prolog processing starts
  // and 0 when the epilog is dealt with, so after restore() it tells whether an epilog is still
  // due.
  run_epilog = v;
  if (link_) link_->saveInt(RUN_EPILOG, v);
}

void StatusMgr::runUeEpilog(int v) {
  run_ue_epilog = v;
  if (link_) link_->saveInt(RUN_UE_EPILOG, v);
}

// Returns 1 only for a prolog that started, ended with status 0 and found the step not yet
// terminated. `ran` and `exit_status` refer to the members of the prolog kind at hand, which lets
// both kinds share this code.
int StatusMgr::prologDone(const ChildEnd& p, const std::string& path, prolog_state& ran, int& exit_status,
                          bool user) {
  accumUsage(p.usage);
  int w = p.wait_status;
  dprintfx(D_ALWAYS,
           user ? "%s User environment prolog exited, termsig = %d, coredump = %d, retcode = %d\n"
                : "%s Prolog exited, termsig = %d, coredump = %d, retcode = %d\n",
           id(), termSig(w), coreDump(w), exitCode(w));
  // processStartupFailed() set this mark earlier. The wait status is then not recorded as a prolog
  // result, and the step is removed without a further message from here.
  if (ran == STARTUP_FAILURE) {
    changeStepState(Status::STATE_REMOVED);
    return 0;
  }
  ran = PROGRAM_COMPLETED;
  exit_status = w;
  if (env_) {
    // The environment makes the entries and this callback hands them to the link as text records;
    // without a link they are dropped.
    Environment::Recorder record = [this](Environment::record_id rid, const std::string& entry) {
      if (link_) link_->saveText(rid, entry);
    };
    if (user)
      env_->setUePrologExitStatus(w, record);
    else
      env_->setPrologExitStatus(w, record);
  }
  // The exit status is recorded above even for a step that has already ended, but such a step gets
  // no new message and keeps its state.
  if (terminated()) return 0;
  // A wait status of 768 has signal 0 but exit code 3, so it fails this test and leads to message
  // 8 with an exit status of 3; a status of 9 leads to message 9 with signal 9.
  if (termSig(w) == 0 && exitCode(w) == 0) return 1;
  if (termSig(w) == 0) {
    setMessage(userMessage(8, "%s: The prolog program, %s, exited with an exit status of %d.\n", program_.c_str(),
                           path.c_str(), exitCode(w)),
               Status::MSG_ERROR);
  } else {
    setMessage(userMessage(9,
                           user ? "%s: The prolog program, %s, was terminated by a signal %d.\n"
                                : "%s: The prolog program, %s, terminated with a signal %d.\n",
                           program_.c_str(), path.c_str(), termSig(w)),
               Status::MSG_ERROR);
  }
  changeStepState(Status::STATE_REMOVED);
  return 0;
}

int StatusMgr::prologComplete(const ChildEnd& p, const std::string& prolog_path) {
  return prologDone(p, prolog_path, prolog_ran, prolog_exit_status, false);
}

int StatusMgr::uePrologComplete(const ChildEnd& p, const std::string& prolog_path) {
  return prologDone(p, prolog_path, ue_prolog_ran, ue_prolog_exit_status, true);
}

// A failed epilog leaves a message and its usage but does not change the step's state.
void StatusMgr::epilogDone(const ChildEnd* p, const std::string& path, bool user) {
  // The flag is cleared before `p` is tested, so a step without an epilog no longer counts as
  // having one due.
  if (user)
    runUeEpilog(0);
  else
    runEpilog(0);
  if (!p) return;
  int w = p->wait_status;
  dprintfx(D_ALWAYS,
           user ? "%s User environment epilog exited, termsig = %d, coredump = %d, retcode = %d\n"
                : "%s Epilog exited, termsig = %d, coredump = %d, retcode = %d\n",
           id(), termSig(w), coreDump(w), exitCode(w));
  accumUsage(p->usage);
  if (termSig(w) != 0)
    setMessage(userMessage(11, "%s: The epilog program, %s, terminated with a signal %d.\n", program_.c_str(),
                           path.c_str(), termSig(w)),
               Status::MSG_ERROR);
  else if (exitCode(w) != 0)
    setMessage(userMessage(10, "%s: The epilog program, %s, exited with an exit status of %d.\n", program_.c_str(),
                           path.c_str(), exitCode(w)),
               Status::MSG_ERROR);
}

void StatusMgr::epilogComplete(const ChildEnd* p, const std::string& epilog_path) { epilogDone(p, epilog_path, false); }

void StatusMgr::ueEpilogComplete(const ChildEnd* p, const std::string& epilog_path) {
  epilogDone(p, epilog_path, true);
}

void StatusMgr::epilogComplete(const std::string& text) {
  runEpilog(0);
  setMessage(text, Status::MSG_ERROR);
}

void StatusMgr::ueEpilogComplete(const std::string& text) {
  runUeEpilog(0);
  setMessage(text, Status::MSG_ERROR);
}

// ---- set-up and task starts

int StatusMgr::setupComplete() {
  // The states change before the preemption test. For a preempted step STATE_READY thus waits in
  // previous_state and comes back with stepUnpreempt(), though nothing is sent now.
  changeStepState(Status::STATE_READY);
  setTasksStatus(TaskInstance::STATE_READY);
  if (preempted()) return 0;
  Status* rec = statusRec();
  if (!link_ || !rec || !the_step) return 0;
  return link_->sendStatus(*the_step, *rec);
}

// One instance that is not running is enough for STATE_SOME_RUNNING; with no instances the result
// is STATE_RUNNING. The loop goes on after the first hit so that each waiting task is logged.
Status::state_code StatusMgr::startedState(TaskInstance* ti) {
  (void)ti;
  Status::state_code s = Status::STATE_RUNNING;
  for (TaskInstance* other : taskInstances()) {
    if (other->state == TaskInstance::STATE_RUNNING) continue;
    dprintfx(D_FULLDEBUG, "%s Update status: found task with status of %s (task id = %d).\n", id(),
             other->stateName(), other->task_id);
    s = Status::STATE_SOME_RUNNING;
  }
  return s;
}

// The daemon is told only when the step's state moves. With three ready tasks, the first start
// reports SOME_RUNNING, the second changes nothing, and the third reports RUNNING.
void StatusMgr::taskStarted(TaskInstance* ti) {
  Status* rec = statusRec();
  // The old state must be read before the task changes; STATE_IDLE stands in when there is no
  // record.
  Status::state_code old = rec ? rec->state : Status::STATE_IDLE;
  ++tasks_started;
  dprintfx(D_FULLDEBUG, "%s taskStarted: number of started tasks = %d.\n", id(), tasks_started);
  changeTaskState(ti, TaskInstance::STATE_RUNNING);
  Status::state_code s = startedState(ti);
  // For a preempted step `old` is STATE_PREEMPTED, so the new state passes this test and is parked
  // in previous_state by changeStepState(), and the report is held back.
  if (s == old) return;
  changeStepState(s);
  if (!preempted()) sendStatusStartd();
}

void StatusMgr::mpichTaskStarted(TaskInstance* ti) {
  Status* rec = statusRec();
  Status::state_code old = rec ? rec->state : Status::STATE_IDLE;
  ++tasks_started;
  dprintfx(D_FULLDEBUG, "%s taskStarted: number of started tasks = %d.\n", id(), tasks_started);
  changeTaskState(ti, TaskInstance::STATE_RUNNING);
  Status::state_code s = startedState(ti);
  if (s == old) return;
  changeStepState(s);
  // The step's state has changed by now in either case; only the report is more sparing than in
  // taskStarted(). A partial start is reported just for the instance with task_id -1, otherwise
  // the report waits until all tasks run.
  if (!preempted() && ((ti && ti->task_id == -1) || s == Status::STATE_RUNNING)) sendStatusStartd();
}

// Starts in one go every instance that is STATE_READY and marks it as assumedRunning, so that
// changeTaskState() later treats them as a group. Instances in other states are left alone and
// make the result STATE_SOME_RUNNING unless they already run.
void StatusMgr::allTasksStarted() {
  Status* rec = statusRec();
  Status::state_code old = rec ? rec->state : Status::STATE_IDLE;
  bool some_not_running = false;
  for (TaskInstance* ti : taskInstances()) {
    if (ti->state == TaskInstance::STATE_READY) {
      ++tasks_started;
      // The flag is set after the change: with it set first, this call would go over the whole
      // flagged group again for each instance.
      changeTaskState(ti, TaskInstance::STATE_RUNNING);
      ti->assumedRunning = true;
    } else if (ti->state != TaskInstance::STATE_RUNNING) {
      some_not_running = true;
    }
  }
  dprintfx(D_FULLDEBUG, "%s taskStarted: number of started tasks = %d.\n", id(), tasks_started);
  Status::state_code s = some_not_running ? Status::STATE_SOME_RUNNING : Status::STATE_RUNNING;
  // Without this test a step that has no started tasks, such as one with no instances, would be
  // reported as running.
  if (tasks_started == 0 || s == old) return;
  changeStepState(s);
  if (!preempted()) sendStatusStartd();
}

void StatusMgr::masterRunning(TaskInstance* ti) {
  taskStarted(ti);
  // The start mail depends on three things: an empty tracker program, step variables to read the
  // wish from, and a matching notification. NOTIFY_ERROR counts only after credentialFailed() has
  // set credential_error.
  if (!the_step || !the_step->tracker_program().empty() || !the_step->step_vars) return;
  StepVars::notification_t n = the_step->step_vars->notification;
  if (n == StepVars::NOTIFY_START || n == StepVars::NOTIFY_ALWAYS ||
      (n == StepVars::NOTIFY_ERROR && credential_error)) {
    if (link_) link_->sendStartupMail();
  }
}

StatusMgr::ReadyCount StatusMgr::readyCompletedTasks() {
  ReadyCount n;
  for (TaskInstance* ti : taskInstances()) {
    ++n.total;
    if (ti->state == TaskInstance::STATE_RUNNING) {
      ++n.running;
    } else if (ti->state == TaskInstance::STATE_READY) {
      ++n.ready;
    } else if (ti->state == TaskInstance::STATE_COMPLETED) {
      // A completed task counts as ready because it is made ready just below. One running, two
      // completed and one ready task give total 4, running 1 and ready 3.
      ++n.ready;
      dprintfx(D_DAEMON, "%s Task status changed from %s to %s (task id = %d).\n", id(), ti->stateName(),
               TaskInstance::stateName(TaskInstance::STATE_READY), ti->task_id);
      changeTaskState(ti, TaskInstance::STATE_READY);
    }
  }
  return n;
}

void StatusMgr::reportReady(bool keep_when_mixed) {
  Status* rec = statusRec();
  Status::state_code old = rec ? rec->state : Status::STATE_IDLE;
  ReadyCount n = readyCompletedTasks();
  if (terminated()) return;
  // The running test comes first, so a step with no instances, where all counts are 0, yields
  // STATE_RUNNING. In a mixed case `keep_when_mixed` yields the old state, and the next test then
  // ends the method without a report.
  Status::state_code s = n.running == n.total ? Status::STATE_RUNNING
                         : n.ready == n.total ? Status::STATE_READY
                         : keep_when_mixed    ? old
                                              : Status::STATE_SOME_RUNNING;
  if (s == old) return;
  changeStepState(s);
  if (!preempted()) sendStatusStartd();
}

void StatusMgr::readyTasks() { reportReady(false); }

// An MPICH step stays as it was until all its tasks run or all are ready.
void StatusMgr::readyMpichTasks() { reportReady(true); }

// ---- task ends

StatusMgr::TaskEnd StatusMgr::taskEndState(int w, const std::string& program) const {
  // The defaults already describe a plain completion: both states STATE_COMPLETED and no message.
  // The branches below fill in only what differs.
  TaskEnd e;
  int sig = termSig(w);
  const StepVars* vars = the_step ? the_step->step_vars : nullptr;
  // A missing limit is shown as -1 for both values. The text goes into the result; storing it in
  // the record is left to the caller.
  auto softLimit = [&](const char* kind, const VnLimit* limit) {
    long long soft = limit ? limit->soft_limit : -1, hard = limit ? limit->hard_limit : -1;
    e.message = userMessage(7, "%s: Soft %s limit exceeded. Soft limit %lld, Hard limit %lld\n", program_.c_str(),
                            kind, soft, hard);
    e.level = Status::MSG_ERROR;
    dprintfx(D_ALWAYS, "%s Soft %s limit exceeded. Soft limit %lld, Hard limit %lld\n", id(), kind, soft, hard);
  };
  if (sig == 0) {
    // The program ended by itself, so even a nonzero code leaves the states completed. A wait
    // status of 512, for example, gives message 12 with an exit code of 2.
    if (exitCode(w) != 0) {
      e.message = userMessage(12, "%s: The program, %s, exited normally and returned an exit code of %d.\n",
                              program_.c_str(), program.c_str(), exitCode(w));
      e.level = Status::MSG_INFO;
    }
  } else if (sig == 9 || sig == 10) {
    // Ended by the starter's own orders: the order's message says why.
  } else if (sig == 24) {
    // softLimitExceeded() has already set its own message when this flag is on, so only the states
    // change here.
    if (soft_limit_exceeded) {
      e.task_state = TaskInstance::STATE_REMOVED;
      e.step_state = Status::STATE_REMOVED;
    } else {
      softLimit("cpu", vars ? &vars->cpu_limit() : nullptr);
    }
  } else if (sig == 25) {
    softLimit("file", vars ? &vars->file_limit() : nullptr);
  } else {
    e.message = userMessage(13, "%s: The program, %s, terminated with a signal %d.\n", program_.c_str(),
                            program.c_str(), sig);
    e.level = Status::MSG_ERROR;
  }
  return e;
}

void StatusMgr::logTaskEnd(int w) const {
  dprintfx(D_ALWAYS, "%s Task exited, termsig = %d, coredump = %d, retcode = %d\n", id(), termSig(w), coreDump(w),
           exitCode(w));
}

// The count and the usage are brought up to date for every ended task, but state and message
// change only for an instance that is not yet terminated. The step's own state is left to the
// master task's end.
void StatusMgr::taskCompleted(const ChildEnd& tp) {
  --tasks_started;
  accumUsage(tp.usage);
  logTaskEnd(tp.wait_status);
  if (!tp.task_inst || tp.task_inst->isTerminated()) return;
  TaskEnd e = taskEndState(tp.wait_status, tp.command);
  changeTaskState(tp.task_inst, e.task_state);
  if (!e.message.empty()) setMessage(e.message, e.level);
}

void StatusMgr::masterTaskCompleted(const ChildEnd& tp) {
  --tasks_started;
  Status* rec = statusRec();
  Status::state_code old = rec ? rec->state : Status::STATE_IDLE;
  if (rec) {
    // The raw wait status is kept, not the decoded exit code, and it is recorded even if the task
    // turns out below to be terminated already.
    rec->completion_code = tp.wait_status;
    if (link_) link_->statusChanged(MASTER_EXIT_STATUS, *rec);
  }
  accumUsage(tp.usage);
  logTaskEnd(tp.wait_status);
  // Unlike in taskCompleted(), a null instance does not end the method: the step must still get
  // its final state.
  if (tp.task_inst && tp.task_inst->isTerminated()) return;
  // The executable named in the master task's variables, if there is one, takes the place of the
  // command in the user's message.
  std::string program = tp.command;
  if (Task* master = the_step ? Environment::masterTask(*the_step) : nullptr)
    if (master->task_vars && !master->task_vars->executable.empty()) program = master->task_vars->executable.c_str();
  TaskEnd e = taskEndState(tp.wait_status, program);
  // Written directly rather than through changeTaskState(), so other assumedRunning instances keep
  // their state.
  if (tp.task_inst) tp.task_inst->state = e.task_state;
  if (!e.message.empty()) setMessage(e.message, e.level);
  // A step that has already ended keeps the state it ended with. While it is preempted,
  // changeStepState() parks the new state in previous_state.
  if (!terminated() && e.step_state != old) changeStepState(e.step_state);
}

// Used where there is no wait status to judge: step and tasks simply become completed, with no
// exit status, usage or message recorded.
void StatusMgr::masterTaskCompleted() {
  --tasks_started;
  if (terminated()) return;
  changeStepState(Status::STATE_COMPLETED);
  setTasksStatus(TaskInstance::STATE_COMPLETED);
}

// Returns the state for the caller to end the step with and does not set it on the step. For a
// prolog it leaves the STARTUP_FAILURE mark that prologDone() looks for.
Status::state_code StatusMgr::processStartupFailed(child_kind kind, TaskInstance* ti, const std::string& text) {
  switch (kind) {
    case PROLOG:
      prolog_ran = STARTUP_FAILURE;
      return Status::STATE_REJECTED;
    case UE_PROLOG:
      ue_prolog_ran = STARTUP_FAILURE;
      return Status::STATE_REJECTED;
    case MASTER_TASK:
    case TASK:
    case SSHD:
      // With at most one task counted as started the work is taken as never begun and is rejected;
      // with a count of 3, for example, others are under way, so the result is STATE_REMOVED.
      if (tasks_started <= 1) {
        changeTaskState(ti, TaskInstance::STATE_REJECTED);
        return Status::STATE_REJECTED;
      }
      changeTaskState(ti, TaskInstance::STATE_REMOVED);
      return Status::STATE_REMOVED;
    case EPILOG:
    case UE_EPILOG:
      // A failed epilog start comes after the step's work, so it leaves a message and the step
      // still counts as completed.
      setMessage(text, Status::MSG_ERROR);
      dprintfx(D_ALWAYS, "%s %s\n", id(), text.c_str());
      return Status::STATE_COMPLETED;
    default:
      return Status::STATE_REJECTED;
  }
}

// ---- ending the step

void StatusMgr::softLimitExceeded(const std::string& text, int n) {
  // Only a positive `n` sets the flag, which makes taskEndState() answer signal 24 with
  // STATE_REMOVED and no second message. The message here is set in any case.
  if (n > 0) soft_limit_exceeded = true;
  setMessage(text, Status::MSG_ERROR);
  dprintfx(D_ALWAYS, "%s %s\n", id(), text.c_str());
}

void StatusMgr::credentialFailed(const std::string& text) {
  credential_error = true;
  setMessage(text, Status::MSG_ERROR);
  dprintfx(D_ALWAYS, "%s %s\n", id(), text.c_str());
}

// Ends step and tasks together, even out of preemption. For a preempted step and STATE_VACATED,
// changeStepState() first puts VACATED in previous_state, and the lines after it copy that into
// the record and tell the link. No report is sent here.
void StatusMgr::stepTerminated(Status::state_code s) {
  changeStepState(s);
  Status* rec = statusRec();
  if (rec && rec->state == Status::STATE_PREEMPTED) {
    // A terminated step never stays preempted.
    rec->state = previous_state;
    if (link_) link_->statusChanged(STATE, *rec);
  }
  setTasksStatus(taskStateFor(s));
}

void StatusMgr::stepTerminated(const std::string& text, Status::state_code s) {
  stepTerminated(s);
  setMessage(text, Status::MSG_ERROR);
  dprintfx(D_ALWAYS, "%s %s\n", id(), text.c_str());
}

void StatusMgr::stepComplete() {
  Status* rec = statusRec();
  if (rec) {
    struct rusage self {};
    // If getrusage fails, the usage in the record stays as it was.
    if (::getrusage(RUSAGE_SELF, &self) == 0) rec->starter_rusage.set(self);
    if (link_) link_->statusChanged(STARTER_USAGE, *rec);
    // The parked state has to be back in the record before the report below, or the final report
    // would say STATE_PREEMPTED.
    if (rec->state == Status::STATE_PREEMPTED) {
      rec->state = previous_state;
      if (link_) link_->statusChanged(STATE, *rec);
    }
  }
  sendStatusStartd();
}

void StatusMgr::stepSuspended() {
  Status* rec = statusRec();
  if (!rec || rec->state == Status::STATE_SUSPENDED) return;
  // The state is saved in the record's own prev_state, apart from the previous_state used for
  // preemption, and must be saved before the change overwrites it. A second suspension returns
  // above, so it cannot replace the saved state with STATE_SUSPENDED.
  rec->prev_state = rec->state;
  changeStepState(Status::STATE_SUSPENDED);
}

void StatusMgr::stepResumed() {
  Status* rec = statusRec();
  if (!rec || rec->state != Status::STATE_SUSPENDED) return;
  // Back to the state before the suspension; the messages set meanwhile
  // stay, so the user still learns why the step ends.
  rec->state = rec->prev_state;
  dprintfx(D_DAEMON, "%s Step status changed from %s to %s.\n", id(), Status::stateName(Status::STATE_SUSPENDED),
           rec->stateName());
  if (link_) link_->statusChanged(STATE, *rec);
}

void StatusMgr::stepPreempt() {
  Status* rec = statusRec();
  // A repeated preemption must stop here, or previous_state would become STATE_PREEMPTED and the
  // real state would be lost.
  if (!rec || rec->state == Status::STATE_PREEMPTED) return;
  previous_state = rec->state;
  changeStepState(Status::STATE_PREEMPTED);
  sendStatusStartd();
}

void StatusMgr::stepUnpreempt() {
  Status* rec = statusRec();
  if (!rec || rec->state != Status::STATE_PREEMPTED) return;
  // Written directly, because changeStepState() would only update previous_state while the record
  // still says STATE_PREEMPTED.
  rec->state = previous_state;
  if (link_) link_->statusChanged(STATE, *rec);
  // A step that ended while it was preempted is not reported here; stepComplete() sends its final
  // report.
  if (!rec->isTerminated()) sendStatusStartd();
}

// ---- records of the status file

int StatusMgr::restore() {
  if (!link_) return 1;
  // Reading stops at the first record that cannot be read, so on a result of 1 the earlier members
  // may already hold restored values and the later ones their old ones.
  if (link_->restoreInt(RUN_EPILOG, run_epilog) != 0) return 1;
  if (link_->restoreInt(RUN_UE_EPILOG, run_ue_epilog) != 0) return 1;
  if (link_->restoreInt(SWITCH_TABLE, unload_switch_table) != 0) return 1;
  return restoreRsets();
}

int StatusMgr::restoreRsets() {
  if (!link_) return 1;
  if (link_->restoreInt(FREE_RSET, free_rsets) != 0) return 1;
  // The list is read only when sets are still to be freed; with the flag at 0 a missing list is no
  // failure.
  if (free_rsets && link_->restoreText(RSET_LIST, rset_list) != 0) return 1;
  return 0;
}

void StatusMgr::saveScheddHost(const std::string& host) {
  if (link_) link_->saveText(SCHEDD_HOST, host);
}

void StatusMgr::rsetAllocated(const std::string& names) {
  free_rsets = 1;
  rset_list = names;
  if (link_) {
    link_->saveInt(FREE_RSET, 1);
    link_->saveText(RSET_LIST, names);
  }
}

void StatusMgr::rsetFreed() {
  // The flag alone marks the sets as freed: rset_list and its saved record keep the old names, so
  // check free_rsets before using them.
  free_rsets = 0;
  if (link_) link_->saveInt(FREE_RSET, 0);
}

}  // namespace starter
