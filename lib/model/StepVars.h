// StepVars: the options a step was submitted with (class, files, limits,
// checkpointing, notification, environment, flags).
// Input:  the submitted job; decoded with the step.
// Action: holds the values; clusterOption sets the scale-across flag.
//         Fresh variables: every limit unset (-1), no checkpointing, no
//         mail, the SMT state left as it is, the flag word KQ_ROTATE.
// Caveat: the step holds one reference.
#pragma once

#include "lib/model/Shape5D.h"
#include "lib/model/VnLimit.h"
#include "lib/model/FieldTable.h"

enum SMTRequiredState { SMT_OFF = 0, SMT_ON = 1, SMT_AS_IS = 2 };
VN_ENUM_RANGE_NS(SMTRequiredState, SMT_OFF, SMT_AS_IS)

class StepVars : public Context {
 public:
  enum hold_t { NO_HOLD = 0, USER_HOLD = 1, SYSTEM_HOLD = 2, USERSYS_HOLD = 3, REF_HOLD = 4 };
  VN_ENUM_RANGE(hold_t, NO_HOLD, REF_HOLD)
  enum notification_t {
    NOTIFY_ALWAYS = 0, NOTIFY_ERROR = 1, NOTIFY_START = 2, NOTIFY_NEVER = 3, NOTIFY_COMPLETE = 4,
    NOTIFY_REF = 5,
  };
  VN_ENUM_RANGE(notification_t, NOTIFY_ALWAYS, NOTIFY_REF)
  enum checkpoint_t {
    USER_INITIATED = 0, SYSTEM_INITIATED = 1, CHECKPOINT_NO = 2, CHECKPOINT_YES = 3, CHECKPOINT_REF = 4,
    CHECKPOINT_INTERVAL = 5,
  };
  enum stepvar_flag_bits {
    STEPVARS_FLAG_RESTART = 0x1,
    STEPVARS_FLAG_RESTART_FROM_CKPT = 0x2,
    STEPVARS_FLAG_RESTART_ON_SAME_NODES = 0x4,
    STEPVARS_FLAG_ENV_TO_ALL = 0x8,
    STEPVARS_FLAG_KQ_ROTATE = 0x10,
    STEPVARS_FLAG_COSCHEDULE = 0x20,
    STEPVARS_FLAG_MPICHJOB = 0x40,
    STEPVARS_FLAG_STRATALONJOB = 0x80,
    STEPVARS_FLAG_VEXALON_JOB = 0x100,
    STEPVARS_FLAG_SCALE_ACROSS = 0x200,
    STEPVARS_FLAG_DSTG_DEPENDENT = 0x400,
    STEPVARS_FLAG_STAGE_IN_STEP = 0x800,
    STEPVARS_FLAG_STAGE_OUT_STEP = 0x1000,
    STEPVARS_FLAG_DISTRIBUTE = 0x2000,
    STEPVARS_FLAG_ONCE_VACATED = 0x4000,
    STEPVARS_FLAG_PENDING_MACHFAILURE = 0x8000,
  };

  int checkpoint = CHECKPOINT_NO;
  string ckpt_dir, iwd, energy_tag;
  int energy_saving = 0, max_degradation = 0, wall_clock_adjust = 0;
  hold_t hold_type = NO_HOLD;
  notification_t notification = NOTIFY_NEVER;
  string notify_user, cluster_option;
  Vector<string> environment{0, 5};
  int step_flags = STEPVARS_FLAG_KQ_ROTATE;
  SMTRequiredState smt_required = SMT_AS_IS;
  int kq_size = 0;
  string kq_block;
  Shape5D kq_shape;  // the block shape asked for
  // Data staging: the stage-in step this step depends on, and the wait
  // status its stage-in ended with.
  string dstg_dependency;
  int dstg_in_exit_status = 0;

  // The limits the kernel enforces per process.
  ProcessLimit core_limit{VnLimit::LIMIT_CORE}, cpu_limit{VnLimit::LIMIT_CPU};
  ProcessLimit data_limit{VnLimit::LIMIT_DATA}, as_limit{VnLimit::LIMIT_AS};
  ProcessLimit nproc_limit{VnLimit::LIMIT_NPROC}, memlock_limit{VnLimit::LIMIT_MEMLOCK};
  ProcessLimit locks_limit{VnLimit::LIMIT_LOCKS}, nofile_limit{VnLimit::LIMIT_NOFILE};
  ProcessLimit file_limit{VnLimit::LIMIT_FILE}, rss_limit{VnLimit::LIMIT_RSS};
  ProcessLimit stack_limit{VnLimit::LIMIT_STACK};
  // The limits the daemons enforce.
  VnLimit ckpt_time_limit{VnLimit::LIMIT_CKPT_TIME};
  VnLimit task_cpu_limit{VnLimit::LIMIT_TASK_CPU};
  VnLimit wall_clock_limit{VnLimit::LIMIT_WALL_CLOCK};           // the current limit
  VnLimit original_wall_clock_limit{VnLimit::LIMIT_WALL_CLOCK};  // the limit as first given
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
      Field<VN_VarStepVarsWallClockLimit, &StepVars::wall_clock_limit>,
      Field<VN_VarStepVarsHoldType, &StepVars::hold_type>,
      Field<VN_VarStepVarsNotification, &StepVars::notification>,
      Field<VN_VarStepVarsNotifyUser, &StepVars::notify_user>,
      Field<VN_VarStepVarsClusterOption, &StepVars::cluster_option>,
      Field<VN_VarStepVarsEnvironment, &StepVars::environment>, Field<VN_VarStepVarsFlags, &StepVars::step_flags>,
      Field<VN_VarStepVarsJobClass, &StepVars::job_class>, Field<VN_VarStepVarsAccount, &StepVars::account>,
      Field<VN_VarStepVarsComment, &StepVars::comment>, Field<VN_VarStepVarsInput, &StepVars::input>,
      Field<VN_VarStepVarsOutput, &StepVars::output>, Field<VN_VarStepVarsError, &StepVars::error>,
      Field<VN_VarStepVarsShell, &StepVars::shell>, Field<VN_VarStepVarsGroup, &StepVars::group>,
      Field<VN_VarStepVarsStartDate, &StepVars::start_date>,
      Field<VN_VarStepVarsSmtRequired, &StepVars::smt_required>, Field<VN_VarStepVarsKqSize, &StepVars::kq_size>,
      Field<VN_VarStepVarsKqBlock, &StepVars::kq_block>, Field<VN_VarStepVarsCoreLimit, &StepVars::core_limit>,
      Field<VN_VarStepVarsCpuLimit, &StepVars::cpu_limit>, Field<VN_VarStepVarsDataLimit, &StepVars::data_limit>,
      Field<VN_VarStepVarsAsLimit, &StepVars::as_limit>, Field<VN_VarStepVarsNprocLimit, &StepVars::nproc_limit>,
      Field<VN_VarStepVarsMemlockLimit, &StepVars::memlock_limit>,
      Field<VN_VarStepVarsLocksLimit, &StepVars::locks_limit>,
      Field<VN_VarStepVarsNofileLimit, &StepVars::nofile_limit>,
      Field<VN_VarStepVarsFileLimit, &StepVars::file_limit>, Field<VN_VarStepVarsRssLimit, &StepVars::rss_limit>,
      Field<VN_VarStepVarsStackLimit, &StepVars::stack_limit>,
      Field<VN_VarStepVarsCkptTimeLimit, &StepVars::ckpt_time_limit>,
      Field<VN_VarStepVarsTaskCpuLimit, &StepVars::task_cpu_limit>,
      Field<VN_VarStepVarsOriginalWallClockLimit, &StepVars::original_wall_clock_limit>,
      Field<VN_VarStepVarsDstgDependency, &StepVars::dstg_dependency>,
      Field<VN_VarStepVarsDstgInExitStatus, &StepVars::dstg_in_exit_status>,
      Field<VN_VarStepVarsKqShape, &StepVars::kq_shape>>;
  // The environment's values are the owner's: a stream that hides private
  // values leaves them out.
  // A step that asks for no block shape sends none.
  bool routeField(int spec, VnStream& s) {
    if (spec == VN_VarStepVarsKqShape)
      return kq_shape.node_count != 0 || kq_shape.midplane_size.size() || kq_shape.connectivity.size() ||
             kq_shape.node_size.size();
    return spec != VN_VarStepVarsEnvironment || !s.privateHidden();
  }

  VN_ROUTABLE(StepVars, Context, VN_StepVarsType)
};
