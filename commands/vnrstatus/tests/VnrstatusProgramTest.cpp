// vnrstatus against the real resource manager: a fixture cluster whose
// machines report exact values (through vnpeer, each from its own
// address), each listing compared with its golden file; and the messages
// for a resource manager that cannot be reached.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "lib/config/VnrConfig.h"
#include "lib/model/Elements.h"
#include "lib/model/VnMachine.h"
#include "lib/model/VnRegion.h"
#include "lib/net/ConnectionStart.h"
#include "lib/net/VnSocket.h"
#include "lib/net/VnStream.h"
#include "lib/net/datum.h"
#include "lib/store/EnergyTables.h"
#include "lib/store/VnDatabase.h"
#include "lib/trans/AllCommands.h"
#include "tests/harness/Harness.h"

namespace {

// The fixture cluster: mkcluster's one machine with the stanzas added,
// the real resource manager, and vnpeer to send it what nodes report.
class StatusCluster {
 public:
  // With `coefficients`, the resource manager reads its configuration from
  // a configuration database holding them (energy awareness on); the
  // command keeps reading the files.
  explicit StatusCluster(const std::string& stanzas,
                         const std::vector<std::array<double, 7>>* coefficients = nullptr) {
    vars_ = harness::mkcluster(dir_.path(), {"MACHINE_UPDATE_INTERVAL=600", "RESOURCE_MGR_DEBUG=D_FULLDEBUG",
                                             "START=(LoadAvg <= 2)", "KILL=F"});
    if (vars_.empty()) return;
    std::ofstream(var("CONFIG"), std::ios::app) << "\n" << stanzas;
    std::string rm_env = env();
    if (coefficients) {
      rm_env = "VARN_CONFIG_FILE=" + dir_.file("resmgr.cfg");
      if (!useDatabase(*coefficients, dir_.file("resmgr.cfg"))) return;
    }
    rm_ = std::make_unique<harness::Process>(
        std::vector<std::string>{"/usr/bin/env", rm_env, harness::program("resmgr/Varn_resource_mgr"), "-f", "-c",
                                 var("COMM")},
        dir_.file("resmgr.out"));
    listening_ = harness::waitForPort("127.0.0.1", port("RESMGR_PORT"), 20000);
  }
  ~StatusCluster() {
    if (rm_) rm_->stop(5000);
  }
  bool ok() const { return listening_; }
  std::string var(const std::string& k) const {
    auto it = vars_.find(k);
    return it == vars_.end() ? std::string() : it->second;
  }
  int port(const std::string& k) const { return std::atoi(var(k).c_str()); }
  std::string env() const { return "VARN_CONFIG_FILE=" + var("VARN_CONFIG_FILE"); }
  std::string rmLog() const { return var("LOG") + "/ResourceMgrLog"; }
  std::string output() const { return harness::readFile(dir_.file("resmgr.out")) + harness::readFile(rmLog()); }
  // A node's report (20) of machine `name` from its own address: the
  // values `set` gives, as a node daemon encodes the changed ones.
  bool report(const std::string& name, const std::function<void(VnMachine&)>& set) {
    auto* m = new VnMachine();
    m->get_ref("report");
    m->name = name.c_str();
    set(*m);
    datum d;
    {
      VnStream out(d, XDR_ENCODE);
      out.routeFlag(VN_XactStartd, VN_XactResd, StartdInfoTransaction);
      out.encode();
      Element::route_encode(out, m);
      out.xdrbuf_flush();
    }
    m->rel_ref("report");
    std::string hex;
    char b[3];
    for (int i = 0; i < d.dsize; ++i) {
      std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(d.dptr[i]));
      hex += b;
    }
    std::string out;
    const int rc = harness::run({harness::program("vnpeer"), "send", "-h", "127.0.0.1", "-p", var("RESMGR_PORT"), "-b",
                                 name, std::to_string(StartdInfoTransaction), "d:" + hex, "eor"},
                                out, 30000);
    return rc == 0 && harness::waitFor([&] {
      return harness::fileContains(rmLog(), "Marking startd available in machine object for " + name);
    });
  }

 private:
  // The configuration files loaded into a database with the cluster's
  // energy coefficients, and a master file `master` that names it.
  bool useDatabase(const std::vector<std::array<double, 7>>& coefficients, const std::string& master) {
    const std::string dsn = dir_.file("config.db");
    std::string error;
    auto db = vndb::VnDatabase::open(dsn, "", "", true, 1, &error);
    if (!db || vnrcfg::loadFiles(*db, {var("CONFIG")}, &error) != 0) {
      ADD_FAILURE() << "configuration database: " << error;
      return false;
    }
    const int cluster = vndb::addCluster(*db, "varn");
    for (const auto& r : coefficients)
      if (cluster < 1 || vndb::addCoefficients(*db, cluster, r) != 0) {
        ADD_FAILURE() << "energy coefficients not stored";
        return false;
      }
    const std::string text = harness::readFile(var("VARN_CONFIG_FILE"));
    const size_t at = text.find("VarnConfig = ");
    if (at == std::string::npos) {
      ADD_FAILURE() << "no VarnConfig line in " << text;
      return false;
    }
    std::ofstream(master) << text.substr(0, at) + "VarnDB = " + dsn + "\n";
    return true;
  }

  harness::TempDir dir_;
  std::map<std::string, std::string> vars_;
  std::unique_ptr<harness::Process> rm_;
  bool listening_ = false;
};

#define NEED_MUNGE() \
  if (!harness::mungeRunning()) GTEST_SKIP() << "munged is not running"

const char* const kMachines =
    "127.0.0.2: type = machine\n    machine_group = group1\n    startd_runs_here = true\n    schedd_runs_here = true\n"
    "    resources = licA(3) scratch(100)\n"
    "127.0.0.3: type = machine\n    machine_group = group1\n    startd_runs_here = true\n"
    "127.0.0.4: type = machine\n    machine_group = group1\n    startd_runs_here = true\n"
    "127.0.0.5: type = machine\n    machine_group = group1\n    startd_runs_here = true\n"
    "127.0.0.6: type = machine\n    machine_group = group1\n    submit_only = true\n";

// Four more machines in group1 (127.0.0.5 never reports, 127.0.0.6 is
// submit-only), and three regions: this host serves r1 as its second
// manager and r2 as its first; r3's one manager never announced itself.
std::string stanzas() {
  const std::string host = VnSocket::localHostName();
  return std::string(kMachines) + "r1: type = region\n    region_mgr_list = 127.0.0.7 " + host +
         "\nr2: type = region\n    region_mgr_list = " + host + "\nr3: type = region\n    region_mgr_list = 127.0.0.9\n";
}

// This host's announcement as the active manager of `region` (189).
bool notifyRegion(int port, const char* region, int interval, int retries) {
  std::string error;
  int fd = VnSocket::connectTcp("127.0.0.1", port, 10000, error, "");
  if (fd < 0) return false;
  VnStream* s = VnStream::connected(fd);
  auto* r = new VnRegion();
  r->get_ref("notifyRegion");
  r->_name = region;
  r->adapterHeartbeatInterval = interval;
  r->adapterHeartbeatRetries = retries;
  s->encode();
  bool ok = connstart::send(*s, RegMgrNotifyCmd, error) && Element::route_encode(*s, r) && s->endofrecord(1);
  r->rel_ref("notifyRegion");
  delete s;
  return ok;
}


std::string golden(const std::string& name, const std::string& actual) {
  const std::string path = std::string(VARN_SOURCE_DIR) + "/commands/vnrstatus/tests/golden/" + name;
  if (std::getenv("VARN_UPDATE_GOLDEN")) std::ofstream(path, std::ios::binary) << actual;
  return harness::readFile(path);
}

// The host's name (whole, or cut to a column's 25 characters) becomes
// "@HOST@", and the blanks that pad it (after a "#" or "-" mark) one blank,
// so that the files hold for any host.
std::string replaceHost(std::string s, const std::string& host) {
  if (host.empty()) return s;
  const std::string cut = host.substr(0, 25);
  for (size_t at = 0; (at = s.find(cut, at)) != std::string::npos;) {
    const size_t len = s.compare(at, host.size(), host) == 0 ? host.size() : cut.size();
    s.replace(at, len, "@HOST@");
    at += 6;
  }
  return std::regex_replace(s, std::regex("(@HOST@[#-]*)  +"), "$1 ");
}

class VnrstatusProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!harness::mungeRunning()) return;
    c_ = new StatusCluster(stanzas());
    if (!c_->ok()) return;
    const bool reported =
        c_->report("127.0.0.2",
                   [](VnMachine& m) {
                     m.set_startd_state("Idle");
                     m.set_cpus(4);
                     m.set_load_average(0.5);
                     m.set_real_memory(8192);
                     m.set_total_real_memory(8192);
                     m.set_swap_space(4194304);
                     m.set_architecture("x86_64");
                     m.set_opsys("Linux");
                     m.set_keyboard_idle(12345);
                     m.set_disk(1048576);
                     m.set_super_node(7);
                     m.set_sector(1);
                     m.set_startd_configtime(1767000000);
                     m.set_startd_enteredstate(1767000100);
                     // Its run policy: two classes, one step running.
                     auto* p = new VnRunpolicy();
                     p->set_max_starters(3);
                     p->set_dstg_max_starters(-1);
                     auto* small = new VnRunclass();
                     small->class_name = "small";
                     small->set_max_jobs_per_class(2);
                     small->append_step("node1.7.0");
                     p->append_runclass_list(small);
                     auto* large = new VnRunclass();
                     large->class_name = "large";
                     large->set_max_jobs_per_class(8);
                     p->append_runclass_list(large);
                     p->setChangeBits();
                     m.setCurrentRunpolicy(p);
                   }) &&
        c_->report("127.0.0.3",
                   [](VnMachine& m) {
                     m.set_startd_state("Busy");
                     m.set_cpus(2);
                     m.set_load_average(150.5);
                     m.set_real_memory(4096);
                     m.set_total_real_memory(4096);
                     m.set_swap_space(2048);
                     m.set_architecture("ppc64");
                     m.set_opsys("Linux");
                     m.set_keyboard_idle(30);
                     m.set_super_node(7);
                     m.set_sector(2);
                   }) &&
        c_->report("127.0.0.4", [](VnMachine& m) {
          m.set_startd_state("Running");
          m.set_cpus(64);
          m.set_load_average(1234.56);
          m.set_real_memory(3000000000L);
          m.set_total_real_memory(3000000000L);
          m.set_swap_space(5000000000L);
          m.set_architecture("x86_64");
          // A peer's text with terminal controls prints escaped.
          m.set_opsys("Linux\x1b]0;owned\x07");
          m.set_disk(3000000000L);
          m.set_custom_metric(-3);
        });
    if (!reported) return;
    if (!notifyRegion(c_->port("RESMGR_PORT"), "r1", 30, 3) || !notifyRegion(c_->port("RESMGR_PORT"), "r2", 0, 0))
      return;
    if (!harness::waitFor([] { return harness::countLines(c_->rmLog(), "REGION_MGR_NOTIFY: region") >= 2; }))
      return;
    ready_ = true;
  }
  static void TearDownTestSuite() {
    delete c_;
    c_ = nullptr;
  }

  // vnrstatus with `args`: its exit code, and its output with the host's
  // name in the form @HOST@.
  static int run(const std::vector<std::string>& args, std::string& out, const std::string& env = "") {
    std::vector<std::string> argv = {"/usr/bin/env", c_->env(), "TZ=UTC"};
    if (!env.empty()) argv.push_back(env);
    argv.push_back(harness::program("commands/vnrstatus"));
    argv.insert(argv.end(), args.begin(), args.end());
    int rc = harness::run(argv, out, 60000);
    out = replaceHost(out, c_->var("HOST"));
    return rc;
  }

  static StatusCluster* c_;
  static bool ready_;
};

StatusCluster* VnrstatusProgram::c_ = nullptr;
bool VnrstatusProgram::ready_ = false;

TEST_F(VnrstatusProgram, ListingsMatchTheirGoldenFiles) {
  NEED_MUNGE();
  ASSERT_TRUE(ready_) << (c_ ? c_->output() : "");
  struct Case {
    std::vector<std::string> args;
    const char* golden;
  };
  const Case cases[] = {
      {{}, "cluster.txt"},
      {{"-l"}, "cluster_long.txt"},
      {{"-L", "MACHINE"}, "machine.txt"},
      {{"-L", "machine", "-W"}, "machine_wide.txt"},
      {{"-l", "-L", "MACHINE", "-h", "127.0.0.2"}, "long.txt"},
      // This host serves r1: its block has the region's heartbeat lines.
      {{"-l", "-L", "MACHINE", "-h", "@H"}, "long_region_manager.txt"},
      {{"-a", "127.0.0.2", "127.0.0.3"}, "adapters.txt"},
      {{"-f", "%n", "%sts", "%l", "%v", "%m", "%d", "%cpu", "%cm"}, "format.txt"},
      {{"-r", "%n", "%sts", "%l", "%v", "%i"}, "raw.txt"},
      {{"-R"}, "resources.txt"},
      {{"-M"}, "mcms.txt"},
      {{"-d"}, "regions.txt"},
      {{"-L", "MACHINE_GROUP"}, "groups.txt"},
      {{"-l", "-L", "MACHINE_GROUP"}, "groups_long.txt"},
      {{"-L", "SUPER"}, "super.txt"},
      {{"-L", "ACROSS_SUPER"}, "across_super.txt"},
      {{"-e"}, "energy.txt"},
      {{"-T", "supernode_007"}, "topology.txt"},
      {{"-T", "sector_002", "-M"}, "topology_mcms.txt"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.golden);
    std::vector<std::string> args;
    for (const std::string& a : k.args) args.push_back(a == "@H" ? c_->var("HOST") : a);
    std::string out;
    EXPECT_EQ(run(args, out), 0) << out;
    EXPECT_EQ(out, golden(k.golden, out));
  }
  // The level from the environment; a host list at the cluster level does
  // not narrow the cluster.
  std::string out;
  EXPECT_EQ(run({}, out, "VARN_STATUS_LEVEL=machine"), 0);
  EXPECT_EQ(out, golden("machine.txt", out));
  EXPECT_EQ(run({"127.0.0.2"}, out), 0);
  EXPECT_EQ(out, golden("cluster.txt", out));
  // A machine that never reported has no status to report.
  EXPECT_EQ(run({"-L", "MACHINE", "127.0.0.5"}, out), 0);
  EXPECT_EQ(out, "vnrstatus: There is currently no machine status to report.\n");
}

TEST_F(VnrstatusProgram, BadCommandLinesSendNothing) {
  NEED_MUNGE();
  ASSERT_TRUE(ready_) << (c_ ? c_->output() : "");
  const std::string usage =
      "vnrstatus: Usage: vnrstatus [-?] [-H] [-v] [-W] [-d] [-R] [-M] [-l] [-a] [-e] [-f category_list] [-r "
      "category_list] [-h hostlist | hostlist] [-L {cluster | machine_group | machine}]\n";
  const int before = harness::countLines(c_->rmLog(), "Got Query");
  struct Case {
    std::vector<std::string> args;
    std::string text;
  };
  auto conflict = [&](const char* opt, const char* list) {
    return std::string("vnrstatus: 6381-039 The ") + opt + " option is not compatible with any of the following options: " +
           list + ".\n" + usage;
  };
  const Case cases[] = {
      {{"-l", "-f", "%n"}, conflict("-f", "-r, -l, -a, -R, -M, -d, -L")},
      {{"-f", "%n", "-l"}, conflict("-l", "-f, -r, -R, -M, -d, -a")},
      {{"-f", "%n", "-L", "MACHINE"}, conflict("-f", "-r, -l, -a, -R, -M, -d, -L")},
      {{"nodeA", "-e"}, conflict("-e", "-T, -M, -R, -a, -d, -f, -h, -l, -r, -L")},
      {{"-M", "-T", "supernode_007"}, conflict("-T", "-P, -B, -C, -F, -M, -R, -a, -b, -f, -h, -l, -r, -L")},
      {{"-h", "a", "-d"}, conflict("-d", "-l, -a, -f, -r, -M, -R, -h, -L")},
      {{"-f", "%n", "%n"}, "vnrstatus: 6381-293 A duplicate category associated with -f or -r option has been specified.\n" + usage},
      {{"-f", "%zz"}, "vnrstatus: 6381-296 An invalid category associated with -f or -r option has been specified.\n" + usage},
      {{"-f", "n"}, "vnrstatus: 6381-296 An invalid category associated with -f or -r option has been specified.\n" + usage},
      {{"-L", "PLANET"}, "vnrstatus: 6381-290 No valid query level was specified. A valid query level is required with the -L option.\n"},
      {{"-x"}, usage},
      {{"a", "-W", "b"}, usage},
  };
  for (const Case& k : cases) {
    std::string out;
    EXPECT_EQ(run(k.args, out), 1) << k.args[0];
    EXPECT_EQ(out, k.text) << k.args[0];
  }
  EXPECT_EQ(harness::countLines(c_->rmLog(), "Got Query"), before);
  // The help and the usage end with 0.
  std::string out;
  EXPECT_EQ(run({"-?"}, out), 0);
  EXPECT_EQ(out, usage);
  EXPECT_EQ(run({"-H"}, out), 0);
  EXPECT_EQ(out, golden("help.txt", out));
}

// With energy awareness on, -e lists the coefficients the resource
// manager read from the configuration database, in the order it answers
// them: the frequency in gigahertz (kilohertz cut to a whole number, 9 at
// most) and the six factors.
TEST(VnrstatusEnergy, TheResourceManagersCoefficientsAreListed) {
  NEED_MUNGE();
  const std::vector<std::array<double, 7>> coefficients = {
      {2600000, 1.5, -2.25, 0.004, 100, 12345.678, 6},
      {12000000, 0, 0, 0, 0, 0, 1},
      {999999.7, 0.125, 0.375, 1, 2, 3, 4},
  };
  StatusCluster c(stanzas(), &coefficients);
  ASSERT_TRUE(c.ok()) << c.output();
  ASSERT_TRUE(harness::waitFor([&] { return harness::fileContains(c.rmLog(), "3 energy coefficients records read"); }))
      << c.output();
  std::string out;
  EXPECT_EQ(harness::run({"/usr/bin/env", c.env(), harness::program("commands/vnrstatus"), "-e"}, out, 60000), 0)
      << out;
  EXPECT_EQ(out, golden("energy_coefficients.txt", out)) << c.output();
}

TEST(VnrstatusUnreachable, ASilentOrAbsentResourceManagerGetsItsMessage) {
  harness::TempDir dir;
  auto vars = harness::mkcluster(dir.path(), {"QUERY_TIMEOUT=2"});
  ASSERT_FALSE(vars.empty());
  // Nothing listens on the resource manager's port.
  std::string out;
  int rc = harness::run({"/usr/bin/env", "VARN_CONFIG_FILE=" + vars["VARN_CONFIG_FILE"],
                         harness::program("commands/vnrstatus"), "-L", "MACHINE"},
                        out, 60000);
  EXPECT_EQ(rc, 1);
  EXPECT_TRUE(harness::has(out, "6381-301 An error occurred while receiving data from the Varn_resource_mgr daemon on host"))
      << out;
  // A listener that never answers.
  harness::Process silent({harness::program("vnpeer"), "listen", "-a", "127.0.0.1", "-p", vars["RESMGR_PORT"], "-l",
                           dir.file("silent.log"), "-s", "/dev/null"},
                          dir.file("silent.out"));
  ASSERT_TRUE(harness::waitForPort("127.0.0.1", std::atoi(vars["RESMGR_PORT"].c_str())));
  rc = harness::run({"/usr/bin/env", "VARN_CONFIG_FILE=" + vars["VARN_CONFIG_FILE"],
                     harness::program("commands/vnrstatus"), "-d"},
                    out, 60000);
  EXPECT_EQ(rc, 1);
  EXPECT_TRUE(harness::has(out, "6381-301")) << out;
}

}  // namespace
