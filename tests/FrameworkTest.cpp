// Cross-program tests of the daemon framework: the sample daemon on the
// net-process skeleton, talked to by vnpeer over loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/net/ConnectionStart.h"
#include "lib/process/NetProcess.h"
#include "lib/net/VnSocket.h"
#include "lib/trans/MachineQueue.h"
#include "tests/harness/Harness.h"

using harness::Process;
using harness::TempDir;

namespace {

class Framework : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(harness::mungeRunning())
        << "munged does not answer on this machine; start it (scripts/env-setup)";
  }

  // Starts a sample daemon; answers its port.
  int startDaemon(Process& p, const std::string& log, const std::string& name = "root",
                  const std::string& address = "127.0.0.1", int port = 0,
                  const std::string& unix_path = "", const std::string& debug = "0x08",
                  const std::vector<std::string>& more = {}) {
    if (port == 0) port = harness::freePort(address);
    std::vector<std::string> argv = {harness::program("vn_sample_daemon"), "-f", "-p",
                                     std::to_string(port), "-a", address, "-n", name, "-L", log,
                                     "-D", debug};
    if (!unix_path.empty()) {
      argv.push_back("-u");
      argv.push_back(unix_path);
    }
    argv.insert(argv.end(), more.begin(), more.end());
    p = Process(argv, log + ".out");
    EXPECT_TRUE(harness::waitForPort(address, port)) << "the sample daemon did not answer";
    return port;
  }

  // vnpeer send; answers the exit code, `out` its output.
  int send(std::vector<std::string> args, std::string& out) {
    args.insert(args.begin(), {harness::program("vnpeer"), "send"});
    return harness::run(args, out);
  }

  TempDir dir;
};

size_t pos(const std::string& text, const std::string& what) {
  size_t p = text.find(what);
  return p == std::string::npos ? text.size() + 1 : p;
}

}  // namespace

TEST_F(Framework, HooksRunInOrderAndSigtermEndsInOrder) {
  Process d;
  std::string log = dir.file("log/sample.log");
  startDaemon(d, log);
  d.signal(SIGHUP);
  ASSERT_TRUE(harness::waitFor([&] { return harness::fileContains(log, "HOOK handleSighup"); }));
  d.signal(SIGTERM);
  int st = d.wait(20000);
  ASSERT_NE(st, -1) << "the daemon did not end on SIGTERM";
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  std::string text = harness::readFile(log);
  const char* order[] = {"HOOK initialize", "HOOK config",       "HOOK set_sigs",
                         "HOOK startThreads", "HOOK handleSighup", "HOOK config",
                         "HOOK handleSigterm", "HOOK exit"};
  size_t at = 0;
  for (const char* hook : order) {
    at = text.find(hook, at);
    ASSERT_NE(at, std::string::npos) << hook << " missing or out of order:\n" << text;
    ++at;
  }
}

// The daemon's signals reach its signal thread alone: every other thread of
// the running daemon (main, listeners, connections, timers) has them
// blocked (the signal thread's sigwait unblocks them while it waits).  One
// it did not register (SIGUSR1) still ends it as it would without the
// signal thread.
TEST_F(Framework, SignalsAreBlockedInEveryThreadAndAnUnregisteredOneEndsTheDaemon) {
  Process d;
  std::string log = dir.file("log/sample.log");
  startDaemon(d, log);
  const std::string tasks = "/proc/" + std::to_string(d.pid()) + "/task";
  int threads = 0, signal_threads = 0;
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    std::string status = harness::readFile(task.path().string() + "/status");
    size_t at = status.find("SigBlk:");
    if (status.empty() || at == std::string::npos) continue;  // the thread ended meanwhile
    if (harness::readFile(task.path().string() + "/comm") == "signals\n") {
      ++signal_threads;
      continue;
    }
    unsigned long long blocked = std::stoull(status.substr(at + 7), nullptr, 16);
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGCHLD})
      EXPECT_TRUE(blocked & (1ULL << (sig - 1))) << "signal " << sig << " reaches " << task.path();
    ++threads;
  }
  EXPECT_EQ(signal_threads, 1);
  EXPECT_GE(threads, 2);  // main and the listener
  d.signal(SIGUSR1);
  int st = d.wait(20000);
  ASSERT_NE(st, -1) << "the daemon did not end on SIGUSR1";
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGUSR1) << st;
}

// A daemon the test kit starts has a process group of its own: a signal it
// sends to its own group (kill(0, ...)) reaches neither the test nor the
// test run above it.
TEST_F(Framework, ADaemonTheKitStartsHasAProcessGroupOfItsOwn) {
  Process d;
  startDaemon(d, dir.file("log/sample.log"));
  ASSERT_TRUE(d.running());
  EXPECT_EQ(::getpgid(d.pid()), d.pid());
  EXPECT_NE(::getpgid(d.pid()), ::getpgrp());
}

TEST_F(Framework, VersionOptionWritesOneLineAndEnds) {
  std::string out;
  EXPECT_EQ(harness::run({harness::program("vn_sample_daemon"), "-v"}, out), 0);
  EXPECT_EQ(out.rfind("vn_sample_daemon ", 0), 0u) << out;
  EXPECT_NE(out.find("  231\n"), std::string::npos) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

TEST_F(Framework, ServesTcpAndUnixThroughTheCommandDriver) {
  Process d;
  std::string sock = dir.file("comm/sample.sock");
  int port = startDaemon(d, dir.file("log/sample.log"), "root", "127.0.0.1", 0, sock);
  ASSERT_TRUE(harness::waitForUnixSocket(sock));
  const std::string user = connstart::processUser();
  for (const std::vector<std::string>& where :
       {std::vector<std::string>{"-p", std::to_string(port)}, std::vector<std::string>{"-u", sock}}) {
    std::string out;
    std::vector<std::string> args = where;
    args.insert(args.end(), {"75", "i:41", "s:hello", "eor", "?i", "skip", "?s", "?s", "?u"});
    ASSERT_EQ(send(args, out), 0) << out;
    EXPECT_EQ(out, "int 42\nstring " + user + "\nstring " + VnSocket::localHostName() +
                       "\nunsigned 75\n");
  }
}

TEST_F(Framework, RefusedAndFailedTransactionsAreCountedForThePeer) {
  Process d;
  std::string log = dir.file("log/sample.log");
  int port = startDaemon(d, log);
  std::string p = std::to_string(port), out;
  ASSERT_EQ(send({"-p", p, "75", "i:1", "s:x", "eor", "?i"}, out), 0) << out;
  // Refused by its filter: no answer.
  EXPECT_EQ(send({"-p", p, "45", "i:1", "eor", "?i"}, out), 3) << out;
  // Fails in its work: no answer.
  EXPECT_EQ(send({"-p", p, "55", "i:1", "eor", "?i"}, out), 3) << out;
  ASSERT_EQ(send({"-p", p, "13", "s:" + VnSocket::localHostName(), "eor", "?i", "?i"}, out), 0);
  // Ping, refused, failed, and the counter query itself; one failure.
  EXPECT_EQ(out, "int 4\nint 1\n");
  EXPECT_EQ(harness::countLines(log, "vn_sample_daemon: Filter prevented transaction from executing."), 1);
  EXPECT_FALSE(harness::fileContains(log, "REFUSED COMMAND RAN"));
}

TEST_F(Framework, ConnectionsWithoutAValidCredentialAreRefused) {
  Process d;
  std::string log = dir.file("log/sample.log");
  int port = startDaemon(d, log);
  std::string p = std::to_string(port), out;
  struct Case {
    const char* what;
    std::vector<std::string> flags;
    std::string logged;
  } cases[] = {
      {"credential that does not decode", {"--bad-credential"}, "credential refused (invalid credential)"},
      {"credential of another user than claimed", {"--claim-user", "nobody"}, "claims to be nobody"},
      {"no connection start at all", {"--no-start"}, "refused"},
      // vnpeer ends the first exchange before the second connection starts:
      // the first is served, the second refused as a replay.
      {"credential used twice", {"--replay"}, "credential refused (replayed credential)"},
      // A credential captured on its way to another machine, or to another
      // daemon of this one, is good there only.
      {"credential made for another machine", {"--made-for", "127.0.0.9:" + p},
       "credential refused (made for another destination): credential for inet:127.0.0.9:" + p},
      {"credential made for another port", {"--made-for", "127.0.0.1:" + std::to_string(port + 1)},
       "credential refused (made for another destination): credential for inet:127.0.0.1:" +
           std::to_string(port + 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = c.flags;
    args.insert(args.end(), {"-p", p, "75", "i:1", "s:x", "eor", "?i"});
    EXPECT_EQ(send(args, out), 3) << out;
    EXPECT_TRUE(harness::waitFor([&] { return harness::fileContains(log, c.logged); }, 10000))
        << harness::readFile(log);
  }
  // Only the replay's first, honest exchange got through.
  EXPECT_EQ(harness::countLines(log, "PING 1 x"), 1);
  // The daemon still serves an honest peer.
  EXPECT_EQ(send({"-p", p, "75", "i:5", "s:ok", "eor", "?i"}, out), 0);
  EXPECT_EQ(out, "int 6\n");
}

TEST_F(Framework, AFailingEndWritesOutTheLogBuffer) {
  struct Case {
    const char* what;
    int code;
    bool dumped;
  } cases[] = {{"a clean end keeps the buffer to itself", 0, false},
               {"a failing end writes it to the log", 3, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Process d;
    std::string log = dir.file("log/buffer" + std::to_string(c.code) + ".log"), out;
    // D_ROUTE (0x400) is not logged: its lines go to the buffer.
    int port = startDaemon(d, log, "root", "127.0.0.1", 0, "", "0x08",
                           {"-B", "4096", "-E", std::to_string(c.code)});
    ASSERT_EQ(send({"-p", std::to_string(port), "75", "i:5", "s:kept", "eor", "?i"}, out), 0);
    EXPECT_FALSE(harness::fileContains(log, "PING DETAIL"));
    d.signal(SIGTERM);
    int st = d.wait(20000);
    ASSERT_NE(st, -1) << "the daemon did not end on SIGTERM";
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == c.code);
    std::string text = harness::readFile(log);
    EXPECT_EQ(text.find("=== buffered log lines follow ===") != std::string::npos, c.dumped) << text;
    EXPECT_EQ(text.find("PING DETAIL 5 kept") != std::string::npos, c.dumped) << text;
  }
}

TEST_F(Framework, OutboundIsRetriedAndDeliveredInOrderWhenThePeerComesUp) {
  Process d;
  std::string log = dir.file("log/sample.log");
  int port = startDaemon(d, log, "root", "127.0.0.1", 0, "", "0x48");
  int peer_port = harness::freePort();
  std::string out;
  ASSERT_EQ(send({"-p", std::to_string(port), "79", "s:127.0.0.1", "i:" + std::to_string(peer_port),
                  "i:5", "i:-1", "eor", "?i"},
                 out),
            0);
  EXPECT_EQ(out, "int 5\n");
  // The queue fails its first attempts: nothing listens yet.
  std::string script = dir.file("peer.script"), peer_log = dir.file("log/peer.log");
  {
    FILE* f = std::fopen(script.c_str(), "w");
    std::fputs("28: ?i ?s i:1 eor\n", f);
    std::fclose(f);
  }
  ASSERT_TRUE(harness::waitFor([&] {
    return harness::countLines(log, "connect to 127.0.0.1:" + std::to_string(peer_port)) >= 2;
  })) << harness::readFile(log);
  Process peer({harness::program("vnpeer"), "listen", "-a", "127.0.0.1", "-p",
                std::to_string(peer_port), "-s", script, "-l", peer_log},
               peer_log + ".out");
  ASSERT_TRUE(harness::waitFor([&] { return harness::countLines(peer_log, "END command=28") == 5; }))
      << harness::readFile(peer_log);
  std::string text = harness::readFile(peer_log);
  size_t last = 0;
  for (int v = 1; v <= 5; ++v) {
    size_t at = text.find("RECV int " + std::to_string(v) + "\n");
    ASSERT_NE(at, std::string::npos) << v;
    EXPECT_GE(at, last) << "notice " << v << " out of order";
    last = at;
  }
  EXPECT_EQ(harness::countLines(peer_log, "REFUSED"), 0);
}

TEST_F(Framework, OutboundWhoseRetryBudgetEndsIsDequeuedAfterItsFallback) {
  Process d;
  std::string log = dir.file("log/sample.log");
  int port = startDaemon(d, log);
  int peer_port = harness::freePort();
  std::string out;
  ASSERT_EQ(send({"-p", std::to_string(port), "79", "s:127.0.0.1", "i:" + std::to_string(peer_port),
                  "i:2", "i:2", "eor", "?i"},
                 out),
            0);
  ASSERT_TRUE(harness::waitFor([&] { return harness::fileContains(log, "NOTICE 2 dequeued"); }))
      << harness::readFile(log);
  std::string text = harness::readFile(log);
  for (int v = 1; v <= 2; ++v) {
    std::string gave = "NOTICE " + std::to_string(v) + " to 127.0.0.1 given up after 3 attempts; fallback done";
    std::string deq = "NOTICE " + std::to_string(v) + " dequeued";
    EXPECT_LT(pos(text, gave), pos(text, deq)) << text;
  }
  // A peer that comes up later sees only what was queued after it.
  std::string script = dir.file("peer.script"), peer_log = dir.file("log/peer.log");
  {
    FILE* f = std::fopen(script.c_str(), "w");
    std::fputs("28: ?i ?s i:1 eor\n", f);
    std::fclose(f);
  }
  Process peer({harness::program("vnpeer"), "listen", "-a", "127.0.0.1", "-p",
                std::to_string(peer_port), "-s", script, "-l", peer_log},
               peer_log + ".out");
  ASSERT_TRUE(harness::waitForPort("127.0.0.1", peer_port));
  ASSERT_EQ(send({"-p", std::to_string(port), "79", "s:127.0.0.1", "i:" + std::to_string(peer_port),
                  "i:1", "i:2", "eor", "?i"},
                 out),
            0);
  ASSERT_TRUE(harness::waitFor([&] { return harness::countLines(peer_log, "END command=28") >= 1; }));
  EXPECT_EQ(harness::countLines(peer_log, "RECV int "), 1);
}

// A peer that offers more transactions runs them one after another on its
// connection, each answered; a further one naming another user than the
// connection proved is refused, and so is one after the connection stayed
// idle past the daemon's bound.
TEST_F(Framework, AConnectionCarriesFurtherTransactionsOfItsUserUntilItIdles) {
  Process d;
  std::string log = dir.file("log/sample.log");
  int port = startDaemon(d, log);
  std::string p = std::to_string(port), out;
  const std::string user = connstart::processUser();
  ASSERT_EQ(send({"-p", p, "75", "i:1", "s:a", "eor", "?i", "skip", "?s", "next:75", "i:2", "s:b", "eor", "?i",
                  "skip", "?s", "next:13", "s:" + VnSocket::localHostName(), "eor", "?i", "?i"},
                 out),
            0)
      << out;
  // Both pings answered as the connection's user's, and counted as the
  // peer's transactions.
  EXPECT_EQ(out, "int 2\nstring " + user + "\nint 3\nstring " + user + "\nint 3\nint 0\n");
  EXPECT_EQ(harness::countLines(log, "PING 1 a"), 1);
  EXPECT_EQ(harness::countLines(log, "PING 2 b"), 1);
  struct Case {
    const char* what;
    std::vector<std::string> between;  // steps before the further transaction
    std::string next;
    std::string logged;
  } cases[] = {
      {"another user", {}, "next:75:nobody",
       "refused: the next transaction names another user than the connection's"},
      {"idle past the bound", {"sleep:" + std::to_string(NetProcess::kKeepIdleMs + 1000)}, "next:75", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"-p", p, "75", "i:10", "s:first", "eor", "?i", "skip", "?s"};
    args.insert(args.end(), c.between.begin(), c.between.end());
    args.insert(args.end(), {c.next, "i:20", "s:second", "eor", "?i"});
    EXPECT_EQ(send(args, out), 3) << out;
    EXPECT_EQ(out.rfind("int 11\n", 0), 0u) << out;
    if (!c.logged.empty()) {
      EXPECT_TRUE(harness::waitFor([&] { return harness::fileContains(log, c.logged); }, 10000))
          << harness::readFile(log);
    }
  }
  EXPECT_EQ(harness::countLines(log, "PING 20 second"), 0);
}

// Notices share the queue's connection: all of them run on one, and when
// the peer goes and another takes its port, the kept connection is replaced
// without costing any notice an attempt (their budget is none).
TEST_F(Framework, OutboundThatSharesRunsOnOneConnectionAndOutlivesItsPeer) {
  Process d;
  std::string log = dir.file("log/sample.log");
  int port = startDaemon(d, log);
  int peer_port = harness::freePort();
  std::string script = dir.file("peer.script"), peer_log = dir.file("log/peer.log");
  {
    FILE* f = std::fopen(script.c_str(), "w");
    std::fputs("28: ?i ?s i:1 eor\n", f);
    std::fclose(f);
  }
  auto startPeer = [&](const std::string& plog) {
    Process peer({harness::program("vnpeer"), "listen", "-a", "127.0.0.1", "-p", std::to_string(peer_port), "-s",
                  script, "-l", plog},
                 plog + ".out");
    EXPECT_TRUE(harness::waitForPort("127.0.0.1", peer_port));
    return peer;
  };
  auto queue = [&](int count) {
    std::string out;
    ASSERT_EQ(send({"-p", std::to_string(port), "79", "s:127.0.0.1", "i:" + std::to_string(peer_port),
                    "i:" + std::to_string(count), "i:0", "eor", "?i"},
                   out),
              0);
  };
  {
    Process peer = startPeer(peer_log);
    queue(5);
    ASSERT_TRUE(harness::waitFor([&] { return harness::countLines(peer_log, "END command=28") == 5; }))
        << harness::readFile(peer_log);
    EXPECT_EQ(harness::countLines(peer_log, "(kept connection)"), 4) << harness::readFile(peer_log);
    peer.signal(SIGTERM);
    EXPECT_NE(peer.wait(20000), -1);
  }
  std::string second_log = dir.file("log/peer2.log");
  Process peer = startPeer(second_log);
  queue(2);
  ASSERT_TRUE(harness::waitFor([&] { return harness::countLines(second_log, "END command=28") == 2; }))
      << harness::readFile(second_log) << harness::readFile(log);
  EXPECT_FALSE(harness::fileContains(log, "given up")) << harness::readFile(log);
}

// Notices that pile up behind a slow peer are pipelined: several go out on
// the connection before their answers are read, never more than the bound,
// and the answers are taken in order.  A peer that closes the connection
// in the middle of a pipeline leaves the unanswered notices to go again on
// a new one: each reaches the peer once and is answered once, and none
// costs an attempt (their budget is none).
TEST_F(Framework, SharingOutboundIsPipelinedInOrderAndResentOnceWhenThePeerCloses) {
  struct Case {
    const char* what;
    int notices;
    int per_connection;  // the peer closes after this many (-1: never)
  } cases[] = {
      {"peer keeps the connection", 40, -1},
      {"peer closes after every third", 20, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir here;
    Process d;
    std::string log = here.file("log/sample.log");
    int port = startDaemon(d, log, "root", "127.0.0.1", 0, "", "0x48");
    int peer_port = harness::freePort();
    std::string script = here.file("peer.script"), peer_log = here.file("log/peer.log");
    {
      FILE* f = std::fopen(script.c_str(), "w");
      // Slow answers: the notices behind the first pile up in the queue.
      std::fputs("28: ?i ?s sleep:20 i:1 eor\n", f);
      std::fclose(f);
    }
    std::vector<std::string> argv = {harness::program("vnpeer"), "listen", "-a", "127.0.0.1", "-p",
                                     std::to_string(peer_port), "-s", script, "-l", peer_log};
    if (c.per_connection > 0) argv.insert(argv.end(), {"-k", std::to_string(c.per_connection)});
    Process peer(argv, peer_log + ".out");
    ASSERT_TRUE(harness::waitForPort("127.0.0.1", peer_port));
    std::string out;
    ASSERT_EQ(send({"-p", std::to_string(port), "79", "s:127.0.0.1", "i:" + std::to_string(peer_port),
                    "i:" + std::to_string(c.notices), "i:0", "eor", "?i"},
                   out),
              0);
    ASSERT_TRUE(harness::waitFor([&] { return harness::fileContains(log, "NOTICE " + std::to_string(c.notices) + " dequeued"); }))
        << harness::readFile(log);
    const std::string text = harness::readFile(log), peer_text = harness::readFile(peer_log);
    size_t last_answer = 0, last_recv = 0;
    for (int v = 1; v <= c.notices; ++v) {
      SCOPED_TRACE(v);
      const std::string answered = "NOTICE " + std::to_string(v) + " answered\n";
      const std::string recv = "RECV int " + std::to_string(v) + "\n";
      size_t at = text.find(answered), got = peer_text.find(recv);
      EXPECT_EQ(text.find(answered, at + 1), std::string::npos) << "answered twice";
      EXPECT_EQ(peer_text.find(recv, got + 1), std::string::npos) << "received twice";
      ASSERT_NE(at, std::string::npos);
      ASSERT_NE(got, std::string::npos);
      EXPECT_GE(at, last_answer) << "answer out of order";
      EXPECT_GE(got, last_recv) << "notice out of order";
      last_answer = at;
      last_recv = got;
    }
    // How many went out before their answers, per round: some rounds
    // several, none above the bound.
    int widest = 0;
    const std::string mark = " transactions to 127.0.0.1 port " + std::to_string(peer_port) + " sent before their answers";
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
      size_t begin = text.rfind(": ", at);
      ASSERT_NE(begin, std::string::npos);
      widest = std::max(widest, std::atoi(text.c_str() + begin + 2));
    }
    EXPECT_GT(widest, 1) << text;
    EXPECT_LE(widest, MachineQueue::kMaxInFlight) << text;
    EXPECT_FALSE(harness::fileContains(log, "given up")) << text;
    if (c.per_connection > 0) {
      EXPECT_GE(harness::countLines(peer_log, "CLOSED after 3 transactions"), 2) << peer_text;
    }
  }
}

TEST_F(Framework, CommuniqueReachesLiveNodesAndReportsTheUnreachableOne) {
  int node_port = harness::freePort();
  Process b, c, root;
  std::string blog = dir.file("log/b.log"), clog = dir.file("log/c.log");
  startDaemon(b, blog, "nodeB", "127.0.0.2", node_port);
  startDaemon(c, clog, "nodeC", "127.0.0.3", node_port);
  int root_port = startDaemon(root, dir.file("log/root.log"), "root");
  for (int fanout : {1, 2, 3}) {
    SCOPED_TRACE("fan-out " + std::to_string(fanout));
    std::string order = "order" + std::to_string(fanout), out;
    ASSERT_EQ(send({"-p", std::to_string(root_port), "72", "i:" + std::to_string(node_port),
                    "i:" + std::to_string(fanout), "s:" + order, "i:3", "s:127.0.0.2",
                    "s:127.0.0.3", "s:127.0.0.4", "eor", "?i", "?s", "?i"},
                   out),
              0)
        << out;
    EXPECT_EQ(out, "int 1\nstring 127.0.0.4\nint 4\n");  // HIC_COMM_ERROR
    EXPECT_TRUE(harness::fileContains(blog, "DELIVERED " + order + " AT nodeB"));
    EXPECT_TRUE(harness::fileContains(clog, "DELIVERED " + order + " AT nodeC"));
    EXPECT_TRUE(harness::fileContains(dir.file("log/root.log"),
                                      "COMMUNIQUE " + order + " failed at 127.0.0.4: 4 (HIC_COMM_ERROR)"));
  }
}

// A node's delivery that takes the configuration hold on a thread of its own
// while a reconfiguration waits to write: the message lets its own hold go
// while it waits, so the delivery, the reconfiguration and the message do not
// wait on one another.
TEST_F(Framework, ACommuniquesDeliveryIsNotHeldUpByAWaitingReconfiguration) {
  int node_port = harness::freePort();
  Process b, root;
  std::string blog = dir.file("log/b.log");
  startDaemon(b, blog, "nodeB", "127.0.0.2", node_port);
  int root_port = startDaemon(root, dir.file("log/root.log"), "root");
  std::string out;
  ASSERT_EQ(send({"-p", std::to_string(root_port), "72", "i:" + std::to_string(node_port), "i:1", "s:queued-order",
                  "i:1", "s:127.0.0.2", "eor", "?i"},
                 out),
            0)
      << out;
  EXPECT_EQ(out, "int 0\n") << harness::readFile(dir.file("log/root.log"));
  EXPECT_TRUE(harness::fileContains(blog, "DELIVERED queued-order AT nodeB")) << harness::readFile(blog);
}

TEST_F(Framework, DatagramsReachUdpAndUnixDatagramListeners) {
  Process sender, receiver;
  std::string rlog = dir.file("log/receiver.log");
  int udp_port = harness::freePort();
  std::string path = dir.file("comm/dgram.sock");
  startDaemon(receiver, rlog, "receiver", "127.0.0.1", 0, "", "0x08",
              {"-P", std::to_string(udp_port), "-U", path});
  int port = startDaemon(sender, dir.file("log/sender.log"), "sender");
  const std::string user = connstart::processUser();
  struct Case {
    const char* what;
    std::string where;
  } cases[] = {{"UDP", "127.0.0.1"}, {"Unix datagram", path}};
  int expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out;
    ASSERT_EQ(send({"-p", std::to_string(port), "66", "s:" + c.where,
                    "i:" + std::to_string(udp_port), "i:3", "eor", "?i"},
                   out),
              0);
    EXPECT_EQ(out, "int 3\n");
    expected += 3;
    EXPECT_TRUE(harness::waitFor([&] { return harness::countLines(rlog, "DGRAM ") == expected; }))
        << harness::readFile(rlog);
    for (int v = 1; v <= 3; ++v)
      EXPECT_GE(harness::countLines(rlog, "DGRAM " + std::to_string(v) + " FROM " + user), 1);
  }
}

TEST_F(Framework, FailureReportReachesTheItemOfTheOriginator) {
  Process d;
  std::string log = dir.file("log/sample.log");
  int port = startDaemon(d, log);
  std::string out;
  // The item (type 150, its text as value 112001), then two failed machines.
  ASSERT_EQ(send({"-p", std::to_string(port), "102", "o:150{112001=s:late}", "i:2", "s:nodeX",
                  "i:64", "s:nodeY", "i:4", "eor", "?i"},
                 out),
            0);
  EXPECT_EQ(out, "int 1\n");
  EXPECT_TRUE(harness::fileContains(log, "COMMUNIQUE late failed at nodeX: 64 (HIC_DELIVERY_TIMEOUT)"));
  EXPECT_TRUE(harness::fileContains(log, "COMMUNIQUE late failed at nodeY: 4 (HIC_COMM_ERROR)"));
  // A record that is not a failure report is answered 0.
  ASSERT_EQ(send({"-p", std::to_string(port), "102", "i:7", "eor", "?i"}, out), 0);
  EXPECT_EQ(out, "int 0\n");
}

TEST_F(Framework, ProbeToolWritesAndReadsEveryValueKind) {
  int port = harness::freePort();
  std::string script = dir.file("peer.script"), peer_log = dir.file("log/peer.log");
  {
    FILE* f = std::fopen(script.c_str(), "w");
    std::fputs("234: ?i ?l ?s ?d ?e ?e ?o skip l:-5 s:back%20again eor\n", f);
    std::fclose(f);
  }
  Process peer({harness::program("vnpeer"), "listen", "-a", "127.0.0.1", "-p", std::to_string(port),
                "--as", "resmgr", "-s", script, "-l", peer_log},
               peer_log + ".out");
  ASSERT_TRUE(harness::waitForPort("127.0.0.1", port));
  std::string out;
  ASSERT_EQ(send({"-p", std::to_string(port), "234", "i:7", "l:123456789012", "s:two%20words",
                  "d:00ff10", "ei:9", "es:text", "o:150{112001=s:x,112002=i:3}", "eor", "?l", "?s"},
                 out),
            0)
      << out;
  EXPECT_EQ(out, "int64 -5\nstring back again\n");
  ASSERT_TRUE(harness::waitFor([&] { return harness::fileContains(peer_log, "END command=234"); }));
  std::string text = harness::readFile(peer_log);
  for (const char* want :
       {"CONNECTION command=234 name=QueryMachineVersionCmd user=", "RECV int 7\n",
        "RECV int64 123456789012\n", "RECV string two words\n", "RECV datum 00ff10\n",
        "RECV element 29 9\n", "RECV element 55 text\n", "RECV object 150 {112001=x,112002=3}\n"})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  // Its usage: asked for, on standard output with 0; a wrong word, on
  // standard error with 64.
  std::string usage;
  EXPECT_EQ(harness::run({"/bin/sh", "-c", harness::program("vnpeer") + " --help 2>/dev/null"}, usage), 0);
  EXPECT_EQ(usage.rfind("usage: vnpeer send", 0), 0u) << usage;
  EXPECT_EQ(harness::run({"/bin/sh", "-c", harness::program("vnpeer") + " sned 2>/dev/null"}, usage), 64);
  EXPECT_EQ(usage, "");
}
