// HierarchicalStatusUpdateInboundTransaction: the statuses of a subtree of a
// step's node tree (command 158), sent by the subtree's root.
// Input:  step id, dispatch time, a list of machines with their statuses,
//         and, when the first status of the list is terminated and the step
//         has accounting on, the usages rolled up over the subtree.
// Action: an unknown step (or another dispatch) is answered -1 and its
//         removal (161) ordered on the machines of the list.  Otherwise the
//         rolled-up usage is added to the step's totals when it came from the
//         root or a first-level machine, and cached as a failure rollup when
//         a deeper machine reported past its failed parent; the answer is 1
//         or 99, and each status is applied to its machine under one hold of
//         the step's lock and run through the state machine.  Machines of
//         the list that the step does not have are ordered to remove it.
// Caveat: a report from a machine that is not one of the step's machines is
//         refused (-1) and changes nothing.
#include "lib/model/VnMachine.h"
#include "lib/trans/AllCommands.h"
#include "lib/net/RouteDaemon.h"
#include "lib/model/Step.h"
#include "lib/model/StepVars.h"
#include "lib/model/Vector.h"
#include "lib/log/dprintfx.h"
#include "lib/net/VnStream.h"
#include "schedd/dispatch/ScheddStatusInboundTransaction.h"
#include "schedd/core/ScheddStep.h"
#include "schedd/core/StepAccess.h"
#include "schedd/core/VxDaemon.h"
#include "schedd/core/VxStep.h"
#include "schedd/core/TimeText.h"

namespace schedd {

namespace {
const char* kLabel = "HierarchicalStatusUpdateInboundTx";
constexpr unsigned long long kRollup = D_PROCUSAGE | D_USAGE;

bool sameMachine(VnMachine* a, VnMachine* b) {
  return a && b && (a == b || Machine::nameCompare(a->name, b->name) == 0);
}

// The machines that get the removal order of a step, as one communique.
class RemovalOrder {
 public:
  explicit RemovalOrder(const string& step) : step_(step) {}
  void add(const string& machine) {
    if (dest_.size() == 0)
      dprintfx(D_HIERARCHY,
               "%s: Instantiated Hierachical Communique to send RemoveStepCmd for step(%s)\n",
               "void HierarchicalStatusUpdateInboundTransaction::stepNotFound()", step_.c_str());
    dest_.insert(machine);
    dprintfx(D_HIERARCHY, " %s: Added destination machine %s for step %s. Total destinations %d\n",
             "HierarchicalStatusUpdateInboundTransaction", machine.c_str(), step_.c_str(),
             dest_.size());
  }
  bool empty() const { return dest_.size() == 0; }
  void send(long dispatch_time) {
    if (empty()) return;
    scheddSendRemoveStep(step_, dest_, dispatch_time);
  }

 private:
  string step_;
  Vector<string> dest_{0, 5};
};
}  // namespace

// The removal order (161) down the node tree to `machines`.
void scheddSendRemoveStep(const string& step, Vector<string>& machines, long dispatch_time) {
  string list;
  for (int i = 0; i < machines.size(); ++i) {
    if (i) list += " ";
    list += machines[i];
  }
  dprintfx(D_ALWAYS, "%s: Ordering removal of step %s (dispatched at %s) on: %s\n",
           transaction_name(HierarchicalRemoveStepCmd), step.c_str(),
           localTimeText(dispatch_time).c_str(), list.c_str());
  if (!VxDaemon::theVxDaemon) return;
  string id = step;
  VxDaemon::theVxDaemon->sendHierJobCmd(id, HierarchicalRemoveStepCmd, machines, nullptr,
                                        static_cast<time_t>(dispatch_time), nullptr);
}

void HierarchicalStatusUpdateInboundTransaction::stepNotFound() {
  RemovalOrder order(sid);
  UiLink<VnMachine>* c = nullptr;
  for (VnMachine* m = statusList.next(c); m; m = statusList.next(c)) order.add(m->name);
  order.send(dispatch_time);
}

void HierarchicalStatusUpdateInboundTransaction::do_command() {
  VxDaemon* d = VxDaemon::theVxDaemon;
  msg_prefix = "H_STATUS_UPDATE";
  stream->routeFlag(VN_XactStartd, VN_XactSchedd, HierarchicalStatusCmd);
  if (!routeStepId()) return;
  dprintfx(D_TRACE, "@@@ HierarchicalStatusCmd stepid %s\n", sid.c_str());
  if (!routeDispatchTime()) return;
  string when = localTimeText(dispatch_time);
  string mname = senderName();
  dprintfx(D_DAEMON, "%s: Received step id %s (dispatched at %s) from Startd on %s.\n",
           msg_prefix, sid.c_str(), when.c_str(), mname.c_str());
  if (!routeStatusList()) return;

  int ack = -1;
  VnMachine* from = sender();
  ss = d ? d->findStep(sid, kLabel) : nullptr;
  step = ss ? ss->step : nullptr;
  if (!ss) {
    dprintfx(D_ALWAYS, "%s: Could not find corresponding ScheddStep for %s (dispatched at %s).\n",
             msg_prefix, sid.c_str(), when.c_str());
    stepNotFound();
  } else if (!step) {
    dprintfx(D_ALWAYS, "%s: Could not find corresponding Step for %s (dispatched at %s).\n",
             msg_prefix, sid.c_str(), when.c_str());
    stepNotFound();
  } else if (dispatch_time != 0 && dispatch_time != step->dispatch_time) {
    dprintfx(D_ALWAYS,
             "%s: The transaction dispatch time (%s) does not match the step dispatch time (%s), "
             "for step %s.\n",
             msg_prefix, when.c_str(), localTimeText(step->dispatch_time).c_str(), sid.c_str());
    stepNotFound();
  } else if (!stepaccess::senderStatusOf(step, from)) {
    // Only the step's own node daemons speak for its machines.
    dprintfx(D_ALWAYS, "%s: %s is not a machine of step %s; its statuses are ignored.\n", msg_prefix,
             mname.c_str(), sid.c_str());
  } else {
    dprintfx(D_FULLDEBUG, "%s: Found corresponding ScheddStep for %s (dispatched at %s).\n",
             msg_prefix, sid.c_str(), when.c_str());
    ack = d->number_of_networks < 0 ? 99 : 1;
    dprintfx(D_PARALLEL, "QRN: %s: Step %s: send ack=%d to Startd %s%s\n", msg_prefix,
             sid.c_str(), ack, mname.c_str(), ack == 99 ? " asking for number_of_networks." : "");
  }

  // The rest of the record: the rolled-up usages.  A final status the
  // sender's machine has already (its answer was lost, or its window could
  // not be stored) was counted: it is only stored again.
  bool again = false;
  if (ack > 0) {
    UiLink<VnMachine>* c = nullptr;
    VnMachine* first = statusList.next(c);
    Status* first_status = first ? statusList.attribute(c) : nullptr;
    if (first_status && first_status->isTerminated()) {
      ss->Lock(kLabel);
      Status* own = stepaccess::statusOf(step, first);
      again = own && own->isTerminated() && own->state == first_status->state;
      ss->UnLock(kLabel);
    }
    if (step->oldest_vn_version < 220) {
      routeSkipRecord();
    } else if (again) {
      if (!routeRollupUsages()) ack = -1;
    } else if ((step->accting_bits & 3) && first_status && first_status->isTerminated()) {
      if (!routeRollupUsages()) {
        ack = -1;
      } else {
        // The machines' statuses are the step's: changed under its lock, as
        // the history and the forced endings read them under it.
        ss->Lock(kLabel);
        UiLink<VnMachine>* sc = nullptr;
        VnMachine* root = step->getFirstMachine(sc);
        bool expected = sameMachine(root, from);
        bool cache = false;
        if (!expected) {
          int n = step->fanout;
          if (n > ss->machineCount() - 1) n = ss->machineCount() - 1;
          for (int i = 1; i <= n && i < ss->machineCount(); ++i) {
            VnMachine* level1 = ss->machine_list ? ss->machine_list[i] : nullptr;
            dprintfx(D_DAEMON, "%s: Comparing level-1 machine %s with sender %s\n", msg_prefix,
                     stepaccess::machineName(level1).c_str(), mname.c_str());
            if (sameMachine(level1, from)) {
              expected = true;
              break;
            }
          }
          Status* own = stepaccess::statusOf(step, from);
          if (expected) {
            if (own) {
              own->failure_rollup = 0;
            } else {
              dprintfx(kRollup,
                       "%s: Machine status for %s was not found in step(%s); Discarding rollup from "
                       "expected status transaction\n",
                       msg_prefix, mname.c_str(), sid.c_str());
              expected = false;
              cache = true;
            }
          } else {
            cache = true;
          }
        }
        if (expected) {
          dprintfx(kRollup, "%s: Accumulating rollup usages received from %s\n", msg_prefix,
                   mname.c_str());
          if (!accumulateRollupUsages()) ack = -1;
        } else if (cache) {
          if (Status* own = stepaccess::statusOf(step, from)) {
            own->failure_rollup = 1;
            dprintfx(kRollup, "%s: Caching rollup usages received from %s\n", msg_prefix,
                     mname.c_str());
            ss->addFailureRollupEntry(from, *first_status, starterUsage, stepUsage);
          } else {
            dprintfx(kRollup,
                     "%s: Machine status for %s was not found in step(%s); Discarding rollup from "
                     "failure status transaction\n",
                     msg_prefix, mname.c_str(), sid.c_str());
          }
        }
        ss->UnLock(kLabel);
      }
    }
  }

  // Within a window an accepted report is answered once what it changed
  // is stored; otherwise before it is applied.
  const bool held = answerHeld(ack);
  if (!held && !answer(ack))
    dprintfx(D_ALWAYS, "%s: Error sending acknowledgement for step %s.\n", msg_prefix, sid.c_str());
  if (!held && ack == 99) receiveNumberOfNetworks();
  if (ack != 1 && ack != 99) {
    if (ss) ss->rel_stepRef(kLabel);
    dprintfx(D_TRACE, "@@@ HierarchicalStatusCmd Completed for stepid %s\n", sid.c_str());
    return;
  }

  RemovalOrder removal(sid);
  bool master_port = false;
  bool store_again = false;
  if (held) heldApply(true);
  ss->Lock(kLabel);
  UiLink<VnMachine>* c = nullptr;
  for (VnMachine* m = statusList.next(c); m; m = statusList.next(c)) {
    Status* rec = statusList.attribute(c);
    Status* stored = stepaccess::statusOf(step, m);
    if (!stored) {
      dprintfx(D_ALWAYS, "%s: ERROR: %s Cannot find status object for machine %s.\n", msg_prefix,
               sid.c_str(), m->name.c_str());
      removal.add(m->name);
      continue;
    }
    if (stored->isTerminated()) {
      dprintfx(D_ALWAYS, "%s: %s Status for machine %s is already terminated.\n", msg_prefix,
               sid.c_str(), m->name.c_str());
      // Still running there: ordered removed there.
      if (rec && !rec->isTerminated()) removal.add(m->name);
      store_again = store_again || (again && rec && rec->state == stored->state);
      continue;
    }
    if (!rec) {
      dprintfx(D_ALWAYS, "%s:%s Null Status is received for machine %s .\n", msg_prefix, sid.c_str(),
               m->name.c_str());
      continue;
    }
    dprintfx(D_DAEMON, "%s: Step %s receiving status %s from Startd on machine %s.\n", msg_prefix,
             sid.c_str(), rec->stateName(), m->name.c_str());
    if (fsmInvalid(step->state, stored->state, rec->state)) {
      dprintfx(D_ALWAYS,
               "%s: Cannot update step status. Current step status is %s, the step machine status "
               "is %s, received step machine status is %s.\n",
               msg_prefix, step->stateName(step->state), stored->stateName(), rec->stateName());
      dprintfx(D_ALWAYS, "%s: The received step status will be ignored.\n", msg_prefix);
      continue;
    }
    applyStatus(stored, *rec);
    if (rec->isTerminated())
      dprintfx(D_DAEMON, "[7AQ] %s: power = %10.2f, gips = %10.2f, gbs = %10.2f, cpi = %10.2f\n",
               msg_prefix, stored->power, stored->gips, stored->gbs, stored->cpi);
    d->jobStatusCommand(m, ss);
    if (rec->state == Status::STATE_READY && step->step_vars &&
        (step->step_vars->step_flags & StepVars::STEPVARS_FLAG_MPICHJOB))
      master_port = true;
  }
  if (master_port) sendMasterPort(ss);
  if (store_again && ss->step == step) d->storeStep(ss);
  ss->UnLock(kLabel);
  removal.send(dispatch_time);
  ss->rel_stepRef(kLabel);
  if (held) {
    heldApply(false);
    heldAnswer(ack);
  }
  dprintfx(D_TRACE, "@@@ HierarchicalStatusCmd Completed for stepid %s\n", sid.c_str());
}

}  // namespace schedd
