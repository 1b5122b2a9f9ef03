// StatusMgr: the one place in the starter that changes the state of the
// step on this machine and of its task instances, sets the step's messages
// for the user, and says when the node daemon is told.
// Input:  events from the rest of the starter: prologs started and ended,
//         set-up complete, tasks started and ended (their wait status),
//         start-up failures, orders that end, suspend or preempt the step,
//         the end of everything.
// Action: moves the status record of the local machine (Status::state) and
//         every task instance's state; sets the messages and their level;
//         queues the status report through the owner's StatusMgrLink at the
//         moments the starter reports (set-up complete, tasks running,
//         preempt, unpreempt, the step complete); tells the link which
//         status file records to write.
// Caveat: single-threaded like the starter; no locks.  The step and the
//         link belong to the job manager and outlive this object.  The
//         state while preempted stays STATE_PREEMPTED: changes go to
//         previous_state and come back with unpreempt or stepComplete.
//
// How the job manager uses it:
//
//   struct Link : StatusMgrLink {               // the job manager's side
//     int sendStatus(Step& s, Status& st) override {
//       return starter->enqueueToStartd(new StarterStatusOutboundTransaction(...));
//     }
//     // the status file's records: `what` and `id` are StatusMgr::record_id
//     // values, the ids of the status file's records
//     void statusChanged(int what, const Status& st) override;
//     void saveInt(int id, int v) override;
//     void saveText(int id, const std::string& v) override;  // also the
//     //   environment's PROLOG_ENV entries of the prolog exit codes
//   };
//   StatusMgr mgr(step, &link, local_machine, "Varn_starter", &env);
//   mgr.stepInitialization();                   // runJob / jobRecovery
//   if (mgr.setupComplete()) ...                // READY reported
//   mgr.masterRunning(ti);                      // RUNNING reported
//   StatusMgr::ChildEnd end{wait_status, ti, command, &usage};
//   mgr.masterTaskCompleted(end);               // COMPLETED (or REMOVED)
//   mgr.stepComplete();                         // the final report
//
// The table of task ends (taskCompleted, masterTaskCompleted): exit 0 and
// signals 9 and 10 leave no message; another exit code "...exited normally
// and returned an exit code of N" at MSG_INFO; signal 24 (CPU limit) the
// soft cpu limit message at MSG_ERROR, or STATE_REMOVED without a message
// when the job control already reported the soft limit; 25 the soft file
// limit message; any other signal "...terminated with a signal N" at
// MSG_ERROR.  taskEndState() gives the state and message alone.
#pragma once

#include <string>
#include <vector>

#include "lib/model/Status.h"
#include "lib/model/Task.h"

class Rusage;
class Step;
class VnMachine;

namespace starter {

class Environment;

class StatusMgr;

class StatusMgrLink {
 public:
  virtual ~StatusMgrLink() = default;
  // Queues the status report (StarterStatus, 63) of the step with its
  // status record to the node daemon; 1 when it ended in failure, else 0.
  virtual int sendStatus(Step& step, Status& status) = 0;
  // The status record changed in the aspect `what` names (STATE, MESSAGE,
  // ACCUM_USAGE, STARTER_USAGE, MASTER_EXIT_STATUS): the status file's
  // records of it are due.
  virtual void statusChanged(int what, const Status& status) {
    (void)what;
    (void)status;
  }
  // Saves a record of the status manager's own (results are not looked at).
  virtual void saveInt(int id, int value) {
    (void)id;
    (void)value;
  }
  virtual void saveText(int id, const std::string& value) {
    (void)id;
    (void)value;
  }
  // Reads a record back; 0 when it was there.
  virtual int restoreInt(int id, int& value) {
    (void)id;
    (void)value;
    return 1;
  }
  virtual int restoreText(int id, std::string& value) {
    (void)id;
    (void)value;
    return 1;
  }
  // The master task started and its user wants the start mail.
  virtual void sendStartupMail() {}
};

class StatusMgr {
 public:
  enum prolog_state { NO_PROGRAM = 0, STARTUP_FAILURE = 1, PROGRAM_COMPLETED = 2 };
  // The kinds of the starter's children (the starter process's type).
  enum child_kind {
    PROLOG = 0, UE_PROLOG = 1, CHECK_PRIV = 2, MASTER_TASK = 3, TASK = 4, EPILOG = 5, UE_EPILOG = 6, SSHD = 7,
  };
  // Status file record ids (the ids of the step's status file).
  enum record_id {
    STATE = 1, ACCUM_USAGE = 2, STARTER_USAGE = 3, MASTER_EXIT_STATUS = 4, RUN_EPILOG = 8, RUN_UE_EPILOG = 9,
    SWITCH_TABLE = 10, MSG_LEVEL = 16, FREE_RSET = 25, MESSAGE = 101, RSET_LIST = 106, SCHEDD_HOST = 107,
  };
  // Catalog set of the starter's messages for the user.
  static constexpr int kMsgSet = 21;

  // One ended child as the status manager needs it.
  struct ChildEnd {
    int wait_status = 0;                // as waitpid gives it
    TaskInstance* task_inst = nullptr;  // a task's instance; null for other children
    std::string command;                // the task's command (TaskProcess::task_cmd)
    const Rusage* usage = nullptr;      // the child's usage, or null
  };
  // What the table of task ends gives for one wait status.
  struct TaskEnd {
    TaskInstance::state_code task_state = TaskInstance::STATE_COMPLETED;
    std::string message;  // empty: none
    Status::msg_level_code level = Status::MSG_NONE;
    Status::state_code step_state = Status::STATE_COMPLETED;  // for the master task
  };

  // `local` is this machine (inserted into an empty machine-status set);
  // `program` the name the user's messages begin with; `env` the job
  // manager's environment (the prolog exit codes), may be null.
  StatusMgr(Step* step, StatusMgrLink* link, VnMachine* local, std::string program = "Varn_starter",
            Environment* env = nullptr);
  StatusMgr(const StatusMgr&) = delete;
  StatusMgr& operator=(const StatusMgr&) = delete;

  // The step's status record of this machine (found on first use), or null.
  Status* statusRec();
  // Finds the record and sets every task instance to STATE_PENDING.
  void stepInitialization();

  void changeStepState(Status::state_code s);
  void changeTaskState(TaskInstance* ti, TaskInstance::state_code s);
  void setTasksStatus(TaskInstance::state_code s);

  // Prologs and epilogs.
  void prologProcessingStarted() { runEpilog(1); }
  void uePrologProcessingStarted() { runUeEpilog(1); }
  // 1: go on; 0: the step ends (STATE_REMOVED and a message on failure).
  int prologComplete(const ChildEnd& p, const std::string& prolog_path);
  int uePrologComplete(const ChildEnd& p, const std::string& prolog_path);
  // `p` null when there is no epilog.
  void epilogComplete(const ChildEnd* p, const std::string& epilog_path);
  void ueEpilogComplete(const ChildEnd* p, const std::string& epilog_path);
  // The epilog was not run; the text says why.
  void epilogComplete(const std::string& text);
  void ueEpilogComplete(const std::string& text);
  void runEpilog(int v);
  void runUeEpilog(int v);

  // Set-up and task starts.  setupComplete: STATE_READY reported; the
  // result of the queueing (1 failure), 0 while preempted.
  int setupComplete();
  void masterRunning(TaskInstance* ti);
  void taskStarted(TaskInstance* ti);
  void mpichTaskStarted(TaskInstance* ti);
  void allTasksStarted();
  void readyTasks();
  void readyMpichTasks();

  // Task ends.
  void taskCompleted(const ChildEnd& tp);
  void masterTaskCompleted(const ChildEnd& tp);
  void masterTaskCompleted();
  // The table of task ends for wait status w.
  TaskEnd taskEndState(int w, const std::string& program) const;

  // A child failed to start: the state the caller ends the step with.
  Status::state_code processStartupFailed(child_kind kind, TaskInstance* ti, const std::string& text);
  void softLimitExceeded(const std::string& text, int n);
  // The owner's credentials could not be checked or set: credential_error
  // and the message at MSG_ERROR (the step itself goes on).
  void credentialFailed(const std::string& text);
  void stepTerminated(Status::state_code s);
  void stepTerminated(const std::string& text, Status::state_code s);
  void stepSuspended();
  void stepResumed();
  void stepPreempt();
  void stepUnpreempt();
  // Everything of the step has ended: the final report.
  void stepComplete();
  void sendStatusStartd();

  // Records of the status file.
  int restore();  // 0 ok, 1 a record could not be read
  // The CPU sets still to free, read on their own (0 ok, 1 not readable).
  int restoreRsets();
  void saveScheddHost(const std::string& host);
  void rsetAllocated(const std::string& names);
  void rsetFreed();
  const std::string& rsetList() const { return rset_list; }

  // The step's task instances in list order (node, task, instance).
  std::vector<TaskInstance*> taskInstances() const;

  prolog_state prolog_ran = NO_PROGRAM;
  prolog_state ue_prolog_ran = NO_PROGRAM;
  int prolog_exit_status = 0;
  int ue_prolog_exit_status = 0;
  int run_epilog = 0;
  int run_ue_epilog = 0;
  int unload_switch_table = 0;
  int free_rsets = 0;
  int tasks_started = 0;
  bool soft_limit_exceeded = false;
  bool credential_error = false;
  Step* the_step;
  Status* status_rec = nullptr;
  Status::state_code previous_state = Status::STATE_IDLE;
  std::string rset_list;

 private:
  bool preempted();
  bool terminated();
  void setMessage(const std::string& text, Status::msg_level_code level);
  void accumUsage(const Rusage* usage);
  void logTaskEnd(int w) const;
  // The prolog's exit: the shared part of prologComplete/uePrologComplete.
  int prologDone(const ChildEnd& p, const std::string& path, prolog_state& ran, int& exit_status, bool user);
  void epilogDone(const ChildEnd* p, const std::string& path, bool user);
  // The state of the step after a task start (SOME_RUNNING or RUNNING).
  Status::state_code startedState(TaskInstance* ti);
  // The tasks once each completed one is made ready again: how many there
  // are, how many run and how many are ready.
  struct ReadyCount {
    int total = 0, running = 0, ready = 0;
  };
  ReadyCount readyCompletedTasks();
  // Reports RUNNING when all tasks run, READY when all are ready, else
  // SOME_RUNNING (or, `keep_when_mixed`, the state the step has).
  void reportReady(bool keep_when_mixed);
  const char* id() const;

  StatusMgrLink* link_;
  VnMachine* local_;
  std::string program_;
  Environment* env_;
};

}  // namespace starter
