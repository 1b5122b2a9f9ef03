// MpichTransactions: the records of an MPICH step between its starters,
// their node daemons and the job-queue daemon.
// Input:  inbound: SendMasterPort (163, from the node daemon: int port,
//         string host of the master task) and SendTaskStatus (168, from
//         another machine's starter: int task id, int wait status, int
//         soft-limit flag) on the starter's sockets.
// Action: outbound: MpichReady (164: the step id and the master's port, to
//         the job-queue daemon, four retries), MpichTerminateStep (166: the
//         step id and the message, three retries), SendTaskStatus (168, to
//         the master's starter, two retries; every end is retried, as the
//         master counts every end).  None is answered.  163 gives the MPICH
//         manager the master's address; 168 is counted by the master.
// Caveat: 168 is taken only from root or the daemon user of a machine of
//         the step, and only by the master's MPICH manager; a port out of
//         range (1..65535) is refused.
#pragma once

#include <string>

#include "lib/trans/InboundTransAction.h"
#include "starter/ScheddRequests.h"

namespace starter {

class MpichReadyOutboundTransaction : public ScheddRequest {
 public:
  MpichReadyOutboundTransaction(std::string step_id, int port);
  void do_command() override;
  int master_port;

 protected:
  ~MpichReadyOutboundTransaction() override = default;
};

class MpichTerminateStepOutboundTransaction : public ScheddRequest {
 public:
  MpichTerminateStepOutboundTransaction(std::string step_id, std::string message);
  void do_command() override;
  std::string error_msg;

 protected:
  ~MpichTerminateStepOutboundTransaction() override = default;
};

class SendTaskStatusOutboundTransaction : public ScheddRequest {
 public:
  SendTaskStatusOutboundTransaction(std::string step_id, int task_id, int exit_code, int limit_exceeded);
  void do_command() override;
  int task_id, task_exit_code, limit_exceeded;

 protected:
  ~SendTaskStatusOutboundTransaction() override = default;
};

class SendMasterPortInboundTransaction : public InboundTransAction {
 public:
  SendMasterPortInboundTransaction(VnStream* s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;

 protected:
  ~SendMasterPortInboundTransaction() override = default;
};

class SendTaskStatusInboundTransaction : public InboundTransAction {
 public:
  SendTaskStatusInboundTransaction(VnStream* s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;

 protected:
  ~SendTaskStatusInboundTransaction() override = default;
};

}  // namespace starter
