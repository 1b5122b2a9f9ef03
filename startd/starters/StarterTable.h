// StarterTable: the node daemon's active steps, as far as the daemon core
// uses them: steps rebuilt at start-up, the look-up by starter pid, the
// table of steps kept for hierarchical commands, and the shutdown's calls.
// Input:  steps rebuilt from status files; starter pids.
// Action: owns the steps it holds; the steps of hic_table are owned by it too.
// Caveat: _lock guards table, hic_table_lock guards hic_table; hic_lock is
//         the node tree lock that the re-sending of ended steps reads.
#pragma once

#include <atomic>
#include <shared_mutex>
#include <string>
#include <vector>

#include <list>
#include <map>
#include <mutex>

#include <condition_variable>

#include "lib/thread/Event.h"
#include "startd/ckpt/CkptQueues.h"

class VnRunpolicy;

namespace startd {

class StartdStep;
class StarterProcess;
class ProcessTable;

class StarterTable {
 public:
  enum drain_type { OTHERS = 0, SWTBL_ERROR = 1 };
  enum thread_post_code { POST_RECONFIG = 1, POST_UPDATE = 2, POST_KILL = 3 };

  StarterTable();
  ~StarterTable();
  StarterTable(const StarterTable&) = delete;
  StarterTable& operator=(const StarterTable&) = delete;

  // Rebuilds the active step of status file `file_name` (in the execute
  // directory) and takes it into the table; a step that cannot be rebuilt is
  // finished as a failed recovery.
  void reconstruct_step(char* file_name);
  // Takes back a step its starter sent (SendJob) and processes its status
  // once; nothing while the daemon shuts down.
  void insertStep(StartdStep* s, int starter_pid);
  // Takes in a step whose recovery failed and finishes it.
  void insertReconStep(StartdStep* s);
  // 1 entered (a reference taken), -2 a duplicate job key (rejected, 14),
  // -3 a step whose removal came before it (not entered, its files gone).
  int addEntry(StartdStep* s);
  // Whether a removal order found step `step_id` not here yet (kept for
  // kRemovalMemorySeconds): its start order, when it comes, is refused.
  bool removedBeforeStart(const std::string& step_id);
  static constexpr int kRemovalMemorySeconds = 3600;
  static constexpr size_t kRemovalMemoryMax = 4096;
  void removeEntry(StartdStep* s);
  // A scale-across step that has left the table: its job-queue daemon lies
  // in another cluster and still sends the step's last order (the removal
  // of its files) after that.  The step's schedd host, while remembered
  // (kRemovalMemorySeconds, at most kRemovalMemoryMax steps); "" otherwise.
  std::string leftScaleAcrossQueueHost(const std::string& step_id);
  // The active step of that id or starter pid, with a reference (the
  // caller gives it back with stepUnref), or null.
  StartdStep* getEntry(const std::string& step_id);
  StartdStep* getEntryByPid(int pid);
  int duplicateJobKey(int job_key);
  VnRunpolicy* runPolicy();
  int startdStateOk();
  void display_table();
  // accept_start_job_request under the table lock.
  int acceptStartOrder(StartdStep* s);
  // 0 started, else the reject code used.
  int start_job_request(StartdStep* s);
  int jobStarts(StartdStep* s);
  static std::string checkpointLibrary();
  void incrShutdownActiveCount();
  void decrShutdownActiveCount();
  int shutdownActiveCount();
  // A holder's reference on a step: on its job, or on a step without one.
  static void stepRef(StartdStep* s, const char* label);
  static void stepUnref(StartdStep* s, const char* label);

  // ---- prestarted starters (StarterTablePrestarters.cpp)
  StarterProcess* getAvailableStarterProcess();
  // A starter for `s`: the first available prestarted one (prestarted set)
  // or a new one; its pid, or 0 or less when none could be spawned.
  int startStarter(StartdStep* s, bool& prestarted);
  void startPrestartersThread();
  static void preStartersMain(void* table);
  void monitorPrestarters();
  void updatePrestarters(int code);
  void makeAvailable(int pid);
  // Kills every idle prestarted starter (shutdown, drain, flush).
  void cleanPrestarters();
  // Posts `code` unless a post is pending.
  void postPrestarters(int code);
  int wantedPrestarters();
  int prestartedCount(bool available);
  // An ended starter, from its reaper.
  void starterEnded(StarterProcess* p, int wait_status);
  void addHicEntry(StartdStep* s);
  // Takes `s` out of the node-tree table.  Its caller may hold the step's
  // locks, so the table's reference is not given back here but by a later
  // releaseRetired().
  void retireHicEntry(StartdStep* s);
  // Gives back the table's reference of each retired step whose locks are
  // free (a step still locked waits for a later call).  The calling thread
  // holds no step lock.
  void releaseRetired();
  bool hasStarterPid(int pid);
  int activeSteps();
  int hicSteps();

  void drain(drain_type t);
  // Resumes a node that was drained for a switch-table error, when the
  // cluster drains on such errors (`drain_on_swtbl_error`).
  void resumeStartdOnAdapterRecovery(bool drain_on_swtbl_error);
  // Clears the drain marks (0x200, 0x2000) only.
  void resumeStartdOnDrain();
  // A preempted step gives its starters back to the run policy (and its
  // class), a resumed one takes them again; each only once.
  void preemptEntry(StartdStep* s);
  void unpreemptEntry(StartdStep* s);
  // Clears the drain, flush and suspend marks, and the daemon's reported
  // switch-table and status-file errors.
  void resume();
  void flush();
  void suspend();
  // ---- killing, vacating and reaping (StarterTableKill.cpp)
  // Kills the step of that id (status 1 ordinary, else abnormal).
  void terminate_job(int status, const std::string& step_id, int signal_value = -1);
  void vacate_order(StartdStep* s, int signal_value = -1);
  // An ended starter (its reaper thread): its leftovers are killed and its
  // step finished or recovered.
  void reaper(StarterProcess* p, int wait_status);
  // 1 when a prestarted starter with that pid was taken off its list.
  int removeStarterProcess(int pid);
  void kill_starters(int signal);
  // The caller holds the daemon's shutdown lock in `shutdown` for writing;
  // it is given up while the wait lasts.
  void active_starters_wait(std::unique_lock<std::shared_mutex>& shutdown);
  // Remembers every process below the starter `starter_pid` now (a fresh
  // snapshot), so that a process that leaves the starter's process group is
  // still found.
  void rememberProcesses(int starter_pid);
  // The same for the starter of every active step, reading only their
  // trees (one snapshot where the kernel lists no children): what runs
  // below a starter is known before the starter can die.
  void rememberRunningSteps();
  // SIGKILL to every process of an ended starter that still runs: those
  // remembered while it lived, the tasks it recorded in the step's status
  // file (`s`, may be null) and every process below one of them now, each
  // only while it runs as it was seen; and the process groups of the
  // starter, of those tasks and of their sessions, each only while its
  // leader is gone or is one of them.  Only those processes are read, not
  // the machine's (a snapshot only where the kernel lists no children).
  // Waits a bounded time for them to be gone and answers the number
  // signalled one by one.  The starter itself is never among them.
  int killLeftovers(int starter_pid, StartdStep* s = nullptr);
  static constexpr size_t kRememberedMax = 4096;  // per starter
  // The terminating steps' starters are killed once the grace is over.
  void forceTerminatingSteps(int now);
  static constexpr int kShutdownWaitSeconds = 60;
  static constexpr int kTerminatingGraceSeconds = 240;
  void vacateAll();
  void displayNetworkTables();
  // Marks the adapter resources of the listed steps preempted.
  void generatePreemptedResources(const std::vector<std::string>& step_ids);
  // ---- usage, accounting and limits (StartdUsage.cpp, StartdLimits.cpp)
  // Measures every active step from one process snapshot; 0, or -1 when
  // the snapshot could not be taken.
  int calc_job_usage(int event, const char* name);
  // Measures one step (only with detailed accounting or an old node).
  int calc_job_usage(StartdStep* s, int event, const char* name);
  // An administrator's accounting event (event 2).
  void job_usage(int event, const char* name);
  void recordAcctingEvent(StartdStep* s, const char* event_name);
  void send_acct_totals();
  // 1 when an active step has a CPU step limit.
  int jobLimits();
  void job_limit_check();
  void verifySteps() {}
  void evaluate_situation();
  void getGlobalStateInfo(std::string& state);

  // 0x100 flush, 0x200 drain, 0x400 suspend, 0x2000 (with 0x200) drained
  // for a switch-table error; changed under _lock, read
  // without it (the machine's report reads it under the machine's lock).
  std::atomic<unsigned int> global_state{0};
  bool drained_for_swtbl = false;  // the drain came from a switch-table error

  std::shared_mutex _lock;
  std::vector<StartdStep*> table;
  std::shared_mutex hic_lock;  // "Lock for HIC"
  std::shared_mutex hic_table_lock;
  std::vector<StartdStep*> hic_table;
  std::vector<StartdStep*> hic_retired;  // under hic_table_lock
  std::string execute_dir;

  // A removal order and a step's entry into the table exclude each other,
  // so that a removal either finds the step or is remembered before the
  // step enters (taken before _lock).
  std::mutex removal_lock;
  std::list<std::pair<std::string, long long>> removed_unstarted;  // under removal_lock, oldest first
  struct LeftScaleAcross {
    std::string step_id, schedd_host;
    long long at;
  };
  std::list<LeftScaleAcross> left_scale_across;  // under removal_lock, oldest first

  std::mutex shutdown_count_lock;  // "shutdown_count_lock"
  int shutdown_active_count = 0;
  std::condition_variable shutdown_event;
  ProcessTable* proctab;  // owned
  struct SeenPid {
    int pid;
    unsigned long long start;
  };
  std::mutex leftovers_lock;
  std::map<int, std::vector<SeenPid>> leftovers;  // by starter pid
  std::list<StarterProcess*> spawned_prestarters;
  std::list<StarterProcess*> available_prestarters;
  std::mutex prestarted_lists_lock;  // "Prestarted Starters Table"
  Event prestarters_event;
  bool monitor_stop = false;
  // The checkpoint component was found once: later checkpointable steps
  // skip the file test.
  bool ckpt_product_enabled = false;
  // The checkpoint time queues of the steps whose primary node this is.
  CkptSoftLimitQueue ckpt_soft_limit_queue;
  CkptHardLimitQueue ckpt_hard_limit_queue;
  CkptIntervalQueue ckpt_interval_queue;
};

}  // namespace startd
