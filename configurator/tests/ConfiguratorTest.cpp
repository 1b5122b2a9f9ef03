// Configurator tests: the key choice and key line, the configuration
// buffers, and the real Varn_configurator against this machine's System V
// IPC, the master and its daemons. Every test that makes segments runs in
// an IPC namespace of its own (the test process unshares it first), so that
// the removal of "every configuration segment of the machine" touches only
// the test's own.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "configurator/VnConfigToShm.h"
#include "lib/config/ClusterKeywords.h"
#include "lib/config/ConfigBuffers.h"
#include "lib/config/ConfigFile.h"
#include "lib/config/VnShmConfig.h"
#include "lib/config/VnrConfig.h"
#include "tests/harness/Harness.h"
#include "tests/harness/RunningCluster.h"

using harness::readFile;

namespace {

std::string configurator() { return harness::program("configurator/Varn_configurator"); }

// The temporary stream is closed at the end of the statement, so the text is on file before a
// program started next reads it. An existing file is emptied first.
void writeText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Several tests lean on details here: "small" sets no priority and takes 3 from the default
// stanza, the percent signs would show if the comment were used as a format, "small small" is a
// list with a duplicate, and the exact text "max_jobs = 4" is searched for and replaced in the
// refresh test.
const char* kCluster =
    "RELEASEDIR = /opt/varn\n"
    "LOG = /tmp\n"
    "default: type = class\n   priority = 3\n"
    "small: type = class\n   class_comment = 100%s of %d jobs\n   max_jobs = 4\n"
    "fred: type = user\n   default_class = small\n"
    "staff: type = group\n   include_users = fred\n"
    "mg1: type = machine_group\n"
    "eth: type = adapter\n   adapter_name = eth0\n   network_type = ethernet\n"
    "sw: type = adapter\n   adapter_name = sn0\n   network_type = switch\n"
    "r1: type = region\n   region_mgr_list = a b\n"
    "far: type = cluster\n   inbound_hosts = x y\n   main_scale_across_cluster = true\n"
    "node1.example.com: type = machine\n   machine_group = mg1\n   adapter_stanzas = eth sw\n"
    "   class = small small\n   speed = 2.5\n   region = r1\n";

// A master configuration file and its cluster file in a folder of the test.
struct ConfigFiles {
  // Declared first because the initialisers of the two paths below call it, and members are
  // initialised in the order of their declaration.
  harness::TempDir dir;
  std::string master = dir.file("Varn.cfg");
  std::string cluster = dir.file("Varn.cluster");
  explicit ConfigFiles(const std::string& cluster_text = kCluster, const std::string& extra = "") {
    writeText(cluster, cluster_text);
    writeText(master, "VarnUserid = root\nVarnGroupid = root\nVarnConfig = " + cluster + "\n" + extra);
  }
  // Reads the master file anew at each call, so a key line that a configurator run wrote back
  // shows up in the next result.
  MasterConfigData data() const {
    MasterConfigData m;
    m.read(master);
    return m;
  }
};

// Runs the configurator with the master configuration file of `files`.
int runConfigurator(const ConfigFiles& files, const std::vector<std::string>& args, std::string& out,
                    const std::vector<std::string>& env = {}) {
  // The variables are handed over through env, which leaves the test process's own environment
  // alone. Extra assignments have to stand before the program's path, since env takes the first
  // word without an equals sign as the command.
  std::vector<std::string> argv = {"/usr/bin/env", "VARN_CONFIG_FILE=" + files.master};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.push_back(configurator());
  argv.insert(argv.end(), args.begin(), args.end());
  return harness::run(argv, out, 60000);
}

// Gives the permission bits of the segment under the key, or -1 when there is none or it cannot be
// examined. Size 0 without IPC_CREAT looks up a segment and makes none; the mask drops the status
// flags the kernel keeps in the same field.
int modeOf(key_t key) {
  int id = shmget(key, 0, 0);
  shmid_ds ds;
  if (id < 0 || shmctl(id, IPC_STAT, &ds) != 0) return -1;
  return ds.shm_perm.mode & 0777;
}

// Tests that touch IPC objects run in a namespace of their own.
class ConfiguratorIpc : public ::testing::Test {
 protected:
  // The skip or a failed assertion here keeps the test body from running, so no test touches the
  // machine's real IPC objects. Child processes inherit the new namespace, which is how the
  // configurator and the test see the same segments.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_EQ(unshare(CLONE_NEWIPC), 0) << "unshare(CLONE_NEWIPC)";
  }
};

}  // namespace

// The order of choice: a configured key other than 0 wins, then the variable, which counts just
// for root and with the flag set, and otherwise the generated key for attempt 1. So 777 beats
// "4660", and without the flag "4660" is ignored.
TEST(ConfiguratorKey, ChoiceFollowsTheFlagTheKeyAndTheVariable) {
  ConfigFiles files;
  MasterConfigData m = files.data();
  key_t first = VnConfig::generateShmKey(m, 1);
  EXPECT_EQ(first & 0xff, 1);
  // The attempt number fills the low byte and the upper bytes stay the same: if attempt 1 gave
  // 0x12345601, attempt 2 would give 0x12345602. The clash tests find the fallback key this way.
  EXPECT_EQ(VnConfig::generateShmKey(m, 2), (first & ~0xff) | 2);
  EXPECT_NE(first & ~0xff, 0);
  struct Case {
    int flags;
    key_t configured;
    const char* env;
    key_t want;
  } cases[] = {
      {MasterConfigData::SHM_KEY_IS_CONFIGURED, 777, "4660", 777},
      {MasterConfigData::SHM_KEY_IS_CONFIGURED, 0, "4660", getuid() == 0 ? 4660 : first},
      {MasterConfigData::SHM_KEY_IS_CONFIGURED, 0, nullptr, first},
      {0, 0, "4660", first},
  };
  for (const auto& c : cases) {
    // The source flag stays set in all four cases, so that they differ in the key flag, the
    // configured key and the variable alone.
    m._flags = MasterConfigData::SOURCE_IS_FILES | c.flags;
    m.configured_shmkey = c.configured;
    // The last argument makes setenv overwrite a value left by the case before.
    if (c.env) setenv("VARN_SHM_KEY", c.env, 1);
    else unsetenv("VARN_SHM_KEY");
    EXPECT_EQ(VnConfig::chooseShmKey(m), c.want) << c.flags << " " << c.configured << " " << (c.env ? c.env : "-");
  }
  // Left set, the variable could change the key chosen by later tests in this process and by the
  // configurators they start, which inherit the environment.
  unsetenv("VARN_SHM_KEY");
}

// The first line whose first word is the keyword, in any letter case, is dropped and the new line
// goes to the end. In the last case "  varnconfigshmkey=7" goes while "VarnConfigShmKey = 8"
// stays, as does the longer word VarnConfigShmKeyOld. Text without a final newline gets one before
// the key line.
TEST(ConfiguratorKey, KeyLineIsReplacedOnlyWhereItIsTheFirstWord) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"A = 1\nVarnConfigShmKey = 5\nB = 2\n", "A = 1\nB = 2\nVarnConfigShmKey = 42\n"},
      {"A = 1\nVarnConfigShmKey = 5", "A = 1\nVarnConfigShmKey = 42\n"},
      {"A = 1", "A = 1\nVarnConfigShmKey = 42\n"},
      {"", "VarnConfigShmKey = 42\n"},
      {"# VarnConfigShmKey = 5\nX = VarnConfigShmKey\n",
       "# VarnConfigShmKey = 5\nX = VarnConfigShmKey\nVarnConfigShmKey = 42\n"},
      {"VarnConfigShmKeyOld = 1\n  varnconfigshmkey=7\nVarnConfigShmKey = 8\n",
       "VarnConfigShmKeyOld = 1\nVarnConfigShmKey = 8\nVarnConfigShmKey = 42\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(VnConfigToShm::replaceKeyLine(c.text, 42), c.want) << c.text;
}

TEST(ConfiguratorKey, WriteBackKeepsModeAndOwnerAndNeverWritesAnUnreadableFile) {
  harness::TempDir dir;
  std::string f = dir.file("Varn.cfg");
  // No newline ends this text, so the test also covers the removal of an unfinished last line.
  writeText(f, "VarnUserid = root\nVarnConfigShmKey = 1");
  // A mode that the usual file creation mask would not give, so a file made afresh without copying
  // the mode would be noticed.
  ASSERT_EQ(chmod(f.c_str(), 0640), 0);
  // Only root can give a file away. Without root or the account the owner stays the test's own,
  // and the owner checks below still hold but prove less.
  if (geteuid() == 0) {
    passwd* pw = getpwnam("varnuser1");
    if (pw) {
      ASSERT_EQ(chown(f.c_str(), pw->pw_uid, pw->pw_gid), 0);
    }
  }
  // Taken after the mode and owner are set and before the save, as the reference for the
  // comparison below.
  struct stat before {};
  ASSERT_EQ(stat(f.c_str(), &before), 0);
  EXPECT_EQ(VnConfigToShm::saveShmKey(99, f), 0);
  EXPECT_EQ(readFile(f), "VarnUserid = root\nVarnConfigShmKey = 99\n");
  struct stat after {};
  ASSERT_EQ(stat(f.c_str(), &after), 0);
  // The wider mask also covers the set-id and sticky bits, which must not appear through the
  // rewrite.
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  std::string missing = dir.file("absent.cfg");
  EXPECT_EQ(VnConfigToShm::saveShmKey(99, missing), -1);
  // A failed read must not be taken for an empty file: replaceKeyLine turns empty text into a lone
  // key line, and writing that would leave a master file without its user, group and configuration
  // entries.
  EXPECT_NE(access(missing.c_str(), F_OK), 0);
}

namespace {

// The objects of a cluster text, and their buffers.
struct Parsed {
  ConfigObjects objects;
  std::vector<std::string> buffers;
  // Takes the text through the whole chain: parsed stanzas, then objects, then the encoded
  // buffers. Both later stages are kept, so a test can compare what was read back with the objects
  // and with the bytes.
  explicit Parsed(const std::string& text) {
    ConfigFile f;
    f.setDefaults(&clusterKeywordDefaults());
    f.parseText(text, "test.cluster");
    VnConfig::objectsFromFile(f, objects);
    buffers = config_buffers::prepareShmBuffers(objects);
  }
};

// The views point into the strings of b and own nothing, so b must outlive them and stay unchanged
// while they are in use.
std::vector<std::string_view> views(const std::vector<std::string>& b) {
  return std::vector<std::string_view>(b.begin(), b.end());
}

}  // namespace

// Encodes the sample cluster, decodes it into fresh objects and encodes those again. The final
// byte comparison catches a field lost or altered on the way even where no check names it,
// provided the encoder writes it.
TEST(ConfiguratorBuffers, RoundTripsEveryKind) {
  Parsed p(kCluster);
  ConfigObjects back;
  config_buffers::readShmBuffers(views(p.buffers), back);
  ASSERT_EQ(back.classes.size(), 2u);
  EXPECT_TRUE(back.classes[0]->_is_default);
  EXPECT_EQ(back.classes[0]->priority, 3);
  EXPECT_STREQ(back.classes[1]->_name.c_str(), "small");
  EXPECT_STREQ(back.classes[1]->class_comment.c_str(), "100%s of %d jobs");
  EXPECT_EQ(back.classes[1]->priority, 3);  // from the default stanza
  // The text has one user stanza, fred, yet there are two users: fred is at index 1, after an
  // entry the text does not spell out. Groups behave alike, while machines, regions and adapters
  // have just the entries written.
  ASSERT_EQ(back.users.size(), 2u);
  EXPECT_STREQ(back.users[1]->default_class.c_str(), "small");
  ASSERT_EQ(back.groups.size(), 2u);
  EXPECT_EQ(back.groups[1]->include_users.count, 1);
  ASSERT_EQ(back.mclusters.size(), 1u);
  EXPECT_EQ(back.mclusters[0]->scale_across_main, 1);
  EXPECT_EQ(back.mclusters[0]->inbound_hosts.count, 2);
  ASSERT_EQ(back.machine_groups.size(), 1u);
  ASSERT_EQ(back.adapters.size(), 2u);
  // The concrete adapter type has to survive the buffers: network_type ethernet gives a plain
  // adapter and switch gives a VnSwitchAdapter.
  EXPECT_EQ(dynamic_cast<VnSwitchAdapter*>(back.adapters[0]), nullptr);
  EXPECT_NE(dynamic_cast<VnSwitchAdapter*>(back.adapters[1]), nullptr);
  ASSERT_EQ(back.regions.size(), 1u);
  EXPECT_EQ(back.regions[0]->region_mgr_list.count, 2);
  ASSERT_EQ(back.machines.size(), 1u);
  EXPECT_STREQ(back.machines[0]->name.c_str(), "node1.example.com");
  EXPECT_DOUBLE_EQ(back.machines[0]->machine_speed, 2.5);
  // The stanza names "small" twice, and both entries are kept.
  EXPECT_EQ(back.machines[0]->class_list.count, 2);
  ASSERT_NE(back.cluster, nullptr);
  EXPECT_STREQ(back.cluster->release_dir.c_str(), "/opt/varn");
  // The text sets no bin_dir, so the value is compared with that of the objects before encoding
  // and not with a literal.
  EXPECT_STREQ(back.cluster->bin_dir.c_str(), p.objects.cluster->bin_dir.c_str());
  // Written again, the objects give the same bytes.
  EXPECT_EQ(config_buffers::prepareShmBuffers(back), p.buffers);
}

// With no stanza at all the buffers still carry a default class. Damaged buffers must end in a
// VnError instead of objects that are partly filled without notice.
TEST(ConfiguratorBuffers, OnlyDefaultClassAndEmptyMulticlusterAndCutBuffers) {
  Parsed p("RELEASEDIR = /opt/varn\n");
  ConfigObjects back;
  config_buffers::readShmBuffers(views(p.buffers), back);
  ASSERT_EQ(back.classes.size(), 1u);
  EXPECT_STREQ(back.classes[0]->_name.c_str(), "default");
  EXPECT_TRUE(back.classes[0]->_is_default);
  EXPECT_TRUE(back.mclusters.empty());
  // The multicluster buffer: the routing word and the terminator only.
  EXPECT_EQ(p.buffers[MCLUSTERLIST_BUFFER_INDEX].size(), 12u);
  // Works on a fresh copy for each kind of damage, so exactly one buffer is wrong at a time and
  // the message names the one that was accepted.
  for (int i = 0; i < SHM_CONFIG_BUFFER_COUNT; ++i) {
    std::vector<std::string> cut = p.buffers;
    // Takes four bytes off the end; the multicluster buffer, for example, shrinks from 12 bytes to
    // 8.
    cut[i].resize(cut[i].size() - 4);
    ConfigObjects none;
    EXPECT_THROW(config_buffers::readShmBuffers(views(cut), none), VnError) << "buffer " << i;
    std::vector<std::string> other = p.buffers;
    // Flipping one bit changes the byte whatever its value was, and the length stays right, so the
    // reader has to notice the content.
    other[i][3] ^= 1;  // the routing word
    ConfigObjects none2;
    EXPECT_THROW(config_buffers::readShmBuffers(views(other), none2), VnError) << "buffer " << i;
  }
}

// Follows one segment through its life: made, read, hidden by its mode, left alone while current,
// found stale after a file change, and written again.
TEST_F(ConfiguratorIpc, RefreshMakesLeavesAndReplacesTheSegment) {
  ConfigFiles files;
  key_t key = VnConfig::chooseShmKey(files.data());
  std::string out;
  ASSERT_EQ(runConfigurator(files, {}, out), 0) << out;
  // Mode 0744 is the mark of a finished segment; getShm returns nothing for one that carries 0700,
  // as checked further down.
  EXPECT_EQ(modeOf(key), 0744);
  EXPECT_GE(semget(key, 0, 0), 0);
  // Kept to tell later whether the segment under the key is still the same one or has been made
  // anew.
  int id = shmget(key, 0, 0);

  // A daemon's read takes the segment.
  {
    VnConfig cfg;
    std::unique_ptr<VnShmConfig> shm = VnConfig::getShm(key);
    ASSERT_NE(shm, nullptr);
    EXPECT_TRUE(VnConfig::isUpToDate(*shm, files.data()));
    ASSERT_EQ(cfg.readFromShm(*shm), 1);
    ASSERT_EQ(cfg.classes.size(), 2u);
    EXPECT_STREQ(cfg.classes[1]->class_comment.c_str(), "100%s of %d jobs");
  }

  // Readers take no segment that is not marked complete.
  struct shmid_ds ds {};
  // IPC_SET writes the owner, the group and the mode together, so the present values are fetched
  // first and the mode alone is changed.
  ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
  ds.shm_perm.mode = 0700;
  ASSERT_EQ(shmctl(id, IPC_SET, &ds), 0);
  EXPECT_EQ(VnConfig::getShm(key), nullptr);
  ds.shm_perm.mode = 0744;
  ASSERT_EQ(shmctl(id, IPC_SET, &ds), 0);
  ASSERT_NE(VnConfig::getShm(key), nullptr);

  // A second run leaves it as it is: a byte the test changes (the last one
  // in use, of the cluster buffer's terminator) stays changed.
  auto* bytes = static_cast<unsigned char*>(shmat(id, nullptr, 0));
  ASSERT_NE(bytes, reinterpret_cast<unsigned char*>(-1));
  ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
  // Walks back over the zero bytes at the end of the segment to the last byte in use, which is
  // expected to be 0xff.
  size_t last = ds.shm_segsz - 1;
  while (last > 0 && bytes[last] == 0) --last;
  ASSERT_EQ(bytes[last], 0xff);
  bytes[last] = 0xfe;
  ASSERT_EQ(runConfigurator(files, {}, out), 0) << out;
  // The same id shows that the segment was not remade, and the byte still at 0xfe shows that it
  // was not rewritten in place.
  EXPECT_EQ(shmget(key, 0, 0), id);
  EXPECT_EQ(bytes[last], 0xfe);
  // Puts the terminator back, so the segment is whole again for the reads that follow.
  bytes[last] = 0xff;
  shmdt(bytes);

  // A changed file: the segment is stale (read from the files) until the
  // next run writes it again.
  std::string text = kCluster;
  // The count 12 is the length of "max_jobs = 4"; the new text is just as long, so the file keeps
  // its size and a comparison of sizes alone would miss the change.
  text.replace(text.find("max_jobs = 4"), 12, "max_jobs = 9");
  writeText(files.cluster, text);
  {
    // The old segment still has its complete mode, so getShm hands it out; it takes isUpToDate to
    // tell that the files have moved on.
    std::unique_ptr<VnShmConfig> shm = VnConfig::getShm(key);
    ASSERT_NE(shm, nullptr);
    EXPECT_FALSE(VnConfig::isUpToDate(*shm, files.data()));
  }
  ASSERT_EQ(runConfigurator(files, {}, out), 0) << out;
  EXPECT_EQ(modeOf(key), 0744);
  std::unique_ptr<VnShmConfig> shm = VnConfig::getShm(key);
  ASSERT_NE(shm, nullptr);
  EXPECT_TRUE(VnConfig::isUpToDate(*shm, files.data()));
  VnConfig cfg;
  ASSERT_EQ(cfg.readFromShm(*shm), 1);
  EXPECT_EQ(cfg.classes[1]->max_jobs, 9);
}

// An unknown keyword ends the run with exit code 8. The segment is there afterwards but still has
// mode 0700, so readers get null from getShm and cannot take a half-made configuration.
TEST_F(ConfiguratorIpc, BadConfigurationNeverShowsTheCompleteMode) {
  ConfigFiles files("default: type = class\n   nonsense = 1\n");
  key_t key = VnConfig::chooseShmKey(files.data());
  std::string out;
  EXPECT_EQ(runConfigurator(files, {}, out), 8) << out;
  EXPECT_NE(out.find("nonsense"), std::string::npos) << out;
  EXPECT_EQ(modeOf(key), 0700);
  EXPECT_EQ(VnConfig::getShm(key), nullptr);
}

TEST_F(ConfiguratorIpc, ClashingKeyIsRetriedAndWrittenBack) {
  ConfigFiles probe;
  MasterConfigData m = probe.data();
  // The key of the first attempt, which the configurator would take for these files if it were
  // free.
  key_t taken = VnConfig::generateShmKey(m, 1);
  // Something else's segment under the first key.
  int foreign = shmget(taken, 4096, IPC_CREAT | IPC_EXCL | 0600);
  ASSERT_GE(foreign, 0);
  std::string out;
  ASSERT_EQ(runConfigurator(probe, {}, out), 0) << out;
  key_t next = VnConfig::generateShmKey(m, 2);
  EXPECT_EQ(modeOf(next), 0744);
  // The foreign segment keeps its mode and its key: the configurator steps aside and does not
  // remove it.
  EXPECT_EQ(modeOf(taken), 0600);
  // The fallback key goes into the master file because other processes work out the key from that
  // file; without the line they would arrive at the first key and the foreign segment.
  EXPECT_NE(readFile(probe.master).find("VarnConfigShmKey = " + std::to_string(next) + "\n"), std::string::npos)
      << readFile(probe.master);
  MasterConfigData again = probe.data();
  EXPECT_EQ(VnConfig::chooseShmKey(again), next);
  // The next run finds its own segment current under the written key.
  ASSERT_EQ(runConfigurator(probe, {}, out), 0) << out;
  EXPECT_EQ(modeOf(next), 0744);
  shmctl(foreign, IPC_RMID, nullptr);
}

TEST_F(ConfiguratorIpc, DisplayRemoveAndUsage) {
  ConfigFiles files;
  key_t key = VnConfig::chooseShmKey(files.data());
  std::string out;
  // The type is given as "Class" and still matches, so letter case does not matter; below,
  // "mach_group" selects the machine_group stanzas.
  ASSERT_EQ(runConfigurator(files, {"-D", "Class"}, out), 0) << out;
  EXPECT_NE(out.find("small: type = class\n"), std::string::npos) << out;
  EXPECT_NE(out.find("class_comment = 100%s of %d jobs\n"), std::string::npos) << out;
  EXPECT_NE(modeOf(key), 0744);  // the display writes no segment
  ASSERT_EQ(runConfigurator(files, {"-D", "mach_group"}, out), 0) << out;
  EXPECT_NE(out.find("mg1: type = machine_group\n"), std::string::npos) << out;

  ASSERT_EQ(runConfigurator(files, {}, out), 0) << out;
  // A new segment sweeps the machine's others away, unless VARN_CONFIG
  // names the configuration of the run.
  ConfigFiles other, third;
  // The sweep checks need three different keys, or two of the mode checks would be looking at the
  // same segment.
  key_t other_key = VnConfig::chooseShmKey(other.data());
  key_t third_key = VnConfig::chooseShmKey(third.data());
  ASSERT_EQ(runConfigurator(other, {}, out, {"VARN_CONFIG=1"}), 0) << out;
  EXPECT_EQ(modeOf(key), 0744);
  EXPECT_EQ(modeOf(other_key), 0744);
  // This run has no VARN_CONFIG, so making the third segment removes the first two, both of which
  // had outlived the run before.
  ASSERT_EQ(runConfigurator(third, {}, out), 0) << out;
  EXPECT_EQ(modeOf(key), -1);
  EXPECT_EQ(modeOf(other_key), -1);
  EXPECT_EQ(VnShmConfig::listKeys(), std::vector<key_t>{third_key});

  // One byte is held back so that the zeroed array stays terminated even if the host name is cut
  // short.
  char host[256] = {0};
  gethostname(host, sizeof host - 1);
  // The master file of this run is the first one, whose segment is already gone. The counts of one
  // and one are the third configuration's semaphore and segment, so the removal covers the machine
  // and not just the run's own key.
  ASSERT_EQ(runConfigurator(files, {"-d", "-u", "reconfig"}, out), 0) << out;
  EXPECT_NE(out.find(std::string("vnctl: 1 Varnock configuration semaphores and 1 Varnock shared memory segments "
                                 "have been removed from ") + host + ".\n"),
            std::string::npos)
      << out;
  EXPECT_LT(shmget(third_key, 0, 0), 0);
  EXPECT_LT(semget(third_key, 0, 0), 0);
  EXPECT_TRUE(VnShmConfig::listKeys().empty());

  EXPECT_EQ(runConfigurator(files, {"-x"}, out), 2);
  EXPECT_NE(out.find("Usage: Varn_configurator [-v] [-c] [-r] [-p] [-s] [-u <keyword>]\n"), std::string::npos) << out;
  EXPECT_NE(out.find("This binary should only ever be invoked from a Varnock process. \n"), std::string::npos);
}

TEST_F(ConfiguratorIpc, OrdinaryUserIsRefusedThePrivilegedFlows) {
  passwd* pw = getpwnam("varnuser1");
  if (!pw) GTEST_SKIP() << "no varnuser1";
  harness::TempDir dir;
  // The ordinary user must be able to pass through the folder to start the copy in it.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  std::string copy = dir.file("Varn_configurator");
  std::string out;
  ASSERT_EQ(harness::run({"/bin/cp", configurator(), copy}, out), 0) << out;
  // The owner is set before the mode because Linux clears the set-user-id bit of an executable
  // when its owner changes.
  ASSERT_EQ(chown(copy.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(copy.c_str(), 04755), 0);
  // A segment of the machine that -d must not remove.
  ConfigFiles files;
  ASSERT_EQ(runConfigurator(files, {}, out), 0) << out;
  key_t key = VnConfig::chooseShmKey(files.data());
  // With the bit set the copy runs with root's effective rights, so the refusal has to rest on the
  // user who called it.
  for (std::vector<std::string> args : {std::vector<std::string>{"-d"}, {"-u", "reconfig"}, {"-s"}, {"-D", "class"}}) {
    std::vector<std::string> argv = {"/usr/sbin/runuser", "-u", "varnuser1", "--", copy};
    argv.insert(argv.end(), args.begin(), args.end());
    EXPECT_EQ(harness::run(argv, out), 1) << args[0] << ": " << out;
    EXPECT_NE(out.find("Only root or the Varnock administrator"), std::string::npos) << out;
  }
  // Neither the removal nor the update attempt above touched the finished segment.
  EXPECT_EQ(modeOf(key), 0744);
  // Without the set-user-id bit: refused before anything else.
  ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
  EXPECT_EQ(harness::run({"/usr/sbin/runuser", "-u", "varnuser1", "--", copy}, out), 1) << out;
  EXPECT_NE(out.find("The Varn_configurator binary must be owned by root and have its set-user-id bit set."),
            std::string::npos)
      << out;
}

TEST_F(ConfiguratorIpc, DaemonsReadTheSegmentAndReconfigSignalsOnlyTheMaster) {
  harness::RunningCluster c;
  ASSERT_TRUE(c.ok());
  std::string master_file = c.var("VARN_CONFIG_FILE");
  auto configure = [&](const std::vector<std::string>& args, std::string& out) {
    std::vector<std::string> argv = {"/usr/bin/env", "VARN_CONFIG_FILE=" + master_file, configurator()};
    argv.insert(argv.end(), args.begin(), args.end());
    return harness::run(argv, out, 60000);
  };
  std::string out;
  // Run before the cluster starts, so the daemons find a finished segment at their first read and
  // log it.
  ASSERT_EQ(configure({}, out), 0) << out;
  std::string why;
  ASSERT_TRUE(c.start(why)) << why;
  const std::string line = "Read the configuration from the shared memory segment 0x";
  for (const char* log : {"MasterLog", "SchedLog", "StartLog"})
    EXPECT_TRUE(harness::waitFor([&] { return harness::countLines(c.log(log), line) >= 1; }, 60000)) << log;

  // A process whose arguments name the master is not the master.
  harness::Process decoy({"/bin/bash", "-c", "trap 'echo got-hup; exit 3' HUP; sleep 600 & wait", "Varn_master"},
                         c.log("decoy.out"));
  // The decoy carries the name Varn_master as its argument zero and would print got-hup and exit
  // with 3 on a hangup signal. It sleeps in the background and waits, because bash runs a trap at
  // once during wait but not during a foreground command.
  ASSERT_TRUE(harness::waitFor([&] { return decoy.running(); }));

  // A changed configuration, written again, then reconfig: the master and
  // its daemons read the new segment.
  std::string text = readFile(c.config());
  // Opening the stream empties the file, which is why its text was read beforehand. An added
  // comment line is enough to make the segment stale.
  std::ofstream(c.config()) << text << "\n# changed\n";
  ASSERT_EQ(configure({}, out), 0) << out;
  // Counted just before the reconfig, so that a higher number later comes from a read made after
  // this point.
  int before = harness::countLines(c.log("SchedLog"), line);
  ASSERT_EQ(configure({"-u", "reconfig"}, out), 0) << out;
  // One line stems from the start and the second from the reconfig.
  EXPECT_TRUE(harness::waitFor([&] { return harness::countLines(c.log("MasterLog"), line) >= 2; }, 60000));
  EXPECT_TRUE(harness::waitFor([&] { return harness::countLines(c.log("SchedLog"), line) > before; }, 60000));
  // Checked after the master and the scheduler have reacted, when a signal sent by name would have
  // reached the decoy too.
  EXPECT_TRUE(decoy.running());
  EXPECT_FALSE(harness::fileContains(c.log("decoy.out"), "got-hup"));
  decoy.stop(1000);
}

TEST_F(ConfiguratorIpc, UpdateWithNoMasterRemovesTheSegments) {
  ConfigFiles files;
  key_t key = VnConfig::chooseShmKey(files.data());
  std::string out;
  ASSERT_EQ(runConfigurator(files, {}, out), 0) << out;
  ASSERT_EQ(modeOf(key), 0744);
  // With no master to tell, the update still succeeds with exit code 0 and takes the segment and
  // its semaphore away.
  EXPECT_EQ(runConfigurator(files, {"-u", "stop"}, out), 0) << out;
  EXPECT_EQ(modeOf(key), -1);
  EXPECT_LT(semget(key, 0, 0), 0);
}

TEST_F(ConfiguratorIpc, SegmentWithoutSemaphoreIsRemovedAndOnlyItIsCounted) {
  ConfigFiles files;
  key_t key = VnConfig::chooseShmKey(files.data());
  std::string out;
  ASSERT_EQ(runConfigurator(files, {}, out), 0) << out;
  int sem = semget(key, 0, 0);
  ASSERT_GE(sem, 0);
  // Removes the semaphore alone, leaving a segment without its lock for the removal to deal with.
  ASSERT_EQ(semctl(sem, 0, IPC_RMID), 0);
  ASSERT_EQ(runConfigurator(files, {"-d"}, out), 0) << out;
  EXPECT_NE(out.find("vnctl: 0 Varnock configuration semaphores and 1 Varnock shared memory segments"),
            std::string::npos)
      << out;
  EXPECT_EQ(modeOf(key), -1);
  EXPECT_LT(semget(key, 0, 0), 0);  // the removal's own lock went with it
}

TEST_F(ConfiguratorIpc, HeldSemaphoreOfAnotherUserIsAClashNotAWait) {
  passwd* pw = getpwnam("varnuser1");
  if (!pw) GTEST_SKIP() << "no varnuser1";
  ConfigFiles files;
  MasterConfigData m = files.data();
  key_t taken = VnConfig::generateShmKey(m, 1);
  int sem = semget(taken, 1, IPC_CREAT | IPC_EXCL | 0666);
  ASSERT_GE(sem, 0);
  semid_ds ds {};
  // On Linux the caller has to define this union for semctl itself.
  union {
    int val;
    semid_ds* buf;
  } arg;
  arg.buf = &ds;
  // As with segments, IPC_SET writes owner, group and mode together, so they are fetched first and
  // only the owner is changed.
  ASSERT_EQ(semctl(sem, 0, IPC_STAT, arg), 0);
  ds.sem_perm.uid = pw->pw_uid;
  ASSERT_EQ(semctl(sem, 0, IPC_SET, arg), 0);
  // The members share storage, so this overwrites the buf pointer and has to come after the
  // IPC_SET call.
  arg.val = 1;  // held
  ASSERT_EQ(semctl(sem, 0, SETVAL, arg), 0);
  std::string out;
  // Nobody will release this semaphore, so a configurator that waited for it would not end by
  // itself; success shows that it went on to the key of attempt 2.
  ASSERT_EQ(runConfigurator(files, {}, out), 0) << out;
  EXPECT_NE(out.find("belongs to another user"), std::string::npos) << out;
  EXPECT_EQ(modeOf(VnConfig::generateShmKey(m, 2)), 0744);
  semctl(sem, 0, IPC_RMID);
}

TEST_F(ConfiguratorIpc, DatabaseConfigurationFillsTheSegmentAndChangesReachReaders) {
  harness::TempDir dir;
  const std::string cluster = dir.file("cluster"), master = dir.file("Varn.cfg"), dsn = dir.file("cfg.db");
  writeText(cluster, kCluster);
  std::string error;
  auto db = vndb::VnDatabase::open(dsn, "", "", true, 1, &error);
  ASSERT_TRUE(db) << error;
  ASSERT_EQ(vnrcfg::loadFiles(*db, {cluster}, &error), 0) << error;
  // The master file names the database and no cluster file, so the values read below can come from
  // the database alone.
  writeText(master, "VarnUserid = root\nVarnGroupid = root\nVarnDB = " + dsn + "\n");
  MasterConfigData data;
  data.read(master);
  key_t key = VnConfig::chooseShmKey(data);

  std::string out;
  ASSERT_EQ(harness::run({"/usr/bin/env", "VARN_CONFIG_FILE=" + master, configurator()}, out, 60000), 0)
      << out;
  EXPECT_EQ(modeOf(key), 0744);
  {
    std::unique_ptr<VnShmConfig> shm = VnConfig::getShm(key);
    ASSERT_NE(shm, nullptr);
    VnConfig cfg;
    ASSERT_EQ(cfg.readFromShm(*shm), 1);
    ASSERT_EQ(cfg.classes.size(), 2u);
    EXPECT_EQ(cfg.classes[1]->max_jobs, 4);
  }
  // A change in the database reaches the next reader.
  ASSERT_EQ(db->setKeyword({"class", "small", "max_jobs", "9"}), 0);
  VnConfig cfg;
  std::unique_ptr<VnError> err = cfg.read(master);
  // The message is streamed only when the assertion fails, so a null error is not dereferenced.
  ASSERT_EQ(err, nullptr) << err->message();
  ASSERT_EQ(cfg.classes.size(), 2u);
  EXPECT_EQ(cfg.classes[1]->max_jobs, 9);

  // A database that cannot be read is an error naming the master file.
  writeText(master, "VarnUserid = root\nVarnGroupid = root\nVarnDB = " + dir.file("none.db") + "\n");
  VnConfig missing;
  err = missing.read(master);
  // Stops the test on a null error, before the next line uses it.
  ASSERT_NE(err, nullptr);
  EXPECT_NE(err->message().find("cannot read the configuration database"), std::string::npos);
}
