// MasterScheddHosts: the running job-queue daemons as the resource manager
// knows them, and the submission hosts the master hands out.
// Input:  the resource manager's answer to 14 (one string element per host,
//         then an integer element); 15 from any user (an empty record).
// Action: a timer asks the resource manager (5 s after it is set, then
//         after twice the wait each time, up to 10 minutes); a non-empty
//         answer of known machines replaces the list; 15 is answered with
//         the list's public hosts as one array of strings, each answer
//         starting one public host further on.
// Caveat: an unreadable or empty answer keeps the list; 14 is never
//         retried (the next timer action asks again).
#pragma once

#include "lib/thread/IntervalTimer.h"
#include "lib/trans/InboundTransAction.h"
#include "lib/trans/OutboundTransAction.h"
#include "lib/process/ProtocolReset.h"
#include "lib/util/String.h"

namespace master {

class ScheddHostTimer : public IntervalTimer {
 public:
  ~ScheddHostTimer() override { stop(); }
  int lock_needed() override { return 1; }
  void IntervalAction() override;
};

class GetActiveScheddsOutboundTransaction : public OutboundTransAction {
 public:
  GetActiveScheddsOutboundTransaction();
  void do_command() override;
  int reInit(int) override { return DEQUEUE; }

 protected:
  ~GetActiveScheddsOutboundTransaction() override = default;
};

class GetScheddListInboundTransaction : public InboundTransAction {
 public:
  GetScheddListInboundTransaction(VnStream* s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;
};

// 36 from a daemon of this machine: the protocol version of a machine was
// wrong; the master's machine table (the library's reset) and every daemon
// it runs take the correct one.
class MasterProtocolResetCommand : public InProtocolResetCommand {
 public:
  MasterProtocolResetCommand(VnStream* s, Machine* m) : InProtocolResetCommand(s, m) {}
  void do_command() override;
};

}  // namespace master
