// Three machines, each a network namespace of its own: machine 0 is the
// configuration host, its master configured from a database that vnrconfig
// -i filled; machines 1 and 2 name it as their configuration host, their
// configurators take the configuration from its master (79), and their
// masters start their daemons on it.  A job submitted on machine 1 runs;
// a machine's keyword changed with vnrconfig -N reaches the host's
// master at its next check and machine 1's next configurator run; without
// -N the masters are told to reconfigure and machine 1's segment takes it.
//
// Every machine's programs run in a mount namespace of their own in which
// the configuration's folders (log, spool, execute, comm) and the MUNGE
// socket's folder are the machine's own: one configuration from the
// database serves them all.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "lib/config/VnConfig.h"
#include "lib/model/VnMachine.h"
#include "lib/store/VnDatabase.h"
#include "tests/harness/Harness.h"
#include "tests/harness/NetNamespaces.h"
#include "tests/harness/RunningCluster.h"

namespace fs = std::filesystem;
using harness::built;
using harness::readFile;

namespace {

constexpr int kStartMs = 120000;
const char* const kFolders[] = {"LOG", "SPOOL", "EXECUTE", "COMM"};

class ConfigHostMachines {
 public:
  explicit ConfigHostMachines(harness::NetNamespaces& net) : net(net) {}
  ~ConfigHostMachines() {
    // The node masters first, then the host's (each ends its daemons).
    for (int i = 2; i >= 0; --i) stopMaster(i);
  }

  harness::NetNamespaces& net;
  std::unique_ptr<harness::Cluster> c;
  // A machine's configurator removes the other configuration segments of
  // its machine: machine 2 has an IPC namespace of its own, held by a
  // process that sleeps in it (machines 0 and 1 share the test's).
  std::vector<int> ipc_holder = std::vector<int>(3, 0);
  harness::Process holder;
  std::string dsn, cfgloc, jobs;

  std::string dir(int i) const { return c->dir + "/m" + std::to_string(i); }
  std::string masterFile(int i) const { return dir(i) + "/Varn.cfg"; }
  std::string log(int i, const std::string& name) const { return dir(i) + "/log/" + name; }
  std::string host(int i) const { return net[size_t(i)].host; }
  int port(const char* key) const { return std::atoi(c->v.at(key).c_str()); }

  // `argv` on machine `i`, in its own mount namespace with its own folders,
  // reading the master file of machine `i`.
  std::vector<std::string> on(int i, const std::vector<std::string>& argv) const {
    std::string script = "set -e; mount --bind \"$0/run-munge\" /run/munge";
    for (const char* f : kFolders) script += "; mount --bind \"$0/" + fs::path(c->v.at(f)).filename().string() +
                                             "\" \"" + c->v.at(f) + "\"";
    script += "; exec /usr/bin/env VARN_CONFIG_FILE=\"$0/Varn.cfg\" VARN_CFGLOC=\"" + cfgloc +
              "\" VARN_CONFIGURATOR=\"" + built("configurator/Varn_configurator") + "\" \"$@\"";
    std::vector<std::string> wrapped;
    if (ipc_holder[size_t(i)] > 0)
      wrapped = {"/usr/bin/nsenter", "--ipc", "-t", std::to_string(ipc_holder[size_t(i)])};
    wrapped.insert(wrapped.end(), {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script, dir(i)});
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return net.run(size_t(i), wrapped);
  }

  // The cluster: machine 0 runs a job-queue daemon, the central and the
  // resource manager; machines 1 and 2 the node daemons, machine 1 also the
  // job-queue daemon that takes the test's job.
  bool write(std::string& why) {
    c = std::make_unique<harness::Cluster>(
        std::vector<std::string>{"MASTER=" + built("master/Varn_master"), "SCHEDD=" + built("schedd/Varn_schedd"),
                                 "STARTD=" + built("startd/Varn_startd"), "STARTER=" + built("starter/Varn_starter"),
                                 "NEGOTIATOR=" + built("platform/negotiator/Varn_negotiator"),
                                 "RESOURCE_MGR=" + built("resmgr/Varn_resource_mgr"), "ACCT=A_ON"},
        true);
    if (c->v.empty()) return (why = "mkcluster failed"), false;
    ::chmod(c->dir.c_str(), 0755);
    std::string cfg = readFile(c->v.at("CONFIG"));
    cfg = std::regex_replace(cfg, std::regex("(CENTRAL_MANAGER_LIST|RESOURCE_MGR_LIST) = [^\n]*"), "$1 = " + host(0));
    cfg = std::regex_replace(cfg, std::regex("MUNGE_SOCKET = [^\n]*\n"), "");
    const std::string self = c->v.at("HOST") + ": type = machine\n";
    size_t at = cfg.find(self);
    if (at == std::string::npos) return (why = "no machine stanza of " + c->v.at("HOST")), false;
    size_t end = cfg.find("\n\n", at);
    cfg.replace(at, end - at,
                host(0) + ": type = machine\n    schedd_runs_here = true\n    startd_runs_here = false\n\n" + host(1) +
                    ": type = machine\n    schedd_runs_here = true\n    startd_runs_here = true\n"
                    "    machine_group = group1\n    max_starters = 4\n\n" +
                    host(2) +
                    ": type = machine\n    startd_runs_here = true\n    machine_group = group1\n"
                    "    max_starters = 4");
    std::ofstream(c->v.at("CONFIG")) << cfg;
    for (int i = 0; i < 3; ++i) {
      for (const char* f : kFolders) {
        std::string d = dir(i) + "/" + fs::path(c->v.at(f)).filename().string();
        fs::create_directories(d);
        if (std::string(f) == "COMM") ::chmod(d.c_str(), 01777);
      }
      std::string sock = net.startMunge(size_t(i), dir(i));
      if (sock.empty()) return (why = net.error()), false;
      fs::create_directories(dir(i) + "/run-munge");
      ::chmod((dir(i) + "/run-munge").c_str(), 0755);
      fs::create_symlink(sock, dir(i) + "/run-munge/munge.socket.2");
    }
    holder = harness::Process(net.run(2, {"/usr/bin/unshare", "--ipc", "/bin/sleep", "100000"}), c->dir + "/holder.out");
    harness::waitFor(
        [&] {
          for (int pid : net.processes(2))
            if (fs::path(readLink(pid)).filename() == "sleep") ipc_holder[2] = pid;
          return ipc_holder[2] > 0;
        },
        20000);
    if (ipc_holder[2] <= 0) return (why = "no IPC namespace for " + host(2)), false;
    dsn = c->dir + "/config.db";
    cfgloc = c->dir + "/cfgloc";
    std::ofstream(cfgloc) << "DSN = " << dsn << "\n";
    // The host's master file names the cluster's file, which vnrconfig -i
    // loads into the database (and comments out for VarnDB); the others
    // name the host only.
    std::ofstream(masterFile(0)) << "VarnUserid = root\nVarnGroupid = root\nVarnConfig = " << c->v.at("CONFIG") << "\n";
    for (int i = 1; i < 3; ++i)
      std::ofstream(masterFile(i)) << "VarnUserid = root\nVarnGroupid = root\nVarnConfigHosts = " << host(0) << ":"
                                   << port("MASTER_CONFIG_PORT") << "\n";
    jobs = c->dir + "/jobs";
    fs::create_directories(jobs);
    passwd* pw = ::getpwnam("varnuser1");
    if (!pw || ::chown(jobs.c_str(), pw->pw_uid, pw->pw_gid) != 0) return (why = "no job folder"), false;
    return true;
  }

  int runOn(int i, const std::vector<std::string>& argv, std::string& out, int timeout_ms = 120000) const {
    return harness::run(on(i, argv), out, timeout_ms);
  }

  bool startMaster(int i, std::string& why) {
    std::string out;
    if (runOn(i, {built("master/Varn_master")}, out) != 0)
      return (why = "Varn_master on " + host(i) + ": " + out + readFile(log(i, "MasterLog"))), false;
    return true;
  }

  void stopMaster(int i) {
    if (!c) return;
    for (int pid : net.processes(size_t(i))) {
      if (fs::path(readLink(pid)).filename() == "Varn_master") ::kill(pid, SIGTERM);
    }
    harness::waitFor(
        [&] {
          for (int pid : net.processes(size_t(i)))
            if (fs::path(readLink(pid)).filename().string().rfind("Varn_", 0) == 0) return false;
          return true;
        },
        60000);
  }

  static std::string readLink(int pid) {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
  }

  std::string everything() const {
    std::string text;
    for (int i = 0; i < 3; ++i)
      for (const char* name : {"MasterLog", "SchedLog", "StartLog", "NegotiatorLog", "ResourceMgrLog"}) {
        std::string t = readFile(log(i, name));
        if (!t.empty()) text += "==== " + host(i) + " " + name + "\n" + t.substr(t.size() > 6000 ? t.size() - 6000 : 0);
      }
    return text;
  }
};

// The max_starters of machine `host` in the configuration machine `master`
// reads from its segment; -1 when it cannot be read.
int maxStartersIn(const std::string& master, const std::string& host) {
  VnConfig cfg;
  if (cfg.read(master)) return -1;
  for (VnMachine* m : cfg.machines)
    if (m->name == host.c_str()) return m->cfg_max_starters;
  return -2;
}

}  // namespace

TEST(ConfigHostNetns, MachinesConfiguredFromTheHostsMasterRunAJobAndTakeADatabaseChange) {
  std::string why;
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  if (!harness::NetNamespaces::available(why)) GTEST_SKIP() << why;
  if (!::getpwnam("varnuser1")) GTEST_SKIP() << "needs the user varnuser1";
  // The machines' configuration segments stay this test's.
  ASSERT_EQ(unshare(CLONE_NEWIPC), 0);
  harness::NetNamespaces net(3);
  ASSERT_TRUE(net.ok()) << net.error();
  ConfigHostMachines m(net);
  ASSERT_TRUE(m.write(why)) << why;

  // The database from the cluster's file, on the configuration host.
  std::string out;
  ASSERT_EQ(m.runOn(0, {built("commands/vnrconfig"), "-i", "-q"}, out), 0) << out;
  ASSERT_NE(readFile(m.masterFile(0)).find("VarnDB = " + m.dsn), std::string::npos) << readFile(m.masterFile(0));
  ASSERT_TRUE(m.startMaster(0, why)) << why;
  for (const char* k : {"MASTER_CONFIG_PORT", "SCHEDD_PORT", "NEGOTIATOR_PORT", "RESMGR_PORT"})
    ASSERT_TRUE(harness::waitForPort(net[0].address, m.port(k), kStartMs)) << k << "\n" << m.everything();

  // The other machines take their configuration from the host's master and
  // start on it.
  for (int i = 1; i < 3; ++i) {
    ASSERT_EQ(m.runOn(i, {built("configurator/Varn_configurator"), "-s"}, out), 0) << out << m.everything();
    if (i == 1) {
      EXPECT_EQ(maxStartersIn(m.masterFile(i), m.host(i)), 4);
    }
    ASSERT_TRUE(m.startMaster(i, why)) << why;
  }
  for (int i = 1; i < 3; ++i)
    ASSERT_TRUE(harness::waitForPort(net[size_t(i)].address, m.port("STARTD_PORT"), kStartMs)) << m.everything();
  ASSERT_TRUE(harness::waitForPort(net[1].address, m.port("SCHEDD_PORT"), kStartMs)) << m.everything();
  const std::string master0 = m.log(0, "MasterLog");
  {
    // Both are registered with the host (79 registers its asker).
    std::string error;
    auto db = vndb::VnDatabase::open(m.dsn, "", "", false, 1, &error);
    ASSERT_TRUE(db) << error;
    std::vector<std::string> hosts;
    harness::waitFor(
        [&] {
          hosts.clear();
          return db->getRegisteredHostList(hosts) == 0 && hosts.size() >= 2;
        },
        30000);
    std::sort(hosts.begin(), hosts.end());
    EXPECT_EQ(hosts, (std::vector<std::string>{m.host(1), m.host(2)}));
  }

  // A job submitted on machine 1 runs on a node and ends.
  std::ofstream(m.jobs + "/ran.cmd") << "#!/bin/sh\n#VNR job_name = ran\n#VNR output = ran.out\n"
                                        "#VNR error = ran.err\n#VNR notification = never\nhostname > ran.host\n";
  passwd* pw = ::getpwnam("varnuser1");
  ASSERT_EQ(::chown((m.jobs + "/ran.cmd").c_str(), pw->pw_uid, pw->pw_gid), 0);
  std::string id;
  ASSERT_TRUE(harness::waitFor(
      [&] {
        int rc = m.runOn(1, {"/usr/sbin/runuser", "-u", "varnuser1", "--", "/bin/sh", "-c",
                             "cd \"$1\" && exec \"$2\" -q ran.cmd", "sh", m.jobs, built("platform/submit/vnrsubmit")},
                         id, 60000);
        return rc == 0;
      },
      kStartMs))
      << id << m.everything();
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  const std::string step = id + ".0";
  std::map<std::string, std::vector<std::string>> history;
  ASSERT_TRUE(harness::waitFor(
      [&] {
        history = harness::historyRecords(m.host(1), m.dir(1) + "/spool");
        return history.count(step) > 0;
      },
      180000))
      << step << "\n" << m.everything();
  EXPECT_EQ(history[step], std::vector<std::string>{"COMPLETED 0"}) << m.everything();
  std::string ran_on = readFile(m.jobs + "/ran.host");
  EXPECT_TRUE(ran_on == m.host(1) + "\n" || ran_on == m.host(2) + "\n") << ran_on;

  // A machine's keyword changed in the database: the host's master finds
  // it at its next check (the statistics that machine 1's configurator asks
  // for) and reads its configuration again; machine 1's segment has the
  // new value.
  const std::string reread = "The configuration database or the master configuration file changed";
  EXPECT_FALSE(harness::fileContains(master0, reread)) << readFile(master0);
  ASSERT_EQ(m.runOn(0, {built("commands/vnrconfig"), "-h", m.host(1), "-N", "-c", "max_starters=2"}, out), 0) << out;
  ASSERT_EQ(m.runOn(0, {built("commands/vnrconfig"), "-h", m.host(1), "-d", "max_starters"}, out), 0) << out;
  EXPECT_EQ(out, m.host(1) + ":max_starters = 2\n");
  ASSERT_EQ(m.runOn(1, {built("configurator/Varn_configurator")}, out), 0) << out << m.everything();
  EXPECT_TRUE(harness::fileContains(master0, reread)) << readFile(master0);
  EXPECT_EQ(maxStartersIn(m.masterFile(1), m.host(1)), 2);

  // Without -N the change reconfigures the cluster: every master is asked
  // to read its configuration again, machine 1's runs its configurator
  // first, and its segment takes the new value with no configurator run by
  // hand.  Machine 2's master is down: it is reported and skipped.
  m.stopMaster(2);
  ASSERT_EQ(m.runOn(0, {built("commands/vnrconfig"), "-h", m.host(1), "-c", "max_starters=3"}, out), 0) << out;
  EXPECT_NE(out.find("Unable to reach the master on host " + m.host(2)), std::string::npos) << out;
  EXPECT_EQ(out.find("Unable to reach the master on host " + m.host(1) + " "), std::string::npos) << out;
  EXPECT_TRUE(harness::waitFor([&] { return maxStartersIn(m.masterFile(1), m.host(1)) == 3; }, 240000))
      << maxStartersIn(m.masterFile(1), m.host(1)) << "\n" << m.everything();
  EXPECT_TRUE(harness::fileContains(m.log(1, "MasterLog"), "Got RECONFIG command from")) << m.everything();
}
