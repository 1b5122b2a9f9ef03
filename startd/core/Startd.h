// Startd: the node daemon object.  Exactly one exists per process, reached
// through Startd::theStartd.
// Input:  the command line, the cluster configuration, the kernel's files
//         (through KernelRoot), signals and inbound transactions.
// Action: its members are grouped by concern, each group in its own file:
//         StartdProcessTracking.cpp (freezer groups), StartdExecuteDir.cpp
//         (execute-directory recovery and the terminated-step sweep),
//         StartdKernelModules.cpp (stale cpusets, energy modules),
//         StartdJobCounters.cpp (job counters, processor-time scaling).
// Caveat: operations that need root switch the effective user around each
//         file-system operation and back at once.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>
#include <sys/time.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <set>
#include <string>
#include <vector>

#include "lib/process/VnNetProcess.h"
#include "lib/util/UiList.h"
#include "startd/machine/AdapterHeartbeatTimer.h"
#include "startd/core/ContextTimer.h"
#include "startd/machine/StartdMachine.h"
#include "startd/core/StartdSettings.h"
#include "startd/starters/StarterTable.h"
#include "startd/start/StartdNetworkManager.h"

class VnSwitchAdapter;
class VnPrinter;
class OutboundTransAction;
class MachineQueue;
class Element;

namespace startd {

// The system's resource-usage record with 64-bit fields.
struct rusage64 {
  struct timeval ru_utime;
  struct timeval ru_stime;
  int64_t ru_maxrss, ru_ixrss, ru_idrss, ru_isrss, ru_minflt, ru_majflt, ru_nswap, ru_inblock,
      ru_oublock, ru_msgsnd, ru_msgrcv, ru_nsignals, ru_nvcsw, ru_nivcsw;
};

// Step state codes that the node daemon counts.
enum StartdCountedState {
  STATE_PENDING = 1,
  STATE_RUNNING = 4,
  STATE_SUSPENDED = 5,
  STATE_COMPLETED = 11,
  STATE_REJECTED = 12,
  STATE_REMOVED = 13,
  STATE_VACATED = 15,
};

// Command codes of the process-tracking kernel module's command file.
enum ptlkm_cmd_code {
  PTLKM_REGISTER_PRIMARY = 0,
  PTLKM_UNREGISTER_PRIMARY = 1,
  PTLKM_REGISTER_JOB = 2,
  PTLKM_VERSION_CHECK = 3,
  PTLKM_SUSPEND_JOB = 4,
  PTLKM_RESUME_JOB = 5,
  PTLKM_SET_STATE = 6,
};

// Bits of Startd::startd_environment_flags.
enum startd_environment_bits {
  BARRIER_NETTABLE = 0x01,
  BARRIER_READY_STATUS = 0x02,
  RESOLVE_ADDRESSES = 0x04,
  CONNECTION_PER_NETTABLE_TX = 0x08,
  CONNECTION_PER_NETTABLE = 0x10,
  PROCESS_NTBL_THREAD = 0x20,
  EXT_NTBL_BUFFER = 0x40,
  BARRIER_COMPLETE_STATUS = 0x80,
};

class StartdStep;

class Startd : public VnNetProcess {
 public:
  static Startd* theStartd;

  Startd();
  ~Startd() override;

  static const char* const kVersion;
  static const char* const kBuildLevel;
  static const char* const kBuildDate;
  static const char* const kBuildPlatform;
  static constexpr int kProtocolVersion = 231;

  // ---- command line ----
  void scanOptions(int argc, char** argv);
  [[noreturn]] void usage() override;
  void printVersion();
  void drainStartd();

  // ---- the daemon skeleton's hooks ----
  int initialize(int argc, char** argv) override;
  int config() override;
  void set_sigs() override;
  int startThreads() override;
  int init_params() override;
  // The part of init_params that an adapter-only reconfiguration runs too:
  // the adapter harvest and the machine marked for a full report.
  void finishParams();
  void init_printer(int level) override;
  int init_execute() override;
  int check_for_multiple_startd();
  VnConfig* allocateConfig() override;
  // Resolves the addresses of the configured machines once (its own thread).
  static void hostnameResolutionThread();
  const char* myName() override { return "Varn_startd"; }
  const char* myDebugName() override { return "startd_debug"; }
  const char* netprocessService() override { return "Varn_startd"; }
  int netprocessStreamPort() override { return settings.startd_stream_port; }
  int netprocessDgramPort() override { return settings.startd_dgram_port; }
  const char* netprocessUnixPath() override;
  const char* netprocessUnixDgramPath() override;
  void setMyEffectiveUid(unsigned) override;
  int get_dynamic_adapters() override { return 1; }
  const char* myDCEName() override { return "Varn_startd"; }
  void form_logfilename(string& name) override { name = settings.startd_log.c_str(); }
  const char* get_debugflags() override { return settings.startd_debug.c_str(); }
  long long get_max_log_size() override { return settings.startd_max_log_size; }
  long long get_max_logbuffer_size() override { return settings.startd_max_logbuffer_size; }
  int get_trunc_on_open() override { return settings.startd_trunc_log_on_open; }
  void set_reconfig_adapters() override { reconfig_adapters = 1; }
  void clear_reconfig_adapters() override { reconfig_adapters = 0; }
  int get_reconfig_adapters() override { return reconfig_adapters; }
  void set_dynamic_adapters() override { dynamic_adapters = 1; }
  void clear_dynamic_adapters() override { dynamic_adapters = 0; }
  int get_reconfig_adapters_ioctl_only() override { return reconfig_adapters_ioctl_only; }
  void set_reconfig_adapters_ioctl_only(bool b) override { reconfig_adapters_ioctl_only = b; }

  // ---- signals, reconfiguration and shutdown ----
  void handleSighup() override;
  void handleSigterm() override;
  void handleSigint() override;
  void handleSigquit() override;
  void handleSigusr2() override;
  void reconfig();
  void do_reconfig();
  void sigShutdown();
  static void* startShutdown(void* daemon);
  void shutdown();
  void check_orphan() override;
  // Carries the running steps' counts from the run policy a reconfiguration
  // replaced into the new one (StartdMachine::mergeRunpolicy).
  void merge_runpolicy();
  // Sends the shutdown notice (27) to the region manager, else the resource
  // manager, and waits until it was sent or given up.
  virtual void sendShutdownNotice();
  // The common library's part of the shutdown: stop and wake the listener
  // threads, then wait for them.
  virtual void stopListeners();
  virtual void waitForListeners();
  // main() tells the daemon that the skeleton's serving has ended.
  void skeletonReturned();
  // Only a look at the flag: callers that must keep the shutdown off while
  // they work hold shutdown_lock themselves.
  bool isShuttingDown() const { return shutting_down.load() != 0; }

  // ---- timers and the machine report ----
  void init_wakeup_timers();
  void cancelAllTimers();
  void updateContext();
  virtual void update_collector();
  void forceReport();
  // Hands `t` to the resource manager's queue; non-zero when queued.
  int queueResourceManager(OutboundTransAction* t) override;
  // The region manager of the machine's region (its configured list's first
  // entry); 0 when none is configured.
  int queueRegionalManager(OutboundTransAction* t) override;
  // While the energy state is unknown, asks the managers (at most ten times).
  void askEnergyCoefficients();

  // ---- managers (StartdManagers.cpp) ----
  // The region manager of the machine's region from the configuration.
  int init_regional_manager() override;
  // A new region manager named by the master: the old one hears 201.
  virtual void regmgrChange(string name);
  // A manager silent for longer than its time-out is reported to the
  // master of this machine (66, 197).
  void cmRecovery(string name, int seconds) override;
  void regmgrRecovery(string name, int seconds) override;
  // Whether a region manager with a known machine is current: reports go
  // there, else to the resource manager.
  bool knowsRegionManager() const;
  bool energyUnknown();
  // The keyboard daemon saw input: the time is kept and the context timer
  // woken (no report is forced).
  void xEvent();

  // ---- step status ----
  // The number of networks of the node (its aggregate adapters), counted
  // again while it is not positive.
  int getNumberOfNetworks();

  // ---- adapter windows and failures ----
  // The library's news of a switch adapter failing or working again.
  void adapterFailure(VnSwitchAdapter* a) override;
  void adapterRecovery(VnSwitchAdapter* a) override;
  // Mails (with an adapter), runs the administrator's action and drains the
  // node when the cluster asks for it; once until the node is resumed.
  void handleSWTBLerror(VnSwitchAdapter* a);
  static void drainStartdOnSWTBLerror(void* daemon);
  // After a reconfiguration: bad adapters that are no longer configured
  // leave the list; with none left the node may resume.
  void reviewWindows();
  void swtblErrorMail(VnSwitchAdapter* a);
  // Whether `a` is still one of the local machine's configured adapters.
  bool adapterIsCurrent(VnSwitchAdapter* a);
  int badAdapterCount();
  // Every context-timer tick: each bad adapter tries to restore its
  // windows (on references taken under the list's lock).
  void restoreWindows();
  // Before every machine report: whether the adapters changed since the
  // last harvest; then the adapter-only reconfiguration, and the mail when
  // the switch network services cannot be asked (once per run of failures).
  void checkReconfigAdapters();
  // The adapter-only reconfiguration, on the context timer's thread with
  // the configuration lock held for reading; it holds the lock for writing
  // meanwhile and returns with the read hold again.
  static void reconfigAdapters();
  void ghwrErrorMail();
  // The adapter harvest of init_params (under the adapter list's lock).
  void harvestAdapters();

  // ---- status-file errors ----
  // Mails the administrators once (until the node is resumed) and drains
  // the node; `pid` is the starter's whose log goes with the mail (-1: the
  // daemon's own).
  void handleIOerror(int pid = -1);
  void ioErrorMail(int pid);

  // ---- administrator mail ----
  // Tells the administrators that the prolog or epilog `name` (file type
  // `type`) cannot be run and that the node is being drained.
  void PrologErrorMail(char* type, char* name);
  // The administrators of the configuration, separated by blanks.
  std::string administrators() const;
  // Drains the node (the thread "Startd::drainStartd").
  static void drainStartdThread(void* daemon);

  // ---- environment ----
  void readEnvironmentSwitches();
  void init_environ();

  // ---- process tracking in freezer control groups ----
  int process_tracking_start();
  int process_tracking_freezer_mount();
  int process_tracking_register_startd();
  int process_tracking_register_job(int starter_pid);
  int process_tracking_suspend_job(int starter_pid, int);
  int process_tracking_resume_job(int starter_pid, int);
  int send_process_tracking_cmd(const char* file, const char* state, int retry);
  int terminate_tasks_of_group(const char* dir);
  void get_pids_from_dir(const char* dir, std::vector<int>& pids);
  void get_pids_from_file(const char* file, std::vector<int>& pids);
  int handle_terminated_list(int starter_pid);
  int process_tracking_get_starter_list();
  int process_tracking_freezer_umount();
  int process_tracking_set_state(int pid, int state);
  StartdStep* getStepFromPID(int pid);

  // The calling thread's configuration error number (-1 until set).
  static int cfgErrno();
  static void cfgErrno(int e);

  // ---- execute directory ----
  void cleanup_execute_dir();
  // Sends again the final state of the ended steps in "terminated" whose
  // files are `age_minutes` old or older; steps named in `rebuilt` (just
  // rebuilt from the execute directory, which report their own end) are
  // left alone.
  void check_terminated_dir(int age_minutes, const std::set<std::string>* rebuilt = nullptr);
  int reconstruct_terminated_step(char* status_file, int from_hierarchy, char* new_schedd_host);
  void delete_status_files(std::string& step_id);
  void cleanup_file(char* path, unsigned int uid);
  void cleanup_dir(char* path, unsigned int uid);
  // Merges an ended starter's log into the starter log; of the ended
  // starters' own logs the newest kKeptStarterLogs stay.
  void clean_starter_log(int starter_pid);
  static constexpr size_t kKeptStarterLogs = 20;
  void clean_starter_pid(std::string& log_name, int tries);

  // ---- stale cpusets and energy modules ----
  void deleteCpuSet();
  int checkModule(char* name);
  int loadModule(char* name);
  int checkAndLoadEnergyDependModules();

  // ---- job counters and processor-time scaling ----
  void incrJobCount(int state);
  int limitsUnFactor(int value);
  void cpuscaleTimeval(struct timeval* tv);
  void cpuscaleRusage(rusage64* ru);

  // Whether the cluster's process-tracking setting is on.
  virtual bool processTrackingOn() const { return process_tracking; }

  // ---- members (in the daemon's declaration order where it matters) ----
  std::string process_tracking_extension_path;
  std::string cpu_id_map_extension_path;
  bool _adapter_windows_changed = false;
  std::atomic<int> number_of_networks{-1};
  unsigned int startd_environment_flags = 0;
  int ntbl_scale_factor = 0;
  std::shared_mutex count_lock;
  StarterTable Starters;
  StartdNetworkManager network_manager;
  std::string Starter;
  // Set by reconfiguration and forced reports, read by the context timer.
  std::atomic<int> PollsPerUpdate{1};
  int reconfig_adapters = 0;
  // GHWR failures mailed since the last success (a mail only while 0).
  int sendGHWRErrorMailonce = 0;
  int dynamic_adapters = 0;
  bool reconfig_adapters_ioctl_only = false;
  std::atomic<int> Polls{0};
  float machine_factor = 1.0f;
  std::string terminated_dir;
  std::shared_mutex shutdown_lock;
  std::atomic<int> shutting_down{0};
  std::string freezer_dir;
  std::string vn_freezer_dir;
  std::string the_startd_pid;
  int totalJobsReceived = 0;
  int totalJobsCompleted = 0;
  int totalJobsRemoved = 0;
  int totalJobsVacated = 0;
  int totalJobsRejected = 0;
  int totalJobsSuspended = 0;
  int ioErrorReported = 0;
  int swtblErrorReported = 0;
  int must_check_for_multiple_startd = 1;
  UiList<VnSwitchAdapter> bad_adapters;  // one reference on each
  std::shared_mutex bad_adapters_lock;   // "bad adapters lock": bad_adapters, _adapter_windows_changed
  AdapterHeartbeatTimer hbTimer;         // the adapter heartbeat timer
  // The heartbeat map from the region manager; replaced (and handed to
  // hbTimer) whenever the region manager is set up.  Null before.
  std::shared_ptr<VnAdapterHeartbeat> hb;
  bool process_tracking_loaded = false;
  int isEnergyAware = -1;
  std::shared_mutex energylock;     // "energy lock": isEnergyAware, node_coeff
  Element* node_coeff = nullptr;    // the node's energy coefficients; owned
  int energy_requests = 0;          // energy questions asked in this process

  ContextTimer context_timer{this};
  TerminatedJobTimer terminated_job_timer{this};
  AcctTimer acct_timer{this};
  LimitTimer limit_timer{this};
  JobAcctLimitTimer acct_limit_timer{this};
  std::string actionOnSwitchTableError;
  std::string startd_unix_dgram_path;
  std::string startd_unix_stream_path;
  int prestarted_starters = 1;
  int machine_energy_aware = 0;  // the machine's energy-aware attribute
  int Terse = 0;
  int global_config_count = 0;
  std::string hostname;
  std::string machine_group;
  StartdSettings settings;
  StartdMachine* local_machine = nullptr;  // owned; made by init_params
  int reports_sent = 0;           // machine reports queued so far
  long long opened_log_size = -1;  // MAX_STARTD_LOG the log was opened with
  // The printer of the starter log (STARTER_LOG): the finished starters'
  // logs are appended through it, so it keeps to MAX_STARTER_LOG.  Made by
  // the first init_printer; owned.
  VnPrinter* starterPrinter = nullptr;
  std::string starter_log_opened;          // the path it was opened with
  long long starter_log_opened_size = -1;  // and MAX_STARTER_LOG then
  std::mutex skeleton_lock;
  std::condition_variable skeleton_cond;
  bool skeleton_returned = false;
  std::mutex rm_queue_lock;
  MachineQueue* rm_queue = nullptr;  // the resource manager's queue
  MachineQueue* regmgr_queue = nullptr;  // the region manager's queue (rm_queue_lock)
  bool regmgr_known = false;  // regmgr_name is a machine of the configuration

  // Values the configuration fills (cluster settings the operations read).
  bool process_tracking = false;
  std::string execute_dir;
  std::string starter_log;
  std::string program_path;
  unsigned int protocol_flags = 0;
  uid_t admin_uid = 0;  // the administrator, who moves ended steps' files
  gid_t admin_gid = 0;

 private:
  std::string startdGroup() const;  // vn_freezer_dir + "/" + the_startd_pid
};

// Removes a directory tree (entries, then the directory), never following
// links; 0, or -1 when something could not be removed.
int removeDir(char* path);

// The name of the system's group under the freezer mount: "Varn", or the
// test-only name in VARN_FREEZER_GROUP (tests never touch the real group).
std::string freezerGroupName();

}  // namespace startd
