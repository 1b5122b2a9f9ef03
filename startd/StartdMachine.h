// StartdMachine: the node daemon's own machine: the values it measures and
// evaluates (memory, paging, disk, load, idle time, custom metric,
// processors, SMT, state), their change bits, the START expression, and the
// encoding of the machine report, which carries the state text and every
// marked attribute.
// Input:  the kernel's figures (through the measurement classes), the
//         cluster settings the evaluations read, the run policy (starters and
//         START expression) and the starter table's global state.
// Action: every value goes through a setter that marks its attribute only
//         when the value changes; reset/initState at configuration,
//         evaluateLoad on every context-timer tick, memoryRealVirtual and
//         evaluateConfig before every report; buildReport encodes the report
//         and clears the bits once it is complete.
// Caveat: the evaluations and buildReport take the machine lock
//         ("lock for machine %s"); the custom metric command runs before it
//         is taken.  force_report must not take the machine lock.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/vnrapi/config/expr/Expression.h"
#include "startd/CpuTopology.h"
#include "startd/IdleTime.h"
#include "startd/MachineSpecNumbers.h"
#include "startd/MemoryInfo.h"

class StarterTable;

enum RSetSupportType { RSET_MCM_AFFINITY = 0, RSET_CONS_CPUS = 1, RSET_USER_DEFINED = 2, RSET_NONE = 3 };

// Where an encoded machine report goes, one attribute at a time.
class MachineReportSink {
 public:
  virtual ~MachineReportSink() = default;
  // False when the value could not be written.
  virtual bool route(int spec, const ExprValue& value) = 0;
};

// The part of the machine's run policy the machine state reads.
struct MachineRunPolicy {
  int max_starters = 0;
  int starters_in_use = 0;

  // Sets the START expression; an empty text means no restriction.  A text
  // that does not parse is kept and cannot be evaluated.
  void setStart(const std::string& text);
  const std::string& startText() const { return start_text; }
  // 0 with the value, negative when it cannot be evaluated.
  int evaluateStart(int& value, const ExprContext* step, const ExprContext* machine) const;

 private:
  std::string start_text;
  std::unique_ptr<Expression> start_expr;
};

class StartdMachine : public ExprContext {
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
  ~StartdMachine() override = default;
  static StartdMachine* createStartdMachine() { return new StartdMachine(); }

  const std::string& name() const { return name_; }

  // ---- change bits ----
  void setChangebit(int spec);
  void setChangeBits();
  void resetChangeBits();
  bool isChanged(int spec) const;
  std::vector<int> changedSpecs() const;
  void displayChangebits() const;

  // ---- values ----
  // The stored value, or null when the attribute was never set.
  const ExprValue* value(int spec) const;
  int64_t intValue(int spec) const;
  std::string textValue(int spec) const;
  // Stores and marks when the value differs.
  void setValue(int spec, const ExprValue& v);

  void set_cpus(int v) { setValue(VN_VarCpus, ExprValue::integer(v)); }
  void set_disk(int64_t v) { setValue(VN_VarDisk, ExprValue::integer(v)); }
  void set_tmp(int64_t v) { setValue(VN_VarMachineTmp, ExprValue::integer(v)); }
  void set_custom_metric(int v) { setValue(VN_VarCustomMetric, ExprValue::integer(v)); }
  void set_keyboard_idle(int v) { setValue(VN_VarKeyboardIdle, ExprValue::integer(v)); }
  void set_load_average(double v) { setValue(VN_VarLoadAverage, ExprValue::real(v)); }
  void set_startd_state(const std::string& v) { setValue(VN_VarStartdState, ExprValue::text(v)); }
  void set_startd_enteredstate(int v) { setValue(VN_VarStartdEnteredCurrentState, ExprValue::integer(v)); }
  void set_startd_running(int v) { setValue(VN_VarStartdRunning, ExprValue::integer(v)); }
  void set_real_memory(int64_t mb) { setValue(VN_VarRealMemory, ExprValue::integer(mb)); }
  void set_total_real_memory(int64_t mb) { setValue(VN_VarTotalMemory, ExprValue::integer(mb)); }
  void set_subnet(const std::string& v) { setValue(VN_VarSubnet, ExprValue::text(v)); }
  void set_machine_speed(double v) { setValue(VN_VarMachineSpeed, ExprValue::real(v)); }
  void set_swap_space(int64_t kb) { setValue(VN_VarSwapSpace, ExprValue::integer(kb)); }
  void set_pages_paged_in(uint64_t v) { setValue(VN_VarPagesPagedIn, ExprValue::integer(static_cast<int64_t>(v))); }
  void set_pages_paged_out(uint64_t v) { setValue(VN_VarPagesPagedOut, ExprValue::integer(static_cast<int64_t>(v))); }
  void set_pages_freed(uint64_t v) { setValue(VN_VarPagesFreed, ExprValue::integer(static_cast<int64_t>(v))); }
  void set_pages_scanned(uint64_t v) { setValue(VN_VarPagesScanned, ExprValue::integer(static_cast<int64_t>(v))); }
  void set_large_page_size(int64_t v) { setValue(VN_VarLargePageSize, ExprValue::integer(v)); }
  void set_large_page_count(int64_t v) { setValue(VN_VarLargePageCount, ExprValue::integer(v)); }
  void set_large_page_free(int64_t v) { setValue(VN_VarLargePageFree, ExprValue::integer(v)); }
  void set_large_page_memory(int64_t v) { setValue(VN_VarLargePageMemory, ExprValue::integer(v)); }
  void set_config_time(int sec, int usec);
  void set_smt_state(SmtStateType s) { smt_state_ = s; setValue(VN_VarSmtState, ExprValue::integer(s)); }
  void set_smt_original_state(SmtStateType s) { setValue(VN_VarSmtOriginalState, ExprValue::integer(s)); }
  void set_refresh_adapter_list(int v) { setValue(VN_VarRefreshAdapterList, ExprValue::integer(v)); }
  void set_refresh_machine(int v) { setValue(VN_VarMachineRefreshMachine, ExprValue::integer(v)); }
  int refresh_adapter_list() const { return static_cast<int>(intValue(VN_VarRefreshAdapterList)); }
  int refresh_machine() const { return static_cast<int>(intValue(VN_VarMachineRefreshMachine)); }
  virtual void set_free_real_memory(long kb);
  virtual void set_hierarchical_level_delay(double seconds);

  // ---- evaluations ----
  void reset();
  void initState();
  void evaluateLoad();
  void evaluateConfig();
  void memoryRealVirtual();
  void timeStamp(int t) { set_startd_enteredstate(t); }
  void getStateInfo(std::string& state) const;
  int64_t calcDisk(const char* path) const;
  int userIdleTime();
  int forkCustomMetric(const char* command);
  void evaluateCPU();
  void evaluateMCM();
  void evaluatePCore();
  void evaluateSMT();
  int buildSmtOrigState(SmtStateType* state);
  // 1 when the START expression lets the step start here.
  int jobMatch(const ExprContext* step, const char* step_id);

  // ---- report ----
  // Writes the state text, then every marked attribute in ascending order;
  // 1 on success, 0 when a value failed to route.
  int encode(MachineReportSink& sink);
  // The machine report: encode under the machine lock; when complete, clear
  // the bits and the refresh flags (their setters mark them for the next
  // report).  False leaves the bits as they were.
  // `carried` receives the attributes the report holds.
  bool buildReport(MachineReportSink& sink, std::vector<int>* carried = nullptr);

  // ExprContext: the machine's values by name ("Cpus", "LoadAvg", ...).
  bool lookup(const std::string& name, ExprValue& value) const override;

  Settings settings;
  MachineRunPolicy runpolicy;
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

 private:
  struct Locked;
  void memoryRefresh(bool full);
  void forceReport(const char* why);
  std::string stateText() const;

  std::string name_;
  mutable std::recursive_mutex _lock;
  std::map<int, ExprValue> values_;
  std::vector<bool> bits_;
  double level_delay_ = 0.0;
  int smt_state_ = -1;  // not yet recorded
};
