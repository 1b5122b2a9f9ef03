// The settling table of reloaded steps and the machine-state tables.
#include <gtest/gtest.h>

#include "schedd/core/RecoveryTable.h"

using namespace schedd;

using namespace recovery;

// Each row gives one step state's two answers, which come from separate functions. In the table,
// action Nothing goes with MachIdle on each of its rows, while VerifyJobStatus spans several
// machine states. A preempt or resume under way keeps the machine state it leaves:
// StepPreemptPending still gives MachRunning, StepResumePending still MachPreempted.
TEST(RecoveryTable, EveryStepStateSettlesAsTheTableSays) {
  struct Case {
    int state;
    SettleAction action;
    int machine;
  } cases[] = {
      {StepIdle, SettleAction::Nothing, MachIdle},
      {StepPending, SettleAction::VerifyJobStatus, MachPending},
      {StepStarting, SettleAction::VerifyJobStatus, MachReady},
      {StepRunning, SettleAction::VerifyJobStatus, MachRunning},
      {StepCompletePending, SettleAction::VerifyJobStatus, MachRunning},
      {StepRejectPending, SettleAction::VerifyJobStatus, MachRunning},
      {StepRemovePending, SettleAction::VerifyJobStatus, MachRunning},
      {StepVacatePending, SettleAction::VerifyJobStatus, MachRunning},
      {StepCompleted, SettleAction::RemoveNodeFiles, MachCompleted},
      {StepRejected, SettleAction::Nothing, MachIdle},
      {StepRemoved, SettleAction::RemoveNodeFiles, MachRemoved},
      {StepVacated, SettleAction::Nothing, MachIdle},
      {StepCanceled, SettleAction::Nothing, MachIdle},
      {StepNotRun, SettleAction::Nothing, MachIdle},
      {StepTerminated, SettleAction::Nothing, MachIdle},
      {StepUnexpanded, SettleAction::Nothing, MachIdle},
      {StepSubmissionErr, SettleAction::Nothing, MachIdle},
      {StepHold, SettleAction::Nothing, MachIdle},
      {StepDeferred, SettleAction::Nothing, MachIdle},
      {StepNotQueued, SettleAction::Nothing, MachIdle},
      {StepPreempted, SettleAction::VerifyJobStatus, MachPreempted},
      {StepPreemptPending, SettleAction::VerifyJobStatus, MachRunning},
      {StepResumePending, SettleAction::VerifyJobStatus, MachPreempted},
      {StepMigratePending, SettleAction::MigratePending, MachRunning},
      {StepMigrateRunning, SettleAction::MigrateRunning, MachRunning},
      {StepMigratePaused, SettleAction::MigratePaused, MachMigratePaused},
      {StepMigrateTerminating, SettleAction::MigrateTerminating, MachRunning},
  };
  // Fails when a row is dropped or added without changing the count; it does not notice a state
  // listed twice in place of another.
  ASSERT_EQ(std::size(cases), 27u);
  for (const auto& c : cases) {
    // EXPECT lets the loop go on after a mismatch, so one run shows all the wrong rows, each named
    // by its state number.
    EXPECT_EQ(settleActionFor(c.state), c.action) << "step state " << c.state;
    EXPECT_EQ(machineStateFor(c.state), c.machine) << "step state " << c.state;
  }
}

// Walks the machine states by raw number, so renumbering them breaks this test even if the names
// still match.
TEST(RecoveryTable, MachineStatesQueueSetOrLeaveTheStep) {
  std::vector<int> queued = {1, 2, 4, 6, 7, 8, 10, 14, 18, 19, 20, 23, 24};
  // Numbers in neither list must give Nothing: 3, 5, 9, 12, 15, 16, 17, 21 and 22.
  std::vector<int> setOnly = {0, 11, 13};
  for (int m = 0; m <= 24; ++m) {
    MachineEffect want = MachineEffect::Nothing;
    if (std::find(queued.begin(), queued.end(), m) != queued.end()) want = MachineEffect::SetAndQueue;
    // Checked second, so a number put in both lists would expect SetOnly; keep the lists disjoint.
    // For 11 only this test matches, for 3 neither does.
    if (std::find(setOnly.begin(), setOnly.end(), m) != setOnly.end()) want = MachineEffect::SetOnly;
    EXPECT_EQ(machineStateEffect(m), want) << "machine state " << m;
  }
}
