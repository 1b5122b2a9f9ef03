// StartdMachine: the node daemon's machine state and report encoding (see
// StartdMachine.h).
#include "startd/StartdMachine.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>

#include "platform/vnrapi/log/dprintfx.h"
#include "startd/CustomMetric.h"
#include "startd/DiskSpace.h"
#include "startd/StarterTable.h"

namespace {

constexpr unsigned long long D_LOCKING = 0x20ULL;
constexpr unsigned long long D_ROUTE = 1024ULL;
constexpr unsigned long long D_FULLDEBUG = 0x20000ULL;
constexpr int kBits = VN_VnMachineMAX - VN_VnMachineORIGIN - 1;

// The attributes a manager needs to rebuild its view of the machine.
const int kCompleteMarking[] = {
    VN_VarAdapterList,        VN_VarArchitecture,        VN_VarCustomMetric,
    VN_VarDisk,               VN_VarKeyboardIdle,        VN_VarLoadAverage,
    VN_VarMachineRunpolicy,   VN_VarMachineSpeed,        VN_VarMachineTmp,
    VN_VarMasterNodeExclusive, VN_VarOpSys,              VN_VarScheddRunsHere,
    VN_VarStartdConfigTime,   VN_VarStartdRunning,       VN_VarStartdRunsHere,
    VN_VarStartdEnteredCurrentState, VN_VarStartdState,  VN_VarSwapSpace,
    VN_VarPagesPagedIn,       VN_VarPagesPagedOut,       VN_VarPagesFreed,
    VN_VarPagesScanned,       VN_VarFreeRealMemory,      VN_VarMachineLevelDelay,
    VN_VarLargePageFree,      VN_VarStartdMicroSecTime,  VN_VarCpuManager,
    VN_VarMcmManager,         VN_VarRSetSupType,         VN_VarSmtOriginalState,
    VN_VarSmtState,           VN_VarPCoreManager,        VN_VarRefreshAdapterList,
    VN_VarMachineEnergyAwareEnabled, VN_VarMachinePowerFrequency, VN_VarMachineFrequencies,
};
// Values set only at configuration or when the processors change: a
// manager that rebuilds its view needs them too, or it never learns the
// machine's memory and processor count.
const int kConfigurationMarking[] = {
    VN_VarCpus,          VN_VarRealMemory,     VN_VarTotalMemory,     VN_VarSubnet,
    VN_VarLargePageSize, VN_VarLargePageCount, VN_VarLargePageMemory,
};

// Names the expressions use for the machine's values.
const struct {
  const char* name;
  int spec;
} kNames[] = {
    {"Cpus", VN_VarCpus},
    {"Memory", VN_VarRealMemory},
    {"TotalMemory", VN_VarTotalMemory},
    {"FreeRealMemory", VN_VarFreeRealMemory},
    {"VirtualMemory", VN_VarSwapSpace},
    {"Disk", VN_VarDisk},
    {"Tmp", VN_VarMachineTmp},
    {"LoadAvg", VN_VarLoadAverage},
    {"KeyboardIdle", VN_VarKeyboardIdle},
    {"CustomMetric", VN_VarCustomMetric},
    {"Speed", VN_VarMachineSpeed},
    {"State", VN_VarStartdState},
    {"Running", VN_VarStartdRunning},
    {"PagesPagedIn", VN_VarPagesPagedIn},
    {"PagesPagedOut", VN_VarPagesPagedOut},
    {"LargePageFree", VN_VarLargePageFree},
    {"Subnet", VN_VarSubnet},
    {"Arch", VN_VarArchitecture},
    {"OpSys", VN_VarOpSys},
};

bool sameValue(const ExprValue& a, const ExprValue& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case ExprValue::Int: return a.asInt() == b.asInt();
    case ExprValue::Float: return a.asDouble() == b.asDouble();
    case ExprValue::String: return a.asString() == b.asString();
  }
  return false;
}

int64_t roundedMegabytes(int64_t kb) { return (kb >> 10) + ((kb >> 9) & 1); }

}  // namespace

// The machine lock with its traces.
struct StartdMachine::Locked {
  Locked(const StartdMachine& m, const char* fn) : m_(m), fn_(fn) {
    dprintfx(D_LOCKING, "%s: Attempting to lock Machine %s for write, value = %d\n", fn_, m_.name_.c_str(), 1);
    m_._lock.lock();
    dprintfx(D_LOCKING, "%s : Got Machine write lock, value = %d\n", fn_, 0);
  }
  ~Locked() {
    dprintfx(D_LOCKING, "%s: Releasing lock on Machine %s , value = %d\n", fn_, m_.name_.c_str(), 0);
    m_._lock.unlock();
  }
  const StartdMachine& m_;
  const char* fn_;
};

void MachineRunPolicy::setStart(const std::string& text) {
  start_text = text;
  start_expr = text.find_first_not_of(" \t") == std::string::npos ? nullptr : Expression::parse(text);
}

int MachineRunPolicy::evaluateStart(int& value, const ExprContext* step, const ExprContext* machine) const {
  if (start_text.find_first_not_of(" \t") == std::string::npos) {
    value = 1;
    return 0;
  }
  if (!start_expr) return -1;
  return evaluate_bool(start_expr.get(), value, step, machine, 0);
}

StartdMachine::StartdMachine() : bits_(kBits, false) {}
StartdMachine::StartdMachine(const std::string& name) : name_(name), bits_(kBits, false) {}

// ---------------------------------------------------------------- bits

void StartdMachine::setChangebit(int spec) {
  std::lock_guard<std::recursive_mutex> g(_lock);
  int index = spec - VN_VnMachineORIGIN - 1;
  if (index >= 0 && index < kBits) bits_[index] = true;
}

bool StartdMachine::isChanged(int spec) const {
  int index = spec - VN_VnMachineORIGIN - 1;
  return index >= 0 && index < kBits && bits_[index];
}

std::vector<int> StartdMachine::changedSpecs() const {
  std::vector<int> out;
  for (int i = 0; i < kBits; ++i)
    if (bits_[i]) out.push_back(VN_VnMachineORIGIN + 1 + i);
  return out;
}

void StartdMachine::resetChangeBits() {
  std::lock_guard<std::recursive_mutex> g(_lock);
  std::fill(bits_.begin(), bits_.end(), false);
}

void StartdMachine::setChangeBits() {
  std::lock_guard<std::recursive_mutex> g(_lock);
  resetChangeBits();
  for (int spec : kCompleteMarking) setChangebit(spec);
  for (int spec : kConfigurationMarking) setChangebit(spec);
  if (settings.machine_group.empty() || settings.machine_group[0] == '+') setChangebit(VN_VarFeatureList);
}

void StartdMachine::displayChangebits() const {
  for (int spec : changedSpecs())
    dprintfx(D_FULLDEBUG, "%s: %s (%d) is marked\n", "void StartdMachine::displayChangebits()", machineSpecName(spec),
             spec);
}

// ---------------------------------------------------------------- values

const ExprValue* StartdMachine::value(int spec) const {
  auto it = values_.find(spec);
  return it == values_.end() ? nullptr : &it->second;
}

int64_t StartdMachine::intValue(int spec) const {
  const ExprValue* v = value(spec);
  return v && v->isNumber() ? v->asInt() : 0;
}

std::string StartdMachine::textValue(int spec) const {
  const ExprValue* v = value(spec);
  return v && !v->isNumber() ? v->asString() : std::string();
}

void StartdMachine::setValue(int spec, const ExprValue& v) {
  auto it = values_.find(spec);
  if (it != values_.end() && sameValue(it->second, v)) return;
  values_[spec] = v;
  setChangebit(spec);
}

void StartdMachine::set_config_time(int sec, int usec) {
  setValue(VN_VarStartdConfigTime, ExprValue::integer(sec));
  setValue(VN_VarStartdMicroSecTime, ExprValue::integer(usec));
}

void StartdMachine::set_free_real_memory(long kb) {
  int64_t mb = kb < 512 ? 0 : roundedMegabytes(kb);
  setValue(VN_VarFreeRealMemory, ExprValue::integer(mb));
}

void StartdMachine::set_hierarchical_level_delay(double d) {
  if (level_delay_ > 0) d = (d + level_delay_) / 2;
  double v = d > 0 ? d : 0;
  if (v != level_delay_ || !value(VN_VarMachineLevelDelay)) {
    level_delay_ = v;
    setValue(VN_VarMachineLevelDelay, ExprValue::real(v));
  }
}

bool StartdMachine::lookup(const std::string& n, ExprValue& out) const {
  for (const auto& e : kNames) {
    if (n.size() != std::strlen(e.name)) continue;
    bool same = true;
    for (size_t i = 0; i < n.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(n[i])) == std::tolower(static_cast<unsigned char>(e.name[i]));
    if (!same) continue;
    const ExprValue* v = value(e.spec);
    if (!v) return false;
    out = *v;
    return true;
  }
  if (n.size() == 7 && strncasecmp(n.c_str(), "Machine", 7) == 0) {
    out = ExprValue::text(name_);
    return true;
  }
  return false;
}

// ---------------------------------------------------------------- evaluations

void StartdMachine::getStateInfo(std::string& state) const {
  if (runpolicy.max_starters == 0)
    state = "None";
  else if (runpolicy.starters_in_use < 1)
    state = "Idle";
  else if (runpolicy.starters_in_use < runpolicy.max_starters)
    state = "Running";
  else
    state = "Busy";
}

std::string StartdMachine::stateText() const {
  std::string s;
  getStateInfo(s);
  if (starters) starters->getGlobalStateInfo(s);
  return s;
}

void StartdMachine::memoryRefresh(bool full) {
  MemoryInfo& m = *memory;
  set_swap_space(m.calc_free_virt_mem());
  set_pages_paged_in(m.calc_pages_paged_in());
  set_pages_paged_out(m.calc_pages_paged_out());
  set_pages_freed(m.calc_pages_freed());
  set_pages_scanned(m.calc_pages_scanned());
  set_free_real_memory(static_cast<long>(m.calc_free_real_mem()));
  if (full) {
    set_large_page_size(m.calc_large_page_size());
    set_large_page_count(m.calc_large_page_count());
  }
  set_large_page_free(m.calc_large_page_free());
  if (full) set_large_page_memory(m.calc_total_large_page_real_mem());
}

void StartdMachine::reset() {
  Locked g(*this, "void StartdMachine::reset()");
  memory->read_proc_fs();

  int64_t mb = roundedMegabytes(memory->calc_total_regular_real_mem());
  set_real_memory(mb == 0 ? 16 : mb);

  idle.kbd_device = settings.kbd_device;
  idle.mouse_device = settings.mouse_device;

  // Subnet: the host's numeric address without its last part.
  struct addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_flags = AI_CANONNAME;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* ai = nullptr;
  if (name_.empty() || getaddrinfo(name_.c_str(), nullptr, &hints, &ai) != 0 || !ai || !ai->ai_canonname) {
    dprintfx(D_ALWAYS, "StartdMachine: Couldn't resolve hostname %s.\n", name_.c_str());
  } else {
    char buf[INET6_ADDRSTRLEN] = "";
    std::string subnet;
    if (ai->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, buf, sizeof buf);
      subnet = buf;
      subnet = subnet.substr(0, subnet.rfind('.'));
    } else if (ai->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, buf, sizeof buf);
      subnet = buf;
      subnet = subnet.substr(0, subnet.rfind(':'));
    }
    set_subnet(subnet);
  }
  if (ai) freeaddrinfo(ai);

  if (intValue(VN_VarCustomMetric) == 0) set_custom_metric(1);
  struct utsname u;
  if (uname(&u) == 0) {
    setValue(VN_VarArchitecture, ExprValue::text(settings.arch.empty() ? u.machine : settings.arch));
    setValue(VN_VarOpSys, ExprValue::text(settings.opsys.empty() ? u.sysname : settings.opsys));
  }
  setValue(VN_VarRSetSupType, ExprValue::integer(settings.rset_support));
  // This daemon has no adapter objects yet: the list travels empty.
  setValue(VN_VarAdapterList, ExprValue::text(""));
  idle.reset(time(nullptr));
  memoryRefresh(true);
  int64_t total = memory->calc_total_config_real_mem();
  set_total_real_memory(total < 1 ? 16 : total);

  struct timeval tv;
  gettimeofday(&tv, nullptr);
  config_time_sec = static_cast<int>(tv.tv_sec);
  config_time_usec = static_cast<int>(tv.tv_usec);
}

void StartdMachine::initState() {
  Locked g(*this, "void StartdMachine::initState()");
  std::string s = stateText();
  set_startd_state(s);
  dprintfx(D_FULLDEBUG, "StartdMachine: set state to %s\n", s.c_str());
  set_startd_enteredstate(static_cast<int>(time(nullptr)));
}

void StartdMachine::forceReport(const char*) {
  if (force_report) force_report();
}

void StartdMachine::evaluateLoad() {
  Locked g(*this, "void StartdMachine::evaluateLoad()");
  if (first_time || textValue(VN_VarStartdState) == "Idle") {
    memory->read_proc_fs();
    memoryRefresh(false);
  }
  set_disk(calcDisk(settings.execute_dir.c_str()));
  set_tmp(calcDisk("/tmp"));
  set_keyboard_idle(userIdleTime());
  set_load_average(calc_load_avg());

  if (!first_time && !settings.suppress_update_wakeup) {
    int value = 1;
    if (runpolicy.evaluateStart(value, nullptr, this) < 0) {
      dprintfx(D_FULLDEBUG, "Can't evaluate START expression, forcing an update");
      forceReport("unevaluable");
    } else if (value != prev_start) {
      dprintfx(D_FULLDEBUG, "START expression evaluation changes from %s to %s\n", prev_start ? "TRUE" : "FALSE",
               value ? "TRUE" : "FALSE");
      prev_start = value;
      forceReport("changed");
    }
  }
  first_time = 0;
}

void StartdMachine::memoryRealVirtual() {
  Locked g(*this, "void StartdMachine::memoryRealVirtual()");
  memory->read_proc_fs();
  memoryRefresh(false);
}

void StartdMachine::evaluateConfig() {
  int metric = 1;
  bool have_metric = !settings.custom_metric_command.empty();
  if (have_metric) metric = forkCustomMetric(settings.custom_metric_command.c_str());

  Locked g(*this, "void StartdMachine::evaluateConfig()");
  set_config_time(config_time_sec, config_time_usec);
  evaluateCPU();
  set_cpus(cpu_manager.availCpusBArray().count());
  set_machine_speed(settings.machine_speed);
  std::string s = stateText();
  set_startd_state(s);
  dprintfx(D_FULLDEBUG, "%s: set state to %s\n", "void StartdMachine::evaluateConfig()", s.c_str());
  set_startd_running(runpolicy.starters_in_use);
  if (have_metric) set_custom_metric(metric);
  if (settings.rset_support == RSET_MCM_AFFINITY) {
    evaluateMCM();
    evaluatePCore();
  }
  evaluateSMT();
}

int64_t StartdMachine::calcDisk(const char* path) const { return DiskSpace::calcDisk(path); }

int StartdMachine::userIdleTime() { return idle.userIdleTime(); }

int StartdMachine::forkCustomMetric(const char* command) {
  return CustomMetric::forkCustomMetric(command, settings.custom_metric_timeout);
}

// The inventories travel as their texts: the available CPUs, each MCM's
// CPUs ("0:0-3;1:4-7"), each core's CPUs ("30@0:3,7;...").
void StartdMachine::evaluateCPU() {
  if (cpu_manager.evaluate()) setChangebit(VN_VarCpuManager);
  setValue(VN_VarCpuManager, ExprValue::text(cpu_manager.availCpusBArray().text()));
}

void StartdMachine::evaluateMCM() {
  bool changed = mcm_manager.evaluate();
  std::string t;
  for (const auto& m : mcm_manager.mcms())
    t += (t.empty() ? "" : ";") + std::to_string(m->mcmId()) + ":" + m->cpus().text();
  setValue(VN_VarMcmManager, ExprValue::text(t));
  if (changed) setChangebit(VN_VarMcmManager);
}

void StartdMachine::evaluatePCore() {
  bool changed = pcore_manager.evaluate();
  std::string t;
  for (const auto& c : pcore_manager.cores())
    t += (t.empty() ? "" : ";") + std::to_string(c->id()) + "@" + std::to_string(c->mcmId()) + ":" +
         c->cpus().text();
  setValue(VN_VarPCoreManager, ExprValue::text(t));
  if (changed) setChangebit(VN_VarPCoreManager);
}

int StartdMachine::buildSmtOrigState(SmtStateType* state) {
  *state = pcore_manager.findSmtState();
  return 0;
}

void StartdMachine::evaluateSMT() {
  SmtStateType now;
  if (smt_state_ < 0) {
    // The first evaluation records the state the machine came up with.
    buildSmtOrigState(&now);
    set_smt_original_state(now);
    set_smt_state(now);
    return;
  }
  if (smt_state_ == SMT_NOT_SUPPORT) return;
  buildSmtOrigState(&now);
  if (now == smt_state_) return;
  dprintfx(D_FULLDEBUG, "%s: SMT state changed to %s from %s outside of Varnock!\n",
           "void StartdMachine::evaluateSMT()", smtStateName(now), smtStateName(static_cast<SmtStateType>(smt_state_)));
  set_smt_state(now);
}

int StartdMachine::jobMatch(const ExprContext* step, const char* step_id) {
  int value = 1;
  if (runpolicy.evaluateStart(value, step, this) < 0) {
    dprintfx(D_ALWAYS, "JOB_START: Step %s Can't evaluate \"START\" expression.\n", step_id);
    return 0;
  }
  if (!value) {
    dprintfx(D_ALWAYS, "JOB_START: Step %s \"START\" expression returns FALSE.\n", step_id);
    return 0;
  }
  return 1;
}

// ---------------------------------------------------------------- report

int StartdMachine::encode(MachineReportSink& sink) {
  static const char* fn = "virtual int StartdMachine::encode(VnStream&)";
  auto routeOne = [&](int spec) {
    const ExprValue* v = value(spec);
    // A marked attribute this daemon holds no value for is not sent.
    if (!v) return true;
    if (!sink.route(spec, *v)) {
      dprintfx(0x83, 33, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", "StartdInfoTransaction",
               machineSpecName(spec), static_cast<long>(spec), fn);
      return false;
    }
    dprintfx(D_ROUTE, "%s: Routed %s (%ld) in %s\n", "StartdInfoTransaction", machineSpecName(spec),
             static_cast<long>(spec), fn);
    return true;
  };
  if (!routeOne(VN_VarStartdState)) return 0;
  for (int i = 0; i < kBits; ++i) {
    if (!bits_[i]) continue;
    int spec = VN_VnMachineORIGIN + 1 + i;
    if (spec == VN_VarAdapterList) {
      // With the refresh flag the receiver replaces its whole list.
      if (refresh_adapter_list() && !routeOne(VN_VarRefreshAdapterList)) return 0;
      if (!routeOne(VN_VarAdapterList)) return 0;
      continue;
    }
    if (!routeOne(spec)) return 0;
  }
  return 1;
}

bool StartdMachine::buildReport(MachineReportSink& sink, std::vector<int>* carried) {
  Locked g(*this, "SendContextOutboundTransaction::SendContextOutboundTransaction(int)");
  if (carried) *carried = changedSpecs();
  if (!encode(sink)) {
    dprintfx(D_ALWAYS, "SEND_CONTEXT: Failed to buffer machine context.\n");
    return false;
  }
  resetChangeBits();
  if (refresh_adapter_list()) set_refresh_adapter_list(0);
  if (refresh_machine()) set_refresh_machine(0);
  return true;
}
