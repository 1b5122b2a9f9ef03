// End-to-end tests of the spool move: the real vnrmovespool moves the spool
// of a lost, fenced job-queue daemon to a running Varn_schedd, with fake
// central and resource managers: the jobs' new numbers and files, the
// managers' notices, the node daemon that cannot be reached, the refusals
// and the command's options.
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/model/Job.h"
#include "lib/model/Status.h"
#include "lib/model/Step.h"
#include "lib/model/StepVars.h"
#include "lib/store/JobQueue.h"
#include "schedd/core/StepAccess.h"
#include "schedd/core/VxJob.h"
#include "schedd/core/VxStep.h"
#include "schedd/tests/ScheddTestCluster.h"
#include "tests/harness/Harness.h"

using namespace schedd;

using harness::fileContains;
using harness::waitFor;
using testutil::ScheddTestCluster;

namespace {

constexpr const char* kLost = "lost.example";
constexpr const char* kDeadNode = "deadnode.invalid";

std::string program() { return std::string(VARN_BUILD_DIR) + "/commands/vnrmovespool"; }

// The cluster with the lost daemon's machine (fenced or not) and the node
// that cannot be reached.
struct MoveCluster {
  explicit MoveCluster(bool fenced = true, const std::string& cm156 = "156: ?raw i:1 eor\n") {
    std::ofstream cfg(c.var("CONFIG"), std::ios::app);
    cfg << "\n" << kLost << ": type = machine\n    schedd_runs_here = true\n    startd_runs_here = false\n"
        << "    schedd_fenced = " << (fenced ? "true" : "false") << "\n\n"
        << kDeadNode << ": type = machine\n    startd_runs_here = true\n    schedd_runs_here = false\n";
    cfg.close();
    ok = c.startPeers("7: ?raw i:1 eor\n22: ?raw\n" + cm156, "203: ?raw i:0 eor\n156: ?raw i:1 eor\n") &&
         c.startSchedd();
    lost = c.file("lost");
    std::filesystem::create_directories(lost);
  }

  // Stores job `number` of the lost daemon with one step in `state`; a
  // step under way runs on the node that cannot be reached.
  bool storeLost(int number, int state, const std::string& jcf = "", int api_port = -1,
                 const std::string& scheduler = "") {
    stepaccess::installFactories();
    JobQueue q(lost, O_RDWR | O_CREAT, 0660, nullptr);
    q.setNextIDKey("VnObject.Job.next");
    VxJob* job = static_cast<VxJob*>(VxJob::createVxJob());
    job->get_ref("storeLost");
    job->schedd_host = kLost;
    job->job_number = number;
    job->spool_number = number;
    job->keep_job_id = 1;
    job->job_id = (std::string(kLost) + "." + std::to_string(number)).c_str();
    if (!scheduler.empty()) job->scheduler_id = scheduler.c_str();
    if (api_port > 0) {
      job->job_type = Job::INTERACTIVE;
      job->api_host = c.var("HOST").c_str();
      job->api_port = api_port;
    }
    VxStep* st = static_cast<VxStep*>(VxStep::createVxStep());
    st->step_id = (std::string(kLost) + "." + std::to_string(number) + ".0").c_str();
    st->_name = "0";
    st->state = static_cast<Step::state_code>(state);
    st->dispatch_time = 1000;
    auto* vars = new StepVars();
    vars->step_flags = StepVars::STEPVARS_FLAG_RESTART;
    st->setStepVars(vars);
    if (state != Step::STATE_IDLE) {
      Status* s = new Status();
      s->machine_name = kDeadNode;
      s->state = Status::STATE_RUNNING;
      st->addMachineStatus(*static_cast<VnMachine*>(Machine::add_machine(kDeadNode)), s);
    }
    job->steps.add(st);
    st->job(job);
    int rc = q.store(*job);
    job->rel_ref("storeLost");
    if (!jcf.empty()) {
      char name[64];
      std::snprintf(name, sizeof name, "/job%06d.jcf", number);
      std::ofstream(lost + name) << jcf;
    }
    return rc == 0;
  }

  int move(std::string& out, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {"/usr/bin/env", "VARN_CONFIG_FILE=" + c.var("VARN_CONFIG_FILE"),
                                     "VNR_MOVE_SPOOL_WAIT=120000", program()};
    if (extra.empty()) {
      argv.insert(argv.end(), {"-d", lost, "-h", c.var("HOST")});
    } else {
      argv.insert(argv.end(), extra.begin(), extra.end());
    }
    return harness::run(argv, out, 300000);
  }

  // The jobs stored in `dir`: job id -> spool number and job-queue host.
  static std::map<std::string, std::pair<int, std::string>> stored(const std::string& dir) {
    stepaccess::installFactories();
    JobQueue q(dir, O_RDWR, 0660, nullptr);
    static std::map<std::string, std::pair<int, std::string>>* out;
    std::map<std::string, std::pair<int, std::string>> jobs;
    out = &jobs;
    q.scan([](Job* j) {
      (*out)[j->job_id.c_str()] = {j->spool_number, j->schedd_host.c_str()};
      j->rel_ref("JobQueue::scan");
      return 0;
    });
    return jobs;
  }

  std::string transferred(int number) const {
    return "The records for job " + std::string(kLost) + "." + std::to_string(number) + "@" + c.var("HOST") +
           " were successfully transferred.\n";
  }

  ScheddTestCluster c;
  bool ok = false;
  std::string lost;
};

}  // namespace

// Two queued jobs and one running on a node daemon that cannot be reached
// move together: each is reported transferred, the central manager hears of
// each, the running step is recovered after the node daemon's four
// attempts, the jobs are stored with new numbers and files under this
// daemon, and the old spool no longer holds them.
TEST(MoveSpool, QueuedAndRunningJobsMoveAndTheUnreachableNodeIsRecovered) {
  ASSERT_TRUE(harness::mungeRunning());
  MoveCluster k;
  ASSERT_TRUE(k.ok) << k.c.output();
  // A job the daemon numbered itself first, so that the moved ones cannot
  // keep their numbers.
  ASSERT_TRUE(k.storeLost(1, Step::STATE_IDLE, "#!/bin/sh\necho one\n"));
  ASSERT_TRUE(k.storeLost(2, Step::STATE_IDLE));
  ASSERT_TRUE(k.storeLost(3, Step::STATE_RUNNING));

  std::string out;
  ASSERT_EQ(k.move(out), 0) << out << k.c.output();
  EXPECT_EQ(out, "The job spool records in " + k.lost + " are being moved to " + k.c.var("HOST") + ".\n" +
                     k.transferred(1) + k.transferred(2) + k.transferred(3) + "The transfer is complete.\n")
      << k.c.output();

  // One notice per job to the central manager, none to the resource
  // manager for jobs of the built-in scheduler.
  EXPECT_EQ(k.c.peerConnections(k.c.cmLog(), 156), 3) << harness::readFile(k.c.cmLog());
  EXPECT_EQ(k.c.peerConnections(k.c.rmLog(), 156), 0);
  // The registered schedulers hear of each job's new ids (event 13).
  EXPECT_TRUE(waitFor([&] { return harness::countLines(k.c.rmLog(), "RECV raw 000000cc 0000000d") == 3; }))
      << harness::readFile(k.c.rmLog());
  const std::string log = harness::readFile(k.c.log());
  EXPECT_EQ(harness::countLines(k.c.log(), "Varn_Schedd failed to contact the Startd on host " +
                                               std::string(kDeadNode)),
            1)
      << log;
  EXPECT_EQ(harness::countLines(k.c.log(), "Performing recovery on step " + std::string(kLost) + ".3.0"), 1) << log;
  EXPECT_EQ(harness::countLines(k.c.log(), "Performing recovery on step"), 1) << log;
  // Each job's success text goes out once.
  for (int n = 1; n <= 3; ++n)
    EXPECT_EQ(harness::countLines(k.c.log(), k.transferred(n).substr(0, k.transferred(n).size() - 1)), 1) << log;

  // The old spool is empty; the daemon's holds the three under its host,
  // each with a number of its own, and the job command file under it.
  EXPECT_TRUE(MoveCluster::stored(k.lost).empty());
  k.c.schedd().stop(10000);
  auto jobs = MoveCluster::stored(k.c.spool());
  ASSERT_EQ(jobs.size(), 3u) << k.c.output();
  std::set<int> numbers;
  for (auto& [id, v] : jobs) {
    EXPECT_EQ(v.second, k.c.var("HOST")) << id;
    numbers.insert(v.first);
  }
  EXPECT_EQ(numbers.size(), 3u);
  const int first = jobs[std::string(kLost) + ".1"].first;
  char jcf[64];
  std::snprintf(jcf, sizeof jcf, "/job%06d.jcf", first);
  EXPECT_EQ(harness::readFile(k.c.spool() + jcf), "#!/bin/sh\necho one\n");
}

// The refusals leave the old spool as it was and the command goes on with
// the next job: a job already queued here, a daemon that is not fenced; a
// central manager that does not know the job has both managers reset once
// after the last job.
TEST(MoveSpool, RefusalsLeaveTheSpoolAndAnUnknownJobResetsTheManagers) {
  ASSERT_TRUE(harness::mungeRunning());
  {
    MoveCluster k;
    ASSERT_TRUE(k.ok) << k.c.output();
    ASSERT_TRUE(k.storeLost(1, Step::STATE_IDLE));
    std::string out;
    ASSERT_EQ(k.move(out), 0) << out;
    // The same job again.
    ASSERT_TRUE(k.storeLost(1, Step::STATE_IDLE));
    ASSERT_TRUE(k.storeLost(2, Step::STATE_IDLE));
    ASSERT_EQ(k.move(out), 0) << out;
    EXPECT_NE(out.find("6381-731 The Varn_schedd on host " + k.c.var("HOST") +
                       " is already managing a job that has the same job identifier as job " + kLost + ".1.\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("The records for job " + std::string(kLost) + ".1 were not transferred.\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find(k.transferred(2)), std::string::npos) << out;
    EXPECT_NE(out.find("The transfer is complete.\n"), std::string::npos) << out;
    auto left = MoveCluster::stored(k.lost);
    EXPECT_EQ(left.size(), 1u);
    EXPECT_EQ(left.count(std::string(kLost) + ".1"), 1u);
  }
  {
    MoveCluster k(/*fenced=*/false);
    ASSERT_TRUE(k.ok) << k.c.output();
    ASSERT_TRUE(k.storeLost(1, Step::STATE_IDLE));
    std::string out;
    ASSERT_EQ(k.move(out), 0) << out;
    EXPECT_NE(out.find("6381-730 The Varn_schedd on host " + std::string(kLost) + " is not fenced.\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(MoveCluster::stored(k.lost).size(), 1u);
    EXPECT_EQ(k.c.peerConnections(k.c.cmLog(), 156), 0);
  }
  {
    MoveCluster k(true, "156: ?raw i:2 eor\n");
    ASSERT_TRUE(k.ok) << k.c.output();
    ASSERT_TRUE(k.storeLost(1, Step::STATE_IDLE));
    ASSERT_TRUE(k.storeLost(2, Step::STATE_IDLE));
    std::string out;
    ASSERT_EQ(k.move(out), 0) << out;
    EXPECT_NE(out.find(k.transferred(1)), std::string::npos) << out;
    EXPECT_NE(out.find(k.transferred(2)), std::string::npos) << out;
    ASSERT_TRUE(waitFor([&] { return k.c.peerConnections(k.c.cmLog(), 22) >= 1; })) << k.c.output();
    EXPECT_EQ(harness::countLines(k.c.log(), "Processed last job now calling resetCM"), 1);
    EXPECT_EQ(harness::countLines(k.c.log(), "Send VNR_JOB_ID_CHANGE_EVENT"), 0);
  }
}

// An interactive job's process learns the job's new daemon: the job id
// and the new host, answered 1.  The job of another scheduler is announced
// to the resource manager, never to the central manager.
TEST(MoveSpool, AnInteractiveJobsProcessIsToldItsNewDaemon) {
  ASSERT_TRUE(harness::mungeRunning());
  MoveCluster k;
  ASSERT_TRUE(k.ok) << k.c.output();
  const int port = harness::freePort();
  const std::string api_log = k.c.file("api.log"), script = k.c.file("api.script");
  std::ofstream(script) << "156: ?s ?s skip i:1 eor\n";
  harness::Process api({harness::program("vnpeer"), "listen", "-a", "127.0.0.1", "-p", std::to_string(port), "-l",
                        api_log, "-s", script},
                       api_log + ".out");
  ASSERT_TRUE(harness::waitForPort("127.0.0.1", port));
  ASSERT_TRUE(k.storeLost(1, Step::STATE_IDLE, "", port));
  ASSERT_TRUE(k.storeLost(2, Step::STATE_IDLE, "", -1, "other_scheduler"));
  std::string out;
  ASSERT_EQ(k.move(out), 0) << out << k.c.output();
  EXPECT_NE(out.find(k.transferred(1)), std::string::npos) << out;
  EXPECT_NE(out.find(k.transferred(2)), std::string::npos) << out;
  EXPECT_EQ(k.c.peerConnections(k.c.cmLog(), 156), 1) << harness::readFile(k.c.cmLog());
  EXPECT_EQ(k.c.peerConnections(k.c.rmLog(), 156), 1) << harness::readFile(k.c.rmLog());
  ASSERT_TRUE(waitFor([&] { return k.c.peerConnections(api_log, 156) == 1; })) << k.c.output();
  ASSERT_TRUE(waitFor([&] { return fileContains(api_log, "RECV string " + k.c.var("HOST")); }))
      << harness::readFile(api_log);
  EXPECT_TRUE(fileContains(api_log, "RECV string " + std::string(kLost) + ".1")) << harness::readFile(api_log);

  // A process that never answers: after four attempts its job is completed.
  ASSERT_TRUE(k.storeLost(3, Step::STATE_IDLE, "", harness::freePort()));
  ASSERT_EQ(k.move(out), 0) << out << k.c.output();
  EXPECT_NE(out.find(k.transferred(3)), std::string::npos) << out;
  EXPECT_TRUE(waitFor([&] {
    return fileContains(k.c.log(), "Job " + std::string(kLost) +
                                       ".3 tried to send schedd host update to QRN process 4 times. Forcing "
                                       "interactive job to complete.");
  })) << k.c.output();
}

// The command's options: no host is a usage error; the last -h counts.
TEST(MoveSpool, CommandOptions) {
  MoveCluster k;
  ASSERT_TRUE(k.ok) << k.c.output();
  std::string out;
  EXPECT_EQ(k.move(out, {"-d", k.lost}), 1);
  EXPECT_NE(out.find("Usage: vnrmovespool { -? | -H | -v | [ -d directory ] -h hostname }\n"), std::string::npos)
      << out;
  EXPECT_EQ(k.move(out, {"-?"}), 0);
  EXPECT_EQ(out, "Usage: vnrmovespool { -? | -H | -v | [ -d directory ] -h hostname }\n");
  EXPECT_EQ(k.move(out, {"-x"}), 1);
  ASSERT_TRUE(k.storeLost(1, Step::STATE_IDLE));
  ASSERT_EQ(k.move(out, {"-q", "-d", k.lost, "-h", "nosuch.invalid", "-h", k.c.var("HOST")}), 0) << out;
  EXPECT_EQ(out.rfind("The job spool records in " + k.lost + " are being moved to " + k.c.var("HOST") + ".\n", 0),
            0u)
      << out;
  EXPECT_NE(out.find(k.transferred(1)), std::string::npos) << out;
}
