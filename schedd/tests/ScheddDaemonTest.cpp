// End-to-end tests of Varn_schedd: start-up on a private cluster, resets and
// machine reports to fake managers, shutdown, restart recovery, spool errors,
// the central-manager filter and malformed records.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <atomic>

#include "schedd/tests/PrivateMount.h"
#include "schedd/tests/ScheddTestCluster.h"
#include "tests/harness/Harness.h"

using namespace schedd;

using harness::fileContains;
using harness::waitFor;
using testutil::ScheddTestCluster;

namespace {

// The daemon starts, writes its banner, listens on both ports, resets both
// managers (the resource manager's answer sets the key base), reports its
// machine every interval and, on SIGTERM, tells both managers and exits 0.
TEST(ScheddDaemon, StartsResetsReportsAndShutsDownInOrder) {
  ScheddTestCluster c;
  ASSERT_TRUE(c.startPeers());
  ASSERT_TRUE(c.startSchedd());
  for (const char* line : {"************************************************",
                           "**          VARN_SCHEDD STARTING UP          **"})
    EXPECT_TRUE(fileContains(c.log(), line)) << line;
  EXPECT_TRUE(harness::waitForPort("127.0.0.1", c.statusPort(), 10000));
  ASSERT_TRUE(waitFor([&] { return fileContains(c.log(), "Setting job key range to 00030000."); }))
      << harness::readFile(c.log());
  ASSERT_TRUE(waitFor([&] { return c.peerConnections(c.cmLog(), 22) >= 1; }));
  // The second report comes with the timer, two intervals after the start:
  // a loaded machine gets a bound well above that.
  ASSERT_TRUE(waitFor([&] {
    return c.peerConnections(c.cmLog(), 19) >= 2 && c.peerConnections(c.rmLog(), 19) >= 2;
  }, 60000)) << harness::readFile(c.log());
  c.schedd().signal(SIGTERM);
  int st = c.schedd().wait(30000);
  ASSERT_TRUE(WIFEXITED(st)) << st;
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_TRUE(fileContains(c.log(), "Shutdown completed. Exiting now."));
  // The fake managers log a connection on a thread of their own, after
  // the daemon may already have gone.
  EXPECT_TRUE(waitFor([&] {
    return c.peerConnections(c.cmLog(), 24) >= 1 && c.peerConnections(c.rmLog(), 24) >= 1;
  })) << harness::readFile(c.log()) << harness::readFile(c.cmLog()) << harness::readFile(c.rmLog());
}

TEST(ScheddDaemon, ShutsDownWhenBothManagersAreDown) {
  ScheddTestCluster c;
  ASSERT_TRUE(c.startSchedd());
  c.schedd().signal(SIGTERM);
  int st = c.schedd().wait(40000);
  ASSERT_TRUE(WIFEXITED(st)) << st;
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_TRUE(fileContains(c.log(), "Shutdown completed. Exiting now."));
}

// A queue file that is not a queue (damaged, or emptied to 0 bytes) ends the
// daemon with status 28 instead of being taken for a queue without jobs.
TEST(ScheddDaemon, UnreadableJobQueueEndsWithStatus28) {
  for (size_t size : {size_t{8192}, size_t{0}}) {
    SCOPED_TRACE(size);
    ScheddTestCluster c;
    {
      std::ofstream f(c.spool() + "/job_queue.db", std::ios::binary);
      f << std::string(size, 'Z');
    }
    ASSERT_TRUE(c.startSchedd(/*wait_ready=*/false));
    int st = c.schedd().wait(30000);
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), 28) << c.output();
    EXPECT_TRUE(fileContains(
        c.log(),
        "SPOOL ERROR: failed to read job data from spool due to spool error. This process will exit now."));
  }
}

// A new queue beside the files of earlier jobs numbers its jobs above them.
TEST(ScheddDaemon, JobNumbersNeverStartOverBelowSpoolFiles) {
  ScheddTestCluster c;
  { std::ofstream(c.spool() + "/job000041.jcf") << "# an earlier job\n"; }
  ASSERT_TRUE(c.startSchedd()) << c.output();
  std::string out;
  ASSERT_EQ(c.send(30, {"?s", "?i"}, out), 0) << out;
  auto at = out.find("int ");
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_GT(std::atoi(out.c_str() + at + 4), 41) << out;
}

// Jobs stored through the daemon's own queue code come back after kill -9,
// each step settled as its saved state says.
TEST(ScheddDaemon, StoredJobsComeBackAfterKill9) {
  ScheddTestCluster c;
  std::vector<std::pair<std::string, int>> steps = {
      {"idle", 0}, {"running", 3}, {"completed", 8}, {"held", 17}};
  ASSERT_TRUE(c.storeJobs(3, steps));
  ASSERT_TRUE(c.startPeers());
  ASSERT_TRUE(c.startSchedd()) << c.output();
  for (int round = 0; round < 2; ++round) {
    // The steps are settled once the ports are open.
    ASSERT_TRUE(waitFor([&] {
      return harness::countLines(c.log(), "The 3 jobs read from the queue are settled.") == round + 1;
    })) << c.output();
    for (int j = 1; j <= 3; ++j)
      for (size_t s = 0; s < steps.size(); ++s) {
        std::string line = "doScanQueueJob: Step " + c.stepId(j, static_cast<int>(s)) +
                           " is marked " + c.stateName(steps[s].second) + ".";
        EXPECT_EQ(harness::countLines(c.log(), line), round + 1) << line;
      }
    if (round == 0) {
      c.schedd().signal(SIGKILL);
      c.schedd().wait(10000);
      ASSERT_TRUE(c.startSchedd());
    }
  }
}

TEST(ScheddDaemon, CentralManagerOrdersFromAnotherHostAreRefused) {
  ScheddTestCluster c({"CENTRAL_MANAGER_LIST=cm-elsewhere.invalid", "SCHEDD_DEBUG=D_TRANSACTION"});
  ASSERT_TRUE(c.startSchedd());
  std::string out;
  c.send(3, {"s:job.1.0", "eor", "?i"}, out);  // JobStart
  ASSERT_TRUE(waitFor([&] {
    return fileContains(c.log(), "Filter prevented transaction from executing.");
  })) << harness::readFile(c.log());
}

// Drain and the manager notices stop work or move the daemon: an ordinary
// user's request is refused; the local root's is taken.
TEST(ScheddDaemon, DrainFromAnOrdinaryUserIsRefused) {
  ScheddTestCluster c({"SCHEDD_DEBUG=D_TRANSACTION"});
  ASSERT_TRUE(c.startSchedd());
  std::string out;
  c.sendAs("nobody", 45, {}, out);
  c.sendAs("nobody", 67, {"s:cm-elsewhere.invalid", "eor"}, out);
  ASSERT_TRUE(waitFor([&] {
    return harness::countLines(c.log(), "Filter prevented transaction from executing.") >= 2;
  })) << c.output();
  ASSERT_EQ(c.send(30, {"?s", "?i"}, out), 0) << out;
  EXPECT_EQ(out.find("Drained"), std::string::npos) << out;
  EXPECT_FALSE(fileContains(c.log(), "CM_NOTIFY: Received new central manager"));
  ASSERT_EQ(c.send(45, {}, out), 0) << out;
  ASSERT_TRUE(waitFor([&] { return fileContains(c.log(), "DRAIN_COMMAND: Schedd is draining."); }));
  c.send(30, {"?s", "?i"}, out);
  EXPECT_NE(out.find("Drained"), std::string::npos) << out;
}

// A few hundred truncated or garbage records on every command of both ports:
// each ends its own transaction only; the daemon still answers afterwards.
TEST(ScheddDaemon, MalformedRecordsEndOnlyTheirTransaction) {
  ScheddTestCluster c;
  ASSERT_TRUE(c.startSchedd());
  std::mt19937 rng(1234);
  int sent = 0;
  for (int port : {c.streamPort(), c.statusPort()}) {
    for (int cmd : c.commandNumbers()) {
      std::vector<std::string> garbage;
      int words = 1 + static_cast<int>(rng() % 6);
      for (int w = 0; w < words; ++w) {
        switch (rng() % 4) {
          case 0: garbage.push_back("i:" + std::to_string(static_cast<int>(rng()))); break;
          case 1: garbage.push_back("u:" + std::to_string(rng())); break;
          case 2: garbage.push_back("s:x" + std::to_string(rng())); break;
          default: garbage.push_back("d:deadbeef"); break;
        }
      }
      if (rng() % 2) garbage.push_back("eor");
      garbage.push_back("close");
      std::string out;
      c.sendTo(port, cmd, garbage, out);
      ++sent;
    }
  }
  EXPECT_GE(sent, 160);
  EXPECT_TRUE(c.schedd().running());
  std::string out;
  EXPECT_EQ(c.send(30, {"?s", "?i"}, out), 0) << out << c.output();  // GetJobid still answers
  EXPECT_NE(out.find("int "), std::string::npos) << out;
}

// Commands that need the configuration lock for themselves (resume, drain)
// run while ordinary transactions hold their share of it and wait for the
// global control lock: neither side may hold its lock while it waits for
// the other's, or every later request stalls.
TEST(ScheddDaemon, ExclusiveCommandsAmongOrdinaryOnesNeverStall) {
  ScheddTestCluster c;
  ASSERT_TRUE(c.startSchedd());
  std::mutex failed_lock;
  std::string failed;
  std::vector<std::thread> senders;
  for (int t = 0; t < 6; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        std::string out;
        int rc = (t % 2 == 0) ? c.send(46, {}, out) : c.send(30, {"?s", "?i"}, out);
        if (rc != 0) {
          // A stalled daemon would fail every later request: stop here.
          std::lock_guard<std::mutex> g(failed_lock);
          failed += "sender " + std::to_string(t) + " request " + std::to_string(i) + ": rc " +
                    std::to_string(rc) + ": " + out + "\n";
          break;
        }
      }
    });
  }
  for (auto& s : senders) s.join();
  EXPECT_EQ(failed, "") << c.output();
  std::string out;
  EXPECT_EQ(c.send(30, {"?s", "?i"}, out), 0) << out << c.output();
  EXPECT_NE(out.find("int "), std::string::npos) << out;
}

// The spool turns read-only under the running daemon: the next spool write
// drains it and mails "Varnock Problem"; writable again, it mails
// "Varnock Recovery" and resumes.  An administrator's earlier drain stays.
TEST(ScheddDaemon, ReadOnlySpoolDrainsAndRecovery) {
  ScheddTestCluster c({"SCHEDD_INTERVAL=1"});
  ASSERT_TRUE(c.startScheddInPrivateMount());
  std::string out;
  ASSERT_EQ(c.send(30, {"?s", "?i"}, out), 0) << out;
  ASSERT_TRUE(testutil::PrivateMount::setReadOnly(c.privatePid(), c.spool(), true));
  // Job numbers are stored a block at a time: numbers are asked for until
  // the next block cannot be stored.
  auto numbersUntilRefused = [&] {
    out.clear();
    for (int i = 0; i < 200 && out.find("int -1") == std::string::npos && out.find("Drained") == std::string::npos;
         ++i)
      c.send(30, {"?s", "?i"}, out);
  };
  numbersUntilRefused();
  ASSERT_TRUE(waitFor([&] { return fileContains(c.log(), "DrainSchedd: This Varn_schedd will be drained now."); }))
      << harness::readFile(c.log());
  ASSERT_TRUE(waitFor([&] { return c.mailWithSubject("Varnock Problem") == 1; })) << c.output();
  ASSERT_TRUE(waitFor([&] { return fileContains(c.log(), "DRAIN_COMMAND: Schedd is draining."); }));
  c.send(30, {"?s", "?i"}, out);
  EXPECT_NE(out.find("Drained"), std::string::npos) << out;

  ASSERT_TRUE(testutil::PrivateMount::setReadOnly(c.privatePid(), c.spool(), false));
  ASSERT_TRUE(waitFor([&] { return c.mailWithSubject("Varnock Recovery") == 1; }));
  ASSERT_TRUE(waitFor([&] { return fileContains(c.log(), "RESUME_COMMAND: Schedd is resuming.."); }));
  ASSERT_TRUE(waitFor([&] {
    std::string o;
    c.send(30, {"?s", "?i"}, o);
    return o.find("Drained") == std::string::npos && o.find("int -1") == std::string::npos;
  }));

  // The spool fails again and the daemon drains itself; an administrator then
  // drains it too: the recovery mails, but the administrator's drain stays.
  ASSERT_TRUE(testutil::PrivateMount::setReadOnly(c.privatePid(), c.spool(), true));
  numbersUntilRefused();
  ASSERT_TRUE(waitFor([&] { return c.mailWithSubject("Varnock Problem") == 2; })) << out << harness::readFile(c.log());
  ASSERT_EQ(c.send(45, {}, out), 0) << out;  // DrainSchedd from the local root
  ASSERT_TRUE(waitFor([&] {
    return fileContains(c.log(), "DRAIN_COMMAND: scheddDrainedBeforeSpoolError : true");
  })) << harness::readFile(c.log());
  ASSERT_TRUE(testutil::PrivateMount::setReadOnly(c.privatePid(), c.spool(), false));
  ASSERT_TRUE(waitFor([&] { return c.mailWithSubject("Varnock Recovery") == 2; }));
  c.send(30, {"?s", "?i"}, out);
  EXPECT_NE(out.find("Drained"), std::string::npos) << out;
  EXPECT_EQ(harness::countLines(c.log(), "RESUME_COMMAND: Schedd is resuming.."), 1);
}

// The spool's disk fills up under the running daemon (its folder can still
// be written): the next spool write drains it and mails "Varnock Problem";
// with room again it mails "Varnock Recovery" and resumes.
TEST(ScheddDaemon, FullSpoolDiskDrainsAndRecovery) {
  ScheddTestCluster c({"SCHEDD_INTERVAL=1"});
  ASSERT_TRUE(c.startScheddInPrivateMount("4m")) << c.output();
  std::string out;
  ASSERT_EQ(c.send(30, {"?s", "?i"}, out), 0) << out;
  // The daemon's own view of its spool, inside its mount namespace.
  const std::string filler = "/proc/" + std::to_string(c.privatePid()) + "/root" + c.spool() + "/filler";
  {
    int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0) << filler;
    std::string block(4096, 'z');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  }
  for (int i = 0; i < 200 && out.find("int -1") == std::string::npos && out.find("Drained") == std::string::npos; ++i)
    c.send(30, {"?s", "?i"}, out);
  ASSERT_TRUE(waitFor([&] { return fileContains(c.log(), "DrainSchedd: This Varn_schedd will be drained now."); }))
      << harness::readFile(c.log());
  EXPECT_FALSE(fileContains(c.log(), "DrainSchedd: access for spool directory successful."));
  ASSERT_TRUE(waitFor([&] { return c.mailWithSubject("Varnock Problem") == 1; })) << c.output();
  ASSERT_EQ(::unlink(filler.c_str()), 0);
  ASSERT_TRUE(waitFor([&] { return c.mailWithSubject("Varnock Recovery") == 1; })) << c.output();
  ASSERT_TRUE(waitFor([&] { return fileContains(c.log(), "RESUME_COMMAND: Schedd is resuming.."); }));
  ASSERT_TRUE(waitFor([&] {
    std::string o;
    c.send(30, {"?s", "?i"}, o);
    return o.find("Drained") == std::string::npos && o.find("int -1") == std::string::npos;
  }));
}

// A daemon that cannot start ends non-zero and says why: a configuration it
// cannot read, or a port another program holds (named in the log).
TEST(ScheddDaemon, CannotStartEndsNonZeroAndSaysWhy) {
  struct Case {
    const char* name;
    bool bad_config;
    bool take_port;
  };
  for (const Case& k : {Case{"unreadable configuration", true, false}, Case{"taken port", false, true}}) {
    SCOPED_TRACE(k.name);
    ScheddTestCluster c;
    if (k.bad_config) std::ofstream(c.var("CONFIG"), std::ios::app) << "SCHEDD_INTERVAL = often\n";
    int holder = -1;
    if (k.take_port) {
      holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(holder, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_ANY);
      a.sin_port = htons(static_cast<uint16_t>(c.streamPort()));
      ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      ASSERT_EQ(::listen(holder, 4), 0);
    }
    ASSERT_TRUE(c.startSchedd(/*wait_ready=*/false));
    int st = c.schedd().wait(60000);
    if (holder >= 0) ::close(holder);
    ASSERT_TRUE(WIFEXITED(st)) << st << c.output();
    EXPECT_NE(WEXITSTATUS(st), 0) << c.output();
    if (k.take_port) {
      EXPECT_TRUE(fileContains(c.log(), "cannot listen on port " + std::to_string(c.streamPort())))
          << c.output();
    }
  }
}

// Every reconfiguration makes a new reliability log, rolling the old one
// over; the log is opened once, so SIGHUPs leave the descriptor count as it
// was.
TEST(ScheddDaemon, SighupsLeakNoDescriptors) {
  ScheddTestCluster c;
  ASSERT_TRUE(c.startSchedd()) << c.output();
  std::string fds = "/proc/" + std::to_string(c.schedd().pid()) + "/fd";
  auto count = [&] {
    int n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(fds, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
      ++n;
    return n;
  };
  auto reconfigure = [&](int round) {
    int before = harness::countLines(c.log(), "init_wakeup_timers: Set SCHEDD_INTERVAL to 5.");
    // The log holds records, so the new one rolls it over.
    std::ofstream(c.var("LOG") + "/SCHEDD.RAS", std::ios::app) << "a record\n";
    c.schedd().signal(SIGHUP);
    ASSERT_TRUE(waitFor([&] {
      return harness::countLines(c.log(), "init_wakeup_timers: Set SCHEDD_INTERVAL to 5.") > before;
    })) << round << c.output();
  };
  reconfigure(0);  // the first one may open what stays open afterwards
  int first = count();
  for (int round = 1; round <= 5; ++round) reconfigure(round);
  // Connections come and go; what stays open longer is a leak.
  EXPECT_TRUE(waitFor([&] { return count() <= first; })) << count() << " > " << first;
}

// A job id with a newline, from an ordinary user, is logged with the newline
// escaped: the text after it never stands as a line of its own.
TEST(ScheddDaemon, PeerTextCannotForgeLogLines) {
  ScheddTestCluster c;
  ASSERT_TRUE(c.startSchedd()) << c.output();
  const std::string forged = "01/01/2000 00:00:00.000 FORGED by a user";
  const std::string id = "nojob.404\n" + forged;
  std::string hex;
  char b[3];
  for (unsigned char ch : id) {
    std::snprintf(b, sizeof b, "%02x", ch);
    hex += b;
  }
  std::string out;
  c.sendAs("nobody", 89, {"d:" + hex, "i:0", "eor", "?i"}, out);  // CompleteJobCmd
  ASSERT_TRUE(waitFor([&] {
    return fileContains(c.log(), "CompleteJobCmd: Received job id nojob.404\\n" + forged);
  })) << c.output();
  EXPECT_FALSE(fileContains(c.log(), "\n" + forged)) << c.output();
}

// The central manager is its host and the cluster's daemon user: an
// ordinary user of that host (this one) is refused the start order, the
// full job list and the fair-share order; root of the host is served.
TEST(ScheddDaemon, CentralManagerOrdersFromAnOrdinaryUserOfItsHostAreRefused) {
  ScheddTestCluster c({"SCHEDD_DEBUG=D_TRANSACTION"});
  ASSERT_TRUE(c.startPeers());
  ASSERT_TRUE(c.startSchedd()) << c.output();
  const std::string refused = "Filter prevented transaction from executing.";
  int seen = 0;
  for (int cmd : {3, 25, 155}) {  // JobStart, SendAllJobs, FairShareOrder
    SCOPED_TRACE(cmd);
    std::string out;
    c.sendAs("nobody", cmd, {"s:" + c.stepId(1, 0), "eor", "?i"}, out);
    ++seen;
    ASSERT_TRUE(waitFor([&] { return harness::countLines(c.log(), refused) >= seen; })) << c.output();
  }
  std::string out;
  ASSERT_EQ(c.send(25, {"eor", "?e"}, out), 0) << out << c.output();
  EXPECT_EQ(harness::countLines(c.log(), refused), seen) << c.output();
}

}  // namespace
