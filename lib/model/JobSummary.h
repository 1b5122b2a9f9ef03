// JobSummary: how many job steps of one owner, class or group (or of the
// whole queue) are running, pending, waiting, held and preempted.
// Input:  made by the resource manager's job-queue summary query; decoded
//         by the query interface of the commands.
// Action: routed by specification numbers: the name and the five counts.
// Caveat: the name is empty for the total of the whole queue.
#pragma once

#include "lib/model/FieldTable.h"

class JobSummary : public Context {
 public:
  JobSummary() = default;
  explicit JobSummary(const string& n) : name(n) {}
  ~JobSummary() override = default;

  string name;
  int running_count = 0;
  int pending_count = 0;
  int waiting_count = 0;
  int held_count = 0;
  int preempted_count = 0;

  using Fields = FieldTable<Field<VN_VarJobSummaryName, &JobSummary::name>,
                            Field<VN_VarJobSummaryRunningCount, &JobSummary::running_count>,
                            Field<VN_VarJobSummaryPendingCount, &JobSummary::pending_count>,
                            Field<VN_VarJobSummaryWaitingCount, &JobSummary::waiting_count>,
                            Field<VN_VarJobSummaryHeldCount, &JobSummary::held_count>,
                            Field<VN_VarJobSummaryPreemptedCount, &JobSummary::preempted_count>>;
  VN_ROUTABLE(JobSummary, Context, VN_JobSummaryType)
};

// Installs the factory that decodes job summaries (done once at start-up
// by every program that reads them; repeating it is harmless).
void register_job_summary();
