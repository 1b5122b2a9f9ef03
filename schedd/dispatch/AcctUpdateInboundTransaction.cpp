// AcctUpdateInboundTransaction (60) and HierarchicalAcctUpdateInboundTransaction
// (160): the usage of a step's current dispatch on one machine, or on the
// machines of a subtree of its node tree.
// Input:  step id and one status (60) or a list of machines with their
//         statuses (160); each status carries the dispatch's usage in its
//         step and starter usage records.
// Action: each record replaces the usage stored with the machine's status in
//         the step; every time as many records have arrived as the step has
//         machines the step's usage total is recomputed and the count starts
//         again.
// Caveat: 60 is answered only after the sending machine is known to be one
//         of the step's machines (-1 otherwise), so a node daemon is never
//         told that a record was taken when it was not.
#include "lib/model/VnMachine.h"
#include "lib/trans/AllCommands.h"
#include "lib/net/RouteDaemon.h"
#include "lib/model/Step.h"
#include "lib/log/dprintfx.h"
#include "lib/net/VnStream.h"
#include "schedd/dispatch/ScheddStatusInboundTransaction.h"
#include "schedd/core/ScheddStep.h"
#include "schedd/core/StepAccess.h"
#include "schedd/core/VxDaemon.h"
#include "schedd/core/VxStep.h"

namespace schedd {

namespace {

// One usage record into the stored status; a round of records recomputes
// the step's totals.
void takeUsage(ScheddStep* ss, Status* stored, const Status& rec, const char* prefix,
               const string& machine) {
  stored->step_rusage = rec.step_rusage;
  stored->starter_rusage = rec.starter_rusage;
  if (++ss->acct_update_count >= ss->machineCount()) {
    ss->step->recalcUsageTotal();
    ss->acct_update_count = 0;
  }
  dprintfx(D_DAEMON, "%s: Step %s received usage from Startd for %s.\n", prefix, ss->ssid.c_str(),
           machine.c_str());
}

}  // namespace

void AcctUpdateInboundTransaction::do_command() {
  static const char* kLabel = "virtual void AcctUpdateInboundTransaction::do_command()";
  VxDaemon* d = VxDaemon::theVxDaemon;
  Status received;
  msg_prefix = "ACCT_UPDATE";
  stream->routeFlag(VN_XactStartd, VN_XactSchedd, AcctUpdateCmd);
  if (!routeStepId() || !routeStatus(received)) return;
  string mname = senderName();
  VnMachine* vm = sender();
  ss = d ? d->findStep(sid, "AcctUpdateInboundTx") : nullptr;
  step = ss ? ss->step : nullptr;
  if (!ss || !step) {
    send_ack(-1);
    dprintfx(D_ALWAYS, "%s: Step %s could not be located.\n", msg_prefix, sid.c_str());
    if (ss) ss->rel_stepRef(kLabel);
    return;
  }
  ss->Lock("AcctUpdateInboundTx");
  status = stepaccess::senderStatusOf(step, vm);
  if (!status) {
    ss->UnLock("AcctUpdateInboundTx");
    dprintfx(D_ALWAYS, "%s: Step %s cannot find status object for %s.\n", msg_prefix, sid.c_str(),
             mname.c_str());
    send_ack(-1);
    ss->rel_stepRef(kLabel);
    return;
  }
  takeUsage(ss, status, received, msg_prefix, mname);
  ss->UnLock("AcctUpdateInboundTx");
  if (!send_ack(1))
    dprintfx(D_ALWAYS, "%s: Error sending acknowledgement for step %s.\n", msg_prefix, sid.c_str());
  dprintfx(D_TRACE, "@@@ AcctUpdate stepid %s\n", sid.c_str());
  ss->rel_stepRef(kLabel);
}

void HierarchicalAcctUpdateInboundTransaction::do_command() {
  static const char* kLabel = "HierarchicalAcctUpdateInboundTx";
  VxDaemon* d = VxDaemon::theVxDaemon;
  msg_prefix = "H_ACCT_UPDATE";
  stream->routeFlag(VN_XactStartd, VN_XactSchedd, HierarchicalAcctCmd);
  if (!routeStepId()) return;
  string mname = senderName();
  dprintfx(D_TRACE, "@@@ HierarchicalAcctCmd stepid %s from %s\n", sid.c_str(),
           mname.c_str());
  if (!routeStatusList()) return;
  int ack = -1;
  ss = d ? d->findStep(sid, kLabel) : nullptr;
  step = ss ? ss->step : nullptr;
  if (!ss) {
    dprintfx(D_ALWAYS, "%s: Could not find corresponding ScheddStep for %s .\n", msg_prefix,
             sid.c_str());
  } else if (!step) {
    dprintfx(D_ALWAYS, "%s: Could not find corresponding Step for %s .\n", msg_prefix, sid.c_str());
  } else if (!stepaccess::senderStatusOf(step, sender())) {
    dprintfx(D_ALWAYS, "%s: %s is not a machine of step %s; its usages are ignored.\n", msg_prefix,
             mname.c_str(), sid.c_str());
  } else {
    dprintfx(D_FULLDEBUG, "%s: Found corresponding ScheddStep for %s .\n", msg_prefix, sid.c_str());
    ack = 1;
  }
  if (!send_ack(ack))
    dprintfx(D_ALWAYS, "%s: Error sending acknowledgement for step %s.\n", msg_prefix, sid.c_str());
  if (ack != 1) {
    if (ss) ss->rel_stepRef(kLabel);
    return;
  }
  ss->Lock(kLabel);
  UiLink<VnMachine>* c = nullptr;
  for (VnMachine* m = statusList.next(c); m; m = statusList.next(c)) {
    Status* rec = statusList.attribute(c);
    Status* stored = stepaccess::statusOf(step, m);
    if (!stored) {
      dprintfx(D_ALWAYS, "%s: %s Cannot find status object for machine %s.\n", msg_prefix,
               sid.c_str(), m->name.c_str());
      continue;
    }
    if (!rec) {
      dprintfx(D_ALWAYS, "%s:%s Null Status is received for machine %s .\n", msg_prefix, sid.c_str(),
               m->name.c_str());
      continue;
    }
    takeUsage(ss, stored, *rec, msg_prefix, m->name);
  }
  ss->UnLock(kLabel);
  ss->rel_stepRef(kLabel);
}

}  // namespace schedd
