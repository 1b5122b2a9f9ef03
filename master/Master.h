// Master: the master daemon Varn_master, one per machine, running as root.
// Input:  its command line; the cluster configuration (VnConfig::this_cluster);
//         SIGHUP, SIGINT, SIGQUIT, SIGTERM; the ends of the daemons it starts.
// Action: checks its installation and configuration on the terminal of the
//         administrator who started it, then detaches (the starting command
//         returns with the checks' result), opens its stream and datagram
//         ports, starts the daemons its machine runs (DaemonProcess), watches
//         and restarts them within the hourly budget, brings them in line
//         with the configuration at every SIGHUP, and on SIGTERM stops them
//         all before it ends.
// Caveat: one object per process (Master::theMaster).  Lock order: the
//         configuration lock, shutting_down_lock, daemon_list_lock, a
//         daemon's _lock.  Waits for daemons happen with none of the master's
//         own locks held.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "lib/thread/IntervalTimer.h"
#include "lib/util/SimpleVector.h"
#include "lib/util/String.h"
#include "lib/util/UiList.h"
#include "lib/process/RASModule.h"
#include "lib/process/VnNetProcess.h"
#include "master/ManagerFailover.h"
#include "master/ManagerSpread.h"

class VnCluster;
class MasterUserProcess;
class CtlParms;
class OutboundTransAction;

namespace master {

class DaemonProcess;
class FileSystemIntervalTimer;
class ManagerRoleTimer;
class ScheddHostTimer;

// Gives back one counted restart of every daemon at each tick.
class RestartTimer : public IntervalTimer {
 public:
  ~RestartTimer() override { stop(); }
  void IntervalAction() override;
};

// The values init_params derives from the cluster object (kept apart so
// they can be computed and checked without a running master).
struct MasterParamValues {
  int restarts_per_hour = 0;
  int restart_interval = 0;  // ms
  int cm_heartbeat = 0, cm_timeout = 0;
  int resd_heartbeat = 0, resd_timeout = 0;
  int regmgr_heartbeat = 0, regmgr_timeout = 0;
  bool heartbeat_defaulted = false, timeout_defaulted = false, restarts_reduced = false;
};

class Master : public VnNetProcess {
 public:
  enum daemon_index { CM = 0, SCHEDD = 1, STARTD = 2, KBDD = 3, REGMGR = 4, RESD = 5, MAX_DAEMON_COUNT = 6 };
  enum Shutdown_t { SHUTDOWN_NOT_ACTIVE = 0, SHUTDOWN_ACTIVE = 1 };

  Master();
  ~Master() override;

  static Master* theMaster;
  // 1: the process forked into the background at start (main).
  static int background;
  // The write end of the pipe to the waiting parent (-1: none).  One byte
  // on it says the master detached; its close without a byte that the
  // master ended, with its exit code.
  static int detach_fd;

  // ---- hooks of the skeleton ----
  int main(int argc, char** argv) override;
  int startThreads() override;
  void exit(int rc) override;
  int initialize(int argc, char** argv) override;
  int config() override;
  void set_sigs() override;
  void usage() override;
  const char* netprocessService() override;
  int netprocessStreamPort() override;
  int netprocessDgramPort() override;
  const char* myName() override;
  void handleOpenReturn(int rc) override;
  void init_printer(int level) override;
  void form_logfilename(string& name) override;
  const char* get_debugflags() override;
  long long get_max_log_size() override;
  long long get_max_logbuffer_size() override;
  int get_trunc_on_open() override;
  int init_params() override;
  int transactionOrigin() override;
  const char* myDCEName() override;
  string& commDirectory() override;
  VnConfig* allocateConfig() override;
  void set_dynamic_adapters() override;
  int get_dynamic_adapters() override;
  void clear_dynamic_adapters() override;
  void handleSigquit() override;
  void handleSigint() override;
  void handleSigterm() override;
  void handleSighup() override;
  void handleSigusr2() override;

  // ---- start-up and configuration ----
  void init_environ();
  void run_varnrc();
  // Runs the start-up script `path` and waits for it, when the script and
  // every folder above it are owned by root or `admin` and writable by no
  // one else; otherwise logs why it is not run.  True when it ran.
  static bool runStartupScript(const std::string& path, uid_t admin);
  // This machine runs neither a node daemon nor a job-queue daemon: the
  // central manager is told so (169).
  void sendDaemonsRunsHere();
  // The values of init_params for the cluster `c` (null: built-in values).
  static MasterParamValues computeParams(const VnCluster* c);
  // The base name of argument 0: the version line's first column.
  const std::string& baseName() const { return base_name; }

  // ---- terminal phase ----
  void write_to_stderr();
  void give_startup_errors(const char* service, int port);
  void fullVersionListing();
  // Tells the waiting parent that the start succeeded (and closes the pipe).
  static void detachFromParent();

  // ---- shutdown and signals ----
  void sigShutdown();
  // The orderly shutdown of a failure: as sigShutdown, exit code 1.
  void sigShutdownFailed();
  static void startShutdown(void* master);
  void shutdown();
  void shutdownCmd();
  static void sigintShutdownRestart(void* master);
  void stopTimers();
  void terminateDaemons();
  void terminateUserProcesses();
  void modifyTCPreuse();
  void restoreTCPreuse();
  bool isShuttingDown();

  // ---- configuration service (MasterConfigService) ----
  void startConfigConnectionThread();
  int startGetConfigFromDBThread();
  static void getConfigFromDBThread(void* master);
  // Whether the configuration in force comes from a database (the caller
  // holds the configuration lock for reading).
  bool configFromDB();
  // A statistics request: wakes the database thread and waits until a pass
  // ends; false after 60 seconds without one.  No other lock held.
  bool waitForDBPass();
  // One pass of the database thread (the configuration lock not held).
  void dbPass();
  // The database thread's state: get_db_conf_mtx guards the counts;
  // start_get_db_conf_cnd wakes the thread, fin_get_db_conf_cnd tells the
  // waiting requests that a pass ended.  Made once, never freed: the thread
  // runs for the life of the process.
  struct DBConfState {
    std::mutex get_db_conf_mtx;
    std::condition_variable start_get_db_conf_cnd, fin_get_db_conf_cnd;
    int db_conf_req_count = 0;
    long long db_conf_pass_count = 0;     // passes ended
    long long db_conf_pass_started = 0;   // passes begun
  };
  DBConfState* db_conf = nullptr;

  // ---- daemons ----
  void runnableDaemons(SimpleVector<int>& running_daemons);
  int validateRunnableDaemons(SimpleVector<int>& running_daemons);
  // The installation version check; 0 when the versions agree (or cannot
  // be read), -1 after its message when they differ.
  int checkInstalledVersions();
  void moveDaemons();
  int startStopReconfig(SimpleVector<int>& running_daemons, UiList<DaemonProcess>& stopped_daemons);
  void reconfigCmd();
  // On a machine configured from configuration hosts: runs the configurator
  // (the VARN_CONFIGURATOR program, else Varn_configurator beside the
  // master's program) so that the segment holds what the hosts serve now,
  // waiting at most three minutes.  Called with no lock of the master held,
  // before a reconfiguration reads the segment again.
  void refreshFromConfigHosts();
  // Stops every daemon and executes the master program again with -r.
  void restart_master();

  // ---- control orders to the daemons of this machine (MasterControl) ----
  // to_whom: 4 the node daemon, 1 the job-queue daemon, 5 both.
  void sendDrainCommand(int to_whom);
  void sendResumeCommand(int to_whom);
  void sendFlushCommand();
  void sendSuspendCommand();
  void sendAcctEventCommand(CtlParms* parms);
  void sendDrainClassCommand(int to_whom, CtlParms* parms);
  void sendResumeClassCommand(int to_whom, CtlParms* parms);
  // Switches logging in the daemons and in the master; 1 when the master's
  // log was written before the call.
  int enableLogs(int on);
  void enableSavelogs(int on);
  void enableAccounting(int on);
  void enableReservationAccounting(int on);
  void sendDumplogsCommand();
  void sendDumplocksCommand();

  // ---- file-system monitor (FileSystemMonitor) ----
  void start_fs_monitor();
  void decrementRestartCounts();
  int restartsPerHour() const { return RestartsPerHour; }
  int startStartdDrained() const { return drain_startd; }

  // ---- manager time-outs, questions and local notices ----
  // The managers this master knows and the candidates of each role, from
  // the configuration (at every configuration step); the first candidate
  // holds its role (state 2).
  void initManagerRoles();
  // A local daemon could not reach the manager `name`.
  void cm_timeout(string name);
  void resd_timeout(string name);
  void regmgr_timeout(string name);
  // Asks the master of every candidate of the role who holds it.
  void send_CM_requests();
  void send_RESD_requests();
  void send_RegMgr_requests();
  // The master of `name` asks who holds the role: the holder answers.
  void cm_request(const char* name);
  void resd_request(const char* name);
  void regmgr_request(const char* name);
  // Tells the daemons of this machine the manager this master knows.
  void sendLocalCMnotifications();
  void sendLocalRESDnotifications();
  void sendLocalRegMgrnotifications();
  // The resource manager of this machine has started: its name goes to
  // the later candidates of the role, the local daemons, and every region
  // (or every other machine of a cluster without regions), on a thread of
  // its own.
  void sendRESDnotifications();
  // Another master names the resource manager `name`.
  void resd_notify(const string& name);
  // Whether `host` is a region manager of this machine's region.
  bool isOwnRegionManager(const string& host);
  void sendRegMgrnotifications();
  void regmgr_notify(const string& name);
  string Last_known_CM, Last_known_RESD, Last_known_RegMgr;

  // ---- the spread of a new manager's name (MasterSpread) ----
  // The central manager of this machine holds the role: its name goes to
  // the resource manager machines, the later candidates and the local
  // daemons, and on from there (on a thread of its own).  `tell_local`:
  // the local daemons have not been told yet.
  void sendCMnotifications() { spreadCMnotifications(true); }
  void spreadCMnotifications(bool tell_local);
  // A name this master accepted goes on from the roles it holds: to every
  // region from the resource manager, to its region from a region manager.
  void forwardCMnotifications();
  void forwardRESDnotifications();
  // The lowest protocol version of the resource manager machines (-1
  // unknown); only ever lowered.
  int oldestRESDVersion();
  void oldestRESDVersion(int v);
  // The cluster as the spread sees it (the configuration lock held).
  SpreadLayout spreadLayout();
  int oldest_RESD_version = -1;
  std::shared_mutex oldest_RESD_version_lock;

  // ---- protocol reset (MasterProtocolReset) ----
  // Passes a reset of `name`'s protocol version on to every daemon of
  // this machine.
  void reset_protocol(const string& name, int version);
  // The daemon slots told of a reset, in order, of those set.
  std::vector<int> protocolResetSlots();

  // ---- the job-queue daemon hosts (ScheddHostList) ----
  void setActiveSchedds(const std::vector<std::string>& hosts);
  // The public hosts, rotated one further on per call.
  std::vector<std::string> getActivePublicSchedds();
  std::vector<std::string> getActiveSchedds();
  std::unique_ptr<ScheddHostTimer> theScheddHostTimer;
  std::shared_mutex active_schedd_lock;
  std::vector<std::string> active_schedd_hosts;
  int active_schedd_cursor = -1;

  // ---- manager fail-over (MasterFailover) ----
  // Rebuild a role's candidate list and set its state (at every parameter
  // reading, before the role's timer period is set).
  void cmr_init();
  void resdr_init();
  void regmgrr_init();
  // The role timers' periods after a parameter reading.
  void setManagerTimers();
  // One timer action of `role` (a ManagerRole) at `now`.
  void managerTimerAction(int role, time_t now);
  // A heartbeat from the master of candidate `name`.
  void cm_heartbeat(const string& name);
  void resd_heartbeat(const string& name);
  void regmgr_heartbeat(const string& name);
  // `name` holds the role: follow it, or hand the role back to it.
  void cm_notify(const string& name);
  // False when the notice was ignored.
  bool followHolder(int role, const string& name);
  // A retiring message from the master of `name`.
  void cm_retiring(const char* name);
  void resd_retiring(const char* name);
  void regmgr_retiring(const char* name);
  // Record a new holder: the net process's manager, the last-known name,
  // its log line and record.
  void changeLastKnownCM(const string& name);
  void changeLastKnownRESD(const string& name);
  void changeLastKnownRegMgr(const string& name);
  // The role's daemon on this machine.
  void startCentralManager();
  void startResourceManager();
  void startRegionalManager();
  void stopCentralManager();
  void stopResourceManager();
  void stopRegionalManager();
  // A reconfiguration of an active alternate hands each role it holds
  // back to the primary first.
  void handBackForReconfig();
  // Whether `name` is a candidate of `role` (its list, configuration order).
  bool isCandidate(int role, const string& name);
  // The candidates' names of a role, in order.
  std::vector<std::string> candidates(int role);
  // The state of a role (0 none, 1 stand-by, 2 active).
  int roleState(int role);
  // The role machines; changed only under failover_lock (after the
  // configuration lock when both are taken).
  FailoverRole cmr{ManagerRole::Central}, resdr{ManagerRole::Resource}, regmgrr{ManagerRole::Region};
  std::mutex failover_lock;
  std::unique_ptr<ManagerRoleTimer> theCMRTimer, theRESDRTimer, theRegMgrRTimer;

  // ---- mail ----
  void obituary(int status, const string& name, const string& program, const string& log);
  void mail_exceeded_restarts_per_hour(const char* name);
  void mail_to_admin(const char* subject, const char* message, int lines);

  // ---- members (names as the master's configuration uses them) ----
  int CM_timeout = 0, CM_heartbeat = 0;
  // Counted by the reconfiguration thread, read by the start-up path.
  std::atomic<int> reconfig_count{0};
  int RESD_timeout = 0, RESD_heartbeat = 0;
  int RegMgr_timeout = 0, RegMgr_heartbeat = 0;
  UiList<MasterUserProcess> user_process_list;
  std::shared_mutex user_process_list_lock;
  std::array<DaemonProcess*, MAX_DAEMON_COUNT> daemon_processes{};
  std::shared_mutex daemon_list_lock;
  RestartTimer theRestartTimer;
  // Flushes the reliability log kept while this master holds a manager role.
  RASModuleTimer _ras_timer;
  string MasterExec, MasterLog;
  string VarnBin, VarnResmgrBin, LogDir;
  int RestartInterval = 0;
  int MachineType = 0;
  int Machine_Authenticate = 0;
  int FullVersion = 0;
  int TermLog = 0;
  int NotFlag = 0;
  int CentralManager_runs_here = 0, ResourceManager_runs_here = 0, RegMgr_runs_here = 0;
  int PublishObituaries = 0;
  int RestartsPerHour = 0;
  int drain_startd = 0;
  int Lines = 0;
  int StartupError = 0;
  int Master_Recycle = 0;
  std::atomic<int> showMessageSaveDir{1};
  // The file-system monitor's timer (none while monitoring is off).
  FileSystemIntervalTimer* fs_timer = nullptr;
  std::shared_mutex shutting_down_lock;
  Shutdown_t shutting_down = SHUTDOWN_NOT_ACTIVE;
  int shutdown_rc = 0;
  int dynamic_adapters = 0;
  bool tcp_reuse_env_var_set = false, tcp_reuse_setting_modified = false;

  // How long a stopped daemon may take to end after SIGTERM before its
  // process group is killed (ms).
  int stop_grace_ms = 30000;

 private:
  // The three roles share their work; `role` is a ManagerRole.
  void managerTimeout(int role, const string& name);
  void sendManagerRequests(int role);
  void managerRequest(int role, const char* host);
  void sendLocalNotifications(int role);
  // Writes `text` (always) and starts the orderly shutdown of a failure.
  void terminate(const char* text);
  void sigShutdownWith(int rc);
  // Queues `out` to the daemon of `slot` (daemon_list_lock held by the
  // caller); one order built by `make` for each slot of `slots` that is set.
  void queueOrder(int slot, OutboundTransAction* out);
  void sendOrders(const std::vector<int>& slots, const std::function<OutboundTransAction*()>& make);
  // Runs `path -v` (no shell) and waits for it.
  static void runVersion(const std::string& path);

  std::string base_name;
  bool first_startup_error = true;
  bool params_read = false;
  std::atomic<bool> serving{false};
};

// 1 with -q: the version line and the resource manager line of the first
// start are not written.
extern int quietmode;

}  // namespace master
