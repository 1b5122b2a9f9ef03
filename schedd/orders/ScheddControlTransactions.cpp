// ScheddControlTransactions: drain, flush, resume, manager notices, job
// numbers and the old key clearing.
#include "schedd/orders/ScheddControlTransactions.h"

#include "lib/trans/AllCommands.h"
#include "lib/thread/ControlLock.h"
#include "lib/log/dprintfx.h"
#include "lib/net/VnStream.h"
#include "lib/thread/ControlReleased.h"
#include "schedd/core/ClusterAccess.h"
#include "schedd/core/VxDaemon.h"

namespace schedd {

namespace {
// Each format takes its arguments in a fixed order: the caller's name, the state text and, where
// it has a %d, the count of shared locks. A changed placeholder therefore needs the matching
// change in takeExclusive and giveExclusive.
const char* kUnlocked =
    "LOCK: %s: Unlocked Configuration, (Current state is %s, remaining shared locks = %d)\n";
const char* kTryWrite = "LOCK: %s: Attempting to lock Configuration for write, (Current state is %s)\n";
const char* kGotWrite = "%s: Got Configuration write lock, (Current state is %s)\n";
const char* kTryRead = "LOCK: %s: Attempting to lock Configuration for read, (Current state is %s)\n";
const char* kGotRead = "%s: Got Configuration read lock, (Current state is %s, shared locks = %d)\n";

// The configuration lock comes before the global control lock, as for
// every transaction: a transaction that holds its share of the
// configuration lock may be waiting for the control lock, so the control
// lock is given up while the write lock is awaited and taken again after.
void takeExclusive(const char* who, bool holds_read) {
  // With holds_read the caller must own exactly one read share. It loses that share here and owns
  // the write lock on return.
  SemaphoreConfig& l = VxDaemon::theVxDaemon->config_lock;
  fwork::ControlReleased lent;
  if (holds_read) {
    // The share has to go before p() is called: a writer waits until all readers have left, so it
    // would wait for its own share forever. Between the two calls this thread has no hold at all
    // and another writer may get in, so configuration values read earlier must be read again
    // afterwards.
    l.v(who);
    dprintfx(D_LOCKS, kUnlocked, who, l.state(), l.sharedLocks());
  }
  dprintfx(D_LOCKS, kTryWrite, who, l.state());
  l.p(who);
  dprintfx(D_LOCKS, kGotWrite, who, l.state());
}

// Undoes takeExclusive and must get the same holds_read. With true the caller leaves with a read
// share again, so whoever later releases that share finds the count right.
void giveExclusive(const char* who, bool holds_read) {
  SemaphoreConfig& l = VxDaemon::theVxDaemon->config_lock;
  // Waiting in pr() with the control lock held could block a thread that has the configuration
  // lock and needs the control lock.
  fwork::ControlReleased lent;
  l.v(who);
  dprintfx(D_LOCKS, kUnlocked, who, l.state(), l.sharedLocks());
  if (holds_read) {
    dprintfx(D_LOCKS, kTryRead, who, l.state());
    l.pr(who);
    dprintfx(D_LOCKS, kGotRead, who, l.state(), l.sharedLocks());
  }
}
}  // namespace

// A result of 0 means accepted. The user is checked first and gives 1 on a mismatch, since the
// host name alone would admit any user of the central manager's host. Otherwise the result is that
// of comparing the peer's name with the current manager's.
int scheddCmFilter(InboundTransAction* t) {
  VxDaemon* d = VxDaemon::theVxDaemon;
  // The central manager is its host and the cluster's daemon user.
  if (!VnNetProcess::isClusterDaemonUser(t->identity())) return 1;
  string peer = cluster::peerName(t);
  return cluster::nameCompare(peer, d->cmName());
}

// The base class runs first here and last in log_trans_end, so both of its calls are made while
// the transaction has its ordinary read share; the write lock covers only what lies between.
void ScheddConfigExclusiveTransaction::log_trans_start() {
  InboundTransAction::log_trans_start();
  takeExclusive("virtual void ScheddConfigExclusiveTransaction::log_trans_start()", true);
}

void ScheddConfigExclusiveTransaction::log_trans_end() {
  giveExclusive("virtual void ScheddConfigExclusiveTransaction::log_trans_end()", true);
  InboundTransAction::log_trans_end();
}

void DrainInboundTransaction::do_command() { VxDaemon::theVxDaemon->drainCommand(false); }
void FlushInboundTransaction::do_command() { VxDaemon::theVxDaemon->flushCommand(); }
void ResumeInboundTransaction::do_command() { VxDaemon::theVxDaemon->resumeCommand(); }

void CMnotifyInboundTransaction::do_command() {
  stream->decode();
  // The name is limited to 1024. If it can't be read, status stays 0 and the handler returns
  // before the daemon's current manager is touched.
  status = stream->route(central_manager, 1024);
  if (!status) {
    dprintfx(D_ALWAYS, "CM_NOTIFY: Cannot receive CM name from master.\n");
    return;
  }
  dprintfx(D_TRACE, "@@@ CM_Notify\n");
  dprintfx(D_DAEMON, "CM_NOTIFY: Received new central manager %s.\n", central_manager.c_str());
  // The new name is handed over before the update is started, and both calls run under the write
  // lock, so no reader of the configuration sees the state between them.
  VxDaemon::theVxDaemon->cmChange(string(central_manager));
  VxDaemon::theVxDaemon->updateCentralManager();
}

void RESDnotifyInboundTransaction::do_command() {
  stream->decode();
  status = stream->route(resource_manager, 1024);
  if (!status) {
    dprintfx(D_ALWAYS, "RESD_NOTIFY: Cannot receive Resource Manager name from master.\n");
    return;
  }
  dprintfx(D_TRACE, "@@@ RESD_Notify\n");
  dprintfx(D_DAEMON, "RESD_NOTIFY: Received new resource manager %s.\n",
           resource_manager.c_str());
  // Same order as for the central manager: first the change of name, then the update.
  VxDaemon::theVxDaemon->resdChange(string(resource_manager));
  VxDaemon::theVxDaemon->updateResourceManager();
}

void ClearJobQueueKeyInboundTransaction::do_command() {
  static const char* fn = "virtual void ClearJobQueueKeyInboundTransaction::do_command()";
  int key = 0;
  stream->decode();
  // The key is taken off the stream and logged, but changes no state; only a failed read makes the
  // request fail.
  status = stream->route(key);
  if (!status) {
    dprintfx(D_ALWAYS, "%s: Error receiving jobqueue_key.\n", fn);
    return;
  }
  dprintfx(D_TRACE, "@@@ ClearJobQueueKeyCmd key %d\n", key);
  dprintfx(D_MCLUSTER,
           "%s: ClearJobQueueKey is no longer necessary, but this inbound transaction was "
           "processed successfully.\n",
           fn);
}

void GetJobidInboundTransaction::do_command() {
  VxDaemon* d = VxDaemon::theVxDaemon;
  // The state is loaded once, so that host and job number agree even if a drain begins meanwhile.
  // Draining already counts as drained: the reply is then "Drained" with -1, and createCluster is
  // not called, so no number is used up.
  int state = d->scheddState.load();
  bool drained = state == scheddDrained || state == scheddDraining;
  string host = drained ? string("Drained") : d->my_hostname;
  int jobid = drained ? -1 : d->createCluster();
  stream->encode();
  // The host goes out before the number, and the requester has to read them in that order.
  if (!stream->route(host)) {
    dprintfx(D_ALWAYS, "GET_JOBID: Error routing schedd host %s for jobid %d.\n", host.c_str(),
             jobid);
    return;
  }
  if (!stream->route(jobid) || !stream->endofrecord(1)) {
    dprintfx(D_ALWAYS, "GET_JOBID: Error routing jobid %d.\n", jobid);
    return;
  }
  if (drained) dprintfx(D_ALWAYS, "GET_JOBID: Schedd is drained. No jobid returned.\n");
  else dprintfx(D_DAEMON | D_TRACE, "@@@ GetJobid jobid %d\n", jobid);
}

DrainLocalScheddCommand::DrainLocalScheddCommand() : OutboundTransAction(DrainCmd, SockStream) {
  origin = VN_XactSchedd;
  destination = VN_XactSchedd;
}
// The daemon's own drain passes true, where DrainInboundTransaction passes false.
void DrainLocalScheddCommand::do_command() { VxDaemon::theVxDaemon->drainCommand(true); }
// Unlike the inbound requests, this swaps the lock without calling the base class, and
// log_trans_end does the same. The thread that runs the command must already have a read share.
void DrainLocalScheddCommand::log_trans_start() {
  takeExclusive("virtual void DrainLocalScheddCommand::log_trans_start()", true);
}
void DrainLocalScheddCommand::log_trans_end() {
  giveExclusive("virtual void DrainLocalScheddCommand::log_trans_end()", true);
}

ResumeLocalScheddCommand::ResumeLocalScheddCommand() : OutboundTransAction(ResumeCmd, SockStream) {
  origin = VN_XactSchedd;
  destination = VN_XactSchedd;
}
void ResumeLocalScheddCommand::do_command() { VxDaemon::theVxDaemon->resumeCommand(); }
// The swap relies on a read share here too, and log_trans_end gives it back.
void ResumeLocalScheddCommand::log_trans_start() {
  takeExclusive("virtual void ResumeLocalScheddCommand::log_trans_start()", true);
}
void ResumeLocalScheddCommand::log_trans_end() {
  giveExclusive("virtual void ResumeLocalScheddCommand::log_trans_end()", true);
}

}  // namespace schedd
