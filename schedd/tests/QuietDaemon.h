// A daemon object that talks to nobody, and a running step on it, as the
// tests of starts and migrations build them: every call the step state
// machine would make outside itself is recorded (see StatusMachineRecorder)
// and read back in order with take().
#pragma once

#include <string>
#include <vector>

#include "lib/model/Status.h"
#include "lib/model/StepVars.h"
#include "schedd/core/ScheddStep.h"
#include "schedd/core/StatusMachineRecorder.h"
#include "schedd/core/VxDaemon.h"
#include "schedd/core/VxJob.h"
#include "schedd/core/VxStep.h"

namespace schedd_test {

class QuietDaemon : public schedd::VxDaemon, public schedd::StatusMachineRecorder {
 public:
  QuietDaemon() : VxDaemon(1) {
    context_timer.stop();
    ckpt_cleanup_timer.stop();
  }
  bool record(const char* call, schedd::ScheddStep*, int) override {
    calls.push_back(call);
    return true;
  }
  // The calls recorded since the last take, blank-separated.
  std::string take() {
    std::string t;
    for (const auto& c : calls) t += (t.empty() ? "" : " ") + c;
    calls.clear();
    return t;
  }
  std::vector<std::string> calls;
};

// A running checkpointable step `prefix`.<n>.0 of scheduler `scheduler`
// ("" for none) on `first` and `second`, `first` its migration host; the
// daemon records while it lives.
struct RunningStep {
  QuietDaemon* on;  // the daemon the step is on
  schedd::VxJob* job = nullptr;
  schedd::VxStep* step = nullptr;
  schedd::ScheddStep* ss = nullptr;

  RunningStep(QuietDaemon* d, const char* prefix, const char* scheduler, const char* first, const char* second)
      : on(d) {
    using namespace schedd;
    static int serial = 0;
    ++serial;
    StatusMachineRecorder::install(on);
    job = static_cast<VxJob*>(VxJob::createVxJob());
    job->get_ref("test");
    job->schedd_host = prefix;
    job->job_number = serial;
    job->spool_number = serial;
    job->job_id = (std::string(prefix) + "." + std::to_string(serial)).c_str();
    job->scheduler_id = scheduler;
    step = static_cast<VxStep*>(VxStep::createVxStep());
    step->step_id = (std::string(job->job_id.c_str()) + ".0").c_str();
    step->state = Step::STATE_RUNNING;
    auto* vars = new StepVars();
    vars->checkpoint = StepVars::CHECKPOINT_YES;
    step->setStepVars(vars);
    step->migrate_host_w() = first;
    job->steps.add(step);
    step->job(job);
    on->insertJob(job, 1);
    ss = on->findStep(step->step_id, "test");
    for (const char* h : {first, second}) {
      Status* st = new Status();
      st->machine_name = h;
      st->state = Status::STATE_RUNNING;
      step->addMachineStatus(*static_cast<VnMachine*>(Machine::add_machine(h)), st);
    }
    ss->createMachineList();
    for (int i = 0; i < 2; ++i) ss->enqueueStep(i, Status::STATE_RUNNING);
    on->take();
  }
  ~RunningStep() {
    for (int i = 0; i < ss->machineCount(); ++i) ss->dequeueStep(i);
    ss->rel_stepRef("test");
    on->deleteJob(job);
    job->rel_ref("test");
    schedd::StatusMachineRecorder::install(nullptr);
  }
  RunningStep(const RunningStep&) = delete;
  RunningStep& operator=(const RunningStep&) = delete;
};

}  // namespace schedd_test
