// MigrateUpdateOutboundTransaction: see MigrateUpdateOutboundTransaction.h.
#include "lib/fwork/MigrateUpdateOutboundTransaction.h"

#include "lib/log/dprintfx.h"
#include "lib/net/RouteDaemon.h"
#include "lib/net/VnStream.h"
#include "lib/trans/AllCommands.h"

MigrateUpdateOutboundTransaction::MigrateUpdateOutboundTransaction(MigrateUpdateData* u, int from, int to,
                                                                   int retries)
    : UpdateOutboundTransaction(MigrateUpdateCmd, u, from, to, retries, "MigrateUpdateOutboundTransaction") {}

void MigrateUpdateOutboundTransaction::do_command() {
  if (!stream || !update) {
    status = 0;
    return;
  }
  status = sendUpdate();
  int ack = 0;
  if (status) status = receive_ack(ack);
  if (!status)
    dprintfx(D_ALWAYS, "MIGRATE_UPDATE: Cannot send migration update (%s) for step %s to %s on %s.\n",
             update->eventName(), update->step_id.c_str(), route_daemon_name(destination),
             getQueueMachineName().c_str());
}

int MigrateUpdateOutboundTransaction::reInit(int) { return retryOrGiveUp("MIGRATE_UPDATE", "Migration"); }
