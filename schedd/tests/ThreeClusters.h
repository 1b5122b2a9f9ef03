// ThreeClusters: a scale-across multicluster of three whole clusters, each
// on a machine of its own: alpha (the main cluster), beta and gamma (its
// members).  Every machine is a network namespace on one bridge, named by
// its address (as its peers see its connections), with a MUNGE daemon of
// its own; every cluster runs under its master there: its job-queue daemon
// (the cluster's gateway), its stand-in central manager (alpha's in
// scale-across main mode), its resource manager and, on the members (on
// alpha when asked), a node daemon with its starters.  Keys come from the
// real vnrclusterauth, every cluster trusting the other two.
// The clusters share one port set: alpha's ports, picked on this machine
// (and claimed there for the life of the test process), are written into
// the configurations of beta and gamma too; each machine has ports of its
// own, so nothing else binds them there.
#pragma once

#include <sched.h>

#include <array>
#include <functional>
#include <thread>

#include "lib/net/MungeAuth.h"
#include "schedd/tests/TwoClusters.h"

namespace {

constexpr int kClusters = 3;
constexpr const char* kClusterNames[kClusters] = {"alpha", "beta", "gamma"};

struct ThreeClusters {
  // alpha's daemon waits `timeout` seconds for every cluster's machines;
  // with `alpha_node` alpha's machine runs a node daemon too.
  // `alpha_cm`, when given, is alpha's central manager program instead of
  // the stand-in of this build.
  explicit ThreeClusters(int timeout, bool alpha_node = false, const std::string& alpha_cm = "")
      : net(kClusters), alpha_node_(alpha_node) {
    if (!net.ok()) {
      why = "network namespaces: " + net.error();
      return;
    }
    for (int i = 0; i < kClusters; ++i) {
      std::vector<std::string> k = harness::masterPrograms();
      k.insert(k.end(), {TwoClusters::proxyKeyword(), "ACCT=A_ON", "STARTD_DEBUG=D_DAEMON D_FULLDEBUG",
                         "NEGOTIATOR_DEBUG=D_DAEMON D_FULLDEBUG",
                         "SCHEDD_DEBUG=D_DAEMON D_FULLDEBUG D_MCLUSTER D_HIERARCHY"});
      if (i == 0 && !alpha_cm.empty()) k.push_back("NEGOTIATOR=" + alpha_cm);
      side[i] = std::make_unique<Side>(k);
    }
    const int ssl_port = side[0]->ssl_port, cm_port = harness::freePort();
    // alpha's port keywords ("NAME_PORT = n"), for all three.
    std::map<std::string, std::string> ports;
    const std::string first = harness::readFile(side[0]->c.var("CONFIG"));
    const std::regex port_line("\n([A-Z_]+_PORT) = ([0-9]+)");
    for (auto m = std::sregex_iterator(first.begin(), first.end(), port_line); m != std::sregex_iterator(); ++m)
      ports[(*m)[1]] = (*m)[2];
    for (int i = 0; i < kClusters && why.empty(); ++i) {
      Side& s = *side[i];
      const std::string munge = munge_socket[i] = net.startMunge(i, s.c.file(""));
      if (munge.empty()) {
        why = "MUNGE of " + address(i) + ": " + net.error();
        break;
      }
      std::string cfg = harness::readFile(s.c.var("CONFIG")), out;
      for (auto& [key, value] : ports)
        cfg = std::regex_replace(cfg, std::regex("\n" + key + " = [0-9]+"), "\n" + key + " = " + value);
      const std::string made_for = s.c.var("HOST");
      for (const char* key : {"CENTRAL_MANAGER_LIST", "RESOURCE_MGR_LIST"})
        cfg = std::regex_replace(cfg, std::regex(std::string("\n") + key + " = [^\n]*"),
                                 std::string("\n") + key + " = " + host(i));
      // The cluster's one machine is its namespace's.
      const std::string stanza = "\n" + made_for + ": type = machine";
      const size_t at = cfg.find(stanza);
      if (at == std::string::npos) {
        why = "the configuration names no machine " + made_for;
        break;
      }
      cfg.replace(at, stanza.size(), "\n" + host(i) + ": type = machine");
      if (i == 0 && !alpha_node)
        cfg = std::regex_replace(cfg, std::regex("startd_runs_here = true"), "startd_runs_here = false");
      std::string head = "MUNGE_SOCKET = " + munge + "\n";
      if (i == 0) head += "CLIENT_TIMEOUT = " + std::to_string(timeout) + "\n";
      cfg = head + cfg;
      for (int j = 0; j < kClusters; ++j) {
        cfg += std::string("\n") + kClusterNames[j] + ": type = cluster\n    ssl = true\n    ssl_port = " +
               std::to_string(ssl_port) + "\n    central_manager_port = " + std::to_string(cm_port);
        if (j == i) cfg += "\n    local = true";
        else cfg += "\n    central_manager = " + host(j);
        if (j == 0) cfg += "\n    main_scale_across_cluster = true\n    outbound_hosts = " + host(0);
        else cfg += "\n    inbound_hosts = " + host(j);
        cfg += "\n";
      }
      std::ofstream(s.c.var("CONFIG")) << cfg;
      if (!s.makeKeys(out)) why = "vnrclusterauth -k: " + out;
      const std::string dir = std::filesystem::path(s.c.var("VARN_CONFIG_FILE")).parent_path().string();
      if (why.empty() && harness::run({"/bin/chmod", "a+rX", dir, s.c.var("VARN_CONFIG_FILE"), s.c.var("CONFIG")},
                                      out) != 0)
        why = out;
    }
    for (int i = 0; i < kClusters && why.empty(); ++i)
      for (int j = 0; j < kClusters && why.empty(); ++j)
        if (i != j && !side[i]->trust(*side[j], kClusterNames[j])) why = "the certificates cannot be copied";
    ok = why.empty();
  }
  ~ThreeClusters() {
    for (auto& m : master)
      if (m) {
        harness::endTree(m->pid());
        m->wait(10000);
      }
  }
  ThreeClusters(const ThreeClusters&) = delete;
  ThreeClusters& operator=(const ThreeClusters&) = delete;

  // Machine `i`'s address, and its name (which its programs run under and
  // every machine's hosts table gives its address).
  std::string address(int i) const { return net[i].address; }
  std::string host(int i) const { return net[i].host; }
  Side& at(int i) { return *side[i]; }
  std::string log(int i, const std::string& name) const { return side[i]->c.var("LOG") + "/" + name; }
  std::string schedLog(int i) const { return log(i, "SchedLog"); }
  std::string cmLog(int i) const { return log(i, "NegotiatorLog"); }
  std::string startLog(int i) const { return log(i, "StartLog"); }
  int port(const char* key) const { return std::atoi(side[0]->c.var(key).c_str()); }

  // `argv` on machine `i`, with cluster `i`'s configuration.
  std::vector<std::string> on(int i, const std::vector<std::string>& argv) const {
    std::vector<std::string> v{"/usr/bin/env", "VARN_CONFIG_FILE=" + side[i]->c.var("VARN_CONFIG_FILE")};
    v.insert(v.end(), argv.begin(), argv.end());
    return net.run(i, v);
  }
  // Every cluster's master, until each of its daemons answers.
  bool start() {
    if (!ok) return false;
    for (int i = 0; i < kClusters; ++i)
      master[i] = std::make_unique<harness::Process>(on(i, {harness::built("master/Varn_master"), "-f"}),
                                                     side[i]->c.file("master.out"));
    for (int i = 0; i < kClusters; ++i) {
      std::vector<const char*> keys{"SCHEDD_PORT", "SCHEDD_STATUS_PORT", "NEGOTIATOR_PORT", "RESMGR_PORT"};
      if (i != 0 || alpha_node_) keys.push_back("STARTD_PORT");
      for (const char* k : keys)
        if (!harness::waitForPort(address(i), port(k), 120000)) return why = address(i) + " " + k, false;
      if (!harness::waitForPort(address(i), side[0]->ssl_port, 120000)) return why = address(i) + " TLS", false;
    }
    return true;
  }
  // The pid of cluster `i`'s daemon `exe` (for example "Varn_negotiator"),
  // 0 when it runs none.
  int daemon(int i, const std::string& exe) const {
    const std::vector<int> pids = master[i] ? harness::pidsInTree(master[i]->pid(), exe) : std::vector<int>{};
    return pids.empty() ? 0 : pids.front();
  }

  // Submits `jcf` at alpha, on its machine, as `user` with the real
  // vnrsubmit; the job names the submit folder as its initial folder.
  int submit(const std::string& jcf, std::string& out, const std::string& user = "varnuser1") {
    const std::string dir = side[0]->c.file("work");
    std::filesystem::create_directories(dir);
    chmod(dir.c_str(), 0777);
    const std::string name = "job" + std::to_string(++submissions_) + ".cmd";
    std::string text = jcf;
    const size_t line = text.rfind("#!", 0) == 0 ? text.find('\n') + 1 : 0;
    text.insert(line, "#VNR initialdir = " + dir + "\n");
    std::ofstream(dir + "/" + name) << text;
    chmod((dir + "/" + name).c_str(), 0644);
    return harness::run(on(0, {"/usr/sbin/runuser", "-u", user, "--", "/usr/bin/env",
                               "VARN_CONFIG_FILE=" + side[0]->c.var("VARN_CONFIG_FILE"), "/bin/sh", "-c",
                               "cd '" + dir + "' && exec '" + std::string(VARN_BUILD_DIR) +
                                   "/platform/submit/vnrsubmit' " + name + " 2>&1"}),
                        out, 120000);
  }

  // `fn` run by a thread of this process on machine `i`'s network (its
  // connections come from that machine's address, its credentials from
  // that machine's MUNGE daemon).
  bool onNetwork(int i, const std::function<void()>& fn) const {
    bool entered = false;
    setMungeSocket(munge_socket[i].c_str());
    std::thread t([&] {
      const int fd = ::open(("/var/run/netns/" + net[i].ns).c_str(), O_RDONLY | O_CLOEXEC);
      entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
      if (fd >= 0) ::close(fd);
      if (entered) fn();
    });
    t.join();
    setMungeSocket(nullptr);
    return entered;
  }

  std::string everything() const {
    std::string t = "--- " + why;
    for (int i = 0; i < kClusters; ++i) {
      t += std::string("\n=== ") + kClusterNames[i] + " (" + host(i) + ")\n--- master output\n" +
           harness::readFile(side[i]->c.file("master.out"));
      for (const char* f : {"SchedLog", "NegotiatorLog", "StartLog", "MasterLog"})
        t += std::string("\n--- ") + f + "\n" + harness::readFile(log(i, f));
    }
    return t;
  }

  // The machines first (they end last: their MUNGE daemons, their
  // leftover processes).
  harness::NetNamespaces net;
  std::array<std::unique_ptr<Side>, kClusters> side;
  std::array<std::unique_ptr<harness::Process>, kClusters> master;
  bool ok = false;
  std::string why;

 private:
  std::array<std::string, kClusters> munge_socket;
  bool alpha_node_;
  int submissions_ = 0;
};

// The tests of the three, skipped where they cannot run.
class ThreeClustersTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!usable(why) || !harness::NetNamespaces::available(why)) GTEST_SKIP() << why;
  }
};

}  // namespace
