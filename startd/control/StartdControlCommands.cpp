// StartdControlCommands: node-wide control commands (see header).
#include "startd/control/StartdControlCommands.h"

#include "lib/model/VnCluster.h"
#include "lib/config/VnConfig.h"
#include "lib/model/VnMachine.h"
#include "lib/log/dprintfx.h"
#include "startd/core/Startd.h"

namespace startd {

namespace {
constexpr unsigned long long kTrace = D_TRACE;

int masterOnly(InboundStartd*, int base, bool from_master) {
  if (base != 0) return base;
  return from_master ? 0 : 1;
}
}  // namespace

int DrainInboundTransaction::commandFilter() {
  return masterOnly(this, InboundStartd::commandFilter(), fromLocalMaster());
}
void DrainInboundTransaction::do_command() {
  dprintfx(kTrace, "@@@ DrainStartd\n");
  Startd::theStartd->Starters.drain(StarterTable::OTHERS);
  Startd::theStartd->forceReport();
}

int ResumeInboundTransaction::commandFilter() {
  return masterOnly(this, InboundStartd::commandFilter(), fromLocalMaster());
}
void ResumeInboundTransaction::do_command() {
  dprintfx(kTrace, "@@@ ResumeStartd\n");
  Startd::theStartd->Starters.resume();
  Startd::theStartd->ioErrorReported = 0;
  Startd::theStartd->swtblErrorReported = 0;
  Startd::theStartd->forceReport();
}

int FlushInboundTransaction::commandFilter() {
  return masterOnly(this, InboundStartd::commandFilter(), fromLocalMaster());
}
void FlushInboundTransaction::do_command() {
  dprintfx(kTrace, "@@@ FlushStartd\n");
  Startd::theStartd->Starters.flush();
  Startd::theStartd->forceReport();
}

int SuspendInboundTransaction::commandFilter() {
  return masterOnly(this, InboundStartd::commandFilter(), fromLocalMaster());
}
void SuspendInboundTransaction::do_command() {
  dprintfx(kTrace, "@@@ SuspendStartd\n");
  Startd::theStartd->Starters.suspend();
  Startd::theStartd->forceReport();
}

int VerifyActiveInboundTransaction::commandFilter() {
  if (int rc = InboundStartd::commandFilter()) return rc;
  const PeerIdentity& id = identity();
  VnCluster* c = VnConfig::this_cluster;
  if (!id.authenticated || !c) return 1;
  // The central manager is its host and the cluster's daemon user.
  if (!VnNetProcess::isClusterDaemonUser(id)) return 1;
  string cm = c->get_primary_cm();
  return (!cm.empty() && Machine::nameCompare(cm.c_str(), id.host.c_str()) == 0) ? 0 : 1;
}

void VerifyActiveInboundTransaction::do_command() {
  dprintfx(kTrace, "@@@ VerifyStartdCmd\n");
  dprintfx(D_DAEMON, "VERIFY_ACTIVE: Central manager indicates recovery action is necessary.\n");
  dprintfx(D_DAEMON, "VERIFY_ACTIVE: Verifying all active job steps in READY state.\n");
  Startd::theStartd->Starters.verifySteps();
}

}  // namespace startd
