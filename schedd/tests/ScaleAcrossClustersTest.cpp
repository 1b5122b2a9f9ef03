// A scale-across step between the real programs of two clusters: alpha
// (the main cluster: its job-queue daemon and its real central manager)
// and beta (a whole cluster under its master, or its daemon beside a
// central manager that never answers).  The clusters share one port set,
// so alpha's start orders reach beta's node daemon.  Alpha's central manager has the
// job copied to beta, gives its maps and dispatches it; beta's daemon
// takes the copy and announces it to beta's central manager, which sends
// its machines to alpha's daemon over TLS.
#include "schedd/tests/TwoClusters.h"

using harness::fileContains;
using harness::waitFor;

namespace {

const char kAcrossJob[] =
    "#!/bin/sh\n#VNR job_name = across\n#VNR job_type = parallel\n#VNR node = 1\n#VNR notification = never\n"
    "#VNR cluster_list = alpha beta\n#VNR cluster_option = scale_across\n#VNR output = across.out\n"
    "#VNR error = across.err\nhostname\n";

class ScaleAcrossClusters : public TwoClustersTest {
 protected:
  // The pair made scale-across (alpha's daemon waits `timeout` seconds for
  // beta's machines), alpha's real central manager, started; then the job
  // submitted at alpha.  Answers the job's step id.
  std::string submitAcross(TwoClusters& t, int timeout) {
    EXPECT_TRUE(t.ok) << t.why;
    EXPECT_TRUE(t.scaleAcross(timeout));
    t.alpha_negotiator = true;
    EXPECT_TRUE(t.ready()) << t.why;
    std::string out;
    EXPECT_EQ(t.submit(kAcrossJob, out), 0) << out << t.everything();
    return t.alpha.c.var("HOST") + ".1.0";
  }
};

}  // namespace

// The job is copied to beta (distributing), beta's central manager answers
// with its machine for the job's dispatch time, and alpha's daemon has
// every cluster's machines for the step and starts it on them: its start
// order reaches beta's node daemon.
TEST_F(ScaleAcrossClusters, TheMemberClustersMachinesReachTheMainClustersDaemon) {
  TwoClusters t(true, 0, Beta::Running);
  const std::string step = submitAcross(t, 300), job = step.substr(0, step.size() - 2);
  ASSERT_FALSE(HasFailure());
  const std::string alpha_cm = t.alpha.c.negotiatorLog(), beta_cm = t.betaLog("NegotiatorLog");
  ASSERT_TRUE(waitFor([&] { return fileContains(alpha_cm, "Scale-across job " + job + " goes to clusters beta."); },
                      60000))
      << t.everything();
  // Beta has the copy, from alpha, and its central manager sends its
  // machine for it.
  ASSERT_TRUE(waitFor([&] { return fileContains(beta_cm, "Step " + step + " is a copy of cluster alpha's"); }, 120000))
      << t.everything();
  ASSERT_TRUE(waitFor([&] { return fileContains(beta_cm, "Resources of cluster beta for step " + step); }, 60000))
      << t.everything();
  ASSERT_TRUE(waitFor([&] { return fileContains(t.alpha.c.log(), "All clusters are ready to start step " + step); },
                      120000))
      << t.everything();
  EXPECT_TRUE(fileContains(t.alpha.c.log(), "Received local resources from CM at")) << t.everything();
  // The step's start goes out on the union of the clusters' machines:
  // beta's one.
  EXPECT_TRUE(waitFor([&] { return fileContains(t.alpha.c.log(), "JOB_START: Step " + step + " on (1) servers"); }))
      << t.everything();
  // The start order reaches beta's node daemon.
  EXPECT_TRUE(waitFor([&] { return fileContains(t.betaLog("StartLog"), "JOB_START: Step " + step + " (dispatched at"); },
                      120000))
      << t.everything();
}

// Beta's central manager never answers: the step is vacated after the
// time-out and dispatched again.
TEST_F(ScaleAcrossClusters, AClusterThatNeverAnswersVacatesTheStepAfterTheTimeOut) {
  TwoClusters t(true, 0, Beta::QueueOnly);
  const std::string step = submitAcross(t, 5);
  ASSERT_FALSE(HasFailure());
  const std::string alpha_cm = t.alpha.c.negotiatorLog();
  ASSERT_TRUE(waitFor([&] { return fileContains(t.alpha.c.log(), "Step " + step + " timed out waiting for resources."); },
                      120000))
      << t.everything();
  ASSERT_TRUE(waitFor([&] { return fileContains(alpha_cm, "Scale-across step " + step + " is dispatched again."); },
                      120000))
      << t.everything();
  EXPECT_TRUE(fileContains(t.beta.c.cmLog(), "CONNECTION command=7 ")) << "the copy was announced at beta";
}
