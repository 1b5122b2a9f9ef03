// VxClusterAttribute: the job-queue daemon's attribute of one cluster of a
// scale-across step: the machines that cluster's central manager gave the
// step (with their statuses), the state and dispatch time of that part of
// the step, and the opaque job and credential maps the cluster sent.
// Input:  made by createNew (the allocator of VN_VxClusterAttributeType
//         that the daemon registers) or by the step's cluster set; decoded
//         from the spool and from other clusters.
// Action: into the spool (job-queue daemon to job queue file, command 0)
//         it writes its state (41501), machines (41502), dispatch time
//         (41505) and the maps it holds (41503, 41504); to a query (command
//         31) only its machines; to anyone else nothing.  A state arrives
//         only under VN_VarStepState (40006): a state read back from the
//         spool is not taken.
// Caveat: owns its maps (freed once, by the destructor) and one reference
//         on its cluster.
#pragma once

#include <ctime>

#include "lib/model/VnClusterAttribute.h"
#include "lib/model/Step.h"
#include "lib/net/datum.h"

class VnMCluster;

namespace schedd {

class VxClusterAttribute : public VnClusterAttribute {
 public:
  VxClusterAttribute();
  ~VxClusterAttribute() override;

  static Context* createNew();

  int encode(VnStream& s) override;
  int decode(VN_Specification spec, VnStream& s) override;
  using VnClusterAttribute::fetch;
  Element* fetch(VN_Specification spec) override;
  int insert(VN_Specification spec, Element* e) override;

  // 1 when `m` is (or has been made) the first machine of the set, its
  // status kept; 0 when it is not in the set.
  int moveMachineToFront(VnMachine* m);
  // Holds a reference on `c` (and gives back the previous one).
  void setCluster(VnMCluster* c);

  VnMCluster* mcluster = nullptr;
  Step::state_code _state = Step::STATE_IDLE;
  time_t dispatch_time = 0;
  datum* cluster_job_map = nullptr;
  datum* cluster_cred_map = nullptr;
};

}  // namespace schedd
