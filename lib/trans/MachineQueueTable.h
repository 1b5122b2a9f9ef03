// MachineQueueTable: every machine's outbound queues, found by host, port
// (or Unix path) and socket type, plus each machine's local queue.
// Input:  a host name and a transaction, from VnMachine's queue members and
//         the net process's manager queues.
// Action: finds or makes the queue and hands the transaction to it (the queue
//         owns it from then on); cancels a machine's queued transactions;
//         ends every queue at shutdown.
// Caveat: queues live until shutdownAll (or deleteQueue); their delivery
//         threads run meanwhile.
#pragma once

#include <string>

#include "lib/net/SocketType.h"

class Machine;
class MachineQueue;
class OutboundTransAction;

class MachineQueueTable {
 public:
  // The queue to `host` at `port` for the socket type (made when absent); the
  // table keeps its reference.
  static MachineQueue* queue(const std::string& host, int port, SocketType type);
  // The same with a reference of the caller's, who ends it with rel_ref:
  // for a caller that waits on the queue or uses it after other work, as
  // the table may let go of it meanwhile (at shutdown).  Null once the
  // table is closed, and on the queue's own delivery thread.
  static MachineQueue* heldQueue(const std::string& host, int port, SocketType type);
  static MachineQueue* unixQueue(const std::string& path, SocketType type);
  static MachineQueue* localQueue(const std::string& host);
  // The queue to a gateway `host` of another cluster `cluster` at `port`
  // (TLS; see MachineQueue's cluster queues).  A gateway has up to
  // kClusterLanes of them (`lane` 0 to kClusterLanes - 1), each with its
  // own connection and delivery thread: transactions that may overlap
  // (each on one lane from its first try to its last) go out side by side.
  static constexpr int kClusterLanes = 4;
  static MachineQueue* clusterQueue(const std::string& host, int port, const std::string& cluster, int lane = 0);

  // Non-zero when queued.  `label` names the service in logs ("API").
  static int queueTransaction(const std::string& host, const char* label, int port,
                              OutboundTransAction* t, SocketType type, int flag);
  static int queueLocal(const std::string& host, OutboundTransAction* t);
  static int queueUnix(const std::string& path, OutboundTransAction* t);
  // The master of `host` (at the master port).
  static int queueStreamMaster(const std::string& host, OutboundTransAction* t);
  static void setMasterPort(int port);
  static int masterPort();

  // The same for a machine object (its name is the host).
  static int queueTransaction(Machine* m, const char* label, int port, OutboundTransAction* t,
                              SocketType type, int flag);
  static int queueLocal(Machine* m, OutboundTransAction* t);
  static int queueStreamMaster(Machine* m, OutboundTransAction* t);
  static void cancelTransactions(Machine* m);

  // Drops every transaction queued to `host`, on all its queues.
  static void cancelTransactions(const std::string& host);
  // Removes one queue (its transactions are told they leave undelivered).
  static void deleteQueue(const std::string& host, int port, SocketType type);
  // Ends every queue: waits up to `drain_ms` for them to empty, then drops
  // what is left.
  static void shutdownAll(int drain_ms);
};
