// AdapterHeartbeatTimer: the node daemon's adapter heartbeat timer.  The
// region manager's heartbeat map arms it; each tick is a round of the
// heartbeats the map names.
// Input:  setMap (the daemon's current map, replaced when its region
//         manager changes); update_interval(ms) from the heartbeat map's
//         arrival (0 stops it).
// Action: each tick sends, for every pair of the map, one UDP datagram
//         holding "VN_HB\n" from the pair's node interface address to the
//         pair's region-manager interface address at the map's port.
// Caveat: the map is shared: a map replaced while a round runs stays alive
//         until the round ends.  The destructor stops the timer first.
#pragma once

#include <memory>
#include <mutex>

#include "lib/model/VnAdapterHeartbeat.h"
#include "lib/thread/IntervalTimer.h"

namespace startd {

class AdapterHeartbeatTimer : public IntervalTimer {
 public:
  AdapterHeartbeatTimer() = default;
  ~AdapterHeartbeatTimer() override { stop(); }
  void setMap(std::shared_ptr<VnAdapterHeartbeat> map);
  std::shared_ptr<VnAdapterHeartbeat> map();
  void IntervalAction() override;
  // Datagrams sent so far (the rounds' count).
  int sent() const;

 private:
  mutable std::mutex map_lock_;
  std::shared_ptr<VnAdapterHeartbeat> map_;
  int sent_ = 0;
};

}  // namespace startd
