// FailoverCluster: a cluster whose central manager's role can move, for
// tests and benchmarks: alpha, beta and gamma (machines 1 to 3 of a
// NodeTreeCluster, each under a master of its own, each running a node
// daemon) are the role's first three candidates; machine 0, under a master
// too, runs the job-queue daemon and the resource manager and is the last.
// Input:  the heartbeat interval (seconds) and the heartbeats of the
//         time-out (CENTRAL_MANAGER_TIMEOUT); the role's list keyword
//         (CENTRAL_MANAGER_LIST, or RESOURCE_MGR_LIST: then machine 0 holds
//         the central manager alone and alpha to machine 0 are the resource
//         manager's candidates; or region_mgr_list: alpha, beta and gamma
//         are region r1 and its region managers in that order; or
//         "regions": alpha and beta are the central manager's candidates,
//         machine 0 the resource manager's, and two regions follow: r1 of
//         machines 0, alpha, 3 (its region manager) and 5, r2 of beta, 4
//         (its region manager) and 6; the cluster then has six nodes).
// Action: the masters start what the configuration gives their machines;
//         the helpers read the masters' and central managers' logs, the
//         mail folders, and find a machine's processes by program.
// Caveat: needs what NodeTreeCluster needs (root, namespaces, munged,
//         varnuser1); the NodeTreeCluster ends every process.
#pragma once

#include <string>
#include <vector>

#include "tests/harness/NodeTreeCluster.h"

namespace harness {

class FailoverCluster {
 public:
  FailoverCluster(int heartbeat, int timeout_heartbeats, const std::string& list = "CENTRAL_MANAGER_LIST");
  // The number of machines (machine 0 included).
  int machines() const { return t.nodes + 1; }

  // Machine `i`'s master log, central manager log, mail (all files).
  std::string log(int i) const;
  std::string cmLog(int i) const;
  std::string mails(int i) const;
  // The processes of machine `i` whose program is `comm` (its first 15
  // characters, as the kernel keeps them).
  std::vector<int> programs(int i, const std::string& comm) const;
  // SIGKILL to machine `i`'s processes of `comm`; true once none is left.
  bool kill(int i, const std::string& comm);
  // Whether machine `i`'s central manager started the step `sid`.
  bool startedBy(int i, const std::string& sid) const;
  // Every log, for a failure's message.
  std::string all() const;

  NodeTreeCluster t;
};

}  // namespace harness
