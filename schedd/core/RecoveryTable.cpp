// RecoveryTable: the settling table of steps reloaded after a restart.
#include "schedd/core/RecoveryTable.h"

namespace schedd {

namespace recovery {

// Maps numeric state codes to recovery decisions through pure switches that share no data and take
// no lock. A step's saved code gives its settling action and, through machineStateFor, the code
// that machineStateEffect turns into a queueing decision: StepRunning (3) gives VerifyJobStatus
// and MachRunning (4), which means SetAndQueue. Step and machine codes are numbered differently
// and both travel as plain int, so they must not be mixed: 8 is StepCompleted for a step but
// MachRemovePending for a machine.
SettleAction settleActionFor(int s) {
  switch (s) {
    case StepPending: case StepStarting: case StepRunning: case StepCompletePending:
    case StepRejectPending: case StepRemovePending: case StepVacatePending:
    case StepPreempted: case StepPreemptPending: case StepResumePending:
      return SettleAction::VerifyJobStatus;
    case StepCompleted: case StepRemoved:
      return SettleAction::RemoveNodeFiles;
    case StepMigratePending: return SettleAction::MigratePending;
    case StepMigrateRunning: return SettleAction::MigrateRunning;
    case StepMigratePaused: return SettleAction::MigratePaused;
    case StepMigrateTerminating: return SettleAction::MigrateTerminating;
    default: return SettleAction::Nothing;
  }
}

// The switch has no default, so a compiler that checks enum switches can point out a new action
// without a name.
const char* settleActionName(SettleAction a) {
  switch (a) {
    case SettleAction::Nothing: return "nothing";
    case SettleAction::VerifyJobStatus: return "verify job status";
    case SettleAction::RemoveNodeFiles: return "remove node files";
    case SettleAction::MigratePending: return "migrate pending";
    case SettleAction::MigrateRunning: return "migrate running";
    case SettleAction::MigratePaused: return "migrate paused";
    case SettleAction::MigrateTerminating: return "migrate terminating";
  }
  return "unknown";
}

// Endings still in progress count as running: StepRemovePending (6) gives MachRunning (4), not
// MachRemovePending (8).
int machineStateFor(int s) {
  switch (s) {
    case StepPending: return MachPending;
    case StepStarting: return MachReady;
    case StepRunning: case StepCompletePending: case StepRejectPending: case StepRemovePending:
    case StepVacatePending: case StepPreemptPending: case StepMigratePending:
    case StepMigrateRunning: case StepMigrateTerminating:
      return MachRunning;
    case StepCompleted: return MachCompleted;
    case StepRemoved: return MachRemoved;
    case StepPreempted: case StepResumePending: return MachPreempted;
    case StepMigratePaused: return MachMigratePaused;
    default: return MachIdle;
  }
}

MachineEffect machineStateEffect(int m) {
  switch (m) {
    case MachPending: case MachReady: case MachRunning: case MachCompletePending:
    case MachRejectPending: case MachRemovePending: case MachVacatePending:
    case MachMachineDown: case MachPreempted: case MachPreemptPending: case MachResumePending:
    case MachMigratePaused: case MachMigrateTerminating:
      return MachineEffect::SetAndQueue;
    case MachIdle: case MachCompleted: case MachRemoved:
      return MachineEffect::SetOnly;
    // No answer of machineStateFor lands here; only codes from elsewhere do, such as
    // MachSomeRunning (3) or a number outside the enum.
    default: return MachineEffect::Nothing;
  }
}

}  // namespace recovery

}  // namespace schedd
