// SynchronizationEvent: base of everything that can be waited for or posted
// (locks, events, streams, timers).
// Input:  none.
// Action: post_ready() is what a one-shot Timer calls when it fires, and what
//         a lock's release is.
// Caveat: abstract; subclasses decide what posting means.
#pragma once

class SynchronizationEvent {
 public:
  virtual ~SynchronizationEvent() {}
  virtual void post_ready() = 0;
};
