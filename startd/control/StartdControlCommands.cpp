// StartdControlCommands: node-wide control commands (see header).
#include "startd/control/StartdControlCommands.h"

#include "lib/model/VnCluster.h"
#include "lib/config/VnConfig.h"
#include "lib/model/VnMachine.h"
#include "lib/log/dprintfx.h"
#include "startd/core/Startd.h"

namespace startd {

namespace {
// Turns node-wide commands into calls on the single Startd object and its starter table. Drain,
// resume, flush and suspend change the table first and call forceReport() last, so that the report
// follows the change. Verification changes no such mark and forces no report. Startd::theStartd
// must be set before any of these commands runs.
constexpr unsigned long long kTrace = D_TRACE;

}  // namespace

void DrainInboundTransaction::do_command() {
  dprintfx(kTrace, "@@@ DrainStartd\n");
  Startd::theStartd->Starters.drain(StarterTable::OTHERS);
  Startd::theStartd->forceReport();
}

void ResumeInboundTransaction::do_command() {
  dprintfx(kTrace, "@@@ ResumeStartd\n");
  Startd::theStartd->Starters.resume();
  // Both error marks are cleared before the forced report, so that it is made with the node
  // already resumed.
  Startd::theStartd->ioErrorReported = 0;
  Startd::theStartd->swtblErrorReported = 0;
  Startd::theStartd->forceReport();
}

void FlushInboundTransaction::do_command() {
  dprintfx(kTrace, "@@@ FlushStartd\n");
  Startd::theStartd->Starters.flush();
  Startd::theStartd->forceReport();
}

void SuspendInboundTransaction::do_command() {
  dprintfx(kTrace, "@@@ SuspendStartd\n");
  Startd::theStartd->Starters.suspend();
  Startd::theStartd->forceReport();
}

void VerifyActiveInboundTransaction::do_command() {
  dprintfx(kTrace, "@@@ VerifyStartdCmd\n");
  dprintfx(D_DAEMON, "VERIFY_ACTIVE: Central manager indicates recovery action is necessary.\n");
  dprintfx(D_DAEMON, "VERIFY_ACTIVE: Verifying all active job steps in READY state.\n");
  Startd::theStartd->Starters.verifySteps();
}

}  // namespace startd
