// ListedJob: what the job listings print of a job (its standard, formatted
// and raw listings), held apart from the whole job.
// Input:  a whole job (ListedJob::of), as the job events bring it.
// Action: keeps of the job, its owner's credential, its steps and their
//         variables the values the listing form of a jobs answer carries
//         (joblisting::carries), and of each step the machines it runs on
//         with their statuses (the machine and status objects themselves,
//         one reference each).  Routed, a ListedJob writes the bytes the
//         whole job writes on a stream set to the listing form: the same
//         type numbers, the same values in the same order.  Each step also
//         keeps its step id, which selections by step ask for but the
//         listing form leaves out.  Given a ListedShares, the jobs'
//         equal credentials and step variables become one object each.
// Caveat: a value added to the listing form is added here too, in its
//         owner's table order; the listed-job test compares the two
//         encodings of every value the form carries.
#pragma once

#include "lib/model/AttributedSetX.h"
#include "lib/model/ContextVector.h"
#include "lib/model/Credential.h"
#include "lib/model/FieldTable.h"
#include "lib/model/Job.h"
#include "lib/model/Status.h"
#include "lib/model/Step.h"
#include "lib/model/StepVars.h"
#include "lib/model/VnMachine.h"
#include "lib/process/QueryAnswers.h"
#include "resmgr/JobCache.h"

namespace resmgr {

struct ListedShares;

class ListedCredential : public Context {
 public:
  string user_name;
  int uid = -1;
  string group_name;
  int gid = -1;

  static ListedCredential* of(const Credential& c);

  using Fields = FieldTable<Field<VN_VarCredentialUserName, &ListedCredential::user_name>,
                            Field<VN_VarCredentialUid, &ListedCredential::uid>,
                            Field<VN_VarCredentialGroupName, &ListedCredential::group_name>,
                            Field<VN_VarCredentialGid, &ListedCredential::gid>>;
  VN_ROUTABLE(ListedCredential, Context, VN_CredentialType)
};

class ListedStepVars : public Context {
 public:
  int checkpoint = StepVars::CHECKPOINT_NO;
  string cluster_option;
  int step_flags = 0;
  string job_class, account, group;
  int start_date = 0;

  static ListedStepVars* of(StepVars& v);

  using Fields = FieldTable<Field<VN_VarStepVarsCheckpoint, &ListedStepVars::checkpoint>,
                            Field<VN_VarStepVarsClusterOption, &ListedStepVars::cluster_option>,
                            Field<VN_VarStepVarsFlags, &ListedStepVars::step_flags>,
                            Field<VN_VarStepVarsJobClass, &ListedStepVars::job_class>,
                            Field<VN_VarStepVarsAccount, &ListedStepVars::account>,
                            Field<VN_VarStepVarsGroup, &ListedStepVars::group>,
                            Field<VN_VarStepVarsStartDate, &ListedStepVars::start_date>>;
  VN_ROUTABLE(ListedStepVars, Context, VN_StepVarsType)
};

class ListedStep : public Context {
 public:
  ListedStep() = default;
  ~ListedStep() override;
  ListedStep(const ListedStep&) = delete;
  ListedStep& operator=(const ListedStep&) = delete;

  string step_id;  // not routed: for the selections by step
  Step::state_code prev_state = Step::STATE_IDLE;  // not routed: the state before the last change
  string name;
  int number = 0;
  int flags = 0;
  Step::state_code state = Step::STATE_IDLE;
  int dispatch_time = 0, dispatch_count = 0, start_time = 0, completion_date = 0, completion_code = 0;
  int eligible_time = 0;
  AttributedSetX<VnMachine, Status> machine_status;
  ListedStepVars* step_vars = nullptr;  // one reference
  Step::parallel_mode parallel_type = Step::SERIAL;
  int fanout = 0, checkpointing = 0;
  string preempting_step_id;
  int preemptable = 1;

  // With one reference for the caller.
  static ListedStep* of(Step& s, ListedShares* shares = nullptr);

  using Fields = FieldTable<
      Field<VN_VarStepName, &ListedStep::name>, Field<VN_VarStepNumber, &ListedStep::number>,
      Field<VN_VarStepFlags, &ListedStep::flags>, Field<VN_VarStepState, &ListedStep::state>,
      Field<VN_VarStepDispatchTime, &ListedStep::dispatch_time>,
      Field<VN_VarStepDispatchCount, &ListedStep::dispatch_count>,
      Field<VN_VarStepStartTime, &ListedStep::start_time>,
      Field<VN_VarStepCompletionDate, &ListedStep::completion_date>,
      Field<VN_VarStepCompletionCode, &ListedStep::completion_code>,
      Field<VN_VarStepEligibleTime, &ListedStep::eligible_time>,
      Field<VN_VarStepMachineStatuses, &ListedStep::machine_status>,
      Field<VN_VarStepVars, &ListedStep::step_vars>, Field<VN_VarStepParallelType, &ListedStep::parallel_type>,
      Field<VN_VarStepFanout, &ListedStep::fanout>, Field<VN_VarStepCheckpointing, &ListedStep::checkpointing>,
      Field<VN_VarStepPreemptingStepId, &ListedStep::preempting_step_id>,
      Field<VN_VarStepPreemptable, &ListedStep::preemptable>>;
  VN_ROUTABLE(ListedStep, Context, VN_StepType)
};

// The credentials and step variables the listed jobs share; the caller
// keeps one table for all of them and makes and lets go of listed jobs
// under one lock of its own.
struct ListedShares {
  SharedValues<ListedCredential> credentials;
  SharedValues<ListedStepVars> step_vars;
  // Lets go of the values no listed job holds, once the tables have grown.
  void sweep() {
    credentials.sweep();
    step_vars.sweep();
  }
};

class ListedJob : public Context {
 public:
  ListedJob() = default;
  ~ListedJob() override;
  ListedJob(const ListedJob&) = delete;
  ListedJob& operator=(const ListedJob&) = delete;

  string job_id;
  string schedd_host;
  int job_number = 0;
  ListedCredential* credential = nullptr;  // one reference
  string scheduler_id;
  ContextVector<ListedStep> steps;
  Job::step_type job_type = Job::BATCH;
  int api_port = -1;
  int submit_time = 0;
  string job_name;
  string submit_host;

  // The listed form of `j` (its steps read under their job's lock by the
  // caller, as for routing the job), with one reference for the caller.
  // With `shares`, its credential and step variables are the table's
  // object for an equal one.
  static ListedJob* of(Job& j, ListedShares* shares = nullptr);

  using Fields = FieldTable<
      Field<VN_VarJobId, &ListedJob::job_id>, Field<VN_VarJobScheddHost, &ListedJob::schedd_host>,
      Field<VN_VarJobNumber, &ListedJob::job_number>, Field<VN_VarJobCredential, &ListedJob::credential>,
      Field<VN_VarJobSchedulerId, &ListedJob::scheduler_id>, Field<VN_VarJobSteps, &ListedJob::steps>,
      Field<VN_VarJobType, &ListedJob::job_type>, Field<VN_VarJobApiPort, &ListedJob::api_port>,
      Field<VN_VarJobSubmitTime, &ListedJob::submit_time>, Field<VN_VarJobName, &ListedJob::job_name>,
      Field<VN_VarJobSubmitHost, &ListedJob::submit_host>>;
  VN_ROUTABLE(ListedJob, Context, VN_JobType)
};

// What the job selections and summaries read of step `s` of `j`.
queryanswer::StepFacts factsOf(const ListedJob& j, const ListedStep& s);

}  // namespace resmgr
