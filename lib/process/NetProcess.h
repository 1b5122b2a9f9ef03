// NetProcess: the skeleton every daemon runs on.
// Input:  argc/argv; the daemon's hooks (a VnNetProcess subclass).
// Action: main calls initialize (options, command table), config, set_sigs and
//         startThreads in that order, then serves its listeners until
//         shutdown() is asked for; then it wakes the listeners, waits for
//         them and for the connections they serve, and answers the exit code;
//         a non-zero one first writes out the log buffer (the lines of the
//         debug categories not logged).
//         Listeners: TCP stream, UDP datagram, Unix stream and Unix datagram;
//         each connection's start (command number, version, credential) is
//         checked, its peer machine found, and the command table's run
//         function called under the configuration lock (read).
//         A new stream connection costs no thread until its whole start
//         record is in: one thread gathers the starts of all new
//         connections (at most kMaxStarting at once, the oldest closed for a
//         newer one; each within kStartMs in all, however it drips), and a
//         pool of at most kMaxConnections threads serves the connections
//         whose start is in.  A connection whose start offers further
//         transactions keeps its thread after each one: it waits up to
//         kKeepIdleMs for the next start (then closes), serves at most
//         kMaxTransactionsPerConnection, and gives way at once when
//         connections wait for a thread that none is free to take, and at
//         shutdown.  Signals are
//         turned into calls of the handleSig* hooks on a thread of their own:
//         main blocks them before any thread starts, and that thread takes
//         them with sigwait (a SIGHUP that comes before startThreads has
//         returned waits for it).  A signal taken but not registered gets
//         its action in force, mostly the default one.
// Caveat: one NetProcess per program.  A connection whose credential does
//         not check is closed unanswered.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/util/String.h"
#include "lib/net/ListenInfo.h"
#include "lib/thread/ControlLock.h"
#include "lib/thread/TaskPool.h"

class CommandTable;
class VnStream;
class VnSocket;
class NetRecordStream;
class InboundProtocol;
class Machine;

class NetProcess {
 public:
  // Connections served at the same time, connections whose start is being
  // gathered, connections waiting for a serving thread, and the time a
  // connection has to send its whole start record.
  static constexpr int kMaxConnections = 256;
  static constexpr int kMaxStarting = 128;
  static constexpr int kMaxWaiting = 1024;
  static constexpr int kStartMs = 10000;
  // Connections from other clusters in their TLS handshake and cluster
  // start at the same time (each holds a serving thread for at most
  // kStartMs); more are closed at once.
  static constexpr int kMaxClusterStarting = 16;
  // How long a connection that offered more transactions may stay quiet
  // between two, and how many one connection may carry.
  static constexpr int kKeepIdleMs = 5000;
  static constexpr int kMaxTransactionsPerConnection = 4096;

  NetProcess();
  virtual ~NetProcess();
  NetProcess(const NetProcess&) = delete;
  NetProcess& operator=(const NetProcess&) = delete;

  virtual int main(int argc, char** argv);
  // The serving loop of a stream listener (TCP or Unix), run on the
  // listener's thread: opens the socket, reports it, accepts until woken.
  virtual void acceptStreamConnection(InetListenInfo* info);
  virtual void acceptUnixConnection(UnixListenInfo* info);
  virtual int startThreads();
  virtual void listen();
  virtual void exit(int code);
  virtual int initialize(int argc, char** argv);
  virtual int config();
  virtual void set_sigs();
  virtual void usage();
  // Asked by the inbound driver before a transaction that its filter let
  // through runs; 0 refuses it, and the transaction's validateFailure
  // answers instead (the socket argument is null).
  virtual int validate(VnStream& stream, VnSocket* socket);
  virtual int protocol_recovery(NetRecordStream& stream, InboundProtocol& protocol);
  virtual const char* netprocessService();
  virtual int netprocessStreamPort();
  virtual int netprocessDgramPort();
  virtual const char* netprocessUnixPath();
  virtual const char* netprocessUnixDgramPath();
  virtual void wakeUpListenSockets();
  virtual void waitForListenSockets();
  virtual const char* myName();
  virtual const char* myDebugName();
  virtual void setMyEffectiveUid(unsigned uid);
  virtual void handleOpenReturn(int rc);
  virtual void initCommandTable();

  // --- listeners ---
  // Each starts a thread that opens the socket, calls handleOpenReturn once
  // and serves.  The info stays the caller's and must outlive the listener;
  // 0 when the thread started.
  int startStreamConnectionThread(InetListenInfo& info);
  int startDgramConnectionThread(InetListenInfo& info);
  int startUnixConnectionThread(UnixListenInfo& info);
  int startUnixDgramConnectThread(UnixListenInfo& info);
  int enableStreamConnection(InetListenInfo* info) { return startStreamConnectionThread(*info); }
  int enableUnixConnection(UnixListenInfo& info) { return startUnixConnectionThread(info); }
  // A raw listening Unix stream socket that no command table serves; the
  // caller accepts on info.socket.  0 when listening.
  int openUnixSocket(UnixListenInfo& info);
  // Waits until every listener started so far has opened (or failed), at
  // most `timeout_ms`; 1 when all have.
  int synchronizeListeners(int timeout_ms);
  // Whether a listener could not open (each is logged by its name).
  bool listenerFailed();

  // --- signals ---
  // Routes `sig` to its handleSig* hook on the signal thread.
  void registerSignal(int sig);
  // Runs `fn(sig)` on the signal thread when `sig` arrives.
  void register_signal_handler(int sig, void (*fn)(int));
  void ignoreSignal(int sig);

  // --- effective user ---
  // Switches the process's effective user id for one operation; unsetEuid
  // puts the previous one back.  A process-wide lock is held from setEuid to
  // its unsetEuid, so switched sections of different threads never overlap.
  // 0 on success, -1 (errno set) when the switch failed (the lock is then
  // not held).
  static int setEuid(unsigned uid);
  static int unsetEuid();

  // Non-zero when some process already serves `port` on this machine.
  static int daemon_running(int port);

  // --- the end ---
  // Asks main to end its serving; callable from any thread.  Answers at once.
  void requestShutdown(int code = 0);
  bool shuttingDown() const { return shutdown_requested_.load(); }
  // How long the end of the program waits for each kind of thread.
  static constexpr int kJoinMs = 20000;
  // The orderly end of the program's threads, from the thread that ends the
  // program (the daemon's shutdown sequence, or main): serving stops, the
  // listeners, the gate and the serving threads end, the task pool runs
  // what waits and its workers are joined, the interval timers, the
  // machine queues, the threads of Thread::start, the timer thread, the
  // reaper and the signal thread end; then it waits until no thread but
  // the caller and main is left.  Each kind is waited for at most `ms`; a
  // thread still there is logged by its name.  Logs "%s: every thread
  // joined." when none is left; answers whether none is.  Runs once; a
  // later call answers the first one's result.
  bool endThreads(int ms = kJoinMs);
  // Called by a daemon's shutdown sequence that ends the program itself
  // (and calls endThreads) once main has returned from its serving: main
  // then leaves the threads to it.
  void claimEnd() { end_claimed_ = true; }
  // The daemon's pool for one-off work (removals, completions, preserved
  // steps, reference drops): see lib/thread/TaskPool.h.
  TaskPool& tasks() { return tasks_; }
  // Thread::start's form for one-off work: queued on the program's task
  // pool (a thread of its own, through Thread::start, where the program has
  // no net process); 0 or more when queued, a negative code when refused.
  static int startTask(void (*fn)(void*), void* arg, int control, const char* label);
  // The same for a closure: true when queued (or started), false when
  // refused (logged).
  static bool submitTask(std::function<void()> fn, const char* label, int control = 0);

  CommandTable* command_table = nullptr;
  string program_name;
  int exit_code = 0;

  static NetProcess* theNetProcess;

 protected:
  // Serves one accepted stream connection whose start record `start`
  // (and what came with it) was read already, on a serving thread.
  void serveConnection(int fd, ListenInfo* info, std::vector<char> start);
  // Runs one transaction whose start was read on `s` (the command table,
  // under the peer's identity); 1 when it ended well and the stream holds
  // its socket.
  int runTransaction(int command, VnStream& s, Machine* machine, const PeerIdentity& id);
  // The start of a connection on a TLS listener (security method SEC_SSL):
  // the handshake, then the cluster start record; 1 with `command` and the
  // peer cluster's `id`, 0 with `error` (the connection is then closed).
  // Here no program serves TLS: refused.
  virtual int startClusterConnection(VnStream& s, ListenInfo* info, int& command, PeerIdentity& id,
                                     std::string& error);
  // Serves one received datagram stream.
  void serveDatagram(VnStream& s, ListenInfo* info, const std::string& host);
  virtual void dispatchSignal(int sig);
  // Called by main after serving ends, before the listeners are woken:
  // waits for running transactions to finish.
  virtual void endServing();
  // Called by main after config: opens the program's log when the daemon has
  // not done so itself.
  virtual void startLog();

  std::list<ListenInfo*> listeners_;  // under lock_
  std::vector<ListenInfo*> listenersNow();
  std::list<ListenInfo*> own_listeners_;  // made by startThreads, deleted here

 private:
  // main without its end: the start, the serving and the shutdown.
  int serve(int argc, char** argv);
  void listenerBody(ListenInfo* info, bool inet);
  void datagramBody(ListenInfo* info, bool inet);
  void blockTakenSignals();
  void startSignalThread();
  void stopSignalThread();
  void signalBody();
  void takeDefaultAction(int sig);
  // Called by main once startThreads has returned.
  void startDone();
  int startListener(ListenInfo& info, bool inet, bool stream);

  // A connection on its way in.
  struct Incoming {
    int fd = -1;
    ListenInfo* info = nullptr;
    long long deadline_ms = 0;
    std::vector<char> bytes;
  };
  void startGate();
  void stopGate();
  void gateBody();
  void admit(int fd, ListenInfo* info);
  // The listener's peer rule (Unix sockets that have one) for connection
  // `fd`; with `proven`, also that the proven sender is the connecting uid.
  bool unixPeerAllowed(int fd, ListenInfo* info, const PeerIdentity* proven);
  void readStart(Incoming& in, bool& done, bool& ready);
  void handOver(Incoming&& in);
  void workerBody();
  // A kept connection's thread between two transactions: enterIdle answers
  // false when the connection is to end instead (shutdown, or threads
  // wanted elsewhere); leaveIdle false when it was ended meanwhile.
  bool enterIdle(int fd);
  bool leaveIdle(int fd);
  // Ends the wait of one idle kept connection (under lock_).
  void wakeIdleLocked(int fd);

  // Whether a command this daemon does not serve is the first of its kind
  // from `host`: each sender's is logged once, and no more than
  // kMaxUnservedSenders pairs are remembered (past them, none is logged).
  bool firstUnserved(int command, const std::string& host);
  static constexpr size_t kMaxUnservedSenders = 4096;
  std::mutex unserved_lock_;
  std::set<std::pair<std::string, int>> unserved_;  // under unserved_lock_

  std::mutex lock_;
  std::condition_variable cond_;
  int active_connections_ = 0;
  std::atomic<int> cluster_starting_{0};
  // The gathering thread and what it is handed.
  std::mutex gate_lock_;
  std::vector<Incoming> gate_new_;
  int gate_pipe_[2] = {-1, -1};
  std::thread gate_thread_;
  bool gate_started_ = false;
  bool gate_stopping_ = false;
  // Connections whose start is in, and the serving threads (under lock_).
  std::deque<Incoming> ready_;
  int workers_ = 0;
  int idle_workers_ = 0;
  // Kept connections waiting for their next transaction (under lock_).
  std::set<int> idle_kept_;
  bool serving_stopped_ = false;
  std::condition_variable work_;
  std::atomic<bool> shutdown_requested_{false};
  std::map<int, void (*)(int)> signal_callbacks_;
  std::set<int> registered_signals_;  // under lock_
  bool started_ = false;              // under lock_: startThreads returned
  bool hup_held_ = false;             // under lock_: a SIGHUP waits for it
  std::thread signal_thread_;
  bool signal_thread_started_ = false;
  bool signals_blocked_ = false;
  std::atomic<bool> signal_stop_{false};
  std::mutex signal_stop_lock_;  // one thread ends the signal thread
  std::mutex listeners_end_lock_;  // one thread waits for the listeners
  std::mutex end_lock_;            // endThreads runs once
  int end_state_ = 0;              // under end_lock_: 0 not yet, 1 all ended, -1 some left
  std::atomic<bool> end_claimed_{false};
  TaskPool tasks_{"tasks"};

 protected:
  // Called first by endThreads: the daemon ends (and joins) threads of its
  // own, each within `ms`, logging one that does not end by its name.
  virtual void endOwnThreads(int ms);
};
