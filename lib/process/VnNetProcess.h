// VnNetProcess: the base of every daemon object, with the hooks a daemon
// overrides and their defaults.
// Input:  the daemon's command line; its overrides.
// Action: initialize reads the common options (-f foreground, -c the
//         communication directory, -C the core-dump directory, -v the version
//         line, then exit 0) and makes the command table; set_sigs routes
//         SIGHUP, SIGINT, SIGQUIT, SIGTERM and SIGUSR2 to the handleSig*
//         hooks, ignores SIGPIPE and hands SIGCHLD to the process reaper;
//         every transaction runs holding the configuration lock for reading;
//         shutdown() ends the serving once running transactions are done.
//         The queue hooks hand outbound transactions to the queue of the
//         current central manager, resource manager or region manager.
//         init_params is the configuration step (at start-up from config,
//         again at every SIGHUP): it reads the master and cluster
//         configuration files into theConfig (the daemon's allocateConfig,
//         a plain VnConfig when it supplies none), points my_cluster at the
//         cluster object read (VnConfig::this_cluster), copies the
//         framework's own values out of it (managers, their ports,
//         history paths, accounting, the mail program) and then runs
//         the daemon's do_init_params.  A daemon reads its own values from
//         my_cluster (or VnConfig::this_cluster) where it uses them.
// Caveat: one object per process (theVnNetProcess).  A handleSig* hook runs
//         on the signal thread, never inside a signal handler.  A failing
//         read keeps the configuration read before, explains the error in
//         the log and answers 1 (config() then fails: exit code 1 at
//         start-up).  The cluster object is replaced by a re-read: use it
//         while holding the configuration lock (every transaction does).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <memory>

#include "lib/util/String.h"
#include "lib/process/NetProcess.h"
#include "lib/process/SemaphoreConfig.h"

class OutboundTransAction;
class VnMachine;
class VnMCluster;
class VnSwitchAdapter;
class VnConfig;
struct PeerIdentity;
class VnCluster;
class Step;
class Job;
class Mailer;
class ManagerWatch;
class SslSecurity;

class VnNetProcess : public NetProcess {
 public:
  explicit VnNetProcess(int daemon_flag = 1);
  ~VnNetProcess() override;

  int initialize(int argc, char** argv) override;
  int config() override;
  void set_sigs() override;
  void usage() override;
  void setMyEffectiveUid(unsigned uid) override;

  virtual void init_printer(int level);
  virtual void init_lockdumper();
  // The log hooks below read the cluster's settings of `log_settings` when
  // a daemon has set it (and give nothing without a cluster object).
  virtual void form_logfilename(string& name);
  virtual const char* get_debugflags();
  virtual long long get_max_log_size();
  virtual long long get_max_logbuffer_size();
  virtual int get_trunc_on_open();
  virtual void init_log();
  virtual int init_spool();
  virtual int init_execute();
  virtual int check_path_permissions(const string& path, unsigned mode, unsigned uid);
  virtual int init_userid();
  virtual int reinit_userid();
  virtual int init_accounting();
  virtual int init_cm();
  virtual int init_cm_recovery();
  virtual int init_resd();
  virtual int init_resd_recovery();
  virtual int init_params();
  virtual int do_init_params();
  virtual int do_sec_setup();
  virtual int init_queues();
  virtual void set_daemon_port_numbers();
  virtual int minCorvaneinstalled();
  virtual void init_regional_manager_queues();
  virtual void reset_regional_manager_queues(VnMachine* m);
  virtual int queueRegionalManager(OutboundTransAction* t);
  virtual int init_regional_manager();
  virtual int init_regmgr_recovery();
  virtual void regmgrRecovery(string name, int seconds);
  virtual int queueNegotiator(OutboundTransAction* t);
  virtual int queueCollector(OutboundTransAction* t);
  virtual int queueResourceManager(OutboundTransAction* t);
  virtual void drainNegotiator();
  virtual int transactionOrigin();
  virtual void cmRecovery(string name, int seconds);
  virtual void resdRecovery(string name, int seconds);
  // The loss of the parent (the master that started this daemon): once it
  // has gone (parentGone), the first call logs "%s has been orphaned! %s
  // will shutdown.\n" and calls orphaned().  Timer actions call it first.
  virtual void check_orphan();
  // What an orphaned daemon does: by default the orderly end of a SIGTERM
  // (the signal is sent to this process, so the signal thread runs
  // handleSigterm).
  virtual void orphaned();
  virtual int statusUpdateAck(int ack, Step* step);
  virtual string& getProcessUidName();
  virtual const char* myDCEName();
  virtual string& commDirectory();
  virtual void adapterFailure(VnSwitchAdapter* a);
  virtual void adapterRecovery(VnSwitchAdapter* a);
  virtual VnConfig* allocateConfig();
  virtual void set_reconfig_adapters();
  virtual int get_reconfig_adapters();
  virtual void clear_reconfig_adapters();
  virtual void set_dynamic_adapters();
  virtual int get_dynamic_adapters();
  virtual void clear_dynamic_adapters();
  virtual int get_reconfig_adapters_ioctl_only();
  virtual void set_reconfig_adapters_ioctl_only(bool b);
  virtual int switchTableIndex();
  // Who sends a text to the submitter of a job that is sent on to another
  // cluster: the local outbound daemon, or the other cluster's daemon.
  enum ReturnCmdType { CMD_FROM_LOCAL_SCHEDD = 0, CMD_FROM_REMOTE_SCHEDD = 1 };
  // A progress text (`data_type` 0, SubmitReturn::INTERMEDIATE_DATA) or the
  // outcome (1, FINAL_DATA) for the submitter that waits on `job`: logged,
  // and handed to its waiting connection when there is one.
  void sendSubmitReturnData(Job* job, ReturnCmdType from, int data_type, int command, int return_code,
                            const string& text);
  virtual int sendRemoteMail(string& a, string& b, string& c, string& d, string* e);
  virtual int sendLocalMailAdmin(string& a, string& b, string& c, string& d, string& e);
  // Appends the end of this program's log file to a mail for the
  // administrators: at most kMailLogLines lines taken from its last
  // kMailLogBytes bytes, each cut at kMailLogLineBytes, every byte that is
  // not printable text (tab aside) written as \xNN, between two marker
  // lines.  Nothing is appended while the log is standard error; a log that
  // cannot be read is named instead.
  virtual void tailLogIntoMail(Mailer* m);
  static constexpr int kMailLogLines = 20;
  static constexpr long kMailLogBytes = 16384;
  static constexpr size_t kMailLogLineBytes = 512;
  virtual int startClusterDownThread(VnMCluster* c);
  virtual int startClusterUpThread(VnMCluster* c);
  virtual void handleSigquit();
  virtual void handleSigint();
  virtual void handleSigterm();
  virtual void handleSighup();
  virtual void handleSigtstp();
  virtual void handleSigusr1();
  virtual void handleSigusr2();
  virtual void handleSigcont();
  virtual void handleSigpipe();
  virtual void reset_cm_queues(VnMachine* m);
  virtual void reset_resd_queues(VnMachine* m);

  // Whether the parent this process started with has gone: it became a
  // child of process 1, or of another process (a sub-reaper adopted it).
  bool parentGone() const;

  // Ends the framework: serving stops once the transactions now running
  // have ended; main then wakes the listeners and returns.
  void shutdown();
  // The managers' silence: calls cmRecovery (regmgrRecovery) with the
  // central manager's (region manager's) name and the seconds it has not
  // been reached, once a delivery to it failed and it has been silent for
  // longer than cm_recovery_timeout (regmgr_recovery_timeout); then once
  // more for every further time-out of silence.  A daemon calls it from a
  // timer of its own, holding the configuration lock for reading.
  void checkManagerSilence();
  // The watches of the deliveries to the central manager (the negotiator
  // and collector queues) and to the region manager (a daemon hands this
  // one to the queue it makes for its region manager).
  std::shared_ptr<ManagerWatch> cm_watch;
  std::shared_ptr<ManagerWatch> regmgr_watch;

  // The current managers; the queue hooks deliver to them.
  void cmChange(const string& host);
  void resdChange(const string& host);
  void regmgrChange(const string& host);

  static VnNetProcess* theVnNetProcess;
  static VnConfig* theConfig;

  // The TLS environment of a gateway to other clusters (null elsewhere, and
  // when it could not be set up); made once, its accepted keys read again
  // at each reconfiguration.
  std::unique_ptr<SslSecurity> ssl_security;

  // A connection on the TLS listener: the handshake (the peer's cluster is
  // the one its accepted certificate names), then the cluster start
  // record, accepted only when it names that same cluster, a configured
  // cluster other than this one, and one of its gateway hosts.  The
  // identity is then that cluster's daemon on that host.
  int startClusterConnection(VnStream& s, ListenInfo* info, int& command, PeerIdentity& id,
                             std::string& error) override;
  // The client's side: the handshake over `s` (connected to a gateway of
  // another cluster), then the cluster start record for `command` naming
  // this cluster and this host; 1, or 0 with `error`.  The peer's
  // certificate must prove cluster `expect`.
  int startClusterStream(VnStream& s, int command, const std::string& expect, std::string& error);

  // Whether an authenticated peer is the cluster's daemon user: root or the
  // master configuration's VarnUserid (by name or by its uid here).  Orders
  // of the central manager come from its host and from this user.
  static bool isClusterDaemonUser(const PeerIdentity& id);
  // Whether an authenticated peer is root on this machine (the connection
  // came from this host's name or from loopback).
  static bool isLocalRoot(const PeerIdentity& id);

  // Whether the configuration gives peer machine `m` the kind of daemon
  // `kind` (sender::ClusterDaemon: any configured machine,
  // sender::NodeDaemon, sender::QueueDaemon), for the command rows' sender
  // rules.  Reads theConfig's machines; a daemon that keeps its machines in
  // objects of its own answers from them.
  virtual bool configuredAs(Machine* m, unsigned kind);

  // Copies the framework's values out of the cluster object `c` (the
  // configuration step does it after each read; without a cluster object
  // the built-in defaults stay).
  void applyClusterConfig(VnCluster* c);

  SemaphoreConfig config_lock;
  string comm_directory;
  string core_dir;
  int foreground = 0;
  int daemon_flag;
  unsigned my_effective_uid;
  unsigned effective_uid;
  string process_uid_name;
  string my_hostname;
  // The current central and resource managers' hosts: changed by the
  // managers' notices on transaction threads, read on every thread; read
  // them through cmName() and resmgrName(), change them through cmChange()
  // and resdChange().
  string cm_name;
  string resmgr_name;
  string cmName() const {
    std::lock_guard<std::mutex> g(manager_names_mtx);
    return cm_name;
  }
  string resmgrName() const {
    std::lock_guard<std::mutex> g(manager_names_mtx);
    return resmgr_name;
  }
  mutable std::mutex manager_names_mtx;
  string regmgr_name;
  // Written by the accounting orders on a transaction thread, read by every
  // thread that writes a history record.
  std::atomic<int> acct_flags{0};
  int printer_initialized = 0;

  // Filled by the configuration step from the cluster object.
  VnCluster* my_cluster = nullptr;  // the cluster object of the last read
  // A daemon's log settings among the cluster's (VN_DAEMON_SETTINGS).
  struct ClusterLogSettings {
    string VnCluster::*log;
    string VnCluster::*debug;
    long VnCluster::*max_log_size;
    long VnCluster::*max_logbuffer_size;
    int VnCluster::*trunc_log_on_open;
  };
  const ClusterLogSettings* log_settings = nullptr;
  string spool_dir;                 // SPOOL, set once by init_spool
  string job_history_path;          // HISTORY
  string reservation_history_path;  // RESERVATION_HISTORY
  // Seconds of central-manager silence after which cmRecovery reports it:
  // CENTRAL_MANAGER_HEARTBEAT_INTERVAL times CENTRAL_MANAGER_TIMEOUT.
  int cm_recovery_timeout = 300 * 6;
  // Seconds of region-manager silence after which regmgrRecovery reports it.
  int regmgr_recovery_timeout = 300 * 6;

  // Ports of the daemons this one talks to (the configuration sets them).
  // From the cluster object at each reading (init_params).
  int negotiator_port = 0;
  int collector_port = 0;
  int resmgr_port = 0;
  int regmgr_port = 0;

 private:
  pid_t parent_pid_ = 0;  // the parent at construction (the master)
  std::atomic<bool> orphan_noticed_{false};

 protected:
  void dispatchSignal(int sig) override;
  void endServing() override;
  void startLog() override;
};

// The one-line version listing of a program ("-v").
void vn_print_version_line(const char* program);
