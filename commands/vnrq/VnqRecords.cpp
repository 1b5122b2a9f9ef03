// VnqRecords: the job query command's listing records.
#include "commands/vnrq/VnqRecords.h"

#include <cstdlib>

#include "commands/common/CmdText.h"
#include "commands/vnrq/VnqGlobals.h"
#include "lib/model/Job.h"

namespace {

// These labels go along with get_ref and rel_ref, one for each place where a record takes or gives
// back a reference.
const char* kJobLabel = "VNQ_JOB* Create_VNQ_JOB(Job*, int)";
const char* kStepLabel = "VNQ_STEP* Create_VNQ_STEP(Step*, VNQ_JOB*, int)";
const char* kFreeJobLabel = "void Free_VNQ_JOB(VNQ_JOB*)";
const char* kFreeStepLabel = "void Free_VNQ_STEP(VNQ_STEP*)";

// Every text of the answer is another user's: printed escaped.
std::string text(const string& s) { return cmdPrintable(std::string_view(s.c_str(), static_cast<size_t>(s.length()))); }

// Copies one pair of limits and settles the soft one. With a hard limit of 100, a soft limit of
// 200 or of -1 becomes 100, while 50 stays. A negative hard limit caps nothing, so the soft limit
// is then kept as it is.
void copyLimit(const VnLimit& l, long& hard, long& soft) {
  hard = l.hard_limit;
  soft = l.soft_limit;
  // A soft limit above its hard limit is held to the hard limit.
  if (hard >= 0 && (soft < 0 || soft > hard)) soft = hard;
}

// Returns null when the step has no variables. Otherwise the caller owns the new record;
// Create_VNQ_STEP puts it into the step's limits pointer.
VNQ_LIMITS* Create_VNQ_LIMITS(StepVars* v) {
  if (!v) return nullptr;
  auto* l = new VNQ_LIMITS();
  copyLimit(v->cpu_limit(), l->cpu_hard_limit, l->cpu_soft_limit);
  copyLimit(v->data_limit(), l->data_hard_limit, l->data_soft_limit);
  copyLimit(v->core_limit(), l->core_hard_limit, l->core_soft_limit);
  copyLimit(v->file_limit(), l->file_hard_limit, l->file_soft_limit);
  copyLimit(v->rss_limit(), l->rss_hard_limit, l->rss_soft_limit);
  copyLimit(v->stack_limit(), l->stack_hard_limit, l->stack_soft_limit);
  copyLimit(v->task_cpu_limit(), l->hard_cpu_step_limit, l->soft_cpu_step_limit);
  copyLimit(v->wall_clock_limit, l->hard_wall_clock_limit, l->soft_wall_clock_limit);
  // The checkpoint fields are int while copyLimit writes to long references, so the pair passes
  // through two temporaries.
  long ch = 0, cs = 0;
  copyLimit(v->ckpt_time_limit(), ch, cs);
  l->ckpt_time_hard_limit = static_cast<int>(ch);
  l->ckpt_time_soft_limit = static_cast<int>(cs);
  copyLimit(v->as_limit(), l->as_hard_limit, l->as_soft_limit);
  copyLimit(v->nproc_limit(), l->nproc_hard_limit, l->nproc_soft_limit);
  copyLimit(v->memlock_limit(), l->memlock_hard_limit, l->memlock_soft_limit);
  copyLimit(v->locks_limit(), l->locks_hard_limit, l->locks_soft_limit);
  copyLimit(v->nofile_limit(), l->nofile_hard_limit, l->nofile_soft_limit);
  return l;
}

// Accepts a text only if all of it is a number that fits an int: "42" gives 42, while an empty
// text, "42a" and "3000000000" give -1. A text of "-1" cannot be told from a failure.
int numberOrMinusOne(const string& s) {
  const char* p = s.c_str();
  if (!*p) return -1;
  char* end = nullptr;
  long v = std::strtol(p, &end, 10);
  if (*end || v < -2147483647L || v > 2147483647L) return -1;
  return static_cast<int>(v);
}

}  // namespace

// The name is stored as it comes, since the callers in this file have already put it through
// text(). has_status tells a reader whether the status was looked up at all, as it stays false
// without a step.
VNQ_MACH* Create_VNQ_MACH(const std::string& name, Step* step) {
  auto* m = new VNQ_MACH();
  m->name = name;
  if (step) {
    Status* st = step->findStatus(string(name.c_str()));
    m->status = st ? st->stateName() : "IDLE";
    m->has_status = true;
  }
  return m;
}

_vnq_task_inst* Create_VNQ_TASK_INST(TaskInstance* instance, VNQ_TASK* task_record) {
  if (!instance) return nullptr;
  auto* r = new _vnq_task_inst();
  r->id = instance->task_id;
  // An instance without a machine name keeps a null machine pointer, so readers must test it.
  if (instance->machine_name.length() > 0) r->machine.reset(Create_VNQ_MACH(text(instance->machine_name), nullptr));
  // The data model keeps no CPU sets of task instances: no CPU record.
  r->task_cpu_count = 0;
  r->p_task = task_record;
  return r;
}

// The record owns its instance records, but p_node and task_obj are plain pointers: no reference
// is taken on the task, and the node record must outlive this one.
VNQ_TASK* Create_VNQ_TASK(Task* task, VNQ_NODE* node_record) {
  if (!task) return nullptr;
  auto* r = new VNQ_TASK();
  r->task_obj = task;
  r->name = text(task->name);
  r->parallel_type = task->_task_type;
  if (task->task_vars) {
    r->executable = text(task->task_vars->executable);
    r->exec_args = text(task->task_vars->exec_args);
  }
  r->task_inst_count = task->task_instances.size();
  // One slot is added per instance, even when the instance is null, so the count and the vector's
  // size agree and a slot may be null.
  for (int i = 0; i < r->task_inst_count; ++i)
    r->task_inst.emplace_back(Create_VNQ_TASK_INST(task->task_instances[i], r));
  r->p_node = node_record;
  return r;
}

// Builds the whole branch below the node: each task record receives this record as its parent and
// builds its own instances in turn. A null node gives a null result.
VNQ_NODE* Create_VNQ_NODE(Node* node, VNQ_STEP* step_record, Step*) {
  if (!node) return nullptr;
  auto* r = new VNQ_NODE();
  r->node_obj = node;
  r->name = text(node->name);
  r->min_instances = node->min_instances;
  r->max_instances = node->max_instances;
  r->requirements = text(node->requirements);
  r->task_count = node->tasks.size();
  for (int i = 0; i < r->task_count; ++i) r->task.emplace_back(Create_VNQ_TASK(node->tasks[i], r));
  r->p_step = step_record;
  return r;
}

// Needs the job record to have its job_obj and number already set, because the step id and type
// are taken from them. With medium set, the machine and node records are left out, but their
// counts are still filled in.
VNQ_STEP* Create_VNQ_STEP(Step* step, VNQ_JOB* job, int medium) {
  if (!step || !job) return nullptr;
  auto* r = new VNQ_STEP();
  r->step_obj = step;
  // Keeps the library step alive as long as the record. Free_VNQ_STEP gives the reference back, so
  // a record must be released through it and not by a plain delete.
  step->get_ref(kStepLabel);
  Job* j = job->job_obj;

  std::string jid = j ? text(j->job_id) : std::string();
  // The host is all that stands before the last dot, so dots inside the host name survive:
  // "hosta.dom.57" gives "hosta.dom". An id without a dot is taken whole.
  size_t dot = jid.rfind('.');
  r->id.from_host = dot == std::string::npos ? jid : jid.substr(0, dot);
  r->id.cluster = job->number;
  r->id.proc = step->_number;
  r->name = text(step->_name);
  r->step_mode = step->parallel_type;
  r->step_type = j ? j->job_type : 0;
  r->dispatch_time = step->dispatch_time;
  r->eligible_time = step->eligible_time;
  r->start_time = step->start_time;
  r->completion_date = step->completion_date;
  r->completion_code = step->completion_code;
  r->status = step->state;

  std::vector<std::string> machines;
  UiLink<VnMachine>* cur = nullptr;
  for (VnMachine* m = step->machine_status.next(cur); m; m = step->machine_status.next(cur))
    machines.push_back(text(m->name));
  // The names are collected before the medium test so that this count is right even when no
  // machine records are made.
  r->machine_count = static_cast<int>(machines.size());
  if (!medium)
    for (const std::string& n : machines) r->machine.emplace_back(Create_VNQ_MACH(n, nullptr));

  r->texts().tracker = text(step->tracker_program());
  r->texts().tracker_args = text(step->tracker_arg());
  r->start_count = step->dispatch_count;
  r->preemptable = step->preemptable;
  r->psid = text(step->preempting_step_id());
  r->fan_out = step->fanout;
  r->vexalon_jobID = numberOrMinusOne(step->vexalon_job_id());

  StepVars* v = step->step_vars;
  // Without step variables the fields below keep their defaults, and limits stays null.
  if (v) {
    r->account = text(v->account);
    r->limits.reset(Create_VNQ_LIMITS(v));
    r->checkpoint = v->checkpoint;
    r->jobclass = text(v->job_class);
    r->texts().comment = text(v->comment());
    r->texts().env = VectorStringToChar3(&v->environment);
    r->texts().err = text(v->error);
    r->texts().in = text(v->input);
    r->texts().out = text(v->output);
    r->texts().iwd = text(v->iwd);
    r->texts().shell = text(v->shell);
    r->group_name = text(v->group);
    r->hold = v->hold_type;
    r->notification = v->notification;
    r->texts().notify_user = text(v->notify_user);
    r->restart = (v->step_flags & StepVars::STEPVARS_FLAG_RESTART) ? 1 : 0;
    r->start_date = v->start_date;
    r->restart_on_same_nodes = (v->step_flags & StepVars::STEPVARS_FLAG_RESTART_ON_SAME_NODES) ? 1 : 0;
    r->restart_from_checkpoint = (v->step_flags & StepVars::STEPVARS_FLAG_RESTART_FROM_CKPT) ? 1 : 0;
    r->texts().ckpt_dir = text(v->ckpt_dir());
    // Drops one trailing slash, so "/ckpt/" becomes "/ckpt". The size test leaves a lone "/"
    // untouched.
    if (r->texts().ckpt_dir.size() > 1 && r->texts().ckpt_dir.back() == '/') r->texts().ckpt_dir.pop_back();
    r->mpich_job = (v->step_flags & StepVars::STEPVARS_FLAG_MPICHJOB) ? 1 : 0;
    r->vexalon_job = (v->step_flags & StepVars::STEPVARS_FLAG_VEXALON_JOB) ? 1 : 0;
    r->coschedule = (v->step_flags & StepVars::STEPVARS_FLAG_COSCHEDULE) ? 1 : 0;
    r->smt_required = v->smt_required;
    r->cluster_option = text(v->cluster_option());
  }

  r->node_count = step->nodes.size();
  if (!medium)
    for (int i = 0; i < r->node_count; ++i) r->node.emplace_back(Create_VNQ_NODE(step->nodes[i], r, step));

  // Gathers the step's properties into one bit set. A batch step that is serial and under a user
  // hold starts with 0x8000, 0x400 and 0x4, together 0x8404. A step_mode other than 0, 1 or 2 sets
  // none of the three mode bits.
  int f = 0;
  f |= r->step_type == 1 ? VNQS_INTERACTIVE : VNQS_BATCH;
  if (r->step_mode == 0) f |= VNQS_SERIAL;
  else if (r->step_mode == 1) f |= VNQS_PARALLEL;
  else if (r->step_mode == 2) f |= VNQS_PVM;
  if (step->flags & Step::FLAG_USER_HOLD) f |= VNQS_USER_HOLD;
  // Three kinds of hold are shown as a system hold. The move-job hold also sets its own bit below,
  // giving 0x8000008 for the two, so a reader can still tell it apart.
  if (step->flags & (Step::FLAG_SYSTEM_HOLD | Step::FLAG_MOVE_JOB_HOLD | Step::FLAG_MODIFY_HOLD)) f |= VNQS_SYSTEM_HOLD;
  if (step->flags & Step::FLAG_MOVE_JOB_HOLD) f |= VNQS_MOVE_JOB_HOLD;
  if (r->checkpoint == StepVars::CHECKPOINT_YES) f |= VNQS_CHECKPOINT_YES;
  else if (r->checkpoint == StepVars::CHECKPOINT_INTERVAL) f |= VNQS_CHECKPOINT_INTERVAL;
  else if (r->checkpoint == StepVars::CHECKPOINT_NO) f |= VNQS_CHECKPOINT_NO;
  if (step->checkpointing) f |= VNQS_CHECKPOINTING;
  f |= r->restart ? VNQS_RESTART : VNQS_NO_RESTART;
  static const int kSharing[] = {VNQS_SHARED, VNQS_SHARED_STEP, VNQS_NOT_SHARED_STEP, VNQS_NOT_SHARED,
                                 VNQS_SLICE_NOT_SHARED};
  if (r->sharing >= 0 && r->sharing <= 4) f |= kSharing[r->sharing];
  // A step marked for both staging directions counts as stage-in, since the second test is reached
  // only when the first fails.
  if (v && (v->step_flags & StepVars::STEPVARS_FLAG_STAGE_IN_STEP)) f |= VNQS_STAGE_IN_STEP;
  else if (v && (v->step_flags & StepVars::STEPVARS_FLAG_STAGE_OUT_STEP)) f |= VNQS_STAGE_OUT_STEP;
  r->flags = f;
  r->p_job = job;

  // Energy figures belong to steps that have their machines to themselves.
  if ((step->energy_flag & Step::FLAG_ENERGY_ON) && (f & VNQS_NOT_SHARED) && v) {
    r->energy_on = 1;
    r->texts().power_policy_tag = text(v->energy_tag());
    r->perf_degradation = v->max_degradation();
    r->energy_sav_pct = v->energy_saving();
  }
  return r;
}

// Returns a record that the caller must release with Free_VNQ_JOB, or null for a null job. The
// job's own fields are set before the step loop because Create_VNQ_STEP reads some of them through
// r.
VNQ_JOB* Create_VNQ_JOB(Job* job, int medium) {
  if (!job) return nullptr;
  auto* r = new VNQ_JOB();
  r->job_obj = job;
  job->get_ref(kJobLabel);
  r->version = 10;
  r->number = job->job_number;
  r->name = text(job->job_name);
  r->schedd_host = text(job->schedd_host);
  r->submit_host = text(job->submit_host);
  r->q_date = job->submit_time;
  // Without a credential the user and group names stay empty and both ids stay -1.
  if (Credential* c = job->credential()) {
    r->uname = text(c->user_name);
    r->uid = c->uid;
    r->gname = text(c->group_name);
    r->gid = c->gid;
  }
  r->api_port = job->api_port;
  r->step_count = job->steps.size();
  r->job_type = VNQJ_SERIAL;
  for (int i = 0; i < r->step_count; ++i) {
    VNQ_STEP* s = Create_VNQ_STEP(job->steps[i], r, medium);
    // A step without a record is mentioned only in debug mode. Its null slot is still stored,
    // which keeps step_count equal to the vector's size and the positions the same as in the job.
    if (!s && Cmd_Debug) std::printf("Warning: Cannot process step number %d of Job %s\n", i, r->name.c_str());
    r->step.emplace_back(s);
  }
  // The first step that is parallel or PVM decides the type of the whole job: steps of mode 0, 2
  // and 1 give VNQJ_PVM. With no such step, or no steps at all, the job stays serial.
  for (auto& s : r->step) {
    if (!s) continue;
    if (s->step_mode == 1) {
      r->job_type = VNQJ_PARALLEL;
      break;
    }
    if (s->step_mode == 2) {
      r->job_type = VNQJ_PVM;
      break;
    }
  }
  r->scheduler_id = text(job->scheduler_id);
  return r;
}

// The reference is given back before the record goes, since the record's destructor would not do
// it. Nodes, machines, limits and texts are owned by the record and go with the delete.
void Free_VNQ_STEP(VNQ_STEP* step) {
  if (!step) return;
  if (step->step_obj) step->step_obj->rel_ref(kFreeStepLabel);
  step->step_obj = nullptr;
  delete step;
}

void Free_VNQ_JOB(VNQ_JOB* job) {
  if (!job) return;
  // release() takes the step out of its unique_ptr first; otherwise Free_VNQ_STEP and the vector
  // would both delete it. Empty slots pass a null, which Free_VNQ_STEP ignores.
  for (auto& s : job->step) Free_VNQ_STEP(s.release());
  job->step.clear();
  // Comes after the steps, so the job's reference is held until each step has given back its own.
  // The test allows for records that have no library job behind them.
  if (job->job_obj) job->job_obj->rel_ref(kFreeJobLabel);
  job->job_obj = nullptr;
  delete job;
}
