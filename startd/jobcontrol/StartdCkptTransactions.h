// StartdCkptTransactions: the node daemon between the job-queue daemon and
// the master that runs a step's checkpoint tool.
//   StartdCkptOrderInboundTransaction (94): an order from the job-queue
//     daemon of the step's job; checked against the step's state here,
//     marked, its time limit fixed, and for a step of the checkpoint/restart
//     product passed on to the master of the step's checkpoint host.
//   StartdCkptUpdateInboundTransaction (93): the start or failed start from
//     that master; applied to the step and passed on to the job-queue
//     daemon.
// Input:  the routed order or update, the connection's proven identity.
// Action: a refused order is answered with a start-failure update to the
//         job-queue daemon that sent it, and to nobody else.
// Caveat: only the daemon user on the job's job-queue host may order, and
//         only the daemon user on the checkpoint host may report.
#pragma once

#include "lib/model/CkptUpdateData.h"
#include "lib/trans/InboundTransAction.h"

namespace startd {

class StartdCkptOrderInboundTransaction : public VnUserCommand {
 public:
  using VnUserCommand::VnUserCommand;
  void do_command() override;
};

class StartdCkptUpdateInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

}  // namespace startd
