// Configuration service tests: a master configured from a database serves
// the raw configuration (79), its statistics after a database pass (13)
// and the deregistration (224) to the configurator of a machine configured
// from configuration hosts; the configurator's raw mode. Each test runs in
// an IPC namespace of its own.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "lib/config/ConfigBuffers.h"
#include "lib/config/ConfigObjects.h"
#include "lib/config/ConfigService.h"
#include "lib/config/VnConfig.h"
#include "lib/config/VnrConfig.h"
#include "lib/net/ConnectionStart.h"
#include "lib/net/VnStream.h"
#include "lib/trans/AllCommands.h"
#include "lib/model/Elements.h"
#include "lib/net/datum.h"
#include "lib/store/VnDatabase.h"
#include "tests/harness/Harness.h"
#include "tests/harness/RunningCluster.h"

using harness::readFile;

namespace {

std::string configurator() { return harness::program("configurator/Varn_configurator"); }

void writeText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

int configure(const std::string& master_file, const std::vector<std::string>& args, std::string& out) {
  std::vector<std::string> argv = {"/usr/bin/env", "VARN_CONFIG_FILE=" + master_file, configurator()};
  argv.insert(argv.end(), args.begin(), args.end());
  return harness::run(argv, out, 120000);
}

class ConfigService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_EQ(unshare(CLONE_NEWIPC), 0) << "unshare(CLONE_NEWIPC)";
  }
};

bool hasHost(vndb::VnDatabase& db, const std::string& host) {
  std::vector<std::string> hosts;
  if (db.getRegisteredHostList(hosts) != 0) return false;
  return std::find(hosts.begin(), hosts.end(), host) != hosts.end();
}

}  // namespace

TEST_F(ConfigService, HostMasterServesTheDatabaseToAnotherMachinesConfigurator) {
  harness::RunningCluster c;
  ASSERT_TRUE(c.ok());
  // The cluster's configuration goes into a database, which the master
  // file then names instead of the file.
  harness::TempDir dir;
  const std::string dsn = dir.file("cfg.db"), master_file = c.var("VARN_CONFIG_FILE");
  std::string error;
  auto db = vndb::VnDatabase::open(dsn, "", "", true, 1, &error);
  ASSERT_TRUE(db) << error;
  ASSERT_EQ(vnrcfg::loadFiles(*db, {c.config()}, &error), 0) << error;
  writeText(master_file, "VarnUserid = root\nVarnGroupid = root\nVarnDB = " + dsn + "\n");
  std::string why;
  ASSERT_TRUE(c.start(why)) << why;
  const int port = c.port("MASTER_CONFIG_PORT");
  ASSERT_TRUE(harness::waitForPort("127.0.0.1", port, 60000));

  // Several statistics requests at once: every one answered, with the
  // database's change count, and nothing is read again for them.
  std::vector<std::future<std::pair<int, int64_t>>> asks;
  for (int i = 0; i < 4; ++i)
    asks.push_back(std::async(std::launch::async, [&] {
      VnConfigDBStats s;
      int ack = config_service::getConfigStats("127.0.0.1", port, s, "test");
      return std::make_pair(ack, s.change_count);
    }));
  for (auto& a : asks) {
    auto [ack, count] = a.get();
    EXPECT_EQ(ack, 0) << readFile(c.log("MasterLog"));
    EXPECT_EQ(count, db->changeCount());
  }
  const std::string reread = "The configuration database or the master configuration file changed";
  EXPECT_FALSE(harness::fileContains(c.log("MasterLog"), reread)) << readFile(c.log("MasterLog"));

  // Another machine's master file names the configuration host only: its
  // configurator takes the configuration from the host's master.
  const std::string client = dir.file("client.cfg");
  writeText(client, "VarnUserid = root\nVarnGroupid = root\nVarnConfigHosts = 127.0.0.1:" + std::to_string(port) + "\n");
  std::string out;
  ASSERT_EQ(configure(client, {"-s"}, out), 0) << out << readFile(c.log("MasterLog"));
  auto maxJobsOf = [&](const std::string& cls) {
    VnConfig cfg;
    std::unique_ptr<VnError> err = cfg.read(client);
    if (err) return -100;
    for (VnClass* k : cfg.classes)
      if (k->_name == cls.c_str()) return k->max_jobs;
    return -99;
  };
  std::vector<vndb::KeywordRow> rows;
  ASSERT_EQ(db->keywords(rows), 0);
  std::string some_class;
  for (const auto& r : rows)
    if (r.stanza_type == "class" && r.stanza_name != "default") some_class = r.stanza_name;
  ASSERT_FALSE(some_class.empty());
  EXPECT_NE(maxJobsOf(some_class), -100);
  // The asking machine is registered (the master does so once it has
  // sent the buffers, so it may come after the configurator's end).
  std::vector<std::string> hosts;
  ASSERT_TRUE(harness::waitFor(
      [&] {
        hosts.clear();
        return db->getRegisteredHostList(hosts) == 0 && !hosts.empty();
      },
      30000));
  ASSERT_EQ(hosts.size(), 1u);
  const std::string peer = hosts[0];

  // Refused senders get nothing and are not registered: an ordinary user,
  // and root on a machine outside the cluster.
  {
    std::vector<std::vector<std::string>> senders;
    if (getpwnam("varnuser1"))
      senders.push_back({"/usr/sbin/runuser", "-u", "varnuser1", "--", harness::program("vnpeer"), "send"});
    senders.push_back({harness::program("vnpeer"), "send", "-b", "127.0.0.9"});
    for (auto argv : senders) {
      argv.insert(argv.end(), {"-h", "127.0.0.1", "-p", std::to_string(port), "79", "eor", "?i", "?i"});
      std::string said;
      EXPECT_NE(harness::run(argv, said), 0) << said;
      EXPECT_EQ(said.find("int 8"), std::string::npos) << said;
    }
    std::vector<std::string> now;
    ASSERT_EQ(db->getRegisteredHostList(now), 0);
    EXPECT_EQ(now, hosts);
  }

  // The resource manager's registered hosts (223): the database's hosts,
  // completed by the configured machines.
  ASSERT_EQ(db->registerHost("node9.example.com", "node9.example.com"), 0);
  {
    std::string err;
    std::unique_ptr<VnStream> q(connstart::open("127.0.0.1", c.port("RESMGR_PORT"), QueryRegisteredHostsCmd, 10000,
                                                30000, err));
    ASSERT_TRUE(q) << err;
    q->encode();
    ASSERT_TRUE(q->endofrecord(1));
    q->decode();
    Vector<string> names(0, 5);
    ASSERT_TRUE(names.route(*q)) << readFile(c.log("ResourceMgrLog"));
    std::vector<std::string> got;
    for (int i = 0; i < names.count; ++i) got.push_back(names.rep[i].c_str());
    EXPECT_NE(std::find(got.begin(), got.end(), "node9.example.com"), got.end());
    EXPECT_NE(std::find(got.begin(), got.end(), peer), got.end());
    EXPECT_EQ(std::count(got.begin(), got.end(), peer), 1);
  }
  ASSERT_EQ(db->deregisterHost("node9.example.com"), 0);

  // A change in the database: the next statistics request finds it, the
  // master reads its configuration again, and the other machine's next
  // configurator run has the new value.
  ASSERT_EQ(db->setKeyword({"class", some_class, "max_jobs", "17"}), 0);
  VnConfigDBStats s;
  ASSERT_EQ(config_service::getConfigStats("127.0.0.1", port, s, "test"), 0);
  EXPECT_EQ(s.change_count, db->changeCount());
  EXPECT_TRUE(harness::fileContains(c.log("MasterLog"), reread)) << readFile(c.log("MasterLog"));
  ASSERT_EQ(configure(client, {}, out), 0) << out;
  EXPECT_EQ(maxJobsOf(some_class), 17);

  // The machine leaves: its configurator tells the host's master.
  ASSERT_EQ(configure(client, {"-d"}, out), 0) << out;
  EXPECT_TRUE(harness::waitFor([&] { return !hasHost(*db, peer); }, 30000)) << readFile(c.log("MasterLog"));

  // A configuration host where nothing answers: no configuration, exit 8.
  int free_port = harness::freePort();
  writeText(client, "VarnUserid = root\nVarnGroupid = root\nVarnConfigHosts = 127.0.0.1:" +
                        std::to_string(free_port) + "\n");
  EXPECT_EQ(configure(client, {}, out), 8) << out;
  EXPECT_NE(out.find("No Varnock daemon is available on the configuration hosts"), std::string::npos) << out;
}

TEST_F(ConfigService, RawModeWritesTheCountAndTheEightBuffers) {
  harness::TempDir dir;
  const std::string cluster = dir.file("cluster"), master = dir.file("Varn.cfg"), raw = dir.file("raw.out");
  writeText(cluster,
            "RELEASEDIR = /opt/varn\nLOG = $(RELEASEDIR)/log\n"
            "default: type = class\n   priority = 3\nsmall: type = class\n   max_jobs = 4\n"
            "node1.example.com: type = machine\n");
  writeText(master, "VarnUserid = root\nVarnGroupid = root\nVarnConfig = " + cluster + "\n");
  std::string out;
  ASSERT_EQ(harness::run({"/bin/sh", "-c", "VARN_CONFIG_FILE=\"$1\" \"$2\" -r > \"$3\"", "sh", master,
                          configurator(), raw},
                         out, 60000),
            0)
      << out;
  int fd = ::open(raw.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::unique_ptr<VnStream> in(VnStream::connected(fd));
  in->decode();
  int count = 0;
  ASSERT_TRUE(in->route(count));
  ASSERT_EQ(count, 8);
  ASSERT_TRUE(in->skiprecord());
  std::vector<std::string> buffers;
  for (int i = 0; i < count; ++i) {
    datum d;
    ASSERT_TRUE(in->route(d)) << i;
    buffers.emplace_back(d.dptr ? d.dptr : "", static_cast<size_t>(d.dsize));
  }
  ConfigObjects h;
  std::vector<std::string> strings;
  config_buffers::readRawBuffers(buffers, h, strings);
  ASSERT_EQ(h.classes.size(), 2u);
  EXPECT_EQ(h.classes[1]->max_jobs, 4);
  EXPECT_NE(std::find(strings.begin(), strings.end(), "RELEASEDIR = /opt/varn"), strings.end());
  EXPECT_NE(std::find(strings.begin(), strings.end(), "LOG = $(RELEASEDIR)/log"), strings.end());

  // A wrong count of buffers or a cut one is refused.
  std::vector<std::string> seven(buffers.begin(), buffers.begin() + 7);
  ConfigObjects h2;
  EXPECT_THROW(config_buffers::readRawBuffers(seven, h2, strings), VnError);
  buffers[7].resize(buffers[7].size() - 2);
  ConfigObjects h3;
  EXPECT_THROW(config_buffers::readRawBuffers(buffers, h3, strings), VnError);

  // A closed standard output: exit code 8.
  EXPECT_EQ(harness::run({"/bin/sh", "-c", "VARN_CONFIG_FILE=\"$1\" \"$2\" -r >&-", "sh", master, configurator()}, out,
                         60000),
            8)
      << out;
}

TEST_F(ConfigService, BuffersWithoutTheMastersSealAreNotUsed) {
  harness::TempDir dir;
  // A configuration host that answers the statistics and hands over eight
  // buffers with a seal that is none.
  const int port = harness::freePort();
  std::string d = "d:0000000000000000";
  std::ofstream(dir.file("script")) << "13: i:-1 eor\n"
                                    << "79: i:0 i:8 " << d << " " << d << " " << d << " " << d << " " << d
                                    << " " << d << " " << d << " " << d << " s:forged eor\n";
  harness::Process fake({harness::program("vnpeer"), "listen", "-p", std::to_string(port), "-l", dir.file("peer.log"),
                         "-s", dir.file("script")},
                        dir.file("peer.out"));
  ASSERT_TRUE(harness::waitForPort("127.0.0.1", port, 30000)) << readFile(dir.file("peer.out"));
  const std::string client = dir.file("client.cfg");
  writeText(client, "VarnUserid = root\nVarnGroupid = root\nVarnConfigHosts = 127.0.0.1:" + std::to_string(port) + "\n");
  std::string out;
  EXPECT_EQ(configure(client, {}, out), 8) << out << readFile(dir.file("peer.log"));
  EXPECT_NE(out.find("are not sealed by its master"), std::string::npos) << out << readFile(dir.file("peer.log"));
  fake.stop(1000);
}
