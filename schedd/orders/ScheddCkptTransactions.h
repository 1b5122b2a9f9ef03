// ScheddCkptTransactions: checkpoints of running steps as the job-queue
// daemon orchestrates them.
//   ScheddCkptOrderInboundTransaction (94): an order from a user's command,
//     or a flush order from the node daemon of one of the step's machines;
//     checked, marked on the step, sent by a worker thread to the node
//     daemon of the step's first machine and announced to every machine of
//     the step (215).
//   ScheddCkptUpdateInboundTransaction (93): the start, the failed start
//     and the end of a checkpoint, from the step's primary node daemon or
//     the master of its checkpoint host; recorded on the step, passed on to
//     the requester and the central manager, 216 to every machine at the
//     end, and what was asked for afterwards (remove, vacate, complete,
//     hold) carried out.
// Input:  the routed order or update; the connection's proven identity.
// Action: the origin of an order comes from the peer and its user from the
//         connection, never from the record; results go only to the host
//         the order came from, at the port it named.
// Caveat: both run under the global control lock; the step is locked while
//         it is checked and changed.
#pragma once

#include "lib/fwork/CkptOrderOutboundTransaction.h"
#include "lib/model/CkptParms.h"
#include "lib/model/CkptUpdateData.h"
#include "lib/trans/InboundTransAction.h"

namespace schedd {

class ScheddStep;

class ScheddCkptParms : public CkptParms {
 public:
  explicit ScheddCkptParms(CmdType origin) : CkptParms(origin) {}

  // The machine whose node daemon was given the order.
  string primary_machine;

  // Thread body: sends the order for its step; consumes the reference.
  static void runCkptOrder(void* arg);
  // Sends the order to the step's first machine (step locked).
  void startCkpt(ScheddStep* ss);
  // Tells the requester that the checkpoint could not start.
  void sendStartError(const string& text);
  // The order could not be delivered to the node daemon.
  void ckptOrderFailure();

 protected:
  ~ScheddCkptParms() override = default;
};

class ScheddCkptOrderOutboundTransaction : public CkptOrderOutboundTransaction {
 public:
  explicit ScheddCkptOrderOutboundTransaction(ScheddCkptParms* parms);

 protected:
  void undelivered() override;
};

class ScheddCkptOrderInboundTransaction : public VnUserCommand {
 public:
  using VnUserCommand::VnUserCommand;
  void do_command() override;
};

class ScheddCkptUpdateData : public CkptUpdateData {
 public:
  ScheddStep* schedd_step = nullptr;
  bool send_ack = false;

  int processCkptStart(Step* step) override;
  int processCkptEnd(Step* step) override;
  int processCkptStartFail(Step* step) override;
  int requestCkpt(Step* step) override;

 protected:
  ~ScheddCkptUpdateData() override = default;
};

class ScheddCkptUpdateInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

// Tells the requester of the step's checkpoint about `update` (the step
// locked), and forgets the requester's port.
void tellCkptRequester(ScheddStep* ss, CkptUpdateData* update);

}  // namespace schedd
