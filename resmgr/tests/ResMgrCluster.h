// ResMgrCluster: a private one-machine cluster for Varn_resource_mgr tests.
// Input:  extra global keywords ("KEY=VALUE") and extra stanza text.
// Action: writes the cluster with scripts/mkcluster into a temporary
//         folder, starts the real resource manager (and, when a test asks,
//         the real job-queue daemon, node daemon and stand-in central
//         manager, or a vnpeer listener on a port), sends requests with
//         vnpeer send, and reads the logs.
// Caveat: every wait is bounded; only the processes started here are ended.
#pragma once

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/harness/Harness.h"

namespace rmtest {

inline std::string built(const std::string& rel) { return std::string(VARN_BUILD_DIR) + "/" + rel; }

class ResMgrCluster {
 public:
  explicit ResMgrCluster(const std::vector<std::string>& sets = {}, const std::string& stanzas = "",
                         const std::string& debug = "D_FULLDEBUG D_DAEMON") {
    std::vector<std::string> all = sets;
    all.push_back("RESOURCE_MGR_DEBUG=" + debug);
    vars_ = harness::mkcluster(dir_.path(), all);
    if (!stanzas.empty()) {
      std::ofstream f(var("CONFIG"), std::ios::app);
      f << "\n" << stanzas;
    }
  }
  ~ResMgrCluster() {
    for (auto& [name, p] : procs_) p->stop(3000);
  }

  std::string var(const std::string& k) const {
    auto it = vars_.find(k);
    return it == vars_.end() ? std::string() : it->second;
  }
  int port(const std::string& k) const { return std::atoi(var(k).c_str()); }
  std::string file(const std::string& name) const { return dir_.file(name); }
  std::string spool() const { return var("SPOOL"); }
  std::string rmLog() const { return var("LOG") + "/ResourceMgrLog"; }
  std::string scheddLog() const { return var("LOG") + "/SchedLog"; }
  std::string startdLog() const { return var("LOG") + "/StartLog"; }
  std::string env() const { return "VARN_CONFIG_FILE=" + var("VARN_CONFIG_FILE"); }
  bool ok() const { return !vars_.empty(); }

  // Starts a program of the cluster under `name` (its output in name.out).
  harness::Process& start(const std::string& name, const std::vector<std::string>& argv) {
    std::vector<std::string> full = {"/usr/bin/env", env()};
    full.insert(full.end(), argv.begin(), argv.end());
    auto p = std::make_unique<harness::Process>(full, file(name + ".out"));
    auto& ref = *p;
    procs_[name] = std::move(p);
    return ref;
  }
  harness::Process& proc(const std::string& name) { return *procs_.at(name); }
  void stop(const std::string& name) {
    auto it = procs_.find(name);
    if (it == procs_.end()) return;
    it->second->stop(5000);
    procs_.erase(it);
  }

  harness::Process& startResMgr() {
    return start("resmgr", {built("resmgr/Varn_resource_mgr"), "-f", "-c", var("COMM")});
  }
  bool resmgrListening() { return harness::waitForPort("127.0.0.1", port("RESMGR_PORT"), 20000); }
  harness::Process& startSchedd() {
    return start("schedd", {built("schedd/Varn_schedd"), "-f", "-c", var("COMM")});
  }
  harness::Process& startStartd() {
    return start("startd", {built("startd/Varn_startd"), "-f", "-c", var("COMM")});
  }
  harness::Process& startNegotiator() {
    return start("negotiator", {built("platform/negotiator/Varn_negotiator"), "-f", "-L", file("NegotiatorLog"),
                                "-D", "D_ALWAYS"});
  }
  // A vnpeer listener on `port` answering from `script` lines, logging to
  // name.log; true once it listens.
  bool listen(const std::string& name, int port, const std::vector<std::string>& script) {
    std::string path = file(name + ".script");
    {
      std::ofstream f(path);
      for (auto& l : script) f << l << "\n";
    }
    start(name, {harness::program("vnpeer"), "listen", "-a", "127.0.0.1", "-p", std::to_string(port), "-l",
                 file(name + ".log"), "-s", path});
    return harness::waitForPort("127.0.0.1", port);
  }

  // vnpeer send to the resource manager; `pre` are options before the
  // command (-b SOURCE, ...).
  int send(int cmd, const std::vector<std::string>& steps, std::string& out,
           const std::vector<std::string>& pre = {}) {
    std::vector<std::string> argv = {harness::program("vnpeer"), "send", "-h", "127.0.0.1", "-p",
                                     var("RESMGR_PORT")};
    argv.insert(argv.end(), pre.begin(), pre.end());
    argv.push_back(std::to_string(cmd));
    argv.insert(argv.end(), steps.begin(), steps.end());
    return harness::run(argv, out, 30000);
  }
  // The same as the (unprivileged) user `user`.
  int sendAs(const std::string& user, int cmd, const std::vector<std::string>& steps, std::string& out) {
    std::vector<std::string> argv = {"/usr/sbin/runuser", "-u", user, "--", harness::program("vnpeer"), "send",
                                     "-h", "127.0.0.1", "-p", var("RESMGR_PORT"), std::to_string(cmd)};
    argv.insert(argv.end(), steps.begin(), steps.end());
    return harness::run(argv, out, 30000);
  }

  bool logHas(const std::string& text, int timeout_ms = 20000) {
    return harness::waitFor([&] { return harness::fileContains(rmLog(), text); }, timeout_ms);
  }
  std::string output() {
    return harness::readFile(file("resmgr.out")) + "\n--- log\n" + harness::readFile(rmLog());
  }

 private:
  harness::TempDir dir_;
  std::map<std::string, std::string> vars_;
  std::map<std::string, std::unique_ptr<harness::Process>> procs_;
};

}  // namespace rmtest
