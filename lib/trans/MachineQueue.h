// MachineQueue: a peer's queue of outbound transactions (one per peer
// machine, port and socket type; or a Unix path; or a machine's local queue).
// Input:  enqueue(transaction) from any thread; the queue owns it from then on.
// Action: one delivery thread per queue takes the transactions in order: per
//         attempt it connects, sends the connection start (command number,
//         protocol version, credential), puts the transaction's routing word
//         on the stream and runs it.  A failed attempt asks the transaction's
//         reInit(attempt): RETRY waits a bounded back-off and tries again (the
//         transactions behind it wait, so delivery stays in order), DEQUEUE
//         drops it, REMOVE lets go of it (it queued itself elsewhere).  A local
//         queue runs its transactions in order without any network.
//         Transactions that share connections (sharesConnection) run one
//         after another on one stream connection: the queue keeps it open
//         after such a transaction and starts the next on it, until it has
//         been idle kShareIdleMs (well below the servers' kKeepIdleMs) or
//         one transaction that does not share comes.  A kept connection the
//         peer closed is replaced by a new one; an attempt that fails on a
//         kept connection is made again at once on a new one, and only that
//         one counts.
//         Sharing transactions that split their exchange (splitsExchange)
//         are pipelined: the queue sends up to kMaxInFlight of those at its
//         head one after another on the connection, then reads their
//         answers in the same order.  Those whose answers were read have
//         been delivered; when the connection fails, the rest stay at the
//         head and go again (on a new connection) without costing an
//         attempt, unless none was answered: then the first counts one
//         failed attempt as a transaction on its own would.
//         A new queue holds one reference (its creator's) and one on its
//         end-of-transmission command, both traced under 0x200000000.
// Caveat: reference counted (get_ref/rel_ref, traced); the last release
//         destroys the queue, which tells every transaction still queued
//         dequeued() and cancel() and gives it up.  Never release the last
//         reference from the queue's own delivery thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/net/SocketType.h"

class OutboundTransAction;
class EOTCmd;
class VnStream;
class Machine;
class ManagerWatch;

class MachineQueue {
 public:
  enum Kind { Network, Local };

  // A queue to `host` at `port` (TCP for SockStream, UDP for SockDgram).
  MachineQueue(const char* host, int port, SocketType type, SocketFamily family = AfInet);
  // A queue to the Unix socket at `path`.
  MachineQueue(const char* path, SocketType type);
  // The local queue of machine `host`: runs transactions in order, no network.
  static MachineQueue* makeLocal(const char* host);
  // A queue to a gateway of another cluster, `cluster`, at `port` (TCP):
  // every attempt opens a connection of its own and begins it with the
  // cluster starter (the TLS handshake proving `cluster`, then the cluster
  // start record) in place of the connection start; no connection is kept
  // or shared.
  MachineQueue(const char* host, int port, const std::string& cluster);
  // How a cluster queue begins a connection (the process layer installs
  // it); 1 when started, else 0 with `error`.  None installed: every
  // attempt of a cluster queue fails.
  using ClusterStarter = int (*)(VnStream& s, int command, const std::string& cluster, std::string& error);
  static void setClusterStarter(ClusterStarter starter);

  // Takes the transaction over (adds the queue's reference); 1 when queued,
  // 0 when the queue is shutting down (the transaction is then left alone).
  // The transaction's enqueued() runs under the queue's lock: it must not
  // call back into this queue.
  int enqueue(OutboundTransAction* t);
  // Drops every queued transaction undelivered (cancel, dequeued, released).
  // A transaction being delivered right now finishes its attempt.
  void cancelTransactions();
  // Ends any back-off wait now: the head transaction is tried at once.
  void unBlockQueue();
  // Waits until every transaction queued so far has left the queue, at most
  // `timeout_ms`; 1 when the queue is empty.
  int drain(int timeout_ms);
  // The end of the program: every queue's thread ends after the attempt it
  // is in (what is still queued stays, told when its queue is deleted), and
  // no transaction is queued any more; the threads are joined within `ms`
  // (false, and each one left logged, when some did not end).
  static bool stopAll(int ms);
  // Number of transactions queued (the one being delivered included).
  int count();

  int get_ref(const char* label);
  int rel_ref(const char* label);
  // Whether the caller is this queue's delivery thread.
  bool runsHere() const { return thread_.get_id() == std::this_thread::get_id(); }

  const std::string& hostName() const { return host_; }
  int port() const { return port_; }
  const std::string& path() const { return path_; }
  SocketType socketType() const { return type_; }
  SocketFamily family() const { return family_; }
  Kind kind() const { return kind_; }
  // The other cluster a cluster queue goes to ("" for any other queue).
  const std::string& cluster() const { return cluster_; }
  // "port N" or "path P": the name in traces.
  const std::string& traceName() const { return trace_name_; }
  // The queue's end-of-transmission command (the queue holds a reference).
  EOTCmd* eotCmd() const { return eot_cmd_; }
  int display_ref();

  // Tells `watch` of every attempt of this queue that reached its peer and
  // of every one that failed (a manager's silence; null: none).
  void setWatch(std::shared_ptr<ManagerWatch> watch);

  // Back-off between attempts: the first wait and the ceiling (ms).
  static void setRetryDelays(int first_ms, int max_ms);

  // How long a kept connection may stay idle before the queue closes it.
  static constexpr int kShareIdleMs = 2000;
  // How many split transactions the queue sends on one connection before
  // it reads the first answer.
  static constexpr int kMaxInFlight = 16;

 private:
  MachineQueue(Kind kind, const char* host, const char* path, int port, SocketType type,
               SocketFamily family);
  ~MachineQueue();
  MachineQueue(const MachineQueue&) = delete;
  MachineQueue& operator=(const MachineQueue&) = delete;

  // The common end of every constructor: references on the end-of-
  // transmission command and on the queue (traced in `fn`'s name), then
  // initQueue.
  void created(const char* fn);
  // Starts the delivery thread.
  void initQueue();
  void run();
  // One attempt for `t`; 1 when it was delivered.
  int attempt(OutboundTransAction* t);
  // One attempt on the kept connection when `t` shares it (and one is
  // kept), else on a new one; `reused` says which.
  int attemptOnce(OutboundTransAction* t, bool& reused);
  // The split transactions at the head of the queue that may go out
  // together (under lock_): none unless there are at least two.
  std::vector<OutboundTransAction*> pipelineLocked();
  // Sends `batch` and reads the answers in order; answers how many were
  // answered (those are delivered).  Made again at once on a new
  // connection when a kept one answered none.
  int attemptPipelined(const std::vector<OutboundTransAction*>& batch);
  int attemptPipelinedOnce(const std::vector<OutboundTransAction*>& batch, bool& reused);
  // Takes the kept connection when it is still good (null when none).
  VnStream* takeKept();
  int openStream(VnStream*& s);
  // Closes the kept connection, when there is one.
  void dropKept();
  void finish(OutboundTransAction* t);
  // Tells the watch (when set) whether an attempt reached the peer.
  void tellWatch(bool delivered);

  Kind kind_;
  std::string cluster_;
  std::string host_;
  std::string path_;
  int port_;
  SocketType type_;
  SocketFamily family_;
  std::string trace_name_;
  EOTCmd* eot_cmd_;
  Machine* machine_;

  std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<OutboundTransAction*> tx_list_;
  std::shared_ptr<ManagerWatch> watch_;
  bool stopping_ = false;
  bool unblock_ = false;
  // How many transactions at the head are being delivered right now.
  int in_flight_ = 0;
  int ref_count_ = 0;
  std::mutex ref_lock_;
  std::thread thread_;
  // The connection kept for transactions that share it (the delivery
  // thread's alone).
  VnStream* kept_ = nullptr;
  std::chrono::steady_clock::time_point kept_at_;
  // The descriptor of the connection an attempt is using (-1 between
  // attempts), under lock_: stopAll shuts it down, so that an attempt
  // waiting on a silent peer ends at once instead of at its time-out.
  int active_fd_ = -1;
  // Marks `s` as the attempt's connection (null: none).
  void setActive(VnStream* s);
};
