// MigrateUpdateOutboundTransaction: see MigrateUpdateOutboundTransaction.h.
#include "lib/fwork/MigrateUpdateOutboundTransaction.h"

#include "lib/log/dprintfx.h"
#include "lib/net/RouteDaemon.h"
#include "lib/net/VnStream.h"
#include "lib/trans/AllCommands.h"

MigrateUpdateOutboundTransaction::MigrateUpdateOutboundTransaction(MigrateUpdateData* u, int from, int to,
                                                                   int retries)
    : OutboundTransAction(MigrateUpdateCmd, SockStream, 0, retries, 0), update(u) {
  origin = from;
  destination = to;
  if (update) update->get_ref("MigrateUpdateOutboundTransaction");
}

MigrateUpdateOutboundTransaction::~MigrateUpdateOutboundTransaction() {
  if (update) update->rel_ref("MigrateUpdateOutboundTransaction");
}

void MigrateUpdateOutboundTransaction::do_command() {
  if (!stream || !update) {
    status = 0;
    return;
  }
  stream->encode();
  Element* e = update;
  status = Element::route_encode(*stream, e) && stream->endofrecord(1);
  int ack = 0;
  if (status) status = receive_ack(ack);
  if (!status)
    dprintfx(D_ALWAYS, "MIGRATE_UPDATE: Cannot send migration update (%s) for step %s to %s on %s.\n",
             update->eventName(), update->step_id.c_str(), route_daemon_name(destination),
             getQueueMachineName().c_str());
}

int MigrateUpdateOutboundTransaction::reInit(int) {
  if (retry_max < 0 || ++retry_count <= retry_max) return RETRY;
  dprintfx(D_ALWAYS, "MIGRATE_UPDATE: Migration update (%s) for step %s could not be sent to %s. Giving up.\n",
           update ? update->eventName() : "", update ? update->step_id.c_str() : "", getQueueMachineName().c_str());
  return DEQUEUE;
}
