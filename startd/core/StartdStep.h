// StartdStep: the node daemon's step, as far as the daemon core needs it:
// rebuilding a step from its status file after a restart, telling whether it
// has ended, and sending its (final) status on.
// Input:  a status file ("job_status.<step id>") and the directory that holds
//         it and the step's usage file.
// Action: reconstruct() reads the records the node daemon and the starter
//         wrote; processStatus() hands the status to the daemon's status
//         sender, or queues the status transaction (63) to the step's
//         job-queue daemon when none is installed.  The usage records of the
//         status file hold a Rusage each, in its fast path.
// Caveat: callers hold _statusLock for writing around processStatus() and
//         _childrenStatusLock around changes of _hstate.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "lib/model/Step.h"
#include "lib/model/UsageRecords.h"
#include "lib/model/VnLimit.h"
#include "lib/model/VnNetworkUsage.h"
#include "lib/model/VnSwitchTable.h"
#include "startd/machine/NodeCounters.h"

class VnAdapter;
class VnSwitchAdapter;

class StatusFile;
class MachineQueue;
class OutboundTransAction;
class Timer;
class Event;
class VnLimit;

namespace startd {

class NetworkTableOutboundTransaction;
class NetworkTableTxQueues;
class PendingStartdTxs;
class PendingTxTimer;
class ProcessTableEntry;
class StartdMachine;
class StepSwitchTableFunctor;

class StartdStep : public Step {
 public:
  // Node states (State).
  enum NodeState {
    NEW = 1, RUNNING = 2, TERMINATING = 4, VACATING = 8, SUSPENDED = 16, RECOVERING = 128,
    PENDING = 2048, COMPLETED = 4096, USER_TASKS_ENDED = 0x4000,
  };

  explicit StartdStep(int flags) : Flags(flags) {}
  ~StartdStep() override;
  // The factory the daemon installs as Step::_allocFcn: every step the
  // library decodes in the node daemon is a StartdStep.
  static Step* createStartdStep() { return new StartdStep(0); }

  // Rebuilds the step from `file` (a name in `dir`, or a path); true when
  // every record the daemon needs was read.
  // It gets a job of its own (named from the step id, with a credential
  // and new step variables) that holds the step; references to the step
  // go to that job from then on (StarterTable::stepRef/stepUnref).
  bool reconstruct(const char* file, const char* dir);
  void rebuildJob(const std::string& id);
  // Status states 6-17, and any state outside 1-20, count as ended.
  bool isTerminated() const;
  // Sends the step's status on: to the installed sender when there is one,
  // else straight to the step's job-queue daemon.
  void processStatus();
  // The step's status on this machine, as a new object (the caller owns it).
  Status* currentStatus() const;
  // Queues the step's status for its job-queue daemon (command 63); 0 when
  // it could not be queued.
  int sendStatusToSchedd();
  // Straight to the job-queue daemon; what the children reported so far
  // goes with it.
  void processStatusAlways();
  void failedRecovery();

  std::string stepId() const { return step_id.c_str(); }

  // ---- the start road (StartdStepStart.cpp)
  // Binds a received step to this machine: its class, owner, task count,
  // CPU limits and this machine's status; 1 when the step has no status
  // for this machine.
  int initialize();
  // 1 accepted (status file written), 2 the same dispatch is here or ended
  // here, -1 another dispatch is active, 0 the status file failed.  The
  // caller holds the starter-table lock for writing.
  int accept_start_job_request();
  // Spawns a starter or hands the step to a prestarted one; the pid, or 0.
  // The caller holds the step lock.
  int start_job();
  void rejectJob(int reason, const std::string& text);
  void doRejectJob(int reason, const std::string& text);
  // The text of reject reason `reason` ("" for codes without one).
  static std::string rejectText(int reason, const std::string& text, const std::string& step_id);
  int saveToFile(StatusFile& sf);
  int alreadyTerminated();
  void delete_files();
  void move_files();
  void detachFiles();
  void change_state(int s);
  // The status record's state, written into the status file; 0 or 2.
  int setStatusState(int code);
  void setMessage(const std::string& text, int level);
  // The starter's socket and queue; under starter_queue_mtx.
  const std::string& starterUnixPath();
  MachineQueue* unixStreamQueue();
  // Gives up the step's reference on its starter queue, off the caller's
  // thread (which may be the queue's own).
  static void releaseStarterQueue(MachineQueue* q);
  // Queues `t` to the step's starter (the queue owns it).
  void enQueue(OutboundTransAction* t);
  bool checkpointable() const;
  bool dataStaging() const;
  bool hasMasterTask() const;
  // Task instances of the step on this machine (1 when none are named).
  int instancesHere() const;
  std::string statusFilePath() const;
  // A status report of the step's starter (JobStatus, 63).
  void receive_status(const Status& received);
  // A READY of a step with network usages waits until its network tables
  // are loaded: `ready` 1 with the starter's READY, 0 once the tables are
  // loaded (the held READY then goes on).
  void processReadyStatus(bool ready);
  // Whether every network table of the step is loaded on this node (set by
  // the code that loads them).
  bool areNetworkTablesLoaded() const { return network_tables_loaded; }
  std::atomic<bool> network_tables_loaded{false};
  // The starter reported READY before the network tables were loaded.
  bool _can_send_ready = false;
  // Whether the step's final status has been sent on.
  bool finalStatusSent() const { return final_sent; }
  // The starter process of the step ended.
  void starterDied(int wait_status);
  // Sends `sig` to the starter; 0 or -1.
  int kill_starter(int sig);
  // Removes the step's working directory <execute dir>/<step id> once its
  // final status has gone on: its contents as the step's owner, the empty
  // directory itself as the daemon.  0, or -1 when something stayed.
  int cleanup_dir(const std::string& execute_dir);

  int State = NEW;
  int StateTimer = 0;
  int PendingStateTimer = 0;
  int _taskcount = 0;
  std::string _uname;
  int64_t hard_cpu_step_limit = -1;
  int64_t soft_cpu_step_limit = -1;
  int startTime = 0;
  std::string _parent_node;
  int _children = 0;
  int _level = -1;
  Status* _status = nullptr;           // this machine's status in machine_status
  StatusFile* _status_file = nullptr;  // owned
  std::string starter_unix_path;
  int starter_path_pid = 0;            // the StarterPid the path was made for
  MachineQueue* starter_unix_stream_queue = nullptr;  // one reference
  std::mutex starter_queue_mtx;  // the starter's path and queue (enQueue)
  std::shared_mutex _stepLock;         // the step lock
  int msg_level = 1;
  int completion_code = 0;
  bool final_sent = false;
  // What the starter table added to the run policy for the step (-1:
  // nothing), whether to the data-staging count, and whether to its class.
  int counted_tasks = -1;
  bool counted_dstg = false;
  bool counted_in_class = false;

  // When set, takes the step's status in place of the direct report (the
  // node tree's code, tests).
  static std::function<void(StartdStep&)> statusSender;
  // Queues the barrier notice (16) to the step's job-queue daemon, or
  // hands it to the installed sender (tests); false when that daemon's
  // machine is not known (nothing is sent).
  bool sendBarrierNotice();
  // "READY" or "COMPLETED" when the daemon's status barrier waits for a
  // status of that state (VN_BARRIER ready_status, complete_status), else
  // null.
  static const char* barrierStatus(int state);
  static std::function<void(StartdStep&)> barrierSender;

  // Read by the starter table's look-ups (the table's lock), changed under
  // the step's locks.
  std::atomic<int> StarterPid{0};
  // A rebuilt step's starter is no child of this daemon: no reaper lowers
  // the count that a shutdown waits for; the step's final status does.
  std::atomic<bool> counted_for_shutdown{false};
  void countForShutdown();
  void uncountForShutdown();
  // Marks set and read on several threads, not all under the step lock
  // (the accounting walk marks the step it measures; a status's way up the
  // tree reads the marks).
  std::atomic<int> Flags{0};
  int _hstate = 17;  // Status::STATE_UNINITIALIZED: no cycle open
  std::shared_mutex _childrenStatusLock;
  std::shared_mutex _statusLock;

  std::string schedd_host;
  std::string class_name;
  std::string message;
  int status_state = 0;  // the step's status (Status::state_code) on this node
  int uid = -1;
  std::vector<std::string> all_children;
  std::string status_file;  // path of the file the step was rebuilt from

  // ---- the step's CPUs and SMT (StartdStepCpus.cpp); the caller holds
  // the step lock.
  // Switches the machine's SMT off, or on to `state`; 0 done, -1 failed.
  int disableSMT();
  int enableSMT(int state);
  // The step's SMT request at start, and its put-back after a failed start.
  void applySMTRequest();
  void putBackSMT(const char* fn);
  // When the step leaves the table (a step that had a starter).
  void restoreSMT();
  // When a recovery starter takes a step over (its previous starter `pid`).
  void recoverSMT(int previous_pid);
  // CPUs for the task instances where the step and the machine ask for
  // them: 0, or 21 when the machine has too few free CPUs.
  int assignCpus();
  // The CPUs of the step's instances go back to the machine.
  void releaseCpus();
  // A step rebuilt after a restart of the daemon takes back the CPUs its
  // task instances were given, so that no new step is given them.
  void adoptCpus();
  // The CPU map file at a checkpoint's end, and the translation file of a
  // step restarted from a checkpoint (0 written, 1 failed).
  void createCpuAssignmentFile();
  int createCpuTranslationFile();
  // The checkpoint folder's "ckpt_current" path ("" without one).
  std::string ckptCurrentDir() const;
  int had_starter = 0;  // the step had a starter (SMT is put back once)

  // ---- job control (StartdJobControl.cpp)
  // What a kill or a vacate does to the step's starter: send `signal` to
  // its process, or queue an order (SignalJob 219 with `command` and
  // `kill_OK`); `reject`: the step has no starter and is rejected instead.
  struct KillAction {
    int signal = 0;
    int command = 0;
    int kill_OK = 0;
    bool reject = false;
    bool vacated = false;  // a vacate without a starter: VACATED here
  };
  // `signal_value` below 0: none.  `starter_signal`: the vacate's signal.
  static KillAction killAction(bool vacate, int status, int signal_value, int starter_pid, int starter_signal);
  // Kills the step: status 1 an ordinary kill (removal), else abnormal.
  void kill_job(int status, int signal_value = -1);
  int send_kill_signal();
  void vacate_order(int sig, int signal_value = -1);
  // The end of the step's starter (`wait_status` as from waitpid).
  void reaper(int wait_status);
  // Starts the step's one recovery starter (the step lock is held).
  void recover_starter();
  // Finishes a step whose starter is gone: its final status goes on.
  void step_dies();
  // The final status of a step whose starter ended without one.
  void validateStatus();
  // ---- the step in the node tree (StartdNodeTree.cpp)
  // A step started down a tree with a parent node daemon or children.
  bool inNodeTree() const;
  // Whether a status `s` (after `p`) goes up the tree; logs the rule.
  bool goesUpTree(int s, int p);
  // The local status into the cycle (the caller holds _childrenStatusLock).
  void updateHierarchicalStatus(const Status& st);
  // A child's status into the cycle (the caller holds _childrenStatusLock).
  void mergeChildStatus(const std::string& machine, const Status& st);
  // Counts the report of `from` (a child) and sends when all reported.
  void countChildReport(const std::string& from);
  // Sends the cycle up (the caller holds _childrenStatusLock).
  void sendHierarchicalStatus(bool to_schedd);
  void resetHierarchicalStatus();
  void cleanHierarchicalStatus();
  // Counts the direct children named in `list` as reported (failed).
  void anyChildrenFailed(const std::vector<std::string>& list);
  int newStatusUpdate(const std::string& name) const;
  void addReportedChild(const std::string& name);
  void clearReportedChildren();
  // Entries 0 .. _children-1 of all_children that this node sends to: its
  // direct children (the first machine of each group of the fan-out).
  std::vector<std::string> directChildren() const;
  void saveHierarchicalState();
  // The accounting cycle (the caller holds _childrenStatusLock): the local
  // accounting status, a child's list entry and its count; sent up when
  // the local node and every child not failed have reported.
  void updateHierarchicalAcct(const Status& st);
  void mergeChildAcct(const std::string& machine, const Status& st);
  void countChildAcct(const std::string& from);
  void sendHierarchicalAcct(bool to_schedd = false);
  void clearHierarchicalAcct();
  // The step leaves the node daemon's table: a status or accounting cycle
  // still open goes straight to the job-queue daemon with what it gathered
  // (nothing sends it once the step is gone: its children may report
  // straight to the job-queue daemon, or not at all).  Takes
  // _childrenStatusLock.
  void flushNodeTreeReports();
  // Whether a status of this tree step also goes into the accounting cycle.
  bool acctGoesUpTree() const;
  // Asks every node below this one to report again (a verify down the
  // tree); 1 when it did (the caller holds _childrenStatusLock).
  int reCollectHierStatus();
  // After a migration: entry i of `departed` is now entry i of `arrived`.
  void update_hierarchical_information(const std::vector<std::string>& departed,
                                       const std::vector<std::string>& arrived);
  void armPendingTimer();
  void stopPendingTimer();

  int _expt_state = 17;
  int _send_status_hier = 0;
  int reported_children = -1;
  std::vector<std::string> reported_children_names;
  std::vector<std::string> failed_children_names;
  // The statuses of the current cycle by machine (copies, owned).
  std::vector<std::pair<std::string, Status*>> children_status;
  // The accounting cycle: statuses with their dispatch usages (owned).
  std::vector<std::pair<std::string, Status*>> children_acct_status;
  int acct_reported_children = -1;
  std::vector<std::string> acct_children_names;
  int _migration_ntbl_flag = 1;
  int _is_departure_node = 0;
  int clear_switch_data_for_migration = 0;
  int _ready_for_loading_ntbl = 0;
  int migrating = 0;
  int tree_prev_state = 1;  // Status::STATE_PENDING
  PendingTxTimer* pending_tx_timer = nullptr;
  std::mutex pending_timer_lock;

  // When set, takes a gathered list in place of the transaction to the
  // parent or the job-queue daemon (tests): (step, to the job-queue daemon,
  // the list).
  static std::function<void(StartdStep&, bool, const std::vector<std::pair<std::string, Status*>>&)> treeSender;
  // The same for accounting lists.
  static std::function<void(StartdStep&, bool, const std::vector<std::pair<std::string, Status*>>&)> treeAcctSender;
  // When set, takes the communique of a re-collection in place of sending
  // it (tests): (step, its destinations, the command's code).
  static std::function<void(StartdStep&, const std::vector<std::string>&, int)> recollectSender;

  // Remembers every process below the starter as the snapshot shows it, so
  // that what leaves the starter's process group is still found once the
  // starter has ended (StarterTable::killLeftovers).
  void recordProcesses();

  // ---- run policy, stopping and resuming (StartdRunPolicy.cpp,
  //      StartdPreempt.cpp)
  // What the run policy does with a step of node state `state` that has
  // been in it `seconds_in_state`: `expr` gives an expression's truth
  // (0 false, 1 true, negative: cannot be evaluated, taken as false), and is
  // asked only for the expressions the state needs, in the policy's order.
  enum PolicyAction { POLICY_NONE = 0, POLICY_KILL, POLICY_VACATE, POLICY_SUSPEND, POLICY_CONTINUE, POLICY_FORCE };
  static PolicyAction policyAction(int state, int seconds_in_state, const std::function<int(int which)>& expr);
  // The run policy's evaluation of the step against `m` (the step lock is
  // held); 1 when a kill (0x800) or a checkpoint and vacate (0x1000) waits.
  int evaluate_situation(class StartdMachine& m);
  // SIGUSR1 to the starter and node state 16; SIGCONT and node state 2.
  void suspend_order();
  void resume_order();
  // Vacates the step with SIGUSR2 to its starter (the step lock is not held).
  void ckpt_and_vacate_order();

  enum rc_stop_resume { SUCCESS = 0, FAIL_WIN = 1, FAIL_KE = 2, STEP_TERMINATED = 3 };
  rc_stop_resume stop();
  rc_stop_resume resume();
  // 0 preempted or deferred, 1 skipped or the stop failed.
  int preempt();
  // 0 resumed, withdrawn or terminated, 1 skipped or failed.
  int unpreempt();
  // Freezes the starter's processes (twice at most); 0, or -1.
  int suspend_job();
  // Disables the step's adapter windows; false when that failed.
  bool stopWindows();
  void stopStepProcesses();
  void update_stop();
  void explainStopResumeRC(rc_stop_resume rc) const;
  void stopErrorMail(rc_stop_resume rc);
  void resumeErrorMail(rc_stop_resume rc);
  // Whether the status allows a preempt (running, suspended, ...).
  bool statusPreemptable() const;
  int wait_for_checkpoint() { return 0; }
  int can_checkpoint_with_preemption() { return 2; }
  void checkpoint_done_with_preemption() {}

  int _stopped = 0;
  bool _holds_adapter_resources = true;
  int _needs_to_be_stopped = 0;
  rc_stop_resume _stop_rc = SUCCESS;
  rc_stop_resume _resume_rc = SUCCESS;
  bool _pending_preempt = false;

  // ---- energy (StartdStepEnergy.cpp); the caller holds the step lock.
  // Whether the node's CPU frequency is the step's: energy-managed and
  // not shared.
  bool energyManaged() const;
  // At start (and with `resume`, when the step resumes): the step's CPU
  // frequency, and the energy reading its run is measured from; a first
  // run also starts the hardware counters of its starter.
  void energyAtStart(bool resume);
  // When a run ends on the node: the energy it used, a first run's
  // figures, all into the status; the node back to its nominal frequency
  // unless ENERGY_KEEP_FREQ is set.
  void energyAtEnd();
  struct EnergyReadings {
    uint64_t eru1 = 0, eru2 = 0;  // the node's energy counter at start and end (uJ)
    bool have_eru1 = false;
    time_t start_time = 0;
    int elapse_time = 0;
    double cpi = 0, gips = 0, gbs = 0;
  };
  EnergyReadings _energy;
  std::unique_ptr<HwCounters> _hw_counters;
  int time_slice_counter = 0;
  // Expressions (bit 1 << PolicyExpr) whose failure was logged for the step.
  int policy_errors_logged = 0;

  // ---- usage and accounting (StartdUsage.cpp)
  // One measurement of the step: the usages of its starter and of every
  // process below it from one snapshot (the caller holds the step lock).
  // Nothing once the step was signalled to end (flag 0x100).
  void calc_job_usage(int event, const char* name, const Rusage& starter, const Rusage& job);
  // Records `event` into the dispatch usage: a measurement (event 0)
  // replaces the dispatch's usages; any other event is appended with the
  // time now, and with the usages when they are given.
  void update_usage(int event, const char* name, const Rusage* starter, const Rusage* job, bool detail);
  // The dispatch's usages, copied before the step is killed, vacated or
  // limited.
  void save_usage();
  // At the end of a run: the dispatch usage and the cumulative usages end
  // with whichever shows the most user time.
  void set_best_usage();
  void last_acct_event();
  // Writes the usage file and sends the accounting totals (command 60) to
  // the job-queue daemon; nothing for a terminated step.
  void send_acct_totals();
  // Whether `a` shows more user time than `b` (seconds, then microseconds).
  static bool moreUserTime(const Rusage& a, const Rusage& b);
  // The accounting-event name of a final state ("completed", ..., or the
  // state's number).
  static std::string lastEventName(int state);
  // Whether accounting events of the step are measured in detail.
  bool detailedAccounting(unsigned node_acct_flags) const;
  // The usage file of the step in `dir` (job_usage.<step id>).
  std::string usageFilePath(const std::string& dir) const;
  // Writes or reads the dispatch's usages to or from the usage file; 0 or
  // 2 (failure), 3 when there is no file to read.
  int writeUsageFile();
  int readUsageFile();

  std::unique_ptr<DispatchUsage> _dispatch_usage{new DispatchUsage()};
  // When set, takes the step's accounting totals in place of the direct
  // report (the node tree's code, tests); called under _childrenStatusLock.
  static std::function<void(StartdStep&)> acctSender;
  // When set (tests), takes the job-limit orders in place of the starter.
  static std::function<void(StartdStep&, int type)> limitOrderSender;
  std::unique_ptr<DispatchUsage> _usage_snapshot;

  // ---- limits and wall clock (StartdLimits.cpp)
  // `limit` times `tasks`, unchanged when it is the largest value, negative,
  // or for one task; the largest value when the product overflows.
  static int64_t limitsFactor(int64_t limit, int tasks);
  int64_t limitsFactor(int64_t limit) const { return limitsFactor(limit, _taskcount); }
  // Whether a step CPU limit is set (1 to 2^63 - 2 seconds).
  static bool limitSet(int64_t v);
  // The step's CPU seconds in the current dispatch: user plus system
  // seconds, plus 1 when the microseconds add up past a second.
  static int64_t cpuSeconds(const Rusage& r);
  int jobLimits() const;
  // The step lock is held; 0.
  int job_limit_check();
  void redline_cpu(int type, const char* text, int64_t value, const VnLimit& limit);
  // The wall-clock timers of the step's primary node.
  void setupWallClock();
  // READY or later and not ended: the point from which a parallel step's
  // wall clock runs.
  bool reachedReady() const { return status_state >= Status::STATE_READY && !isTerminated(); }
  static void waitForWallClock(void* args);
  void adjustWallClock(int64_t seconds, int hard, int soft);
  // Suspend (stopped step, checkpoint) or resume the wall-clock timers;
  // both answer the seconds of the limit already used.
  int ignoreWallClock();
  int monitorWallClock();
  bool isPrimaryNode() const;
  // 0 no, 1 yes, anything else: not yet known.
  mutable int is_primary_node = -1;
  int startd_enforce_wall_clock = 0;
  Timer* _soft_wall_clock_timer = nullptr;
  Timer* _hard_wall_clock_timer = nullptr;
  Event* _soft_wall_clock_event = nullptr;
  Event* _hard_wall_clock_event = nullptr;

  // Checkpoint interval and time-limit timers of the primary node (seconds
  // since the epoch, or seconds; 0 when not armed).  Changed under the
  // step lock (write); queued with a reference on the step's job.
  int ckpt_interval = 0, ckpt_interval_time = 0, ckpt_interval_left = 0;
  int ckpt_hard_limit_time = 0, ckpt_hard_limit_left = 0;
  int ckpt_soft_limit_time = 0, ckpt_soft_limit_left = 0;
  VnLimit current_ckpt_time_limit{VnLimit::LIMIT_CKPT_TIME};
  // A step that asks to be checkpointed at intervals.
  bool intervalCheckpoints() const;
  void startCkptInterval();
  void stopCkptInterval();
  void suspendCkptInterval();
  void resumeCkptInterval();
  void startCkptTimers();
  void stopCkptTimers();
  void suspendCkptTimers();
  void resumeCkptTimers();
  // Asks the step's job-queue daemon for a checkpoint after which the step
  // goes on; called without the step lock.
  void ckpt_and_continue_order();
  // A checkpoint order of the given type to the step's job-queue daemon
  // (without the step lock); false when it could not be queued.
  bool sendCkptOrderToSchedd(int type);
  // Has the master of the checkpoint host abort the running checkpoint of
  // a product step (step lock held); false when nothing was sent.
  bool abortCkptAtMaster(int soft_limit_exceeded);

  // ---- network tables (StartdNetworkTables.cpp, StepSwitchTables.cpp)
  // Builds the local tables from this machine's adapters, saves them in
  // the status file, loads the tables that are complete here and hands the
  // step to the starter table; or rejects the step (27 for the build or
  // the save, 10 for a load).  Without network usages the step starts at
  // once.
  void buildLocalNetworks();
  VnSwitchTable* createNewSwitchTable(int total, uint64_t network_id, bool user_space);
  int getAdapterType(uint64_t network_id);
  int adapterType();
  // The switch adapter that serves the step's tables (the last that serves
  // one of them), with a reference for the caller, or null; also sets
  // _adapter_type and step_adapter (valid while that reference is held).
  VnSwitchAdapter* stepAdapterRef();
  int countNTBLs() const;
  void clearNetworkTableList(bool keep_local);
  void displaySwitchTables() { _local_network_tables.displaySwitchTables(); }
  int switchTableCount() const { return _switch_table_count; }
  // 1 when both records (31, 110) were written.
  int saveLocalNetworkTables();
  // Rebuilds the local tables from the status file and has every serving
  // adapter mark their resources in use.
  void restoreLocalNetworkTables();
  VnAdapter* traverseSwitchTables(StepSwitchTableFunctor& f);
  // 0 loaded (or nothing serves it here), 10 failed with the adapter's
  // message in `msg`.  The caller holds the local list.
  int loadSwitchTable(VnSwitchTable* table, std::string& msg);
  int loadEnSwitchTable(VnSwitchTable* table, std::string& msg);
  int loadMLSwitchTable(VnSwitchTable* table, std::string& msg);
  int loadDefSwitchTable(VnSwitchTable* table, std::string& msg);
  // Loads every final table; 0, or 10 with the failing adapter's message.
  int loadFinalTables(std::string& msg);
  void unloadSwitchTables();
  void releaseAdapterResources();
  void dismantleNetworkTables();
  // 0 the state fits the request, -1 it failed, -2 the time ran out.
  int queryPreemptState(VnSwitchAdapter* adapter, VnSwitchTable* table, ymk_cmd_type_t request);
  int check_adapter_windows() { return -1; }
  // The machine whose adapters serve the tables (the daemon's, or the one
  // a test installs).
  StartdMachine* networkMachine() const;
  static StartdMachine* test_network_machine;
  // The wait between preemption-state polls (tests record it instead).
  static std::function<void(int usec)> preemptSleep;
  // The ids of the steps it preempts.
  std::vector<std::string> preempted_step_ids;
  int _adapter_type = -1;
  VnSwitchAdapter* step_adapter = nullptr;
  VnSwitchTableList _network_tables;
  VnSwitchTableList _children_partial_network_tables;
  VnSwitchTableList _local_network_tables;
  int _switch_table_count = 0;
  std::vector<VnSwitchTableList*> _child_save_tables;

  // ---- the network-table exchange over the step's node tree
  // (StartdNtblExchange.cpp): every node's partial tables go up to the
  // root and every table down and across, until each node holds and loads
  // the complete tables.  Sequence numbers per neighbour (parent first,
  // then the children) make a table delivered twice harmless.
  void initSequenceVectors();
  bool isNeighbor(const std::string& node);
  int getSequence(const std::string& node);
  int checkAndMarkSequence(const std::string& node, int seqno);
  int markSequence(const std::string& node, int seqno, bool onoff);
  void alertNTBLsources();
  // Whether this node's tables wait for the tables of the step's other
  // nodes (a step of a node tree).
  bool exchangesNetworkTables() const;
  void startNetworkTableExchange();
  void processLocalNetworkTables();
  void receivedNetworkTableFromChild(const std::string& child, VnSwitchTable* table);
  void receiveHierarchicalNTBL(const std::string& sender, VnSwitchTable* table);
  // receiveHierarchicalNTBL on a thread of its own (unless
  // VN_PROCESS_NTBL_THREAD is "no"), holding references on step and table.
  void receiveHierarchicalNTBLLater(const std::string& sender, VnSwitchTable* table);
  void fanoutNetworkTableToChildren(VnSwitchTable* table);
  void sendNetworkTable(const std::string& node, VnSwitchTable* table, int hop);
  void sendAllTables(VnSwitchTableList& list, const std::string& node);
  void buildNetworkTables(VnSwitchTable* table);
  int expectedTableEntries();
  void queueNTBLTx(NetworkTableOutboundTransaction* tx, const std::string& target);
  void markTargetReady(const std::string& target);
  void reTryNTBLtx(NetworkTableOutboundTransaction* failed, const std::string& target);
  NetworkTableTxQueues* getNTBLQueueList(VnSwitchTable* table);
  void clearNTBLQueueLists();
  void clearPendingTargets();
  // How many transactions the step holds for `target` (-1: no list).
  int heldForTarget(const std::string& target);
  // Where a table transaction goes instead of a queue (tests); the
  // callee takes over the caller's reference.
  static std::function<void(StartdStep&, NetworkTableOutboundTransaction*, const std::string& target)> ntblSender;

  std::shared_mutex sequence_lock;
  std::vector<std::string> hierarchy_neighbors;
  std::vector<int> send_sequences;
  std::vector<std::vector<bool>> received_packages;
  std::vector<std::unique_ptr<std::mutex>> neighbor_locks;  // "machine sequence lock"
  std::shared_mutex _ntbl_tx_queue_lock;
  std::vector<NetworkTableTxQueues*> _ntbl_tx_queues;
  std::shared_mutex _target_startd_vector_lock;
  std::vector<PendingStartdTxs*> _target_startd_vector;
  long _held_ntbl_bytes = 0;  // under _target_startd_vector_lock
  int _held_ntbl_txs = 0;
  std::mutex _child_save_lock;    // the children's save lists and ready flags
  std::mutex _final_tables_lock;  // merge into, and load of, the final tables
  std::atomic<int> ntbl_loads{0};

  // ---- re-usable streams to the step's parent (OpenStreamTransactions.cpp)
  // Asks that reports to `machine`'s node daemon follow one another on a
  // kept connection (once per machine); stopReUsingStreams withdraws every
  // request of the step (a second call finds none).
  void reUseConnections(const std::string& machine);
  void stopReUsingStreams();
  std::vector<std::string> reusable_streams_machlist;  // under the requests' own lock
  // This node's name in the step's tree (the daemon's host name when
  // empty).
  std::string ntbl_local_name;

  // ---- restart (StartdRestart.cpp)
  // A rebuilt step whose starter cannot be reached and no longer runs is
  // finished as after an abnormal starter end.
  void starterLost();
  // Asks the step's starter for the step (SendJob, 88) and waits for the
  // asking to end: the received step enters the table, or this one is
  // entered and given up.
  void fetchJob();
  // Asks the starter of this step, rebuilt whole from its status file and
  // in the table, for its job (SendJob, 88) and waits for the asking to end:
  // what the file does not carry (the step's variables, its checkpoint
  // product job id and migration host, the owner's credential) comes from
  // the starter's copy.  A starter that cannot be asked leaves the step as
  // it was rebuilt.
  void fetchJobData();

  // ---- status file (StartdStep.cpp)
  // Reads the node daemon's records back, in the order they matter; 0
  // when everything needed was read, else the failing read's result.
  int restoreFromFile(StatusFile& sf);
  // The master task's exit status as the starter recorded it, into
  // completion_code: 0 (OK) when read or never written (the master task
  // has not ended here: the code stays), else the failing read's result.
  int restoreExitStatus(StatusFile& sf);
};

// Whether `id` can name files and directories in the execute directory: not
// empty, at most 255 bytes, no "/", no control byte, not "." or ".."
// (lib/util/SafeName.h, which the job-queue daemon checks at arrival).
bool validStepId(const std::string& id);

}  // namespace startd
