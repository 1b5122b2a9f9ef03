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

std::string everything(const RunningCluster& c) {
  std::string t;
  for (const char* f : {"SchedLog", "StartLog", "NegotiatorLog", "ResourceMgrLog", "MasterLog"})
    t += std::string("--- ") + f + "\n" + harness::readFile(c.log(f)) + "\n";
  return t;
}

// The full id of the running step `sid` as vnrq lists it, or "".
std::string runningAs(const RunningCluster& c, const std::string& sid) {
  for (const auto& [id, st] : c.queued())
    if (id.rfind(sid, 0) == 0 && st == "R") return id;
  return "";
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
    std::string file = c.writeJob("long.cmd",
                                  "#!/bin/sh\n"
                                  "#VNR job_name = long\n"
                                  "#VNR output = long.out\n"
                                  "#VNR error = long.err\n"
                                  "#VNR notification = never\n"
                                  "echo $$ > long.pid\n"
                                  "exec sleep 600\n");
    std::string err;
    std::string jid = c.submit(file, &err);
    ASSERT_FALSE(jid.empty()) << err;
    std::string step;
    ASSERT_TRUE(waitFor([&] { return !(step = runningAs(c, jid + ".0")).empty(); }, 180000)) << everything(c);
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
    EXPECT_EQ(all.rc, 0) << all.out << everything(c);
    EXPECT_NE(all.out.find("=============== Job Step "), std::string::npos) << all.out;
    EXPECT_NE(all.out.find(".0 ===============\n"), std::string::npos) << all.out << everything(c);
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
