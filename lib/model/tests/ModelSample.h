// Sample objects of the job and machine data model for the tests: a job of
// three steps on two machines, with statuses, nodes, tasks and usage; every
// value fixed so that its encoding is the same on every run.
#pragma once

#include "lib/model/VnMachine.h"
#include "lib/model/Job.h"

namespace model_sample {

// The base shifts user time, system time and maxrss, so that usages swapped between two fields
// show up in a comparison. usage(10) gives 10.25 s of user time, 5 s and 125 us of system time and
// a maxrss of 4106; usage(1) has 0 whole seconds of system time, because base / 2 is an integer
// division.
inline Rusage usage(long base) {
  Rusage r;
  r.ru_utime_sec = base;
  r.ru_utime_usec = 250000;
  r.ru_stime_sec = base / 2;
  r.ru_stime_usec = 125;
  r.ru_maxrss = 4096 + base;
  r.ru_minflt = 77;
  r.ru_nvcsw = 12;
  return r;
}

// Takes no reference on the new status; the caller passes it on or discards it. The previous state
// is STATE_PENDING whatever state is asked for.
inline Status* status(const char* host, Status::state_code st, int code) {
  auto* s = new Status();
  s->machine_name = host;
  s->state = st;
  s->prev_state = Status::STATE_PENDING;
  s->completion_code = code;
  s->start_time = 1766300000;
  s->setMessage("started", Status::MSG_INFO);
  s->power = 101.5;
  s->step_rusage = usage(10);
  s->starter_rusage = usage(1);
  return s;
}

// One node with one master task of two instances. The step number enters only through exec_args,
// so the nodes of different steps still differ in their encoding.
inline Node* node(int step) {
  auto* n = new Node();
  n->name = "node0";
  n->min_instances = 1;
  n->max_instances = 2;
  n->requirements = "(Arch == \"x86_64\")";
  auto* t = new Task();
  t->name = "task0";
  t->_task_type = Task::MASTER;
  t->num_tasks = 2;
  t->task_vars = new TaskVars();
  // task_vars is assigned directly as a pointer, so the reference that goes with it is taken by
  // hand.
  t->task_vars->get_ref("sample");
  t->task_vars->executable = "/bin/sleep";
  t->task_vars->exec_args = string("1") + step;
  for (int i = 0; i < 2; ++i) {
    auto* ti = new TaskInstance();
    ti->task_id = i;
    ti->index = i;
    // Instance 0 runs on node01 and instance 1 on node02, the same two hosts that step() gives
    // machine statuses.
    ti->machine_name = i ? "node02.example.com" : "node01.example.com";
    t->task_instances.add(ti);
  }
  n->tasks.add(t);
  return n;
}

// The number selects the variant: step 0 is running, step 1 is idle and parallel, step 2 is idle
// with a user hold. Times, priority and usage also shift with it, so no two steps encode alike.
inline Step* step(int number) {
  auto* s = new Step();
  s->_name = string(number);
  s->_number = number;
  s->step_id = string("sub01.example.com.42.") + number;
  s->state = number == 0 ? Step::STATE_RUNNING : Step::STATE_IDLE;
  s->prev_state = Step::STATE_PENDING;
  // Copies the state chosen above, so it has to follow that assignment.
  s->saved_state = s->state;
  s->state_change_time = 1766300100 + number;
  s->flags = number == 2 ? Step::FLAG_USER_HOLD : 0;
  s->dispatch_time = 1766300050;
  s->priority = 50 + number;
  s->messages = "queued";
  s->parallel_type = number == 1 ? Step::PARALLEL : Step::SERIAL;
  s->accting_bits = Step::ACCTING_ON;
  s->oldest_vn_version = 231;
  auto* vars = new StepVars();
  vars->job_class = "small";
  vars->iwd = "/home/alice";
  vars->output = string("/home/alice/out.") + number;
  vars->environment.insert("PATH=/bin:/usr/bin");
  vars->environment.insert("HOME=/home/alice");
  vars->wall_clock_limit.hard_limit = 3600;
  vars->cpu_limit_w().soft_limit = 1800;
  vars->notification = StepVars::NOTIFY_ERROR;
  s->setStepVars(vars);
  s->nodes.add(node(number));
  // The step's machines are the table's (as configured machines are).
  auto* m1 = dynamic_cast<VnMachine*>(Machine::add_machine("node01.example.com"));
  // Both results are dereferenced below, so the machine table must yield VnMachine objects for
  // these names.
  auto* m2 = dynamic_cast<VnMachine*>(Machine::add_machine("node02.example.com"));
  // Each status repeats the host name of the machine it is paired with; keep the two in step when
  // changing a host.
  s->addMachineStatus(*m1, status("node01.example.com", Status::STATE_RUNNING, 0));
  s->addMachineStatus(*m2, status("node02.example.com", Status::STATE_READY, 0));
  s->step_rusage_w() = usage(20 + number);
  s->starter_rusage_w() = usage(2);
  return s;
}

// A job of three steps; the caller holds one reference.
inline Job* job() {
  auto* j = new Job();
  // This is the reference the caller ends up with, to be given back by rel_ref.
  j->get_ref("sample");
  j->schedd_host = "sub01.example.com";
  j->job_number = 42;
  j->resmgrjobid();
  j->job_name = "three-steps";
  j->submit_host = "sub01.example.com";
  j->scheduler_id = "_Varnock_scheduler_ID_";
  j->submit_time = 1766300000;
  j->api_port = -1;
  auto* cred = new Credential();
  cred->user_name = "alice";
  cred->uid = 1001;
  cred->group_name = "staff";
  cred->gid = 100;
  cred->home_dir = "/home/alice";
  cred->groups.insert(100);
  cred->groups.insert(27);
  j->credential(*cred);
  // step() spells out the host and job number 42 in its step ids, so a change to schedd_host or
  // job_number here needs the same change there.
  for (int i = 0; i < 3; ++i) j->addStep(step(i));
  return j;
}

// A machine with state, adapters and a run policy; the caller holds one
// reference.
inline VnMachine* machine(const char* host) {
  // Two sample machines differ only in their host name, which also serves as the adapter's
  // interface name. Tests that need to tell machines apart by value must set further fields
  // themselves.
  auto* m = new VnMachine();
  m->get_ref("sample");
  m->name = host;
  m->_name = host;
  m->architecture = "x86_64";
  m->opsys = "Linux6";
  m->cpus = 8;
  m->real_memory = 16384;
  m->load_average = 0.75;
  m->startd_state = "Idle";
  m->machine_group_name = "group1";
  m->feature_list.insert("fast");
  auto* a = new VnAdapter();
  a->adapter_name = "eth0";
  a->interface_name = host;
  a->interface_address = "10.0.0.1";
  a->interface_netmask = "255.255.255.0";
  a->network_type = "ethernet";
  m->setAdapters({a});
  auto* rp = new VnRunpolicy();
  rp->max_starters = 4;
  auto* rc = new VnRunclass();
  rc->class_name = "small";
  rc->max_jobs_per_class = 2;
  rp->add_runclass(rc);
  m->setCurrentRunpolicy(rp);
  // Runs last, so that change bits set while the machine was being filled are not left in the
  // sample.
  m->resetChangeBits();
  return m;
}

}  // namespace model_sample
