// StartdMachine: the node daemon's own machine, its subclass of the data
// model's VnMachine: the values it measures and evaluates (memory, paging,
// disk, load, idle time, custom metric, processors, SMT, state) stored
// through the model's setters and change bits, the START expression, and the
// encoding of the machine report, which carries the state text, every
// marked attribute and, after a refresh, the whole adapter list.
// Input:  the kernel's figures (through the measurement classes), the
//         cluster settings the evaluations read, the data model's run policy
//         (VnMachine::runpolicy: starters and START expression) and the
//         starter table's global state.
// Action: every value goes through a setter that marks its attribute only
//         when the value changes; reset/initState at configuration,
//         evaluateLoad on every context-timer tick, memoryRealVirtual and
//         evaluateConfig before every report; buildReport encodes the report
//         and clears the bits once it is complete.
// Caveat: the evaluations and buildReport take the machine lock
//         ("lock for machine %s"); the custom metric command runs before it
//         is taken.  force_report must not take the machine lock.  When a
//         reconfiguration installs a new run policy, the one it replaces is
//         kept as the new one's previous_runpolicy until mergeRunpolicy()
//         carries the running steps' counts over.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "lib/model/VnMachine.h"
#include "lib/model/VnMachineGroup.h"
#include "lib/config/Expression.h"
#include "lib/net/VnStream.h"
#include "startd/machine/CpuAssignment.h"
#include "startd/machine/CpuTopology.h"
#include "startd/machine/IdleTime.h"
#include "startd/machine/MachineSpecNumbers.h"
#include "startd/machine/MemoryInfo.h"

namespace startd {

class StarterTable;

enum RSetSupportType { RSET_MCM_AFFINITY = 0, RSET_CONS_CPUS = 1, RSET_USER_DEFINED = 2, RSET_NONE = 3 };


class StartdMachine : public VnMachine, public ExprContext {
 public:
  // Cluster settings the evaluations read.
  struct Settings {
    std::string kbd_device;
    std::string mouse_device;
    std::string custom_metric_command;
    std::string execute_dir = "/tmp";
    std::string machine_group;  // "" for none; "+name" sends its feature list
    std::string arch;           // "" for the kernel's machine name
    std::string opsys;          // "" for the kernel's system name
    int suppress_update_wakeup = 0;
    RSetSupportType rset_support = RSET_NONE;
    double machine_speed = 1.0;
    int custom_metric_timeout = 60;
  };

  StartdMachine();
  explicit StartdMachine(const std::string& name);
  ~StartdMachine() override;
  // The factory the node daemon installs as Machine::_allocFcn.
  static Machine* createStartdMachine() { return new StartdMachine(); }

  // ---- change bits (the data model's bit vector) ----
  void setChangebit(int spec) { setChangeBit(static_cast<VN_Specification>(spec)); }
  void setChangeBit(VN_Specification spec) override;
  // Marks everything a manager needs to rebuild its view: the machine's
  // attributes, every attribute of the run policy and of each adapter.
  void setChangeBits();
  // Clears the machine's bits, the run policy's and every adapter's.
  void resetChangeBits();
  bool isChanged(int spec) const { return isChangeBitSet(static_cast<VN_Specification>(spec)); }
  std::vector<int> changedSpecs() const;
  void displayChangebits() const;

  // ---- values ----
  // The current value, or none when the attribute has no value here.
  std::optional<ExprValue> value(int spec) const;
  int64_t intValue(int spec) const;
  std::string textValue(int spec) const;
  // Stores a value of one of the machine's fields from the node daemon's
  // measurements, and marks it when it differs.
  void setValue(int spec, const ExprValue& v);

  using VnMachine::set_startd_state;
  using VnMachine::set_subnet;
  void set_startd_state(const std::string& v) { VnMachine::set_startd_state(string(v.c_str())); }
  void set_subnet(const std::string& v) { VnMachine::set_subnet(string(v.c_str())); }
  void set_large_page_memory(int64_t v) { setValue(VN_VarLargePageMemory, ExprValue::integer(v)); }
  void set_config_time(int sec, int usec);
  void set_smt_state(SmtStateType s) { smt_state_ = s; setValue(VN_VarSmtState, ExprValue::integer(s)); }
  void set_smt_original_state(SmtStateType s) {
    smt_original_ = s;
    setValue(VN_VarSmtOriginalState, ExprValue::integer(s));
  }
  void set_refresh_adapter_list(int v) { setValue(VN_VarRefreshAdapterList, ExprValue::integer(v)); }
  void set_refresh_machine(int v) { setValue(VN_VarMachineRefreshMachine, ExprValue::integer(v)); }
  int refresh_adapter_list() const { return static_cast<int>(intValue(VN_VarRefreshAdapterList)); }
  int refresh_machine() const { return static_cast<int>(intValue(VN_VarMachineRefreshMachine)); }
  // Kilobytes in, rounded megabytes stored.
  void set_free_real_memory(long kb) override;
  // A running mean of the delays given.
  void set_hierarchical_level_delay(double seconds) override;
  // Installs the run policy; the one it replaces stays as the new one's
  // previous_runpolicy (one reference) until mergeRunpolicy().
  void setCurrentRunpolicy(VnRunpolicy* p) override;
  // Empties the adapter list.
  void initAdapters() override;

  // ---- run policy (the data model's VnMachine::runpolicy) ----
  // The machine's policy, made (maximum 1) when the configuration gave none.
  VnRunpolicy* ensureRunpolicy();
  // Runs `f` holding the machine lock ("lock for machine %s"); the step
  // code changes the run policy's counts inside it.
  void withLock(const char* fn, const std::function<void()>& f);
  // The configuration's values for the policy: its maximum of starters
  // (only where no machine stanza made the policy) and the START text.
  void configureRunpolicy(int max_starters, const std::string& start);
  void setMaxStarters(int n) { ensureRunpolicy()->set_max_starters(n); }
  void setStartersInUse(int n) { ensureRunpolicy()->set_starters_in_use(n); }
  // The START expression; empty means no restriction.  A text that does
  // not parse is kept and cannot be evaluated.
  void setStart(const std::string& text);
  std::string startText() const;
  // 0 with the value, negative when it cannot be evaluated.
  int evaluateStart(int& value, const ExprContext* step) const;
  // The run policy's expressions for steps that run here.
  enum PolicyExpr { SUSPEND_EXPR = 0, CONTINUE_EXPR = 1, VACATE_EXPR = 2, KILL_EXPR = 3 };
  void setPolicyExpressions(const std::string& suspend, const std::string& cont, const std::string& vacate,
                            const std::string& kill);
  // 0 with the value (an empty expression is false), negative when it
  // cannot be evaluated.
  int evaluatePolicy(PolicyExpr which, int& value, const ExprContext* step) const;
  // "SUSPEND", "CONTINUE", "VACATE", "KILL".
  static const char* policyName(PolicyExpr which);
  // Carries the counts, step lists and drain states of the policy that a
  // reconfiguration replaced over into the new one, keeps classes that
  // vanished while steps still run in them (defunct, maximum 0), then lets
  // the old policy go.  Nothing without a previous policy.
  void mergeRunpolicy();
  // Drains (sets RunclassDrain) or resumes (clears it) the named classes of
  // the run policy, every class when the first name is "allclasses"; names
  // not configured are skipped.  Then renews the configuration time and
  // forces a report.
  void drain_class(const std::vector<std::string>& classes);
  void resume_class(const std::vector<std::string>& classes);
  // A new configuration time stamp, carried by the next report.
  void renewConfigTime();

  // ---- adapters ----
  // The machine-managed semaphore (guards the adapter list), held for
  // writing or reading while the returned lock lives.
  std::unique_lock<std::shared_mutex> writeLockMachineManagedSemaphore(const char* label);
  std::shared_lock<std::shared_mutex> readLockMachineManagedSemaphore(const char* label);
  // The machine-managed semaphore itself, for the library's adapter harvest.
  std::shared_mutex& adapterListLock() { return adapter_lock_; }
  // Refreshes every switch adapter's status; marks the adapter list
  // changed when an adapter's connectivity, window sizes, memory or
  // available windows changed.
  void evaluateSwitch();

  // ---- processor frequencies (energy-aware machines) ----
  void set_energy_aware_enabled(int v) { setValue(VN_VarMachineEnergyAwareEnabled, ExprValue::integer(v)); }
  int energy_aware_enabled() const { return static_cast<int>(intValue(VN_VarMachineEnergyAwareEnabled)); }
  // The current frequency of `cpu` (kHz); unchanged when unreadable.
  void update_current_frequency(int cpu);
  // The supported frequencies of `cpu` (kHz): a list that differs in any
  // value is stored and marked; unchanged when unreadable.
  void update_supported_freqs(int cpu);
  int current_frequency() const { return static_cast<int>(intValue(VN_VarMachinePowerFrequency)); }
  std::vector<int> supportedFrequencies() const;

  // ---- evaluations ----
  void reset();
  void initState();
  void evaluateLoad();
  void evaluateConfig();
  // evaluateConfig re-reads the processor topology (CPUs, MCMs, cores, SMT
  // state) at most once in `ms` milliseconds, 0 at every call; the next
  // call after this one reads it whatever the time (a reconfiguration).
  void topologyEvery(int ms);
  void memoryRealVirtual();
  void timeStamp(int t);
  void getStateInfo(std::string& state) const;
  int64_t calcDisk(const char* path) const;
  int userIdleTime();
  int forkCustomMetric(const char* command);
  void evaluateCPU();
  void evaluateMCM();
  void evaluatePCore();
  void evaluateSMT();
  int buildSmtOrigState(SmtStateType* state);

  // ---- the CPUs and SMT of steps (StartdMachineCpus.cpp) ----
  // CPU sets for `instances` task instances of a step, `per_instance` CPUs
  // each, from the available CPUs no other step holds (fewer when they run
  // out); the sets are the step's until releaseCpuUsages.
  std::vector<std::vector<int>> assignCpuUsages(const std::string& step_id, int instances, int per_instance);
  int releaseCpuUsages(const std::string& step_id);
  // Records CPUs a step already holds (a step rebuilt after a restart);
  // answers how many were free to record.
  int adoptCpuUsages(const std::string& step_id, const std::vector<int>& cpus) {
    return cpu_assignment.adopt(step_id, cpus);
  }
  // The current and the original SMT state (recorded first when needed).
  SmtStateType smtState();
  SmtStateType smtOriginalState();
  // Records the state a step's switch left, marking it for the report.
  void smtSwitched(SmtStateType now);
  // The original state is kept in the execute folder while a step has
  // SMT switched ("<state> <request> <step id>"), so that a restarted
  // daemon still knows it and the step that asked; dropped once the
  // machine is back to it.
  void keepSmtOriginal(const std::string& step_id, int request);
  void dropSmtOriginal();
  std::string smtOriginalFile() const;
  static constexpr const char* kSmtOriginalName = ".smt_original_state";
  // The kept switch: false when none is kept (or the file is not one).
  bool keptSmtSwitch(SmtStateType& original, int& request, std::string& step_id) const;
  // The kept original state, or `otherwise` when none is kept.
  SmtStateType keptSmtOriginal(SmtStateType otherwise) const;
  CpuAssignment cpu_assignment;
  // 1 when the START expression lets the step start here.
  int jobMatch(const ExprContext* step, const char* step_id);

  // ---- report ----
  // On a machine report stream (origin node daemon, command 20): the state
  // text, then every marked attribute in ascending order, the adapter list
  // whole when the refresh flag is set; 1 on success, 0 when a value failed
  // to route.  Any other stream gets the data model's whole machine.
  int encode(VnStream& s) override;
  // A decoded value goes in under the machine lock (and the adapter list
  // under the machine-managed semaphore too): a start order carries the
  // job's machines, this one among them, while timers and reports use it.
  int decode(VN_Specification spec, VnStream& s) override;
  using VnMachine::fetch;
  // The machine report onto a stream whose route word is set: the machine
  // group instance, then the machine, under the machine lock; when complete,
  // clear the bits and the refresh flags (their setters mark them for the
  // next report).  False leaves the bits as they were.
  // `carried` receives the attributes the report holds.
  bool buildReport(VnStream& s, std::vector<int>* carried = nullptr);
  // The whole machine onto a stream that is not a machine report (the full
  // adapter list, command 120), under the machine lock and the adapter
  // list's semaphore; `each` sees every adapter first.  Leaves the change
  // bits alone.
  bool routeWhole(VnStream& s, const std::function<void(VnAdapter&)>& each = nullptr);

  // The machine group instance the report carries first (referenced), made
  // from the configured machine group; null when there is none.
  VnMachineGroupInstance* get_machine_group_instance();
  void set_machine_group_instance(VnMachineGroupInstance* gi);

  // ExprContext: the machine's values by name ("Cpus", "LoadAvg", ...).
  bool lookup(const std::string& name, ExprValue& value) const override;

  Settings settings;
  StarterTable* starters = nullptr;     // global state; may be null
  std::function<void()> force_report;  // sets Polls to 0 and wakes the timer
  MemoryInfo* memory = &MemoryInfo::local();

  StartdLinuxCpuManager cpu_manager;
  StartdLinuxMcmManager mcm_manager{&cpu_manager};
  StartdLinuxPCoreManager pcore_manager{&cpu_manager};
  IdleTime idle;
  int first_time = 1;
  int prev_start = 1;
  int config_time_sec = 0;
  int config_time_usec = 0;

 protected:
  // Routes one attribute (its number and value); false on a failed write.
  virtual bool routeAttribute(VnStream& s, int spec);

 private:
  struct Locked;
  bool routeAdapters(VnStream& s);
  void memoryRefresh(bool full);
  void forceReport(const char* why);
  std::string stateText() const;

  mutable std::recursive_mutex _lock;
  std::shared_mutex adapter_lock_;  // the machine-managed semaphore
  // The START expression parsed, for the text it was parsed from.
  mutable std::string parsed_start_;
  mutable std::unique_ptr<Expression> start_expr_;
  mutable bool start_parsed_ = false;
  // The policy's step expressions parsed, for the texts they were parsed from.
  mutable std::string parsed_policy_[4];
  mutable std::unique_ptr<Expression> policy_expr_[4];
  mutable bool policy_parsed_[4] = {false, false, false, false};
  VnMachineGroupInstance* group_instance_ = nullptr;
  int smt_state_ = -1;  // not yet recorded
  // The state before any step switched it: the daemon's own, never a
  // decoded value.
  int smt_original_ = SMT_NOT_SUPPORT;
  int topology_every_ms_ = 0;
  bool topology_read_ = false;
  long long topology_read_ms_ = 0;  // steady clock
};

}  // namespace startd
