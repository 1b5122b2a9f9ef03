// MachineQueueTable: see MachineQueueTable.h.
#include "lib/trans/MachineQueueTable.h"

#include <chrono>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "lib/trans/OutboundTransAction.h"
#include "lib/trans/PeerMachine.h"
#include "lib/log/dprintfx.h"
#include "lib/trans/MachineQueue.h"

namespace {
using Key = std::tuple<std::string, std::string, int, int>;  // host, path, port, type
// Guards the map, the master port and the closed flag. It is let go before a queue is told to
// enqueue, cancel, drain or release, because those can run transaction callbacks or wait for a
// delivery thread, and either may come back into this table.
std::mutex g_lock;
int g_master_port = 0;  // set from the configuration
// Set by shutdownAll and not cleared again; from then on find_or_make answers null, so no queue is
// made behind the shutdown.
bool g_closed = false;

// Each entry owns the reference its queue was created with; deleteQueue and shutdownAll give it
// up. The map itself is not destroyed at exit, so late callers still find it.
std::map<Key, MachineQueue*>& queues() {
  static auto* m = new std::map<Key, MachineQueue*>();
  return *m;
}

// With `held`, the queue comes with a reference of the caller's, unless
// the caller is the queue's own delivery thread (the queue's end waits for
// that thread); `held` then says whether one was taken.
MachineQueue* find_or_make(const Key& k, MachineQueue* (*make)(const Key&), bool* held = nullptr) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_closed) return nullptr;
  // A new key gets a null slot here, filled under the same lock, so two threads asking for one key
  // share one queue.
  auto& slot = queues()[k];
  if (!slot) slot = make(k);
  // Taken under g_lock, while the map's own reference still keeps the queue alive. The delivery
  // thread takes none: releasing the last one there would make the destructor join its own thread.
  if (held && (*held = !slot->runsHere())) slot->get_ref("MachineQueueTable::enqueueOn");
  return slot;
}

// Queues a transaction on the queue of `k`, held until the transaction is
// on it: a queue deleted or shut down meanwhile stays whole.
int enqueueOn(const Key& k, MachineQueue* (*make)(const Key&), OutboundTransAction* t) {
  bool held = false;
  MachineQueue* q = find_or_make(k, make, &held);
  if (!q) return 0;
  int rc = q->enqueue(t);
  // May be the last reference if deleteQueue ran meanwhile; the queue then ends here and cancels
  // what it still holds, so rc is read before.
  if (held) q->rel_ref("MachineQueueTable::enqueueOn");
  return rc;
}

MachineQueue* makeInet(const Key& k) {
  return new MachineQueue(std::get<0>(k).c_str(), std::get<2>(k), static_cast<SocketType>(std::get<3>(k)),
                          AfInet);
}
MachineQueue* makeUnix(const Key& k) {
  return new MachineQueue(std::get<1>(k).c_str(), static_cast<SocketType>(std::get<3>(k)));
}
MachineQueue* makeLocal(const Key& k) { return MachineQueue::makeLocal(std::get<0>(k).c_str()); }
// A cluster queue's key holds its lane and the cluster's name ("2:beta")
// where a Unix queue's holds its path, after a prefix no path has.
constexpr char kClusterKey[] = "cluster:";
MachineQueue* makeCluster(const Key& k) {
  const std::string& path = std::get<1>(k);
  // For "cluster:2:beta" the search starts at index 8, the lane, finds the colon at 9 and the name
  // begins at 10. A colon inside the cluster's name does no harm, since the first one after the
  // lane ends the search.
  const size_t name = path.find(':', sizeof kClusterKey - 1) + 1;
  return new MachineQueue(std::get<0>(k).c_str(), std::get<2>(k), path.substr(name));
}

}  // namespace

// The pointer comes without a reference, so it is good only while the table keeps the queue; null
// after shutdownAll.
MachineQueue* MachineQueueTable::queue(const std::string& host, int port, SocketType type) {
  return find_or_make(Key(host, "", port, type), makeInet);
}

MachineQueue* MachineQueueTable::heldQueue(const std::string& host, int port, SocketType type) {
  bool held = false;
  MachineQueue* q = find_or_make(Key(host, "", port, type), makeInet, &held);
  // Null both after shutdownAll and on the queue's own delivery thread; otherwise the caller must
  // call rel_ref.
  return held ? q : nullptr;
}

MachineQueue* MachineQueueTable::unixQueue(const std::string& path, SocketType type) {
  return find_or_make(Key("", path, 0, type), makeUnix);
}

MachineQueue* MachineQueueTable::clusterQueue(const std::string& host, int port, const std::string& cluster, int lane) {
  // Each lane is a queue of its own, so order holds only within a lane.
  if (lane < 0 || lane >= kClusterLanes) lane = 0;
  return find_or_make(Key(host, kClusterKey + std::to_string(lane) + ":" + cluster, port, SockStream), makeCluster);
}

MachineQueue* MachineQueueTable::localQueue(const std::string& host) {
  // Port -1 keeps this key apart from network queues, as queueTransaction refuses ports below 1.
  return find_or_make(Key(host, "", -1, 0), makeLocal);
}

int MachineQueueTable::queueTransaction(const std::string& host, const char* label, int port,
                                        OutboundTransAction* t, SocketType type, int) {
  if (!t) return 0;
  // Also catches a master port still at 0. The transaction gains no reference on this path.
  if (host.empty() || port <= 0) {
    dprintfx(D_ALWAYS, "%s: no %s queue to host \"%s\" port %d.\n", __PRETTY_FUNCTION__,
             label ? label : "", host.c_str(), port);
    return 0;
  }
  return enqueueOn(Key(host, "", port, type), makeInet, t);
}

int MachineQueueTable::queueLocal(const std::string& host, OutboundTransAction* t) {
  return enqueueOn(Key(host, "", -1, 0), makeLocal, t);
}

int MachineQueueTable::queueUnix(const std::string& path, OutboundTransAction* t) {
  return enqueueOn(Key("", path, 0, t ? t->socket_type : SockStream), makeUnix, t);
}

void MachineQueueTable::setMasterPort(int port) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_master_port = port;
}

int MachineQueueTable::masterPort() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_master_port;
}

int MachineQueueTable::queueStreamMaster(const std::string& host, OutboundTransAction* t) {
  return queueTransaction(host, "master", masterPort(), t, SockStream, 0);
}

// Matches on host alone, so network queues of every port and type, cluster queues and the local
// queue are all emptied; they stay in the table and go on working.
void MachineQueueTable::cancelTransactions(const std::string& host) {
  std::vector<MachineQueue*> mine;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    for (auto& [k, q] : queues())
      if (std::get<0>(k) == host) mine.push_back(q);
  }
  for (MachineQueue* q : mine) q->cancelTransactions();
}

void MachineQueueTable::deleteQueue(const std::string& host, int port, SocketType type) {
  MachineQueue* q = nullptr;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    auto it = queues().find(Key(host, "", port, type));
    if (it == queues().end()) return;
    q = it->second;
    // Erased before the release, so a later request for this key makes a fresh queue.
    queues().erase(it);
  }
  q->rel_ref("MachineQueueTable::deleteQueue");
}

void MachineQueueTable::shutdownAll(int drain_ms) {
  std::map<Key, MachineQueue*> all;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    g_closed = true;
    all.swap(queues());
  }
  // One deadline for all queues: with 3000 ms, a first drain of 2000 leaves 1000 for the rest.
  // Once it has passed, the remaining queues are released without a drain.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(drain_ms);
  for (auto& [k, q] : all) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    until - std::chrono::steady_clock::now())
                    .count();
    if (left > 0) q->drain(static_cast<int>(left));
  }
  for (auto& [k, q] : all) q->rel_ref("MachineQueueTable::shutdownAll");
}

int MachineQueueTable::queueTransaction(Machine* m, const char* label, int port,
                                        OutboundTransAction* t, SocketType type, int flag) {
  return m ? queueTransaction(fwork::machineName(m), label, port, t, type, flag) : 0;
}

int MachineQueueTable::queueLocal(Machine* m, OutboundTransAction* t) {
  return m ? queueLocal(fwork::machineName(m), t) : 0;
}

int MachineQueueTable::queueStreamMaster(Machine* m, OutboundTransAction* t) {
  return m ? queueStreamMaster(fwork::machineName(m), t) : 0;
}

void MachineQueueTable::cancelTransactions(Machine* m) {
  if (m) cancelTransactions(fwork::machineName(m));
}
