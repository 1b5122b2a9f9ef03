// TwoClusters: two clusters of one multicluster, each with its own
// job-queue daemon, stand-in central manager and keys from the real
// vnrclusterauth: alpha's daemon (this machine's name) is alpha's outbound
// gateway, beta's daemon runs under the name 127.0.0.9 (a host-name
// namespace of its own) and is beta's inbound gateway.
// With Beta::Running beta is a whole cluster that runs jobs: its master
// under the name 127.0.0.9 starts the real job-queue daemon, node daemon
// (with its starters), stand-in central manager and resource manager of
// this build, and every ended step gets its history record.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/process/SslSecurity.h"
#include "schedd/tests/ScheddTestCluster.h"
#include "tests/harness/Harness.h"
#include "tests/harness/RunningCluster.h"

namespace {

using testutil::ScheddTestCluster;

constexpr const char kBetaHost[] = "127.0.0.9";

// One cluster of the pair: its folder, its release folder with its keys.
struct Side {
  explicit Side(const std::vector<std::string>& extra) : c(vars(extra)), ssl_port(harness::freePort()) {
    chmod(c.file("").c_str(), 0755);
  }
  std::vector<std::string> vars(const std::vector<std::string>& extra) {
    std::vector<std::string> v{"RELEASEDIR=" + release.path(), "SCHEDD_DEBUG=D_DAEMON D_FULLDEBUG D_MCLUSTER"};
    v.insert(v.end(), extra.begin(), extra.end());
    return v;
  }
  bool makeKeys(std::string& out) {
    return harness::run({"/usr/bin/env", "VARN_CONFIG_FILE=" + c.var("VARN_CONFIG_FILE"),
                         harness::program("commands/vnrclusterauth"), "-k"},
                        out) == 0;
  }
  // Accepts the other side's certificate under the other cluster's name.
  bool trust(Side& other, const std::string& name) {
    std::string out;
    return harness::run({"/bin/cp", clusterAuthPaths(other.release.path()).cert,
                         clusterAuthPaths(release.path()).authorized + "/" + name + ".crt"},
                        out) == 0;
  }
  harness::TempDir release;
  ScheddTestCluster c;
  int ssl_port;
};

// What beta is: its job-queue daemon beside stand-ins of its central and
// resource managers (vnpeer), or a whole cluster under its master.
enum class Beta { QueueOnly, Running };

// alpha (outbound, this machine's name) and beta (127.0.0.9: its inbound
// gateway, or with `beta_inbound` false only its outbound one); alpha
// reaches beta's TLS port at `beta_port` (0: beta's own).
struct TwoClusters {
  explicit TwoClusters(bool beta_inbound = true, int beta_port = 0, Beta kind = Beta::QueueOnly)
      : alpha({proxyKeyword()}), beta(betaKeywords(kind)), running_beta(kind == Beta::Running) {
    const std::string a = alpha.c.var("HOST");
    const int reach = beta_port ? beta_port : beta.ssl_port;
    append(alpha, "\nalpha: type = cluster\n    local = true\n    ssl = true\n    ssl_port = " +
                      std::to_string(alpha.ssl_port) + "\n    outbound_hosts = " + a +
                      "\nbeta: type = cluster\n    ssl = true\n    ssl_port = " + std::to_string(reach) +
                      "\n    inbound_hosts = " + kBetaHost + "\n");
    // beta's machine is 127.0.0.9, the name its daemon runs under.
    std::string cfg = harness::readFile(beta.c.var("CONFIG"));
    const std::string stanza = "\n" + a + ": type = machine";
    const size_t at = cfg.find(stanza);
    if (at != std::string::npos) cfg.replace(at, stanza.size(), std::string("\n") + kBetaHost + ": type = machine");
    std::ofstream(beta.c.var("CONFIG")) << cfg;
    append(beta, "\nbeta: type = cluster\n    local = true\n    ssl = true\n    ssl_port = " +
                     std::to_string(beta.ssl_port) + (beta_inbound ? "\n    inbound_hosts = " + std::string(kBetaHost)
                                  : "\n    inbound_hosts = 127.0.0.8\n    outbound_hosts = " + std::string(kBetaHost)) +
                     "\nalpha: type = cluster\n    ssl = true\n    ssl_port = " + std::to_string(alpha.ssl_port) +
                     "\n    outbound_hosts = " + a + "\n");
    if (at == std::string::npos) why = "beta's configuration names no machine " + a;
    else if (!alpha.makeKeys(why) || !beta.makeKeys(why)) why = "vnrclusterauth -k: " + why;
    else if (!alpha.trust(beta, "beta") || !beta.trust(alpha, "alpha")) why = "the certificates cannot be copied";
    // The owner's stage of each side's user proxy reads the configuration too.
    std::string out;
    for (Side* s : {&alpha, &beta}) {
      const std::string dir = std::filesystem::path(s->c.var("VARN_CONFIG_FILE")).parent_path().string();
      if (why.empty() && harness::run({"/bin/chmod", "a+rX", dir, s->c.var("VARN_CONFIG_FILE"), s->c.var("CONFIG")},
                                      out) != 0)
        why = out;
    }
    ok = why.empty();
  }
  ~TwoClusters() {
    if (beta_schedd) beta_schedd->stop(3000);
    stopBeta();
  }
  // beta's keywords: the user proxy of this build; for a running beta the
  // programs its master starts, its central and resource managers on its
  // own machine, accounting on (every ended step has its history record).
  static std::string proxyKeyword() { return "BIN=" + std::string(VARN_BUILD_DIR) + "/userproxy"; }
  static std::vector<std::string> betaKeywords(Beta kind) {
    std::vector<std::string> k{proxyKeyword()};
    if (kind == Beta::Running) {
      const std::vector<std::string> programs = harness::masterPrograms();
      k.insert(k.end(), programs.begin(), programs.end());
      k.insert(k.end(), {"ACCT=A_ON", std::string("CENTRAL_MANAGER_LIST=") + kBetaHost,
                         std::string("RESOURCE_MGR_LIST=") + kBetaHost, "STARTD_DEBUG=D_DAEMON D_FULLDEBUG"});
    }
    return k;
  }
  static void append(Side& s, const std::string& text) {
    std::string cfg = harness::readFile(s.c.var("CONFIG"));
    std::ofstream(s.c.var("CONFIG")) << cfg + text;
  }
  // Made and started (beta too unless `with_beta` is false); when not,
  // `why` says what went wrong.
  bool ready(bool with_beta = true) {
    if (!ok) return false;
    if (start(with_beta)) return true;
    why = everything() + alpha.c.output();
    return false;
  }
  // Both daemons and their stand-ins; beta's daemon under its own name.
  bool start(bool with_beta = true) {
    if (!alpha.c.startPeers() || !alpha.c.startSchedd()) return false;
    if (!harness::waitForPort("127.0.0.1", alpha.ssl_port)) return false;
    return !with_beta || startBeta();
  }
  // A running beta's own central manager serves every request, so it
  // takes no `cm_extra`.
  bool startBeta(const std::string& cm_extra = "") {
    if (running_beta) return startBetaMaster();
    return beta.c.startPeers(cm_extra) && startBetaSchedd();
  }
  // beta's job-queue daemon alone (again, once it ended: its stand-ins
  // go on), under beta's name.
  bool startBetaSchedd() {
    setenv("VARN_CONFIG_FILE", beta.c.var("VARN_CONFIG_FILE").c_str(), 1);
    beta_schedd = std::make_unique<harness::Process>(
        std::vector<std::string>{"/usr/bin/unshare", "-u", "/bin/sh", "-c",
                                 std::string("hostname ") + kBetaHost + " && exec \"$0\" -f -c \"$1\"",
                                 ScheddTestCluster::scheddProgram(), beta.c.var("COMM")},
        beta.c.file("schedd.out"));
    return beta.c.listening() && harness::waitForPort("127.0.0.1", beta.ssl_port);
  }
  // A running beta: its master (in the foreground) under beta's name,
  // until every daemon answers.
  bool startBetaMaster() {
    setenv("VARN_CONFIG_FILE", beta.c.var("VARN_CONFIG_FILE").c_str(), 1);
    beta_master = std::make_unique<harness::Process>(
        std::vector<std::string>{"/usr/bin/unshare", "-u", "/bin/sh", "-c",
                                 std::string("hostname ") + kBetaHost + " && exec \"$0\" -f",
                                 harness::built("master/Varn_master")},
        beta.c.file("master.out"));
    for (const char* k : {"SCHEDD_PORT", "SCHEDD_STATUS_PORT", "STARTD_PORT", "NEGOTIATOR_PORT", "RESMGR_PORT"})
      if (!harness::waitForPort("127.0.0.1", std::atoi(beta.c.var(k).c_str()), 120000)) return false;
    return harness::waitForPort("127.0.0.1", beta.ssl_port, 120000);
  }
  // Ends a running beta's master and, after a minute, what is left of its
  // daemons.
  void stopBeta() {
    if (!beta_master) return;
    harness::endTree(beta_master->pid());
    beta_master->wait(10000);
    beta_master.reset();
  }
  // The pid of a running beta's daemon `exe` (for example "Varn_startd"),
  // 0 when it runs none.
  int betaDaemon(const std::string& exe) const {
    const std::vector<int> pids = beta_master ? harness::pidsInTree(beta_master->pid(), exe) : std::vector<int>{};
    return pids.empty() ? 0 : pids.front();
  }
  // A running beta's history records: step id -> "STATE CODE" of each.
  std::map<std::string, std::vector<std::string>> betaHistory() const {
    return harness::historyRecords(kBetaHost, beta.c.spool());
  }
  // The records of `step` in a running beta's history, once it has any
  // (within `wait_ms`; none after it).
  std::vector<std::string> betaRecordsOf(const std::string& step, int wait_ms = 300000) const {
    std::map<std::string, std::vector<std::string>> history;
    harness::waitFor([&] {
      history = betaHistory();
      return history.count(step) != 0;
    }, wait_ms);
    return history[step];
  }
  // The pid a task of a job submitted at alpha noted in `name`.pid of the
  // submit folder (within `wait_ms`; 0 when none came).
  int notedTask(const std::string& name, int wait_ms = 300000) const {
    const std::string pidfile = alpha.c.file("work") + "/" + name + ".pid";
    int pid = 0;
    harness::waitFor([&] { return (pid = std::atoi(harness::readFile(pidfile).c_str())) > 0; }, wait_ms);
    return pid;
  }
  std::string betaLog(const std::string& name) const { return beta.c.var("LOG") + "/" + name; }
  // Submits `jcf` at alpha as `user` with the real vnrsubmit, waiting for
  // its end up to `wait_ms`.
  int submit(const std::string& jcf, std::string& out, const std::string& user = "varnuser1",
             int wait_ms = 120000) {
    const std::string dir = alpha.c.file("work");
    std::filesystem::create_directories(dir);
    chmod(dir.c_str(), 0777);
    // A file of its own per submission: submitters may run side by side.
    const std::string name = "job" + std::to_string(++submissions_) + ".cmd";
    std::ofstream(dir + "/" + name) << jcf;
    chmod((dir + "/" + name).c_str(), 0644);
    return harness::run({"/usr/sbin/runuser", "-u", user, "--", "/usr/bin/env",
                         "VARN_CONFIG_FILE=" + alpha.c.var("VARN_CONFIG_FILE"), "/bin/sh", "-c",
                         "cd '" + dir + "' && exec '" + std::string(VARN_BUILD_DIR) +
                             "/platform/submit/vnrsubmit' " + name + " 2>&1"},
                        out, wait_ms);
  }
  std::string everything() {
    std::string t = "--- alpha\n" + harness::readFile(alpha.c.log()) + "\n--- beta\n" + harness::readFile(beta.c.log()) +
                    "\n--- beta's daemon output\n" + harness::readFile(beta.c.file("schedd.out"));
    if (running_beta) {
      t += "\n--- beta's master output\n" + harness::readFile(beta.c.file("master.out"));
      for (const char* f : {"MasterLog", "StartLog", "StarterLog", "NegotiatorLog", "ResourceMgrLog"})
        t += std::string("\n--- beta's ") + f + "\n" + harness::readFile(betaLog(f));
    }
    return t;
  }
  Side alpha, beta;
  std::unique_ptr<harness::Process> beta_schedd;
  // A running beta's master (its daemons are its children).
  std::unique_ptr<harness::Process> beta_master;
  const bool running_beta;
  std::atomic<int> submissions_{0};
  bool ok = false;
  std::string why;
};

bool usable(std::string& why) {
  if (geteuid() != 0) return why = "needs root (a host name of its own for beta, the user proxy)", false;
  if (!harness::mungeRunning()) return why = "needs munged", false;
  if (!getpwnam("varnuser1")) return why = "needs the test user varnuser1", false;
  if (access("/usr/bin/unshare", X_OK) != 0) return why = "needs unshare", false;
  return true;
}

// The tests of the pair, skipped where it cannot run.
class TwoClustersTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!usable(why)) GTEST_SKIP() << why;
  }
};

// The job files of a spool (not the queue's own).
inline std::vector<std::string> spoolJobFiles(const std::string& spool) {
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(spool)) {
    const std::string n = e.path().filename().string();
    if (n.rfind("job", 0) == 0 && n.rfind("job_queue", 0) != 0) names.push_back(n);
  }
  return names;
}

}  // namespace
