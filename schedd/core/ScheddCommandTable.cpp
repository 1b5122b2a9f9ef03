// ScheddCommandTable: fills the job-queue daemon's command table from
// its list of rows (ScheddCommands.def), and the common parts of the
// classes not served yet.
#include "lib/trans/AllCommands.h"
#include "lib/trans/CommandDriver.h"
#include "lib/trans/CommandRow.h"
#include "lib/trans/CommandTable.h"
#include "lib/thread/ControlLock.h"
#include "lib/log/dprintfx.h"
#include "lib/net/VnStream.h"
#include "lib/process/DaemonLogControl.h"
#include "lib/process/ProtocolReset.h"
#include "schedd/core/ClusterAccess.h"
#include "schedd/endings/CompleteJobTransactions.h"
#include "schedd/arrival/JobArrivalTransactions.h"
#include "schedd/arrival/MoveSpoolTransactions.h"
#include "schedd/fairshare/FairShareTransactions.h"
#include "schedd/dispatch/MachineFailureInboundTransaction.h"
#include "schedd/dispatch/ForwardStartdInfoInboundTransaction.h"
#include "schedd/dispatch/JobStartInboundTransaction.h"
#include "schedd/orders/JobModifyInboundTransaction.h"
#include "schedd/orders/JobOrderTransactions.h"
#include "schedd/orders/ScheddCkptTransactions.h"
#include "schedd/orders/ScheddMigrateTransactions.h"
#include "schedd/orders/RmStartTransactions.h"
#include "schedd/dispatch/StarterRequestTransactions.h"
#include "schedd/core/PendingInboundTransactions.h"
#include "schedd/mcluster/RemoteQueryRelays.h"
#include "schedd/mcluster/RemoteCommandHub.h"
#include "schedd/mcluster/RemoteCkptUpdate.h"
#include "schedd/mcluster/RemoteJobReception.h"
#include "schedd/mcluster/RemoteMail.h"
#include "schedd/mcluster/RemoteReturn.h"
#include "schedd/mcluster/ScaleAcrossDispatch.h"
#include "schedd/mcluster/ScaleAcrossDistribution.h"
#include "schedd/dispatch/ReservationTransactions.h"
#include "schedd/queries/ScheddQueryTransactions.h"
#include "schedd/dispatch/ScheddStatusInboundTransaction.h"
#include "schedd/orders/ScheddControlTransactions.h"
#include "schedd/core/VxDaemon.h"

namespace schedd {

void scheddNotServedYet(InboundTransAction* t, const char* cls) {
  int cmd = t->stream ? static_cast<int>(t->stream->routeCommand()) : -1;
  dprintfx(D_ALWAYS, "%s: %s (command %d) is not served by this job-queue daemon yet.\n",
           dprintf_command(), cls, cmd);
  t->status = 1;
}

int ScheddSendAllJobsInbound::commandFilter() {
  int cmd = stream ? static_cast<int>(stream->routeCommand()) : 0;
  if (cmd == RemoteEnableNegotiatorQueue) return cluster::fromOtherClusterDaemon(this) ? 0 : 1;
  // Another cluster's jobs and maps go to that cluster's central manager
  // alone.
  if (cmd == RemoteSendAllJobsCmd) return cluster::managingCluster(this).empty() ? 1 : 0;
  return scheddCmFilter(this);
}

void ScheddNoControlInbound::set_thread_control() { fwork::loseControl(); }

namespace {
// A command other than a query waits until the jobs read from the queue
// at start are settled.
template <class Driver>
struct AfterSettling {
  static int run(VnStream& stream, Machine* machine, void* param) {
    if (VxDaemon* d = VxDaemon::theVxDaemon) d->waitAllSettled(static_cast<int>(stream.routeCommand()));
    return Driver::run(stream, machine, param);
  }
};
}  // namespace

void VxDaemon::registerCommands() {
  // The rows of the list; a command other than a query waits for the
  // settling of the jobs read at start.
#define VN_COMMAND(command, name, cls, rule, lock)                                                          \
  CommandRow{command, (name)[0] ? (name) : #command,                                                       \
             command == QueryJobsCmd ? &CommandDriver<cls>::run : &AfterSettling<CommandDriver<cls>>::run, \
             (rule), (lock)},
  static const CommandRow rows[] = {
#include "schedd/core/ScheddCommands.def"
  };
#undef VN_COMMAND
  command_table->fill(rows);
}

}  // namespace schedd
