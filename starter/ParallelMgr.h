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
//         READY.  When the master task ends, what is left of the step's
//         children gets SIGTERM and the step goes the way out once none is
//         left; on a machine without the master task the step stays READY
//         until it is ended from outside.  The way out removes the machine
//         file.
// Caveat: a hard limit ends the step's processes with SIGTERM; a suspend
//         order is not carried out by signals.
#pragma once

#include <string>
#include <vector>

#include "starter/JobMgr.h"

class Step;

namespace starter {

class ParallelMgr : public JobMgr {
 public:
  explicit ParallelMgr(Job* job) : JobMgr(job) {}
  ~ParallelMgr() override;
  const char* jobType() override { return "PARALLEL"; }
  void setCkptVars() override;
  int getFullJob() override;
  int buildHostList() override;
  int prologsComplete() override;
  int setupComplete() override;
  void initiateExecOrder() override;
  int hardLimitSignal() override { return SIGTERM_NUMBER; }
  void taskCompletes() override;
  void cleanupJob() override;
  void sendStartupMail() override;

  // The hosts of the step's tasks by task id: every task instance of every
  // task of every node writes its machine's name at its task id; the
  // master task's instance (a negative id) counts only when it is the
  // step's one instance.  An id beyond the list leaves the list unchanged.
  static std::vector<std::string> hostList(const Step& step);
  // The machine file's path for `step_id` in `execute_dir`; "" for an id
  // that does not name a plain file there.
  static std::string machineFileName(const std::string& execute_dir, const std::string& step_id);

  // The whole job (the machine of the master task and the top of the node
  // tree ask the job-queue daemon for it); else the job itself.  Owned
  // when it is not the job.
  Job* full_job = nullptr;
  std::vector<std::string> host_list;
  int total_task_count = 0;
  std::string machine_file_name;

 private:
  static constexpr int SIGTERM_NUMBER = 15;
  bool master_ended_terminate = false;  // the remaining children got SIGTERM once
};

}  // namespace starter
