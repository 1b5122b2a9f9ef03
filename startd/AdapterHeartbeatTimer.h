// AdapterHeartbeatTimer: the node daemon's adapter heartbeat timer.  The
// region manager's heartbeat map arms it; each tick is a round of the
// heartbeats the map names.
// Input:  update_interval(ms) from the heartbeat map's arrival (0 stops it).
// Action: the common library's IntervalTimer runs IntervalAction on a
//         thread of its own and counts the rounds.
// Caveat: a node whose region changes its managers stops the timer at a
//         reconfiguration; the next heartbeat map arms it again.  The
//         destructor stops the timer first.
#pragma once

#include "lib/thread/IntervalTimer.h"

class AdapterHeartbeatTimer : public IntervalTimer {
 public:
  AdapterHeartbeatTimer() = default;
  ~AdapterHeartbeatTimer() override { stop(); }
  // A round of heartbeats; nothing to send until a heartbeat map names the
  // peers.
  void IntervalAction() override {}
};
