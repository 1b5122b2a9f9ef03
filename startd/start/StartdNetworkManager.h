// StartdNetworkManager: the node daemon's adapter work for network tables
// that concerns the machine rather than one step.
// Input:  the local machine.
// Action: clearPreemptedResources asks every adapter to forget which of
//         its resources were preempted.
// Caveat: the caller holds the machine-managed semaphore.
#pragma once

#include <mutex>

namespace startd {

class StartdMachine;

class StartdNetworkManager {
 public:
  void clearPreemptedResources(StartdMachine* m);
  std::mutex _network_manager_lock;
};

}  // namespace startd
