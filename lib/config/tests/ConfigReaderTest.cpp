// The configuration reader: mkcluster's cluster read back into the objects,
// every stanza type with its defaults, the error cases with their messages,
// and the exit code of a program whose configuration is bad.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>

#include "lib/config/VnConfig.h"
#include "lib/model/VnMCluster.h"

namespace {

std::string tempDir() {
  char tmpl[] = "/tmp/varn-cfgread-XXXXXX";
  const char* d = mkdtemp(tmpl);
  return d ? d : "/tmp";
}

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Runs a command; answers its standard output and exit status.
std::string run(const std::string& cmd, int* status) {
  // Only standard output comes through the pipe; a caller that also wants standard error adds 2>&1
  // to the command. When popen fails, status is left untouched, which is why the callers start it
  // at -1.
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose waits for the command and answers a wait status, not an exit code, so the code has to
  // be unpacked. A command ended by a signal has no exit code and is reported as -1.
  int st = pclose(p);
  *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

// Reads NAME=value lines. The split is at the first "=", so "A=b=c" gives A the value "b=c"; a
// line without "=" is skipped, a repeated name keeps its last value, and the last line needs no
// line break.
std::map<std::string, std::string> parseAssignments(const std::string& out) {
  std::map<std::string, std::string> m;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    std::string line = out.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? out.size() : nl + 1;
    size_t eq = line.find('=');
    if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return m;
}

TEST(ConfigReader, MkclusterOutputReadsBackIntoTheObjects) {
  std::string dir = tempDir();
  int rc = -1;
  // The command goes through a shell, so the single quotes are needed to keep the two debug flags
  // together as one argument of --set.
  std::string out = run(std::string(VARN_SOURCE_DIR) + "/scripts/mkcluster " + dir +
                            " --host mkc-node1.example.com --admin varnadm --release /opt/varn"
                            " --set SCHEDD_DEBUG='D_ALWAYS D_LOCKING'",
                        &rc);
  ASSERT_EQ(rc, 0) << out;
  auto v = parseAssignments(out);
  // The names are checked before use because operator[] on the map would add an empty value for a
  // missing one, and std::stoi throws on empty text instead of giving a readable failure.
  for (const char* k : {"VARN_CONFIG_FILE", "SPOOL", "LOG", "EXECUTE", "COMM", "SCHEDD_PORT",
                        "SCHEDD_STATUS_PORT", "STARTD_PORT", "STARTD_DGRAM_PORT", "MASTER_PORT",
                        "MASTER_DGRAM_PORT", "MASTER_CONFIG_PORT", "RESMGR_PORT", "REGMGR_PORT",
                        "NEGOTIATOR_PORT"})
    ASSERT_TRUE(v.count(k)) << k;
  for (const char* d : {"SPOOL", "LOG", "EXECUTE", "COMM"})
    EXPECT_EQ(access(v[d].c_str(), W_OK), 0) << d;

  VnConfig cfg;
  // read() answers its error as a pointer, null on success, and does not throw. The ASSERT on the
  // next line has to come before any use of cfg.cluster, which a failed read leaves null.
  auto err = cfg.read(v["VARN_CONFIG_FILE"]);
  ASSERT_EQ(err, nullptr) << err->message();
  ASSERT_NE(cfg.master_config_data, nullptr);
  EXPECT_EQ(cfg.master_config_data->varn_config, dir + "/Varn_config");
  VnCluster* c = VnConfig::this_cluster;
  // A successful read makes its own cluster the program-wide one, so the static pointer and the
  // member must be the same object.
  ASSERT_EQ(c, cfg.cluster);
  EXPECT_EQ(c->schedd_stream_port, std::stoi(v["SCHEDD_PORT"]));
  EXPECT_EQ(c->schedd_status_port, std::stoi(v["SCHEDD_STATUS_PORT"]));
  EXPECT_EQ(c->startd_stream_port, std::stoi(v["STARTD_PORT"]));
  EXPECT_EQ(c->startd_dgram_port, std::stoi(v["STARTD_DGRAM_PORT"]));
  EXPECT_EQ(c->get_master_stream_port(), std::stoi(v["MASTER_PORT"]));
  EXPECT_EQ(c->get_master_dgram_port(), std::stoi(v["MASTER_DGRAM_PORT"]));
  EXPECT_EQ(c->get_master_config_port(), std::stoi(v["MASTER_CONFIG_PORT"]));
  EXPECT_EQ(c->resmgr_stream_port, std::stoi(v["RESMGR_PORT"]));
  EXPECT_EQ(c->get_regional_manager_stream_port(), std::stoi(v["REGMGR_PORT"]));
  EXPECT_EQ(c->negotiator_stream_port, std::stoi(v["NEGOTIATOR_PORT"]));
  EXPECT_STREQ(c->get_spool_directory().c_str(), v["SPOOL"].c_str());
  EXPECT_STREQ(c->get_log_directory().c_str(), v["LOG"].c_str());
  EXPECT_STREQ(c->get_execute_directory().c_str(), v["EXECUTE"].c_str());
  EXPECT_STREQ(c->get_comm_directory().c_str(), v["COMM"].c_str());
  EXPECT_STREQ(c->get_history_file().c_str(), (v["SPOOL"] + "/history").c_str());
  EXPECT_STREQ(c->schedd_log.c_str(), (v["LOG"] + "/SchedLog").c_str());
  EXPECT_STREQ(c->get_master_executable().c_str(), "/opt/varn/Varn_master");
  EXPECT_STREQ(c->starter_program.c_str(), "/opt/varn/Varn_starter");
  EXPECT_STREQ(c->schedd_debug.c_str(), "D_ALWAYS D_LOCKING");
  // Sizes are held in bytes: 64 shifted left by 20 is 67108864, that is 64 MB.
  EXPECT_EQ(c->schedd_max_log_size, 64L << 20);
  ASSERT_EQ(c->get_administrator_list().count, 1);
  EXPECT_STREQ(c->get_administrator_list().rep[0].c_str(), "varnadm");
  EXPECT_STREQ(c->get_primary_cm().c_str(), "mkc-node1.example.com");
  EXPECT_STREQ(c->get_primary_resd().c_str(), "mkc-node1.example.com");
  EXPECT_EQ(c->polling_frequency, 5);
  ASSERT_EQ(c->get_machine_list().count, 1);

  // The machine is asked for by its short name although the cluster was made with the full host
  // name. The cast is needed because the table hands out the base type; it gives null if the entry
  // is of another kind.
  auto* m = dynamic_cast<VnMachine*>(Machine::get_machine("mkc-node1"));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->get_schedd_runs_here(), 1);
  EXPECT_EQ(m->get_startd_runs_here(), 1);
  ASSERT_NE(m->runpolicy, nullptr);
  EXPECT_EQ(m->runpolicy->max_starters, 4);
  EXPECT_EQ(m->runpolicy->prestarted_starters, 1);
  VnMachineGroup* g = m->get_machine_group();
  ASSERT_NE(g, nullptr);
  EXPECT_TRUE(g->has_member(string("mkc-node1.example.com")));
  // Objects obtained from get_machine_group and find_stanza are given back with rel_ref once the
  // checks are done, and the pointer is not used after that. The result of Machine::get_machine is
  // used without such a release.
  g->rel_ref("test");
  ConfigContext* small = cfg.find_stanza(string("small"), VN_ClassType);
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(static_cast<VnClass*>(small)->max_jobs, 10);
  small->rel_ref("test");
  ConfigContext* anyone = cfg.find_stanza(string("nobody-in-particular"), VN_UserType);
  ASSERT_NE(anyone, nullptr);  // the default user stanza
  EXPECT_STREQ(static_cast<VnUser*>(anyone)->default_class.c_str(), "small");
  anyone->rel_ref("test");
}

// One text that uses every stanza type. Stanza names are unique only within a type, so "default"
// can appear once for machines and once for classes. n1 names an adapter, classes and a region
// that are defined further down, so such names can be checked only after the whole text has been
// read.
const char* kFullConfig =
    "RELEASEDIR = /opt/varn\n"
    "LOG = /var/tmp/varnlog\n"
    "VARN_ADMIN = root, varn\n"
    "ACCT = A_ON A_RES\n"
    "MAX_STARTD_LOG = 2M\n"
    "FS_NOTIFY = 1KB, 2KB\n"
    "default: type = machine\n"
    "    schedd_runs_here = false\n"
    "    machine_group = mg\n"
    "n1: type = machine\n"
    "    startd_runs_here = yes\n"
    "    region = r1\n"
    "    adapter_stanzas = n1-eth0\n"
    "    class = small small big\n"
    "n2: type = machine\n"
    "    schedd_runs_here = true\n"
    "    feature = fast gpu\n"
    "    speed = 2.5\n"
    "n1-eth0: type = adapter\n"
    "    adapter_name = eth0\n"
    "    interface_address = 10.0.0.1\n"
    "    interface_netmask = 255.255.255.0\n"
    "mg: type = machine_group\n"
    "    region = r1\n"
    "r1: type = region\n"
    "    region_mgr_list = n1 n2\n"
    "default: type = class\n"
    "    priority = 5\n"
    "small: type = class\n"
    "    max_jobs = 2\n"
    "big: type = class\n"
    "    priority = 9\n"
    "    include_users = alice bob\n"
    "alice: type = user\n"
    "    default_class = big\n"
    "staff: type = group\n"
    "    admin = alice\n"
    "local1: type = cluster\n"
    "    local = true\n"
    "    main_scale_across_cluster = true\n"
    "    outbound_hosts = n1\n"
    "    exclude_users = bob\n"
    "remote1: type = cluster\n"
    "    inbound_hosts = gw1\n"
    "    central_manager = cm1\n"
    "    include_classes = small big\n"
    "    exclude_groups = staff\n";

TEST(ConfigReader, EveryStanzaTypeWithDefaultsAndReferences) {
  VnConfig cfg;
  // The text is handed over directly, without a master file or a cluster file on disk; the second
  // argument is the name that errors would carry.
  auto err = cfg.readClusterText(kFullConfig, "full.cfg");
  ASSERT_EQ(err, nullptr) << err->message();
  VnCluster* c = cfg.cluster;
  EXPECT_EQ(c->acct_flags, A_ON | A_RES);
  // The comma and the blank after it act as one separator: "root, varn" gives two names, with no
  // empty one between them.
  EXPECT_EQ(c->admin_list.count, 2);
  EXPECT_EQ(c->startd_max_log_size, 2L << 20);
  // One keyword fills two fields, the low mark first: "1KB, 2KB" becomes 1024 and 2048 bytes.
  EXPECT_EQ(c->fs_notify_low, 1024);
  EXPECT_EQ(c->fs_notify_high, 2048);
  EXPECT_STREQ(c->startd_log.c_str(), "/var/tmp/varnlog/StartLog");
  EXPECT_STREQ(c->get_bin().c_str(), "/opt/varn/bin");
  EXPECT_EQ(c->schedd_stream_port, 9605);  // built-in defaults
  EXPECT_EQ(c->startd_stream_port, 9611);
  EXPECT_EQ(c->startd_dgram_port, 9615);
  EXPECT_EQ(c->get_master_stream_port(), 9616);
  EXPECT_EQ(c->get_master_dgram_port(), 9617);
  EXPECT_EQ(c->get_master_config_port(), 9601);
  EXPECT_EQ(c->resmgr_stream_port, 9618);
  EXPECT_EQ(c->get_regional_manager_stream_port(), 9680);
  EXPECT_EQ(c->multicluster, 1);
  EXPECT_EQ(c->isScaleAcrossMain(), 1);
  // The cluster stanzas: the lists of remote jobs taken here, another
  // cluster's central manager (its port defaulted).
  VnMCluster* local = c->getMCluster();
  ASSERT_NE(local, nullptr);
  ASSERT_EQ(local->exclude_users.count, 1);
  EXPECT_STREQ(local->exclude_users.rep[0].c_str(), "bob");
  EXPECT_EQ(local->include_users.count, 0);
  local->rel_ref("VnCluster::getMCluster");
  // The other cluster is found by the host of its central manager, cm1, and not by its stanza
  // name, remote1. The label given to rel_ref further down repeats the name of the method that
  // handed the object out.
  VnMCluster* remote = c->getRemoteClusterManagedFrom("cm1");
  ASSERT_NE(remote, nullptr);
  EXPECT_STREQ(remote->_name.c_str(), "remote1");
  EXPECT_EQ(remote->central_manager_port, 9614);
  ASSERT_EQ(remote->include_classes.count, 2);
  EXPECT_STREQ(remote->include_classes.rep[1].c_str(), "big");
  ASSERT_EQ(remote->exclude_groups.count, 1);
  EXPECT_STREQ(remote->exclude_groups.rep[0].c_str(), "staff");
  remote->rel_ref("VnCluster::getRemoteClusterManagedFrom");

  auto* n1 = dynamic_cast<VnMachine*>(Machine::get_machine("n1"));
  auto* n2 = dynamic_cast<VnMachine*>(Machine::get_machine("n2"));
  ASSERT_TRUE(n1 && n2);
  EXPECT_EQ(n1->schedd_runs_here, 0);  // from the default stanza
  EXPECT_EQ(n2->schedd_runs_here, 1);
  // n1 has no machine_group of its own, so the default machine stanza fills it in. Defaults work
  // keyword by keyword: n2 overrides schedd_runs_here from the same stanza.
  EXPECT_STREQ(n1->machine_group_name.c_str(), "mg");
  ASSERT_EQ(n1->adapter_list.size(), 1);
  EXPECT_STREQ(n1->adapter_list[0]->interface_address.c_str(), "10.0.0.1");
  ASSERT_NE(n1->runpolicy, nullptr);
  ASSERT_NE(n1->runpolicy->get_runclass(string("small")), nullptr);
  EXPECT_EQ(n1->runpolicy->get_runclass(string("small"))->max_jobs_per_class, 2);
  EXPECT_EQ(n1->change_bits.count(), 0);  // configured values are not reported changes
  EXPECT_EQ(n2->feature_list.count, 2);
  // An exact comparison works here because 2.5 has an exact binary form; a value such as 2.6 could
  // differ in its last bits, depending on the type of the field.
  EXPECT_EQ(n2->machine_speed, 2.5);

  VnRegion* r = c->getRegion(string("r1"));
  ASSERT_NE(r, nullptr);
  r->rel_ref("test");
  // The region lists "n2", and the question is asked with "n2.example.com": a full host name
  // matches a short one. n3 is not in region_mgr_list, so the next check answers 0.
  EXPECT_EQ(c->checkRegionManager(string("r1"), string("n2.example.com")), 1);
  EXPECT_EQ(c->checkRegionManager(string("r1"), string("n3")), 0);
  auto* big = static_cast<VnClass*>(cfg.find_stanza(string("big"), VN_ClassType));
  auto* small = static_cast<VnClass*>(cfg.find_stanza(string("small"), VN_ClassType));
  ASSERT_TRUE(big && small);
  EXPECT_EQ(big->priority, 9);
  EXPECT_EQ(small->priority, 5);  // from the default class stanza
  EXPECT_EQ(big->include_users.count, 2);
  big->rel_ref("test");
  small->rel_ref("test");
  auto* alice = static_cast<VnUser*>(cfg.find_stanza(string("alice"), VN_UserType));
  ASSERT_NE(alice, nullptr);
  EXPECT_STREQ(alice->default_class.c_str(), "big");
  alice->rel_ref("test");
  // No default adapter stanza is configured, so an unknown adapter name gives null. An unknown
  // user name, by contrast, is answered with the default user stanza when there is one.
  EXPECT_EQ(cfg.find_stanza(string("nope"), VN_AdapterType), nullptr);
}

TEST(ConfigReader, ConsumableResourcesAndTheirEnforcement) {
  VnConfig cfg;
  // The enforcement list mixes commas, blanks and letter case on purpose; all three names must
  // still be recognised. ConsumableVirtualMemory is not in the list, so its flag has to stay 0.
  auto err = cfg.readClusterText(
      "ENFORCE_RESOURCE_USAGE = ConsumableCpus, consumablememory ConsumableLargePageMemory\n"
      "MEMORY_INCLUDES_LARGE_PAGES = true\n"
      "r1: type = machine\n   resources = ConsumableCpus(ALL) ConsumableMemory(4096) Licenses(3)\n"
      "r2: type = machine\n   resources = ConsumableCpus(8)\n   enforce_resources = false\n"
      "r3: type = machine\n",
      "res.cfg");
  ASSERT_EQ(err, nullptr) << err->message();
  VnCluster* c = cfg.cluster;
  EXPECT_EQ(c->enforce_resource_usage, 1);
  EXPECT_EQ(c->enforce_consumable_cpus, 1);
  EXPECT_EQ(c->enforce_consumable_memory, 1);
  EXPECT_EQ(c->enforce_consumable_virtual_memory, 0);
  EXPECT_EQ(c->enforce_consumable_large_page_memory, 1);
  EXPECT_EQ(c->memory_includes_large_pages, 1);
  auto* r1 = dynamic_cast<VnMachine*>(Machine::get_machine("r1"));
  auto* r2 = dynamic_cast<VnMachine*>(Machine::get_machine("r2"));
  auto* r3 = dynamic_cast<VnMachine*>(Machine::get_machine("r3"));
  ASSERT_TRUE(r1 && r2 && r3);
  ASSERT_EQ(r1->resource_list.size(), 3);
  VnResource* cpus = r1->getResource("consumablecpus", 0);
  ASSERT_NE(cpus, nullptr);
  // ALL is kept as a flag on the resource, not as an amount, and the machine repeats it in
  // consumable_cpus_all_flag. r2 gives the number 8 instead, so its flag stays 0.
  EXPECT_EQ(cpus->flags, VnResource::kAll);
  EXPECT_EQ(r1->consumable_cpus_all_flag, 1);
  ASSERT_NE(r1->getResource("ConsumableMemory", 0), nullptr);
  EXPECT_EQ(r1->getResource("ConsumableMemory", 0)->initial, 4096);
  // Nothing has been used yet after a read, so the available amount starts equal to the configured
  // one, here 4096.
  EXPECT_EQ(r1->getResource("ConsumableMemory", 0)->available, 4096);
  EXPECT_EQ(r1->getResource("Licenses", 0)->initial, 3);
  // r1 does not set enforce_resources, so this is the built-in value; only the explicit false of
  // r2 turns it off.
  EXPECT_EQ(r1->enforce_resources, 1);
  EXPECT_EQ(r2->getResource("ConsumableCpus", 0)->initial, 8);
  EXPECT_EQ(r2->consumable_cpus_all_flag, 0);
  EXPECT_EQ(r2->enforce_resources, 0);
  EXPECT_EQ(r3->resource_list.size(), 0);
  EXPECT_EQ(r1->change_bits.count(), 0);

  // A re-read without the keywords takes the resources and the enforcement away.
  VnConfig again;
  ASSERT_EQ(again.readClusterText("r1: type = machine\n", "res.cfg"), nullptr);
  // r1 was fetched before the second read and is still valid, because a read updates a known
  // machine in place. Its old resources must be cleared and not merged with the new, empty list.
  EXPECT_EQ(r1->resource_list.size(), 0);
  EXPECT_EQ(r1->consumable_cpus_all_flag, 0);
  EXPECT_EQ(again.cluster->enforce_resource_usage, 0);
  EXPECT_EQ(again.cluster->enforce_consumable_cpus, 0);
}

// One text that must be refused. The line counts from 1 in that text, the keyword is spelled as
// the text spells it and is empty when the line could not be split into one, and the fragment is
// only a part of the expected message.
struct BadCase {
  const char* text;
  int line;
  const char* keyword;
  const char* fragment;
};

const BadCase kBadCases[] = {
    {"SCHEDD_STREAM_PORT = abc\n", 1, "SCHEDD_STREAM_PORT", "\"abc\" is not a number"},
    {"A = 1\nSTARTD_STREAM_PORT = 70000\n", 2, "STARTD_STREAM_PORT", "port 70000 is out of range 0-65535"},
    {"PROCESS_TRACKING = maybe\n", 1, "PROCESS_TRACKING", "\"maybe\" is not true or false"},
    {"MAX_SCHEDD_LOG = 10Q\n", 1, "MAX_SCHEDD_LOG", "\"10Q\" is not a size"},
    {"ACCT = A_ON A_NOPE\n", 1, "ACCT", "unknown accounting flag \"A_NOPE\""},
    {"FS_SUSPEND = 5 1\n", 1, "FS_SUSPEND", "the low mark is above the high mark"},
    {"SPOOL = $(NOWHERE)/spool\n", 1, "SPOOL", "undefined reference $(NOWHERE)"},
    {"SPOOL = /x\nfoo bar\n", 2, "", "syntax error"},
    {"n1: type = toaster\n", 1, "n1", "unknown stanza type \"toaster\""},
    {"n1: type = machine\n   max_startrs = 3\n", 2, "max_startrs", "not a keyword of a machine stanza"},
    {"n1: type = machine\n   machine_group = gone\n", 2, "machine_group", "machine group \"gone\" is not defined"},
    {"n1: type = machine\n   adapter_stanzas = e0\n", 2, "adapter_stanzas", "adapter stanza \"e0\" is not defined"},
    {"n1: type = machine\n   class = huge\n", 2, "class", "class \"huge\" is not defined"},
    {"n1: type = machine\n   region = west\n", 2, "region", "region \"west\" is not defined"},
    {"c: type = class\n   max_jobs = many\n", 2, "max_jobs", "\"many\" is not a number"},
    {"n1: type = machine\n   resources = ConsumableMemory(lots)\n", 2, "resources", "\"lots\" is not a whole amount"},
    {"n1: type = machine\n   resources = ConsumableMemory(ALL)\n", 2, "resources", "\"ALL\" is not a whole amount"},
    {"n1: type = machine\n   resources = ConsumableCpus(2) consumablecpus(4)\n", 2, "resources",
     "the resource \"consumablecpus\" is given twice"},
    {"n1: type = machine\n   resources = ConsumableCpus\n", 2, "resources", "is not of the form name(amount)"},
    {"big: type = class\nal: type = user\n   default_class = huge\n", 3, "default_class",
     "class \"huge\" is not defined"},
};

TEST(ConfigReader, ErrorsNameFileLineAndKeywordAndChangeNothing) {
  // A good configuration is put in place first, so that the failed reads have something they could
  // damage.
  VnConfig good;
  ASSERT_EQ(good.readClusterText("SCHEDD_STREAM_PORT = 7777\nkeep1: type = machine\n", "good.cfg"), nullptr);
  VnCluster* before = VnConfig::this_cluster;
  int count = VnConfig::global_config_count;
  for (const auto& c : kBadCases) {
    SCOPED_TRACE(c.text);
    VnConfig cfg;
    // A valid machine stanza is added after the faulty text. If a read applied stanzas before it
    // had checked everything, n9bad could reach the machine table. It goes at the end so that the
    // line numbers of the case do not shift, and each case ends in a line break so that it starts
    // its own line.
    auto err = cfg.readClusterText(std::string(c.text) + "n9bad: type = machine\n", "bad.cfg");
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->file(), "bad.cfg");
    EXPECT_EQ(err->line(), c.line);
    EXPECT_EQ(err->keyword(), c.keyword);
    EXPECT_NE(err->message().find(c.fragment), std::string::npos) << err->message();
    EXPECT_EQ(err->exitCode(), 1);
    // After an error the VnConfig holds no cluster, so a caller has to look at the error before it
    // uses this pointer.
    EXPECT_EQ(cfg.cluster, nullptr);
  }
  // The failed reads left the configuration and the machine table alone.
  EXPECT_EQ(VnConfig::this_cluster, before);
  EXPECT_EQ(VnConfig::global_config_count, count);
  EXPECT_EQ(Machine::get_machine("n9bad"), nullptr);
  EXPECT_EQ(before->schedd_stream_port, 7777);
}

TEST(ConfigReader, RereadUpdatesMachinesInPlaceAndAgesTheOldConfiguration) {
  VnConfig first;
  ASSERT_EQ(first.readClusterText("re1: type = machine\n   max_starters = 2\n", "a.cfg"), nullptr);
  Machine* m = Machine::get_machine("re1");
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(first.isCurrent());
  VnConfig second;
  ASSERT_EQ(second.readClusterText("re1: type = machine\n   max_starters = 6\n", "b.cfg"), nullptr);
  // Comparing addresses matters because other code may hold the pointer across a re-read. The new
  // value must therefore show up in the same object: max_starters goes from 2 to 6.
  EXPECT_EQ(Machine::get_machine("re1"), m);  // the same object, updated
  EXPECT_EQ(static_cast<VnMachine*>(m)->runpolicy->max_starters, 6);
  // first is still alive here but no longer current: one later successful read is enough to age
  // it.
  EXPECT_FALSE(first.isCurrent());
  EXPECT_TRUE(second.isCurrent());
}

// One run of the probe program: the files to write, then the exit code and a piece of its output
// to expect.
struct ProbeCase {
  const char* name;
  const char* master;   // master configuration file text; %s is the folder
  const char* cluster;  // cluster configuration text, or null for none
  int exit_code;
  const char* fragment;  // in standard error (exit 1) or output (exit 0)
};

// The fragments start at the file name because the folder differs from run to run. In the "bad
// port" case two empty lines come before the keyword and are counted, so the message must say 3.
const ProbeCase kProbeCases[] = {
    {"good", "VarnConfig = %s/Varn_config\n", "SCHEDD_STREAM_PORT = 7123\nSPOOL = /s\nh1: type = machine\n", 0,
     "SCHEDD_STREAM_PORT=7123"},
    {"bad port", "VarnConfig = %s/Varn_config\n", "\n\nSCHEDD_STATUS_PORT = -4\n", 1,
     "/Varn_config:3: SCHEDD_STATUS_PORT: port -4 is out of range 0-65535"},
    {"missing cluster file", "VarnConfig = %s/Varn_config\n", nullptr, 1,
     "/Varn_config: cannot open configuration file: No such file or directory"},
    {"no VarnConfig", "VarnUserid = varn\n", nullptr, 1,
     "/Varn.cfg: VarnConfig: the master configuration file names no configuration file"},
    {"unknown stanza keyword", "VarnConfig = %s/Varn_config\n", "h: type = machine\n  colour = red\n", 1,
     "/Varn_config:2: colour: not a keyword of a machine stanza"},
};

TEST(ConfigReader, ProgramsEndWithExitCodeOneOnABadConfiguration) {
  for (const auto& c : kProbeCases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder, so a Varn_config written by an earlier case cannot hide the
    // missing file that a later one is about.
    std::string dir = tempDir();
    char master[512];
    // The master text is itself the format string, and the folder takes the place of its %s. The
    // "no VarnConfig" text has no %s; printf functions ignore an argument that is left over.
    std::snprintf(master, sizeof master, c.master, dir.c_str());
    writeFile(dir + "/Varn.cfg", master);
    if (c.cluster) writeFile(dir + "/Varn_config", c.cluster);
    int rc = -1;
    // The assignment in front of the command sets the variable for the probe alone and leaves the
    // environment of the test as it is. Standard error is merged in because run() captures only
    // standard output, while error messages are expected on the other stream.
    std::string cmd = "VARN_CONFIG_FILE=" + dir + "/Varn.cfg " + CONFIG_PROBE + " 2>&1";
    std::string out = run(cmd, &rc);
    EXPECT_EQ(rc, c.exit_code) << out;
    EXPECT_NE(out.find(c.fragment), std::string::npos) << out;
  }
  // Without the environment variable and without /etc/Varn.cfg: the default
  // path is named.
  if (access("/etc/Varn.cfg", F_OK) != 0) {
    int rc = -1;
    // env -u removes the variable for this run, in case the test itself was started with it set.
    // The block is skipped where /etc/Varn.cfg exists, since the probe would then read that file
    // and the result would depend on its contents.
    std::string out = run(std::string("env -u VARN_CONFIG_FILE ") + CONFIG_PROBE + " 2>&1", &rc);
    EXPECT_EQ(rc, 1);
    EXPECT_NE(out.find("/etc/Varn.cfg: cannot open configuration file"), std::string::npos) << out;
  }
}

}  // namespace
