// VnRegion: a region of the cluster (a region stanza): its name and the
// machines that may manage it, first the active one.
// Input:  the region stanza's region_mgr_list.
// Action: holds the list under the region's lock; keeps the oldest protocol
//         version of its region managers (-1 unknown) and the host name of
//         its active region manager (with a mark that it changed).
// Caveat: referenced; the cluster object holds one reference per region.
#pragma once

#include <shared_mutex>

#include "lib/model/ConfigContext.h"
#include "lib/model/Vector.h"

class VnRegion : public ConfigContext {
 public:
  Vector<string> region_mgr_list{0, 5};
  int oldest_regmgr_version = -1;
  string activeRegMgr;
  bool active_regmgr_changed = false;
  // The adapter heartbeat the region's manager keeps (seconds, tries).
  int adapterHeartbeatInterval = 0;
  int adapterHeartbeatRetries = 0;
  std::shared_mutex region_lock;

  string get_name();
  // Copies the manager list under the read lock.
  void get_region_mgr_list(Vector<string>& out);
  int oldestRegMgrVersion();
  // Lowers the oldest version to v (stored when unknown or greater).
  void oldestRegMgrVersion(int v);
  // The active region manager, read and set under the region's lock; the
  // setter marks the value changed.
  void get_activeRegMgr(string& out);
  void set_activeRegMgr(const string& host);
  // The heartbeat settings, under the region's lock.  A setter stores a
  // value that differs from the stored one: the given value when positive,
  // else 30 (interval) or 2 (retries); it answers whether it stored.
  int get_adapterHeartbeatInterval();
  int get_adapterHeartbeatRetries();
  bool set_adapterHeartbeatInterval(int seconds);
  bool set_adapterHeartbeatRetries(int tries);

  using Fields = FieldTable<Field<VN_VarRegionName, &VnRegion::_name>,
                            Field<VN_VarRegionMgrList, &VnRegion::region_mgr_list>,
                            Field<VN_VarRegionOldestRegMgrVersion, &VnRegion::oldest_regmgr_version>,
                            Field<VN_VarRegionActiveRegMgr, &VnRegion::activeRegMgr>,
                            Field<VN_VarRegionAdapterHeartbeatInterval, &VnRegion::adapterHeartbeatInterval>,
                            Field<VN_VarRegionAdapterHeartbeatRetries, &VnRegion::adapterHeartbeatRetries>>;
  VN_ROUTABLE(VnRegion, ConfigContext, VN_RegionType)
};
