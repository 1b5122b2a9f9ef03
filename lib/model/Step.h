// JobStep and Step: one step of a job: its state, times, flags, options,
// nodes and tasks, the status of each of its machines, its usage.
// Input:  made through Step::_allocFcn (daemons install their subclass);
//         decoded with its job.
// Action: setState(code) moves the state and traces the change; messages have
//         their own lock; contextLock/contextReadLock/contextUnLock guard
//         the step while it is routed, except on a history file stream and
//         for the thread that already holds the write lock.
// Caveat: references are traced "+REF(STEP)"/"-REF(STEP)" under 0x200000000;
//         the last release deletes the step.
#pragma once

#include "lib/model/VnMachine.h"
#include "lib/model/RSetReq.h"
#include "lib/model/Rusage.h"
#include "lib/model/Shape5D.h"
#include "lib/model/Status.h"
#include "lib/model/StepVars.h"
#include "lib/model/Task.h"
#include "lib/model/AttributedSetX.h"
#include "lib/thread/Semaphore.h"
#include "lib/model/ContextVector.h"
#include "lib/model/VnNetworkUsage.h"
#include "lib/model/FieldTable.h"
#include "lib/model/SideBlock.h"

class Job;
class FairShareHashtable;

class JobStep : public Context {
 public:
  string _name;     // the step's name in the job ("0", or its label)
  int _number = 0;  // its number in the job
  Job* _job = nullptr;  // not routed: set by the job that holds the step

  Job* job() const { return _job; }
  void job(Job* j) { _job = j; }

  using Fields = FieldTable<Field<VN_VarStepName, &JobStep::_name>, Field<VN_VarStepNumber, &JobStep::_number>>;
  VN_ROUTABLE(JobStep, Context, VN_JobStepType)
};

class Step : public JobStep {
 public:
  enum state_code {
    STATE_IDLE = 0, STATE_PENDING = 1, STATE_STARTING = 2, STATE_RUNNING = 3,
    STATE_COMPLETE_PENDING = 4, STATE_REJECT_PENDING = 5, STATE_REMOVE_PENDING = 6,
    STATE_VACATE_PENDING = 7, STATE_COMPLETED = 8, STATE_REJECTED = 9, STATE_REMOVED = 10,
    STATE_VACATED = 11, STATE_CANCELED = 12, STATE_NOTRUN = 13, STATE_TERMINATED = 14,
    STATE_UNEXPANDED = 15, STATE_SUBMISSION_ERR = 16, STATE_HOLD = 17, STATE_DEFERRED = 18,
    STATE_NOTQUEUED = 19, STATE_PREEMPTED = 20, STATE_PREEMPT_PENDING = 21,
    STATE_RESUME_PENDING = 22, STATE_MIGRATE_PENDING = 23, STATE_MIGRATE_RUNNING = 24,
    STATE_MIGRATE_PAUSED = 25, STATE_MIGRATE_TERMINATING = 26,
  };
  enum flag_bits {
    FLAG_JOB_USER_EXITS_OK = 1, FLAG_MOVE_JOB_HOLD = 2, FLAG_SYSTEM_HOLD = 8, FLAG_USER_HOLD = 16,
    FLAG_MODIFY_HOLD = 0x8000, FLAG_NO_ALLOCATE = 0x20000, FLAG_DISPATCHING = 0x40000,
    FLAG_SYSPRIO_FIXED = 0x200000,
  };
  static constexpr int kHoldMask = 0x801a;
  enum parallel_mode { SERIAL = 0, PARALLEL = 1, PVM = 2, NQS = 3, STRATALON = 4, MPICH = 5 };
  VN_ENUM_RANGE(state_code, STATE_IDLE, STATE_MIGRATE_TERMINATING)
  VN_ENUM_RANGE(parallel_mode, SERIAL, MPICH)
  enum acctEnum { ACCTING_ON = 1, ACCTING_DETAIL = 2 };
  enum { FLAG_ENERGY_ON = 1, FLAG_ENERGY_FIRSTTIMERUN = 2 };

  using AllocFcn = Step* (*)();
  // The factory of every step object; a daemon sets its own.
  static AllocFcn _allocFcn;
  static Step* createStep() { return new Step(); }

  Step() = default;
  ~Step() override;

  // Identity and state.
  string step_id;  // job id "." step number
  state_code state = STATE_IDLE;
  state_code prev_state = STATE_IDLE;
  state_code saved_state = STATE_IDLE;
  int state_change_time = 0;
  string resmgrid;
  // Flags, holds, times.
  int flags = 0;
  int user_hold_time = 0, last_hold_time = 0, last_system_hold_time = 0;
  int dispatch_time = 0, dispatch_count = 0, start_time = 0, completion_date = 0;
  int completion_code = 0, suspended_time = 0, eligible_time = 0;
  int priority = 0;
  // The system priority the queue orders the step by, the one it had
  // before an administrator fixed it, and its class's.
  int queue_sysprio = 0, prev_queue_sysprio = 0, class_sysprio = 0;
  int trace = 0;  // the step's job trace setting
  int preemption_time = 0, adapter_preemptable = 0, preemptable = 1, container = 0;
  string messages;
  // Machines, nodes, usage.
  // The step's machines, in machine order, each with its status.
  AttributedSetX<VnMachine, Status> machine_status;
  ContextVector<Node> nodes;
  StepVars* step_vars = nullptr;
  int task_instance_count = 0;
  int oldest_vn_version = -1, fanout = 0, number_of_networks = -1;
  // Parallel work, checkpoints and migration.
  parallel_mode parallel_type = SERIAL;
  int job_key = -1, acct_key = -1;
  int migrating = 0;  // 1 while the step moves to another machine
  int ckpt_api_port = -1, checkpointing = 0;
  // The checkpoint under way: when it started (0 = not yet), the kind that
  // was ordered (0 = none) and the machine the order came from.  The last
  // checkpoint that ended: its end time, its return code, and how many
  // have started.
  int ckpt_start_time = 0, ckpt_cmd_type = 0;
  int last_ckpt_time = 0, last_ckpt_rc = 0, ckpt_count = 0;
  // The migration under way: who waits for its result (port -1: nobody),
  // the machine pairs (element i of the departure hosts moves to element i
  // of the arrival hosts), the order's reservation and message option, the
  // messages gathered, the migration tool's state on the migration host
  // (vexa_state), the result, the tool's result per pair, the start, and a
  // status per arrival machine.
  enum vexa_state { VEXA_NOT_RUNNING = 0, VEXA_RUNNING = 1, VEXA_TERMINATING = 2, VEXA_STATE_UNKNOWN = 3 };
  int migrate_api_port = -1;
  Vector<string> departure_hosts{0, 5};
  Vector<string> arrival_hosts{0, 5};
  int migrate_message_option = 0;
  int migration_state = VEXA_NOT_RUNNING;
  int migrate_rc = 0;
  int migrate_start_time = 0;
  AttributedSetX<VnMachine, Status> migrate_status;
  // Accounting.
  int accting_bits = 0, history_written = 0;
  // Reservations and energy.
  int reservation_bound = 0, energy_flag = 0;
  // RESERVATION_BIND_FIRM or _SOFT once the central manager bound the step.
  int reservation_binding_method = 0;
  static constexpr int RESERVATION_BIND_FIRM = 4, RESERVATION_BIND_SOFT = 8;
  int job_life_tracing = 0;  // tracker
  // Networks, processors and the supercomputer line.
  int network_usage_count = 0;  // the step's network usages
  ContextVector<VnNetworkUsage> network_usages;  // one reference each
  RSetReq rset_req;             // the step's resource-set requirement
  // How the step shares its machines: SHARED, SLICE_NOT_SHARED, or the
  // two not-shared kinds (the step's own machines).
  enum node_usage_t { SHARED = 0, SLICE_NOT_SHARED = 1, NOT_SHARED_STEP = 2, NOT_SHARED = 3 };
  int node_usage = SHARED;
  bool notShared() const { return node_usage == NOT_SHARED || node_usage == NOT_SHARED_STEP; }

  // The fields most steps leave at their defaults: read through name(),
  // written through name_w(), kept in a block made on the first write.
  struct SideFields {
    string preempting_step_id;
    string vexalon_job_id, migrate_host;
    string reservation_id, requested_reservation;
    string flexible_reservation_id;  // a container step's reservation
    string tracker_program, tracker_arg;
    string kq_block_id;           // the block of a supercomputer-line step
    Shape5D kq_shape;             // its shape
    Vector<string> kq_midplanes{0, 5};  // its midplane names
    Vector<string> kq_io_links{0, 5};   // its I/O link names
    // The usage of the step's processes and of its starters.
    Rusage step_rusage;
    Rusage starter_rusage;
    // Energy: the step's tag ("user.name"), its saving requirement and
    // its degradation limit (percent), the CPU frequency chosen for it
    // (kHz; -1: the energy-frequency program chooses) with the power and
    // run time predicted at it; what its run measured: the average power
    // over its machines, the energy saved against the nominal frequency,
    // gips, gbs and cpi, and the energy the node counted.
    string energy_tag;
    int power_saving_req = 0, max_perf_degra = 0;
    int cpu_frequency = 0;
    double est_power = 0;
    int est_time = 0;
    double avg_power = 0, saved_energy = 0, gips = 0, gbs = 0, cpi = 0;
    double energy_consumed = 0;
    // What a checkpoint or a migration in progress keeps (most steps have
    // neither).
    string ckpt_cmd_machine;
    string migrate_api_host;
    string migrate_reservation_id;
    string migrate_messages;
    Vector<int> migrate_pair_status{0, 5};
  };
  SideBlock<SideFields> side_;
  VN_SIDE_FIELD(preempting_step_id)
  VN_SIDE_FIELD(vexalon_job_id)
  VN_SIDE_FIELD(migrate_host)
  VN_SIDE_FIELD(reservation_id)
  VN_SIDE_FIELD(requested_reservation)
  VN_SIDE_FIELD(flexible_reservation_id)
  VN_SIDE_FIELD(tracker_program)
  VN_SIDE_FIELD(tracker_arg)
  // The submitter's umask as nine characters ("----W--W-"): every
  // submitted step carries one, so it is kept beside the fields, not in the
  // side block (which it would make for every step).
  string umask_;
  const string& umask() const { return umask_; }
  string& umask_w() { return umask_; }
  VN_SIDE_FIELD(kq_block_id)
  VN_SIDE_FIELD(kq_shape)
  VN_SIDE_FIELD(kq_midplanes)
  VN_SIDE_FIELD(kq_io_links)
  VN_SIDE_FIELD(step_rusage)
  VN_SIDE_FIELD(starter_rusage)
  VN_SIDE_FIELD(energy_tag)
  VN_SIDE_FIELD(power_saving_req)
  VN_SIDE_FIELD(max_perf_degra)
  VN_SIDE_FIELD(cpu_frequency)
  VN_SIDE_FIELD(est_power)
  VN_SIDE_FIELD(est_time)
  VN_SIDE_FIELD(avg_power)
  VN_SIDE_FIELD(saved_energy)
  VN_SIDE_FIELD(gips)
  VN_SIDE_FIELD(gbs)
  VN_SIDE_FIELD(cpi)
  VN_SIDE_FIELD(energy_consumed)
  VN_SIDE_FIELD(ckpt_cmd_machine)
  VN_SIDE_FIELD(migrate_api_host)
  VN_SIDE_FIELD(migrate_reservation_id)
  VN_SIDE_FIELD(migrate_messages)
  VN_SIDE_FIELD(migrate_pair_status)
  // The highest frequency a step may name (kHz): 100 GHz.
  static constexpr int kMaxCpuFrequency = 100000000;
  // Whether the energy fields hold values a step may carry: known flags,
  // percentages from 0 to 100, a frequency from -1 to kMaxCpuFrequency, a
  // run time not below 0 and finite figures.
  bool energyInRange() const;

  Semaphore context_lock{1, 0};
  Semaphore messages_lock{1, 0};

  const string& id() const { return step_id; }
  static const char* stateName(int code);
  // Moves to `code` (nothing when it is the present state), traced under
  // 0x20000 with the states before.
  void setState(state_code code);
  void insertState(state_code code) { state = code; }
  void setUserHold(int);
  int isRunningLike() const;

  // A plain step is its own only job step.
  Step* getFirstJobStep(void*& cursor) { cursor = nullptr; return this; }
  Step* getNextJobStep(void*&) { return nullptr; }
  int size() const { return 1; }

  // The status of the machine of that host name, or null.
  Status* findStatus(const string& host);
  // Appends a machine with its status (the set takes a reference on each).
  void addMachineStatus(VnMachine& machine, Status* status);
  // The first machine of the step (cursor walk of machine_status).
  VnMachine* getFirstMachine(UiLink<VnMachine>*& cursor);
  void setStepVars(StepVars* vars);

  // The step's usage as the sum of its machines' usage records.
  void recalcUsageTotal();
  // The step's usage as fair-share data of its owner and its group: a new
  // table (the caller's) of its CPU time, from the step's totals, or with
  // `vacated` from its machines' records; null when it has neither owner nor
  // group.  `label` names the caller in the traces.
  FairShareHashtable* getFairShareData(const char* label, int vacated);
  // Appends to the step's messages under messages_lock.
  void appendMessages(const string& text);
  string& getMessages(string& out);

  int get_ref(const char* label) override;
  int rel_ref(const char* label) override;
  void contextLock(VnStream* s) override;
  void contextReadLock(VnStream* s) override;
  void contextUnLock(VnStream* s) override;
  // The thread a daemon knows to hold the step for writing while it routes
  // it; -1 when none is known.  A daemon whose step records such a holder
  // (the job-queue daemon's, while it encodes a start order) overrides it.
  virtual long writeLockHolder() const { return -1; }
  // The thread that holds context_lock for writing, or 0: the lock's own
  // answer, which contextLock() relies on.
  unsigned long contextLockHolder() const { return context_lock.getWriteLockHolder(); }

  using Fields = FieldTable<
      Field<VN_VarStepId, &Step::step_id>, Field<VN_VarStepFlags, &Step::flags>,
      Field<VN_VarStepPrevState, &Step::prev_state>, Field<VN_VarStepState, &Step::state>,
      Field<VN_VarStepStateChangeTime, &Step::state_change_time>, Field<VN_VarStepSavedState, &Step::saved_state>,
      Field<VN_VarStepDispatchTime, &Step::dispatch_time>, Field<VN_VarStepDispatchCount, &Step::dispatch_count>,
      Field<VN_VarStepStartTime, &Step::start_time>, Field<VN_VarStepCompletionDate, &Step::completion_date>,
      Field<VN_VarStepCompletionCode, &Step::completion_code>,
      Field<VN_VarStepSuspendedTime, &Step::suspended_time>, Field<VN_VarStepEligibleTime, &Step::eligible_time>,
      Field<VN_VarStepPriority, &Step::priority>, Field<VN_VarStepMessages, &Step::messages>,
      Field<VN_VarStepMachineStatuses, &Step::machine_status>, Field<VN_VarStepNodes, &Step::nodes>,
      Field<VN_VarStepVars, &Step::step_vars>, SideField<VN_VarStepRusage, &Step::SideFields::step_rusage>,
      SideField<VN_VarStepStarterRusage, &Step::SideFields::starter_rusage>, Field<VN_VarStepJobKey, &Step::job_key>,
      Field<VN_VarStepAcctKey, &Step::acct_key>, Field<VN_VarStepAcctingBits, &Step::accting_bits>,
      Field<VN_VarStepHistoryWritten, &Step::history_written>,
      Field<VN_VarStepParallelType, &Step::parallel_type>,
      Field<VN_VarStepOldestVnVersion, &Step::oldest_vn_version>, Field<VN_VarStepFanout, &Step::fanout>,
      Field<VN_VarStepNumberOfNetworks, &Step::number_of_networks>,
      Field<VN_VarStepCkptApiPort, &Step::ckpt_api_port>, Field<VN_VarStepCheckpointing, &Step::checkpointing>,
      SideField<VN_VarStepVexalonJobId, &Step::SideFields::vexalon_job_id>, SideField<VN_VarStepMigrateHost, &Step::SideFields::migrate_host>,
      Field<VN_VarStepTaskInstanceCount, &Step::task_instance_count>, Field<VN_VarStepResmgrId, &Step::resmgrid>,
      Field<VN_VarStepUserHoldTime, &Step::user_hold_time>, Field<VN_VarStepLastHoldTime, &Step::last_hold_time>,
      Field<VN_VarStepLastSystemHoldTime, &Step::last_system_hold_time>,
      SideField<VN_VarStepPreemptingStepId, &Step::SideFields::preempting_step_id>,
      Field<VN_VarStepPreemptionTime, &Step::preemption_time>,
      Field<VN_VarStepAdapterPreemptable, &Step::adapter_preemptable>,
      Field<VN_VarStepPreemptable, &Step::preemptable>, Field<VN_VarStepContainer, &Step::container>,
      SideField<VN_VarStepReservationId, &Step::SideFields::reservation_id>,
      Field<VN_VarStepReservationBound, &Step::reservation_bound>,
      SideField<VN_VarStepRequestedReservation, &Step::SideFields::requested_reservation>,
      Field<VN_VarStepEnergyFlag, &Step::energy_flag>, SideField<VN_VarStepTrackerProgram, &Step::SideFields::tracker_program>,
      SideField<VN_VarStepTrackerArg, &Step::SideFields::tracker_arg>, Field<VN_VarStepJobLifeTracing, &Step::job_life_tracing>,
      Field<VN_VarStepNetworkUsageCount, &Step::network_usage_count>, Field<VN_VarStepRSetReq, &Step::rset_req>,
      SideField<VN_VarStepKqBlockId, &Step::SideFields::kq_block_id>, SideField<VN_VarStepKqShape, &Step::SideFields::kq_shape>,
      SideField<VN_VarStepKqMidplanes, &Step::SideFields::kq_midplanes>, SideField<VN_VarStepKqIoLinks, &Step::SideFields::kq_io_links>,
      Field<VN_VarStepMigrating, &Step::migrating>, Field<VN_VarStepQueueSysprio, &Step::queue_sysprio>,
      Field<VN_VarStepPrevQueueSysprio, &Step::prev_queue_sysprio>,
      Field<VN_VarStepClassSysprio, &Step::class_sysprio>, Field<VN_VarStepTrace, &Step::trace>,
      Field<VN_VarStepReservationBindingMethod, &Step::reservation_binding_method>,
      SideField<VN_VarStepFlexibleReservationId, &Step::SideFields::flexible_reservation_id>,
      Field<VN_VarStepNodeUsage, &Step::node_usage>, Field<VN_VarStepUmask, &Step::umask_>,
      Field<VN_VarStepNetworkUsages, &Step::network_usages>,
      Field<VN_VarStepCkptStartTime, &Step::ckpt_start_time>, Field<VN_VarStepCkptCmdType, &Step::ckpt_cmd_type>,
      SideField<VN_VarStepCkptCmdMachine, &Step::SideFields::ckpt_cmd_machine>, Field<VN_VarStepLastCkptTime, &Step::last_ckpt_time>,
      Field<VN_VarStepLastCkptRc, &Step::last_ckpt_rc>, Field<VN_VarStepCkptCount, &Step::ckpt_count>,
      Field<VN_VarStepMigrateApiPort, &Step::migrate_api_port>, SideField<VN_VarStepMigrateApiHost, &Step::SideFields::migrate_api_host>,
      Field<VN_VarStepDepartureHosts, &Step::departure_hosts>, Field<VN_VarStepArrivalHosts, &Step::arrival_hosts>,
      SideField<VN_VarStepMigrateReservationId, &Step::SideFields::migrate_reservation_id>,
      Field<VN_VarStepMigrateMessageOption, &Step::migrate_message_option>,
      SideField<VN_VarStepMigrateMessages, &Step::SideFields::migrate_messages>,
      Field<VN_VarStepMigrationState, &Step::migration_state>, Field<VN_VarStepMigrateRc, &Step::migrate_rc>,
      SideField<VN_VarStepMigratePairStatus, &Step::SideFields::migrate_pair_status>,
      Field<VN_VarStepMigrateStartTime, &Step::migrate_start_time>,
      Field<VN_VarStepMigrateStatus, &Step::migrate_status>,
      SideField<VN_VarStepEnergyTag, &Step::SideFields::energy_tag>,
      SideField<VN_VarStepPowerSavingReq, &Step::SideFields::power_saving_req>,
      SideField<VN_VarStepMaxPerfDegra, &Step::SideFields::max_perf_degra>,
      SideField<VN_VarStepCpuFrequency, &Step::SideFields::cpu_frequency>,
      SideField<VN_VarStepEstPower, &Step::SideFields::est_power>,
      SideField<VN_VarStepEstTime, &Step::SideFields::est_time>,
      SideField<VN_VarStepAvgPower, &Step::SideFields::avg_power>,
      SideField<VN_VarStepSavedEnergy, &Step::SideFields::saved_energy>,
      SideField<VN_VarStepGips, &Step::SideFields::gips>, SideField<VN_VarStepGbs, &Step::SideFields::gbs>,
      SideField<VN_VarStepCpi, &Step::SideFields::cpi>,
      SideField<VN_VarStepEnergyConsumed, &Step::SideFields::energy_consumed>>;
  // The system priorities, the trace setting and the binding to a
  // reservation and the umask travel once they are set (a step without them keeps the
  // bytes it had before they existed).
  bool routeField(int spec, VnStream&) const {
    switch (spec) {
      case VN_VarStepQueueSysprio: return queue_sysprio != 0;
      case VN_VarStepPrevQueueSysprio: return prev_queue_sysprio != 0;
      case VN_VarStepClassSysprio: return class_sysprio != 0;
      case VN_VarStepTrace: return trace != 0;
      case VN_VarStepReservationBindingMethod: return reservation_binding_method != 0;
      case VN_VarStepFlexibleReservationId: return !flexible_reservation_id().empty();
      case VN_VarStepNodeUsage: return node_usage != SHARED;
      case VN_VarStepUmask: return !umask().empty();
      case VN_VarStepNetworkUsages: return network_usages.size() > 0;
      case VN_VarStepCkptStartTime: return ckpt_start_time != 0;
      case VN_VarStepCkptCmdType: return ckpt_cmd_type != 0;
      case VN_VarStepCkptCmdMachine: return !ckpt_cmd_machine().empty();
      case VN_VarStepLastCkptTime: return last_ckpt_time != 0;
      case VN_VarStepLastCkptRc: return last_ckpt_rc != 0;
      case VN_VarStepCkptCount: return ckpt_count != 0;
      case VN_VarStepMigrateApiPort: return migrate_api_port != -1;
      case VN_VarStepMigrateApiHost: return !migrate_api_host().empty();
      case VN_VarStepDepartureHosts: return departure_hosts.size() > 0;
      case VN_VarStepArrivalHosts: return arrival_hosts.size() > 0;
      case VN_VarStepMigrateReservationId: return !migrate_reservation_id().empty();
      case VN_VarStepMigrateMessageOption: return migrate_message_option != 0;
      case VN_VarStepMigrateMessages: return !migrate_messages().empty();
      case VN_VarStepMigrationState: return migration_state != 0;
      case VN_VarStepMigrateRc: return migrate_rc != 0;
      case VN_VarStepMigratePairStatus: return migrate_pair_status().size() > 0;
      case VN_VarStepMigrateStartTime: return migrate_start_time != 0;
      case VN_VarStepMigrateStatus: return migrate_status.size() > 0;
      case VN_VarStepEnergyTag: return !energy_tag().empty();
      case VN_VarStepPowerSavingReq: return power_saving_req() != 0;
      case VN_VarStepMaxPerfDegra: return max_perf_degra() != 0;
      case VN_VarStepCpuFrequency: return cpu_frequency() != 0;
      case VN_VarStepEstPower: return est_power() != 0;
      case VN_VarStepEstTime: return est_time() != 0;
      case VN_VarStepAvgPower: return avg_power() != 0;
      case VN_VarStepSavedEnergy: return saved_energy() != 0;
      case VN_VarStepGips: return gips() != 0;
      case VN_VarStepGbs: return gbs() != 0;
      case VN_VarStepCpi: return cpi() != 0;
      case VN_VarStepEnergyConsumed: return energy_consumed() != 0;
      default: return true;
    }
  }
  // Every field arrives when a step is decoded: a side block that holds
  // only defaults afterwards is freed; energy figures out of range refuse
  // the step.
  int verify_content() override {
    side_.trim([this](const SideFields&) { return Fields::sideAtDefault(*this); });
    if (!energyInRange()) return 0;
    return JobStep::verify_content();
  }
  VN_ROUTABLE(Step, JobStep, VN_StepType)
};
