// The job-queue daemon's energy work on a real configuration database: an
// arriving step's tag (a name holding a quote) picks its frequency, its
// predictions and a longer wall-clock limit; the owner's tag not yet stored
// makes a measuring run at the nominal frequency; another user's unknown
// tag or a saving no frequency gives refuses the step; a database that is
// gone leaves the steps running without energy data and is logged once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "lib/config/MasterConfigData.h"
#include "lib/config/VnConfig.h"
#include "lib/log/dprintfx.h"
#include "lib/model/Job.h"
#include "lib/model/StepVars.h"
#include "lib/model/VnEnergy.h"
#include "lib/process/VnNetProcess.h"
#include "lib/store/EnergyTables.h"
#include "lib/store/VnDatabase.h"
#include "lib/util/KernelRoot.h"
#include "lib/util/UserDb.h"
#include "schedd/core/VxDaemon.h"
#include "tests/harness/ArrivalClient.h"
#include "tests/harness/Harness.h"
#include "tests/harness/TestDatabase.h"

namespace {

using schedd::VxDaemon;

class EnergyDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    userdb::User u;
    if (!userdb::byName("varnuser1", u)) GTEST_SKIP() << "no test user varnuser1";
    uid_ = static_cast<int>(u.uid);
    // This machine's CPUs: 3, 2 and 1 GHz (kHz).
    const std::string freq = dir_.path() + "/kernel/sys/devices/system/cpu/cpu0/cpufreq/";
    std::filesystem::create_directories(freq);
    std::ofstream(freq + "scaling_available_frequencies") << "3000000 2000000 1000000\n";
    KernelRoot::setRoot(dir_.path() + "/kernel");
    dsn_ = dir_.file("cfg.db");
    std::string error;
    db_ = vndb::VnDatabase::open(dsn_, "", "", true, 1, &error);
    ASSERT_TRUE(db_) << error;
    cluster_ = vndb::addCluster(*db_, "varn");
    ASSERT_GE(cluster_, 1);
    ASSERT_EQ(vndb::addCoefficients(*db_, cluster_, {2000000, 1, 1, 1, 1, 0, 0}), 0);
    // The owner's tag "it's": saving 0, 0.12, 0.20; degradation 0, 0.5, 1.
    ASSERT_NO_FATAL_FAILURE(harness::storeThreeFrequencyTag(*db_, cluster_, "it's", uid_, "varnuser1"));
    auto master = std::make_unique<MasterConfigData>();
    master->_flags = MasterConfigData::SOURCE_IS_DB;
    master->odbc_stanza = dsn_;
    config_.master_config_data = std::move(master);
    saved_config_ = VnNetProcess::theConfig;
    VnNetProcess::theConfig = &config_;
    daemon_ = std::make_unique<VxDaemon>(1);
    daemon_->initEnergy("test");
    ASSERT_TRUE(daemon_->isEnergyEnabled);
    ASSERT_EQ(daemon_->local_cluster_id, cluster_);
  }
  void TearDown() override {
    for (Job* j : jobs_) j->rel_ref("JcfJobBuilder::build");
    daemon_.reset();
    VnNetProcess::theConfig = saved_config_;
    KernelRoot::setRoot("");
  }

  // The first step of a job of varnuser1 with these keywords (not shared
  // unless `shared`).
  Step* step(const std::string& keywords, bool shared = false) {
    Job* job = arrivaltest::makeJob(dir_.path(),
                                    "#VNR executable = /bin/true\n" +
                                        std::string(shared ? "" : "#VNR node_usage = not_shared\n") + keywords,
                                    "h", ++number_, "varnuser1");
    EXPECT_NE(job, nullptr);
    if (!job) return nullptr;
    jobs_.push_back(job);
    return job->steps[0];
  }
  bool resolve(Step* s) { return s && daemon_->resolveStepEnergy(s->job(), s); }

  harness::TempDir dir_;
  std::string dsn_;
  std::unique_ptr<vndb::VnDatabase> db_;
  int cluster_ = -1, uid_ = -1, number_ = 0;
  VnConfig config_;
  VnConfig* saved_config_ = nullptr;
  std::unique_ptr<VxDaemon> daemon_;
  std::vector<Job*> jobs_;
};

TEST_F(EnergyDatabase, AStoredTagPicksTheFrequencyAndAnUnstoredOneIsMeasured) {
  // A 10 % saving: the second entry, its predictions, and the wall-clock
  // limit of one minute raised to (2 x 0.5 + 1) x 60 s.
  Step* s = step("#VNR energy_tag = it's\n#VNR energy_saving = 10\n#VNR wall_clock_adjust = yes\n"
                 "#VNR wall_clock_limit = 00:01:00\n");
  ASSERT_TRUE(resolve(s));
  EXPECT_EQ(s->energy_flag, Step::FLAG_ENERGY_ON);
  EXPECT_STREQ(s->energy_tag().c_str(), "varnuser1.it's");
  EXPECT_STREQ(s->step_vars->energy_tag().c_str(), "varnuser1.it's");
  EXPECT_EQ(s->cpu_frequency(), 2000000);
  EXPECT_DOUBLE_EQ(s->est_power(), 90);
  EXPECT_EQ(s->est_time(), 90);
  EXPECT_EQ(s->step_vars->wall_clock_limit.hard_limit, 120);
  EXPECT_EQ(s->step_vars->wall_clock_limit.soft_limit, 120);
  // The use is recorded on every row of the tag.
  vndb::EnergyTagSelection sel;
  sel.cluster_id = cluster_;
  sel.by_user = true;
  sel.user_id = uid_;
  sel.tag_name = "it's";
  vndb::EnergyTagQuery q(*db_, sel);
  vndb::EnergyTagRow row;
  int used = 0;
  while (q.fetch(row) == 0) used += row.last_used > 100;
  EXPECT_EQ(used, 3);

  // 25 %: no frequency gives it; both requirements 0: refused too.
  EXPECT_FALSE(resolve(step("#VNR energy_tag = varnuser1.it's\n#VNR energy_saving = 25\n")));
  EXPECT_FALSE(resolve(step("#VNR energy_tag = it's\n")));
  // Another user's tag that is not stored: refused.
  EXPECT_FALSE(resolve(step("#VNR energy_tag = varnuser2.it's\n#VNR energy_saving = 10\n")));
  // The owner's own tag not stored yet (a prefix of a stored name is
  // another name): a measuring run at nominal.
  Step* m = step("#VNR energy_tag = it\n#VNR energy_saving = 10\n");
  ASSERT_TRUE(resolve(m));
  EXPECT_EQ(m->energy_flag, Step::FLAG_ENERGY_ON | Step::FLAG_ENERGY_FIRSTTIMERUN);
  EXPECT_EQ(m->cpu_frequency(), 3000000);
  // A shared step, or one without a tag, is not energy-managed.
  Step* shared = step("#VNR energy_tag = it's\n#VNR energy_saving = 10\n", true);
  ASSERT_TRUE(resolve(shared));
  EXPECT_EQ(shared->energy_flag, 0);
  EXPECT_EQ(shared->cpu_frequency(), 0);
}

TEST_F(EnergyDatabase, ADatabaseThatIsGoneIsLoggedOnceAndStepsRunWithoutIt) {
  ASSERT_EQ(std::rename(dsn_.c_str(), (dsn_ + ".away").c_str()), 0);
  dprintf_capture_begin();
  Step* a = step("#VNR energy_tag = it's\n#VNR energy_saving = 10\n");
  Step* b = step("#VNR energy_tag = other\n");
  const bool ra = resolve(a), rb = resolve(b);
  std::string log = dprintf_capture_end();
  // The tag cannot be read: the owner's steps measure it again.
  EXPECT_TRUE(ra);
  EXPECT_TRUE(rb);
  EXPECT_EQ(a->energy_flag, Step::FLAG_ENERGY_ON | Step::FLAG_ENERGY_FIRSTTIMERUN);
  size_t n = 0;
  for (size_t at = log.find("the configuration database cannot be used"); at != std::string::npos;
       at = log.find("the configuration database cannot be used", at + 1))
    ++n;
  EXPECT_EQ(n, 1u) << log;
  // Back: said once, and the tag is found again.
  ASSERT_EQ(std::rename((dsn_ + ".away").c_str(), dsn_.c_str()), 0);
  dprintf_capture_begin();
  Step* c = step("#VNR energy_tag = it's\n#VNR energy_saving = 10\n");
  EXPECT_TRUE(resolve(c));
  log = dprintf_capture_end();
  EXPECT_NE(log.find("the configuration database can be used again"), std::string::npos) << log;
  EXPECT_EQ(c->cpu_frequency(), 2000000);
}

}  // namespace
