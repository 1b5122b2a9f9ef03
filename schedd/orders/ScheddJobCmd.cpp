// ScheddJobCmd: what a job command that failed on some machines does.
//
//   RmStartdFiles 17, JobPreempt 95, JobResume 96, HierarchicalRemoveStep
//   161, SignalJob 219: a trace only.
//   KillJob 53: a machine that could not be reached or lost the step is
//   forced to STATE_REMOVED (through the state machine, on a thread).
//   VerifyJob 55, VacateJob 56: a command of an older dispatch (its dispatch
//   time differs from the step's) changes nothing; otherwise a machine that
//   lost the step (verify) has its verification given up, and one that
//   could not be reached or lost it (vacate) is applied as STATE_VACATED.
//   CompleteJob 89: such a machine is applied as STATE_COMPLETED.
//   A kill, vacate or complete that a machine took and never answered
//   (delivery timed out, the node daemon stopped or hung) is delivered
//   again to the machines it timed out on, while its budget lasts and the
//   machine has not ended the step meanwhile; after the last delivery
//   those machines are handled as unreachable, so the step leaves its
//   pending state and the central manager hears the ending.
//   Every applied status runs through the state machine, so the step moves
//   on (to idle, removed or completed) without the machine's answer.
//   MigrateReady 253, MigrateHierarchicalUpdate 254: the step is vacated
//   (once per report).  MigrateStarting 255: once per report, logged.
#include "schedd/orders/ScheddJobCmd.h"

#include <ctime>

#include "lib/trans/AllCommands.h"
#include "lib/log/dprintfx.h"
#include "schedd/core/RecoveryTable.h"
#include "schedd/core/ScheddMachine.h"
#include "schedd/core/ScheddStep.h"
#include "schedd/core/StepAccess.h"
#include "schedd/core/VxDaemon.h"
#include "schedd/core/VxStep.h"
#include "schedd/core/TimeText.h"

namespace schedd {

namespace {
// The machine's status as if it had reported `state`, through the state
// machine (the step's lock is held).
void applyStatus(VxDaemon* d, ScheddStep* ss, VnMachine* vm, Status* st, Status::state_code state) {
  st->setState(state);
  d->jobStatusCommand(vm, ss);
}
}  // namespace

void ScheddJobCmd::reportFailure() {
  VxDaemon* d = VxDaemon::theVxDaemon;
  ScheddStep* ss = d ? d->findStep(step_id, "HierarchicalJobStartFailed") : nullptr;
  if (!ss) {
    dprintfx(D_ALWAYS, "H_FAILURE: The schedd Step is not found for the step (%s).\n", step_id.c_str());
    return;
  }
  bool vacated = false, aborted = false;
  string name, text;
  int code = 0;
  const bool retried = command == KillJobCmd || command == VacateJobCmd || command == CompleteJobCmd;
  const bool budget_left = attempt < kTimedOutRetries;
  Vector<string> again(0, 5);
  for (int i = 0; getErrorMachine(i, name, code); ++i) {
    Machine* m = Machine::get_machine(name);
    if (!m) {
      dprintfx(D_ALWAYS, "H_FAILURE:The Machine object for machine(%s) is NOT found.\n", name.c_str());
      continue;
    }
    hicErrorString(code, text);
    dprintfx(D_ALWAYS,
             "H_FAILURE:The Hierarchical communication failed on node %s for step %s with error %s.Error code(%d)\n",
             name.c_str(), step_id.c_str(), text.c_str(), code);
    ss->Lock("ScheddJobCmd::reportFailure");
    VxStep* step = ss->step;
    VnMachine* vm = dynamic_cast<VnMachine*>(m);
    Status* st = step && vm ? stepaccess::statusOf(step, vm) : nullptr;
    bool lost = (code & (HIC_COMM_ERROR | HIC_STEP_NOT_FOUND)) != 0;
    const char* sid = step_id.c_str();
    if (retried && !lost && (code & HIC_DELIVERY_TIMEOUT)) {
      const bool same_dispatch = dispatch_time == 0 || !step || dispatch_time == step->dispatch_time;
      if (!st || st->isTerminated() || !same_dispatch) {
        // Ended meanwhile, or an order of an older dispatch: nothing to wait for.
      } else if (budget_left) {
        dprintfx(D_ALWAYS, "H_FAILURE: %s for step %s timed out at machine (%s); sending it again (%d of %d).\n",
                 transaction_name(command), sid, name.c_str(), attempt + 1, kTimedOutRetries);
        again[again.size()] = name;
      } else {
        dprintfx(D_ALWAYS,
                 "H_FAILURE: %s for step %s timed out at machine (%s) %d times; the machine is taken as "
                 "unreachable.\n",
                 transaction_name(command), sid, name.c_str(), attempt + 1);
        lost = true;
      }
    }
    switch (command) {
      case RmStartdFilesTx:
        dprintfx(D_HIERARCHY, "H_FAILURE: RmStartdFiles for for step %s at machine (%s).\n", sid, name.c_str());
        break;
      case KillJobCmd:
        if (lost && vm) d->forceRemoveByMachine(ss, vm);
        dprintfx(D_HIERARCHY, "H_FAILURE: Remove failed for step %s at machine (%s).\n", sid, name.c_str());
        break;
      case VerifyJobCmd:
      case VacateJobCmd: {
        const char* what = command == VerifyJobCmd ? "Verify" : "Vacate";
        int step_time = step ? step->dispatch_time : 0;
        if (dispatch_time != 0 && dispatch_time != step_time) {
          dprintfx(D_HIERARCHY,
                   "H_FAILURE: %s (dispatched at %s) does not match the step dispatch time(%s) for step (%s).\n",
                   what, localTimeText(dispatch_time).c_str(), localTimeText(step_time).c_str(), sid);
        } else if (command == VerifyJobCmd) {
          if (code & HIC_STEP_NOT_FOUND) {
            for (int k = 0; k < ss->machineCount(); ++k)
              if (ss->machine_list && ss->machine_list[k] == vm) {
                d->noVerification(ss, k);
                break;
              }
          }
        } else if (lost) {
          if (!st)
            dprintfx(D_ALWAYS, "H_FAILURE: Status requested for machine %s not allocated to step %s.\n",
                     name.c_str(), sid);
          else if (!st->isTerminated())
            applyStatus(d, ss, vm, st, Status::STATE_VACATED);
        }
        dprintfx(D_HIERARCHY, "H_FAILURE: %s (dispatched at %s) failed for step %s at machine (%s).\n", what,
                 localTimeText(dispatch_time).c_str(), sid, name.c_str());
        break;
      }
      case CompleteJobCmd:
        if (lost) {
          if (!st)
            dprintfx(D_ALWAYS, "H_FAILURE: Status requested for machine %s not allocated to step %s.\n",
                     name.c_str(), sid);
          else if (!st->isTerminated())
            applyStatus(d, ss, vm, st, Status::STATE_COMPLETED);
        }
        dprintfx(D_HIERARCHY, "H_FAILURE: Complete failed for step %s at machine (%s).\n", sid, name.c_str());
        break;
      case JobPreemptCmd:
        dprintfx(D_HIERARCHY, "H_FAILURE: JobPreemptCmd for for step %s at machine (%s).\n", sid, name.c_str());
        break;
      case JobResumeCmd:
        dprintfx(D_HIERARCHY, "H_FAILURE: JobResumeCmd for for step %s at machine (%s).\n", sid, name.c_str());
        break;
      case HierarchicalRemoveStepCmd:
        dprintfx(D_HIERARCHY, "H_FAILURE: HierarchicalRemoveStepCmd for for step %s at machine (%s).\n", sid,
                 name.c_str());
        break;
      case SignalJobCmd:
        dprintfx(D_HIERARCHY, "H_FAILURE: SignalJobCmd for for step %s at machine (%s).\n", sid, name.c_str());
        break;
      case MigrateReadyJobCmd:
      case MigrateHierarchicalUpdateCmd:
        dprintfx(D_ALWAYS,
                 "H_FAILURE: MigrateReadyJobCmd for for step %s at machine (%s). The job step will be vacated.\n",
                 sid, name.c_str());
        if (!vacated) d->vacateStep(ss, nullptr);
        vacated = true;
        break;
      case MigrateStartingJobCmd:
        dprintfx(D_ALWAYS,
                 "H_FAILURE: MigrateStartingJobCmd for for step %s at machine (%s). Migration will be aborted.\n",
                 sid, name.c_str());
        if (!aborted && ss->step && ss->step->migrating == 1) {
          VxStep* step = ss->step;
          step->migrate_ss = ss;
          if (step->abortMigration() > 0) d->requeueStep(ss, Step::STATE_MIGRATE_TERMINATING);
          else step->handleMigrateTerminate(ss);
          d->storeCompleteStepStatus(step, step->state);
        }
        aborted = true;
        break;
      default:
        dprintfx(D_HIERARCHY, "H_FAILURE: received unknown command code for step %s from machine (%s).\n", sid,
                 name.c_str());
        break;
    }
    ss->UnLock("ScheddJobCmd::reportFailure");
  }
  // One order per machine: in a shared tree the machine that timed out
  // would take the others' deliveries down with it again.
  for (int i = 0; i < again.size(); ++i) {
    Vector<string> one(0, 1);
    one[0] = again[i];
    int sig = signal;
    d->resendHierJobCmd(step_id, command, one, static_cast<time_t>(dispatch_time), signal_flag ? &sig : nullptr,
                        attempt + 1);
  }
  ss->rel_stepRef("ScheddJobCmd::reportFailure");
}

}  // namespace schedd
