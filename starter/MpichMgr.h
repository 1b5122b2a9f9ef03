// MpichMgr: the job manager of an MPICH step on one of its machines.
// Input:  as ParallelMgr; the launcher's task requests (167) on connections
//         its node daemon passes; the master's address from the job-queue
//         daemon (SendMasterPort, 163, through the node daemon); the task
//         ends of the other machines (SendTaskStatus, 168).
// Action: on the machine of the master task the set-up opens a TCP listen
//         socket, tells the job-queue daemon its port (MpichReady, 164) and
//         removes the step's old output and error files (as the owner) so
//         that the tasks append to fresh ones.  Every machine learns the
//         master's host and port (163).  A 167 request is answered first
//         with 1 on the master's machine (then the launcher sends its
//         manager's pid) and 0 elsewhere; then it sends the command and an
//         IO flag (0: the task appends to the step's files, else the
//         connection is its standard input, output and error); the answer
//         is 0 (started), -7 (no task instance READY) or -9 (the step has
//         ended).  Each task's end goes to the master's starter (168, two
//         retries; a spent budget removes this machine's step), which counts
//         the ends: a task ended by a signal (SIGXCPU with the soft-limit
//         flag, or any but SIGXCPU and SIGXFSZ) asks the job-queue daemon
//         once to end the step (MpichTerminateStep, 166) with its message;
//         when every task has ended, the manager whose pid the launcher gave
//         gets SIGCONT and SIGTERM (its group when it leads one).
// Caveat: the manager's pid comes from the launcher: it is signalled only
//         when it is a descendant of this starter or in the step's freezer
//         group, and as the owner.  A task
//         status is taken only from a machine of the step.  A preempted step
//         drops the request unanswered; a command other than 167 or 241 is
//         dropped.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "starter/ParallelMgr.h"

class ListenInfo;

namespace starter {

class MpichMgr : public ParallelMgr {
 public:
  explicit MpichMgr(Job* job) : ParallelMgr(job) {}
  ~MpichMgr() override;
  const char* jobType() override { return "MPICH PARALLEL"; }
  int masterSetup() override;
  int setupComplete() override;
  void runPassedConnection(int fd, int command) override;
  void initTask(StarterProcess* p) override;
  // Every task of the step appends to the step's files.
  void setupIO(StarterProcess* p, StepVars& sv) override { setStdio(p, sv, APPEND_FILE); }
  void taskExit(StarterProcess* p) override;
  void masterTaskExit(StarterProcess* p) override;
  void cleanupJob() override;
  // An MPICH step changes state only once all its tasks run or all are
  // READY.
  void readyTasks() override;
  void sendStartupMail() override;

  // The answers to a task request (167).
  enum mpich_result { MPICH_STARTED = 0, MPICH_NONE_READY = -7, MPICH_TERMINATED = -9, MPICH_DROPPED = 1 };
  // What a task request finds: the step's end, its preemption (dropped
  // unanswered), or whether a task instance is READY.
  static int requestAnswer(bool terminated, bool preempted, bool instance_ready);

  // How the master counts a task's end (wait status `status`): whether it
  // counts, and the message that ends the step ("" for none).
  struct TaskEnd {
    bool counted = false;
    std::string message;
  };
  static TaskEnd taskEnd(const std::string& program, unsigned task_id, unsigned status, const std::string& host,
                         int soft_limit);

  // The master's address (163).
  void setMasterHostPort(const std::string& master_host, int port);
  // A task's end, here or from `from` (168); dispatch lock held.
  void processTaskStatus(unsigned task_id, unsigned status, const std::string& from, int soft_limit);
  // Whether `from` is a machine of the step (the master's whole job).
  bool stepMachine(const std::string& from) const;
  // Asks the job-queue daemon once to end the step (166).
  void removeStep(const std::string& message);
  void completeMpichStep();
  // Whether `pid` is a descendant of `ancestor` (its parent chain in /proc).
  static bool descendantOf(int pid, int ancestor);
  // Whether the launcher's `pid` is a process of the step: a descendant of
  // `ancestor` (the starter) or one of `tracked` (the step's freezer group).
  static bool stepProcess(int pid, int ancestor, const std::vector<int>& tracked);

  int master_listen_port = -1;
  std::string master_host;
  int completed_task_count = 0;
  std::set<unsigned> counted_tasks;  // a task's end counts once
  bool step_completed = false;
  int manager_pid = -1;
  int local_socket = -1;
  bool task_stdio_to_files = false;
  bool step_term_sent_to_schedd = false;
  static constexpr int kTaskStatusRetries = 2;
  static constexpr int kReadyRetries = 4;
  static constexpr int kTerminateRetries = 3;

 private:
  void runSlaveTask(int fd);
  void removeOldFile(const std::string& name, const char* what);
};

}  // namespace starter
