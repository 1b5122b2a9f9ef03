// ScheddMigrateTransactions: migrations of running steps as the job-queue
// daemon receives them.
//   ScheddMigrateOrderInboundTransaction (238): an administrator's order to
//     move a running checkpointable step off some of its machines, or to
//     abort its migration; checked, marked on the step (MIGRATE_PENDING)
//     and passed to the central manager to be placed.  A refusal goes to
//     the requester as a failed migration end.
//   MigrateStartInboundTransaction (240): the central manager's placement:
//     the machine pairs; the orders then go to the arrival machines.
//   ScheddMigrateUpdateInboundTransaction (239): the progress reported by
//     the arrival machines' node daemons, the master of the migration host
//     and the central manager; each moves the migration on (see the hooks
//     of ScheddMigrateUpdateData).
//   ScheddMigrateOrderOutboundTransaction (238): an order of the daemon's,
//     holding a counted reference on its step; given up after 3 retries it
//     is handled by its type (a start's failure, an abort's failure, a
//     resume's failure vacates the step).
// Input:  the routed order, placement or update; the connection's proven
//         identity.
// Action: the requester and its host come from the connection, never from
//         the record; an update counts only from the migration's machines,
//         the migration host's master or the central manager.
// Caveat: all run under the global control lock with the step locked.
#pragma once

#include "lib/fwork/MigrateOrderOutboundTransaction.h"
#include "lib/model/MigrateParms.h"
#include "lib/model/MigrateUpdateData.h"
#include "lib/trans/InboundTransAction.h"

namespace schedd {

class ScheddStep;
class VxStep;

class ScheddMigrateParms : public MigrateParms {
 public:
  explicit ScheddMigrateParms(CmdType origin = CMD_FROM_USER) : MigrateParms(origin) {}
  string primary_machine;
  virtual void ckptOrderFailure() {}

 protected:
  ~ScheddMigrateParms() override = default;
};

class ScheddMigrateOrderOutboundTransaction : public MigrateOrderOutboundTransaction {
 public:
  ScheddMigrateOrderOutboundTransaction(MigrateParms* parms, ScheddStep* ss);

  ScheddStep* schedd_step = nullptr;

 protected:
  ~ScheddMigrateOrderOutboundTransaction() override;
  void undelivered() override;
};

class ScheddMigrateOrderInboundTransaction : public VnUserCommand {
 public:
  using VnUserCommand::VnUserCommand;
  void do_command() override;
};

class MigrateStartInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

class ScheddMigrateUpdateData : public MigrateUpdateData {
 public:
  ScheddStep* schedd_step = nullptr;
  bool send_ack = false;

  void abortMigration() override;
  int processMigrateEnd(Step* step) override;
  int processMigrateMessage(Step* step) override;
  int processMigrateReady(Step* step) override;
  int processMigratePaused(Step* step) override;

 protected:
  ~ScheddMigrateUpdateData() override = default;
};

class ScheddMigrateUpdateInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

// The checks and the acceptance of a migrate order from `user` on `host`
// (administrator or not) for the step (locked); the refusal's text, empty
// when the order was taken (the step is then MIGRATE_PENDING and the order
// on its way to the central manager).
std::string acceptMigrateOrder(ScheddStep* ss, MigrateParms* parms, const std::string& user,
                               const std::string& host, bool administrator);
// Takes the central manager's placement (the step locked): the pairs are
// checked against the step; false when they do not fit it.
bool takeMigrationPairs(VxStep* step, const Vector<string>& departures, const Vector<string>& arrivals);
// The start (or the refusal) once the placement was answered (step locked).
void applyMigrateStart(ScheddStep* ss, bool placed, std::string error);

}  // namespace schedd
