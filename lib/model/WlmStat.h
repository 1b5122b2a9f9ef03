// WlmStat: the workload statistics of one job step on one machine: CPU
// usage, and real, virtual and large page memory usage with their high
// water marks.
// Input:  made by a node daemon that enforces consumable resources for the
//         step; decoded by the query interface of the commands.
// Action: routed by specification numbers, in the order of the members.
// Caveat: the units are the node daemon's.
#pragma once

#include <cstdint>

#include "lib/model/FieldTable.h"

class WlmStat : public Context {
 public:
  WlmStat() = default;
  ~WlmStat() override = default;

  int64_t cpu_total_usage = 0;
  int cpu_snapshot_usage = 0;
  int memory_snapshot_usage = 0;
  int64_t memory_high_water = 0;
  int64_t vmemory_snapshot_usage = 0;
  int64_t vmemory_high_water = 0;
  int large_page_memory_snapshot_usage = 0;

  using Fields = FieldTable<Field<VN_VarWlmStatCpuTotalUsage, &WlmStat::cpu_total_usage>,
                            Field<VN_VarWlmStatCpuSnapshotUsage, &WlmStat::cpu_snapshot_usage>,
                            Field<VN_VarWlmStatMemorySnapshotUsage, &WlmStat::memory_snapshot_usage>,
                            Field<VN_VarWlmStatMemoryHighWater, &WlmStat::memory_high_water>,
                            Field<VN_VarWlmStatVMemorySnapshotUsage, &WlmStat::vmemory_snapshot_usage>,
                            Field<VN_VarWlmStatVMemoryHighWater, &WlmStat::vmemory_high_water>,
                            Field<VN_VarWlmStatLargePageMemorySnapshotUsage,
                                  &WlmStat::large_page_memory_snapshot_usage>>;
  VN_ROUTABLE(WlmStat, Context, VN_WlmStatType)
};

// Installs the factory that decodes workload statistics (done once at
// start-up by every program that reads them; repeating it is harmless).
void register_wlm_stat();
