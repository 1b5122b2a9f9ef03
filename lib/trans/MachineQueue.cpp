// MachineQueue: delivery of outbound transactions, in order, with retries.
#include "lib/trans/MachineQueue.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

#include "lib/trans/AllCommands.h"
#include "lib/trans/ManagerWatch.h"
#include "lib/thread/ControlLock.h"
#include "lib/trans/OutboundTransAction.h"
#include "lib/trans/PeerMachine.h"
#include "lib/log/dprintfx.h"
#include "lib/net/ConnectionStart.h"
#include "lib/net/VnStream.h"
#include "lib/net/VnSocket.h"
#include "lib/thread/ThreadJoin.h"
#include "lib/thread/ThreadName.h"

namespace {
std::mutex g_delay_lock;
int g_first_delay_ms = 250;
int g_max_delay_ms = 8000;
constexpr int kConnectTimeoutMs = 10000;

int delay_for(int attempt) {
  std::lock_guard<std::mutex> hold(g_delay_lock);
  long d = g_first_delay_ms;
  for (int i = 1; i < attempt && d < g_max_delay_ms; ++i) d *= 2;
  if (d > g_max_delay_ms) d = g_max_delay_ms;
  return static_cast<int>(d);
}
}  // namespace

void MachineQueue::setRetryDelays(int first_ms, int max_ms) {
  std::lock_guard<std::mutex> hold(g_delay_lock);
  g_first_delay_ms = first_ms > 0 ? first_ms : 1;
  g_max_delay_ms = max_ms >= g_first_delay_ms ? max_ms : g_first_delay_ms;
}

MachineQueue::MachineQueue(Kind kind, const char* host, const char* path, int port,
                           SocketType type, SocketFamily family)
    : kind_(kind),
      host_(host ? host : ""),
      path_(path ? path : ""),
      port_(port),
      type_(type),
      family_(family),
      eot_cmd_(new EOTCmd(type)),
      machine_(nullptr) {
  if (kind_ == Local)
    trace_name_ = "local " + host_;
  else if (family_ == AfInet || family_ == AfInet6)
    trace_name_ = "port " + std::to_string(port_);
  else
    trace_name_ = "path " + path_;
  machine_ = fwork::peerMachine(host_.empty() ? VnSocket::localHostName() : host_);
}

namespace {
// Every machine queue of the program, for the end of the program.
std::mutex g_queues_lock;
std::set<MachineQueue*>& all_queues() {
  static auto* s = new std::set<MachineQueue*>;  // lives as long as the process
  return *s;
}
}  // namespace

bool MachineQueue::stopAll(int ms) {
  // Under the list's lock, so that no queue is deleted meanwhile (a
  // destructor waits here; its own join then finds the thread joined).
  std::lock_guard<std::mutex> all(g_queues_lock);
  for (MachineQueue* q : all_queues()) {
    {
      std::lock_guard<std::mutex> hold(q->lock_);
      q->stopping_ = true;
      if (q->active_fd_ >= 0) ::shutdown(q->active_fd_, SHUT_RDWR);
    }
    q->wake_.notify_all();
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  bool joined = true;
  for (MachineQueue* q : all_queues()) {
    if (q->thread_.get_id() == std::this_thread::get_id()) continue;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (!joinWithin(q->thread_, static_cast<int>(std::max<long long>(0, left.count())))) {
      dprintfx(D_ALWAYS, "%s: thread of the queue to %s did not end within %d ms.\n", __PRETTY_FUNCTION__,
               q->trace_name_.c_str(), ms);
      // The thread goes on (in an attempt bounded by its own time limits)
      // with the queue and its transactions: they are kept until the
      // process ends instead of being freed under it.
      q->get_ref("MachineQueue::stopAll: its thread goes on");
      joined = false;
    }
  }
  return joined;
}

void MachineQueue::created(const char* fn) {
  int n = eot_cmd_->get_ref(nullptr);
  dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count incremented to %d\n", fn,
           static_cast<void*>(eot_cmd_), n);
  {
    std::lock_guard<std::mutex> hold(ref_lock_);
    n = ++ref_count_;
  }
  dprintfx(D_REFCOUNT, "%s: Machine Queue %s reference count incremented to %d\n", fn,
           trace_name_.c_str(), n);
  initQueue();
}

void MachineQueue::initQueue() {
  {
    std::lock_guard<std::mutex> all(g_queues_lock);
    all_queues().insert(this);
  }
  // Named after its peer: "q " and the host's first label, or "q local".
  std::string name = kind_ == Local ? "q local" : "q " + host_.substr(0, host_.find('.'));
  thread_ = std::thread([this, name] {
    nameThisThread(name);
    run();
  });
}

MachineQueue::MachineQueue(const char* host, int port, SocketType type, SocketFamily family)
    : MachineQueue(Network, host, nullptr, port, type, family) {
  created(__PRETTY_FUNCTION__);
}

MachineQueue::MachineQueue(const char* path, SocketType type)
    : MachineQueue(Network, VnSocket::localHostName().c_str(), path, 0, type, AfUnix) {
  created(__PRETTY_FUNCTION__);
}

namespace {
std::atomic<MachineQueue::ClusterStarter> g_cluster_starter{nullptr};
}  // namespace

void MachineQueue::setClusterStarter(ClusterStarter starter) { g_cluster_starter = starter; }

MachineQueue::MachineQueue(const char* host, int port, const std::string& cluster)
    : MachineQueue(Network, host, nullptr, port, SockStream, AfInet) {
  cluster_ = cluster;
  trace_name_ += " (cluster " + cluster_ + ")";
  created(__PRETTY_FUNCTION__);
}

MachineQueue* MachineQueue::makeLocal(const char* host) {
  auto* q = new MachineQueue(Local, host, nullptr, 0, SockStream, AfUnix);
  q->created(__PRETTY_FUNCTION__);
  return q;
}

int MachineQueue::display_ref() {
  std::lock_guard<std::mutex> hold(ref_lock_);
  return ref_count_;
}

MachineQueue::~MachineQueue() {
  {
    std::lock_guard<std::mutex> all(g_queues_lock);
    all_queues().erase(this);
  }
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  // Every transaction still queued is told it leaves the queue undelivered.
  std::deque<OutboundTransAction*> left;
  {
    std::lock_guard<std::mutex> hold(lock_);
    left.swap(tx_list_);
  }
  for (OutboundTransAction* t : left) {
    t->cancel();
    t->dequeued();
    t->rel_ref("MachineQueue::~MachineQueue");
  }
  int remaining = eot_cmd_->display_ref() - 1;
  dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count decremented to %d\n",
           __PRETTY_FUNCTION__, static_cast<void*>(eot_cmd_), remaining);
  eot_cmd_->rel_ref(nullptr);
}

int MachineQueue::get_ref(const char* label) {
  int n;
  {
    std::lock_guard<std::mutex> hold(ref_lock_);
    n = ++ref_count_;
  }
  dprintfx(D_REFCOUNT, "%s: Machine Queue %s reference count incremented to %d\n",
           label ? label : __PRETTY_FUNCTION__, trace_name_.c_str(), n);
  return n;
}

int MachineQueue::rel_ref(const char* label) {
  // The name is taken while this reference still holds the queue: once the
  // count is down another holder may delete it.
  const std::string name = dprintf_flag_is_set(D_REFCOUNT) ? trace_name_ : std::string();
  int n;
  {
    std::lock_guard<std::mutex> hold(ref_lock_);
    n = --ref_count_;
  }
  dprintfx(D_REFCOUNT, "%s: Machine Queue %s reference count decremented to %d\n",
           label ? label : __PRETTY_FUNCTION__, name.c_str(), n);
  if (n < 0) {
    dprintfx(D_ALWAYS, "%s: Machine Queue %s reference count is %d. Aborting.\n", __PRETTY_FUNCTION__,
             trace_name_.c_str(), n);
    abort();
  }
  if (n == 0) delete this;
  return n;
}

int MachineQueue::enqueue(OutboundTransAction* t) {
  if (!t) return 0;
  {
    // enqueued runs before the delivery thread can see the transaction.
    std::lock_guard<std::mutex> hold(lock_);
    if (stopping_) return 0;
    t->get_ref("MachineQueue::enqueue");
    t->enqueued(this);
    tx_list_.push_back(t);
  }
  wake_.notify_all();
  return 1;
}

void MachineQueue::cancelTransactions() {
  std::deque<OutboundTransAction*> dropped;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Those at the head stay while they are being delivered; their
    // attempt decides.
    auto first = tx_list_.begin() + std::min<size_t>(static_cast<size_t>(in_flight_), tx_list_.size());
    dropped.assign(first, tx_list_.end());
    tx_list_.erase(first, tx_list_.end());
  }
  for (OutboundTransAction* t : dropped) {
    t->cancel();
    t->dequeued();
    t->rel_ref("MachineQueue::cancelTransactions");
  }
  idle_.notify_all();
}

void MachineQueue::unBlockQueue() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    unblock_ = true;
  }
  wake_.notify_all();
}

void MachineQueue::setWatch(std::shared_ptr<ManagerWatch> watch) {
  std::lock_guard<std::mutex> hold(lock_);
  watch_ = std::move(watch);
}

int MachineQueue::count() {
  std::lock_guard<std::mutex> hold(lock_);
  return static_cast<int>(tx_list_.size());
}

int MachineQueue::drain(int timeout_ms) {
  std::unique_lock<std::mutex> hold(lock_);
  return idle_.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                        [this] { return tx_list_.empty(); })
             ? 1
             : 0;
}

int MachineQueue::openStream(VnStream*& s) {
  s = nullptr;
  std::string error;
  int fd;
  if (family_ == AfUnix)
    fd = VnSocket::connectUnix(path_, type_, error);
  else if (type_ == SockDgram)
    fd = VnSocket::connectUdp(host_, port_, error);
  else
    fd = VnSocket::connectTcp(host_, port_, kConnectTimeoutMs, error);
  TransActionCounter* counter = fwork::transCounter(machine_);
  if (fd < 0) {
    if (counter) counter->incrData(TransActionCounter::FAILED_CONNECTIONS);
    dprintfx(D_STREAM, "%s: %s\n", __PRETTY_FUNCTION__, error.c_str());
    return 0;
  }
  if (counter) counter->incrData(TransActionCounter::TOTAL_CONNECTIONS);
  s = type_ == SockDgram ? VnStream::datagramSender(fd) : VnStream::connected(fd);
  if (!s) {
    ::close(fd);
    return 0;
  }
  return 1;
}

VnStream* MachineQueue::takeKept() {
  // A kept connection that the peer closed (or that holds what nobody
  // asked for) is of no further use.
  if (kept_ && kept_->peerStirred()) dropKept();
  VnStream* s = kept_;
  kept_ = nullptr;
  return s;
}

void MachineQueue::setActive(VnStream* s) {
  std::lock_guard<std::mutex> hold(lock_);
  active_fd_ = s ? s->get_fd() : -1;
  // A stop that came before the attempt took its connection.
  if (stopping_ && active_fd_ >= 0) ::shutdown(active_fd_, SHUT_RDWR);
}

void MachineQueue::dropKept() {
  delete kept_;
  kept_ = nullptr;
}

int MachineQueue::attempt(OutboundTransAction* t) {
  bool reused = false;
  if (attemptOnce(t, reused)) return 1;
  if (!reused) return 0;
  // The peer may have closed the kept connection just as it was used: the
  // attempt is made again on a new one, and only that one counts.
  dprintfx(D_STREAM, "%s: %s to %s %s failed on a kept connection; again on a new one.\n",
           __PRETTY_FUNCTION__, transaction_name(t->command), host_.c_str(), trace_name_.c_str());
  return attemptOnce(t, reused);
}

int MachineQueue::attemptOnce(OutboundTransAction* t, bool& reused) {
  reused = false;
  t->start();
  TransActionCounter* counter = fwork::transCounter(machine_);
  if (counter) counter->incrData(TransActionCounter::TOTAL_OUT_TRANSACTIONS);
  VnStream* s = nullptr;
  const bool share = kind_ == Network && type_ == SockStream && cluster_.empty() && t->sharesConnection();
  if (kind_ == Network) {
    std::string error;
    int started = 0;
    if (share && (s = takeKept()) != nullptr) {
      reused = true;
      // It begins by sending: its start goes out with its first record.
      started = connstart::sendNext(*s, t->command, error, false);
    } else {
      if (!openStream(s)) return 0;
      // A datagram carries the connection start and the transaction in one
      // record; a stream sends the start as a record of its own.
      if (!cluster_.empty()) {
        ClusterStarter starter = g_cluster_starter;
        started = starter ? starter(*s, t->command, cluster_, error) : 0;
        if (!starter) error = "no connection to another cluster can be made here";
      } else {
        started = type_ == SockDgram ? connstart::write(*s, t->command, error)
                                     : connstart::send(*s, t->command, error, share);
      }
    }
    if (!started) {
      dprintfx(D_ALWAYS, "%s: cannot start %s to %s %s: %s\n", __PRETTY_FUNCTION__,
               transaction_name(t->command), host_.c_str(), trace_name_.c_str(), error.c_str());
      delete s;
      return 0;
    }
    setActive(s);
    int known = fwork::lastKnownVersion(machine_);
    s->peerVersion(known);
    s->routeFlag(t->routeFlag());
  }
  Machine* prev_machine = fwork::setCurrentMachine(machine_);
  fwork::transactionBegin();
  int ok = t->executeCommand(s);
  fwork::loseControl();
  fwork::transactionEnd();
  fwork::setCurrentMachine(prev_machine);
  t->stream = nullptr;
  if (s) {
    setActive(nullptr);
    // Kept for the next transaction that shares it once this one has left
    // its input at a record's start and its output with the peer.
    if (ok && share && !kept_ && s->finishInputRecord() && s->flush() && !s->failed() && s->isEnabled()) {
      kept_ = s;
      kept_at_ = std::chrono::steady_clock::now();
    } else {
      delete s;
    }
  }
  return ok;
}

std::vector<OutboundTransAction*> MachineQueue::pipelineLocked() {
  std::vector<OutboundTransAction*> batch;
  if (kind_ != Network || type_ != SockStream || !cluster_.empty()) return batch;
  for (OutboundTransAction* t : tx_list_) {
    if (batch.size() >= static_cast<size_t>(kMaxInFlight) || !t->sharesConnection() || !t->splitsExchange()) break;
    batch.push_back(t);
  }
  if (batch.size() < 2) batch.clear();
  return batch;
}

int MachineQueue::attemptPipelined(const std::vector<OutboundTransAction*>& batch) {
  bool reused = false;
  int answered = attemptPipelinedOnce(batch, reused);
  if (answered > 0 || !reused) return answered;
  dprintfx(D_STREAM, "%s: %zu transactions to %s %s failed on a kept connection; again on a new one.\n",
           __PRETTY_FUNCTION__, batch.size(), host_.c_str(), trace_name_.c_str());
  return attemptPipelinedOnce(batch, reused);
}

int MachineQueue::attemptPipelinedOnce(const std::vector<OutboundTransAction*>& batch, bool& reused) {
  TransActionCounter* counter = fwork::transCounter(machine_);
  VnStream* s = takeKept();
  reused = s != nullptr;
  if (!s && !openStream(s)) {
    // Nothing went out: the first transaction's attempt failed.
    batch.front()->start();
    if (counter) counter->incrData(TransActionCounter::TOTAL_OUT_TRANSACTIONS);
    return 0;
  }
  setActive(s);
  const int known = fwork::lastKnownVersion(machine_);
  Machine* prev_machine = fwork::setCurrentMachine(machine_);
  fwork::transactionBegin();
  // The requests, each after its start record; a request that cannot be
  // sent ends the sending (what it left unended never goes out).
  size_t sent = 0;
  std::string error;
  // Small requests go out together, at the first read of an answer.
  s->holdOutput(true);
  for (OutboundTransAction* t : batch) {
    t->start();
    if (counter) counter->incrData(TransActionCounter::TOTAL_OUT_TRANSACTIONS);
    const int started = sent == 0 && !reused ? connstart::send(*s, t->command, error, true)
                                             : connstart::sendNext(*s, t->command, error, false);
    if (!started) {
      dprintfx(D_ALWAYS, "%s: cannot start %s to %s %s: %s\n", __PRETTY_FUNCTION__,
               transaction_name(t->command), host_.c_str(), trace_name_.c_str(), error.c_str());
      break;
    }
    s->peerVersion(known);
    s->routeFlag(t->routeFlag());
    const int ok = t->executeRequest(s);
    // Others get the control lock between two requests, as between two
    // transactions.
    fwork::loseControl();
    if (!ok) break;
    ++sent;
  }
  s->holdOutput(false);
  dprintfx(D_STREAM, "%s: %zu transactions to %s %s sent before their answers.\n", __PRETTY_FUNCTION__, sent,
           host_.c_str(), trace_name_.c_str());
  // The answers, in the order of the requests.
  size_t answered = 0;
  while (answered < sent) {
    OutboundTransAction* t = batch[answered];
    s->routeFlag(t->routeFlag());
    if (!t->executeAnswer(s)) break;
    t->stream = nullptr;
    ++answered;
    if (!s->finishInputRecord()) break;
  }
  fwork::loseControl();
  fwork::transactionEnd();
  fwork::setCurrentMachine(prev_machine);
  for (OutboundTransAction* t : batch) t->stream = nullptr;
  setActive(nullptr);
  if (answered == batch.size() && !kept_ && s->flush() && !s->failed() && s->isEnabled()) {
    kept_ = s;
    kept_at_ = std::chrono::steady_clock::now();
  } else {
    delete s;
  }
  return static_cast<int>(answered);
}

void MachineQueue::finish(OutboundTransAction* t) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!tx_list_.empty() && tx_list_.front() == t) tx_list_.pop_front();
    if (in_flight_ > 0) --in_flight_;
  }
  t->dequeued();
  t->rel_ref("MachineQueue::run");
  idle_.notify_all();
}

void MachineQueue::tellWatch(bool delivered) {
  if (kind_ != Network) return;
  std::shared_ptr<ManagerWatch> watch;
  {
    std::lock_guard<std::mutex> w(lock_);
    watch = watch_;
  }
  if (watch) delivered ? watch->delivered(host_) : watch->failed(host_);
}

void MachineQueue::run() {
  // The kept connection goes with the thread, after the lock is let go.
  struct DropKept {
    MachineQueue* q;
    ~DropKept() { q->dropKept(); }
  } drop{this};
  std::unique_lock<std::mutex> hold(lock_);
  auto ready = [this] { return stopping_ || !tx_list_.empty(); };
  for (;;) {
    if (kept_) {
      if (!wake_.wait_until(hold, kept_at_ + std::chrono::milliseconds(kShareIdleMs), ready)) {
        // Idle long enough: closed before the peer's server gives up on it.
        hold.unlock();
        dropKept();
        hold.lock();
        continue;
      }
    } else {
      wake_.wait(hold, ready);
    }
    if (stopping_) return;
    OutboundTransAction* t = tx_list_.front();
    std::vector<OutboundTransAction*> batch = pipelineLocked();
    in_flight_ = batch.empty() ? 1 : static_cast<int>(batch.size());
    hold.unlock();

    if (!batch.empty()) {
      // Those answered leave the queue; the rest stay at its head for the
      // next round.  None answered: the head's attempt failed.
      const int answered = attemptPipelined(batch);
      tellWatch(answered > 0);
      for (int i = 0; i < answered; ++i) finish(batch[static_cast<size_t>(i)]);
      hold.lock();
      in_flight_ = answered > 0 ? 0 : 1;
      if (answered > 0) continue;
      hold.unlock();
    }
    int tries = 0;
    for (bool first = !batch.empty();; first = false) {
      const int ok = first ? 0 : attempt(t);
      if (!first) tellWatch(ok);
      if (ok) {
        finish(t);
        break;
      }
      ++tries;
      TransActionCounter* counter = fwork::transCounter(machine_);
      if (counter) counter->incrData(TransActionCounter::FAILED_OUT_TRANSACTIONS);
      int rc = t->reInit(tries);
      if (rc == OutboundTransAction::DEQUEUE || rc == OutboundTransAction::REMOVE) {
        dprintfx(D_TRACE, "%s: %s to %s %s left the queue after %d attempt(s) (%s).\n",
                 __PRETTY_FUNCTION__, transaction_name(t->command), host_.c_str(),
                 trace_name_.c_str(), tries, rc == OutboundTransAction::DEQUEUE ? "dequeued" : "removed");
        finish(t);
        break;
      }
      // RETRY: wait, unless the queue is stopping or unblocked.
      std::unique_lock<std::mutex> w(lock_);
      wake_.wait_for(w, std::chrono::milliseconds(delay_for(tries)),
                     [this] { return stopping_ || unblock_; });
      unblock_ = false;
      if (stopping_) {
        in_flight_ = 0;
        return;  // the destructor tells the transaction
      }
    }
    hold.lock();
  }
}
