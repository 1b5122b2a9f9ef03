// ListedJob: see ListedJob.h.
#include "resmgr/ListedJob.h"

#include <string>

namespace resmgr {

// Builds slim copies of jobs for listings and collects from them the facts a query's filters read.
// ListedJob::of() drives the copying: it takes the credential, then each step, and
// ListedStep::of() in turn takes the step's variables. Each of() returns its object with one
// reference, which the receiver must release. When a ListedShares is passed along, credentials and
// step variables are also offered to it under a key.
ListedCredential* ListedCredential::of(const Credential& c) {
  auto* l = new ListedCredential();
  l->user_name = c.user_name;
  l->uid = c.uid;
  l->group_name = c.group_name;
  l->gid = c.gid;
  l->get_ref("ListedCredential::of");
  return l;
}

ListedStepVars* ListedStepVars::of(StepVars& v) {
  auto* l = new ListedStepVars();
  l->checkpoint = v.checkpoint;
  l->cluster_option = v.cluster_option();
  l->step_flags = v.step_flags;
  l->job_class = v.job_class;
  l->account = v.account;
  l->group = v.group;
  l->start_date = v.start_date;
  l->get_ref("ListedStepVars::of");
  return l;
}

ListedStep::~ListedStep() {
  if (step_vars) step_vars->rel_ref("ListedStep");
}

ListedStep* ListedStep::of(Step& s, ListedShares* shares) {
  auto* l = new ListedStep();
  l->get_ref("ListedStep::of");
  l->step_id = s.step_id;
  l->name = s._name;
  l->number = s._number;
  l->flags = s.flags;
  l->state = s.state;
  l->prev_state = s.prev_state;
  l->dispatch_time = s.dispatch_time;
  l->dispatch_count = s.dispatch_count;
  l->start_time = s.start_time;
  l->completion_date = s.completion_date;
  l->completion_code = s.completion_code;
  l->eligible_time = s.eligible_time;
  l->machine_status.locate = s.machine_status.locate;
  UiLink<VnMachine>* from = nullptr;
  UiLink<VnMachine>* to = nullptr;
  // Machine and attribute are read at the same cursor, so each pair stays together and the
  // machines keep their order.
  for (VnMachine* m = s.machine_status.next(from); m; m = s.machine_status.next(from))
    l->machine_status.insert_last(*m, s.machine_status.attribute(from), to);
  if (s.step_vars) {
    l->step_vars = ListedStepVars::of(*s.step_vars);
    // The step takes its own reference before the one from of() is released; the other way round
    // the count would reach zero and the object would be gone.
    l->step_vars->get_ref("ListedStep");
    l->step_vars->rel_ref("ListedStepVars::of");
    if (shares) {
      // The newline keeps the two parts apart: class "ab" with account "c" and class "a" with
      // account "bc" would otherwise both give "abc".
      std::string key = std::string(l->step_vars->job_class.c_str()) + '\n' + l->step_vars->account.c_str();
      shares->step_vars.share(l->step_vars, key);
    }
  }
  l->parallel_type = s.parallel_type;
  l->fanout = s.fanout;
  l->checkpointing = s.checkpointing;
  l->preempting_step_id = s.preempting_step_id();
  l->preemptable = s.preemptable;
  return l;
}

ListedJob::~ListedJob() {
  if (credential) credential->rel_ref("ListedJob");
}

ListedJob* ListedJob::of(Job& j, ListedShares* shares) {
  auto* l = new ListedJob();
  l->get_ref("ListedJob::of");
  l->job_id = j.job_id;
  l->schedd_host = j.schedd_host;
  l->job_number = j.job_number;
  if (Credential* c = j.credential()) {
    l->credential = ListedCredential::of(*c);
    l->credential->get_ref("ListedJob");
    l->credential->rel_ref("ListedCredential::of");
    if (shares) shares->credentials.share(l->credential, l->credential->user_name.c_str());
  }
  l->scheduler_id = j.scheduler_id;
  for (int i = 0; i < j.steps.size(); ++i) {
    Step* s = j.steps[i];
    // Empty slots are skipped, so the copy can have fewer steps than the job's list has entries.
    if (!s) continue;
    ListedStep* ls = ListedStep::of(*s, shares);
    l->steps.add(ls);
    ls->rel_ref("ListedStep::of");
  }
  l->job_type = j.job_type;
  l->api_port = j.api_port;
  l->submit_time = j.submit_time;
  l->job_name = j.job_name;
  l->submit_host = j.submit_host;
  return l;
}

// The facts point into `j` and `s` and copy no strings, so they may be used only while both
// records exist unchanged. Without a credential the owner is not set, and without step variables
// neither are class and group, so a reader has to allow for that.
queryanswer::StepFacts factsOf(const ListedJob& j, const ListedStep& s) {
  queryanswer::StepFacts f;
  f.job_id = &j.job_id;
  f.step_id = &s.step_id;
  f.schedd_host = &j.schedd_host;
  if (j.credential) f.owner = &j.credential->user_name;
  if (s.step_vars) {
    f.job_class = &s.step_vars->job_class;
    f.group = &s.step_vars->group;
  }
  f.flags = s.flags;
  return f;
}

}  // namespace resmgr
