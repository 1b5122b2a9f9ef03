// The real Varn_startd's adapters while it runs: what it learns of them at
// start-up (a plain adapter's address from its interface, a switch
// adapter's windows from the switch network services), the reconfiguration
// when they change (the adapters only: nothing else of the configuration is
// read), the administrators' mail while the network services cannot be
// asked (once per run of failures), and a full reconfiguration that keeps
// a bad switch adapter that is still configured and drops one that is not.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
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

namespace fs = std::filesystem;
using namespace startd_program;

namespace {

// A node with a switch adapter sn0 and a plain adapter lo0 on the loopback
// interface (no address in its stanza); the network services answer from
// `services`.
struct AdapterCluster : Cluster {
  explicit AdapterCluster(const std::string& services, std::vector<std::string> extra = {})
      : Cluster(with(services, std::move(extra))) {
    std::string cfg = slurp(v.at("CONFIG"));
    size_t at = cfg.find(kAnchor);
    if (at != std::string::npos) cfg.insert(at + kAnchor.size(), "    adapter_stanzas = sn0 lo0\n");
    cfg += "sn0: type = adapter\n    adapter_name = sn0\n    network_type = switch\n";
    cfg += "lo0: type = adapter\n    adapter_name = lo\n";
    std::ofstream(v.at("CONFIG")) << cfg;
  }
  static std::vector<std::string> with(const std::string& services, std::vector<std::string> extra) {
    std::vector<std::string> sets = {"STARTD_DEBUG=D_DAEMON D_ADAPTER", "RESOURCE_MGR_LIST=127.0.0.1",
                                     "POLLING_FREQUENCY=1", "SWITCH_NETWORK_SERVICES=" + services};
    sets.insert(sets.end(), extra.begin(), extra.end());
    return sets;
  }
  // Replaces `from` by `to` in the cluster configuration file.
  void edit(const std::string& from, const std::string& to) const {
    std::string cfg = slurp(v.at("CONFIG"));
    size_t at = cfg.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    cfg.replace(at, from.size(), to);
    std::ofstream(v.at("CONFIG")) << cfg;
  }
  int port() const { return std::stoi(v.at("STARTD_PORT")); }
  static inline const std::string kAnchor = "    max_starters = 4\n";
};

void answer(const std::string& services, const std::string& text) {
  std::string tmp = services + ".new";
  std::ofstream(tmp) << text;
  fs::rename(tmp, services);
}

// A running node daemon of an AdapterCluster whose network services first
// answer `first`, reporting to a fake resource manager; `at` is where the
// next look at its reports begins.
struct AdapterNode {
  explicit AdapterNode(const std::string& first, std::vector<std::string> extra = {})
      : services(answered(t.file("ghwr"), first)),
        c(services, std::move(extra)),
        rm(std::stoi(c.v.at("RESMGR_PORT")), "127.0.0.1"),
        d(c, "") {}
  static std::string answered(const std::string& services, const std::string& text) {
    answer(services, text);
    return services;
  }
  harness::TempDir t;
  const std::string services;
  AdapterCluster c;
  FakeManager rm;
  Daemon d;
  size_t at = 0;
};

// Waits for a report after the first `from` that satisfies `pred`; `at` is
// set past it.
template <class P>
bool reportWhere(FakeManager& rm, size_t& at, P pred) {
  return waitFor([&] {
    auto all = rm.reports();
    for (size_t i = at; i < all.size(); ++i)
      if (pred(all[i])) {
        at = i + 1;
        return true;
      }
    return false;
  });
}

bool switchWindows(const DecodedReport& r, std::vector<int> windows, int fabric) {
  auto w = r.adapter_windows.find("sn0");
  auto f = r.adapter_fabric.find("sn0");
  return w != r.adapter_windows.end() && w->second == windows && f != r.adapter_fabric.end() &&
         f->second == std::vector<int>{fabric};
}

std::vector<std::string> ghwrMails(const Cluster& c) {
  std::vector<std::string> out;
  for (const std::string& m : c.mails())
    if (contains(m, "Varnock cannot contact GHWR on machine")) out.push_back(m);
  return out;
}

}  // namespace

TEST(AdapterReconfigProgram, TheAdaptersFollowTheNetworkServicesAndTheirFailureIsMailedOncePerRun) {
  ASSERT_TRUE(harness::mungeRunning());
  AdapterNode n("sn0 0 1 2 3\n");
  auto& [t, services, c, rm, d, at] = n;
  // The first report: the switch adapter with the network services'
  // windows, the plain one with its interface's address.
  ASSERT_TRUE(reportWhere(rm, at, [](const DecodedReport& r) {
    return switchWindows(r, {0, 1, 2, 3}, 1) && r.adapter_address.count("lo") &&
           r.adapter_address.at("lo") == "127.0.0.1";
  })) << slurp(c.log());
  EXPECT_TRUE(ghwrMails(c).empty());

  // The network services go away: one mail, the adapter not usable.
  fs::remove(services);
  ASSERT_TRUE(waitFor([&] { return ghwrMails(c).size() == 1; })) << slurp(c.log());
  const std::string host = hostName();
  const std::string mail = ghwrMails(c)[0];
  EXPECT_TRUE(contains(mail, "\nSubject: Varnock cannot contact GHWR on machine " + host + "\n")) << mail;
  EXPECT_TRUE(contains(mail, "The ymk_command function timed out while trying to contact GHWR on machine " + host +
                                 ". Check to see if GHWR is available on the machine.\n\n"))
      << mail;
  EXPECT_TRUE(contains(mail, "Varnock will mark the switch adapters on this machine as unavailable until GHWR can be "
                             "contacted.\n\n"));
  EXPECT_TRUE(reportWhere(rm, at, [](const DecodedReport& r) { return switchWindows(r, {}, 0); }))
      << slurp(c.log());
  std::string log = slurp(c.log());
  EXPECT_TRUE(contains(log, "HB: void Startd::checkReconfigAdapters(): GHWR failure detected.")) << log;
  EXPECT_TRUE(contains(log, "Preparing to dynamic reconfig for adapter changes for " + host + "."));
  EXPECT_TRUE(contains(log, "dynamic reconfig for adapter changes for " + host + " has completed."));
  // Still away for more reports: no further mail, no further reconfiguration.
  const int reconfigs = count(log, "has completed.");
  ASSERT_TRUE(rm.waitReports(rm.reports().size() + 3));
  EXPECT_EQ(ghwrMails(c).size(), 1u);
  EXPECT_EQ(count(slurp(c.log()), "has completed."), reconfigs);

  // Back with other windows: the adapter follows and the mail flag is reset,
  // so the next failure is mailed again.
  answer(services, "sn0 4 5\n");
  EXPECT_TRUE(reportWhere(rm, at, [](const DecodedReport& r) { return switchWindows(r, {4, 5}, 1); }))
      << slurp(c.log());
  EXPECT_TRUE(waitFor([&] { return contains(slurp(c.log()), "Resetting GHWR error mail flag to zero."); }));
  fs::remove(services);
  EXPECT_TRUE(waitFor([&] { return ghwrMails(c).size() == 2; })) << slurp(c.log());
  EXPECT_TRUE(d.stop());
}

TEST(AdapterReconfigProgram, AnAdapterOnlyReconfigurationReadsNothingElse) {
  ASSERT_TRUE(harness::mungeRunning());
  AdapterNode n("sn0 0 1\n");
  auto& [t, services, c, rm, d, at] = n;
  ASSERT_TRUE(reportWhere(rm, at, [](const DecodedReport& r) {
    return r.has_policy && r.policy_max_starters == 4 && switchWindows(r, {0, 1}, 1);
  })) << slurp(c.log());

  // The configuration file changes, but only the adapters are looked at:
  // the report after the adapter change is a full one with the old maximum.
  c.edit(AdapterCluster::kAnchor, "    max_starters = 2\n");
  answer(services, "sn0 7\n");
  ASSERT_TRUE(reportWhere(rm, at, [](const DecodedReport& r) { return switchWindows(r, {7}, 1); }))
      << slurp(c.log());
  const DecodedReport full = rm.reports()[at - 1];
  EXPECT_TRUE(full.has_policy && full.policy_max_starters == 4) << full.policy_max_starters;
  EXPECT_EQ(full.adapters.size(), 2u) << "the whole adapter list";
  std::string log = slurp(c.log());
  EXPECT_EQ(count(log, "dynamic reconfig for adapter changes for"), 2) << log;
  EXPECT_FALSE(contains(log, "SIGHUP occurred."));

  // A reconfiguration reads it.
  kill(d.pid, SIGHUP);
  EXPECT_TRUE(reportWhere(rm, at, [](const DecodedReport& r) { return r.has_policy && r.policy_max_starters == 2; }))
      << slurp(c.log());
  EXPECT_TRUE(d.stop());
}

// A switch adapter that failed stays bad through a reconfiguration that
// still configures it (the node stays drained), and is dropped by one that
// no longer does (the node drained for it resumes).
TEST(AdapterReconfigProgram, AReconfigurationKeepsABadAdapterWhileItIsConfigured) {
  ASSERT_TRUE(harness::mungeRunning());
  AdapterNode n("sn0 0 1 2 3\n", {"DRAIN_ON_SWITCH_TABLE_ERROR=true"});
  auto& [t, services, c, rm, d, at] = n;
  auto state = [](const std::string& s) {
    return [s](const DecodedReport& r) {
      const std::string* v = r.find(25091);
      return v && *v == s;
    };
  };
  ASSERT_TRUE(reportWhere(rm, at, state("Idle"))) << slurp(c.log());

  // A starter's report of windows it could not unload (92).
  {
    std::string why;
    std::unique_ptr<VnStream> s(connstart::open("127.0.0.1", c.port(), SwitchTableFailureCmd, 10000, 20000, why));
    ASSERT_TRUE(s) << why;
    s->routeFlag((5u << 28) | (4u << 24) | unsigned(SwitchTableFailureCmd));
    s->encode();
    string n("sn0");
    Vector<int> v(0, 5);
    v.insert(2);
    int ack = -99;
    ASSERT_TRUE(s->route(n) && s->route(v) && s->endofrecord(1));
    s->decode();
    ASSERT_TRUE(s->route(ack));
    EXPECT_EQ(ack, 0);
  }
  ASSERT_TRUE(reportWhere(rm, at, state("Drain"))) << slurp(c.log());

  struct Case {
    const char* what;
    bool keep_sn0;
    const char* state;
  } cases[] = {
      {"sn0 still configured", true, "Drain"},
      {"sn0 no longer configured", false, "Idle"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    if (!k.keep_sn0) c.edit("    adapter_stanzas = sn0 lo0\n", "    adapter_stanzas = lo0\n");
    const int before = count(slurp(c.log()), "Rereading configuration files.");
    kill(d.pid, SIGHUP);
    ASSERT_TRUE(waitFor([&] { return count(slurp(c.log()), "Rereading configuration files.") == before + 1; }));
    // Reports made after the reconfiguration.
    at = rm.reports().size();
    ASSERT_TRUE(rm.waitReports(at + 2));
    EXPECT_TRUE(reportWhere(rm, at, state(k.state))) << slurp(c.log());
    auto last = rm.reports().back();
    EXPECT_EQ(*last.find(25091), k.state);
  }
  EXPECT_TRUE(d.stop());
}
