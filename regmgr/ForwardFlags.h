// The two words that pace the forwarding of machine updates to the resource
// manager.  An update raises need_update and clears can_update; the
// one-second forwarding timer sets can_update, and forwards at the first tick
// that finds both set, so a stream of updates less than a tick apart holds
// the forwarding until it pauses.  The words are touched by the update
// transactions, the monitoring and the timer without a lock, hence atomics.
#pragma once

#include <atomic>

namespace varn::regmgr {

class ForwardFlags {
 public:
  // A decoded or failed machine update.
  void noteUpdate();
  // A change that does not restart the quiet period (a machine marked down,
  // a shutdown notice).
  void raiseNeedUpdate();
  // One tick of the forwarding timer.  Answers true when a forwarding is to
  // start now (need_update has then been cleared; can_update stays set).
  bool tick();

  bool needUpdate() const { return need_update_.load(); }
  bool canUpdate() const { return can_update_.load(); }

 private:
  void setNeed(bool v);
  void setCan(bool v);

  std::atomic<bool> need_update_{false};
  std::atomic<bool> can_update_{false};
};

}  // namespace varn::regmgr
