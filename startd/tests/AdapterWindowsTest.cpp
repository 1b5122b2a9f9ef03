// The node daemon's failed switch adapters: one entry and one reference per
// adapter, a switch-table error handled once until the node is resumed
// (mail, the administrator's action, the drain), the review after a
// reconfiguration that drops adapters no longer configured and resumes the
// node, and the heartbeat timer of a node in a region stopped by a
// reconfiguration.
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/model/VnAdapter.h"
#include "lib/config/VnConfig.h"
#include "lib/process/LocalMailer.h"
#include "startd/core/Startd.h"
#include "tests/harness/StartdProgramFixture.h"

using namespace startd;

namespace fs = std::filesystem;
using namespace startd_program;

namespace {

class AdapterWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/varn_adapters_XXXXXX";
    dir = mkdtemp(t);
    LocalMailer::setMailFolder((dir + "/mail").c_str());
    std::unique_ptr<VnError> err = cfg.readClusterText("VARN_ADMIN = root\n", "AdapterWindows.cfg");
    ASSERT_EQ(err, nullptr);
    VnNetProcess::theConfig = &cfg;
    sd.hostname = "node1";
    sd.program_name = "Varn_startd";
    sd.local_machine = new StartdMachine("node1");
    sd.local_machine->get_ref("test");
    for (VnSwitchAdapter*& a : ad) {
      a = new VnSwitchAdapter();
      a->get_ref("test");
    }
    ad[0]->adapter_name = "sn0";
    ad[1]->adapter_name = "sn1";
    sd.local_machine->setAdapters({ad[0], ad[1]});
    sd.settings.drain_on_switch_table_error = true;
    sd.actionOnSwitchTableError = "echo ran >> " + dir + "/action";
  }
  void TearDown() override {
    for (VnSwitchAdapter* a : ad) a->rel_ref("test");
    VnNetProcess::theConfig = nullptr;
    LocalMailer::setMailFolder("");
    fs::remove_all(dir);
  }
  int actions() { return count(slurp(dir + "/action"), "ran"); }
  int mails() {
    int n = 0;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir + "/mail", ec)) n += e.path().filename().string().rfind("mail.", 0) == 0;
    return n;
  }
  bool drained() {
    std::shared_lock<std::shared_mutex> g(sd.Starters._lock);
    return (sd.Starters.global_state & 0x200) != 0;
  }
  int refs(VnSwitchAdapter* a) {
    a->get_ref("test");
    return a->rel_ref("test");
  }

  std::string dir;
  VnConfig cfg;
  Startd sd;
  VnSwitchAdapter* ad[2] = {nullptr, nullptr};
};

TEST_F(AdapterWindows, FailuresAreHandledOnceUntilTheNodeIsResumed) {
  const int base = refs(ad[0]);
  sd.adapterFailure(ad[0]);
  sd.adapterFailure(ad[0]);  // the same adapter again: one entry, one reference
  EXPECT_EQ(sd.badAdapterCount(), 1);
  EXPECT_EQ(refs(ad[0]), base + 1);
  EXPECT_TRUE(sd._adapter_windows_changed);
  EXPECT_EQ(sd.swtblErrorReported, 1);
  EXPECT_EQ(actions(), 1);
  ASSERT_TRUE(waitFor([&] { return drained(); }));
  EXPECT_TRUE(sd.Starters.drained_for_swtbl);
  ASSERT_EQ(mails(), 1);
  std::string mail;
  for (auto& e : fs::directory_iterator(dir + "/mail")) mail = slurp(e.path());
  EXPECT_TRUE(contains(mail, "To: root\nSubject: Varnock Problem\n")) << mail;
  EXPECT_TRUE(contains(mail, "Error unloading the switch table on \"node1\"\n\n"));
  EXPECT_TRUE(contains(mail, "The Varn_startd daemon on \"node1\" is being drained.\n\n"));
  EXPECT_TRUE(contains(mail, "can be resumed using the command \"vnrctl -h <host> resume startd\".\n"));

  // A second adapter fails before the resume: listed, nothing else.
  sd.adapterFailure(ad[1]);
  EXPECT_EQ(sd.badAdapterCount(), 2);
  EXPECT_EQ(actions(), 1);
  EXPECT_EQ(mails(), 1);
  // One recovers, the other is still bad: the node stays drained.
  sd.adapterRecovery(ad[0]);
  EXPECT_EQ(sd.badAdapterCount(), 1);
  EXPECT_EQ(refs(ad[0]), base);
  EXPECT_TRUE(drained());
  // The other recovers too: the node drained for the error is resumed, and
  // the next error is handled again.
  sd._adapter_windows_changed = false;
  sd.adapterRecovery(ad[1]);
  EXPECT_EQ(sd.badAdapterCount(), 0);
  EXPECT_TRUE(sd._adapter_windows_changed);
  EXPECT_FALSE(drained());
  EXPECT_EQ(sd.swtblErrorReported, 0);
  sd.adapterFailure(ad[1]);
  EXPECT_EQ(actions(), 2);
  EXPECT_EQ(mails(), 2);
  ASSERT_TRUE(waitFor([&] { return drained(); }));
  sd.adapterRecovery(ad[1]);
  EXPECT_FALSE(drained());

  // Without the drain setting: mail without the drain lines, the action,
  // no drain; a recovery of an adapter that is not listed still marks the
  // list and leaves a node drained for other reasons alone.
  sd.Starters.resume();
  sd.settings.drain_on_switch_table_error = false;
  sd.adapterFailure(ad[0]);
  EXPECT_EQ(actions(), 3);
  EXPECT_FALSE(drained());
  sd.Starters.drain(StarterTable::OTHERS);
  sd._adapter_windows_changed = false;
  sd.adapterRecovery(ad[1]);
  EXPECT_TRUE(sd._adapter_windows_changed);
  sd.adapterRecovery(ad[0]);
  EXPECT_TRUE(drained());
  sd.adapterRecovery(nullptr);
  EXPECT_TRUE(drained());
}

TEST_F(AdapterWindows, ReviewDropsAdaptersNoLongerConfigured) {
  sd.adapterFailure(ad[0]);
  sd.adapterFailure(ad[1]);
  ASSERT_TRUE(waitFor([&] { return drained(); }));
  ad[1]->bad_windows.insert(3);
  ad[1]->bad_windows.insert(7);
  const int base1 = refs(ad[1]);
  // A reconfiguration left sn0 only: sn1's entry goes with its bad windows;
  // sn0 is still bad, so the node stays drained.
  sd.local_machine->setAdapters({ad[0]});
  sd.reviewWindows();
  EXPECT_EQ(sd.badAdapterCount(), 1);
  EXPECT_EQ(ad[1]->badWindowCount(), 0);
  EXPECT_EQ(refs(ad[1]), base1 - 2);  // the machine's reference and the list's
  EXPECT_TRUE(drained());
  EXPECT_EQ(actions(), 1);  // already reported: nothing runs again
  // Then sn0 goes too: the list is empty and the node resumes.
  sd.local_machine->setAdapters({});
  sd.reviewWindows();
  EXPECT_EQ(sd.badAdapterCount(), 0);
  EXPECT_FALSE(drained());
  // A review with bad adapters left after a resume runs the action again
  // without a mail.
  sd.local_machine->setAdapters({ad[0]});
  sd.adapterFailure(ad[0]);
  EXPECT_EQ(actions(), 2);
  ASSERT_TRUE(waitFor([&] { return drained(); }));
  sd.Starters.resume();
  const int mails_before = mails();
  sd.reviewWindows();
  EXPECT_EQ(actions(), 3);
  EXPECT_EQ(mails(), mails_before);
  ASSERT_TRUE(waitFor([&] { return drained(); }));
}

// Every tick the bad adapters try to restore their windows: a connected
// one gets them back, one that is not connected keeps them; both stay in
// the list (only a recovery or a review takes them out) with one reference.
TEST_F(AdapterWindows, RestoringWindowsLeavesTheBadListAlone) {
  sd.settings.drain_on_switch_table_error = false;  // no drain thread to outlive the test
  Vector<int> wids(0, 5), down(0, 5);
  wids.insert(3);
  wids.insert(7);
  down.insert(0);
  ad[1]->set_fabric_connectivity(down);
  for (VnSwitchAdapter* a : ad) {
    a->addBadWindows(wids);
    sd.adapterFailure(a);
  }
  const int refs0 = refs(ad[0]), refs1 = refs(ad[1]);
  sd.restoreWindows();
  EXPECT_EQ(ad[0]->badWindowCount(), 0);
  EXPECT_EQ(ad[1]->badWindowCount(), 2);
  EXPECT_EQ(sd.badAdapterCount(), 2);
  EXPECT_EQ(refs(ad[0]), refs0);
  EXPECT_EQ(refs(ad[1]), refs1);
}

// A status file that cannot be written: the mail carries the last lines of
// the starter's own log (the starters' log name and its pid), or says that
// the log could not be read; every error drains the node, the mail goes
// once until the node is resumed.
TEST_F(AdapterWindows, StatusFileErrorsMailTheLastLinesOfTheLogOnce) {
  sd.starter_log = dir + "/StarterLog";
  {
    std::ofstream log(dir + "/StarterLog.1234");
    for (int i = 1; i <= 30; ++i) log << "starter line " << i << "\n";
    log << std::string(9000, 'x') << "\n";  // longer than one read: unchanged in the mail
  }
  std::string mail;
  auto lastMail = [&] {
    std::string newest;
    for (auto& e : fs::directory_iterator(dir + "/mail"))
      if (e.path().string() > newest) newest = e.path().string();
    return slurp(newest);
  };
  const struct {
    int pid;
    std::vector<std::string> in, out;
  } cases[] = {
      {1234,
       {"Subject: Varnock Problem\n",
        "StarterLog.1234 Error attempting to write a status file on \"node1\"\n",
        "The Varn_startd daemon on \"node1\" is being drained.\n\n",
        "*** The last 20 lines of the \"StarterLog.1234\" logfile follow: ***\n\nstarter line 12\n",
        "starter line 30\n" + std::string(9000, 'x') + "\n",
        "\n *** End of the last 20 lines of the \"StarterLog.1234\" logfile ***\n\n"},
       {"starter line 11\n"}},
      {99,
       {"StarterLog.99 Error attempting to write a status file on \"node1\"\n",
        "Can't open ", "unable to append lines from " + dir + "/StarterLog.99\n",
        "\n *** End of the last 20 lines of the \"StarterLog.99\" logfile ***\n\n"},
       {"follow: ***"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pid);
    const int before = mails();
    sd.handleIOerror(c.pid);
    ASSERT_EQ(mails(), before + 1);
    mail = lastMail();
    for (const std::string& w : c.in) EXPECT_TRUE(contains(mail, w)) << w << "\n" << mail;
    for (const std::string& w : c.out) EXPECT_FALSE(contains(mail, w)) << w;
    ASSERT_TRUE(waitFor([&] { return drained(); }));
    // A resume lets the next error mail; before it (the mark still set)
    // an error only drains the node again.
    sd.Starters.resume();
    EXPECT_EQ(sd.ioErrorReported, 0);
    sd.ioErrorReported = 1;
    sd.handleIOerror(c.pid);
    EXPECT_EQ(mails(), before + 1);
    EXPECT_TRUE(waitFor([&] { return drained(); }));
    sd.Starters.resume();
  }
}

// A reconfiguration stops the heartbeat timer of a node in a region (the
// region manager's next heartbeat map arms it again) and leaves it running
// on a node without a region.
TEST(AdapterHeartbeat, ReconfigurationStopsTheTimerOfANodeInARegion) {
  for (bool in_region : {true, false}) {
    Cluster c({"POLLING_FREQUENCY=300"});
    if (in_region) {
      std::string cfg = slurp(c.v.at("CONFIG"));
      size_t at = cfg.find("    machine_group = group1");
      ASSERT_NE(at, std::string::npos);
      cfg.insert(at, "    region = r1\n");
      cfg += "r1: type = region\n    region_mgr_list = " + c.v.at("HOST") + "\n";
      std::ofstream(c.v.at("CONFIG")) << cfg;
    }
    setenv("VARN_CONFIG_FILE", c.v.at("VARN_CONFIG_FILE").c_str(), 1);
    {
      Startd sd;
      ASSERT_EQ(sd.init_params(), 0);
      EXPECT_EQ(sd.settings.region, in_region ? "r1" : "");
      sd.hbTimer.update_interval(60000);  // as a heartbeat map does
      sd.do_reconfig();
      EXPECT_EQ(sd.hbTimer.interval(), in_region ? 0 : 60000) << in_region;
      // The next report carries the whole machine and adapter list.
      EXPECT_EQ(sd.local_machine->refresh_adapter_list(), 1);
    }
    unsetenv("VARN_CONFIG_FILE");
  }
}

}  // namespace
