// StartdNodeTree: a step's place in the tree of node daemons that started it,
// and the statuses gathered up that tree.
// Input:  the local starter's statuses and the child node daemons' gathered
//         statuses (HierarchicalStatus, 158).
// Action: every node collects one cycle: its own status and one report of
//         each direct child; when all counted it sends the cycle to its
//         parent node daemon (the top node: to the job-queue daemon).  A
//         child that does not report within HIERARCHICAL_STATUS_WAIT seconds
//         of the cycle's start is not waited for: the pending timer sends
//         what was gathered straight to the job-queue daemon.  Children that
//         the tree's messages named as failed count as reported.
// Caveat: the cycle's members are used under the step's _childrenStatusLock
//         (write); the pending timer takes that lock itself.
#pragma once

#include <atomic>
#include <string>

#include "lib/thread/IntervalTimer.h"

namespace startd {

class StartdStep;

// The step's timer that waits for its children.
class PendingTxTimer : public IntervalTimer {
 public:
  enum waitType { NONE = 0, HIER_STATUS = 1, NTBL_RETRY = 2 };

  explicit PendingTxTimer(const std::string& step_id);
  ~PendingTxTimer() override;
  PendingTxTimer(const PendingTxTimer&) = delete;
  PendingTxTimer& operator=(const PendingTxTimer&) = delete;

  // `interval` in milliseconds; 0 stops the timer.  An armed timer keeps
  // its deadline when armed again with the same interval.
  void update_interval(int interval, waitType wait);
  void IntervalAction() override;
  // Stops the timer, waits until no action runs and deletes it.
  void destroy();

  std::string stepToBeMonitored;
  std::atomic<int> waitingOn{NONE};
};

}  // namespace startd
