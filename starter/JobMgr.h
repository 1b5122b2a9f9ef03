// JobMgr: the starter's job manager for its one step on this machine, and
// SerialMgr, the manager of a serial step.
// Input:  the step's job (from the node daemon), the cluster configuration
//         (execute directory), the password and group databases.
// Action: runJob drives the set-up chain: the owner is checked (never
//         root, known on this machine with the same ids), the step's run
//         directory <execute dir>/<step id> is made (mode 0700, the owner's),
//         the step is reported READY and the master task is started through
//         the user's shell as the owner; RUNNING is reported.  The child
//         takes its process group, limits, groups, umask, the owner's
//         identity for good, its initial directory and its standard files
//         (opened as the owner) before the program runs; any failure there
//         ends the child with a message that ends the step as REJECTED.  The
//         end of the master task gives the step its state and message; the
//         way out reports the final status and ends the starter.
// Caveat: every operation runs under the starter's dispatch lock; the
//         child-side operations run between fork and exec and write no log.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "lib/model/Status.h"
#include "lib/process/ProcessIdentity.h"

class Job;
class Step;
class StepVars;
class Task;
class TaskInstance;
class ProcessLimit;
class StarterProcess;
class TaskProcess;

// What a task's end means for the task and the step: the task's state, the
// step's message (empty: none) and its level.
struct TaskEnd {
  enum task_state { STATE_COMPLETED = 3, STATE_REMOVED = 5 };
  task_state task = STATE_COMPLETED;
  std::string message;
  Status::msg_level_code level = Status::MSG_NONE;
};

class JobMgr {
 public:
  enum return_code { RC_OK = 0, RC_FAIL = 1 };
  enum trunc_flag { DO_NOT_TRUNC_FILE = 0, TRUNC_FILE = 1, APPEND_FILE = 2 };

  // Takes over the caller's reference on `job`.
  explicit JobMgr(Job* job);
  virtual ~JobMgr();
  JobMgr(const JobMgr&) = delete;
  JobMgr& operator=(const JobMgr&) = delete;

  virtual const char* jobType() = 0;

  // ---- the set-up chain (starter side)
  int runJob();
  int continueSetup();
  int masterSetup();
  int prologsComplete();
  int setupComplete();
  virtual int runMaster();
  // Ends the step with `msg` in `state` (REJECTED becomes VACATED once two
  // or more tasks had started) and terminates its processes.
  void stepError(const std::string& msg, Status::state_code state);
  void terminateStep(int sig);
  // The node daemon's vacate order (SIGTERM to the starter): the step ends
  // VACATED and its processes get SIGTERM.
  void vacateOrder();
  virtual void terminateTasks(int sig);

  // ---- children (starter side, from the process's end)
  void childEnded(StarterProcess* p);
  void masterTaskExit(StarterProcess* p);
  void childStartupFailure(StarterProcess* p, const std::string& msg);
  virtual void taskCompletes() { cleanupJob(); }
  void cleanupJob();
  void stepComplete();

  // ---- child side (between fork and exec)
  void initializeChild(StarterProcess* p);
  virtual void initMasterTask(StarterProcess* p);
  virtual void initTask(StarterProcess* p);
  void setProcessLimits(StarterProcess* p, StepVars& sv);
  void setLimit(StarterProcess* p, const ProcessLimit& l);
  virtual void setupIO(StarterProcess* p, StepVars& sv) { setStdio(p, sv, TRUNC_FILE); }
  void setStdio(StarterProcess* p, StepVars& sv, trunc_flag how);
  void openStd(StarterProcess* p, int fd, const std::string& dir, const std::string& name, int flags);
  void setUmask();
  const std::string& childPwdMessage() const { return pwd_message; }

  // The mask a nine-character umask text gives ("R", "W", "X" in their
  // places set the bits of the mask).
  static mode_t umaskFromText(const std::string& text);
  // The end of a task with wait status `w` running `program`.
  static TaskEnd taskEnd(int w, const std::string& program, bool soft_limit_exceeded, long long soft_cpu,
                         long long hard_cpu, long long soft_file, long long hard_file);

  // ---- the step's status on this machine
  Status* statusRec();
  void changeStepState(Status::state_code s);
  // 1 when the report could not be delivered.
  int sendStatusStartd();
  void masterRunning();
  void masterTaskCompleted(StarterProcess* p);

  Job* the_job;
  Step* the_step;
  Task* master_task = nullptr;
  std::vector<StarterProcess*> process_list;
  std::string run_dir;
  std::string long_name;
  std::string comp_name;
  std::string host;
  ProcessIdentity owner;
  std::vector<std::string> task_env;  // built before the fork
  std::string pwd_message;            // child side
  Status* status_rec = nullptr;
  bool own_status_rec = false;
  int tasks_started = 0;
  bool soft_limit_exceeded = false;
  bool master_terminated = false;
  bool completing = false;
};

class SerialMgr : public JobMgr {
 public:
  explicit SerialMgr(Job* job) : JobMgr(job) {}
  const char* jobType() override { return "SERIAL"; }
  void terminateTasks(int sig) override;
};
