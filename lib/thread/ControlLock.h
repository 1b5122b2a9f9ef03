// ControlLock: the global control lock and the calling thread's transaction
// slots, as the transaction framework uses them.
// Input:  calls from transactions, listeners and queue threads.
// Action: gainControl takes the process-wide lock that serialises
//         transactions (no-op when the thread already holds it);
//         loseControl gives it up when the thread holds it.  The slots hold the
//         thread's current transaction, its peer machine and the identity the
//         connection authenticated.
// Caveat: the lock and the transaction and machine slots are the thread
//         layer's (Thread::gainControl, Thread::getThread()); the identity
//         slot is kept here.
#pragma once

#include <string>

class TransAction;
class Machine;
class VnStream;

// Who sent the current inbound connection, as its credential proved it.
// A connection from another cluster over TLS proves no local user: its
// identity is "the daemon of cluster `cluster` on host `host`" (the cluster
// its certificate proved, one of that cluster's configured gateways), with
// no uid, gid or user; the command table lets it send only what a peer
// cluster may (sender::PeerCluster).
struct PeerIdentity {
  bool authenticated = false;
  unsigned uid = static_cast<unsigned>(-1);
  unsigned gid = static_cast<unsigned>(-1);
  std::string user;       // user name of `uid` on this machine
  std::string host;       // host the connection came from
  int version = -1;       // the sender's protocol version, -1 unknown
  std::string cluster;    // a peer cluster's daemon: that cluster's name
  bool peerCluster() const { return authenticated && !cluster.empty(); }
};

namespace fwork {

void gainControl();
void loseControl();
bool holdsControl();

TransAction* currentTransaction();
TransAction* setCurrentTransaction(TransAction* t);  // answers the previous one
Machine* currentMachine();
Machine* setCurrentMachine(Machine* m);
const PeerIdentity* currentIdentity();
const PeerIdentity* setCurrentIdentity(const PeerIdentity* id);

// What every transaction holds while it runs (the net process installs the
// configuration lock's read hold here); both run on the transaction's thread.
void setTransactionHooks(void (*begin)(), void (*end)());
void transactionBegin();
void transactionEnd();

// While it lives, the transaction lets its configuration hold go: for a
// wait on work another transaction does (a queue thread takes a hold of
// its own, and a reconfiguration waiting for the exclusive hold keeps new
// holders back, so with ours kept that work would wait for the
// reconfiguration, the reconfiguration for us, and we for that work).
// Keep nothing read from the configuration across it.
struct ConfigurationHoldLetGo {
  ConfigurationHoldLetGo() { transactionEnd(); }
  ~ConfigurationHoldLetGo() { transactionBegin(); }
  ConfigurationHoldLetGo(const ConfigurationHoldLetGo&) = delete;
  ConfigurationHoldLetGo& operator=(const ConfigurationHoldLetGo&) = delete;
};

// The daemon's check of an inbound request before its transaction runs
// (NetProcess::validate); 1 when none is installed.
void setValidateHook(int (*validate)(VnStream&));
int validateRequest(VnStream& s);

}  // namespace fwork
