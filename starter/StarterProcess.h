// StarterProcess: a child process of the starter (a task, and the kinds the
// step's set-up and way out run), and TaskProcess, the child that runs a
// task of the step.
// Input:  the kind, the owning job manager, the user, the environment and
//         the argument vector of the program.
// Action: setpenv forks the child (as root, so that it can take the user's
//         identity); in the child initialize() runs the kind's set-up and
//         the program is executed; a child that cannot set itself up or
//         execute its program writes its message on its start-up pipe and
//         ends.  The end of the child is handed to the job manager, under
//         the starter's dispatch lock, with the start-up message when there
//         was one.  Signals go to the child's process group with SIGCONT
//         first.
// Caveat: the child code runs between fork and exec of a program that has
//         threads: it takes no lock and writes no log.  A process object
//         lives until the starter ends (the reaper touches it after its
//         end was handled).
#pragma once

#include <sched.h>

#include <string>
#include <vector>

#include "lib/process/Process.h"

class TaskInstance;

namespace starter {

class JobMgr;

class StarterProcess : public Process {
 public:
  enum process_type {
    PROLOG = 0, UE_PROLOG = 1, CHECK_PRIV = 2, MASTER_TASK = 3, TASK = 4, EPILOG = 5, UE_EPILOG = 6, SSHD = 7,
  };

  StarterProcess(process_type t, JobMgr* m) : job_mgr(m), _type(t) {}
  ~StarterProcess() override;

  const std::string& name();
  // Starts the child; 0 in the parent on success, negative when no child
  // was created (errno tells why).  Never returns in the child.
  int setpenv(const std::vector<std::string>& env, const std::vector<std::string>& argv);
  // As above, the child's descriptor i being fds[i] for i < nfds (-1 there:
  // /dev/null), as Process::spawnve takes them.
  int setpenv(const std::vector<std::string>& env, const std::vector<std::string>& argv, int nfds,
              const int* fds);
  // Child side: the start-up failure `msg` goes to the parent; the child
  // ends.
  [[noreturn]] void reportStartupFailure(const std::string& msg);
  // Child side, after the program failed to start.
  [[noreturn]] void exec_failure(const std::string& command, const std::string& extra);

  // 1 with `msg` filled when the last "PWD=" of `env` names no directory
  // the process may search; else 0.
  static int pwd_check(const std::vector<std::string>& env, const std::string& command, std::string& msg);

  int signalProcess(int sig);
  int signalProcessGroup(int sig);
  // The step's freezer group of process tracking ("" without tracking).
  static std::string trackingGroup();
  // Thaws the step's freezer group, so that a signal reaches a frozen
  // process; does nothing without tracking.
  static void process_tracking_resume_for_sig();
  // The pids in the step's freezer group (every process of the step, also
  // one that left its session); empty without tracking.
  static std::vector<int> trackedPids();

  // Process hooks.
  int initialize() override;
  void exec_failure() override;
  void terminated() override;

  JobMgr* job_mgr;
  process_type _type;
  bool startup_failed = false;
  bool startup_reported = false;  // its failure came over the starter's socket
  std::string startup_message;  // what the child reported, if anything
  std::string command;          // the command text (arguments joined)

 protected:
  // Reads what the ended child reported on its start-up pipe.
  void collectStartupMessage();
  int failure_pipe[2] = {-1, -1};

 private:
  std::string _name;
};

class TaskProcess : public StarterProcess {
 public:
  // The instance's CPUs, when it has any, become the task's CPU mask.
  TaskProcess(process_type t, JobMgr* m, TaskInstance* ti);
  ~TaskProcess() override;
  // Child side: binds the task to its CPUs and has it join its CPU set,
  // then the kind's set-up.
  int initialize() override;
  // The mask the task is bound to (built before the fork); `bind_cpus`
  // false when the instance has no CPUs.
  cpu_set_t cpus;
  bool bind_cpus = false;
  // The file through which the task joins its instance's CPU set ("" when
  // the instance has none).
  std::string cpuset_join;
  TaskInstance* task_inst;
  std::string task_cmd;
  int _crid = -1;
};

}  // namespace starter
