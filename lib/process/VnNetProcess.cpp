// VnNetProcess: the defaults every daemon inherits.
#include "lib/process/VnNetProcess.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "lib/model/VnCluster.h"
#include "lib/model/VnMachine.h"
#include "lib/config/MasterConfigData.h"
#include "lib/config/VnConfig.h"
#include "lib/thread/ControlLock.h"
#include "lib/trans/OutboundTransAction.h"
#include "lib/log/LogText.h"
#include "lib/log/VnError.h"
#include "lib/model/VnMCluster.h"
#include "lib/log/dprintfx.h"
#include "lib/process/LocalMailer.h"
#include "lib/process/SenderRules.h"
#include "lib/process/SslSecurity.h"
#include "lib/process/CommandReturn.h"
#include "lib/process/SubmitReturn.h"
#include "lib/model/ClusterInfo.h"
#include "lib/model/Job.h"
#include "lib/trans/CommandRow.h"
#include "lib/trans/PeerMachine.h"
#include "lib/util/HostName.h"
#include "lib/net/ConnectionStart.h"
#include "lib/net/VnSocket.h"
#include "lib/process/Process.h"
#include "lib/trans/MachineQueue.h"
#include "lib/trans/ManagerWatch.h"
#include "lib/trans/MachineQueueTable.h"
#include "lib/thread/ControlReleased.h"

VnNetProcess* VnNetProcess::theVnNetProcess = nullptr;
VnConfig* VnNetProcess::theConfig = nullptr;

namespace {
void transaction_begin() {
  if (VnNetProcess::theVnNetProcess)
    VnNetProcess::theVnNetProcess->config_lock.pr("Transaction");
}
void transaction_end() {
  if (VnNetProcess::theVnNetProcess)
    VnNetProcess::theVnNetProcess->config_lock.v("Transaction");
}
}  // namespace

void vn_print_version_line(const char* program) {
  std::printf("%-16s %s  %s  %s  %s  %d\n", program ? program : "", "5.1.0.6", "varnock-0.1",
              "2012/04/20", "RHEL  6.2", connstart::kProtocolVersion);
  std::fflush(stdout);
}

VnNetProcess::VnNetProcess(int flag)
    : cm_watch(std::make_shared<ManagerWatch>()),
      regmgr_watch(std::make_shared<ManagerWatch>()),
      daemon_flag(flag),
      my_effective_uid(geteuid()),
      effective_uid(geteuid()),
      parent_pid_(getppid()) {
  theVnNetProcess = this;
  my_hostname = VnSocket::localHostName().c_str();
  process_uid_name = connstart::processUser().c_str();
  fwork::setTransactionHooks(transaction_begin, transaction_end);
  sender::install();
  // Queues to other clusters' gateways begin their connections over TLS.
  MachineQueue::setClusterStarter([](VnStream& s, int command, const std::string& cluster, std::string& error) {
    VnNetProcess* p = VnNetProcess::theVnNetProcess;
    if (!p) error = "no daemon here";
    return p ? p->startClusterStream(s, command, cluster, error) : 0;
  });
}

VnNetProcess::~VnNetProcess() {
  if (theVnNetProcess == this) {
    fwork::setTransactionHooks(nullptr, nullptr);
    theVnNetProcess = nullptr;
  }
}

int VnNetProcess::initialize(int argc, char** argv) {
  NetProcess::initialize(argc, argv);
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (std::strcmp(a, "-f") == 0) {
      ++foreground;
    } else if (std::strcmp(a, "-c") == 0 || std::strcmp(a, "-C") == 0) {
      if (i + 1 >= argc) {
        usage();
        return 1;
      }
      (a[1] == 'c' ? comm_directory : core_dir) = argv[++i];
    } else if (std::strcmp(a, "-v") == 0) {
      vn_print_version_line(myName());
      exit(0);
    }
    // Other words belong to the daemon's own options.
  }
  return 0;
}

int VnNetProcess::config() {
  if (!theConfig) theConfig = allocateConfig();
  return init_params();
}

void VnNetProcess::set_sigs() {
  registerSignal(SIGHUP);
  registerSignal(SIGINT);
  registerSignal(SIGQUIT);
  registerSignal(SIGTERM);
  registerSignal(SIGUSR2);
  ignoreSignal(SIGPIPE);
  // Children started through Process are reaped on the signal thread.
  register_signal_handler(SIGCHLD, Process::handle);
}

void VnNetProcess::usage() {
  dprintfx(D_ALWAYS, "Usage: %s [-f] [-c communication directory] [-C core directory] [-v]\n", myName());
}

void VnNetProcess::setMyEffectiveUid(unsigned uid) {
  my_effective_uid = uid;
  effective_uid = uid;
}

void VnNetProcess::dispatchSignal(int sig) {
  switch (sig) {
    case SIGQUIT: handleSigquit(); return;
    case SIGINT: handleSigint(); return;
    case SIGTERM: handleSigterm(); return;
    case SIGHUP: handleSighup(); return;
    case SIGTSTP: handleSigtstp(); return;
    case SIGUSR1: handleSigusr1(); return;
    case SIGUSR2: handleSigusr2(); return;
    case SIGCONT: handleSigcont(); return;
    case SIGPIPE: handleSigpipe(); return;
    default: NetProcess::dispatchSignal(sig); return;
  }
}

void VnNetProcess::shutdown() { requestShutdown(exit_code); }

void VnNetProcess::endServing() {
  // Running transactions hold the configuration lock for reading.
  config_lock.p("VnNetProcess::endServing");
  config_lock.v("VnNetProcess::endServing");
  MachineQueueTable::shutdownAll(2000);
}

bool VnNetProcess::isClusterDaemonUser(const PeerIdentity& id) {
  // Another cluster's daemon is no user here.
  if (!id.authenticated || id.peerCluster()) return false;
  if (id.uid == 0) return true;
  std::string daemon_user = "varn";
  if (theConfig && theConfig->master_config_data) daemon_user = theConfig->master_config_data->varn_userid;
  if (!id.user.empty() && id.user == daemon_user) return true;
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[4096];
  return ::getpwnam_r(daemon_user.c_str(), &pw, buf, sizeof buf, &found) == 0 && found &&
         found->pw_uid == id.uid;
}

bool VnNetProcess::configuredAs(Machine* m, unsigned kind) {
  if (!m || !theConfig) return false;
  const std::string name = fwork::machineName(m);
  for (VnMachine* vm : theConfig->machines) {
    if (!vm) continue;
    if (static_cast<Machine*>(vm) != m && machineNameCompare(vm->name.c_str(), name.c_str()) != 0) continue;
    if (kind == sender::NodeDaemon) return vm->startd_runs_here != 0;
    if (kind == sender::QueueDaemon) return vm->schedd_runs_here != 0;
    return kind == sender::ClusterDaemon;
  }
  return false;
}

int VnNetProcess::startClusterConnection(VnStream& s, ListenInfo*, int& command, PeerIdentity& id,
                                         std::string& error) {
  if (!ssl_security) {
    error = "TLS is not set up here";
    return 0;
  }
  std::string proven;
  if (ssl_security->secureStream(s, true, s.timeout(), proven, error) != 0) return 0;
  int version = -1;
  std::string cluster, host;
  if (!connstart::receiveCluster(s, command, version, cluster, host, error)) return 0;
  if (cluster != proven) {
    error = "the cluster start names cluster " + escapeForLog(cluster) + ", but the peer's certificate is cluster " +
            escapeForLog(proven);
    return 0;
  }
  // The configuration is read under the hold every transaction takes; no
  // socket is used meanwhile.
  bool known = false, gateway = false;
  fwork::transactionBegin();
  VnCluster* c = my_cluster ? my_cluster : VnConfig::this_cluster;
  if (VnMCluster* mc = c && c->multicluster ? c->getRemoteClusterNamed(string(cluster.c_str())) : nullptr) {
    known = true;
    gateway = mc->hasHost(string(host.c_str())) != 0;
    mc->rel_ref("VnNetProcess::startClusterConnection");
  }
  fwork::transactionEnd();
  if (!known) {
    error = "cluster " + escapeForLog(cluster) + " is not a remote cluster of this multicluster";
    return 0;
  }
  if (!gateway) {
    error = "host " + escapeForLog(host) + " is not a gateway of cluster " + escapeForLog(cluster);
    return 0;
  }
  id = PeerIdentity();
  id.authenticated = true;
  id.cluster = cluster;
  id.host = host;
  id.version = version;
  return 1;
}

int VnNetProcess::startClusterStream(VnStream& s, int command, const std::string& expect, std::string& error) {
  if (!ssl_security) {
    error = "TLS is not set up here";
    return 0;
  }
  return ssl_security->startCluster(s, command, expect, std::string(my_hostname.c_str()), s.timeout(), error);
}

bool VnNetProcess::isLocalRoot(const PeerIdentity& id) {
  if (!id.authenticated || id.uid != 0) return false;
  if (id.host == "localhost" || id.host == "127.0.0.1") return true;
  VnNetProcess* p = theVnNetProcess;
  return p && Machine::nameCompare(id.host.c_str(), p->my_hostname.c_str()) == 0;
}

void VnNetProcess::cmChange(const string& host) {
  std::lock_guard<std::mutex> g(manager_names_mtx);
  cm_name = host;
}
void VnNetProcess::resdChange(const string& host) {
  std::lock_guard<std::mutex> g(manager_names_mtx);
  resmgr_name = host;
}
void VnNetProcess::regmgrChange(const string& host) { regmgr_name = host; }

// ---- hooks with defaults ----

void VnNetProcess::startLog() {
  if (!printer_initialized) init_printer(0);
}

void VnNetProcess::init_printer(int) {
  printer_initialized = 1;
  dprintf_set_program(myName());
  string name;
  form_logfilename(name);
  if (!name.empty()) {
    int rc = dprintf_open_log(name.c_str(), get_max_log_size(), get_trunc_on_open());
    if (rc != 0)
      dprintfx(D_ALWAYS, "%s: cannot open the log %s: %s\n", myName(), name.c_str(), std::strerror(-rc));
    else
      VnConfig::logShmSource();  // read before the log was open
  }
  // Lines of categories not written are kept for a failing end to dump.
  dprintf_set_log_buffer(get_max_logbuffer_size());
  const char* flags = get_debugflags();
  if (flags && *flags) dprintf_set_debug(flags);
}
void VnNetProcess::init_lockdumper() {}
void VnNetProcess::form_logfilename(string& name) {
  if (log_settings && my_cluster) name = my_cluster->*log_settings->log;
}
const char* VnNetProcess::get_debugflags() {
  return log_settings && my_cluster ? (my_cluster->*log_settings->debug).c_str() : "";
}
long long VnNetProcess::get_max_log_size() {
  return log_settings && my_cluster ? my_cluster->*log_settings->max_log_size : 0;
}
long long VnNetProcess::get_max_logbuffer_size() {
  return log_settings && my_cluster ? my_cluster->*log_settings->max_logbuffer_size : 0;
}
int VnNetProcess::get_trunc_on_open() { return log_settings && my_cluster ? my_cluster->*log_settings->trunc_log_on_open : 0; }
void VnNetProcess::init_log() {}
int VnNetProcess::init_spool() {
  if (my_cluster) spool_dir = my_cluster->spool_dir;
  if (spool_dir.empty()) {
    dprintfx(D_ALWAYS, "%s: no spool directory (SPOOL) is configured.\n", myName());
    return -1;
  }
  return 0;
}
int VnNetProcess::init_execute() { return 0; }
int VnNetProcess::check_path_permissions(const string&, unsigned, unsigned) { return 0; }
int VnNetProcess::init_userid() { return 0; }
int VnNetProcess::reinit_userid() { return 0; }
int VnNetProcess::init_accounting() { return 0; }
int VnNetProcess::init_cm() { return 0; }
int VnNetProcess::init_cm_recovery() { return 0; }
int VnNetProcess::init_resd() { return 0; }
int VnNetProcess::init_resd_recovery() { return 0; }
int VnNetProcess::init_params() {
  if (!theConfig) theConfig = allocateConfig();
  if (!theConfig) theConfig = new VnConfig();
  std::unique_ptr<VnError> err = theConfig->read();
  if (err) {
    err->explain();
    dprintfx(D_ALWAYS, "%s: the configuration could not be read; %s.\n", myName(),
             my_cluster ? "the configuration read before stays in use" : "no configuration");
    return 1;
  }
  VnConfig::logShmSource();
  applyClusterConfig(VnConfig::this_cluster);
  return do_init_params();
}

void VnNetProcess::applyClusterConfig(VnCluster* c) {
  my_cluster = c;
  if (!c) return;
  cmChange(c->get_primary_cm());
  resdChange(c->get_primary_resd());
  negotiator_port = c->negotiator_stream_port;
  // The central manager's collector listens on the manager's own port.
  collector_port = c->negotiator_stream_port;
  resmgr_port = c->resmgr_stream_port;
  regmgr_port = c->regmgr_stream_port;
  job_history_path = c->history_file;
  reservation_history_path = c->reservation_history_file;
  acct_flags = c->acct_flags;
  cm_recovery_timeout = c->failover_heartbeat_interval * c->failover_heartbeat_retries;
  LocalMailer::setMailProgram(c->mail_program.c_str());
}
int VnNetProcess::do_init_params() { return 0; }
int VnNetProcess::do_sec_setup() { return 0; }
int VnNetProcess::init_queues() { return 0; }
void VnNetProcess::set_daemon_port_numbers() {}
int VnNetProcess::minCorvaneinstalled() { return 0; }
void VnNetProcess::init_regional_manager_queues() {}
void VnNetProcess::reset_regional_manager_queues(VnMachine*) {}
int VnNetProcess::init_regional_manager() { return 0; }
int VnNetProcess::init_regmgr_recovery() { return 0; }
void VnNetProcess::regmgrRecovery(string, int) {}

void VnNetProcess::checkManagerSilence() {
  std::string name;
  int seconds = 0;
  if (cm_watch && cm_watch->silence(cm_recovery_timeout, name, seconds)) cmRecovery(string(name.c_str()), seconds);
  if (regmgr_watch && regmgr_watch->silence(regmgr_recovery_timeout, name, seconds))
    regmgrRecovery(string(name.c_str()), seconds);
}

namespace {
// The central manager's queue at `port` tells the daemon's watch of each
// delivery.
void watchManagerQueue(const string& host, int port, SocketType type, const std::shared_ptr<ManagerWatch>& w) {
  if (host.empty() || port <= 0 || !w) return;
  if (MachineQueue* q = MachineQueueTable::queue(host.c_str(), port, type)) q->setWatch(w);
}
}  // namespace

int VnNetProcess::queueNegotiator(OutboundTransAction* t) {
  const string cm = cmName();
  watchManagerQueue(cm, negotiator_port, t ? t->socket_type : SockStream, cm_watch);
  return MachineQueueTable::queueTransaction(cm.c_str(), "negotiator", negotiator_port, t,
                                             t ? t->socket_type : SockStream, 0);
}
int VnNetProcess::queueCollector(OutboundTransAction* t) {
  const string cm = cmName();
  watchManagerQueue(cm, collector_port, t ? t->socket_type : SockStream, cm_watch);
  return MachineQueueTable::queueTransaction(cm.c_str(), "collector", collector_port, t,
                                             t ? t->socket_type : SockStream, 0);
}
int VnNetProcess::queueResourceManager(OutboundTransAction* t) {
  return MachineQueueTable::queueTransaction(resmgrName().c_str(), "resource manager", resmgr_port,
                                             t, t ? t->socket_type : SockStream, 0);
}
int VnNetProcess::queueRegionalManager(OutboundTransAction* t) {
  return MachineQueueTable::queueTransaction(regmgr_name.c_str(), "region manager", regmgr_port,
                                             t, t ? t->socket_type : SockStream, 0);
}
void VnNetProcess::drainNegotiator() {
  const string cm = cmName();
  if (cm.empty()) return;
  // Held while it is waited on: a shutdown may let go of the table's.
  MachineQueue* q = MachineQueueTable::heldQueue(cm.c_str(), negotiator_port, SockStream);
  if (!q) return;
  {
    // The queue's transactions take the control lock to run: a caller that
    // holds it lends it while it waits.
    fwork::ControlReleased lent;
    q->drain(60000);
  }
  q->rel_ref("VnNetProcess::drainNegotiator");
}

int VnNetProcess::transactionOrigin() { return 0; }
void VnNetProcess::cmRecovery(string, int) {}
void VnNetProcess::resdRecovery(string, int) {}
bool VnNetProcess::parentGone() const {
  if (parent_pid_ <= 0) return false;
  pid_t ppid = getppid();
  return ppid == 1 || ppid != parent_pid_;
}
void VnNetProcess::check_orphan() {
  if (!parentGone() || orphan_noticed_.exchange(true)) return;
  dprintfx(D_ALWAYS, "%s has been orphaned! %s will shutdown.\n", myName(), myName());
  orphaned();
}
void VnNetProcess::orphaned() { ::kill(::getpid(), SIGTERM); }
int VnNetProcess::statusUpdateAck(int ack, Step*) { return ack; }
string& VnNetProcess::getProcessUidName() { return process_uid_name; }
const char* VnNetProcess::myDCEName() { return myName(); }
string& VnNetProcess::commDirectory() {
  if (comm_directory.empty() && VnConfig::this_cluster)
    comm_directory = VnConfig::this_cluster->comm_dir;
  return comm_directory;
}
void VnNetProcess::adapterFailure(VnSwitchAdapter*) {}
void VnNetProcess::adapterRecovery(VnSwitchAdapter*) {}
VnConfig* VnNetProcess::allocateConfig() { return nullptr; }
void VnNetProcess::set_reconfig_adapters() {}
int VnNetProcess::get_reconfig_adapters() { return 0; }
void VnNetProcess::clear_reconfig_adapters() {}
void VnNetProcess::set_dynamic_adapters() {}
int VnNetProcess::get_dynamic_adapters() { return 0; }
void VnNetProcess::clear_dynamic_adapters() {}
int VnNetProcess::get_reconfig_adapters_ioctl_only() { return 0; }
void VnNetProcess::set_reconfig_adapters_ioctl_only(bool) {}
int VnNetProcess::switchTableIndex() { return 0; }
int VnNetProcess::sendRemoteMail(string&, string&, string&, string&, string*) { return 0; }
int VnNetProcess::sendLocalMailAdmin(string&, string&, string&, string&, string&) { return 0; }
int VnNetProcess::startClusterDownThread(VnMCluster*) { return 0; }
int VnNetProcess::startClusterUpThread(VnMCluster*) { return 0; }

void VnNetProcess::handleSigquit() { shutdown(); }
void VnNetProcess::handleSigint() { shutdown(); }
void VnNetProcess::handleSigterm() { shutdown(); }
void VnNetProcess::handleSighup() {
  config_lock.p("VnNetProcess::handleSighup");
  init_params();
  config_lock.v("VnNetProcess::handleSighup");
}
void VnNetProcess::handleSigtstp() {}
void VnNetProcess::handleSigusr1() {}
void VnNetProcess::handleSigusr2() {}
void VnNetProcess::handleSigcont() {}
void VnNetProcess::handleSigpipe() {}
void VnNetProcess::reset_cm_queues(VnMachine*) {}
void VnNetProcess::reset_resd_queues(VnMachine*) {}

void VnNetProcess::sendSubmitReturnData(Job* job, ReturnCmdType from, int data_type, int command, int return_code,
                                        const string& text) {
  if (!job) return;
  const std::string id = job->job_id.c_str();
  std::string t(text.c_str(), text.length());
  while (!t.empty() && t.back() == '\n') t.pop_back();
  SubmitReturn::Record r;
  r.data_type = data_type == SubmitReturn::FINAL_DATA ? SubmitReturn::FINAL_DATA : SubmitReturn::INTERMEDIATE_DATA;
  r.command = command;
  r.return_code = return_code;
  r.text = t;
  bool waited = SubmitReturn::post(id, r);
  // A move ordered by a command of this cluster: the command waits on its
  // own port for what the submitter of a job would hear.
  const ClusterInfo* ci = job->cluster_info;
  if (!waited && ci && ci->transfer_request == 1 && job->api_port > 0 && ci->cmd_host.length() > 0 &&
      cmdreturn::localCluster(*this) == ci->cmd_cluster.c_str())
    waited = cmdreturn::queue(ci->cmd_host.c_str(), job->api_port, id, r);
  dprintfx(D_MCLUSTER, "sendSubmitReturnData: %s %s for job %s (command %d, return code %d, %s): %s\n",
           from == CMD_FROM_LOCAL_SCHEDD ? "local" : "remote", r.data_type == SubmitReturn::FINAL_DATA ? "outcome" : "progress",
           escapeForLog(id).c_str(), command, return_code, waited ? "to the waiting submitter" : "nobody waits",
           escapeForLog(t).c_str());
}
