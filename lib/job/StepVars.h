// StepVars: the options a step was submitted with (class, files, limits,
// checkpointing, notification, environment, flags).
// Input:  the submitted job; decoded with the step.
// Action: holds the values; clusterOption sets the scale-across flag.
// Caveat: the step holds one reference.
#pragma once

#include "platform/vnrapi/model/FieldTable.h"

// Keeps one step's submit options as public members whose defaults stand until something
// overwrites them. Fields pairs an id with a pointer to each data member declared here, so a new
// option needs both a member and a row. The rows point at the members themselves, so a value
// stored through one does not pass through clusterOption; the scale-across bit then comes from the
// step_flags row.
class StepVars : public Context {
 public:
  // The values are alternatives, not bits: no name stands for a user hold and a system hold
  // together.
  enum hold_t { NO_HOLD = 0, USER_HOLD = 1, SYSTEM_HOLD = 2 };
  // The numbers give no ranking. Zero means NOTIFY_ALWAYS, while a new object starts with
  // NOTIFY_COMPLETE.
  enum notification_t {
    NOTIFY_ALWAYS = 0, NOTIFY_ERROR = 1, NOTIFY_START = 2, NOTIFY_NEVER = 3, NOTIFY_COMPLETE = 4,
    NOTIFY_REF = 5,
  };
  // Both values are nonzero, so compare checkpoint with a name; a plain truth test would take
  // CHECKPOINT_NO for yes.
  enum { CHECKPOINT_YES = 1, CHECKPOINT_NO = 2 };
  // Each name is a single bit of step_flags, so set and clear them one by one. With 0x201 stored,
  // clearing STEPVARS_FLAG_SCALE_ACROSS leaves 0x1, the restart bit.
  enum step_flag_bits {
    STEPVARS_FLAG_RESTART = 0x1,
    STEPVARS_FLAG_RESTART_FROM_CKPT = 0x2,
    STEPVARS_FLAG_COSCHEDULE = 0x20,
    STEPVARS_FLAG_MPICHJOB = 0x40,
    STEPVARS_FLAG_VEXALON_JOB = 0x100,
    STEPVARS_FLAG_SCALE_ACROSS = 0x200,
    STEPVARS_FLAG_DISTRIBUTE = 0x2000,
    STEPVARS_FLAG_ONCE_VACATED = 0x4000,
    STEPVARS_FLAG_PENDING_MACHFAILURE = 0x8000,
    STEPVARS_FLAG_STAGE_IN_STEP = 0x10000,
    STEPVARS_FLAG_STAGE_OUT_STEP = 0x20000,
  };

  int checkpoint = CHECKPOINT_NO;
  string ckpt_dir, iwd, energy_tag;
  int energy_saving = 0, max_degradation = 0, wall_clock_adjust = 0;
  // Both limits start at -1, which keeps an unset limit apart from a limit of 0.
  long wall_clock_hard = -1, wall_clock_soft = -1;
  hold_t hold_type = NO_HOLD;
  notification_t notification = NOTIFY_COMPLETE;
  string notify_user, cluster_option;
  Vector<string> environment{0, 5};
  int step_flags = 0;
  string job_class, account, comment, input, output, error, shell, group;
  int start_date = 0;

  // Stores the option; "scale_across" in any case of letters sets
  // STEPVARS_FLAG_SCALE_ACROSS, any other text clears it.
  void clusterOption(const string& text);

  using Fields = FieldTable<
      Field<VN_VarStepVarsCheckpoint, &StepVars::checkpoint>, Field<VN_VarStepVarsCkptDir, &StepVars::ckpt_dir>,
      Field<VN_VarStepVarsIwd, &StepVars::iwd>, Field<VN_VarStepVarsEnergyTag, &StepVars::energy_tag>,
      Field<VN_VarStepVarsEnergySaving, &StepVars::energy_saving>,
      Field<VN_VarStepVarsMaxDegradation, &StepVars::max_degradation>,
      Field<VN_VarStepVarsWallClockAdjust, &StepVars::wall_clock_adjust>,
      Field<VN_VarStepVarsWallClockHard, &StepVars::wall_clock_hard>,
      Field<VN_VarStepVarsWallClockSoft, &StepVars::wall_clock_soft>,
      Field<VN_VarStepVarsHoldType, &StepVars::hold_type>,
      Field<VN_VarStepVarsNotification, &StepVars::notification>,
      Field<VN_VarStepVarsNotifyUser, &StepVars::notify_user>,
      Field<VN_VarStepVarsClusterOption, &StepVars::cluster_option>,
      Field<VN_VarStepVarsEnvironment, &StepVars::environment>, Field<VN_VarStepVarsFlags, &StepVars::step_flags>,
      Field<VN_VarStepVarsJobClass, &StepVars::job_class>, Field<VN_VarStepVarsAccount, &StepVars::account>,
      Field<VN_VarStepVarsComment, &StepVars::comment>, Field<VN_VarStepVarsInput, &StepVars::input>,
      Field<VN_VarStepVarsOutput, &StepVars::output>, Field<VN_VarStepVarsError, &StepVars::error>,
      Field<VN_VarStepVarsShell, &StepVars::shell>, Field<VN_VarStepVarsGroup, &StepVars::group>,
      Field<VN_VarStepVarsStartDate, &StepVars::start_date>>;
  VN_ROUTABLE(StepVars, Context, VN_StepVarsType)
};
