// The spread of the central manager's name from its own machine, through
// the real master on loopback: the central manager's notice (an empty 67
// from this machine) makes the master tell the resource manager machine's
// master (127.0.0.2, played by vnpeer from that address: its protocol
// version is the one it claimed when it last spoke to this master); a
// version below 220 makes the master tell every other machine (127.0.0.3)
// itself, 220 leaves that to the resource manager's master, and so does a
// master with VN_SIMULATOR set to 1 (it tells the resource manager machine
// and its own daemons only).  An empty
// notice from another machine names nobody; one that names the manager is
// taken (under the configuration's write lock) and the master serves on.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "master/tests/MasterFixture.h"
#include "tests/harness/NetNamespaces.h"

using namespace mastertest;
using harness::fileContains;
using harness::readFile;
using harness::waitFor;

TEST(ManagerSpreadEndToEnd, AnOldResourceManagerPeerMakesTheCentralManagersMasterTellTheClusterItself) {
  if (!harness::mungeRunning()) GTEST_SKIP() << "munged does not run";
  struct Case {
    int version;
    bool direct;
    bool simulator;  // VN_SIMULATOR=1: the master neither waits nor goes on
  };
  for (const Case& k : {Case{219, true, false}, Case{220, false, false}, Case{219, false, true}}) {
    SCOPED_TRACE("resource manager version " + std::to_string(k.version) + (k.simulator ? ", simulator" : ""));
    if (k.simulator)
      ::setenv("VN_SIMULATOR", "1", 1);
    else
      ::unsetenv("VN_SIMULATOR");
    MasterCluster cluster({"RESOURCE_MGR_LIST=127.0.0.2", "NEGOTIATOR=" + built("platform/negotiator/Varn_negotiator"),
                           "NEGOTIATOR_LOG=$(LOG)/NegotiatorLog", "MASTER_DEBUG = D_FULLDEBUG D_TRACE"});
    ASSERT_TRUE(cluster.ok());
    std::ofstream(cluster.config(), std::ios::app)
        << "\n127.0.0.2: type = machine\n    schedd_runs_here = false\n    startd_runs_here = false\n"
        << "\n127.0.0.3: type = machine\n    schedd_runs_here = false\n    startd_runs_here = false\n";
    const std::string host = cluster.host();
    const std::string log = cluster.log();
    harness::Process master({masterProgram(), "-f"}, cluster.dir().file("master.out"));
    ::unsetenv("VN_SIMULATOR");
    ASSERT_TRUE(harness::waitForPort("127.0.0.1", cluster.port("MASTER_PORT"), 60000))
        << readFile(cluster.dir().file("master.out"));
    ASSERT_TRUE(waitFor([&] { return fileContains(log, "Varn_master started on "); }, 60000)) << readFile(log);
    const std::string port = cluster.var("MASTER_PORT");
    std::string out;
    // The resource manager's master speaks to this one with its version.
    harness::run({harness::program("vnpeer"), "send", "-b", "127.0.0.2", "-V", std::to_string(k.version), "-h",
                  "127.0.0.1", "-p", port, "69", "eor"},
                 out);
    ASSERT_TRUE(waitFor([&] { return fileContains(log, "@@@ CMrequest machine 127.0.0.2"); })) << out << readFile(log);
    // An empty notice from another machine is no central manager's.
    harness::run({harness::program("vnpeer"), "send", "-b", "127.0.0.3", "-h", "127.0.0.1", "-p", port, "67", "eor"},
                 out);
    ASSERT_TRUE(waitFor([&] { return fileContains(log, "CM_NOTIFY: Cannot receive central manager name."); }))
        << out << readFile(log);
    EXPECT_FALSE(fileContains(log, "Notification received from local CM")) << readFile(log);
    // The central manager of this machine announces itself.
    harness::run({harness::program("vnpeer"), "send", "-h", "127.0.0.1", "-p", port, "67", "eor"}, out);
    ASSERT_TRUE(waitFor([&] { return fileContains(log, "Notification received from local CM"); })) << out << readFile(log);
    EXPECT_TRUE(waitFor([&] {
      return fileContains(log, "Notifying 127.0.0.2, that central manager is " + host);
    })) << readFile(log);
    const std::string belmarc = "oldest resd version, " + std::to_string(k.version) + ", is less than belmarc, 220.";
    const std::string direct = "Notifying 127.0.0.3, that central manager is " + host;
    if (k.direct) {
      EXPECT_TRUE(waitFor([&] { return fileContains(log, belmarc); }, 120000)) << readFile(log);
      EXPECT_TRUE(waitFor([&] { return fileContains(log, direct); })) << readFile(log);
      // Neither the manager machines nor this one are told directly.
      EXPECT_EQ(harness::countLines(log, "Notifying 127.0.0.2, that central manager is "), 1) << readFile(log);
      EXPECT_FALSE(fileContains(log, "Notifying " + host + ", that central manager")) << readFile(log);
    }
    // The master serves other requests while the spread runs, and ends.
    harness::run({harness::program("vnpeer"), "send", "-b", "127.0.0.3", "-h", "127.0.0.1", "-p", port, "69", "eor"},
                 out);
    EXPECT_TRUE(waitFor([&] { return fileContains(log, "@@@ CMrequest machine 127.0.0.3"); })) << readFile(log);
    // Another master's notice is taken under the configuration's write
    // lock, and the master serves on after it.
    harness::run({harness::program("vnpeer"), "send", "-b", "127.0.0.3", "-h", "127.0.0.1", "-p", port, "67",
                  "s:" + host, "eor"},
                 out);
    EXPECT_TRUE(waitFor([&] { return fileContains(log, "Received CM_NOTIFY. CM machine = " + host); }))
        << out << readFile(log);
    harness::run({harness::program("vnpeer"), "send", "-b", "127.0.0.3", "-h", "127.0.0.1", "-p", port, "69", "eor"},
                 out);
    EXPECT_TRUE(waitFor([&] { return harness::countLines(log, "@@@ CMrequest machine 127.0.0.3") >= 2; }))
        << readFile(log);
    master.signal(SIGTERM);
    EXPECT_NE(master.wait(120000), -1);
    if (!k.direct) {
      EXPECT_FALSE(fileContains(log, "is less than belmarc")) << readFile(log);
      EXPECT_FALSE(fileContains(log, direct)) << readFile(log);
    }
  }
}

namespace {

// A listener on `address`:`port` in the namespace `ns` whose queue of
// connections is full until release(): a connection to it waits in its
// connect, as to a machine that does not answer.  Its socket is made by a
// thread that enters the namespace (a thread's own network namespace).
class StalledListener {
 public:
  StalledListener(const std::string& ns, const std::string& address, int port) {
    std::thread([&] {
      int nsfd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) != 0) {
        if (nsfd >= 0) ::close(nsfd);
        return;
      }
      ::close(nsfd);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
      listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 0) != 0)
        return;
      // Connections of its own fill the queue.
      for (int i = 0; i < 2; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fds_.push_back(fd);
      }
      ok_ = true;
    }).join();
  }
  ~StalledListener() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (int fd : fds_) ::close(fd);
    if (listen_ >= 0) ::close(listen_);
  }
  bool ok() const { return ok_; }
  // From now on every connection is taken (and kept open, unread).
  void release() {
    acceptor_ = std::thread([this] {
      while (!stop_) {
        pollfd p{listen_, POLLIN, 0};
        if (::poll(&p, 1, 200) > 0) {
          int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
          if (fd >= 0) taken_.push_back(fd);
        }
      }
      for (int fd : taken_) ::close(fd);
    });
  }

 private:
  int listen_ = -1;
  bool ok_ = false;
  std::vector<int> fds_, taken_;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
};

}  // namespace

// The central manager's master waits for the resource manager machine's
// version without holding the configuration: a reconfiguration goes
// through meanwhile, and the rest of the spread reads the configuration as
// it is after it (a machine added meanwhile is told).  The resource manager
// machine is a namespace whose listener takes no connection until the test
// lets it.
TEST(ManagerSpreadEndToEnd, AReconfigurationGoesThroughWhileTheSpreadWaitsForTheResourceManager) {
  if (!harness::mungeRunning()) GTEST_SKIP() << "munged does not run";
  std::string why;
  if (!harness::NetNamespaces::available(why)) GTEST_SKIP() << why;
  harness::NetNamespaces net(1);
  ASSERT_TRUE(net.ok()) << net.error();
  const std::string rm = net[0].address;
  MasterCluster cluster({"RESOURCE_MGR_LIST=" + rm, "NEGOTIATOR=" + built("platform/negotiator/Varn_negotiator"),
                         "NEGOTIATOR_LOG=$(LOG)/NegotiatorLog", "MASTER_DEBUG = D_FULLDEBUG D_TRACE"});
  ASSERT_TRUE(cluster.ok());
  const std::string machine = ": type = machine\n    schedd_runs_here = false\n    startd_runs_here = false\n";
  std::ofstream(cluster.config(), std::ios::app) << "\n" << rm << machine << "\n127.0.0.3" << machine;
  const std::string host = cluster.host();
  const std::string log = cluster.log();
  const int port = cluster.port("MASTER_PORT");
  StalledListener stalled(net[0].ns, rm, port);
  ASSERT_TRUE(stalled.ok());
  harness::Process master({masterProgram(), "-f"}, cluster.dir().file("master.out"));
  ASSERT_TRUE(harness::waitForPort("127.0.0.1", port, 60000)) << readFile(cluster.dir().file("master.out"));
  ASSERT_TRUE(waitFor([&] { return fileContains(log, "Varn_master started on "); }, 60000)) << readFile(log);
  // The resource manager's machine speaks to this master with version 219.
  const std::string munge = net.startMunge(0, cluster.dir().path());
  ASSERT_FALSE(munge.empty());
  std::string out;
  harness::run(net.run(0, {harness::program("vnpeer"), "send", "-M", munge, "-V", "219", "-h", net.gateway(), "-p",
                           cluster.var("MASTER_PORT"), "69", "eor"}),
               out);
  ASSERT_TRUE(waitFor([&] { return fileContains(log, "@@@ CMrequest machine " + rm); })) << out << readFile(log);
  // The central manager of this machine announces itself: the notice to
  // the resource manager's machine waits in its connect.
  harness::run({harness::program("vnpeer"), "send", "-h", "127.0.0.1", "-p", cluster.var("MASTER_PORT"), "67", "eor"},
               out);
  ASSERT_TRUE(waitFor([&] { return fileContains(log, "Notifying " + rm + ", that central manager is " + host); }))
      << readFile(log);
  // A machine is added and the configuration read again, while the spread
  // waits.
  const std::string reread = "CONFIG - Master::init_params - CM_heartbeat";
  const int reads = harness::countLines(log, reread);
  std::ofstream(cluster.config(), std::ios::app) << "\n127.0.0.4" << machine;
  master.signal(SIGHUP);
  EXPECT_TRUE(waitFor([&] { return harness::countLines(log, reread) > reads; }, 60000)) << readFile(log);
  // ... and it did so while the notice still waited in its queue.
  EXPECT_FALSE(fileContains(log, "CMnotify to " + rm + " master left the queue")) << readFile(log);
  EXPECT_FALSE(fileContains(log, "is less than belmarc")) << readFile(log);
  // The notice goes through: version 219 makes this master tell every
  // other machine itself, the one added among them.
  stalled.release();
  EXPECT_TRUE(waitFor([&] { return fileContains(log, "oldest resd version, 219, is less than belmarc, 220."); },
                      120000))
      << readFile(log);
  for (const char* other : {"127.0.0.3", "127.0.0.4"})
    EXPECT_TRUE(waitFor([&] { return fileContains(log, "Notifying " + std::string(other) + ", that central manager is " + host); }))
        << other << "\n" << readFile(log);
  master.signal(SIGTERM);
  EXPECT_NE(master.wait(120000), -1);
}
