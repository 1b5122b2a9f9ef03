// AcctEventCommand: an administrator's accounting event on this node
// (command 61, AcctEventCmd, "AcctEventStartd"), relayed by the local
// master from a capture control request.
// Input:  one routed CtlParms; its first string names the event.
// Action: records the usage of every active step under that event name
//         (StarterTable::job_usage, event 2).  No answer.
// Caveat: only the local machine's master may send it; refused while the
//         daemon shuts down (InboundStartd).
#pragma once

#include "startd/core/InboundStartd.h"

namespace startd {

class AcctEventCommand : public InboundStartd {
 public:
  using InboundStartd::InboundStartd;
  void do_command() override;

  // The longest event name taken (longer ones are cut).
  static constexpr size_t kMaxEventName = 1024;
};

}  // namespace startd
