// JobStartOrder: the start order of one step as a hierarchical communique
// carries it to the step's node daemons.
// Input:  the sender fills the step id, the oldest protocol version of the
//         step's node daemons and either the job (the step's job with its
//         steps, sent as an object) or a job buffer already encoded by the
//         sender (the job with this one step); a scale-across sender adds the
//         cluster's job and credential maps after the base values.
// Action: routes those values (type VN_JobStartOrderType); a decoded order
//         is made through _allocFcn, so each daemon gets its own class.
// Caveat: the job is held with one reference; the maps are written by the
//         sender's own encode, and only read here.
#pragma once

#include "lib/fwork/HierarchicalData.h"
#include "lib/model/Job.h"
#include "lib/model/FieldTable.h"
#include "lib/net/datum.h"

class JobStartOrder : public HierarchicalData {
 public:
  using AllocFcn = JobStartOrder* (*)(int target_is_master);
  // The factory of decoded orders; a daemon sets its own.
  static AllocFcn _allocFcn;
  static JobStartOrder* createJobStartOrder(int target_is_master);
  // Registers the factory with the object factories (type 149).
  static void installFactory();

  explicit JobStartOrder(int target_is_master = 0);
  ~JobStartOrder() override;

  // Holds `j` (one reference) in place of the present job.
  void setJob(Job* j);
  Job* getJob() const { return job; }
  int get_oldest_vn_version() override { return oldest_vn_version; }

  int target_is_master = 0;
  string step_id;
  int oldest_vn_version = -1;
  Job* job = nullptr;
  datum job_buffer;
  datum job_map;
  datum cred_map;

  // The maps are written by the sender's encode; the job buffer only when
  // there is one.
  bool routeField(int spec, VnStream& s);

  using Fields = FieldTable<Field<VN_VarJobStartOrderTargetIsMaster, &JobStartOrder::target_is_master>,
                            Field<VN_VarJobStartOrderStepId, &JobStartOrder::step_id>,
                            Field<VN_VarOldestVnVersion, &JobStartOrder::oldest_vn_version>,
                            Field<VN_VarJobStartOrderJob, &JobStartOrder::job>,
                            Field<VN_VarJobStartOrderJobBuffer, &JobStartOrder::job_buffer>,
                            Field<VN_VarJobStartOrderJobMap, &JobStartOrder::job_map>,
                            Field<VN_VarJobStartOrderCredMap, &JobStartOrder::cred_map>>;
  VN_ROUTABLE(JobStartOrder, HierarchicalData, VN_JobStartOrderType)
};
