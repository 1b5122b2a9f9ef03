// The stand-in external scheduler with the whole cluster (the real master,
// job-queue daemon, node daemon, starter, resource manager and central
// manager): it registers, hears of a job submitted for it, starts it with a
// start request on the machine it chose, and the job runs as its owner and
// completes, unmatched by the central manager; an eligibility time the
// central manager sets for a step reaches it through the resource manager;
// a start request whose counts are forged is refused and the step stays
// idle; a scheduler registered later hears of its jobs submitted before;
// an ordinary user cannot register one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "lib/model/ExternalSchedulerParms.h"
#include "lib/trans/AllCommands.h"
#include "tests/harness/PeerWords.h"
#include "tests/harness/RunningCluster.h"

using harness::RunningCluster;
using harness::wordsOf;

namespace {

const char* kGhost = "zzghost.invalid";

// vnpeer send to this cluster's port `port_key` (as `user` when given): its
// output.
std::string send(const RunningCluster& c, const std::string& port_key, const std::string& command,
                 const std::vector<std::string>& steps, const std::string& user = std::string()) {
  std::vector<std::string> argv;
  if (!user.empty()) argv = {"/usr/sbin/runuser", "-u", user, "--"};
  argv.insert(argv.end(), {harness::built("platform/vnpeer/vnpeer"), "send", "-p", c.var(port_key), command});
  argv.insert(argv.end(), steps.begin(), steps.end());
  std::string out;
  harness::run(argv, out, 60000);
  return out;
}

}  // namespace

TEST(ExtSchedEndToEnd, AJobForTheSchedulerRunsWhereItChoseAndTheCentralManagerLeavesItAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (a cluster of its own, the administrator's registration)";
  ASSERT_TRUE(harness::mungeRunning());
  // The node daemon starts checkpointable steps where the checkpoint
  // product's library is installed: a stand-in file is.
  harness::TempDir lib;
  std::ofstream(lib.file("libvexa.so")) << "";
  ::setenv("VARN_CKPT_LIBRARY", lib.file("libvexa.so").c_str(), 1);
  RunningCluster c;
  ASSERT_TRUE(c.ok());
  // A second machine of the configuration, which runs nothing and whose
  // name resolves nowhere: a migration's target (its name sorts after
  // this machine's, so the scheduler starts its steps here first).
  ASSERT_TRUE(c.replaceInConfig("group1: type = machine_group",
                                std::string(kGhost) + ": type = machine\n\ngroup1: type = machine_group"));
  std::string why;
  ASSERT_TRUE(c.start(why)) << why << c.logs();

  const std::string out = c.var("LOG") + "/vnrextsched.out";
  harness::Process sched({"/usr/bin/env", "VARN_CONFIG_FILE=" + c.var("VARN_CONFIG_FILE"),
                          harness::built("platform/extsched/vnrextsched"), "-i", "site_sched"},
                         out);
  ASSERT_TRUE(harness::waitFor([&] { return harness::fileContains(out, "registered site_sched"); }, 120000))
      << harness::readFile(out) << c.logs();

  // A held job of the scheduler: heard of, not started; the central
  // manager's eligibility time for its step reaches the scheduler.
  std::string held = c.submit(c.writeJob("held.cmd", "#!/bin/sh\n#VNR scheduler_id = site_sched\n#VNR hold = user\n"
                                                     "#VNR output = /dev/null\ntrue\n"),
                              &why);
  ASSERT_FALSE(held.empty()) << why;
  ASSERT_TRUE(harness::waitFor([&] { return harness::fileContains(out, "heard of job " + held); }, 120000))
      << harness::readFile(out) << c.logs();
  std::string sent = send(c, "SCHEDD_PORT", std::to_string(JobEligibleCmd),
                          {"s:" + held + ".0", "i:1767000000", "eor"});
  EXPECT_TRUE(harness::waitFor(
      [&] { return harness::fileContains(out, "step " + held + ".0 is eligible from 1767000000"); }, 120000))
      << sent << harness::readFile(out) << c.logs();

  // A job of the scheduler runs as its owner on the machine it chose.
  const std::string who = c.jobs() + "/who.txt";
  std::string id = c.submit(c.writeJob("mine.cmd", "#!/bin/sh\n#VNR scheduler_id = site_sched\n"
                                                   "#VNR output = /dev/null\n#VNR error = /dev/null\n"
                                                   "id -un > " + who + "\n"),
                            &why);
  ASSERT_FALSE(id.empty()) << why;
  ASSERT_TRUE(harness::waitFor([&] { return c.history().count(id + ".0") > 0; }, 300000))
      << harness::readFile(out) << c.logs();
  EXPECT_EQ(harness::readFile(who), c.user() + "\n");
  EXPECT_TRUE(harness::fileContains(out, "start of step " + id + ".0 on ")) << harness::readFile(out);
  EXPECT_TRUE(harness::fileContains(out, ".0 on " + c.var("HOST") + " answered 1") ||
              harness::fileContains(out, " answered 1"))
      << harness::readFile(out);
  EXPECT_EQ(harness::countLines(c.log("NegotiatorLog"), id + ".0 matched"), 0) << c.logs();
  EXPECT_EQ(harness::countLines(c.log("NegotiatorLog"), held + ".0 matched"), 0) << c.logs();
  EXPECT_FALSE(harness::fileContains(out, "start of step " + held + ".0")) << "a held step waits for its release\n"
                                                                           << harness::readFile(out);

  // A job of a scheduler nobody registered stays idle; a start request for
  // it with more tasks than it lists is refused (-6) and changes nothing.
  std::string idle = c.submit(c.writeJob("other.cmd", "#!/bin/sh\n#VNR scheduler_id = other_sched\n"
                                                      "#VNR output = /dev/null\ntrue\n"),
                              &why);
  ASSERT_FALSE(idle.empty()) << why;
  ASSERT_TRUE(harness::waitFor([&] { return c.listedState(idle + ".0") == "I"; }, 60000)) << c.logs();
  auto* p = new RmStartJobStepParms();
  p->get_ref("test");
  p->step_id = (idle + ".0").c_str();
  auto* m = new VnrMachineData();
  m->machine_name = c.var("HOST").c_str();
  m->task_count = 3;
  m->has_task_list = 1;
  m->task_list.add(new VnrTaskData());
  p->machine_list.add(m);
  p->machine_count = 1;
  std::vector<std::string> steps;
  for (const std::string& w : wordsOf(p, RmJobStepStartCmd)) steps.push_back(w);
  steps.insert(steps.end(), {"eor", "?i"});
  // An ordinary user on the scheduler's host, not the one that registered
  // it, has no answer for a step of the scheduler's job, which stays as it
  // was.
  p->step_id = (held + ".0").c_str();
  std::vector<std::string> theirs;
  for (const std::string& w : wordsOf(p, RmJobStepStartCmd)) theirs.push_back(w);
  theirs.insert(theirs.end(), {"eor", "?i"});
  p->rel_ref("test");
  const std::string held_state = c.listedState(held + ".0");
  const std::string intruder = send(c, "SCHEDD_PORT", std::to_string(RmJobStepStartCmd), theirs, "varnuser2");
  EXPECT_EQ(intruder.find("int "), std::string::npos) << intruder;
  EXPECT_TRUE(harness::waitFor(
      [&] { return harness::fileContains(c.log("SchedLog"), "RmJobStepStartCmd from varnuser2@"); }, 60000))
      << intruder << c.logs();
  EXPECT_TRUE(harness::fileContains(c.log("SchedLog"), "refused: not a registered scheduler's host or an administrator"))
      << c.logs();
  EXPECT_EQ(c.listedState(held + ".0"), held_state) << c.logs();
  EXPECT_NE(send(c, "SCHEDD_PORT", std::to_string(RmJobStepStartCmd), steps).find("int -6"),
            std::string::npos)
      << c.logs();
  EXPECT_EQ(c.listedState(idle + ".0"), "I") << c.logs();
  EXPECT_TRUE(harness::fileContains(c.log("SchedLog"), "Step " + idle + ".0 is not started: a task count"))
      << c.logs();

  // A running checkpointable step of the scheduler: a move to machines the
  // cluster lacks, or onto the machine it runs on, is refused with its
  // message, and the step keeps running.
  std::string ckpt = c.submit(c.writeJob("ckpt.cmd", RunningCluster::sleeper("ckpt", "#VNR scheduler_id = site_sched\n"
                                                                                    "#VNR checkpoint = yes\n")),
                              &why);
  ASSERT_FALSE(ckpt.empty()) << why;
  ASSERT_TRUE(harness::waitFor([&] { return c.listedState(ckpt + ".0") == "R"; }, 120000))
      << harness::readFile(out) << c.logs();
  auto migrate = [&](const std::string& to) {
    auto* mp = new RmStartJobMigrationParms();
    mp->get_ref("test");
    mp->step_id = (ckpt + ".0").c_str();
    mp->from_list.insert(c.var("HOST").c_str());
    auto* target = new VnrMachineData();
    target->machine_name = to.c_str();
    mp->to_machine_list.add(target);
    std::vector<std::string> words;
    for (const std::string& w : wordsOf(mp, RmJobStartMigrationCmd)) words.push_back(w);
    words.insert(words.end(), {"eor", "?s", "?i"});
    mp->rel_ref("test");
    return send(c, "SCHEDD_PORT", std::to_string(RmJobStartMigrationCmd), words);
  };
  std::string answer = migrate("gone.example");
  EXPECT_NE(answer.find("6381-761"), std::string::npos) << answer << c.logs();
  EXPECT_NE(answer.find("int 0"), std::string::npos) << answer;
  answer = migrate(c.var("HOST"));
  EXPECT_NE(answer.find("6381-762"), std::string::npos) << answer << c.logs();
  EXPECT_EQ(c.listedState(ckpt + ".0"), "R") << c.logs();
  // A move to a machine of the cluster: started, and the migration's start
  // order goes to the target's node daemon.
  answer = migrate(kGhost);
  EXPECT_NE(answer.find("int 1"), std::string::npos) << answer << c.logs();
  EXPECT_TRUE(harness::waitFor(
      [&] {
        return harness::fileContains(c.log("SchedLog"), "Sending MigrateOrder to Varn_startd on " +
                                                             std::string(kGhost) + " to migrate tasks from " +
                                                             c.var("HOST"));
      },
      60000))
      << c.logs();

  // A scheduler registered after its job was submitted hears of the job in
  // the all-jobs event of its registration, and starts it.
  const std::string late = c.var("LOG") + "/vnrextsched-late.out";
  harness::Process other({"/usr/bin/env", "VARN_CONFIG_FILE=" + c.var("VARN_CONFIG_FILE"),
                          harness::built("platform/extsched/vnrextsched"), "-i", "other_sched"},
                         late);
  EXPECT_TRUE(harness::waitFor([&] { return c.history().count(idle + ".0") > 0; }, 300000))
      << harness::readFile(late) << c.logs();
  EXPECT_FALSE(harness::fileContains(late, "heard of job " + idle)) << "not a job added since";
  other.stop();

  // An ordinary user cannot register a scheduler.
  std::string refused;
  int rc = harness::run({"/usr/sbin/runuser", "-u", c.user(), "--", "/usr/bin/env",
                         "VARN_CONFIG_FILE=" + c.var("VARN_CONFIG_FILE"),
                         harness::built("platform/extsched/vnrextsched"), "-i", "intruder"},
                        refused, 60000);
  EXPECT_NE(rc, 0) << refused;
  EXPECT_NE(refused.find("registration of intruder answered 2"), std::string::npos) << refused;
  sched.stop();
}
