// VxJobStructure, VxJob: the job-queue daemon's own job classes; every job
// the daemon decodes is a VxJob.
// Input:  made by VxJob::createVxJob, the Job factory the daemon registers.
// Action: VxJobStructure adds the daemon's job flags and the spool-move step
//         counter, routed (22022, 22024) only into the daemon's own job queue
//         file (routing word job-queue daemon to job queue file, command 0);
//         for every other peer only the Job part travels.
// Caveat: the spool-move host and port are kept in memory only.
#pragma once

#include <cstdint>

#include "lib/util/String.h"
#include "lib/model/Job.h"

namespace schedd {

class VxJobStructure : public Job {
 public:
  VxJobStructure();
  ~VxJobStructure() override;

  int encode(VnStream& s) override;
  Element* fetch(VN_Specification spec) override;
  using Job::fetch;
  int insert(VN_Specification spec, Element* e) override;

  void incrementMoveSpoolStepCount();
  void decrementMoveSpoolStepCount();

  uint64_t schedd_flags = 0;
  int movespool_step_count = 0;
  int movespool_port = 0;
  string movespool_host;
};

class VxJob : public VxJobStructure {
 public:
  VxJob();
  ~VxJob() override;
  static Job* createVxJob();
  // 1 when a step asks to be told of more than errors, else 0.
  int jobNotification();
};

}  // namespace schedd
