// StartdShutdownOutboundTransaction: the node daemon's notice that it is
// going down (command 27, StartdShutdownCmd), to its region manager or its
// resource manager.
// Input:  the semaphore on which the shutdown waits (collector_sync).
// Action: the record is empty: the command alone says it.  The semaphore is
//         released once the record was sent, or when the queue gives the
//         notice up after its first failed attempt (it is never retried).
// Caveat: the semaphore is released exactly once, so the waiting shutdown
//         never sees a second release after it went on.
#pragma once

#include <atomic>
#include <semaphore>

#include "lib/trans/OutboundTransAction.h"

namespace startd {

class StartdShutdownOutboundTransaction : public OutboundTransAction {
 public:
  explicit StartdShutdownOutboundTransaction(std::binary_semaphore& sync);

  void do_command() override;
  int reInit(int attempt) override;
  void cancel() override;

  std::binary_semaphore& collector_sync;

 protected:
  ~StartdShutdownOutboundTransaction() override;

 private:
  void post();
  std::atomic<bool> posted_{false};
};

}  // namespace startd
