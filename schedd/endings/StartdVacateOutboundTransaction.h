// StartdVacateOutboundTransaction: the order to one machine's node daemon
// to vacate a step (56), sent for each machine of a step whose machine was
// purged.
// Input:  the step's wrapper, the index of the target machine in its machine
//         list, the daemon and whether the order counts its retries.
// Action: sends the step id and reads one int: -1 (the node daemon refuses)
//         rejects the step on that machine (through the state machine, so
//         the step does not wait for the machine any more); no answer
//         is logged and the order is tried again.  Counting its retries, it
//         gives up after 3 and forces the step idle on that machine; an
//         order its queue drops undelivered treats the machine as vacated.
// Caveat: the step lock is taken only around the rejection; the fallbacks
//         take the locks they need themselves.
#pragma once

#include "lib/util/String.h"
#include "schedd/core/OutboundStepTransAction.h"

namespace schedd {

class VxDaemon;

class StartdVacateOutboundTransaction : public OutboundStepTransAction {
 public:
  StartdVacateOutboundTransaction(ScheddStep* ss, int index, VxDaemon* daemon,
                                  Requeue requeue = DO_NOT_REQUEUE);
  void do_command() override;
  int reInit(int attempt) override;
  void cancel_requeue() override;

  int index;
  VxDaemon* daemon;

 protected:
  ~StartdVacateOutboundTransaction() override = default;
};

// ExtendWallClockLimitsOutboundTransaction: the order to a step's primary
// machine to extend the step's wall-clock limits (35); no answer is read.
// Input:  the step's wrapper, the seconds to add, which limits to extend and
//         the primary machine's host name.
// Action: sends the step id, the seconds (64 bits) and the two flags in one
//         record; each failure is logged and the order is tried again.
class ExtendWallClockLimitsOutboundTransaction : public OutboundStepTransAction {
 public:
  ExtendWallClockLimitsOutboundTransaction(ScheddStep* ss, long long inc_sec, int inc_hard, int inc_soft,
                                           const string& primary_node);
  void do_command() override;

  long long inc_sec;
  int inc_hard;
  int inc_soft;
  string primary_node;

 protected:
  ~ExtendWallClockLimitsOutboundTransaction() override = default;
};

}  // namespace schedd
