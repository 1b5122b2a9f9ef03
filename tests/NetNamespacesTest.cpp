// The harness's machines in network namespaces: each has its own host name
// and address, every machine's name resolves alike on every machine, a
// program on one machine reaches another (and the test reaches them all),
// a machine cut off is not reached, and everything made is gone when the set
// ends, also what a killed test process left behind; a process left running
// in a machine (one that is no child of the test any more) ends with it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "tests/harness/Harness.h"
#include "tests/harness/NetNamespaces.h"

namespace {

using harness::NetNamespaces;

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

bool netnsListed(const std::string& name) {
  std::string out;
  harness::run({"/usr/sbin/ip", "netns", "list"}, out);
  return out.find(name) != std::string::npos;
}

// A process started on a namespace's machine that is no child of the test
// (its shell ended at once): its pid, or 0.
int orphanIn(const std::string& ns) {
  std::string out;
  if (harness::run({"/usr/sbin/ip", "netns", "exec", ns, "/bin/sh", "-c", "sleep 300 >/dev/null 2>&1 & echo $!"},
                   out) != 0)
    return 0;
  return std::atoi(out.c_str());
}

bool gone(int pid) {
  return harness::waitFor([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }, 20000);
}

bool linkExists(const std::string& name) {
  std::string out;
  return harness::run({"/usr/sbin/ip", "link", "show", name}, out) == 0;
}

// A connect from machine `from` to host:port, by the shell's /dev/tcp.
bool connects(const NetNamespaces& n, size_t from, const std::string& host, int port) {
  std::string out;
  return harness::run(n.run(from, {"/bin/bash", "-c", "exec 3<>/dev/tcp/" + host + "/" + std::to_string(port)}),
                      out, 20000) == 0;
}

TEST(NetNamespaces, MachinesHaveTheirOwnNamesAndReachEachOther) {
  std::string why;
  if (!NetNamespaces::available(why)) GTEST_SKIP() << why;
  NetNamespaces n(3);
  ASSERT_TRUE(n.ok()) << n.error();
  for (size_t i = 0; i < n.machines().size(); ++i) {
    SCOPED_TRACE(n[i].host);
    std::string out;
    ASSERT_EQ(harness::run(n.run(i, {"/bin/hostname"}), out), 0) << out;
    EXPECT_EQ(trimmed(out), n[i].host);
    for (size_t j = 0; j < n.machines().size(); ++j) {
      ASSERT_EQ(harness::run(n.run(i, {"/usr/bin/getent", "hosts", n[j].host}), out), 0) << out;
      EXPECT_NE(out.find(n[j].address), std::string::npos) << out;
    }
  }
  // The test's own host name stays.
  char mine[256] = {0};
  gethostname(mine, sizeof mine - 1);
  EXPECT_NE(std::string(mine), n[0].host);

  harness::TempDir dir;
  int port = harness::freePort();
  harness::Process peer(n.run(1, {harness::program("vnpeer"), "listen", "-a", n[1].address, "-p",
                                  std::to_string(port), "-l", dir.file("peer.log")}),
                        dir.file("peer.out"));
  ASSERT_TRUE(harness::waitForPort(n[1].address, port)) << harness::readFile(dir.file("peer.out"));
  EXPECT_TRUE(connects(n, 0, n[1].host, port));
  EXPECT_TRUE(connects(n, 2, n[1].address, port));
  // Cut off, then back.
  ASSERT_TRUE(n.setLink(1, false)) << n.error();
  EXPECT_FALSE(connects(n, 0, n[1].host, port));
  ASSERT_TRUE(n.setLink(1, true)) << n.error();
  EXPECT_TRUE(harness::waitFor([&] { return connects(n, 0, n[1].host, port); }, 20000));
  peer.stop();
}

TEST(NetNamespaces, EverythingMadeIsRemovedAlsoAfterAKilledTest) {
  std::string why;
  if (!NetNamespaces::available(why)) GTEST_SKIP() << why;
  // What a test process that was killed leaves: a namespace, a hosts
  // folder and a bridge named after its pid.
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  ASSERT_GT(dead, 0);
  waitpid(dead, nullptr, 0);
  const std::string stale_ns = "vnt" + std::to_string(dead) + "-0-0";
  const std::string stale_bridge = "vb" + std::to_string(dead) + "-0";
  std::string out;
  ASSERT_EQ(harness::run({"/usr/sbin/ip", "netns", "add", stale_ns}, out), 0) << out;
  std::filesystem::create_directories("/etc/netns/" + stale_ns);
  ASSERT_EQ(harness::run({"/usr/sbin/ip", "link", "add", stale_bridge, "type", "bridge"}, out), 0) << out;

  std::vector<NetNamespaces::Machine> made;
  int orphan = 0;
  {
    NetNamespaces n(2);
    ASSERT_TRUE(n.ok()) << n.error();
    made = n.machines();
    EXPECT_FALSE(netnsListed(stale_ns));
    EXPECT_FALSE(std::filesystem::exists("/etc/netns/" + stale_ns));
    EXPECT_FALSE(linkExists(stale_bridge));
    for (const auto& m : made) EXPECT_TRUE(netnsListed(m.ns)) << m.ns;
    orphan = orphanIn(made[1].ns);
    ASSERT_GT(orphan, 1);
    EXPECT_EQ(n.processes(1), std::vector<int>{orphan});
  }
  EXPECT_TRUE(gone(orphan)) << "a process of the set's namespace outlived it";
  for (const auto& m : made) {
    EXPECT_FALSE(netnsListed(m.ns)) << m.ns;
    EXPECT_FALSE(std::filesystem::exists("/etc/netns/" + m.ns)) << m.ns;
  }
}

}  // namespace
