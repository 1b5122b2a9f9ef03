// InboundCmTransAction: see InboundCmTransAction.h.
#include "lib/process/InboundCmTransAction.h"

#include "lib/thread/ControlLock.h"
#include "lib/trans/PeerMachine.h"
#include "lib/util/HostName.h"
#include "lib/process/VnNetProcess.h"

InboundCmTransAction::InboundCmTransAction(VnStream* s, Machine* m) : InboundTransAction(s, m) {}
InboundCmTransAction::~InboundCmTransAction() = default;

int InboundCmTransAction::commandFilter() {
  VnNetProcess* p = VnNetProcess::theVnNetProcess;
  if (!p || p->cmName().empty() || !machine) return 1;
  // Any user of the central manager's host reaches us from that host: the
  // order must also come from the cluster's daemon user, as the
  // connection's credential proves.
  if (!VnNetProcess::isClusterDaemonUser(identity())) return 1;
  std::string peer = fwork::machineName(machine);
  return machineNameCompare(peer.c_str(), p->cmName().c_str()) == 0 ? 0 : 1;
}
