// A switch adapter failing in the real Varn_startd: a starter reports that
// the network table of some of its windows could not be unloaded (92).  The
// administrators get one mail, the configured action runs once and the node
// is drained (its reports say so) until it is resumed; a second failure
// before the resume does nothing more, one after it does it all again.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "lib/net/ConnectionStart.h"
#include "lib/net/VnStream.h"
#include "lib/trans/AllCommands.h"
#include "startd/tests/FakeManager.h"
#include "tests/harness/StartdProgramFixture.h"

using namespace startd;

using namespace startd_program;

namespace {

struct SwitchCluster : Cluster {
  explicit SwitchCluster(const std::string& action_file)
      : Cluster({"STARTD_DEBUG=D_DAEMON D_FULLDEBUG", "RESOURCE_MGR_LIST=127.0.0.1", "POLLING_FREQUENCY=1",
                 "DRAIN_ON_SWITCH_TABLE_ERROR=true",
                 "ACTION_ON_SWITCH_TABLE_ERROR=echo ran >> " + action_file}) {
    std::string cfg = slurp(v.at("CONFIG"));
    std::string anchor = "    max_starters = 4\n";
    size_t at = cfg.find(anchor);
    if (at != std::string::npos) cfg.insert(at + anchor.size(), "    adapter_stanzas = sn0 eth\n");
    cfg += "sn0: type = adapter\n    adapter_name = sn0\n    network_type = switch\n";
    cfg += "eth: type = adapter\n    adapter_name = eth0\n    interface_address = 127.0.0.1\n";
    std::ofstream(v.at("CONFIG")) << cfg;
  }
  int port() const { return std::stoi(v.at("STARTD_PORT")); }
  // The starter's report: adapter `name`, windows `wids`; the answer, or
  // -99 when none came.
  int switchTableFailure(const std::string& name, std::vector<int> wids) const {
    std::string why;
    std::unique_ptr<VnStream> s(connstart::open("127.0.0.1", port(), SwitchTableFailureCmd, 10000, 20000, why));
    if (!s) return -99;
    s->routeFlag((5u << 28) | (4u << 24) | unsigned(SwitchTableFailureCmd));
    s->encode();
    string n(name.c_str());
    Vector<int> v(0, 5);
    for (int w : wids) v.insert(w);
    int answer = -99;
    if (s->route(n) && s->route(v) && s->endofrecord(1)) {
      s->decode();
      if (!s->route(answer)) answer = -99;
    }
    return answer;
  }
  int control(int cmd) const {
    std::string out;
    return harness::run(
        {harness::program("vnpeer"), "send", "-h", "127.0.0.1", "-p", std::to_string(port()), std::to_string(cmd)},
        out, 20000);
  }
};

// Waits for a report after the first `from` whose state text is `state`.
bool reportsState(FakeManager& rm, size_t from, const std::string& state, size_t* at = nullptr) {
  return waitFor([&] {
    auto all = rm.reports();
    for (size_t i = from; i < all.size(); ++i)
      if (const std::string* s = all[i].find(25091); s && *s == state) {
        if (at) *at = i + 1;
        return true;
      }
    return false;
  });
}

}  // namespace

TEST(AdapterFailureProgram, MailsRunsTheActionOnceAndDrainsTheNodeUntilItIsResumed) {
  ASSERT_TRUE(harness::mungeRunning());
  harness::TempDir t;
  std::string action = t.file("action");
  SwitchCluster c(action);
  FakeManager rm(std::stoi(c.v.at("RESMGR_PORT")), "127.0.0.1");
  Daemon d(c, "");
  size_t at = 0;
  ASSERT_TRUE(reportsState(rm, 0, "Idle", &at)) << slurp(c.log());

  ASSERT_EQ(c.switchTableFailure("sn0", {3, 4}), 0);
  EXPECT_TRUE(reportsState(rm, at, "Drain", &at)) << slurp(c.log());
  ASSERT_TRUE(waitFor([&] { return c.mails().size() == 1; })) << slurp(c.log());
  std::string mail = c.mails()[0];
  EXPECT_TRUE(contains(mail, "Varnock Problem")) << mail;
  EXPECT_TRUE(contains(mail, "Error unloading the switch table on")) << mail;
  EXPECT_TRUE(contains(mail, "daemon on")) << "the drain is named";
  EXPECT_TRUE(contains(mail, "vnrctl -h <host> resume startd")) << mail;
  EXPECT_TRUE(waitFor([&] { return count(slurp(action), "ran") == 1; }));
  std::string log = slurp(c.log());
  EXPECT_TRUE(contains(log, "Received Switch Table error ( adapter sn0, windows 3 4 ) from starter.")) << log;
  EXPECT_TRUE(contains(log, "Executing action_on_switch_table_error"));

  // Again before a resume: nothing more.
  ASSERT_EQ(c.switchTableFailure("sn0", {5}), 0);
  ASSERT_TRUE(waitFor([&] { return count(slurp(c.log()), "Received Switch Table error") == 2; }));
  // A report made after the second failure was handled.
  size_t n = rm.reports().size();
  ASSERT_TRUE(rm.waitReports(n + 1));
  EXPECT_EQ(c.mails().size(), 1u);
  EXPECT_EQ(count(slurp(action), "ran"), 1);

  // A plain interface is no switch adapter: nothing happens.
  ASSERT_EQ(c.switchTableFailure("eth0", {1}), 0);
  ASSERT_TRUE(waitFor([&] { return contains(slurp(c.log()), "eth0 is no switch adapter of this machine."); }));

  // After a resume the next failure mails, runs the action and drains again.
  ASSERT_EQ(c.control(ResumeCmd), 0);
  EXPECT_TRUE(reportsState(rm, at, "Idle", &at)) << slurp(c.log());
  ASSERT_EQ(c.switchTableFailure("sn0", {6}), 0);
  EXPECT_TRUE(reportsState(rm, at, "Drain", &at)) << slurp(c.log());
  EXPECT_TRUE(waitFor([&] { return c.mails().size() == 2; }));
  EXPECT_TRUE(waitFor([&] { return count(slurp(action), "ran") == 2; }));
  EXPECT_TRUE(d.stop());
}
