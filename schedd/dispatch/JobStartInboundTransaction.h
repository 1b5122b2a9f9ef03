// JobStartInboundTransaction (3, 110), BarrierInboundTransaction (16) and
// MpichReadyInboundTransaction (164): the requests that start a step and
// keep its parallel tasks in step.
// Input:  3/110 from the current central manager: the step id, for 110 the
//         cluster names, then the step with its assigned machines.
//         16 from a node daemon of the step: the step id.
//         164 from the step's MPICH task manager: the step id and the
//         master task's port.
// Action: 3/110 set the routing word to central manager to job-queue daemon
//         (keeping the command number) and hand the stream to
//         VxDaemon::jobStartCommand, which answers one int.  16 counts the
//         step's machines at the barrier (each machine once) and, when the
//         last has come, removes the barrier on every machine.  164 records
//         the port and sends it once every machine is ready.
// Caveat: 3/110 keep the global control lock for their work, except the
//         store of the pending states: orders that came together on one
//         connection are stored in one commit, without the control lock,
//         and answered (in their order) and sent on to the node daemons
//         only once it is on disk (see VxDaemonStart.cpp); 16 and 164 send
//         no reply.  A 16 from a machine that is not the step's is
//         not counted.
#pragma once

#include "schedd/orders/ScheddControlTransactions.h"

namespace schedd {

class JobStartInboundTransaction : public InboundCmTransAction {
 public:
  JobStartInboundTransaction(VnStream* s, Machine* m) : InboundCmTransAction(s, m) {}
  void do_command() override;

 protected:
  ~JobStartInboundTransaction() override = default;
};

class BarrierInboundTransaction : public InboundTransAction {
 public:
  BarrierInboundTransaction(VnStream* s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;

 protected:
  ~BarrierInboundTransaction() override = default;
};

class MpichReadyInboundTransaction : public InboundTransAction {
 public:
  MpichReadyInboundTransaction(VnStream* s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;

 protected:
  ~MpichReadyInboundTransaction() override = default;
};

}  // namespace schedd
