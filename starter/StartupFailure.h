// StartupFailure (87): a child of the starter that cannot set itself up or
// cannot execute its program tells the starter why before it ends.
// Input:  child side: the message, the starter's socket for its children
//         (<comm>/.<step id>_child_sun, or the starter's command socket for
//         the administrator's prolog); parent side: the record on that
//         socket.
// Action: the child connects, sends its process id and the message and
//         waits for the acknowledgement (three attempts).  The starter
//         takes the failure of that child (it must be one of its children)
//         before it acknowledges: the step ends as the kind of child says,
//         and the child's later exit only goes on with the way out.
// Caveat: the child side runs between fork and exec in a program that had
//         threads: it logs nothing, and an alarm bounds the whole delivery;
//         when the report cannot be delivered the message goes to the
//         child's start-up pipe, which the starter reads at the child's end.
#pragma once

#include <string>

#include "lib/trans/InboundTransAction.h"
#include "lib/trans/OutboundTransAction.h"

namespace starter {

class StartupFailureOutboundTransaction : public OutboundTransAction {
 public:
  static constexpr int kAttempts = 3;
  static constexpr int kMaxMessage = 65536;

  StartupFailureOutboundTransaction(int pid, const std::string& msg);
  void do_command() override;
  int reInit(int attempt) override;

  // Child side: delivers `msg` to the starter listening on `path`; 1 when
  // the starter acknowledged it.  Bounded by the stream's timeouts.
  static int deliver(const std::string& path, const std::string& msg);

  int _attempts = kAttempts;
  int pid;
  std::string msg;
  int ack = -1;

 protected:
  ~StartupFailureOutboundTransaction() override = default;
};

// Taken from root, the administrator or the step's owner only (the
// identities its children run as).
class StartupFailureInboundTransaction : public InboundTransAction {
 public:
  StartupFailureInboundTransaction(VnStream* s, Machine* m) : InboundTransAction(s, m) {}
  int commandFilter() override;
  void do_command() override;

 protected:
  ~StartupFailureInboundTransaction() override = default;
};

}  // namespace starter
