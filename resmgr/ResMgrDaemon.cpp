// ResMgrDaemon: construction, threads, the start notice, signals and
// shutdown (see ResMgrDaemon.h).
#include "resmgr/ResMgrDaemon.h"

#include <cstdlib>

#include "lib/config/VnConfig.h"
#include "lib/trans/AllCommands.h"
#include "lib/trans/CommandRow.h"
#include "lib/trans/OutboundTransAction.h"
#include "lib/thread/LockTrace.h"
#include "lib/thread/Thread.h"
#include "lib/log/DebugFlags.h"
#include "lib/log/dprintfx.h"
#include "lib/model/MemberDecoding.h"
#include "lib/net/VnStream.h"
#include "lib/trans/MachineQueueTable.h"
#include "resmgr/ResMgrCommands.h"
#include "resmgr/ResMgrMachine.h"
#include "lib/process/DaemonRas.h"

namespace resmgr {


// Builds the daemon object, starts its listener, announces it and takes it down again. The
// constructor publishes the object through theResMgr and registers the creation functions;
// initialize then installs the member hook and the command table, and startThreads opens the port
// before it notifies the master and raises the up event. Signals end in shutdown or reconfig, and
// started_ and shutting_down_ decide whether a listener failure or a second shutdown request still
// has an effect. The remaining methods answer questions about the configuration in force and hand
// events to the registered schedulers under their lock.
ResMgrDaemon* ResMgrDaemon::theResMgr = nullptr;

namespace {

// The start notice to the local master (193): an empty record.
class RESDnotifyTxOut : public OutboundTransAction {
 public:
  RESDnotifyTxOut() : OutboundTransAction(RESDnotifyCmd, SockStream) {
    origin = VN_XactResd;
    destination = VN_XactMaster;
  }
  void set_thread_control() override { fwork::loseControl(); }
  // The record has no fields, so the status is simply whether its end could be sent.
  void do_command() override { status = stream->endofrecord(1); }

 protected:
  // Being protected, it keeps other code from deleting a notice directly; startThreads has to go
  // through the reference count.
  ~RESDnotifyTxOut() override = default;
};

}  // namespace

ResMgrDaemon::ResMgrDaemon() : VnNetProcess(1) {
  // Static, because log_settings keeps its address after the constructor has returned.
  static const ClusterLogSettings logs = {&VnCluster::resmgr_log, &VnCluster::resmgr_debug, &VnCluster::resmgr_max_log_size,
                                          &VnCluster::resmgr_max_logbuffer_size, &VnCluster::resmgr_trunc_log_on_open};
  log_settings = &logs;
  theResMgr = this;
  // Machines made through this hook are ResMgrMachine objects, which the dynamic_casts in
  // init_resd and the configuration checks depend on.
  Machine::_allocFcn = &ResMgrDaemon::allocResMgrMachine;
  ContextFactory* f = context_factory();
  // Each type code must be paired with the creation function of its own class; a mixed-up pair
  // would build the wrong object for that code.
  f->add_context_allocator(VN_SchedulerRegistrationType, SchedulerRegistration::createNew);
  f->add_context_allocator(VN_JobKeySetType, JobKeySet::createNew);
  f->add_context_allocator(VN_ResourceManagerDeleteJobEventType, DeleteJobRmEvent::createNew);
  f->add_context_allocator(VN_ResourceManagerMachineConfigEventType, MachineConfigRmEvent::createNew);
  f->add_context_allocator(VN_ResourceManagerMachineUpdateEventType, MachineUpdateRmEvent::createNew);
  f->add_context_allocator(VN_ResourceManagerMachineDownEventType, MachineDownRmEvent::createNew);
  f->add_context_allocator(VN_ResourceManagerUpEventType, ResourceManagerUpRmEvent::createNew);
  f->add_context_allocator(VN_ResourceManagerDownEventType, ResourceManagerDownRmEvent::createNew);
  f->add_context_allocator(VN_ResourceManagerJobMgrUpEventType, JobMgrUpRmEvent::createNew);
  f->add_context_allocator(VN_ResourceManagerJobMgrDownEventType, JobMgrDownRmEvent::createNew);
  f->add_context_allocator(VN_ResourceManagerAllMachinesEventType, AllMachinesRmEvent::createNew);
  f->add_context_allocator(VN_ResourceManagerUpdateAdapterEventType, MachineUpdateAdapterRmEvent::createNew);
  resmgrcmd::registerEventFactories(f);
  _ras_timer.update_interval(10000);
}

ResMgrDaemon::~ResMgrDaemon() {
  // Members are destroyed only after this body, so both threads are stopped here by hand, before
  // the lists and the topology are taken apart.
  monitor_thread.stop();
  forward_startd_update_thread.stop();
  for (ResMgrMachine* m : forward_version_startd_list) m->rel_ref("ResMgrDaemon::add_startd_node");
  forward_version_startd_list.clear();
  for (ResMgrMachine* m : active_region_manager_list) m->rel_ref("ResMgrDaemon::region_manager_update");
  active_region_manager_list.clear();
  releaseTopology();
  // The test leaves the pointer alone if it already names another object. Users such as the energy
  // tag timer check it for null.
  if (theResMgr == this) theResMgr = nullptr;
}

namespace {
// A machine that a job event's machine set names is read and changed under
// the machine's lock, as its reports are.
void holdMachine(Context& shared, bool write, const std::function<void()>& work) {
  Machine* m = dynamic_cast<Machine*>(&shared);
  // An object that is not a machine has no machine lock to take, so its work runs directly.
  if (!m) return work();
  MachineLock hold(m, "member decoding", write ? MachineLock::Write : MachineLock::Read);
  work();
}
}  // namespace

// A nonzero result of the base class is passed on before the hook and the command table are
// touched.
int ResMgrDaemon::initialize(int argc, char** argv) {
  int rc = VnNetProcess::initialize(argc, argv);
  if (rc != 0) return rc;
  member_decoding::holdHook().store(holdMachine);
  resmgrcmd::fillCommandTable(*command_table);
  return 0;
}

void ResMgrDaemon::set_sigs() { VnNetProcess::set_sigs(); }

// Falls back to 9618 while there is no cluster object. The listener and the daemon's own
// registration both take their port from here.
int ResMgrDaemon::netprocessStreamPort() { return my_cluster ? my_cluster->resmgr_stream_port : 9618; }

// The path is built on the first call and kept in the member, so the returned pointer stays valid
// after the call. A communication directory of /tmp/x gives /tmp/x/resource_mgr_stream.
const char* ResMgrDaemon::netprocessUnixPath() {
  if (resource_manager_unix_stream_path.empty())
    resource_manager_unix_stream_path = std::string(commDirectory().c_str()) + "/resource_mgr_stream";
  return resource_manager_unix_stream_path.c_str();
}

VnConfig* ResMgrDaemon::allocateConfig() { return new VnConfig(); }

// Marks the daemon's own machine as reported. If the cast fails, nothing is marked and the result
// is still 0.
int ResMgrDaemon::init_resd() {
  if (ResMgrMachine* m = dynamic_cast<ResMgrMachine*>(Machine::add_machine(my_hostname.c_str())))
    m->setBits(RM_REPORTED);
  return 0;
}

std::string ResMgrDaemon::ownName() { return my_hostname.c_str(); }

int ResMgrDaemon::startThreads() {
  resdCollectorStreamListenInfo.port = netprocessStreamPort();
  resdCollectorStreamListenInfo.service = "Varn_resource_mgr";
  if (startStreamConnectionThread(resdCollectorStreamListenInfo) != 0) {
    dprintfx(D_ALWAYS, "%s: the listener of port %d cannot be started.\n", myName(),
             resdCollectorStreamListenInfo.port);
    return 1;
  }
  // The start-up gate: the listener reports whether its socket is open.
  if (!synchronizeListeners(60000) || resdCollectorStreamListenInfo.open_rc != 0) {
    dprintfx(D_ALWAYS, "%s: cannot listen on port %d; exiting.\n", myName(), resdCollectorStreamListenInfo.port);
    return 1;
  }
  // Until this point a listener failure is returned as 1 from here; afterwards handleOpenReturn
  // turns it into a shutdown.
  started_ = true;
  dprintfx(D_ALWAYS, "%s: listening on port %d.\n", myName(), resdCollectorStreamListenInfo.port);
  init_resd();
  auto* notice = new RESDnotifyTxOut();
  if (!MachineQueueTable::queueStreamMaster(my_hostname.c_str(), notice)) {
    // The notice was not queued, so taking and dropping one reference disposes of it.
    notice->get_ref("ResMgrDaemon::startThreads");
    notice->rel_ref("ResMgrDaemon::startThreads");
  }
  Thread::synchronize();
  raiseEvent(new ResourceManagerUpRmEvent(), "Send VNR_RESOURCE_MGR_UP_EVENT to all registered processes.\n");
  return 0;
}

void ResMgrDaemon::handleOpenReturn(int rc) {
  // At start-up the gate reads the result; a later failure ends the daemon.
  if (rc != 0 && started_) shutdown();
}

// The three terminating signals differ only in their log line; a repeated one finds shutting_down_
// set and has no further effect.
void ResMgrDaemon::handleSigterm() {
  dprintfx(D_ALWAYS, "Killed by SIGTERM\n");
  shutdown();
}
void ResMgrDaemon::handleSigquit() {
  dprintfx(D_ALWAYS, "Killed by SIGQUIT\n");
  shutdown();
}
void ResMgrDaemon::handleSigint() {
  dprintfx(D_ALWAYS, "Killed by SIGINT\n");
  shutdown();
}
// Unlike the signals above, this one leads to a reconfiguration and not to a shutdown.
void ResMgrDaemon::handleSighup() {
  dprintfx(D_ALWAYS, "Killed by SIGHUP\n");
  reconfig();
}

void ResMgrDaemon::shutdown() {
  // The atomic exchange lets just the first caller through, even when a signal and a listener
  // failure arrive together.
  if (shutting_down_.exchange(true)) return;
  // Job queries can be waiting for job lists, and the base shutdown lets running transactions
  // finish, so the intake is released first.
  job_intake.release();
  raiseEvent(new ResourceManagerDownRmEvent(), "Send VNR_RESOURCE_MGR_DOWN_EVENT to all registered processes.\n");
  daemonras::finish();
  dprintfx(D_ALWAYS, "%s: shutting down.\n", myName());
  // The skeleton ends the serving once the running transactions are done,
  // wakes the listener and returns to main, which exits with code 0.
  VnNetProcess::shutdown();
}

// The name goes into the trace label and must not be null. Pass the same name to unlockQueues so
// that the trace lines match.
void ResMgrDaemon::lockQueues(const char* who) {
  std::string label = std::string("Queues lock in ") + who;
  traced_write_lock(Queues, label.c_str(), who, __LINE__);
}

void ResMgrDaemon::unlockQueues(const char* who) {
  std::string label = std::string("Queues lock in ") + who;
  traced_release(Queues, label.c_str(), who, __LINE__);
}

SchedulerRegistration* ResMgrDaemon::getMySchedulerRegistration() {
  auto* r = new SchedulerRegistration();
  r->schedulerHostname(my_hostname);
  r->port = netprocessStreamPort();
  // This reference belongs to the caller, who must release it.
  r->get_ref("SchedulerRegistration* ResMgrDaemon::getMySchedulerRegistration()");
  return r;
}

void ResMgrDaemon::raiseEvent(RmEvent* event, const char* line, const char* about) {
  if (!event) return;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // The line itself is the format string, and the compiler check is off here. It needs one %s when
  // about is given and no conversion at all otherwise.
  if (about)
    dprintfx(D_FULLDEBUG, line, about);
  else
    dprintfx(D_FULLDEBUG, line);
#pragma GCC diagnostic pop
  // Keeps the event alive during the hand-over, whatever the registrations do with their own
  // references.
  event->get_ref("ResMgrDaemon::raiseEvent");
  traced_write_lock(_scheduler_registrations._lock, "scheduler_registrations", __PRETTY_FUNCTION__, __LINE__);
  _scheduler_registrations.queueEvent(event);
  traced_release(_scheduler_registrations._lock, "scheduler_registrations", __PRETTY_FUNCTION__, __LINE__);
  event->rel_ref("ResMgrDaemon::raiseEvent");
}

// Without a configuration or a user name nobody is an administrator. The comparison is
// case-sensitive, so Root does not match root.
bool ResMgrDaemon::isAdministrator(const std::string& user) {
  VnCluster* c = my_cluster;
  if (!c || user.empty()) return false;
  for (int i = 0; i < c->admin_list.count; ++i)
    if (user == c->admin_list.rep[i].c_str()) return true;
  return false;
}

// A null machine yields false, since the cast of a null pointer is null.
bool ResMgrDaemon::isConfiguredMachine(Machine* m) {
  auto* rm = dynamic_cast<ResMgrMachine*>(m);
  return rm && rm->isCurrent();
}

// A machine outside the current configuration fails for every kind. ClusterDaemon asks for nothing
// more than that membership, and an unknown kind yields false.
bool ResMgrDaemon::configuredAs(Machine* m, unsigned kind) {
  auto* rm = dynamic_cast<ResMgrMachine*>(m);
  if (!rm || !rm->isCurrent()) return false;
  if (kind == sender::QueueDaemon) return rm->configuredSchedd();
  if (kind == sender::NodeDaemon) return rm->configuredStartd();
  return kind == sender::ClusterDaemon;
}

bool ResMgrDaemon::isConfiguredSchedd(Machine* m) {
  auto* rm = dynamic_cast<ResMgrMachine*>(m);
  return rm && rm->isCurrent() && rm->configuredSchedd();
}

}  // namespace resmgr
