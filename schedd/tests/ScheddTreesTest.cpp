// The job and step trees, the recovery of reloaded jobs and the spool-error
// decisions, on a daemon object that is not started.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include "lib/model/Credential.h"
#include "lib/model/Elements.h"
#include "lib/model/StepVars.h"
#include "lib/net/VnStream.h"
#include "lib/thread/ControlLock.h"
#include "lib/process/LocalMailer.h"
#include "lib/store/JobQueue.h"
#include "schedd/core/RecoveryTable.h"
#include "schedd/core/ScheddJob.h"
#include "schedd/core/ScheddMachine.h"
#include "schedd/core/ScheddStep.h"
#include "schedd/core/StepAccess.h"
#include "schedd/core/VxDaemon.h"
#include "schedd/core/VxJob.h"
#include "schedd/core/VxStep.h"

using namespace schedd;

namespace {

// A daemon that records the settling actions instead of sending them.
class RecordingDaemon : public VxDaemon {
 public:
  RecordingDaemon() : VxDaemon(1) {}
  void verifyJobStatus(ScheddStep* ss) override { verified.push_back(ss->ssid.c_str()); }
  void sendRemoveNodeFiles(ScheddStep* ss) override { removed.push_back(ss->ssid.c_str()); }
  std::vector<std::string> verified, removed;
};

VxJob* makeJob(int n, const std::vector<int>& states, bool machines = true,
               const char* sched = "") {
  VxJob* job = static_cast<VxJob*>(VxJob::createVxJob());
  job->get_ref("test");
  job->schedd_host = "h";
  job->job_number = n;
  job->spool_number = n;
  job->job_id = ("h." + std::to_string(n)).c_str();
  job->scheduler_id = sched;
  for (size_t s = 0; s < states.size(); ++s) {
    VxStep* st = static_cast<VxStep*>(VxStep::createVxStep());
    st->step_id = (std::string(job->job_id.c_str()) + "." + std::to_string(s)).c_str();
    st->state = static_cast<Step::state_code>(states[s]);
    if (machines) {
      Status* status = new Status();
      status->machine_name = "node1";
      st->addMachineStatus(*static_cast<VnMachine*>(Machine::add_machine(status->machine_name.c_str())), status);
    }
    job->steps.add(st);
    st->job(job);
  }
  return job;
}

// One daemon object for the whole process, as in the program.
RecordingDaemon* daemon() {
  static RecordingDaemon* d = new RecordingDaemon();
  return d;
}

class TreesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    d = daemon();
    d->verified.clear();
    d->removed.clear();
  }
  RecordingDaemon* d = nullptr;
};

TEST_F(TreesTest, InsertFindAndDuplicates) {
  VxJob* job = makeJob(1, {0, 0});
  ASSERT_EQ(d->insertJob(job, 0), 0);
  EXPECT_EQ(job->scheduler_id, string("_Varnock_scheduler_ID_"));
  EXPECT_EQ(d->jobTreeCount(), 1);
  EXPECT_EQ(d->stepTreeCount(), 2);
  EXPECT_EQ(d->insertJob(job, 0), 1);  // the same job again
  EXPECT_EQ(d->stepTreeCount(), 2);

  ScheddStep* ss = d->findStep(string("h.1.0"), "test");
  ASSERT_NE(ss, nullptr);
  int before = ss->stepRefCount();
  // getStep on an existing step hands it back without a new reference.
  EXPECT_EQ(d->getStep(ss->step, "test"), ss);
  EXPECT_EQ(ss->stepRefCount(), before);
  ss->rel_stepRef("test");
  EXPECT_EQ(d->fetchJob(string("h.1")), job);
  EXPECT_EQ(d->fetchJob(string("h.404")), nullptr);
  EXPECT_EQ(d->findStep(string("h.404.0"), "test"), nullptr);

  // A different job whose step id is already queued is refused whole.
  VxJob* clash = makeJob(2, {0});
  clash->steps[0]->step_id = "h.1.0";
  EXPECT_EQ(d->insertJob(clash, 0), 1);
  EXPECT_EQ(d->jobTreeCount(), 1);

  d->deleteJob(job);
  EXPECT_EQ(d->jobTreeCount(), 0);
  EXPECT_EQ(d->stepTreeCount(), 0);
  d->deleteJob(job);  // not in the tree: nothing happens
  job->rel_ref("test");
  clash->rel_ref("test");
}

TEST_F(TreesTest, ReloadedJobsAreSettledByTheirSavedStates) {
  using namespace recovery;
  VxJob* job = makeJob(7, {StepIdle, StepRunning, StepCompleted, StepHold, StepRemoved});
  job->get_ref("test");
  d->doScanQueueJob(job);  // takes over the scan's reference
  d->requeueAllSteps();
  EXPECT_EQ(d->stepTreeCount(), 5);
  EXPECT_EQ(d->verified, (std::vector<std::string>{"h.7.1"}));
  EXPECT_EQ(d->removed, (std::vector<std::string>{"h.7.2", "h.7.4"}));
  // No wrapper is left initializing; a running step's machine is running and
  // the step is queued on it.
  for (int s = 0; s < 5; ++s) {
    ScheddStep* ss = d->findStep(string("h.7.") + string(std::to_string(s).c_str()), "test");
    ASSERT_NE(ss, nullptr);
    EXPECT_EQ(ss->flags & INITIALIZING, 0);
    ss->rel_stepRef("test");
  }
  ScheddStep* running = d->findStep(string("h.7.1"), "test");
  ASSERT_NE(running, nullptr);
  Status* st = stepaccess::statusOf(running->step, running->machine_list[0]);
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(stepaccess::statusState(st), MachRunning);
  auto* m = dynamic_cast<ScheddMachine*>(running->machine_list[0]);
  ASSERT_NE(m, nullptr);
  EXPECT_GE(m->queuedStepCount(), 1);
  running->rel_stepRef("test");
  d->deleteJob(job);
  job->rel_ref("test");
}

TEST_F(TreesTest, SpoolErrorOnAWritableSpoolDoesNotDrain) {
  char tmpl[] = "/tmp/schedd-spool-XXXXXX";
  d->spool_dir = mkdtemp(tmpl);
  VxDaemon::setSpoolError("JobQueue::store");
  EXPECT_FALSE(d->spoolError);
  EXPECT_EQ(d->scheddState.load(), scheddRunning);
  // Already draining: nothing is done either.
  d->spool_dir = "/nonexistent/spool";
  d->scheddState.store(scheddDraining);
  VxDaemon::setSpoolError("JobQueue::store");
  EXPECT_FALSE(d->spoolError);
  d->scheddState.store(scheddRunning);
  std::filesystem::remove_all(tmpl);
}

// A query encodes whole jobs while vacates change their steps' machine sets
// under the step lock: the encoding holds each step's lock too, so it never
// walks a set that is being emptied and refilled.
TEST_F(TreesTest, QueriesEncodeStepsUnderTheirLocksWhileTheyChange) {
  VxJob* job = makeJob(30, {0, 0, 0});
  ASSERT_EQ(d->insertJob(job, 0), 0);
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  VnStream* out = VnStream::connected(fd);
  ASSERT_NE(out, nullptr);
  std::atomic<bool> done{false};
  std::thread vacates([&] {
    while (!done) {
      for (int s = 0; s < job->steps.size(); ++s) {
        Step* st = job->steps[s];
        stepaccess::lockStep(st, true);
        st->machine_status.clearList();
        for (const char* host : {"node1", "node2", "node3"}) {
          Status* status = new Status();
          status->machine_name = host;
          st->addMachineStatus(*static_cast<VnMachine*>(Machine::add_machine(host)), status);
        }
        stepaccess::unlockStep(st);
      }
    }
  });
  for (int i = 0; i < 3000; ++i) d->queryAllCmd(*out, nullptr);
  done = true;
  vacates.join();
  delete out;  // closes the descriptor
  d->deleteJob(job);
  job->rel_ref("test");
}

// A query shows the steps' environments (their values may be secrets) to the
// job's owner only; another user, or a requester not known, gets the job
// without them, and the queued job keeps them.
TEST_F(TreesTest, OtherUsersQueriesLeaveOutTheEnvironment) {
  VxJob* job = makeJob(31, {0});
  Credential* owner = new Credential();
  owner->user_name = "alice";
  job->credential(*owner);  // the job holds it now
  StepVars* vars = new StepVars();
  vars->environment.insert(string("DB_PASSWORD=hunter2"));
  job->steps[0]->setStepVars(vars);
  ASSERT_EQ(d->insertJob(job, 0), 0);
  struct Case {
    const char* reader;  // null: no authenticated requester
    bool sees;
  } cases[] = {{"alice", true}, {"bob", false}, {nullptr, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reader ? c.reader : "(none)");
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    VnStream* out = VnStream::connected(sv[0]);
    VnStream* in = VnStream::connected(sv[1]);
    PeerIdentity who;
    who.authenticated = c.reader != nullptr;
    who.uid = 4242;
    who.user = c.reader ? c.reader : "";
    who.host = "elsewhere.invalid";
    const PeerIdentity* prev = fwork::setCurrentIdentity(c.reader ? &who : nullptr);
    d->queryAllCmd(*out, nullptr);
    fwork::setCurrentIdentity(prev);
    in->decode();
    Element* e = nullptr;
    ASSERT_TRUE(Element::route_decode(*in, e));
    Job* got = dynamic_cast<Job*>(e);
    ASSERT_NE(got, nullptr);
    ASSERT_EQ(got->steps.size(), 1);
    StepVars* gv = got->steps[0]->step_vars;
    int count = gv ? gv->environment.count : 0;
    EXPECT_EQ(count, c.sees ? 1 : 0);
    if (c.sees && count == 1) {
      EXPECT_EQ(gv->environment[0], string("DB_PASSWORD=hunter2"));
    }
    Element::discard(e);
    delete out;
    delete in;
  }
  EXPECT_EQ(job->steps[0]->step_vars->environment.count, 1);
  d->deleteJob(job);
  job->rel_ref("test");
}

}  // namespace
