// JobOrderTransactions: the orders with which the central manager steers
// the steps it scheduled (4 flags, 5 priority, 235 eligibility, 65 not
// runnable, 95 preempt, 96 resume, 133 terminate, 118/182 queue
// unblocking, and the remove order that no command number reaches), and
// the job control of API clients and administrators (204 delete, 205 idle,
// 220 terminate or signal, 221 resume, 222 preempt, 71 purge).
// Input:  one request record each (see VxDaemonJobCommands.cpp for the
//         values read and the answers).
// Action: the central manager's orders hand their stream to the VxDaemon
//         handler of the order, 133 and 118/182 do their work themselves;
//         the API commands hand their stream to the VxDaemon handler with
//         the authenticated requester; 71 purges each machine named.
// Caveat: the central manager's orders, 65 included, are taken only from
//         the current central manager's host and the cluster's daemon
//         user (command table kind Cm; 118 likewise, 182 from any other
//         cluster).  The API commands check the requester against the
//         job's owner through the connection's authenticated user: a
//         requester who is neither the owner nor an administrator (or the
//         cluster's daemon user) gets the "not the owner" answer whatever
//         user name the record says.  71 is taken only from the local
//         master or an administrator.
#pragma once

#include "lib/process/InboundCmTransAction.h"
#include "lib/trans/InboundTransAction.h"

namespace schedd {

// TERMINATE_BY_* of a terminate order (133).
enum TerminateType_t {
  TERMINATE_BY_REMOVE = 0,
  TERMINATE_BY_VACATE = 1,
  TERMINATE_BY_USER_HOLD = 2,
  TERMINATE_BY_SYSTEM_HOLD = 3,
  TERMINATE_BY_SIGNAL = 4,
};
const char* enum_to_string(TerminateType_t t);

VN_CM_ORDER(JobFlagsInboundTransaction)
VN_CM_ORDER(JobPrioInboundTransaction)
VN_CM_ORDER(JobEligibleInboundTransaction)
VN_CM_ORDER(JobPreemptInboundTransaction)
VN_CM_ORDER(JobResumeInboundTransaction)
VN_CM_ORDER(JobTerminateInboundTransaction)
VN_CM_ORDER(JobRemoveInboundTransaction)
VN_CM_ORDER(JobNotrunInboundTransaction)

// 118 from the current central manager, 182 from another cluster.
class EnableNegotiatorQueueInboundTransaction : public InboundTransAction {
 public:
  EnableNegotiatorQueueInboundTransaction(VnStream* s, Machine* m) : InboundTransAction(s, m) {}
  int commandFilter() override;
  void do_command() override;

 protected:
  ~EnableNegotiatorQueueInboundTransaction() override = default;
};

#define VX_API_COMMAND(cls)                                               \
  class cls : public InboundTransAction {                                 \
   public:                                                                \
    cls(VnStream* s, Machine* m) : InboundTransAction(s, m) {}            \
    void do_command() override;                                           \
                                                                          \
   protected:                                                             \
    ~cls() override = default;                                            \
  };
VX_API_COMMAND(JobDeleteInboundTransaction)
VX_API_COMMAND(JobIdleInboundTransaction)
VX_API_COMMAND(JobControlResumeInboundTransaction)
VX_API_COMMAND(JobControlPreemptInboundTransaction)
VX_API_COMMAND(JobControlSignalInboundTransaction)
VX_API_COMMAND(ControlInboundTransaction)
#undef VX_API_COMMAND

// 113 and 145 from the master of this machine or an administrator: one
// integer element, nonzero to switch job (reservation) accounting on, 0 to
// switch it off; answered 1 once the element was read.
class AccountingSwitchCommand : public InboundTransAction {
 public:
  AccountingSwitchCommand(VnStream* s, Machine* m, bool reservation)
      : InboundTransAction(s, m), reservation(reservation) {}
  void do_command() override;
  const bool reservation;

 protected:
  ~AccountingSwitchCommand() override = default;
};
class ControlAccountingCommand : public AccountingSwitchCommand {
 public:
  ControlAccountingCommand(VnStream* s, Machine* m) : AccountingSwitchCommand(s, m, false) {}
};
class ControlReservationAccountingCommand : public AccountingSwitchCommand {
 public:
  ControlReservationAccountingCommand(VnStream* s, Machine* m) : AccountingSwitchCommand(s, m, true) {}
};

}  // namespace schedd
