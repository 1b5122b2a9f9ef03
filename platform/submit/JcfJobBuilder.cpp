// JcfJobBuilder: a job command file's plan as a data-model job.
#include "platform/submit/JcfJobBuilder.h"

#include "lib/model/ClusterInfo.h"
#include "lib/model/Job.h"
#include "lib/util/UserDb.h"
#include "platform/submit/JcfVariables.h"

namespace {

// The submitting user as the password and group databases name it.  Its
// group list is left out: the job-queue daemon makes the owner's credential
// from its own databases and replaces this one, and asking every group
// source for the list is most of what a submission spends on the
// databases.  False when the user is unknown.
bool describeUser(const std::string& user, Credential& cred) {
  userdb::User pw;
  if (user.empty() || !userdb::byName(user, pw)) return false;
  cred.user_name = pw.name.c_str();
  cred.uid = static_cast<int>(pw.uid);
  cred.gid = static_cast<int>(pw.gid);
  cred.home_dir = pw.dir.c_str();
  std::string group;
  // A group id without a name is no failure: group_name is left unset and the user still counts as
  // known.
  if (userdb::groupName(pw.gid, group)) cred.group_name = group.c_str();
  return true;
}

}  // namespace

// Shows the bits set in the mask, that is, the permissions it takes away. Position i tests 0400
// shifted right by i, and i % 3 picks the letter. A mask of 022 has bits 020 (i = 4) and 02 (i =
// 7), which gives "----W--W-". Bits above 0777 are ignored.
std::string JcfJobBuilder::umaskText(unsigned mask) {
  std::string text(9, '-');
  for (int i = 0; i < 9; ++i)
    if (mask & (0400u >> i)) text[i] = "RWX"[i % 3];
  return text;
}

// Needs only the user name of the identity, so it can run before there is a job number. It clears
// error_ first, so an error left by an earlier call does not outlive a good plan. The user is
// looked up into a throwaway credential just to see that the lookup succeeds.
bool JcfJobBuilder::check(const JcfPlan& plan, const std::string& user, const std::string& file_name) {
  error_ = VnError();
  for (const JcfStepPlan& p : plan.steps) {
    // Steps do not carry dependencies yet: refuse rather than drop one.
    if (!p.dependency.empty()) {
      error_ = VnError(file_name, p.dependency_line, "dependency",
                       "step dependencies are not supported yet; submit the steps as separate jobs");
      return false;
    }
  }
  Credential probe;
  if (!describeUser(user, probe)) {
    error_ = VnError(file_name, 0, "", "the submitting user \"" + user + "\" is unknown to this machine");
    return false;
  }
  return true;
}

// Runs check first, so a refused plan allocates nothing. On success the job is returned with the
// reference taken below still held, which the caller has to release; on failure the result is null
// and error_ says why.
Job* JcfJobBuilder::build(const JcfPlan& plan, const Identity& id, const std::string& file_name) {
  if (!check(plan, id.user, file_name)) return nullptr;
  auto* cred = new Credential();
  cred->get_ref("JcfJobBuilder::build");
  // The user is looked up a second time, and the databases may answer differently from the moment
  // of the check, so this failure is handled too and gives the credential's reference back.
  if (!describeUser(id.user, *cred)) {
    cred->rel_ref("JcfJobBuilder::build");
    error_ = VnError(file_name, 0, "", "the submitting user \"" + id.user + "\" is unknown to this machine");
    return nullptr;
  }

  Job* job = Job::_allocFcn();
  job->get_ref("JcfJobBuilder::build");
  job->schedd_host = id.schedd_host.c_str();
  job->job_number = id.job_number;
  job->spool_number = id.job_number;
  job->resmgrjobid();
  job->job_name = plan.job_name.c_str();
  job->scheduler_id = plan.scheduler_id.c_str();
  job->submit_host = id.submit_host.c_str();
  job->submit_time = id.submit_time;
  job->job_type = Job::BATCH;
  job->executable_count = static_cast<int>(plan.executables.size());
  job->api_port = -1;
  job->credential(*cred);
  // This reference may go only once the job has been handed the credential; released earlier, it
  // could be the last one and free the object before its use.
  cred->rel_ref("JcfJobBuilder::build");
  // A job for other clusters carries where it comes from and where it
  // may go; the job-queue daemon sends it on.
  if (plan.cluster_any || !plan.cluster_list.empty()) {
    // The reference taken on the next line is not released here: it stays with the pointer stored
    // in job->cluster_info.
    auto* info = new ClusterInfo();
    info->get_ref("JcfJobBuilder::build");
    info->submitting_user = id.user.c_str();
    info->submitting_cluster = id.cluster.c_str();
    info->sending_cluster = id.cluster.c_str();
    info->jobid_schedd = id.schedd_host.c_str();
    info->metric_request = plan.cluster_any ? 1 : 0;
    for (const std::string& c : plan.cluster_list) info->requested_cluster_list.insert(string(c.c_str()));
    // The first cluster of the list becomes both the requested and the scheduling one. With
    // cluster_any and an empty list neither is set, and only metric_request tells what was asked.
    if (!plan.cluster_list.empty()) {
      info->requested_cluster = plan.cluster_list[0].c_str();
      info->scheduling_cluster = plan.cluster_list[0].c_str();
    }
    job->cluster_info = info;
  }
  // The pairs hold addresses, so one loop body serves input and output files and adds to the job's
  // own lists.
  for (auto [plan_files, job_files] : {std::pair{&plan.cluster_input_files, &job->cluster_input_files},
                                        std::pair{&plan.cluster_output_files, &job->cluster_output_files}})
    for (const auto& [local, remote] : *plan_files) {
      auto* f = new ClusterFile();
      f->local_path = local.c_str();
      f->resolved_remote_path = remote.c_str();
      job_files->add(f);
    }

  for (const JcfStepPlan& p : plan.steps) {
    Step* step = Step::_allocFcn();
    step->_name = p.name.c_str();
    step->_number = p.number;
    // Built from job_id, which must therefore be set before this loop begins.
    step->step_id = job->job_id + "." + string(p.number);
    step->state = Step::STATE_IDLE;
    step->prev_state = Step::STATE_IDLE;
    step->saved_state = Step::STATE_IDLE;
    step->state_change_time = id.submit_time;
    if (!id.umask.empty()) step->umask_w() = id.umask.c_str();
    // A negative rset leaves the step's own default in place, as an empty umask does above.
    if (p.rset >= 0) step->rset_req.rset_type = p.rset;
    switch (p.job_type) {
      case JcfStepPlan::SERIAL: step->parallel_type = Step::SERIAL; break;
      case JcfStepPlan::PARALLEL: step->parallel_type = Step::PARALLEL; break;
      // An MPICH step is a parallel step with the MPICH flag (below).
      case JcfStepPlan::MPICH: step->parallel_type = Step::PARALLEL; break;
    }

    // The step's own file names: $(jobid) and the others expanded.
    jcfvars::Values names;
    // The values are made afresh for each step, so a step number or name cannot carry over into
    // the next step's paths. A job without a name is expanded under its job id.
    names.host = id.submit_host;
    names.jobid = std::to_string(id.job_number);
    names.stepid = std::to_string(p.number);
    names.user = id.user;
    names.job_name = plan.job_name.empty() ? std::string(job->job_id.c_str()) : plan.job_name;
    names.step_name = p.name;
    names.schedd_host = id.schedd_host;

    auto* vars = new StepVars();
    vars->iwd = jcfvars::expand(p.initialdir, names).c_str();
    vars->input = jcfvars::expand(p.input, names).c_str();
    vars->output = jcfvars::expand(p.output, names).c_str();
    vars->error = jcfvars::expand(p.error, names).c_str();
    vars->job_class = p.job_class.c_str();
    vars->notification = static_cast<StepVars::notification_t>(p.notification);
    vars->notify_user = p.notify_user.c_str();
    for (const std::string& e : p.environment) vars->environment.insert(string(e.c_str()));
    vars->checkpoint = p.checkpoint ? StepVars::CHECKPOINT_YES : StepVars::CHECKPOINT_NO;
    // The directory and its source are set together, so FROM_JOB appears only when the job command
    // file's plan gave a directory.
    if (!p.ckpt_execute_dir.empty()) {
      vars->ckpt_execute_dir_w() = p.ckpt_execute_dir.c_str();
      vars->ckpt_execute_dir_source_w() = StepVars::FROM_JOB;
    }
    vars->wall_clock_limit.hard_limit = p.wall_clock_hard;
    vars->wall_clock_limit.soft_limit = p.wall_clock_soft;
    vars->original_wall_clock_limit.hard_limit = p.wall_clock_hard;
    vars->original_wall_clock_limit.soft_limit = p.wall_clock_soft;
    vars->task_cpu_limit_w().hard_limit = p.job_cpu_hard;
    vars->task_cpu_limit_w().soft_limit = p.job_cpu_soft;
    if (p.job_type == JcfStepPlan::MPICH) vars->step_flags |= StepVars::STEPVARS_FLAG_MPICHJOB;
    step->node_usage = p.node_usage;
    if (!p.energy_tag.empty()) vars->energy_tag_w() = p.energy_tag.c_str();
    if (p.energy_saving) vars->energy_saving_w() = p.energy_saving;
    if (p.max_degradation) vars->max_degradation_w() = p.max_degradation;
    if (p.wall_clock_adjust) vars->wall_clock_adjust_w() = 1;
    if (p.scale_across) vars->clusterOption("scale_across");
    if (p.restart) vars->step_flags |= StepVars::STEPVARS_FLAG_RESTART;
    // A held step keeps the STATE_IDLE set above; the hold is shown by the hold type, the step
    // flag and the hold time, and these three must be set together.
    if (p.user_hold) {
      vars->hold_type = StepVars::USER_HOLD;
      step->flags |= Step::FLAG_USER_HOLD;
      step->user_hold_time = id.submit_time;
    }
    step->setStepVars(vars);

    // One Node stands for all the step's machines. With node_min 2, node_max 4 and tasks_per_node
    // 8, it has 2 to 4 instances and a task0 of 8, so 16 to 32 parallel tasks besides the master.
    auto* node = new Node();
    node->name = "node0";
    node->min_instances = p.node_min;
    node->max_instances = p.node_max;
    node->requirements = p.requirements.c_str();
    // Each call makes a new object with its own reference, so the master and task0 do not share
    // one TaskVars.
    auto taskVars = [&] {
      auto* v = new TaskVars();
      v->get_ref("JcfJobBuilder::build");
      v->executable = p.executable.c_str();
      v->exec_args = p.arguments.c_str();
      v->executable_index = p.executable_index;
      return v;
    };
    // A parallel step (an MPICH one too) runs its executable once, as its
    // master task (the launcher, on the step's first machine), which starts
    // the tasks of every machine: the parallel task, tasks_per_node on each.
    if (p.job_type == JcfStepPlan::PARALLEL || p.job_type == JcfStepPlan::MPICH) {
      auto* master = new Task();
      master->name = "master";
      master->_task_type = Task::MASTER;
      master->num_tasks = 1;
      master->task_vars = taskVars();
      node->tasks.add(master);
    }
    auto* task = new Task();
    task->name = "task0";
    // Keeps one MASTER task object per step: a serial step has no separate master, so its task0
    // takes that role, while in a parallel step task0 follows the master added above.
    task->_task_type = p.job_type == JcfStepPlan::SERIAL ? Task::MASTER : Task::PARALLEL;
    task->num_tasks = p.tasks_per_node;
    task->task_vars = taskVars();
    node->tasks.add(task);
    step->nodes.add(node);
    for (const JcfKeyword::NetworkItem& n : p.networks) {
      auto* u = new VnNetworkUsage();
      u->protocol = n.protocol.c_str();
      u->subsystem = n.user_space ? 0 : 1;
      u->network_id = n.network_id;
      u->instances = n.instances;
      u->windows = n.windows;
      u->endpoints = n.endpoints;
      u->context_id = n.context_id;
      u->network_type = n.type;
      step->network_usages.add(u);
    }
    // Taken after the loop so that it agrees with the list; it is 0 for a step without networks.
    step->network_usage_count = step->network_usages.size();

    // The step joins the job only when its variables, node and networks are complete, in the order
    // of the plan.
    job->addStep(step);
  }
  return job;
}
