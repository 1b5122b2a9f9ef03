// MigrateOrderOutboundTransaction: see MigrateOrderOutboundTransaction.h.
#include "lib/fwork/MigrateOrderOutboundTransaction.h"

#include "lib/log/dprintfx.h"
#include "lib/net/RouteDaemon.h"
#include "lib/net/VnStream.h"
#include "lib/trans/AllCommands.h"

MigrateOrderOutboundTransaction::MigrateOrderOutboundTransaction(MigrateParms* parms, int from, int to)
    : OutboundTransAction(MigrateOrderCmd, SockStream, 0, 3, 0), migrate_parms(parms) {
  origin = from;
  destination = to;
  if (migrate_parms) {
    migrate_parms->get_ref("MigrateOrderOutboundTransaction");
    migrate_parms->command = MigrateOrderCmd;
  }
}

MigrateOrderOutboundTransaction::~MigrateOrderOutboundTransaction() {
  if (migrate_parms) migrate_parms->rel_ref("MigrateOrderOutboundTransaction");
}

void MigrateOrderOutboundTransaction::do_command() {
  if (!stream || !migrate_parms) {
    status = 0;
    return;
  }
  stream->encode();
  Element* e = migrate_parms;
  status = Element::route_encode(*stream, e) && stream->endofrecord(1);
  if (!status)
    dprintfx(D_ALWAYS, "MIGRATE_ORDER: Cannot send migrate order (%s) for step %s to %s on %s.\n",
             migrate_parms->typeName(), migrate_parms->step_id.c_str(), route_daemon_name(destination),
             getQueueMachineName().c_str());
}

int MigrateOrderOutboundTransaction::reInit(int) {
  if (++retry_count <= retry_max) return RETRY;
  dprintfx(D_ALWAYS, "MIGRATE_ORDER: Migrate order (%s) for step %s could not be sent to %s on %s. Giving up.\n",
           migrate_parms ? migrate_parms->typeName() : "", migrate_parms ? migrate_parms->step_id.c_str() : "",
           route_daemon_name(destination), getQueueMachineName().c_str());
  undelivered();
  return DEQUEUE;
}
