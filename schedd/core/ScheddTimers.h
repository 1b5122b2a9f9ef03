// ScheddTimers: the job-queue daemon's periodic timers.
// Input:  intervals set by VxDaemon::init_wakeup_timers (start-up, SIGHUP).
// Action: ContextTimer runs the daemon's periodic work (orphan check, machine
//         reports to the central manager and the resource manager, the spool
//         check, the drained and flushed transitions) every SCHEDD_INTERVAL;
//         CkptCleanupTimer runs the checkpoint clean-up pass; OrphanTimer
//         looks for the loss of the master every second, whatever
//         SCHEDD_INTERVAL is, so that a master started again soon finds the
//         daemon's ports free.
// Caveat: both stop their thread in their destructor before the daemon's
//         members go.
#pragma once

#include "lib/thread/IntervalTimer.h"

namespace schedd {

class VxDaemon;

class ContextTimer : public IntervalTimer {
 public:
  explicit ContextTimer(VxDaemon* d) : daemon_(d) {}
  ~ContextTimer() override { stop(); }
  void IntervalAction() override;

 private:
  VxDaemon* daemon_;
};

class CkptCleanupTimer : public IntervalTimer {
 public:
  explicit CkptCleanupTimer(VxDaemon* d) : daemon_(d) {}
  ~CkptCleanupTimer() override { stop(); }
  // One clean-up pass: the list so far goes to the administrator's
  // program, and what it leaves comes back after the lines recorded
  // meanwhile.
  void IntervalAction() override;
  // Appends what `swap` holds to `list` (under the daemon's
  // ckpt_cleanup_lock); false when something could not be copied.
  bool copyList(const std::string& list, const std::string& swap);

 private:
  VxDaemon* daemon_;
};

class OrphanTimer : public IntervalTimer {
 public:
  explicit OrphanTimer(VxDaemon* d) : daemon_(d) {}
  ~OrphanTimer() override { stop(); }
  void IntervalAction() override;

 private:
  VxDaemon* daemon_;
};

}  // namespace schedd
