// Job: a submitted job: its id, owner's credential, scheduler, steps and
// the submitting program's API address.
// Input:  made through Job::_allocFcn (daemons install their subclass);
//         decoded from the submit transaction and the job queue.
// Action: holds the steps in step order (one reference each; each step's
//         job() is this job); credential(c) swaps the owner's credential;
//         resmgrjobid() builds the resource manager's id.
// Caveat: references are traced "+REF(JOB)"/"-REF(JOB)" under 0x200000000.
#pragma once

#include "lib/model/ClusterFile.h"
#include "lib/model/ClusterInfo.h"
#include "lib/model/Credential.h"
#include "lib/model/Step.h"
#include "lib/model/ContextVector.h"

class Job : public Context {
 public:
  enum step_type { BATCH = 0, INTERACTIVE = 1 };
  VN_ENUM_RANGE(step_type, BATCH, INTERACTIVE)

  using AllocFcn = Job* (*)();
  // The factory of every job object; a daemon sets its own.
  static AllocFcn _allocFcn;
  static Job* createJob() { return new Job(); }

  Job() = default;
  ~Job() override;

  string job_id;
  string schedd_host;
  int job_number = 0;
  int keep_job_id = 0;
  string resmgr_job_id;
  int spool_number = 0;
  Credential* credential_ = nullptr;
  Credential* submit_credential = nullptr;
  string scheduler_id;
  // The multicluster record of a job for (or from) another cluster; null
  // for a job of this cluster alone.
  ClusterInfo* cluster_info = nullptr;
  ContextVector<Step> steps;
  step_type job_type = BATCH;
  int executable_count = 0;
  string api_host;
  int api_port = -1;
  int submit_time = 0;
  string job_name;
  string submit_host;
  // The files copied to where the job runs before it starts (routed only
  // when there is one, so a job without them encodes as before).
  ContextVector<ClusterFile> cluster_input_files;
  // The files copied back to the submitting cluster when the job has ended
  // in another one (routed only when there is one).
  ContextVector<ClusterFile> cluster_output_files;
  // Guards the job as a whole while it is routed or changed (the steps
  // have their own locks).
  std::shared_mutex object_lock;

  const string& name() const { return job_name; }
  Credential* credential() const { return credential_; }
  // Holds `c` (a reference taken) in place of the present credential.
  void credential(Credential& c);
  // Builds job_id (unless keep_job_id) and resmgr_job_id; answers the latter.
  const string& resmgrjobid();
  // Appends a step (a reference taken) and makes this job its job.
  void addStep(Step* step);
  // Sets each step's job() after decoding.
  int verify_content() override;
  bool routeField(int spec, VnStream&) const {
    if (spec == VN_VarJobClusterInput) return cluster_input_files.size() > 0;
    if (spec == VN_VarJobClusterOutput) return cluster_output_files.size() > 0;
    return true;
  }

  int get_ref(const char* label) override;
  int rel_ref(const char* label) override;

  using Fields = FieldTable<
      Field<VN_VarJobId, &Job::job_id>, Field<VN_VarJobScheddHost, &Job::schedd_host>,
      Field<VN_VarJobNumber, &Job::job_number>, Field<VN_VarJobKeepJobId, &Job::keep_job_id>,
      Field<VN_VarJobResmgrJobId, &Job::resmgr_job_id>, Field<VN_VarJobSpoolNumber, &Job::spool_number>,
      Field<VN_VarJobCredential, &Job::credential_>, Field<VN_VarJobSubmitCredential, &Job::submit_credential>,
      Field<VN_VarJobSchedulerId, &Job::scheduler_id>, Field<VN_VarJobClusterInfo, &Job::cluster_info>,
      Field<VN_VarJobSteps, &Job::steps>,
      Field<VN_VarJobType, &Job::job_type>, Field<VN_VarJobExecutableCount, &Job::executable_count>,
      Field<VN_VarJobApiHost, &Job::api_host>, Field<VN_VarJobApiPort, &Job::api_port>,
      Field<VN_VarJobSubmitTime, &Job::submit_time>, Field<VN_VarJobName, &Job::job_name>,
      Field<VN_VarJobSubmitHost, &Job::submit_host>, Field<VN_VarJobClusterInput, &Job::cluster_input_files>,
      Field<VN_VarJobClusterOutput, &Job::cluster_output_files>>;
  VN_ROUTABLE(Job, Context, VN_JobType)
};
