// ConfigObjects: the objects of one configuration read before they are put
// in force: the cluster object, the stanzas of each type and the configured
// values of each machine stanza.
// Input:  filled from the configuration files (VnConfig) or from the
//         configuration buffers of the shared-memory segment (ConfigBuffers).
// Action: owns one reference on every object it holds and releases what is
//         left in it when it ends, so that a read that fails leaves nothing
//         behind.
// Caveat: the machines here are scratch objects that carry the machine
//         stanzas' values; the machine table's own objects are filled from
//         them when the read is put in force.
#pragma once

#include <memory>
#include <vector>

#include "lib/model/VnAdapter.h"
#include "lib/model/VnClass.h"
#include "lib/model/VnCluster.h"
#include "lib/model/VnMCluster.h"
#include "lib/model/VnMachine.h"
#include "lib/model/VnMachineGroup.h"
#include "lib/model/VnRegion.h"
#include "lib/model/VnUser.h"

struct ConfigObjects {
  ConfigObjects() = default;
  ConfigObjects(const ConfigObjects&) = delete;
  ConfigObjects& operator=(const ConfigObjects&) = delete;
  ~ConfigObjects();

  VnCluster* cluster = nullptr;
  std::vector<VnClass*> classes;  // the "default" class first
  std::vector<VnUser*> users;     // the "default" user first
  std::vector<VnGroup*> groups;   // the "default" group first
  std::vector<VnAdapter*> adapters;
  std::vector<VnRegion*> regions;
  std::vector<VnMachineGroup*> machine_groups;
  std::vector<VnMCluster*> mclusters;
  // One per machine stanza, in file order; `name` is the stanza's name.
  std::vector<std::unique_ptr<VnMachine>> machines;
};

// Releases every reference of `list` and empties it.
template <class T>
void releaseConfigList(std::vector<T*>& list, const char* label) {
  for (T* o : list)
    if (o) o->rel_ref(label);
  list.clear();
}
