// RSetReq: what a step asks of the processors and memory of its machines:
// the kind of resource set, memory affinity, and the parallel threads per
// task its processor-core request names.
// Input:  set at submission; routed with the step.
// Action: holds the values; needsAffinity and needsMemAffinity answer what
//         the node and the starter place the tasks by.
// Caveat: a fresh request asks for nothing (RSET_NONE, no threads).
#pragma once

#include "lib/model/FieldTable.h"

class RSetReq : public Context {
 public:
  enum rset_type_t { RSET_MCM_AFFINITY = 0, RSET_CONSUMABLE_CPUS = 1, RSET_USER_DEFINED = 2, RSET_NONE = 3 };
  enum mem_affinity_t { MCM_MEM_NONE = 0, MCM_MEM_REQ = 1, MCM_MEM_PREF = 2 };

  int rset_type = RSET_NONE;
  int mem_affinity = MCM_MEM_NONE;
  int parallel_threads = 0;  // of the processor-core request (PCoreReq)

  // The tasks are bound to the CPUs of their multi-chip modules.
  bool needsAffinity() const { return rset_type == RSET_MCM_AFFINITY; }
  // ... and to their memory as well.
  bool needsMemAffinity() const { return needsAffinity() && mem_affinity != MCM_MEM_NONE; }

  using Fields = FieldTable<Field<VN_VarRSetReqType, &RSetReq::rset_type>,
                            Field<VN_VarRSetReqMemAffinity, &RSetReq::mem_affinity>,
                            Field<VN_VarRSetReqParallelThreads, &RSetReq::parallel_threads>>;
  VN_ROUTABLE(RSetReq, Context, VN_RSetReqType)
};
