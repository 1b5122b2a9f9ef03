// Environment: the environment the starter gives every process it runs for
// a step (prologs, epilogs, the master task, tasks), assembled from five
// lists of "NAME=value" entries.
// Input:  the step (with its job, credential, step variables and tasks) and
//         the node's values a step does not carry (StepEnvSettings).
// Action: initPrologEnv appends the step description (ZW_RM_BATCH,
//         VARNBATCH, VARN_ACTIVE, VARN_COMM_DIR, VARN_STEP_ID and the other
//         VARN_ variables, VARN_STARTD_PORT, VARN_STEP_NICE, VARN_PID) to
//         prolog_env; initTaskEnv the four login placeholders to task_env;
//         the set-variable operations replace a variable of the user's (or
//         of the step's own environment) or append it; the exit-status
//         setters add the epilogs' VARN_*_EXIT_CODE entries.  The get*
//         operations answer the lists in the order each kind of process
//         receives them.
// Caveat: entries that a recovery starter needs are handed to the recorder
//         given to the operation (ENV or PROLOG_ENV records of the status
//         file); without one nothing is recorded.  The step's environment
//         is the step variables' own list: the set-variable operations may
//         change it in place, and the step must outlive this object.
//
// How the job manager uses it:
//
//   Environment env;
//   env.initEnv(*step);                                // constructor
//   StepEnvSettings node{comm_dir, startd_port, nice, getpid(), release};
//   env.initPrologEnv(*step, node, recorder);          // runJob
//   env.initTaskEnv();
//   env.initResourceList(host_list, recorder);
//   env.setPwdVar(initial_dir);                        // before the master
//   EnvArray envp(env.getTaskEnv());                   // for execve
//   execve(path, argv, envp.data());
//   ...
//   env.setMasterExitStatus(wait_status, recorder);    // the master ended
//   EnvArray epilog(env.getEpilogEnv());
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "lib/model/Vector.h"

class Step;
class StatusFile;
class Task;

namespace starter {

// The node's values that go into a step's environment.
struct StepEnvSettings {
  std::string comm_dir;  // VARN_COMM_DIR: the cluster's communication folder
  int startd_port = 0;   // VARN_STARTD_PORT: the node daemon's stream port
  int class_nice = 0;    // VARN_STEP_NICE: the nice value of the step's class
  int starter_pid = 0;   // VARN_PID: the starter's own process id
  std::string release;   // VARN_ACTIVE: the system's release text
  int process_tracking = 0;  // the cluster tracks processes (freezer)
  int preemption_mode = 0;   // how it preempts (0, 1: not by suspension)
};

// A null-terminated array of pointers over its own copies of the entries,
// as execve wants it.  Valid as long as the object lives.
class EnvArray {
 public:
  explicit EnvArray(std::vector<std::string> entries);
  EnvArray(const EnvArray&) = delete;
  EnvArray& operator=(const EnvArray&) = delete;
  char** data() { return ptrs_.data(); }
  const std::vector<std::string>& entries() const { return texts_; }

 private:
  std::vector<std::string> texts_;
  std::vector<char*> ptrs_;
};

class Environment {
 public:
  enum return_code { RC_OK = 0, RC_FAIL = 1 };
  // Record ids of the status file the entries are recorded under.
  enum record_id { ENV = 102, PROLOG_ENV = 103 };
  // Called with the record id and the entry for each entry to record.
  using Recorder = std::function<void(record_id, const std::string&)>;
  // The largest host list VARN_PROCESSOR_LIST is set for.
  static constexpr size_t kMaxProcessorList = 128;
  // The step's flag for bulk transfer (MP_USE_BULK_XFER=yes).
  static constexpr int kFlagBulkXfer = 4096;

  Environment() = default;
  ~Environment();
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

  // step_env = the environment list of the step's variables (none when the
  // step has no variables).
  void initEnv(Step& step);
  void initEnv(Vector<string>* list) { step_env = list; }

  // Appends the step description to prolog_env; entries of the step are
  // recorded as PROLOG_ENV.  Always RC_OK.
  int initPrologEnv(const Step& step, const StepEnvSettings& node, const Recorder& record = {});
  // The login placeholders USER=, HOME=, PATH=..., SHELL= in task_env.
  void initTaskEnv();
  // "VARN_PROCESSOR_LIST=" and each host followed by a blank, when the list
  // holds at most kMaxProcessorList names; recorded as PROLOG_ENV.
  void initResourceList(const std::vector<std::string>& hosts, const Recorder& record = {});
  // For a parallel step, "RM_CPUTASK<n>=" and the CPUs of its n-th task
  // instance (counted from 1 over every node's tasks but the master task)
  // joined by ",", for each instance the node daemon gave CPUs; recorded as
  // PROLOG_ENV.  Always RC_OK.
  int initRSetEnv(const Step& step, const Recorder& record = {});

  // The arrays each kind of process receives.
  std::vector<std::string> getPrologEnv() const;  // prolog_env
  std::vector<std::string> getTaskEnv() const;    // task, step, user, prolog
  // task, of user only a PWD= entry that names a folder (see the .cpp),
  // prolog, epilog: the administrator's epilog gets none of the user's
  // other variables.
  std::vector<std::string> getEpilogEnv() const;
  std::vector<std::string> getUeEpilogEnv() const;  // task, step, user, prolog, epilog
  std::vector<std::string> getSSHEnv() const;       // step, user, prolog

  // The first entry of user_env, else of the step's environment, that
  // begins with name + "="; null when there is none.  Valid until the
  // lists change.
  const char* findUserVar(const std::string& name) const;
  // Appends a copy of the entry to user_env (no duplicate check); with a
  // recorder it is also recorded as ENV.
  void addUserVar(const std::string& entry, const Recorder& record = {});

  // Replace the variable where findUserVar finds it, else append it to
  // user_env; nothing is recorded.
  void setVariable(const std::string& name, const std::string& value);
  void setZwRmExecString(const std::string& text) { setVariable("ZW_RM_EXEC_STRING", text); }
  void setPwdVar(const std::string& dir) { setVariable("PWD", dir); }
  void setCkptState(const std::string& text) { setVariable("MP_CHECKPOINT", text); }
  void setMigrateState() { setVariable("ZW_RM_MIGRATE", "yes"); }

  // The epilogs' exit codes: the whole wait status as the system reports
  // it, appended to epilog_env and recorded as PROLOG_ENV.
  void setPrologExitStatus(int wait_status, const Recorder& record = {});
  void setUePrologExitStatus(int wait_status, const Recorder& record = {});
  void setMasterExitStatus(int wait_status, const Recorder& record = {});

  // A recovery starter's lists back from the status file records: the ENV
  // entries into user_env, the PROLOG_ENV entries into prolog_env.
  void restore(const std::vector<std::string>& env_records, const std::vector<std::string>& prolog_records);
  // The same from the step's status file: 0 when both kinds of record were
  // read, else 1 (logged; the prolog entries are not read after a failed
  // first read).
  int restore(StatusFile* file);

  // The entries of a supercomputer-line step's block: VARN_KQ_BLOCK,
  // VARN_KQ_SIZE, VARN_KQ_SHAPE, VARN_KQ_CONNECTIVITY, VARN_KQ_MPS,
  // VARN_KQ_IOLINKS.
  static std::vector<std::string> blockEntries(const Step& step);

  // The restart lines (each ended by "\n") appended to `text`: the step's
  // id, communication folder, job name, class, account, group, the node
  // daemon's port and the starter's pid; the number of lines (8).
  int setRestartEnv(const Step& step, const StepEnvSettings& node, std::string& text) const;
  // The checkpoint variables: VARN_CKPT_FILE (the step's checkpoint folder,
  // under its initial folder when relative), MP_CKPTDIR (the initial
  // folder), VEXA_JOBID, and the checkpoint library's log variables under
  // `log_dir` (only those the user has not set).
  void setCkptFile(const Step& step);
  void changeCkptFile(const Step& step);
  void setCkptJobID(const std::string& id) { setVariable("VEXA_JOBID", id); }
  void setVexaDebug(const std::string& log_dir, int pid, bool full);

  // Thread placement: T threads over the CPUs `ids`, one per group of
  // ceil(n/T) consecutive CPUs, the first CPU of each group first, then the
  // second of each group...; the list joined by ",".
  static std::string threadPlacement(const std::vector<int>& ids, int threads);
  // The thread entries of a step asking for `threads` per task:
  // OMP_NUM_THREADS, then for a serial step GOMP_CPU_AFFINITY and
  // KMP_AFFINITY over its CPUs, for any other step SMPOPTSTASK<k> per task
  // instance with CPUs and SMPOPTSCOUNT.
  static std::vector<std::string> threadEntries(bool serial, int threads,
                                                const std::vector<std::vector<int>>& instance_cpus);

  // The step's master task (type MASTER) on any of its nodes, or null.
  static Task* masterTask(const Step& step);
  // The CPU numbers instance_cpus holds for the step, from the CPUs the
  // node daemon gave its task instances.
  static std::vector<std::vector<int>> instanceCpus(const Step& step);

  std::vector<std::string> prolog_env;
  std::vector<std::string> epilog_env;
  std::vector<std::string> user_env;
  std::vector<std::string> task_env;
  Vector<string>* step_env = nullptr;  // not owned
  // What initPrologEnv places threads by: the parallel threads per task the
  // step asks for (0: none), and the CPU numbers of each task instance (the
  // master task's first instance of a serial step, else every instance of
  // the tasks that are no MASTER).
  int parallel_threads = 0;
  std::vector<std::vector<int>> instance_cpus;

 private:
  void appendStep(std::vector<std::string>& out) const;
};

}  // namespace starter
