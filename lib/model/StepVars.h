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
#include "lib/model/SideBlock.h"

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
  // Where a checkpointable step's execute folder was named.
  enum ckpt_dir_source_t { NOT_SET = 0, FROM_CONFIG = 1, FROM_JOB = 2 };
  VN_ENUM_RANGE(ckpt_dir_source_t, NOT_SET, FROM_JOB)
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
  string iwd;
  hold_t hold_type = NO_HOLD;
  notification_t notification = NOTIFY_NEVER;
  string notify_user;
  Vector<string> environment{0, 5};
  int step_flags = STEPVARS_FLAG_KQ_ROTATE;
  SMTRequiredState smt_required = SMT_AS_IS;
  VnLimit wall_clock_limit{VnLimit::LIMIT_WALL_CLOCK};           // the current limit
  VnLimit original_wall_clock_limit{VnLimit::LIMIT_WALL_CLOCK};  // the limit as first given
  string job_class, account, input, output, error, shell, group;
  int start_date = 0;

  // The options most steps leave at their defaults: read through name(),
  // written through name_w(), kept in a block made on the first write.
  struct SideFields {
    string ckpt_dir, energy_tag, cluster_option, comment;
    // The folder a checkpointable step runs its executable from, and where
    // it was named.
    string ckpt_execute_dir;
    ckpt_dir_source_t ckpt_execute_dir_source = NOT_SET;
    int energy_saving = 0, max_degradation = 0, wall_clock_adjust = 0;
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
  };
  SideBlock<SideFields> side_;
  VN_SIDE_FIELD(ckpt_dir)
  VN_SIDE_FIELD(ckpt_execute_dir)
  VN_SIDE_FIELD(ckpt_execute_dir_source)
  VN_SIDE_FIELD(energy_tag)
  VN_SIDE_FIELD(cluster_option)
  VN_SIDE_FIELD(comment)
  VN_SIDE_FIELD(energy_saving)
  VN_SIDE_FIELD(max_degradation)
  VN_SIDE_FIELD(wall_clock_adjust)
  VN_SIDE_FIELD(kq_size)
  VN_SIDE_FIELD(kq_block)
  VN_SIDE_FIELD(kq_shape)
  VN_SIDE_FIELD(dstg_dependency)
  VN_SIDE_FIELD(dstg_in_exit_status)
  VN_SIDE_FIELD(core_limit)
  VN_SIDE_FIELD(cpu_limit)
  VN_SIDE_FIELD(data_limit)
  VN_SIDE_FIELD(as_limit)
  VN_SIDE_FIELD(nproc_limit)
  VN_SIDE_FIELD(memlock_limit)
  VN_SIDE_FIELD(locks_limit)
  VN_SIDE_FIELD(nofile_limit)
  VN_SIDE_FIELD(file_limit)
  VN_SIDE_FIELD(rss_limit)
  VN_SIDE_FIELD(stack_limit)
  VN_SIDE_FIELD(ckpt_time_limit)
  VN_SIDE_FIELD(task_cpu_limit)

  // Stores the option; "scale_across" in any case of letters sets
  // STEPVARS_FLAG_SCALE_ACROSS, any other text clears it.
  void clusterOption(const string& text);

  using Fields = FieldTable<
      Field<VN_VarStepVarsCheckpoint, &StepVars::checkpoint>, SideField<VN_VarStepVarsCkptDir, &StepVars::SideFields::ckpt_dir>,
      Field<VN_VarStepVarsIwd, &StepVars::iwd>, SideField<VN_VarStepVarsEnergyTag, &StepVars::SideFields::energy_tag>,
      SideField<VN_VarStepVarsEnergySaving, &StepVars::SideFields::energy_saving>,
      SideField<VN_VarStepVarsMaxDegradation, &StepVars::SideFields::max_degradation>,
      SideField<VN_VarStepVarsWallClockAdjust, &StepVars::SideFields::wall_clock_adjust>,
      Field<VN_VarStepVarsWallClockLimit, &StepVars::wall_clock_limit>,
      Field<VN_VarStepVarsHoldType, &StepVars::hold_type>,
      Field<VN_VarStepVarsNotification, &StepVars::notification>,
      Field<VN_VarStepVarsNotifyUser, &StepVars::notify_user>,
      SideField<VN_VarStepVarsClusterOption, &StepVars::SideFields::cluster_option>,
      Field<VN_VarStepVarsEnvironment, &StepVars::environment>, Field<VN_VarStepVarsFlags, &StepVars::step_flags>,
      Field<VN_VarStepVarsJobClass, &StepVars::job_class>, Field<VN_VarStepVarsAccount, &StepVars::account>,
      SideField<VN_VarStepVarsComment, &StepVars::SideFields::comment>, Field<VN_VarStepVarsInput, &StepVars::input>,
      Field<VN_VarStepVarsOutput, &StepVars::output>, Field<VN_VarStepVarsError, &StepVars::error>,
      Field<VN_VarStepVarsShell, &StepVars::shell>, Field<VN_VarStepVarsGroup, &StepVars::group>,
      Field<VN_VarStepVarsStartDate, &StepVars::start_date>,
      Field<VN_VarStepVarsSmtRequired, &StepVars::smt_required>, SideField<VN_VarStepVarsKqSize, &StepVars::SideFields::kq_size>,
      SideField<VN_VarStepVarsKqBlock, &StepVars::SideFields::kq_block>, SideField<VN_VarStepVarsCoreLimit, &StepVars::SideFields::core_limit>,
      SideField<VN_VarStepVarsCpuLimit, &StepVars::SideFields::cpu_limit>, SideField<VN_VarStepVarsDataLimit, &StepVars::SideFields::data_limit>,
      SideField<VN_VarStepVarsAsLimit, &StepVars::SideFields::as_limit>, SideField<VN_VarStepVarsNprocLimit, &StepVars::SideFields::nproc_limit>,
      SideField<VN_VarStepVarsMemlockLimit, &StepVars::SideFields::memlock_limit>,
      SideField<VN_VarStepVarsLocksLimit, &StepVars::SideFields::locks_limit>,
      SideField<VN_VarStepVarsNofileLimit, &StepVars::SideFields::nofile_limit>,
      SideField<VN_VarStepVarsFileLimit, &StepVars::SideFields::file_limit>, SideField<VN_VarStepVarsRssLimit, &StepVars::SideFields::rss_limit>,
      SideField<VN_VarStepVarsStackLimit, &StepVars::SideFields::stack_limit>,
      SideField<VN_VarStepVarsCkptTimeLimit, &StepVars::SideFields::ckpt_time_limit>,
      SideField<VN_VarStepVarsTaskCpuLimit, &StepVars::SideFields::task_cpu_limit>,
      Field<VN_VarStepVarsOriginalWallClockLimit, &StepVars::original_wall_clock_limit>,
      SideField<VN_VarStepVarsDstgDependency, &StepVars::SideFields::dstg_dependency>,
      SideField<VN_VarStepVarsDstgInExitStatus, &StepVars::SideFields::dstg_in_exit_status>,
      SideField<VN_VarStepVarsKqShape, &StepVars::SideFields::kq_shape>,
      SideField<VN_VarStepVarsCkptExecuteDir, &StepVars::SideFields::ckpt_execute_dir>,
      SideField<VN_VarStepVarsCkptExecuteDirSource, &StepVars::SideFields::ckpt_execute_dir_source>>;
  // The environment's values are the owner's: a stream that hides private
  // values leaves them out.
  // A step that asks for no block shape sends none, and one that names no
  // checkpoint execute folder sends neither of its fields.
  bool routeField(int spec, VnStream& s) {
    if (spec == VN_VarStepVarsCkptExecuteDir || spec == VN_VarStepVarsCkptExecuteDirSource)
      return !ckpt_execute_dir().empty() || ckpt_execute_dir_source() != NOT_SET;
    if (spec == VN_VarStepVarsKqShape) {
      const Shape5D& shape = kq_shape();
      return shape.node_count != 0 || shape.midplane_size.size() || shape.connectivity.size() ||
             shape.node_size.size();
    }
    return spec != VN_VarStepVarsEnvironment || !s.privateHidden();
  }

  // Every field arrives when a step is decoded: a side block that holds
  // only defaults afterwards is freed.
  // The energy percentages go from 0 to 100.
  int verify_content() override {
    side_.trim([this](const SideFields&) { return Fields::sideAtDefault(*this); });
    const auto percent = [](int v) { return v >= 0 && v <= 100; };
    return percent(energy_saving()) && percent(max_degradation()) ? 1 : 0;
  }

  VN_ROUTABLE(StepVars, Context, VN_StepVarsType)
};
