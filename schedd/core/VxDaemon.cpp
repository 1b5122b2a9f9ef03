// VxDaemon: construction, the framework hooks, configuration and start-up.
#include "schedd/core/VxDaemon.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "lib/model/FairShare.h"
#include "lib/model/FairShareHashtable.h"
#include "lib/thread/Thread.h"
#include "lib/log/VnError.h"
#include "lib/log/dprintfx.h"
#include "lib/model/VnCluster.h"
#include "lib/model/VnMCluster.h"
#include "lib/net/SecurityMethod.h"
#include "lib/process/LocalMailer.h"
#include "lib/trans/MachineQueue.h"
#include "lib/store/JobQueue.h"
#include "schedd/core/ClusterAccess.h"
#include "schedd/dispatch/ScheddJobStartOrder.h"
#include "schedd/core/StepAccess.h"

namespace schedd {

VxDaemon* VxDaemon::theVxDaemon = nullptr;

// The timers and the delay queue receive the daemon's address before this body runs, so their
// constructors cannot yet count on theVxDaemon.
VxDaemon::VxDaemon(int arg) : VnNetProcess(arg), context_timer(this),
      ckpt_cleanup_timer(this),
      orphan_timer(this),
      simulator_time_delay_queue(this) {
  theVxDaemon = this;
  globalScheddFairShareHashtable = new FairShareHashtable("globalScheddFairShareHashtable");
  stepaccess::installFactories();
  ScheddJobStartOrder::installFactories();
  negotiator_job_update_queue = nullptr;  // made by init_queues once the ports are known
}

VxDaemon::~VxDaemon() {
  // The clean-up thread is joined before anything is torn down: it works for this object, and
  // destroying a std::thread that is still joinable ends the process.
  joinSpoolCleanup();
  delete globalScheddFairShareHashtable;
  globalScheddFairShareHashtable = nullptr;
  if (negotiator_job_update_queue) {
    // Logged before rel_ref, since the queue may be gone once the daemon's reference is given
    // back. The 0 is a constant, not a count read from the queue.
    dprintfx(D_REFCOUNT, "%s: Machine Queue %s reference count decremented to %d\n",
             "virtual VxDaemon::~VxDaemon()", negotiator_job_update_queue->traceName().c_str(), 0);
    negotiator_job_update_queue->rel_ref("virtual VxDaemon::~VxDaemon()");
    negotiator_job_update_queue = nullptr;
  }
}

int VxDaemon::initialize(int argc, char** argv) {
  int rc = VnNetProcess::initialize(argc, argv);
  if (rc != 0) return rc;
  registerCommands();
  return 0;
}

// Returns 1 before any queue object is made when the parameters or the spool fail, so the banner
// appears in the log only after both have passed. The queues are created here but read later, by
// startThreads.
int VxDaemon::config() {
  if (init_params() != 0) return 1;
  startLog();
  if (init_spool() != 0) return 1;
  if (FairShare::isOn) FairShare::printData("Schedd::config");
  createReservationQueue();
  createJobQueue();
  createFairShareQueue();
  dprintfx(D_ALWAYS, "************************************************\n");
  dprintfx(D_ALWAYS, "**          VARN_SCHEDD STARTING UP          **\n");
  dprintfx(D_ALWAYS, "************************************************\n");
  dprintfx(D_ALWAYS, "\n");
  return 0;
}

void VxDaemon::set_sigs() {
  registerSignal(SIGQUIT);
  registerSignal(SIGINT);
  registerSignal(SIGTERM);
  registerSignal(SIGHUP);
  registerSignal(SIGUSR2);
  // With SIGPIPE ignored, writing to a peer that has closed its connection gives an error return
  // instead of ending the daemon.
  ignoreSignal(SIGPIPE);
}

const char* VxDaemon::netprocessService() { return "ScheddService"; }

int VxDaemon::netprocessStreamPort() { return cluster::scheddStreamPort(); }

int VxDaemon::netprocessDgramPort() { return 0; }

// The shutdown and the framework's main thread both wake and wait for the
// listeners; whichever comes first does it, the other waits for it.
void VxDaemon::wakeUpListenSockets() {
  // The lock is kept across the framework call, so a second caller returns only when the waking is
  // done, not merely begun.
  std::lock_guard<std::mutex> g(listen_end_lock_);
  if (listeners_woken_) return;
  VnNetProcess::wakeUpListenSockets();
  listeners_woken_ = true;
}

void VxDaemon::waitForListenSockets() {
  // This holds the same lock for the whole wait, so wakeUpListenSockets must have been called
  // first; a waker arriving later would block until the wait ends.
  std::lock_guard<std::mutex> g(listen_end_lock_);
  if (listeners_waited_) return;
  VnNetProcess::waitForListenSockets();
  listeners_waited_ = true;
}

const char* VxDaemon::myName() { return "Varn_schedd"; }
const char* VxDaemon::myDebugName() { return "schedd_debug"; }

void VxDaemon::form_logfilename(string& name) { name = cluster::scheddLog(); }
const char* VxDaemon::get_debugflags() { return cluster::scheddDebug(); }
long long VxDaemon::get_max_log_size() { return cluster::scheddMaxLogSize(); }
long long VxDaemon::get_max_logbuffer_size() { return cluster::scheddMaxLogBufferSize(); }
int VxDaemon::get_trunc_on_open() { return cluster::scheddTruncLogOnOpen(); }

int VxDaemon::init_queues() {
  int rc = VnNetProcess::init_queues();
  // The null check keeps a repeated call from replacing a queue already in use. The queue is made
  // whatever the framework returned, and also when no central manager name is known.
  if (!negotiator_job_update_queue) {
    const string cm = cmName();
    negotiator_job_update_queue = new MachineQueue(cm.empty() ? "" : cm.c_str(), negotiator_port, SockStream);
    dprintfx(D_REFCOUNT, "%s: Machine Queue %s reference count incremented to %d\n",
             "virtual int VxDaemon::init_queues()", negotiator_job_update_queue->traceName().c_str(),
             1);
  }
  return rc;
}

void VxDaemon::drainNegotiator() {
  VnNetProcess::drainNegotiator();
  if (negotiator_job_update_queue) negotiator_job_update_queue->drain(5000);
}

void VxDaemon::reset_cm_queues(VnMachine* newcm) { VnNetProcess::reset_cm_queues(newcm); }

// Reads and advances the counter under one lock, so two threads cannot draw the same index: the
// first call gets 0, the next 1.
int VxDaemon::switchTableIndex() {
  std::lock_guard<std::mutex> g(indexST_lock);
  return indexST++;
}

int VxDaemon::send_ack(VnStream& stream, int ack) {
  stream.encode();
  int rc = stream.route(ack);
  // When the value cannot be routed, the record is left unclosed and the caller gets that result
  // instead of the end-of-record one.
  if (rc <= 0) return rc;
  rc = stream.endofrecord(1);
  dprintfx(D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", stream.get_fd());
  return rc;
}

void VxDaemon::startSslConnectionThread() {
  // Only a gateway that set TLS up serves other clusters.
  if (!ssl_security || !my_cluster) return;
  int port = 0;
  if (VnMCluster* mc = my_cluster->getMCluster()) {
    // The port is copied out before the reference is given back, because mc must not be used
    // afterwards. Without a cluster object it stays 0 and ends in the message below.
    port = mc->ssl_port;
    mc->rel_ref("VxDaemon::startSslConnectionThread");
  }
  if (port <= 0) {
    dprintfx(D_ALWAYS, "%s: The local cluster's stanza gives no ssl_port; no other cluster can reach this daemon.\n",
             "VxDaemon::startSslConnectionThread");
    return;
  }
  scheddSslStreamListenInfo.security_method = SEC_SSL;
  scheddSslStreamListenInfo.port = port;
  scheddSslStreamListenInfo.service = "ScheddSslService";
  startStreamConnectionThread(scheddSslStreamListenInfo);
}

int VxDaemon::startThreads() {
  Thread::bypass_controllled_threads = 1;
  // The queues are read before this method starts its listeners, so no request meets trees that
  // are still being filled.
  readReservationQueue();
  readJobQueue();
  readFairShareQueue();
  if (!vn_simulator) {
    int rc = Thread::start(&VxDaemon::hostnameResolutionThread, 0,
                           "VxDaemon::hostnameResolutionThread");
    // A failed start is only logged and start-up goes on without the thread; a result of -99
    // passes without a log line.
    if (rc < 0 && rc != -99)
      dprintfx(D_ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n",
               "VxDaemon::startThreads", Thread::running_threads(), strerror(-rc));
  }
  // Each listen record is filled in before its thread is started, since the thread is handed that
  // record to work from.
  scheddStreamListenInfo.port = netprocessStreamPort();
  scheddStreamListenInfo.service = "ScheddService";
  startStreamConnectionThread(scheddStreamListenInfo);
  scheddStatusStreamListenInfo.port = cluster::scheddStatusPort();
  scheddStatusStreamListenInfo.service = "ScheddStatusService";
  startStreamConnectionThread(scheddStatusStreamListenInfo);
  startSslConnectionThread();
  // Queries are answered while the jobs read from the queue settle; every
  // other command, the timers and the managers' resets wait for it.
  settleRecoveredJobs();
  requestRemoteCMContacts();
  {
    // The signal thread already runs: a reconfiguration may rewrite the
    // settings while the timers read them.
    static const char* const fn = "int VxDaemon::startThreads()";
    config_lock.pr(fn);
    init_wakeup_timers();
    config_lock.v(fn);
  }
  synchronizeListeners(30000);
  // The daemon serves while the files of jobs no longer queued go.
  startSpoolCleanup();
  Thread::synchronize();
  // The managers are reset last, once the recovered jobs are settled and the listeners have been
  // waited for, so that their orders find a daemon ready to carry them out.
  resetCM();
  resetResMgr();
  return 0;
}

}  // namespace schedd
