// ParallelMgr: the job manager of a parallel step on one of its machines.
// Input:  the step's job (from the node daemon): its nodes, tasks and task
//         instances with the machine each instance runs on; the execute
//         directory.
// Action: the set-up runs as for a serial step, except that the machine of
//         the master task (and the top of the node tree) asks the job-queue
//         daemon for the whole job and writes the machine file
//         <execute dir>/<step id>.machinefile (one line per task, the host
//         of task i on line i+1; mode 0644), named to the tasks by
//         VARN_HOSTFILE; the privilege check runs only where the master task
//         runs, and the set-up ends with the step reported READY: no
//         program starts.  The master task starts on the job-queue daemon's
//         order (InitiateExecutable), once every machine of the step is
//         READY.  With the step READY every machine's starter takes the
//         launcher's connections, which its node daemon passes on
//         (runPassedConnection): a task by its id (76), or the machine's
//         task manager for every task still READY (130), run as the owner;
//         the task manager's pids (122) must be one per task of the
//         machine.  When the master task ends, what is left of the step's
//         children gets SIGTERM and the step goes the way out once none is
//         left; on a machine without the master task the step stays READY
//         until it is ended from outside.  The way out removes the machine
//         file.
// Caveat: a hard limit ends the step's processes with SIGTERM; a suspend
//         order is not carried out by signals.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "starter/JobMgr.h"

class Step;

namespace starter {

class ParallelMgr : public JobMgr {
 public:
  // The step's master task counts as this machine's only when one of its
  // instances runs here (the node daemon keeps a machine's own instances).
  explicit ParallelMgr(Job* job);
  ~ParallelMgr() override;
  const char* jobType() override { return "PARALLEL"; }
  void setCkptVars() override;
  int getFullJob() override;
  int buildHostList() override;
  const std::vector<std::string>* processorList() const override { return &host_list; }
  int prologsComplete() override;
  int setupComplete() override;
  void initiateExecOrder() override;
  int hardLimitSignal() override { return SIGTERM_NUMBER; }
  void taskCompletes() override;
  void cleanupJob() override;
  void sendStartupMail() override;

  // The answers to a request on a passed connection.
  enum slave_result {
    SLAVE_STARTED = 0, SLAVE_NO_SUCH_TASK = -1, SLAVE_NOT_READY = -2, SLAVE_TERMINATED = -8, SLAVE_PREEMPTED = -13,
  };
  // A request on a connection the node daemon passed (76: the launcher
  // names a task id, -1 for the task manager of all tasks; 130: the task
  // manager, told 0 before it sends its command): the command runs as the
  // owner through /bin/sh -c, the connection on its standard input, its
  // output to /dev/null.  Requests are read with no lock held and each
  // read waits at most kPassedReadSeconds.
  void runPassedConnection(int fd, int command) override;
  // The answer to a start request for `task_id` on this machine now, with
  // the instance that would run it.  The dispatch lock is held.
  int slaveTaskFor(int task_id, TaskInstance*& ti);
  TaskInstance* readyInstance() override;
  // The READY evaluation once a launcher's task ended here.
  virtual void readyTasks();
  // The task manager's pids (122): one per task instance of this machine,
  // in list order.  False (logged, nothing taken) when `count` is not the
  // number of instances.
  bool updateTaskPids(const std::vector<int>& pids, int count);
  // This machine's task instances in list order (the master task's too).
  std::vector<TaskInstance*> localInstances() const;
  void initTask(StarterProcess* p) override;
  static constexpr int kPassedReadSeconds = 30;

 protected:
  // A launcher's task once its answer went out: only this thread starts
  // tasks, so `ti` is still the free instance for `task_id` unless the step
  // changed meanwhile (logged as `what`, false).  The dispatch lock is held.
  bool stillFree(int task_id, const TaskInstance* ti, const char* what);
  // The process for `cmd` run by /bin/sh -c as the owner in the step's
  // folder with the owner's login environment (task_env), not yet forked.
  TaskProcess* shellTask(TaskInstance* ti, const std::string& cmd, std::vector<std::string>& argv);
  // A task whose fork failed: the process goes and the step is rejected.
  void taskForkFailed(TaskProcess* p);
  // A forked task in the process list and the step's records.
  void taskForked(TaskProcess* p);

 public:
  static constexpr unsigned kMaxCommand = 64 * 1024;

  // The hosts of the step's tasks by task id: every task instance of every
  // task of every node writes its machine's name at its task id; the
  // master task's instance (a negative id) counts only when it is the
  // step's one instance.  An id beyond the list leaves the list unchanged.
  static std::vector<std::string> hostList(const Step& step);
  // The machine file's path for `step_id` in `execute_dir`; "" for an id
  // that does not name a plain file there.
  static std::string machineFileName(const std::string& execute_dir, const std::string& step_id);
  // Whether `task` has an instance on the machine named `host` (an
  // instance that names no machine is taken as this one's).
  static bool runsOn(const Task& task, const std::string& host);

  // The whole job (the machine of the master task and the top of the node
  // tree ask the job-queue daemon for it); else the job itself.  Owned
  // when it is not the job.
  Job* full_job = nullptr;
  std::vector<std::string> host_list;
  int total_task_count = 0;
  std::string machine_file_name;
  // The pids the task manager reported, by task id.
  std::vector<std::pair<int, int>> task_pids;

 private:
  std::string localName() const;
  static constexpr int SIGTERM_NUMBER = 15;
  bool master_ended_terminate = false;  // the remaining children got SIGTERM once
};

}  // namespace starter
