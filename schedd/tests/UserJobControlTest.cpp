// vnrcancel and vnrhold as users meet them: each asks the stand-in central
// manager (authenticated), which serves only the job's owner or an
// administrator and orders the job-queue daemon; the node daemons are fakes
// (vnpeer) whose reports the test sends.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lib/model/Credential.h"
#include "lib/model/StepVars.h"
#include "lib/store/JobQueue.h"
#include "lib/trans/AllCommands.h"
#include "schedd/tests/DispatchCluster.h"
#include "schedd/tests/StoredSteps.h"

using namespace schedd;

using harness::fileContains;
using harness::waitFor;
using testutil::DispatchCluster;
using testutil::kNodes;
using testutil::reached;
using testutil::storeStep;
using S = Status;
using St = Step;

namespace {

// The cluster's configuration readable by the users who run the commands.
void shareConfiguration(DispatchCluster& c) {
  namespace fs = std::filesystem;
  for (const std::string& f : {c.var("VARN_CONFIG_FILE"), c.var("CONFIG")}) {
    chmod(f.c_str(), 0644);
    for (fs::path p = fs::path(f).parent_path(); p.has_parent_path() && p != "/tmp" && p != "/"; p = p.parent_path())
      chmod(p.c_str(), 0755);
  }
}

// Runs a command of platform/submit as `user`; answers its exit code.
int runAs(DispatchCluster& c, const std::string& user, const std::string& program,
          const std::vector<std::string>& args, std::string& out) {
  std::vector<std::string> argv = {"/usr/sbin/runuser", "-u", user, "--", "/usr/bin/env",
                                   "VARN_CONFIG_FILE=" + c.var("VARN_CONFIG_FILE"),
                                   std::string(VARN_BUILD_DIR) + "/platform/submit/" + program};
  argv.insert(argv.end(), args.begin(), args.end());
  return harness::run(argv, out, 30000);
}

}  // namespace

// An idle job of varnuser1 waits while another job holds every machine:
// varnuser2 can neither hold, release nor cancel it; varnuser1 holds it, so
// the machines freed by the other job's end are not given to it; once
// released it is started; varnuser1's cancel then removes it on its machine
// and the central manager hears of the removal.
TEST(UserJobControl, HoldReleaseAndCancelByTheOwnerOnly) {
  DispatchCluster c;
  ASSERT_TRUE(storeStep(c, 1, "varnuser2", St::STATE_RUNNING, {kNodes[0], kNodes[1]}));
  ASSERT_TRUE(storeStep(c, 2, "varnuser1", St::STATE_IDLE, {}));
  shareConfiguration(c);
  ASSERT_TRUE(c.startNodes("103: ?raw i:0 eor\n"));
  ASSERT_TRUE(c.startNegotiator()) << c.everything();
  ASSERT_TRUE(c.startResourceManager());
  ASSERT_TRUE(c.startSchedd()) << c.everything();
  std::string j2 = c.var("HOST") + ".2", s1 = c.stepId(1, 0), s2 = c.stepId(2, 0), out;

  // Once the central manager knows the jobs, varnuser2 is refused.
  ASSERT_TRUE(waitFor([&] {
    return runAs(c, "varnuser2", "vnrhold", {j2}, out) == 1 && out.find("you may not hold") != std::string::npos;
  })) << out << c.everything();
  EXPECT_EQ(runAs(c, "varnuser2", "vnrhold", {"-r", j2}, out), 1) << out;
  EXPECT_EQ(runAs(c, "varnuser2", "vnrcancel", {j2}, out), 1) << out;
  EXPECT_NE(out.find("you may not cancel"), std::string::npos) << out;
  EXPECT_EQ(runAs(c, "varnuser1", "vnrcancel", {c.var("HOST") + ".99"}, out), 1) << out;
  EXPECT_NE(out.find("is not known"), std::string::npos) << out;

  // The owner holds it: the daemon takes the hold flag.
  ASSERT_EQ(runAs(c, "varnuser1", "vnrhold", {j2}, out), 0) << out << c.everything();
  EXPECT_NE(out.find("hold of \"" + j2 + "\" ordered"), std::string::npos) << out;
  ASSERT_TRUE(waitFor([&] { return fileContains(c.log(), "JOB_FLAGS: Step " + s2 + " new flags 16."); }))
      << c.everything();
  // The other job ends; its machines are free, and the held job stays idle.
  for (const std::string& n : kNodes) c.report(n, s1, 1700000005, S::STATE_COMPLETED);
  ASSERT_TRUE(waitFor([&] { return fileContains(c.cmLog(), "Report 10 (JobCompletedCmd) for step " + s1); }))
      << c.everything();
  EXPECT_FALSE(fileContains(c.cmLog(), "Step " + s2 + " matched"));
  EXPECT_FALSE(reached(c, s2, "PENDING"));

  // Released, it is started.
  ASSERT_EQ(runAs(c, "varnuser1", "vnrhold", {"-r", s2}, out), 0) << out << c.everything();
  ASSERT_TRUE(waitFor([&] { return fileContains(c.log(), "JOB_FLAGS: Step " + s2 + " new flags 0."); }))
      << c.everything();
  ASSERT_TRUE(waitFor([&] { return reached(c, s2, "PENDING"); })) << c.everything();
  std::vector<std::string> on = c.matched(s2);
  ASSERT_FALSE(on.empty()) << c.everything();

  // The owner cancels it: the central manager orders it terminated, the
  // daemon has its machine remove it, and the machine's report ends it.
  ASSERT_EQ(runAs(c, "varnuser1", "vnrcancel", {j2}, out), 0) << out << c.everything();
  ASSERT_TRUE(waitFor([&] {
    return fileContains(c.log(), "TERMINATE_STEP: Step " + s2 + " will be terminated by TERMINATE_BY_REMOVE.");
  })) << c.everything();
  ASSERT_TRUE(waitFor([&] { return reached(c, s2, "REMOVE_PENDING") || reached(c, s2, "REMOVED"); }))
      << c.everything();
  c.report(on[0], s2, c.dispatchTime(s2), S::STATE_REMOVED);
  EXPECT_TRUE(waitFor([&] { return reached(c, s2, "REMOVED"); })) << c.everything();
  EXPECT_TRUE(waitFor([&] { return fileContains(c.cmLog(), "Report 8 (JobRemovedCmd) for step " + s2); }))
      << c.everything();
}

// vnmovejob as users meet it: the central manager orders only the owner's
// move (or an administrator's) to the job's daemon, holding the job
// meanwhile.  A move this cluster cannot make (it has no outbound daemon
// for the cluster named: it is in no multicluster) is refused by the
// daemon, which releases the hold, so the job starts here once machines
// are free.
TEST(UserJobControl, AMoveIsOrderedOnlyForTheOwnerAndOneThatCannotBeMadeLeavesTheJobToRunHere) {
  DispatchCluster c;
  ASSERT_TRUE(storeStep(c, 1, "varnuser2", St::STATE_RUNNING, {kNodes[0], kNodes[1]}));
  ASSERT_TRUE(storeStep(c, 2, "varnuser1", St::STATE_IDLE, {}));
  shareConfiguration(c);
  ASSERT_TRUE(c.startNodes("103: ?raw i:0 eor\n"));
  ASSERT_TRUE(c.startNegotiator()) << c.everything();
  ASSERT_TRUE(c.startResourceManager());
  ASSERT_TRUE(c.startSchedd()) << c.everything();
  std::string j2 = c.var("HOST") + ".2", s1 = c.stepId(1, 0), s2 = c.stepId(2, 0), out;

  ASSERT_TRUE(waitFor([&] {
    return runAs(c, "varnuser2", "vnmovejob", {j2, "beta"}, out) == 1 && out.find("you may not move") != std::string::npos;
  })) << out << c.everything();
  EXPECT_EQ(runAs(c, "varnuser1", "vnmovejob", {c.var("HOST") + ".99", "beta"}, out), 1) << out;
  EXPECT_NE(out.find("is not known"), std::string::npos) << out;
  EXPECT_EQ(runAs(c, "varnuser1", "vnmovejob", {s2, "beta"}, out), 2) << out;
  EXPECT_FALSE(fileContains(c.log(), "Move of job")) << c.everything();

  ASSERT_EQ(runAs(c, "varnuser1", "vnmovejob", {j2, "beta"}, out), 0) << out << c.everything();
  EXPECT_NE(out.find("move of \"" + j2 + "\" ordered"), std::string::npos) << out;
  ASSERT_TRUE(waitFor([&] {
    return fileContains(c.log(), "Varn_schedd: 6381-256 An outbound schedd for cluster beta is not configured.");
  })) << c.everything();
  ASSERT_TRUE(waitFor([&] { return fileContains(c.cmLog(), "Step " + s2 + " released for its job-queue daemon."); }))
      << c.everything();
  // The other job ends; the job that stayed is started on its machines.
  for (const std::string& n : kNodes) c.report(n, s1, 1700000005, S::STATE_COMPLETED);
  EXPECT_TRUE(waitFor([&] { return reached(c, s2, "PENDING"); })) << c.everything();
}
