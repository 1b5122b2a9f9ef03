// The spool record a job's step stores: its siblings written from what they
// kept, the bytes those of the whole job encoded at once.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lib/model/Status.h"
#include "lib/model/StepVars.h"
#include "lib/model/VnMachine.h"
#include "lib/store/JobQueue.h"
#include "lib/store/ObjectCodec.h"
#include "schedd/core/JobRecord.h"
#include "schedd/core/StepAccess.h"
#include "schedd/core/VxJob.h"
#include "schedd/core/VxStep.h"

using namespace schedd;

namespace {

struct Spool {
  std::string dir;
  Spool() {
    char tmpl[] = "/tmp/jobrecordXXXXXX";
    dir = mkdtemp(tmpl);
  }
  ~Spool() { std::filesystem::remove_all(dir); }
};

// A job of three steps; the second runs on two machines.
VxJob* threeStepJob() {
  stepaccess::installFactories();
  VxJob* job = static_cast<VxJob*>(VxJob::createVxJob());
  job->get_ref("threeStepJob");
  job->job_number = 7;
  job->spool_number = 7;
  job->job_id = "host.7";
  job->job_name = "three";
  for (int i = 0; i < 3; ++i) {
    VxStep* st = static_cast<VxStep*>(VxStep::createVxStep());
    st->step_id = ("host.7." + std::to_string(i)).c_str();
    st->_name = std::to_string(i).c_str();
    st->_number = i;
    st->state = Step::STATE_IDLE;
    st->setStepVars(new StepVars());
    if (i == 1) {
      for (const char* m : {"jobrecord-a", "jobrecord-b"}) {
        Status* s = new Status();
        s->machine_name = m;
        s->state = Status::STATE_RUNNING;
        st->addMachineStatus(*static_cast<VnMachine*>(Machine::add_machine(m)), s);
      }
      st->state = Step::STATE_RUNNING;
    }
    job->steps.add(st);
    st->job(job);
  }
  return job;
}

std::string stored(const std::string& dir) {
  JobQueue q(dir, O_RDWR | O_CREAT, 0660, nullptr);
  std::vector<std::pair<std::string, std::string>> rows;
  EXPECT_GE(q.readRecords(rows), 0);
  return rows.size() == 1 ? rows[0].second : std::string();
}

}  // namespace

// Each step stores its own change: the record is byte for byte the whole
// job encoded at once, whichever step stored last.
TEST(JobRecord, AStepsRecordIsTheWholeJobsEncoding) {
  Spool spool;
  VxJob* job = threeStepJob();
  jobrecord::prepareJob(job);
  JobQueue q(spool.dir, O_RDWR | O_CREAT, 0660, nullptr);
  std::vector<VxStep*> steps = stepaccess::jobSteps(job);
  ASSERT_EQ(steps.size(), 3u);

  struct Change {
    int step;
    Step::state_code state;
  };
  for (Change c : {Change{0, Step::STATE_HOLD}, Change{2, Step::STATE_COMPLETED}, Change{1, Step::STATE_PENDING},
                   Change{0, Step::STATE_IDLE}}) {
    steps[c.step]->state = c.state;
    ASSERT_EQ(jobrecord::storeForStep(q, steps[c.step]), 0) << "step " << c.step;
    std::string whole;
    ASSERT_TRUE(q.encode(*job, whole));
    EXPECT_EQ(stored(spool.dir), whole) << "after step " << c.step << " stored";
  }
  // What is stored reads back as the job, each step in its state.
  Element* back = objectq::ObjectCodec::decode(stored(spool.dir));
  Job* read = dynamic_cast<Job*>(back);
  ASSERT_NE(read, nullptr);
  ASSERT_EQ(read->steps.size(), 3);
  EXPECT_EQ(read->steps[0]->state, Step::STATE_IDLE);
  EXPECT_EQ(read->steps[1]->state, Step::STATE_PENDING);
  EXPECT_EQ(read->steps[2]->state, Step::STATE_COMPLETED);
  Element::discard(back);
  job->rel_ref("threeStepJob");
}
