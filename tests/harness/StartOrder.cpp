/*
 * Builds a one-step job in memory, sends it as a JobStart transaction over a local stream and
 * returns the integer read back. The step id comes from one helper, so a test can compute the id
 * the job carries without building it.
 */
#include "tests/harness/StartOrder.h"

#include <memory>

#include "lib/model/Credential.h"
#include "lib/model/Element.h"
#include "lib/model/Job.h"
#include "lib/net/ConnectionStart.h"
#include "lib/net/VnStream.h"
#include "lib/trans/AllCommands.h"

namespace harness {

Job* makeStartJob(const StartJob& k) {
  Job* j = new Job();
  j->get_ref("makeJob");
  j->job_id = (k.host + "." + std::to_string(k.number)).c_str();
  j->job_number = k.number;
  j->schedd_host = k.host.c_str();
  auto* c = new Credential();
  // A negative uid looks the owner up by name; otherwise the given number serves as both uid and
  // gid, so 0 yields 0 and 0.
  if (k.uid < 0) {
    c->initFromUser(k.user.c_str());
  } else {
    c->user_name = k.user.c_str();
    c->uid = k.uid;
    c->gid = k.uid;
  }
  j->credential(*c);
  auto* s = new Step();
  s->step_id = startStepId(k).c_str();
  s->_number = 0;
  s->dispatch_time = k.dispatch;
  s->oldest_vn_version = 231;
  auto* vars = new StepVars();
  vars->job_class = "small";
  s->setStepVars(vars);
  // With no program the step gets no node at all, not a node with an empty task.
  if (!k.program.empty()) {
    auto* node = new Node();
    auto* task = new Task();
    task->_task_type = Task::MASTER;
    task->task_vars = new TaskVars();
    task->task_vars->get_ref("makeJob");
    task->task_vars->executable = k.program.c_str();
    task->task_vars->exec_args = k.args.c_str();
    auto* ti = new TaskInstance();
    ti->machine_name = k.host.c_str();
    task->task_instances.add(ti);
    node->tasks.add(task);
    s->nodes.add(node);
  }
  auto* st = new Status();
  st->machine_name = k.host.c_str();
  st->state = Status::STATE_PENDING;
  s->addMachineStatus(*static_cast<VnMachine*>(Machine::add_machine(k.host.c_str())), st);
  j->addStep(s);
  return j;
}

int sendStartOrder(int port, Job* job, std::string* why) {
  std::string reason;
  int answer = -99;
  std::unique_ptr<VnStream> s(connstart::open("127.0.0.1", port, JobStartCmd, 10000, 20000, reason));
  if (s) {
    s->routeFlag(0x24000003u);
    s->encode();
    Element* e = job;
    if (routeElement(*s, e) && s->endofrecord(1)) {
      s->decode();
      // A failed read puts -99 back, so no partly read value passes for an answer.
      if (!s->route(answer)) answer = -99;
    }
  }
  if (why) *why = reason;
  return answer;
}

int startOrder(int port, const StartJob& spec, std::string* why) {
  Job* job = makeStartJob(spec);
  int answer = sendStartOrder(port, job, why);
  // Drops the reference makeStartJob took under this same tag, also when sending failed.
  job->rel_ref("makeJob");
  return answer;
}

// Host "n1" and number 7 give "n1.7.0": the job id plus the step's number, 0.
std::string startStepId(const StartJob& k) { return k.host + "." + std::to_string(k.number) + ".0"; }

}  // namespace harness
