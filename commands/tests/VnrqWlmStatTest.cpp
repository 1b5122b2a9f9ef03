// vnrq -w on a running step of a one-machine cluster under its master (the
// real Varn_schedd, Varn_startd, Varn_starter, the stand-in central manager
// and Varn_resource_mgr).  Without ENFORCE_RESOURCE_USAGE the command says
// that consumable resources are not enforced and asks nobody; with it the
// running step gets its header and the answer of the node daemon of its
// machine (this system's node daemons enforce no resources, so they report
// no statistics), through the resource manager's list and through -h.  A
// step on a machine whose node daemon does not answer ends with 6381-301
// naming Varn_startd and exit status 1.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/harness/Harness.h"
#include "tests/harness/RunningCluster.h"

using harness::RunningCluster;
using harness::waitFor;

namespace {

struct Ran {
  int rc = -1;
  std::string out;
};

Ran vnrq(const RunningCluster& c, const std::vector<std::string>& args) {
  // Standard error joins standard output, in the order written.
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$@\" 2>&1", "sh", "/usr/sbin/runuser", "-u", "varnuser1", "--", "/usr/bin/env",
                                   "VARN_CONFIG_FILE=" + c.var("VARN_CONFIG_FILE"), harness::built("commands/vnrq")};
  argv.insert(argv.end(), args.begin(), args.end());
  Ran r;
  r.rc = harness::run(argv, r.out, 60000);
  return r;
}

}  // namespace

TEST(VnrqWlmStat, AskTheNodeDaemonsOfARunningStepOnlyWhenTheClusterEnforcesConsumableResources) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  if (!harness::mungeRunning()) GTEST_SKIP() << "munged is not running";
  struct Case {
    bool enforced;
  };
  for (const Case& k : {Case{false}, Case{true}}) {
    SCOPED_TRACE(k.enforced ? "enforced" : "not enforced");
    std::vector<std::string> sets = {"STARTD_DEBUG=D_FULLDEBUG"};
    if (k.enforced) sets.push_back("ENFORCE_RESOURCE_USAGE=ConsumableCpus ConsumableMemory");
    RunningCluster c(sets);
    ASSERT_TRUE(c.ok());
    std::string why;
    ASSERT_TRUE(c.start(why)) << why;
    int task = 0;
    std::string jid = c.startSleeper("long", task, why);
    ASSERT_FALSE(jid.empty()) << why;
    std::string step;
    ASSERT_TRUE(waitFor([&] { return c.listedState(jid + ".0", &step) == "R"; }, 180000)) << c.logs();
    const std::string host = c.var("HOST");
    const std::string startlog = c.log("StartLog");

    Ran all = vnrq(c, {"-w"});
    Ran one = vnrq(c, {"-w", "-j", step, "-h", host});
    if (!k.enforced) {
      const std::string text = "vnrq: Consumable resources are not being enforced for this cluster.\n";
      EXPECT_EQ(all.rc, 0);
      EXPECT_EQ(all.out, text);
      EXPECT_EQ(one.rc, 0);
      EXPECT_EQ(one.out, text);
      EXPECT_EQ(harness::readFile(startlog).find("Processing WlmStatCommand"), std::string::npos);
      continue;
    }
    // Every running step: its header, then each of its machines' answer.
    EXPECT_EQ(all.rc, 0) << all.out << c.logs();
    EXPECT_NE(all.out.find("=============== Job Step "), std::string::npos) << all.out;
    EXPECT_NE(all.out.find(".0 ===============\n"), std::string::npos) << all.out << c.logs();
    EXPECT_NE(all.out.find("vnrq: There is currently no job status to report.\n"), std::string::npos) << all.out;
    // The node daemon was asked, and said why it has nothing to report.
    EXPECT_TRUE(waitFor(
        [&] {
          return harness::readFile(startlog).find(
                     "WLM(WlmStatCommand): Resources are not enforced for Linux machines.") != std::string::npos;
        },
        60000))
        << harness::readFile(startlog);
    // One step on the named host.
    EXPECT_EQ(one.rc, 0) << one.out;
    EXPECT_EQ(one.out, "vnrq: There is currently no job status to report.\n");
    // A host whose node daemon does not answer.
    Ran none = vnrq(c, {"-w", "-j", step, "-h", "nosuchhost.invalid"});
    EXPECT_EQ(none.rc, 1) << none.out;
    EXPECT_NE(none.out.find("vnrq: 6381-301 An error occurred while receiving data from the Varn_startd daemon on "
                            "host nosuchhost.invalid.\n"),
              std::string::npos)
        << none.out;
  }
}
