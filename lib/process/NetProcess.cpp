// NetProcess: the skeleton, its listeners and its signal thread.
#include "lib/process/NetProcess.h"

#include "lib/trans/AnswerWindow.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "lib/trans/AllCommands.h"
#include "lib/trans/CommandTable.h"
#include "lib/thread/ControlLock.h"
#include "lib/trans/PeerMachine.h"
#include "lib/thread/IntervalTimer.h"
#include "lib/thread/Thread.h"
#include "lib/thread/ThreadJoin.h"
#include "lib/thread/ThreadName.h"
#include "lib/thread/Timer.h"
#include "lib/process/ProcessMgr.h"
#include "lib/trans/MachineQueue.h"
#include "lib/log/Printer.h"
#include "lib/log/dprintfx.h"
#include "lib/net/ConnectionStart.h"
#include "lib/net/MemoryReturn.h"
#include "lib/net/SecurityMethod.h"
#include "lib/net/VnStream.h"
#include "lib/net/VnSocket.h"

NetProcess* NetProcess::theNetProcess = nullptr;

namespace {
// The signals a daemon takes on its signal thread.  They are blocked in every
// thread from the start of main (threads inherit the mask), so the kernel
// never runs a handler on a thread that may be ending or holding a lock; the
// signal thread takes them with sigwait.
constexpr int kTakenSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1,
                                 SIGUSR2, SIGCHLD, SIGTSTP, SIGCONT};

// Sent to the signal thread alone to end it.
int stopSignal() { return SIGRTMIN + 2; }

sigset_t takenSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kTakenSignals) sigaddset(&set, sig);
  sigaddset(&set, stopSignal());
  return set;
}

// The signal thread, once it runs (for the handler below).
std::atomic<bool> g_have_signal_thread{false};
pthread_t g_signal_thread;

// Installed for the registered signals so that one reaching a thread that
// unblocked it (none of ours does) is not taken by its default action: it is
// passed on to the signal thread, where it waits for sigwait.
extern "C" void on_signal(int sig) {
  int saved = errno;
  // On the signal thread itself (its default-action path unblocks the
  // signal for a moment) forwarding would raise the signal again on return,
  // for ever, and the signals behind it would never be taken.
  if (g_have_signal_thread.load() && !pthread_equal(pthread_self(), g_signal_thread))
    (void)pthread_kill(g_signal_thread, sig);
  errno = saved;
}
// Waits for the listening socket or the wake pipe; true when `fd` is ready.
bool wait_ready(int fd, int wake_fd) {
  pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  for (;;) {
    int r = ::poll(p, wake_fd >= 0 ? 2 : 1, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (wake_fd >= 0 && (p[1].revents & POLLIN)) return false;
    return (p[0].revents & POLLIN) != 0;
  }
}
}  // namespace

namespace {
int validate_hook(VnStream& s) {
  return NetProcess::theNetProcess ? NetProcess::theNetProcess->validate(s, nullptr) : 1;
}
}  // namespace

NetProcess::NetProcess() {
  theNetProcess = this;
  fwork::setValidateHook(validate_hook);
}

NetProcess::~NetProcess() {
  stopSignalThread();
  stopGate();
  for (ListenInfo* l : own_listeners_) delete l;
  delete command_table;
  if (theNetProcess == this) {
    fwork::setValidateHook(nullptr);
    theNetProcess = nullptr;
  }
}

int NetProcess::main(int argc, char** argv) {
  // Before any thread of the program starts: they all inherit the mask.
  blockTakenSignals();
  memreturn::fixThresholds();
  if (argc > 0 && argv[0]) {
    const char* base = std::strrchr(argv[0], '/');
    program_name = base ? base + 1 : argv[0];
  }
  dprintf_set_program(program_name.c_str());
  int rc = serve(argc, argv);
  // A failing end writes out the buffered lines of the categories not logged.
  if (rc != 0 && Printer::defPrinter()) Printer::defPrinter()->dumpLogsToFile();
  return rc;
}

int NetProcess::serve(int argc, char** argv) {
  int rc = initialize(argc, argv);
  if (rc != 0) return rc;
  rc = config();
  if (rc != 0) {
    dprintfx(D_ALWAYS, "%s: configuration failed, exiting.\n", myName());
    return 1;
  }
  startLog();
  startSignalThread();
  set_sigs();
  rc = startThreads();
  startDone();
  if (rc != 0) {
    dprintfx(D_ALWAYS, "%s: unable to start its threads (rc = %d), exiting.\n", myName(), rc);
    requestShutdown(1);
  }
  if (listenerFailed()) {
    // A daemon without one of its ports serves nobody on it: it ends.  The
    // threads of the listeners that could not open have ended: joined.
    std::vector<ListenInfo*> failed;
    {
      std::lock_guard<std::mutex> hold(lock_);
      for (ListenInfo* l : listeners_)
        if (l->open_rc != 0) failed.push_back(l);
    }
    for (ListenInfo* l : failed) l->waitTillInactive();
    if (Printer::defPrinter()) Printer::defPrinter()->dumpLogsToFile();
    std::fflush(nullptr);
    exit(1);
    return 1;
  }
  listen();
  {
    std::unique_lock<std::mutex> hold(lock_);
    cond_.wait(hold, [this] { return shutdown_requested_.load(); });
  }
  endServing();
  wakeUpListenSockets();
  waitForListenSockets();
  stopSignalThread();
  // A daemon whose shutdown sequence waits for this return ends its threads
  // itself, afterwards.
  if (!end_claimed_) endThreads();
  return exit_code;
}

void NetProcess::endOwnThreads(int) {}

namespace {
struct ClosureEntry {
  std::function<void()> fn;
  static void run(void* p) {
    std::unique_ptr<ClosureEntry> e(static_cast<ClosureEntry*>(p));
    e->fn();
  }
};
}  // namespace

bool NetProcess::submitTask(std::function<void()> fn, const char* label, int control) {
  if (NetProcess* p = theNetProcess) return p->tasks_.submit(std::move(fn), label, control);
  auto* e = new ClosureEntry{std::move(fn)};
  if (Thread::start(&ClosureEntry::run, e, control, label) >= 0) return true;
  delete e;
  return false;
}

int NetProcess::startTask(void (*fn)(void*), void* arg, int control, const char* label) {
  if (NetProcess* p = theNetProcess) return p->tasks_.start(fn, arg, control, label);
  return Thread::start(fn, arg, control, label);
}

bool NetProcess::endThreads(int ms) {
  std::lock_guard<std::mutex> once(end_lock_);
  if (end_state_ != 0) return end_state_ > 0;
  requestShutdown(exit_code);
  auto stuck = [&](const std::string& name) {
    dprintfx(D_ALWAYS, "%s: thread %s did not end within %d ms.\n", myName(), name.c_str(), ms);
  };
  endOwnThreads(ms);
  // No new connection, and those being served finish.
  wakeUpListenSockets();
  waitForListenSockets();
  // The one-off work that waits runs; its workers end.
  tasks_.shutdown(ms);
  IntervalTimer::stopAll();
  MachineQueue::stopAll(ms);
  std::vector<std::string> left;
  if (!Thread::joinAll(ms, &left))
    for (const std::string& n : left) stuck(n);
  if (!Timer::stopTimerThread(ms)) stuck("timers");
  if (!ProcessMgr::instance().stopReaper(ms)) stuck("reaper");
  // Run from the signal thread (a hook ends the daemon), main ends it.
  if (!(g_have_signal_thread.load() && pthread_equal(pthread_self(), g_signal_thread))) stopSignalThread();
  left = waitForOtherThreads(ms);
  for (const std::string& n : left) stuck(n);
  end_state_ = left.empty() ? 1 : -1;
  if (left.empty()) dprintfx(D_ALWAYS, "%s: every thread joined.\n", myName());
  return left.empty();
}

void NetProcess::acceptStreamConnection(InetListenInfo* info) { listenerBody(info, true); }
void NetProcess::acceptUnixConnection(UnixListenInfo* info) { listenerBody(info, false); }

void NetProcess::endServing() {}
void NetProcess::startLog() {}

void NetProcess::requestShutdown(int code) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!shutdown_requested_) exit_code = code;
    shutdown_requested_ = true;
  }
  cond_.notify_all();
}

// ---- default hooks ----

int NetProcess::startThreads() {
  if (int port = netprocessStreamPort(); port > 0) {
    auto* info = new InetListenInfo(port, netprocessService(), SockStream);
    own_listeners_.push_back(info);
    startStreamConnectionThread(*info);
  }
  if (int port = netprocessDgramPort(); port > 0) {
    auto* info = new InetListenInfo(port, netprocessService(), SockDgram);
    own_listeners_.push_back(info);
    startDgramConnectionThread(*info);
  }
  if (const char* path = netprocessUnixPath()) {
    auto* info = new UnixListenInfo(path, SockStream);
    own_listeners_.push_back(info);
    startUnixConnectionThread(*info);
  }
  if (const char* path = netprocessUnixDgramPath()) {
    auto* info = new UnixListenInfo(path, SockDgram);
    own_listeners_.push_back(info);
    startUnixDgramConnectThread(*info);
  }
  synchronizeListeners(30000);
  Thread::synchronize();
  return 0;
}

bool NetProcess::listenerFailed() {
  std::lock_guard<std::mutex> hold(lock_);
  bool failed = false;
  for (ListenInfo* l : listeners_)
    if (l->open_rc != 0 && !l->stopping) {
      dprintfx(D_ALWAYS, "%s: cannot listen on %s, exiting.\n", myName(),
               l->_id.empty() ? "its port" : l->_id.c_str());
      failed = true;
    }
  return failed;
}

void NetProcess::listen() {}
void NetProcess::exit(int code) { ::exit(code); }
int NetProcess::initialize(int, char**) {
  initCommandTable();
  return 0;
}
int NetProcess::config() { return 0; }
void NetProcess::set_sigs() { ignoreSignal(SIGPIPE); }
void NetProcess::usage() { dprintfx(D_ALWAYS, "Usage: %s [-f] [-c dir] [-C dir] [-v]\n", myName()); }
int NetProcess::validate(VnStream&, VnSocket*) { return 1; }
int NetProcess::protocol_recovery(NetRecordStream&, InboundProtocol&) { return 0; }
const char* NetProcess::netprocessService() { return nullptr; }
int NetProcess::netprocessStreamPort() { return 0; }
int NetProcess::netprocessDgramPort() { return 0; }
const char* NetProcess::netprocessUnixPath() { return nullptr; }
const char* NetProcess::netprocessUnixDgramPath() { return nullptr; }
const char* NetProcess::myName() { return program_name.empty() ? "vnnetprocess" : program_name.c_str(); }
const char* NetProcess::myDebugName() { return "vnnetprocess_debug"; }
void NetProcess::setMyEffectiveUid(unsigned) {}
void NetProcess::handleOpenReturn(int) {}

void NetProcess::initCommandTable() {
  if (!command_table) command_table = new CommandTable(VN_COMMAND_COUNT);
}

std::vector<ListenInfo*> NetProcess::listenersNow() {
  // A SIGTERM may come while main is still starting the listeners.
  std::lock_guard<std::mutex> hold(lock_);
  return std::vector<ListenInfo*>(listeners_.begin(), listeners_.end());
}

void NetProcess::wakeUpListenSockets() {
  for (ListenInfo* l : listenersNow()) l->wakeUpListenThread();
  {
    std::lock_guard<std::mutex> hold(lock_);
  }
  cond_.notify_all();
}

void NetProcess::waitForListenSockets() {
  // The daemon's shutdown and main may both end the listeners: one does.
  std::lock_guard<std::mutex> one(listeners_end_lock_);
  for (ListenInfo* l : listenersNow()) l->waitTillInactive();
  stopGate();
  // Connections already started finish their transaction (bounded by the
  // streams' time-outs); those still waiting for a thread are closed.
  std::unique_lock<std::mutex> hold(lock_);
  serving_stopped_ = true;
  for (Incoming& in : ready_) ::close(in.fd);
  ready_.clear();
  // Kept connections between two transactions end now.
  while (!idle_kept_.empty()) wakeIdleLocked(*idle_kept_.begin());
  work_.notify_all();
  cond_.wait_for(hold, std::chrono::seconds(60),
                 [this] { return active_connections_ == 0 && workers_ == 0; });
}

// ---- new connections ----

namespace {
long long monotonic_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The most a connection start may take, record marks included.
constexpr size_t kMaxStartBytes = 32 * 1024;

// 1 when `b` begins with one whole record (its last fragment in), 0 when
// more is needed, -1 when it cannot be a connection start.
int whole_record(const std::vector<char>& b) {
  size_t at = 0;
  for (;;) {
    if (b.size() < at + 4) return 0;
    uint32_t mark;
    std::memcpy(&mark, b.data() + at, 4);
    mark = ntohl(mark);
    size_t len = mark & 0x7FFFFFFFu;
    if (len > kMaxStartBytes) return -1;
    at += 4 + len;
    if (at > kMaxStartBytes + 64) return -1;
    if (b.size() < at) return 0;
    if (mark & 0x80000000u) return 1;
  }
}
}  // namespace

void NetProcess::startGate() {
  std::lock_guard<std::mutex> hold(gate_lock_);
  if (gate_started_ || gate_stopping_) return;
  if (::pipe2(gate_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return;
  gate_thread_ = std::thread([this] {
    nameThisThread("gate");
    gateBody();
  });
  gate_started_ = true;
}

void NetProcess::stopGate() {
  {
    std::lock_guard<std::mutex> hold(gate_lock_);
    gate_stopping_ = true;
    if (!gate_started_) return;
    char b = 0;
    (void)::write(gate_pipe_[1], &b, 1);
  }
  if (gate_thread_.joinable()) gate_thread_.join();
  std::lock_guard<std::mutex> hold(gate_lock_);
  for (Incoming& in : gate_new_) ::close(in.fd);
  gate_new_.clear();
  ::close(gate_pipe_[0]);
  ::close(gate_pipe_[1]);
  gate_pipe_[0] = gate_pipe_[1] = -1;
  gate_started_ = false;
}

bool NetProcess::unixPeerAllowed(int fd, ListenInfo* info, const PeerIdentity* proven) {
  auto* un = dynamic_cast<UnixListenInfo*>(info);
  if (!un || !un->peer_allowed) return true;
  VnSocket::PeerCred c;
  if (!VnSocket::peerCred(fd, c)) {
    dprintfx(D_ALWAYS, "%s: Connection on %s refused: the peer's credentials cannot be read.\n", myName(),
             info->_id.c_str());
    return false;
  }
  if (!un->peer_allowed(c.uid, c.gid, c.pid)) {
    dprintfx(D_ALWAYS, "%s: Connection on %s refused: the peer (uid %d, pid %d) may not use this socket.\n",
             myName(), info->_id.c_str(), static_cast<int>(c.uid), static_cast<int>(c.pid));
    return false;
  }
  if (proven && (!proven->authenticated || proven->uid != c.uid)) {
    dprintfx(D_ALWAYS, "%s: Connection on %s refused: the peer (uid %d) proved another identity (uid %d).\n",
             myName(), info->_id.c_str(), static_cast<int>(c.uid), static_cast<int>(proven->uid));
    return false;
  }
  return true;
}

void NetProcess::admit(int fd, ListenInfo* info) {
  if (!unixPeerAllowed(fd, info, nullptr)) {
    ::close(fd);
    return;
  }
  if (info && info->security_method == SEC_SSL) {
    // The handshake comes before any record: the serving thread does it,
    // bounded in time; the gate reads no start here.
    Incoming in;
    in.fd = fd;
    in.info = info;
    handOver(std::move(in));
    return;
  }
  startGate();
  std::lock_guard<std::mutex> hold(gate_lock_);
  if (!gate_started_) {
    ::close(fd);
    return;
  }
  Incoming in;
  in.fd = fd;
  in.info = info;
  in.deadline_ms = monotonic_ms() + kStartMs;
  gate_new_.push_back(std::move(in));
  char b = 1;
  (void)::write(gate_pipe_[1], &b, 1);
}

void NetProcess::readStart(Incoming& in, bool& done, bool& ready) {
  done = ready = false;
  char buf[4096];
  for (;;) {
    size_t room = kMaxStartBytes + 64 - std::min(in.bytes.size(), kMaxStartBytes + 64);
    if (room == 0) break;
    // The connection itself stays blocking: only the gate's reads do not wait.
    ssize_t n = ::recv(in.fd, buf, std::min(room, sizeof buf), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) {
      // Gone, or an error; a peer that sent its request whole and closed
      // its side is still served.
      done = true;
      ready = whole_record(in.bytes) > 0;
      return;
    }
    in.bytes.insert(in.bytes.end(), buf, buf + n);
    // A whole start (or a bad one) needs no further read.
    if (whole_record(in.bytes) != 0) break;
  }
  int whole = whole_record(in.bytes);
  if (whole > 0) ready = true;
  if (whole != 0) done = true;
  else if (in.bytes.size() >= kMaxStartBytes + 64) done = true;
}

void NetProcess::handOver(Incoming&& in) {
  std::unique_lock<std::mutex> hold(lock_);
  if (serving_stopped_ || static_cast<int>(ready_.size()) >= kMaxWaiting) {
    hold.unlock();
    dprintfx(D_FULLDEBUG, "%s: too many connections wait for a thread; one is closed.\n", myName());
    ::close(in.fd);
    return;
  }
  ready_.push_back(std::move(in));
  work_.notify_one();
  // A waiting thread counts as idle until it wakes: a new one is needed
  // while more connections wait than threads do.
  if (static_cast<int>(ready_.size()) <= idle_workers_) return;
  if (workers_ >= kMaxConnections) {
    // The next free thread takes it; a kept connection that waits for its
    // next transaction frees one now.
    if (!idle_kept_.empty()) wakeIdleLocked(*idle_kept_.begin());
    return;
  }
  ++workers_;
  try {
    std::thread([this] {
      nameThisThread("conn");
      workerBody();
    }).detach();
  } catch (const std::exception&) {
    --workers_;
  }
}

void NetProcess::workerBody() {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    if (ready_.empty()) {
      if (serving_stopped_) break;
      ++idle_workers_;
      bool got = work_.wait_for(hold, std::chrono::seconds(30),
                                [this] { return !ready_.empty() || serving_stopped_; });
      --idle_workers_;
      if (!got || ready_.empty()) break;
    }
    Incoming in = std::move(ready_.front());
    ready_.pop_front();
    ++active_connections_;
    hold.unlock();
    serveConnection(in.fd, in.info, std::move(in.bytes));
    hold.lock();
    --active_connections_;
    const bool quiet = active_connections_ == 0;
    // Only the shutdown waits for the served connections to end.
    if (serving_stopped_) cond_.notify_all();
    // Large answers leave the allocator's pools large: after a burst of
    // them (many clients at once), or once the daemon is quiet, that memory
    // goes back to the system.
    hold.unlock();
    memreturn::returnFreed(quiet);
    hold.lock();
  }
  // Notified under the lock: once it is released this thread touches
  // nothing of the process object, which main may then destroy.
  --workers_;
  cond_.notify_all();
}

void NetProcess::gateBody() {
  std::vector<Incoming> starting;
  std::vector<pollfd> fds;
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(gate_lock_);
      if (gate_stopping_) break;
      for (Incoming& in : gate_new_) {
        if (static_cast<int>(starting.size()) >= kMaxStarting) {
          // The oldest start gives way: a peer that cannot send its start
          // at once is the one that holds a place longest.
          dprintfx(D_FULLDEBUG, "%s: too many connections are starting; the oldest is closed.\n",
                   myName());
          ::close(starting.front().fd);
          starting.erase(starting.begin());
        }
        starting.push_back(std::move(in));
      }
      gate_new_.clear();
    }
    long long now = monotonic_ms();
    long long next = now + kStartMs;
    fds.clear();
    fds.push_back({gate_pipe_[0], POLLIN, 0});
    for (Incoming& in : starting) {
      fds.push_back({in.fd, POLLIN, 0});
      next = std::min(next, in.deadline_ms);
    }
    int wait = static_cast<int>(std::max(0LL, next - now));
    int r = ::poll(fds.data(), fds.size(), wait);
    if (r < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      char b[64];
      while (::read(gate_pipe_[0], b, sizeof b) > 0) {
      }
    }
    now = monotonic_ms();
    std::vector<Incoming> keep;
    keep.reserve(starting.size());
    for (size_t i = 0; i < starting.size(); ++i) {
      Incoming& in = starting[i];
      bool done = false, ready = false;
      if (r > 0 && fds[i + 1].revents) readStart(in, done, ready);
      if (ready) {
        handOver(std::move(in));
      } else if (done) {
        ::close(in.fd);
      } else if (now >= in.deadline_ms) {
        dprintfx(D_FULLDEBUG, "%s: a connection on %s sent no whole start within %d ms; closed.\n",
                 myName(), in.info ? in.info->_id.c_str() : "", kStartMs);
        ::close(in.fd);
      } else {
        keep.push_back(std::move(in));
      }
    }
    starting.swap(keep);
  }
  for (Incoming& in : starting) ::close(in.fd);
}

// ---- listeners ----

int NetProcess::startListener(ListenInfo& info, bool inet, bool stream) {
  // Listed and started under the lock: a shutdown that comes meanwhile (a
  // SIGTERM while main still starts the listeners) wakes only listeners
  // whose thread is there; one started after it stops at once.
  std::lock_guard<std::mutex> hold(lock_);
  info.type = stream ? SockStream : SockDgram;
  if (shuttingDown()) info.stopping = true;
  try {
    if (stream)
      info.thread = std::thread([this, &info, inet] {
        nameThisThread("listen");
        if (inet)
          acceptStreamConnection(static_cast<InetListenInfo*>(&info));
        else
          acceptUnixConnection(static_cast<UnixListenInfo*>(&info));
      });
    else
      info.thread = std::thread([this, &info, inet] {
        nameThisThread("listen");
        datagramBody(&info, inet);
      });
  } catch (const std::exception& e) {
    dprintfx(D_ALWAYS, "%s: Unable to allocate thread: %s\n", __PRETTY_FUNCTION__, e.what());
    return -1;
  }
  listeners_.push_back(&info);
  return 0;
}

int NetProcess::startStreamConnectionThread(InetListenInfo& info) { return startListener(info, true, true); }
int NetProcess::startDgramConnectionThread(InetListenInfo& info) { return startListener(info, true, false); }
int NetProcess::startUnixConnectionThread(UnixListenInfo& info) { return startListener(info, false, true); }
int NetProcess::startUnixDgramConnectThread(UnixListenInfo& info) { return startListener(info, false, false); }

int NetProcess::openUnixSocket(UnixListenInfo& info) {
  std::string error;
  info.socket = VnSocket::listenUnix(info.path, SockStream, error, info.mode, info.uid, info.gid);
  if (!info.socket) {
    dprintfx(D_ALWAYS, "%s: cannot listen on %s: %s\n", myName(), info.path.c_str(), error.c_str());
    return -1;
  }
  return 0;
}

int NetProcess::synchronizeListeners(int timeout_ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::unique_lock<std::mutex> hold(lock_);
  return cond_.wait_until(hold, until, [this] {
           for (ListenInfo* l : listeners_)
             if (l->open_rc == -1 && !l->stopping) return false;
           return true;
         })
             ? 1
             : 0;
}

static int open_listener(ListenInfo* info, bool inet, std::string& error) {
  // The listener is named before it opens, so that a failure names it.
  if (info->_id.empty()) {
    if (inet && static_cast<InetListenInfo*>(info)->port > 0)
      info->_id = "port " + std::to_string(static_cast<InetListenInfo*>(info)->port);
    else if (!inet)
      info->_id = "path " + static_cast<UnixListenInfo*>(info)->path;
  }
  if (inet) {
    auto* in = static_cast<InetListenInfo*>(info);
    info->socket = info->type == SockStream ? VnSocket::listenTcp(in->address, in->port, error)
                                            : VnSocket::bindUdp(in->address, in->port, error);
    if (info->socket) in->port = info->socket->localPort();
  } else {
    auto* un = static_cast<UnixListenInfo*>(info);
    info->socket = VnSocket::listenUnix(un->path, info->type, error, un->mode, un->uid, un->gid);
  }
  return info->socket ? 0 : (errno ? -errno : -1);
}

void NetProcess::listenerBody(ListenInfo* info, bool inet) {
  info->thread_id = pthread_self();
  std::string error;
  int rc = open_listener(info, inet, error);
  if (rc != 0)
    dprintfx(D_ALWAYS, "%s: cannot listen on %s: %s\n", myName(), info->_id.c_str(), error.c_str());
  {
    std::lock_guard<std::mutex> hold(lock_);
    info->open_rc = rc;
  }
  handleOpenReturn(rc);
  cond_.notify_all();
  if (rc != 0) return;
  if (info->_id.empty())
    info->_id = inet ? "port " + std::to_string(static_cast<InetListenInfo*>(info)->port)
                     : "path " + static_cast<UnixListenInfo*>(info)->path;
  nameThisThread(inet ? "tcp " + std::to_string(static_cast<InetListenInfo*>(info)->port) : std::string("unix"));
  while (!info->stopping) {
    info->thread_state = 0;
    bool ready = wait_ready(info->socket->fd(), info->wake_pipe[0]);
    info->thread_state = 1;
    if (!ready || info->stopping) break;
    int fd = info->socket->accept();
    if (fd < 0) {
      // Out of descriptors: give the starting connections time to go.
      if (errno == EMFILE || errno == ENFILE) ::poll(nullptr, 0, 50);
      continue;
    }
    admit(fd, info);
  }
  info->socket->close();
}

bool NetProcess::enterIdle(int fd) {
  std::lock_guard<std::mutex> hold(lock_);
  if (serving_stopped_ || shutdown_requested_) return false;
  // Connections wait for a thread and none is free: this one is.
  if (static_cast<int>(ready_.size()) > idle_workers_ && workers_ >= kMaxConnections) return false;
  idle_kept_.insert(fd);
  return true;
}

bool NetProcess::leaveIdle(int fd) {
  std::lock_guard<std::mutex> hold(lock_);
  return idle_kept_.erase(fd) > 0;
}

void NetProcess::wakeIdleLocked(int fd) {
  // Its thread sees the end of the input and closes the connection; the
  // descriptor stays open (and ours) until that thread has left the set.
  (void)::shutdown(fd, SHUT_RD);
  idle_kept_.erase(fd);
}

bool NetProcess::firstUnserved(int command, const std::string& host) {
  std::lock_guard<std::mutex> hold(unserved_lock_);
  if (unserved_.size() >= kMaxUnservedSenders) return false;
  return unserved_.emplace(host, command).second;
}

int NetProcess::runTransaction(int command, VnStream& s, Machine* machine, const PeerIdentity& id) {
  fwork::setLastKnownVersion(machine, id.version);
  s.peerVersion(id.version);
  s.setPeerIdentity(id.user, id.host);
  s.routeFlag(static_cast<unsigned>(command) & 0x00FFFFFFu);
  if (!command_table || !command_table->is_valid(command)) {
    if (firstUnserved(command, id.host))
      dprintfx(D_ALWAYS, "%s: Command %d (%s) from %s is not served here.\n", myName(), command,
               transaction_name(command), id.host.c_str());
    return 0;
  }
  const PeerIdentity* prev_id = fwork::setCurrentIdentity(&id);
  Machine* prev_machine = fwork::setCurrentMachine(machine);
  fwork::transactionBegin();
  int ok = command_table->execute(command, s, machine);
  fwork::loseControl();
  fwork::transactionEnd();
  fwork::setCurrentMachine(prev_machine);
  fwork::setCurrentIdentity(prev_id);
  return ok;
}

void NetProcess::serveConnection(int fd, ListenInfo* info, std::vector<char> start) {
  std::string host = VnSocket::peerHost(fd);
  VnStream* s = VnStream::connected(fd);
  s->preload(std::move(start));
  int command = -1, options = 0;
  PeerIdentity id;
  std::string error;
  if (info->security_method == SEC_SSL) {
    if (cluster_starting_.fetch_add(1) >= kMaxClusterStarting) {
      cluster_starting_.fetch_sub(1);
      dprintfx(D_ALWAYS,
               "%s: Connection from %s on %s closed: %d connections from other clusters are starting already.\n",
               myName(), host.c_str(), info->_id.c_str(), kMaxClusterStarting);
      delete s;
      return;
    }
    // The handshake and the cluster start have kStartMs, as any start.
    const int read_ms = s->timeout();
    s->setTimeout(kStartMs);
    const bool started = startClusterConnection(*s, info, command, id, error);
    cluster_starting_.fetch_sub(1);
    s->setTimeout(read_ms);
    if (!started) {
      dprintfx(D_ALWAYS, "%s: Connection from %s on %s refused: %s\n", myName(), host.c_str(),
               info->_id.c_str(), error.c_str());
      delete s;
      return;
    }
  } else if (!connstart::receive(*s, host, command, id, error, true, &options)) {
    dprintfx(D_ALWAYS, "%s: Connection from %s on %s refused: %s\n", myName(), host.c_str(),
             info->_id.c_str(), error.c_str());
    delete s;
    return;
  }
  if (!unixPeerAllowed(fd, info, &id)) {
    delete s;
    return;
  }
  Machine* machine = fwork::peerMachine(host);
  if (TransActionCounter* c = fwork::transCounter(machine))
    c->incrData(TransActionCounter::TOTAL_CONNECTIONS);
  const int read_ms = s->timeout();
  // The answers to requests that came together go out together.
  s->holdOutputWhileInputWaits(true);
  // Work and answers a transaction left for the end of the window of
  // requests that came together (see AnswerWindow.h).
  auto endWindow = [&] {
    if (fwork::windowCommand() < 0) return;
    const PeerIdentity* prev_id = fwork::setCurrentIdentity(&id);
    Machine* prev_machine = fwork::setCurrentMachine(machine);
    fwork::transactionBegin();
    fwork::endWindow();
    fwork::loseControl();
    fwork::transactionEnd();
    fwork::setCurrentMachine(prev_machine);
    fwork::setCurrentIdentity(prev_id);
  };
  for (int served = 1;; ++served) {
    // A request of another command answers after those that wait.
    if (fwork::windowCommand() >= 0 &&
        (command != fwork::windowCommand() || fwork::windowHeld() >= fwork::kMaxWindow))
      endWindow();
    fwork::openWindow(command);
    const int ran = runTransaction(command, *s, machine, id);
    fwork::noteWindowRequest();
    if (!ran) break;
    if (!(options & connstart::kMoreTransactions) || served >= kMaxTransactionsPerConnection) break;
    // What the transaction left of its input record and of its output goes
    // before the next one starts; the output waits while the next request
    // is here already (see holdOutputWhileInputWaits).
    if (!s->finishInputRecord() || s->failed()) break;
    // Nothing more came: what waits is finished and answered now.
    if (!s->peerStirred()) endWindow();
    if (!s->inputBuffered() && !s->flush()) break;
    if (!enterIdle(fd)) break;
    s->setTimeout(kKeepIdleMs);
    PeerIdentity next;
    const bool started = connstart::receiveNext(*s, id, command, next, options, error);
    const bool kept = leaveIdle(fd);
    s->setTimeout(read_ms);
    if (!started) {
      if (!error.empty())
        dprintfx(D_ALWAYS, "%s: Transaction from %s on %s refused: %s\n", myName(), host.c_str(),
                 info->_id.c_str(), error.c_str());
      break;
    }
    if (!kept) break;  // ended meanwhile: its input is gone
    if (!unixPeerAllowed(fd, info, &next)) break;
    id = next;
  }
  endWindow();
  fwork::closeWindow();
  s->flush();
  delete s;
}

int NetProcess::startClusterConnection(VnStream&, ListenInfo*, int&, PeerIdentity&, std::string& error) {
  error = "this program serves no connection from another cluster";
  return 0;
}

void NetProcess::datagramBody(ListenInfo* info, bool inet) {
  info->thread_id = pthread_self();
  std::string error;
  int rc = open_listener(info, inet, error);
  if (rc != 0)
    dprintfx(D_ALWAYS, "%s: cannot listen on %s: %s\n", myName(), info->_id.c_str(), error.c_str());
  {
    std::lock_guard<std::mutex> hold(lock_);
    info->open_rc = rc;
  }
  handleOpenReturn(rc);
  cond_.notify_all();
  if (rc != 0) return;
  if (info->_id.empty())
    info->_id = inet ? "port " + std::to_string(static_cast<InetListenInfo*>(info)->port)
                     : "path " + static_cast<UnixListenInfo*>(info)->path;
  nameThisThread(inet ? "udp " + std::to_string(static_cast<InetListenInfo*>(info)->port)
                      : std::string("unix dgram"));
  VnStream* s = VnStream::datagramReceiver(info->socket->fd());
  while (!info->stopping) {
    info->thread_state = 0;
    bool ready = wait_ready(info->socket->fd(), info->wake_pipe[0]);
    info->thread_state = 1;
    if (!ready || info->stopping) break;
    if (!s->receiveDatagram()) continue;
    serveDatagram(*s, info, inet ? s->datagramPeerHost() : VnSocket::localHostName());
  }
  delete s;
  info->socket->close();
}

void NetProcess::serveDatagram(VnStream& s, ListenInfo* info, const std::string& host) {
  int command = -1;
  PeerIdentity id;
  std::string error;
  if (!connstart::receive(s, host, command, id, error, false)) {
    dprintfx(D_ALWAYS, "%s: Datagram from %s on %s refused: %s\n", myName(), host.c_str(),
             info->_id.c_str(), error.c_str());
    return;
  }
  runTransaction(command, s, fwork::peerMachine(host), id);
}

// ---- effective user ----

namespace {
std::recursive_mutex g_euid_lock;
thread_local std::vector<uid_t> t_saved_euids;
}  // namespace

int NetProcess::setEuid(unsigned uid) {
  g_euid_lock.lock();
  uid_t before = geteuid();
  if (before != uid) {
    // Only root may become another user: go through root first.
    if (before != 0 && ::seteuid(0) != 0 && uid != getuid()) {
      g_euid_lock.unlock();
      return -1;
    }
    if (::seteuid(uid) != 0) {
      int e = errno;
      if (geteuid() != before) (void)::seteuid(before);
      g_euid_lock.unlock();
      errno = e;
      return -1;
    }
  }
  t_saved_euids.push_back(before);
  return 0;
}

int NetProcess::unsetEuid() {
  if (t_saved_euids.empty()) return -1;
  uid_t before = t_saved_euids.back();
  t_saved_euids.pop_back();
  int rc = 0;
  if (geteuid() != before) {
    if (geteuid() != 0) (void)::seteuid(0);
    rc = ::seteuid(before) == 0 ? 0 : -1;
  }
  g_euid_lock.unlock();
  return rc;
}

int NetProcess::daemon_running(int port) {
  std::string error;
  int fd = VnSocket::connectTcp("127.0.0.1", port, 2000, error);
  if (fd < 0) return 0;
  ::close(fd);
  return 1;
}

// ---- signals ----

void NetProcess::blockTakenSignals() {
  sigset_t set = takenSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signals_blocked_ = true;
}

void NetProcess::startSignalThread() {
  if (signal_thread_started_ || !signals_blocked_) return;
  signal_stop_ = false;
  signal_thread_ = std::thread([this] { signalBody(); });
  g_signal_thread = signal_thread_.native_handle();
  // Named, for ps and the tests: its sigwait unblocks the signals it waits for.
  pthread_setname_np(g_signal_thread, "signals");
  g_have_signal_thread = true;
  signal_thread_started_ = true;
}

void NetProcess::stopSignalThread() {
  std::lock_guard<std::mutex> one(signal_stop_lock_);
  if (!signal_thread_started_) return;
  signal_thread_started_ = false;
  if (signal_thread_.get_id() == std::this_thread::get_id()) {
    // A hook ends the program from the signal thread itself.
    signal_stop_ = true;
    signal_thread_.detach();
    return;
  }
  signal_stop_ = true;
  pthread_kill(signal_thread_.native_handle(), stopSignal());
  signal_thread_.join();
  g_have_signal_thread = false;
}

void NetProcess::signalBody() {
  const sigset_t set = takenSet();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == stopSignal()) {
      if (signal_stop_) return;
      continue;
    }
    bool registered, held = false;
    {
      std::lock_guard<std::mutex> hold(lock_);
      registered = registered_signals_.count(sig) != 0;
      // A reconfiguration waits for the start to be over: startThreads
      // reads what it changes.
      if (registered && sig == SIGHUP && !started_) held = hup_held_ = true;
    }
    if (held) continue;
    if (registered)
      dispatchSignal(sig);
    else
      takeDefaultAction(sig);
  }
}

// A signal the daemon did not register gets what it would have got without
// the signal thread: its action in force (mostly the default one, ending or
// stopping the process), on this thread.
void NetProcess::takeDefaultAction(int sig) {
  // A signal whose handler only passes it on to this thread has no action
  // of its own to take.
  struct sigaction now {};
  if (sigaction(sig, nullptr, &now) == 0 && !(now.sa_flags & SA_SIGINFO) &&
      now.sa_handler == on_signal)
    return;
  sigset_t one, old;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, &old);
  pthread_kill(pthread_self(), sig);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void NetProcess::startDone() {
  bool held;
  {
    std::lock_guard<std::mutex> hold(lock_);
    started_ = true;
    held = hup_held_;
    hup_held_ = false;
  }
  if (held && signal_thread_started_) pthread_kill(signal_thread_.native_handle(), SIGHUP);
}

void NetProcess::registerSignal(int sig) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    registered_signals_.insert(sig);
  }
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(sig, &sa, nullptr);
}

void NetProcess::register_signal_handler(int sig, void (*fn)(int)) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    signal_callbacks_[sig] = fn;
  }
  registerSignal(sig);
}

void NetProcess::ignoreSignal(int sig) { ::signal(sig, SIG_IGN); }

void NetProcess::dispatchSignal(int sig) {
  void (*fn)(int) = nullptr;
  {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = signal_callbacks_.find(sig);
    if (it != signal_callbacks_.end()) fn = it->second;
  }
  if (fn) fn(sig);
}
