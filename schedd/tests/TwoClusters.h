// TwoClusters: two clusters of one multicluster, each with its own
// job-queue daemon, stand-in central manager and keys from the real
// vnrclusterauth: alpha's daemon (this machine's name) is alpha's outbound
// gateway, beta's daemon runs under the name 127.0.0.9 (a host-name
// namespace of its own) and is beta's inbound gateway.
// With Beta::Running beta is a whole cluster that runs jobs: its master
// under the name 127.0.0.9 starts the real job-queue daemon, node daemon
// (with its starters), stand-in central manager and resource manager of
// this build, and every ended step gets its history record.
// With Alpha::WithForwarder alpha has a second job-queue daemon, which is
// no outbound daemon: it runs on a machine of its own (a network namespace,
// named by its address, with a MUNGE daemon of its own), since the ports
// are cluster-wide, and reaches the outbound daemon over the namespaces'
// bridge.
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

#include <regex>

#include "lib/model/ClusterInfo.h"
#include "lib/model/Credential.h"
#include "lib/model/Job.h"
#include "lib/net/ConnectionStart.h"
#include "lib/net/MungeAuth.h"
#include "lib/net/VN_RouteDaemon.h"
#include "lib/net/VnSocket.h"
#include "lib/net/VnStream.h"
#include "lib/process/SslSecurity.h"
#include "lib/store/JobQueue.h"
#include "schedd/core/StepAccess.h"
#include "schedd/tests/ScheddTestCluster.h"
#include "schedd/tests/CommandKeys.h"
#include "tests/harness/Harness.h"
#include "tests/harness/NetNamespaces.h"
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

// Job files of the spool (not the queue's own).
inline std::vector<std::string> spoolJobFiles(const std::string& spool) {
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(spool)) {
    const std::string n = e.path().filename().string();
    if (n.rfind("job", 0) == 0 && n.rfind("job_queue", 0) != 0) names.push_back(n);
  }
  return names;
}

// The jobs of a stopped daemon's queue: "id owner uid".
inline std::vector<std::string> storedJobs(const std::string& spool) {
  stepaccess::installFactories();
  JobQueue stored(spool, O_RDWR, 0660, nullptr);
  static std::vector<std::string> seen;
  seen.clear();
  stored.scan([](Job* q) {
    std::string s = q->job_id.c_str();
    if (Credential* c = q->credential()) s += " " + std::string(c->user_name.c_str()) + " " + std::to_string(c->uid);
    if (q->cluster_info) s += " from " + std::string(q->cluster_info->sending_cluster.c_str());
    seen.push_back(s);
    q->rel_ref("JobQueue::scan");
    return 0;
  });
  return seen;
}

// What alpha is: its outbound daemon alone, or that and a second
// job-queue daemon that is not outbound (the forwarder).
enum class Alpha { OneDaemon, WithForwarder };

// What beta is: its job-queue daemon beside stand-ins of its central and
// resource managers (vnpeer), or a whole cluster under its master.
enum class Beta { QueueOnly, Running };

// alpha (outbound, this machine's name) and beta (127.0.0.9: its inbound
// gateway, or with `beta_inbound` false only its outbound one); alpha
// reaches beta's TLS port at `beta_port` (0: beta's own).
struct TwoClusters {
  explicit TwoClusters(bool beta_inbound = true, int beta_port = 0, Beta kind = Beta::QueueOnly,
                       Alpha alpha_kind = Alpha::OneDaemon)
      : alpha({proxyKeyword()}), beta(betaKeywords(kind)), running_beta(kind == Beta::Running) {
    if (alpha_kind == Alpha::WithForwarder) {
      net = std::make_unique<harness::NetNamespaces>(1);
      if (!net->ok()) {
        why = "network namespaces: " + net->error();
        return;
      }
      forwarder_host = (*net)[0].address;
      // The forwarder is a job-queue daemon of alpha, named by its address
      // (as the outbound daemon sees its connections).
      append(alpha, "\n" + forwarder_host + ": type = machine\n    schedd_runs_here = true\n"
                    "    startd_runs_here = false\n");
      // On its machine the bridge's address is the outbound daemon's (and
      // the central manager's) machine: its name first, the one the
      // address is known by.
      const std::string hosts = "/etc/netns/" + (*net)[0].ns + "/hosts";
      const std::string table = harness::readFile(hosts);
      std::ofstream(hosts) << net->gateway() << " " << alpha.c.var("HOST") << "\n" << table;
      // What reaches the forwarder from this machine (the outbound daemon,
      // the central manager, this test) comes from the bridge's address, so
      // its credentials name that address, as a second machine's would:
      // this side has a MUNGE daemon of its own too.
      const std::string munge = net->startGatewayMunge(alpha.c.file("gateway"));
      if (munge.empty()) {
        why = "the gateway's munged: " + net->error();
        return;
      }
      const std::string cfg = harness::readFile(alpha.c.var("CONFIG"));
      std::ofstream(alpha.c.var("CONFIG")) << "MUNGE_SOCKET = " + munge + "\n" + cfg;
      test_munge = mungeSocket();
      setMungeSocket(munge.c_str());
    }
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
    if (forwarder) forwarder->stop(3000);
    forwarder.reset();
    if (beta_schedd) beta_schedd->stop(3000);
    stopBeta();
    if (net) setMungeSocket(test_munge.c_str());
  }
  // The forwarder's folder, its spool and its log.
  std::string forwarderDir() const { return alpha.c.file("forwarder"); }
  std::string forwarderSpool() const { return forwarderDir() + "/spool"; }
  std::string forwarderLog() const { return forwarderDir() + "/log/SchedLog"; }
  // `argv` on the forwarder's machine, under its name, with its
  // configuration.
  std::vector<std::string> onForwarder(const std::vector<std::string>& argv) const {
    std::vector<std::string> v{"/usr/bin/unshare", "--uts", "/bin/sh", "-c", "hostname \"$0\" && exec \"$@\"",
                               forwarder_host, "/usr/bin/env", "VARN_CONFIG_FILE=" + forwarderDir() + "/Varn.cfg"};
    v.insert(v.end(), argv.begin(), argv.end());
    return net->run(0, v);
  }
  // The forwarder with alpha's configuration as it is now (its own
  // folders and MUNGE daemon), until it listens.
  bool startForwarder() {
    if (!net) return false;
    const std::string d = forwarderDir();
    const std::string munge = net->startMunge(0, d);
    if (munge.empty()) return false;
    // Its own MUNGE daemon, not this side's.
    std::string cfg = std::regex_replace(harness::readFile(alpha.c.var("CONFIG")),
                                         std::regex("(^|\n)MUNGE_SOCKET = [^\n]*"), "");
    for (const auto& [key, sub] : std::vector<std::pair<std::string, std::string>>{
             {"LOG", "log"}, {"EXECUTE", "execute"}, {"COMM", "comm"}, {"SPOOL", "spool"}}) {
      std::filesystem::create_directories(d + "/" + sub);
      cfg = std::regex_replace(cfg, std::regex("\n" + key + " = [^\n]*"), "\n" + key + " = " + d + "/" + sub);
    }
    chmod((d + "/comm").c_str(), 01777);
    chmod(d.c_str(), 0755);
    std::ofstream(d + "/Varn_config") << "MUNGE_SOCKET = " + munge + "\n" + cfg;
    std::string master = harness::readFile(alpha.c.var("VARN_CONFIG_FILE"));
    master = std::regex_replace(master, std::regex("VarnConfig = [^\n]*"), "VarnConfig = " + d + "/Varn_config");
    std::ofstream(d + "/Varn.cfg") << master;
    std::string out;
    if (harness::run({"/bin/chmod", "a+r", d + "/Varn.cfg", d + "/Varn_config"}, out) != 0) return false;
    forwarder = std::make_unique<harness::Process>(
        onForwarder({ScheddTestCluster::scheddProgram(), "-f", "-c", d + "/comm"}), d + "/schedd.out");
    return harness::waitForPort(forwarder_host, std::atoi(alpha.c.var("SCHEDD_STATUS_PORT").c_str()), 60000);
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
  // Inserts `lines` after the first `head` of the side's configuration;
  // false when it has none.
  static bool insertAfter(Side& side, const std::string& head, const std::string& lines) {
    std::string cfg = harness::readFile(side.c.var("CONFIG"));
    const size_t at = cfg.find(head);
    if (at == std::string::npos) return false;
    cfg.insert(at + head.size(), lines);
    std::ofstream(side.c.var("CONFIG")) << cfg;
    return true;
  }
  // Scale-across: alpha is the main cluster; each cluster's central
  // manager is on its gateway and takes the other cluster's job-queue
  // daemon over TLS on a port of its own; alpha's daemon waits `timeout`
  // seconds for every cluster's machines.  Before start().
  bool scaleAcross(int timeout) {
    const std::string a = alpha.c.var("HOST");
    const std::string alpha_cm = std::to_string(harness::freePort()), beta_cm = std::to_string(harness::freePort());
    const std::string main = "\n    main_scale_across_cluster = true";
    bool done = insertAfter(alpha, "\nalpha: type = cluster", main + "\n    central_manager_port = " + alpha_cm) &&
                insertAfter(alpha, "\nbeta: type = cluster",
                            std::string("\n    central_manager = ") + kBetaHost + "\n    central_manager_port = " + beta_cm) &&
                insertAfter(beta, "\nbeta: type = cluster", "\n    central_manager_port = " + beta_cm) &&
                insertAfter(beta, "\nalpha: type = cluster",
                            main + "\n    central_manager = " + a + "\n    central_manager_port = " + alpha_cm);
    std::string cfg = harness::readFile(alpha.c.var("CONFIG"));
    // Installed clusters share one port set: alpha's daemon sends the
    // start orders to the node daemons of every cluster at its own
    // node-daemon port, beta's here (alpha runs no node daemon).
    cfg = std::regex_replace(cfg, std::regex("\nSTARTD_STREAM_PORT = [0-9]+"),
                             "\nSTARTD_STREAM_PORT = " + beta.c.var("STARTD_PORT"));
    std::ofstream(alpha.c.var("CONFIG")) << "CLIENT_TIMEOUT = " + std::to_string(timeout) + "\n" + cfg;
    return done;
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
    if (!alpha.c.startPeers() || (alpha_negotiator && !alpha.c.startNegotiator()) || !alpha.c.startSchedd())
      return false;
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
    return harness::run(submitCommand(jcf, user, alpha.c.var("VARN_CONFIG_FILE")), out, wait_ms);
  }
  // The same at the forwarder, on its machine.
  int submitAtForwarder(const std::string& jcf, std::string& out, const std::string& user = "varnuser1",
                        int wait_ms = 120000) {
    return harness::run(onForwarder(submitCommand(jcf, user, forwarderDir() + "/Varn.cfg")), out, wait_ms);
  }
  std::vector<std::string> submitCommand(const std::string& jcf, const std::string& user, const std::string& config) {
    const std::string dir = alpha.c.file("work");
    std::filesystem::create_directories(dir);
    chmod(dir.c_str(), 0777);
    // A file of its own per submission: submitters may run side by side.
    const std::string name = "job" + std::to_string(++submissions_) + ".cmd";
    // A job taken by beta starts there from its owner's home folder.  The
    // two clusters share this machine's files: a job that names no initial
    // folder of its own is given the work folder, where the tests look for
    // what it wrote.
    std::string text = jcf;
    if (text.find("initialdir") == std::string::npos) {
      const size_t line = text.rfind("#!", 0) == 0 ? text.find('\n') + 1 : 0;
      text.insert(line, "#VNR initialdir = " + dir + "\n");
    }
    std::ofstream(dir + "/" + name) << text;
    chmod((dir + "/" + name).c_str(), 0644);
    return {"/usr/sbin/runuser", "-u", user, "--", "/usr/bin/env", "VARN_CONFIG_FILE=" + config, "/bin/sh", "-c",
            "cd '" + dir + "' && exec '" + std::string(VARN_BUILD_DIR) + "/platform/submit/vnrsubmit' " + name +
                " 2>&1"};
  }
  // The command keys: alpha's at both sides (alpha stamps with it, beta
  // checks it), beta's at beta (its hub stamps the relays for its own
  // central manager with it).
  void writeCommandKeys() {
    static const char alpha_key[] = "alpha's command key, 32 bytes or more, shared";
    testutil::writeCommandKey(alpha.release.path(), "alpha", alpha_key);
    testutil::writeCommandKey(beta.release.path(), "alpha", alpha_key);
    testutil::writeCommandKey(beta.release.path(), "beta", "beta's command key, 32 bytes or more, shared");
  }
  // The command keys written, then start(with_beta).
  ::testing::AssertionResult startWithKeys(bool with_beta = true) {
    if (!ok) return ::testing::AssertionFailure() << why;
    writeCommandKeys();
    if (!start(with_beta)) return ::testing::AssertionFailure() << everything() << alpha.c.output();
    return ::testing::AssertionSuccess();
  }
  std::string everything() {
    std::string t = "--- alpha\n" + harness::readFile(alpha.c.log()) + "\n--- beta\n" + harness::readFile(beta.c.log()) +
                    "\n--- beta's daemon output\n" + harness::readFile(beta.c.file("schedd.out"));
    if (net)
      t += "\n--- the forwarder\n" + harness::readFile(forwarderLog()) + "\n--- the forwarder's output\n" +
           harness::readFile(forwarderDir() + "/schedd.out");
    if (alpha_negotiator) t += "\n--- alpha's NegotiatorLog\n" + harness::readFile(alpha.c.negotiatorLog());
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
  // Alpha's central manager is the real one (set before start()).
  bool alpha_negotiator = false;
  std::atomic<int> submissions_{0};
  // Alpha's forwarder: its machine (first: the daemon ends before it), its
  // address as its name, and the daemon.
  std::unique_ptr<harness::NetNamespaces> net;
  std::string forwarder_host;
  std::unique_ptr<harness::Process> forwarder;
  // The MUNGE socket this test process used before the gateway's.
  std::string test_munge;
  bool ok = false;
  std::string why;
};

// A file `path` holding `text`, of `uid`:`gid`, with `mode`.
inline void putFile(const std::string& path, const std::string& text, mode_t mode, uid_t uid, gid_t gid) {
  std::ofstream(path) << text;
  EXPECT_EQ(chown(path.c_str(), uid, gid), 0) << path;
  EXPECT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// The mails in `c`'s mail folder that hold `text`; the first such mail;
// all of them, each after its file's name (what a failed count shows).
inline int mailsWith(const ScheddTestCluster& c, const std::string& text) {
  int n = 0;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(c.var("LOG") + "/mail", ec))
    if (harness::fileContains(e.path().string(), text)) ++n;
  return n;
}
inline std::string mailWith(const ScheddTestCluster& c, const std::string& text) {
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(c.var("LOG") + "/mail", ec))
    if (harness::fileContains(e.path().string(), text)) return harness::readFile(e.path().string());
  return "";
}
inline std::string mailsAll(const ScheddTestCluster& c, const std::string& text) {
  std::string all;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(c.var("LOG") + "/mail", ec))
    if (harness::fileContains(e.path().string(), text))
      all += "--- " + e.path().filename().string() + "\n" + harness::readFile(e.path().string());
  return all;
}

// A folder `path`, made and given to `pw`'s user.
inline std::string ownedFolder(const std::string& path, const passwd& pw) {
  std::filesystem::create_directories(path);
  EXPECT_EQ(chown(path.c_str(), pw.pw_uid, pw.pw_gid), 0) << path;
  return path;
}

// A stream to alpha's TLS port as the daemon `host` of cluster beta (beta's
// keys, or those in the release folder `keys`), with `command` announced
// and its route flag set, ready to encode; null when it cannot be had.
// `tls` must outlive the stream.
inline std::unique_ptr<VnStream> connectAsBeta(TwoClusters& t, SslSecurity& tls, int command,
                                               const std::string& host = kBetaHost, const std::string& keys = "") {
  ::signal(SIGPIPE, SIG_IGN);
  std::string why, peer;
  if (tls.initializeSsl(keys.empty() ? t.beta.release.path() : keys, why) != 0) return nullptr;
  const int fd = VnSocket::connectTcp("127.0.0.1", t.alpha.ssl_port, 10000, why);
  if (fd < 0) return nullptr;
  auto s = std::make_unique<VnStream>(fd);
  s->setTimeout(20000);
  if (tls.secureStream(*s, false, 20000, peer, why) != 0) return nullptr;
  if (!connstart::sendCluster(*s, command, "beta", host, why)) return nullptr;
  s->routeFlag(VnStream::makeRouteFlag(VN_XactSchedd, VN_XactSchedd, command));
  s->encode();
  return s;
}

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

}  // namespace
