// Energy-aware scheduling on a one-machine cluster whose configuration is a
// database: a step naming an energy policy tag that is not yet stored runs
// at the nominal frequency and its completion stores the tag; a step naming
// a stored tag gets the frequency its saving requirement picks, set on the
// node while it runs and the nominal one back after.  The node's frequency
// and energy files are a fixture kernel tree (VARN_KERNEL_ROOT) that the
// step itself reads and advances.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "lib/config/VnrConfig.h"
#include "lib/store/EnergyTables.h"
#include "lib/store/VnDatabase.h"
#include "tests/harness/RunningCluster.h"
#include "tests/harness/TestDatabase.h"

namespace {

namespace fs = std::filesystem;

// A kernel tree that is the machine's, but for its CPUs' frequency files
// (three frequencies, the file a frequency is set in starting at the
// lowest) and one energy counter the job owner may advance.
void makeKernelTree(const std::string& root) {
  fs::create_directories(root + "/sys/class/powercap/intel-rapl:0");
  for (const char* d : {"proc", "dev", "var", "run", "tmp"})
    fs::create_directory_symlink(std::string("/") + d, root + "/" + d);
  fs::create_directory_symlink("/sys/class/net", root + "/sys/class/net");
  fs::create_directories(root + "/sys/devices/system");
  if (fs::exists("/sys/devices/system/node"))
    fs::create_directory_symlink("/sys/devices/system/node", root + "/sys/devices/system/node");
  const std::string counter = root + "/sys/class/powercap/intel-rapl:0/energy_uj";
  std::ofstream(counter) << "1000000\n";
  ::chmod(counter.c_str(), 0666);
  const std::string cpus = root + "/sys/devices/system/cpu";
  fs::create_directories(cpus);
  for (const auto& e : fs::directory_iterator("/sys/devices/system/cpu")) {
    const std::string name = e.path().filename();
    const bool cpu = name.size() > 3 && name.compare(0, 3, "cpu") == 0 &&
                     name.find_first_not_of("0123456789", 3) == std::string::npos;
    if (!cpu) {
      fs::create_symlink(e.path(), cpus + "/" + name);
      continue;
    }
    fs::create_directory(cpus + "/" + name);
    for (const auto& f : fs::directory_iterator(e.path()))
      if (f.path().filename() != "cpufreq")
        fs::create_symlink(f.path(), cpus + "/" + name + "/" + f.path().filename().string());
    const std::string freq = cpus + "/" + name + "/cpufreq";
    fs::create_directory(freq);
    std::ofstream(freq + "/scaling_available_frequencies") << "3000000 2000000 1000000\n";
    std::ofstream(freq + "/cpuinfo_max_freq") << "3000000\n";
    std::ofstream(freq + "/scaling_cur_freq") << "1000000\n";
    std::ofstream(freq + "/scaling_setspeed") << "1000000\n";
  }
  for (auto& p : fs::recursive_directory_iterator(root, fs::directory_options::none))
    if (p.is_directory() && !p.is_symlink()) ::chmod(p.path().c_str(), 0755);
}

std::string firstWord(const std::string& path) {
  std::string t = harness::readFile(path);
  size_t end = t.find_first_of(" \n");
  return end == std::string::npos ? t : t.substr(0, end);
}

// A step that notes the frequency it runs at, advances the energy counter
// by 60 J and runs a few seconds.
std::string energyJob(const std::string& name, const std::string& root, const std::string& keywords) {
  return "#!/bin/sh\n#VNR job_name = " + name + "\n#VNR output = " + name + ".out\n#VNR error = " + name +
         ".err\n#VNR notification = never\n#VNR node_usage = not_shared\n" + keywords + "cat " + root +
         "/sys/devices/system/cpu/cpu0/cpufreq/scaling_setspeed > " + name + ".freq\necho 61000000 > " + root +
         "/sys/class/powercap/intel-rapl:0/energy_uj\nsleep 3\n";
}

// Submits as the job owner, whose commands read the cluster's files
// (`master`): the job id, or "" (and `why`).
std::string submitOnce(const harness::RunningCluster& c, const std::string& master, const std::string& file,
                       std::string& why) {
  return c.submit(file, &why, master);
}

// Submits until the job-queue daemon takes the job (it may still be
// starting).
std::string submitted(const harness::RunningCluster& c, const std::string& master, const std::string& file,
                      std::string& why) {
  std::string id;
  harness::waitFor([&] { return !(id = submitOnce(c, master, file, why)).empty(); }, 120000);
  return id;
}

int tagRows(vndb::VnDatabase& db, int cluster, int uid, const std::string& name) {
  vndb::EnergyTagSelection sel;
  sel.cluster_id = cluster;
  sel.by_user = true;
  sel.user_id = uid;
  sel.tag_name = name;
  vndb::EnergyTagQuery q(db, sel);
  if (q.status() != 0) return -1;
  vndb::EnergyTagRow r;
  int n = 0;
  while (q.fetch(r) == 0) ++n;
  return n;
}

TEST(EnergyEndToEnd, AFirstRunStoresItsTagAndAStoredTagPicksTheFrequency) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (a cluster, jobs of the test users)";
  if (!harness::mungeRunning()) GTEST_SKIP() << "munged does not run";
  harness::RunningCluster c;
  ASSERT_TRUE(c.ok());
  passwd* pw = ::getpwnam(c.user().c_str());
  ASSERT_NE(pw, nullptr);
  const int uid = static_cast<int>(pw->pw_uid);
  const std::string root = c.jobs() + "/../kernel";
  makeKernelTree(root);

  // The configuration, the cluster and its coefficients in a database the
  // master file names in place of the configuration file.
  const std::string dsn = c.jobs() + "/../config.db";
  std::string error;
  auto db = vndb::VnDatabase::open(dsn, "", "", true, 1, &error);
  ASSERT_TRUE(db) << error;
  ASSERT_EQ(vnrcfg::loadFiles(*db, {c.config()}, &error), 0) << error;
  const int cluster = vndb::addCluster(*db, "varn");
  ASSERT_GE(cluster, 1);
  ASSERT_EQ(vndb::addCoefficients(*db, cluster, {2000000, 1, 1, 1, 1, 0, 0}), 0);
  ASSERT_EQ(vndb::addCoefficients(*db, cluster, {1000000, 1, 1, 1, 1, 0, 0}), 0);
  // A stored tag "t2" of the owner: saving 0, 0.12 and 0.20.
  ASSERT_NO_FATAL_FAILURE(harness::storeThreeFrequencyTag(*db, cluster, "t2", uid, c.user()));
  // The daemons read the database; the job owner's commands the files.
  std::string master = harness::readFile(c.var("VARN_CONFIG_FILE"));
  const size_t at = master.find("VarnConfig = ");
  ASSERT_NE(at, std::string::npos);
  const std::string user_master = c.jobs() + "/../Varn-files.cfg";
  std::ofstream(user_master) << master;
  ::chmod(user_master.c_str(), 0644);
  std::ofstream(c.var("VARN_CONFIG_FILE")) << master.substr(0, at) + "VarnDB = " + dsn + "\n";

  std::string why;
  ASSERT_TRUE(c.start(why, {"VARN_KERNEL_ROOT=" + root})) << why << c.logs();
  const std::string setspeed = root + "/sys/devices/system/cpu/cpu0/cpufreq/scaling_setspeed";

  // The first run of "t1" runs at the nominal frequency and stores the tag.
  ASSERT_EQ(tagRows(*db, cluster, uid, "t1"), 0);
  const std::string j1 =
      submitted(c, user_master,
                c.writeJob("e1.cmd", energyJob("e1", root, "#VNR energy_tag = t1\n#VNR energy_saving = 10\n")), why);
  ASSERT_FALSE(j1.empty()) << why << c.logs();
  ASSERT_TRUE(harness::waitFor([&] { return tagRows(*db, cluster, uid, "t1") > 0; }, 180000)) << c.logs();
  EXPECT_EQ(firstWord(c.jobs() + "/e1.freq"), "3000000");
  EXPECT_TRUE(harness::waitFor([&] { return firstWord(setspeed) == "3000000"; }, 60000));

  // "t2" asked for a 10 % saving: the second frequency while it runs, the
  // nominal one after.
  const std::string j2 =
      submitted(c, user_master,
                c.writeJob("e2.cmd", energyJob("e2", root,
                                               "#VNR energy_tag = t2\n#VNR energy_saving = 10\n#VNR wall_clock_adjust "
                                               "= yes\n#VNR wall_clock_limit = 00:01:00\n")),
                why);
  ASSERT_FALSE(j2.empty()) << why << c.logs();
  ASSERT_TRUE(harness::waitFor([&] { return !firstWord(c.jobs() + "/e2.freq").empty(); }, 180000)) << c.logs();
  EXPECT_EQ(firstWord(c.jobs() + "/e2.freq"), "2000000");
  ASSERT_TRUE(harness::waitFor([&] { return c.history().count(j2 + ".0") > 0; }, 180000)) << c.logs();
  EXPECT_EQ(firstWord(setspeed), "3000000");

  // A saving no frequency of "t2" gives refuses the job; another user's tag
  // that is not stored too.
  EXPECT_TRUE(submitOnce(c, user_master,
                         c.writeJob("e3.cmd", energyJob("e3", root, "#VNR energy_tag = t2\n#VNR energy_saving = 25\n")),
                         why)
                  .empty());
  EXPECT_TRUE(
      submitOnce(c, user_master, c.writeJob("e4.cmd", energyJob("e4", root, "#VNR energy_tag = varnuser2.t9\n")), why)
          .empty());
  EXPECT_TRUE(
      harness::readFile(c.log("SchedLog")).find("JOB_ARRIVED: Cannot find the energy policy tag for the job.") !=
      std::string::npos);
}

}  // namespace
