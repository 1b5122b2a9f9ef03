// Vocabulary tables of the supercomputer machine data, and the start-up
// list of job ids being received from other clusters.
// Input:  none.
// Action: every translation unit that includes this header gets its own
//         constant tables, built before main in the order below (entries in
//         index order) and destroyed at exit in reverse.
// Caveat: the daemons build and destroy the tables but read none of them;
//         the remote job id list is guarded by its users' semaphore.
#pragma once

#include <list>
#include <string>

namespace {
const std::string DIMENSION_STRINGS[] = {"A", "B", "C", "D", "E"};
const std::string MIDPLANE_INUSE_STRINGS[] = {"NotInUse", "AllInUse", "Subdivided"};
const std::string HARDWARE_STATE_STRINGS[] = {"AVAILABLE", "MISSING", "ERROR", "SERVICE"};
const std::string NODEBOARD_QUADRANT_STRINGS[] = {"Q1", "Q2", "Q3", "Q4"};
const std::string PORTS_SETTING_STRINGS[] = {"In", "Out", "Both"};
const std::string CONNECTIVITY_LETTERS[] = {"T", "M", "E"};
const std::string KQZ_NODE_CONFIGURATION_DEFAULT = "ZelkDefault";
}  // namespace

// Ids of the jobs being received from other clusters; empty when main begins.
extern std::list<std::string> inbound_remote_job_ids;
