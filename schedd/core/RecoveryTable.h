// RecoveryTable: how a step read back from the job queue after a restart is
// settled, and which machine state its machines start from.
// Input:  a step's saved state (the values of Step::state_code) or a machine
//         state (Status::state_code).
// Action: settleActionFor gives the action doScanQueueJob takes for the
//         step's saved state; machineStateFor gives the machine state that
//         VxStep::establishMachineState answers; machineStateEffect tells what
//         ScheddStep::enqueueStep does with a machine state.
// Caveat: for step states without a machine state of their own the answer is
//         STATE_IDLE (0): the restart code applies it only to machines whose
//         status is still idle, so they stay idle.
#pragma once

namespace schedd {

namespace recovery {

// Step::state_code values.
enum StepState {
  StepIdle = 0, StepPending = 1, StepStarting = 2, StepRunning = 3, StepCompletePending = 4,
  StepRejectPending = 5, StepRemovePending = 6, StepVacatePending = 7, StepCompleted = 8,
  StepRejected = 9, StepRemoved = 10, StepVacated = 11, StepCanceled = 12, StepNotRun = 13,
  StepTerminated = 14, StepUnexpanded = 15, StepSubmissionErr = 16, StepHold = 17,
  StepDeferred = 18, StepNotQueued = 19, StepPreempted = 20, StepPreemptPending = 21,
  StepResumePending = 22, StepMigratePending = 23, StepMigrateRunning = 24,
  StepMigratePaused = 25, StepMigrateTerminating = 26,
};

// Status::state_code values.
enum MachineState {
  MachIdle = 0, MachPending = 1, MachReady = 2, MachSomeRunning = 3, MachRunning = 4,
  MachSuspended = 5, MachCompletePending = 6, MachRejectPending = 7, MachRemovePending = 8,
  MachUnused0 = 9, MachVacatePending = 10, MachCompleted = 11, MachRejected = 12,
  MachRemoved = 13, MachMachineDown = 14, MachVacated = 15, MachCanceled = 16,
  MachUninitialized = 17, MachPreempted = 18, MachPreemptPending = 19, MachResumePending = 20,
  MachMigratePending = 21, MachMigrateRunning = 22, MachMigratePaused = 23,
  MachMigrateTerminating = 24,
};

enum class SettleAction {
  Nothing,              // idle, held, ended and every other state
  VerifyJobStatus,      // confirm the state with the central manager or the nodes
  RemoveNodeFiles,      // completed or removed: the nodes remove the step's files
  MigratePending,       // as MigrateRunning when migration statuses exist, else ended
  MigrateRunning,       // ask where the migration stands, then verify
  MigratePaused,        // verify, abort the migration, verify again
  MigrateTerminating,   // abort the migration, then verify
};

SettleAction settleActionFor(int stepState);
const char* settleActionName(SettleAction a);

// The machine state of a reloaded step's machines (STATE_IDLE where the step
// state gives none).
int machineStateFor(int stepState);

enum class MachineEffect {
  SetAndQueue,  // status set and the step queued on the machine
  SetOnly,      // status set, the step not queued on the machine
  Nothing,      // nothing changes
};
MachineEffect machineStateEffect(int machineState);

}  // namespace recovery

}  // namespace schedd
