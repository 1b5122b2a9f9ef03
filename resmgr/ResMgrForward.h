// ResMgrForward: the resource manager's timers and what they send: the
// liveness monitor, and the forwarding of machine information to the
// central manager and of node-daemon versions to the job-queue daemons.
// Input:  the machines' contact times and state words; the flags that the
//         node daemons' reports raise (_need_update, _can_update).
// Action: MonitorMachines, once per machine update interval, declares down
//         each job-queue daemon and (without regions) node daemon of the
//         configuration in force that has been silent for longer than the
//         interval, by the monotonic clock; node daemons it declares down
//         reach the central manager with the next forward, as a report's
//         changes do.  ForwardStartdUpdateTimer, every
//         second, forwards once a tick has passed without a new report:
//         SendStartdInfoOutboundTransaction (228 to the central manager) and
//         ForwardStartdInfoOutboundTransaction (228 to job-queue daemons).
// Caveat: the 228 buffer for the central manager is one datum: for every
//         machine group of the configuration its name, the group, the count
//         of its member machines that are sent and each of them with its
//         changed values (ResMgrMachine::enableRoute decides), then "END".
//         A relay or a send keeps its buffer until it is delivered or its
//         three attempts are spent.
#pragma once

#include <chrono>

#include "lib/net/datum.h"
#include "lib/thread/IntervalTimer.h"
#include "lib/trans/OutboundTransAction.h"
#include "lib/model/Vector.h"

namespace resmgr {

class MonitorMachines : public IntervalTimer {
 public:
  ~MonitorMachines() override { stop(); }
  int lock_needed() override { return 0; }
  void IntervalAction() override;
};

class ForwardStartdUpdateTimer : public IntervalTimer {
 public:
  ~ForwardStartdUpdateTimer() override { stop(); }
  void IntervalAction() override;
};

// Whether a daemon last heard from at `contact` is silent at `now` for an
// interval of `interval_s` seconds: more than the interval has passed
// (exactly the interval is not silent).
bool isSilent(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point contact,
              int interval_s);

class SendStartdInfoOutboundTransaction : public OutboundTransAction {
 public:
  static constexpr int kTries = 3;
  SendStartdInfoOutboundTransaction();
  void set_thread_control() override;
  void do_command() override;
  int reInit(int attempt) override;
  // Builds the buffer for the central manager (also used by tests).
  static bool buildBuffer(datum& out);

  int _retries = kTries;

 protected:
  ~SendStartdInfoOutboundTransaction() override = default;
};

class ForwardStartdInfoOutboundTransaction : public OutboundTransAction {
 public:
  static constexpr int kTries = 3;
  // Names and versions for a job-queue daemon.
  ForwardStartdInfoOutboundTransaction(const Vector<string>& names, const Vector<int>& versions);
  void set_thread_control() override;
  void do_command() override;
  int reInit(int attempt) override;

  Vector<string> _mach_list{0, 5};
  Vector<int> _protocol_list{0, 5};

 protected:
  ~ForwardStartdInfoOutboundTransaction() override = default;
};

}  // namespace resmgr
