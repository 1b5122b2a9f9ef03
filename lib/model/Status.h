// Status: the status of one step on one of its machines.
// Input:  made in STATE_IDLE with everything zero; changed by the node
//         daemon and the starter, decoded by the job-queue daemon.
// Action: holds the machine's state, completion code, start time, messages
//         with their level, energy figures and the two usage records.
// Caveat: the self-describing form serves peers below 220, the fast path
//         (fixed order) the others.
#pragma once

#include "lib/model/Rusage.h"
#include "lib/model/Vector.h"

class Status : public Context {
 public:
  enum state_code {
    STATE_IDLE = 0, STATE_PENDING = 1, STATE_READY = 2, STATE_SOME_RUNNING = 3, STATE_RUNNING = 4,
    STATE_SUSPENDED = 5, STATE_COMPLETE_PENDING = 6, STATE_REJECT_PENDING = 7,
    STATE_REMOVE_PENDING = 8, UNUSED_STATE_0 = 9, STATE_VACATE_PENDING = 10, STATE_COMPLETED = 11,
    STATE_REJECTED = 12, STATE_REMOVED = 13, STATE_MACHINE_DOWN = 14, STATE_VACATED = 15,
    STATE_CANCELED = 16, STATE_UNINITIALIZED = 17, STATE_PREEMPTED = 18, STATE_PREEMPT_PENDING = 19,
    STATE_RESUME_PENDING = 20, STATE_MIGRATE_PENDING = 21, STATE_MIGRATE_RUNNING = 22,
    STATE_MIGRATE_PAUSED = 23, STATE_MIGRATE_TERMINATING = 24,
  };
  enum msg_level_code { MSG_NONE = 0, MSG_INFO = 1, MSG_ERROR = 2 };
  VN_ENUM_RANGE(state_code, STATE_IDLE, STATE_MIGRATE_TERMINATING)
  VN_ENUM_RANGE(msg_level_code, MSG_NONE, MSG_ERROR)

  Status() = default;
  ~Status() override = default;

  state_code state = STATE_IDLE;
  state_code prev_state = STATE_IDLE;
  int completion_code = 0;
  int start_time = 0;
  Vector<string> messages{0, 5};
  msg_level_code msg_level = MSG_NONE;
  int failure_rollup = 0;
  double power = 0, gips = 0, gbs = 0, cpi = 0;
  double prev_power = 0, prev_gips = 0, prev_gbs = 0, prev_cpi = 0;
  Rusage step_rusage;
  Rusage starter_rusage;
  int smt_state = 0;
  string machine_name;  // the machine this status is of

  // Moves to `code`, keeping the state before in prev_state.
  void setState(state_code code) {
    prev_state = state;
    state = code;
  }
  static const char* stateName(int code);
  const char* stateName() const { return stateName(state); }
  // A status after which the machine does nothing more for the step.
  int isTerminated() const;
  void setMessage(const string& text, msg_level_code level);
  // Takes a newer report of the same machine: its state (the present one
  // moves to prev_state), completion code, start time, messages, energy
  // figures, usages and SMT state; the machine name and the failure-rollup
  // mark stay.
  void update(const Status& received);

  int routeFastPath(VnStream& s) override;

  using Fields = FieldTable<
      Field<VN_VarStatusState, &Status::state>, Field<VN_VarStatusPrevState, &Status::prev_state>,
      Field<VN_VarStatusCompletionCode, &Status::completion_code>,
      Field<VN_VarStatusStartTime, &Status::start_time>, Field<VN_VarStatusMessages, &Status::messages>,
      Field<VN_VarStatusMsgLevel, &Status::msg_level>,
      Field<VN_VarStatusFailureRollup, &Status::failure_rollup>, Field<VN_VarStatusPower, &Status::power>,
      Field<VN_VarStatusGips, &Status::gips>, Field<VN_VarStatusGbs, &Status::gbs>,
      Field<VN_VarStatusCpi, &Status::cpi>, Field<VN_VarStatusPrevPower, &Status::prev_power>,
      Field<VN_VarStatusPrevGips, &Status::prev_gips>, Field<VN_VarStatusPrevGbs, &Status::prev_gbs>,
      Field<VN_VarStatusPrevCpi, &Status::prev_cpi>, Field<VN_VarStatusStepRusage, &Status::step_rusage>,
      Field<VN_VarStatusStarterRusage, &Status::starter_rusage>,
      Field<VN_VarStatusSmtState, &Status::smt_state>,
      Field<VN_VarStatusMachineName, &Status::machine_name>>;
  VN_ROUTABLE(Status, Context, VN_StatusType)
};
