// A job of one step on a daemon object that is not started, as the tests of
// step endings build it: owned by alice, submitted at 1000, its owner mailed
// at every ending; and the mail of such tests kept in a folder.
#pragma once

#include <filesystem>
#include <string>

#include "lib/model/Credential.h"
#include "lib/process/LocalMailer.h"
#include "schedd/core/VxJob.h"
#include "schedd/core/VxStep.h"

using namespace schedd;

namespace schedd_test {

struct OneStepJob {
  VxJob* job;    // one reference held for the caller
  VxStep* step;  // owned by the job
};

// Job `host`.`n` with its step `host`.`n`.0 in `state`; the step has no
// machines yet.
inline OneStepJob makeOneStepJob(const std::string& host, int n, Step::state_code state, Step::parallel_mode type,
                             const char* sched) {
  VxJob* job = static_cast<VxJob*>(VxJob::createVxJob());
  job->get_ref("test");
  job->schedd_host = host.c_str();
  job->job_number = n;
  job->spool_number = n;
  job->job_id = (host + "." + std::to_string(n)).c_str();
  job->job_name = ("job" + std::to_string(n)).c_str();
  job->scheduler_id = sched;
  job->submit_time = 1000;
  auto* cred = new Credential();
  cred->user_name = "alice";
  job->credential(*cred);
  VxStep* st = static_cast<VxStep*>(VxStep::createVxStep());
  st->step_id = (std::string(job->job_id.c_str()) + ".0").c_str();
  st->state = state;
  st->parallel_type = type;
  auto* vars = new StepVars();
  vars->notification = StepVars::NOTIFY_ALWAYS;
  st->setStepVars(vars);
  job->steps.add(st);
  st->job(job);
  return {job, st};
}

// Mail goes to `dir`/mail, not to a mail program.
inline void mailToFolder(const std::string& dir) {
  LocalMailer::setMailProgram("");
  LocalMailer::setMailFolder((dir + "/mail").c_str());
  std::filesystem::create_directories(dir + "/mail");
}

}  // namespace schedd_test
