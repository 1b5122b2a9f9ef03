// StartdMachine: the node daemon's machine state and report encoding (see
// StartdMachine.h).
#include "startd/machine/StartdMachine.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstring>
#include <ctime>

#include "lib/log/dprintfx.h"
#include "lib/model/Elements.h"
#include "startd/machine/CustomMetric.h"
#include "startd/machine/DiskSpace.h"
#include "startd/starters/StarterTable.h"
#include "lib/util/VnEnergyUtil.h"

namespace startd {

namespace {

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
  // lookup() compares these names without regard to case, so "cpus" and "CPUS" both find
  // VN_VarCpus. It takes the first entry that matches.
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

// Values of different kinds are never equal: the integer 1 and the real 1.0 differ, so setValue()
// stores and marks such a change. Reals are compared exactly, with no tolerance.
bool sameValue(const ExprValue& a, const ExprValue& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case ExprValue::Int: return a.asInt() == b.asInt();
    case ExprValue::Float: return a.asDouble() == b.asDouble();
    case ExprValue::String: return a.asString() == b.asString();
  }
  return false;
}

// Rounds to the nearest megabyte by adding bit 9, the half megabyte, to the whole ones. 1535 KB
// gives 1 + 0 = 1, 1536 KB gives 1 + 1 = 2, and 511 KB gives 0.
int64_t roundedMegabytes(int64_t kb) { return (kb >> 10) + ((kb >> 9) & 1); }

}  // namespace

// The machine lock with its traces.
struct StartdMachine::Locked {
  // Waits until the machine lock is free. The lock is recursive, so a method holding it through
  // this object can call others that take it again on the same thread.
  Locked(const StartdMachine& m, const char* fn) : m_(m), fn_(fn) {
    dprintfx(D_LOCKS, "%s: Attempting to lock Machine %s for write, value = %d\n", fn_, m_.name.c_str(), 1);
    m_._lock.lock();
    dprintfx(D_LOCKS, "%s : Got Machine write lock, value = %d\n", fn_, 0);
  }
  ~Locked() {
    // The trace comes before the unlock because it reads the machine's name, which the lock still
    // covers here.
    dprintfx(D_LOCKS, "%s: Releasing lock on Machine %s , value = %d\n", fn_, m_.name.c_str(), 0);
    m_._lock.unlock();
  }
  const StartdMachine& m_;
  // Kept as a pointer, not copied: the text must outlive the object, as the string literals passed
  // by the methods here do.
  const char* fn_;
};

StartdMachine::StartdMachine() = default;
StartdMachine::StartdMachine(const std::string& host) {
  name = host.c_str();
  _name = host.c_str();
}

// Gives back the reference that set_machine_group_instance() took for this machine.
StartdMachine::~StartdMachine() {
  if (group_instance_) group_instance_->rel_ref("StartdMachine::~StartdMachine");
}

// ---------------------------------------------------------------- bits

void StartdMachine::setChangeBit(VN_Specification spec) {
  std::lock_guard<std::recursive_mutex> g(_lock);
  VnMachine::setChangeBit(spec);
}

// Lists the marked attributes in ascending order of their numbers. It takes no lock itself;
// encode() and buildReport() call it with the machine lock held, so the list matches the values
// they send.
std::vector<int> StartdMachine::changedSpecs() const {
  std::vector<int> out;
  for (int i = 0; i < change_bits.size(); ++i) {
    // Position i stands for the attribute base() + 1 + i, and test() wants that number, not the
    // position. With a base of 100, position 0 is attribute 101.
    int spec = change_bits.base() + 1 + i;
    if (change_bits.test(spec)) out.push_back(spec);
  }
  return out;
}

// Clears the marks of the machine, its run policy and its adapters together. The marks of the
// machine group instance are not touched here; buildReport() clears those itself.
void StartdMachine::resetChangeBits() {
  std::lock_guard<std::recursive_mutex> g(_lock);
  VnMachine::resetChangeBits();
  if (runpolicy) runpolicy->resetChangeBits();
  for (int i = 0; i < adapter_list.size(); ++i)
    if (adapter_list[i]) adapter_list[i]->resetChangeBits();
}

void StartdMachine::setChangeBits() {
  std::lock_guard<std::recursive_mutex> g(_lock);
  // Starting from nothing marked leaves exactly the set chosen below, whatever had changed before.
  resetChangeBits();
  for (int spec : kCompleteMarking) setChangebit(spec);
  for (int spec : kConfigurationMarking) setChangebit(spec);
  if (runpolicy) runpolicy->setChangeBits();
  for (int i = 0; i < adapter_list.size(); ++i)
    if (adapter_list[i]) adapter_list[i]->setChangeBits();
  // The feature list is marked when no machine group is configured or the group's text begins with
  // '+'. The test for empty comes first, so the first character is read only when there is one.
  if (settings.machine_group.empty() || settings.machine_group[0] == '+') setChangebit(VN_VarFeatureList);
  // The manager rebuilds the node's machine group instance too.
  if (group_instance_) {
    // The instance has a lock of its own, taken after the machine lock. buildReport() takes the
    // two in the same order; the reverse order elsewhere could deadlock with it.
    std::unique_lock<std::shared_mutex> gi(group_instance_->object_lock);
    group_instance_->setChangeBitsForRefresh();
  }
}

void StartdMachine::displayChangebits() const {
  for (int spec : changedSpecs())
    dprintfx(D_FULLDEBUG, "%s: %s (%d) is marked\n", "void StartdMachine::displayChangebits()", machineSpecName(spec),
             spec);
}

// ---------------------------------------------------------------- values

namespace {
// Takes the plain value out of an element and uses the element up, so the caller must not touch it
// afterwards. An element that is none of the four plain kinds gives no value, just as a null one
// does.
std::optional<ExprValue> fromElement(Element* e) {
  if (!e) return std::nullopt;
  std::optional<ExprValue> out;
  if (auto* i = dynamic_cast<IntegerElement*>(e)) out = ExprValue::integer(i->value);
  else if (auto* l = dynamic_cast<Integer64Element*>(e)) out = ExprValue::integer(l->value);
  else if (auto* f = dynamic_cast<FloatElement*>(e)) out = ExprValue::real(f->value);
  else if (auto* t = dynamic_cast<StringElement*>(e)) out = ExprValue::text(t->value.c_str());
  // This must follow the reading of the value above. A Context is left alone; other elements are
  // given back here, including those of a kind that gave no value.
  if (!dynamic_cast<Context*>(e)) e->deallocate();
  return out;
}

Element* toElement(const ExprValue& v) {
  switch (v.kind()) {
    case ExprValue::Int: {
      int64_t x = v.asInt();
      // An integer takes the smaller element when it fits in 32 bits: 2147483647 becomes an
      // IntegerElement, 2147483648 an Integer64Element. fromElement() reads both back as the same
      // kind, so the width does not count as a change.
      if (x >= INT32_MIN && x <= INT32_MAX) return new IntegerElement(static_cast<int>(x));
      return new Integer64Element(static_cast<long>(x));
    }
    case ExprValue::Float: return new FloatElement(v.asDouble());
    case ExprValue::String: return new StringElement(string(v.asString().c_str()));
  }
  // Reached only for a kind outside the three above; setValue() treats the null as a failure.
  return nullptr;
}
}  // namespace

// Fetches through the base class and converts the result. An attribute that is not a plain number
// or text, such as a list, comes back as no value.
std::optional<ExprValue> StartdMachine::value(int spec) const {
  // A start order's machine set may be decoding into this machine.
  std::lock_guard<std::recursive_mutex> g(_lock);
  return fromElement(const_cast<StartdMachine*>(this)->VnMachine::fetch(static_cast<VN_Specification>(spec)));
}

// Zero stands both for a real zero and for an attribute that is missing or holds text, so a caller
// that must tell them apart has to use value().
int64_t StartdMachine::intValue(int spec) const {
  std::optional<ExprValue> v = value(spec);
  return v && v->isNumber() ? v->asInt() : 0;
}

// As with intValue(), a missing attribute and one that holds a number both come back as the empty
// text.
std::string StartdMachine::textValue(int spec) const {
  std::optional<ExprValue> v = value(spec);
  return v && !v->isNumber() ? v->asString() : std::string();
}

// Stores a value and marks it for the next report only if it differs from the present one. The
// periodic evaluations can therefore set the same values again and again without making the
// reports longer.
void StartdMachine::setValue(int spec, const ExprValue& v) {
  std::lock_guard<std::recursive_mutex> g(_lock);
  // The comparison and the insertion below happen under one hold of the lock, so no other thread
  // can change the attribute between them.
  std::optional<ExprValue> now = value(spec);
  if (now && sameValue(*now, v)) return;
  Element* e = toElement(v);
  // Every attribute is a field of the machine: one the table lacks is a
  // fault of ours, logged and not reported.
  if (!e || VnMachine::insert(static_cast<VN_Specification>(spec), e) < 0) {
    dprintfx(D_ALWAYS, "%s: %s (%d) is no attribute of the machine.\n", "StartdMachine::setValue",
             machineSpecName(spec), spec);
    return;
  }
  // Marked only once the value is stored, so a failed insertion never announces a change.
  setChangebit(spec);
}

void StartdMachine::set_config_time(int sec, int usec) {
  set_startd_configtime(sec);
  set_startd_microsec_time(usec);
}

void StartdMachine::set_free_real_memory(long kb) {
  // The machine keeps this value in megabytes: 511 KB becomes 0 and 512 KB becomes 1. The test
  // also turns a negative reading into 0, where rounding alone would make -1024 KB into -1.
  VnMachine::set_free_real_memory(kb < 512 ? 0 : static_cast<long>(roundedMegabytes(kb)));
}

void StartdMachine::set_hierarchical_level_delay(double d) {
  // Each new delay is averaged with the stored one, so a single outlier counts for half and fades
  // with later readings: 4.0 followed by 2.0 gives 3.0, then 1.0 gives 2.0. While the stored delay
  // is not above zero, the new one is taken as it is.
  if (hierarchical_level_delay > 0) d = (d + hierarchical_level_delay) / 2;
  VnMachine::set_hierarchical_level_delay(d);
}

// Installs a new run policy and hangs the replaced one on it as previous_runpolicy, from where
// mergeRunpolicy() carries the counts over. Setting the same policy again, or null, makes no such
// link.
void StartdMachine::setCurrentRunpolicy(VnRunpolicy* p) {
  std::lock_guard<std::recursive_mutex> g(_lock);
  VnRunpolicy* old = runpolicy;
  if (p && old && p != old) {
    // The running steps were counted in the old policy: it stays until the
    // merge has carried them over.  An older one not merged yet goes.
    old->dropPreviousRunpolicy();
    // The new policy may already carry a link of its own; it goes before the pointer is
    // overwritten below, so that its reference is not lost.
    p->dropPreviousRunpolicy();
    // This reference belongs to the link from the new policy. It is taken before the base class
    // replaces the current policy, so the old one outlives the exchange.
    old->get_ref("VnRunpolicy::previous_runpolicy");
    p->previous_runpolicy = old;
  }
  VnMachine::setCurrentRunpolicy(p);
  if (p)
    dprintfx(D_DAEMON, "%s: The max_starters  are (%d) and the starters in use are (%d).\n",
             "virtual void StartdMachine::setCurrentRunpolicy(VnRunpolicy*)", p->max_starters, p->starters_in_use);
}

// Returns the current run policy, creating an empty one under the machine's name if there is none.
// The base class setter is enough, as there is no old policy to link. No reference is taken for
// the caller.
VnRunpolicy* StartdMachine::ensureRunpolicy() {
  std::lock_guard<std::recursive_mutex> g(_lock);
  if (!runpolicy) {
    auto* p = new VnRunpolicy();
    p->_name = name;
    VnMachine::setCurrentRunpolicy(p);
  }
  return runpolicy;
}

// Runs f with the machine lock held, so several calls on the machine form one step for other
// threads. Those calls may lock again, but a slow f holds up reports and timers.
void StartdMachine::withLock(const char* fn, const std::function<void()>& f) {
  Locked g(*this, fn);
  f();
}

void StartdMachine::configureRunpolicy(int max_starters, const std::string& start) {
  std::lock_guard<std::recursive_mutex> g(_lock);
  ensureRunpolicy()->set_max_starters(max_starters);
  setStart(start);
}

void StartdMachine::setStart(const std::string& text) {
  std::lock_guard<std::recursive_mutex> g(_lock);
  // Only the text changes here. evaluateStart() notices the difference from the text it last
  // parsed and parses again.
  ensureRunpolicy()->start_expression = text.c_str();
}

std::string StartdMachine::startText() const {
  std::lock_guard<std::recursive_mutex> g(_lock);
  return runpolicy ? runpolicy->start_expression.c_str() : "";
}

// Gives the truth of the START expression in value and returns a negative number when it cannot be
// evaluated. Without a run policy, or with a text of only blanks and tabs, the answer is true. A
// null step evaluates the expression for the machine alone.
int StartdMachine::evaluateStart(int& value, const ExprContext* step) const {
  std::lock_guard<std::recursive_mutex> g(_lock);
  std::string text = runpolicy ? runpolicy->start_expression.c_str() : "";
  if (text.find_first_not_of(" \t") == std::string::npos) {
    value = 1;
    return 0;
  }
  // The parsed form is kept until the text changes. The separate flag is needed because a text
  // that failed to parse leaves a null expression, which alone would look like one never tried.
  if (!start_parsed_ || text != parsed_start_) {
    parsed_start_ = text;
    start_expr_ = Expression::parse(text);
    start_parsed_ = true;
  }
  // A text that cannot be parsed keeps failing here, without another attempt, until it is
  // replaced.
  if (!start_expr_) return -1;
  return evaluate_bool(start_expr_.get(), value, step, this, 0);
}

void StartdMachine::initAdapters() {
  std::lock_guard<std::recursive_mutex> g(_lock);
  // The machine lock comes first and the adapter lock second. decode(), evaluateSwitch() and
  // routeWhole() keep the same order, and new code must too, or two threads can block each other.
  std::unique_lock<std::shared_mutex> a(adapter_lock_);
  adapter_list.clearList();
}


// The caller receives a reference of its own and must release it; the result may be null. Taking
// the reference under the lock keeps another thread from replacing and releasing the instance in
// between.
VnMachineGroupInstance* StartdMachine::get_machine_group_instance() {
  std::lock_guard<std::recursive_mutex> g(_lock);
  if (group_instance_) group_instance_->get_ref("StartdMachine::get_machine_group_instance");
  return group_instance_;
}

void StartdMachine::set_machine_group_instance(VnMachineGroupInstance* gi) {
  std::lock_guard<std::recursive_mutex> g(_lock);
  // The new instance gains its reference before the old one loses its own, so setting the instance
  // already held cannot drop its count to zero on the way.
  if (gi) gi->get_ref("StartdMachine::set_machine_group_instance");
  if (group_instance_) group_instance_->rel_ref("StartdMachine::set_machine_group_instance");
  group_instance_ = gi;
}

// Resolves a name in an expression to a value of this machine. When it returns false, out is left
// unchanged.
bool StartdMachine::lookup(const std::string& n, ExprValue& out) const {
  for (const auto& e : kNames) {
    // Equal lengths are required first: "Mem" does not match "Memory", and the loop below stays
    // within both texts.
    if (n.size() != std::strlen(e.name)) continue;
    bool same = true;
    for (size_t i = 0; i < n.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(n[i])) == std::tolower(static_cast<unsigned char>(e.name[i]));
    if (!same) continue;
    std::optional<ExprValue> v = value(e.spec);
    // A known name without a value ends the search as not found.
    if (!v) return false;
    out = *v;
    return true;
  }
  // The machine's name is answered from the field, as it has no entry in the table.
  if (n.size() == 7 && strncasecmp(n.c_str(), "Machine", 7) == 0) {
    out = ExprValue::text(name.c_str());
    return true;
  }
  return false;
}

// ---------------------------------------------------------------- evaluations

void StartdMachine::getStateInfo(std::string& state) const {
  std::lock_guard<std::recursive_mutex> g(_lock);
  int max = runpolicy ? runpolicy->max_starters : 0;
  int in_use = runpolicy ? runpolicy->starters_in_use : 0;
  // The order of the tests matters. A limit of 0 gives "None" even while steps run; with a limit
  // of 4, no starters give "Idle", 3 give "Running" and 4 or more give "Busy".
  if (max == 0)
    state = "None";
  else if (in_use < 1)
    state = "Idle";
  else if (in_use < max)
    state = "Running";
  else
    state = "Busy";
}

// Derives the state from the run policy's counts first, then hands it to the starter table, which
// can change it and so has the last word.
std::string StartdMachine::stateText() const {
  std::string s;
  getStateInfo(s);
  if (starters) starters->getGlobalStateInfo(s);
  return s;
}

// Copies the figures of the last read_proc_fs() into the machine, so a caller must do that read
// first or old figures go out. With full set, it also takes the large page values that are
// otherwise left as they were at reset().
void StartdMachine::memoryRefresh(bool full) {
  MemoryInfo& m = *memory;
  set_swap_space(m.calc_free_virt_mem());
  set_pages_paged_in(m.calc_pages_paged_in());
  set_pages_paged_out(m.calc_pages_paged_out());
  set_pages_freed(m.calc_pages_freed());
  set_pages_scanned(m.calc_pages_scanned());
  // This is the machine's own setter, which turns the kilobytes into rounded megabytes.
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
  // A reading that rounds to 0 MB, that is one under 512 KB, is replaced by 16, so the machine
  // does not report having no memory.
  set_real_memory(mb == 0 ? 16 : mb);

  // The devices are named before idle.reset() below starts the idle time.
  idle.kbd_device = settings.kbd_device;
  idle.mouse_device = settings.mouse_device;

  // Subnet: the host's numeric address without its last part.
  struct addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_flags = AI_CANONNAME;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* ai = nullptr;
  // When the name is empty or cannot be resolved, the failure is logged and the subnet keeps its
  // earlier value. The canonical name requested in the hints is checked too.
  if (name.empty() || getaddrinfo(name.c_str(), nullptr, &hints, &ai) != 0 || !ai || !ai->ai_canonname) {
    dprintfx(D_ALWAYS, "StartdMachine: Couldn't resolve hostname %s.\n", name.c_str());
  } else {
    char buf[INET6_ADDRSTRLEN] = "";
    std::string subnet;
    if (ai->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, buf, sizeof buf);
      subnet = buf;
      // An address written a.b.c.d leaves a.b.c. The cut is made in the text and takes no account
      // of a netmask.
      subnet = subnet.substr(0, subnet.rfind('.'));
    } else if (ai->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, buf, sizeof buf);
      subnet = buf;
      // The same cut at the last colon: the text x:y::z leaves "x:y:", as one of the two adjoining
      // colons stays.
      subnet = subnet.substr(0, subnet.rfind(':'));
    }
    set_subnet(subnet);
  }
  // The result is freed on both paths, also when the lookup gave an entry without a canonical
  // name.
  if (ai) freeaddrinfo(ai);

  // A metric never set reads as 0 as well, so it starts at 1; a value other than 0 survives the
  // reset.
  if (intValue(VN_VarCustomMetric) == 0) set_custom_metric(1);
  struct utsname u;
  if (uname(&u) == 0) {
    // A configured architecture or system name takes precedence over what the kernel reports.
    set_architecture(settings.arch.empty() ? u.machine : settings.arch.c_str());
    set_opsys(settings.opsys.empty() ? u.sysname : settings.opsys.c_str());
  }
  setValue(VN_VarRSetSupType, ExprValue::integer(settings.rset_support));
  idle.reset(time(nullptr));
  memoryRefresh(true);
  int64_t total = memory->calc_total_config_real_mem();
  set_total_real_memory(total < 1 ? 16 : total);

  struct timeval tv;
  gettimeofday(&tv, nullptr);
  // The time is only remembered here; evaluateConfig() puts it into the machine's attributes.
  config_time_sec = static_cast<int>(tv.tv_sec);
  config_time_usec = static_cast<int>(tv.tv_usec);
}

// Steps change state on many threads (the reapers, the transactions).
void StartdMachine::timeStamp(int t) {
  Locked g(*this, "void StartdMachine::timeStamp(int)");
  set_startd_enteredstate(t);
}

void StartdMachine::initState() {
  // The state and the time it was entered change under one hold of the lock, so a report cannot
  // pair the new state with the old time.
  Locked g(*this, "void StartdMachine::initState()");
  std::string s = stateText();
  set_startd_state(s);
  dprintfx(D_FULLDEBUG, "StartdMachine: set state to %s\n", s.c_str());
  set_startd_enteredstate(static_cast<int>(time(nullptr)));
}

void StartdMachine::forceReport(const char*) {
  // The callback is optional. evaluateLoad() calls this with the machine lock held, so the
  // callback must not wait for another thread that needs that lock.
  if (force_report) force_report();
}

void StartdMachine::evaluateLoad() {
  Locked g(*this, "void StartdMachine::evaluateLoad()");
  // The memory figures are read here on the first pass and while the machine is idle;
  // memoryRealVirtual() refreshes them in any state.
  if (first_time || textValue(VN_VarStartdState) == "Idle") {
    memory->read_proc_fs();
    memoryRefresh(false);
  }
  set_disk(calcDisk(settings.execute_dir.c_str()));
  set_tmp(calcDisk("/tmp"));
  set_keyboard_idle(userIdleTime());
  set_load_average(calc_load_avg());

  // The first pass never forces a report. Later ones do so when START changes between true and
  // false, unless the setting suppresses it.
  if (!first_time && !settings.suppress_update_wakeup) {
    int value = 1;
    if (evaluateStart(value, nullptr) < 0) {
      dprintfx(D_FULLDEBUG, "Can't evaluate START expression, forcing an update");
      // prev_start stays as it was, so an expression that remains unevaluable forces a report on
      // every pass until it can be evaluated again.
      forceReport("unevaluable");
    } else if (value != prev_start) {
      dprintfx(D_FULLDEBUG, "START expression evaluation changes from %s to %s\n", prev_start ? "TRUE" : "FALSE",
               value ? "TRUE" : "FALSE");
      // Recorded before the report is forced, so the same change is not announced again on the
      // next pass.
      prev_start = value;
      forceReport("changed");
    }
  }
  // Cleared last, because both tests above depend on it.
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
  // The command runs before the machine lock is taken: it can last as long as its timeout, and
  // reports and timers would otherwise wait for it.
  if (have_metric) metric = forkCustomMetric(settings.custom_metric_command.c_str());

  Locked g(*this, "void StartdMachine::evaluateConfig()");
  set_config_time(config_time_sec, config_time_usec);
  // The forced reports of a busy node (one per started and ended step) do
  // not walk the processor trees each: they change at a reconfiguration or
  // when an administrator takes CPUs off line, seen at the next period.
  const long long now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
  // Decides whether the processors are read this time. With a period of 60000 ms and a reading at
  // 10000, a call at 40000 skips it and one at 70000 does it again. A period of 0 or less reads
  // them on every call. The clock is the steady one, so setting the system time does not disturb
  // the period.
  const bool topology =
      topology_every_ms_ <= 0 || !topology_read_ || now_ms - topology_read_ms_ >= topology_every_ms_;
  if (topology) {
    topology_read_ = true;
    topology_read_ms_ = now_ms;
    evaluateCPU();
  }
  // Set on every call; when the processors are not read, this is the count from the last reading.
  set_cpus(cpu_manager.availCpusBArray().count());
  set_machine_speed(settings.machine_speed);
  std::string s = stateText();
  set_startd_state(s);
  dprintfx(D_FULLDEBUG, "%s: set state to %s\n", "void StartdMachine::evaluateConfig()", s.c_str());
  set_startd_running(runpolicy ? runpolicy->starters_in_use : 0);
  if (have_metric) set_custom_metric(metric);
  // The switch adapters are checked on every call, so this stands before the return that skips the
  // rest of the topology.
  evaluateSwitch();
  if (!topology) return;
  // The MCMs and cores are read only under MCM affinity. The SMT state is asked from
  // pcore_manager, so it is evaluated after the cores.
  if (settings.rset_support == RSET_MCM_AFFINITY) {
    evaluateMCM();
    evaluatePCore();
  }
  evaluateSMT();
}

void StartdMachine::topologyEvery(int ms) {
  Locked g(*this, "void StartdMachine::topologyEvery(int)");
  topology_every_ms_ = ms;
  // Forgetting the last reading makes the next evaluateConfig() read the processors at once,
  // whatever part of the old period is left.
  topology_read_ = false;
}

int64_t StartdMachine::calcDisk(const char* path) const { return DiskSpace::calcDisk(path); }

int StartdMachine::userIdleTime() { return idle.userIdleTime(); }

int StartdMachine::forkCustomMetric(const char* command) {
  return CustomMetric::forkCustomMetric(command, settings.custom_metric_timeout);
}

// The inventories travel as their texts: the available CPUs, each MCM's
// CPUs ("0:0-3;1:4-7"), each core's CPUs ("30@0:3,7;...").
void StartdMachine::evaluateCPU() {
  // Two things can mark the attribute: a change the manager reports, and a text that differs from
  // the stored one. Either is enough, so a change the text does not show is still sent.
  if (cpu_manager.evaluate()) setChangebit(VN_VarCpuManager);
  setValue(VN_VarCpuManager, ExprValue::text(cpu_manager.availCpusBArray().text()));
}

void StartdMachine::evaluateMCM() {
  // The evaluation must come before the text is built, since it renews the list that the loop
  // walks.
  bool changed = mcm_manager.evaluate();
  std::string t;
  for (const auto& m : mcm_manager.mcms())
    t += (t.empty() ? "" : ";") + std::to_string(m->mcmId()) + ":" + m->cpus().text();
  setValue(VN_VarMcmManager, ExprValue::text(t));
  // Marks a change the manager saw even if the text came out the same, in which case setValue()
  // above marked nothing.
  if (changed) setChangebit(VN_VarMcmManager);
}

void StartdMachine::evaluatePCore() {
  // Follows evaluateMCM(), with the core's MCM added after '@': core 30 in MCM 0 with CPUs 3 and 7
  // is written "30@0:3,7".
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
  // A negative state means that none has been recorded yet. This branch sets both the original and
  // the current state, so it is taken once.
  if (smt_state_ < 0) {
    // The first evaluation records the state the machine came up with,
    // or the one a step's switch left before this daemon restarted.
    buildSmtOrigState(&now);
    set_smt_original_state(now == SMT_NOT_SUPPORT ? now : keptSmtOriginal(now));
    set_smt_state(now);
    return;
  }
  // A machine without SMT support is not asked again.
  if (smt_state_ == SMT_NOT_SUPPORT) return;
  buildSmtOrigState(&now);
  if (now == smt_state_) return;
  dprintfx(D_FULLDEBUG, "%s: SMT state changed to %s from %s outside of Varnock!\n",
           "void StartdMachine::evaluateSMT()", smtStateName(now), smtStateName(static_cast<SmtStateType>(smt_state_)));
  // Only the current state follows an outside change; the original state keeps what the first
  // evaluation recorded.
  set_smt_state(now);
}

// Returns 1 when the step may start here. False and unevaluable both give 0, and the log tells
// which of them it was. A blank START accepts the step.
int StartdMachine::jobMatch(const ExprContext* step, const char* step_id) {
  int value = 1;
  if (evaluateStart(value, step) < 0) {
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

namespace {
const char* const kEncodeFn = "virtual int StartdMachine::encode(VnStream&)";
// These route words select the report of changed attributes in encode(); for other words the base
// class decides what is sent.
bool isMachineReport(unsigned word) { return word == 0x43000014u || word == 0x4B000014u || word == 0x4C000014u; }
}  // namespace

// Routes one attribute and logs the outcome. A false return makes encode() give up the whole
// message.
bool StartdMachine::routeAttribute(VnStream& s, int spec) {
  if (!route_variable(s, static_cast<VN_Specification>(spec))) {
    dprintfx(D_CATALOG | D_ALWAYS | D_ERROR, 33, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", "StartdInfoTransaction",
             machineSpecName(spec), static_cast<long>(spec), kEncodeFn);
    return false;
  }
  dprintfx(D_ROUTE, "%s: Routed %s (%ld) in %s\n", "StartdInfoTransaction", machineSpecName(spec),
           static_cast<long>(spec), kEncodeFn);
  return true;
}

bool StartdMachine::routeAdapters(VnStream& s) {
  // The stream's locate setting and, further down, its refresh mode are saved here and put back
  // before returning, because the same stream goes on to carry other attributes.
  int locate = s.routeListLocate();
  const char* sim = getenv("VN_SIMULATOR");
  if (sim && std::strcmp(sim, "1") == 0) s.routeListLocate(0);
  bool refresh = refresh_adapter_list() != 0;
  // Held for reading until the list has been routed, so the list cannot change halfway. The
  // caller, encode(), already holds the machine lock, which comes first.
  std::shared_lock<std::shared_mutex> adapters(adapter_lock_);
  bool ok = true;
  refresh_values mode = s.refreshRoute();
  if (refresh) {
    // The receiver replaces its whole list with this one, every adapter
    // complete.
    ok = routeAttribute(s, VN_VarRefreshAdapterList);
    // Set after the refresh attribute has gone out, so it applies to the adapter list routed
    // below.
    s.refreshRoute(CLEAR_LIST);
    for (int i = 0; i < adapter_list.size(); ++i)
      if (adapter_list[i]) adapter_list[i]->setChangeBits();
  }
  // The list is skipped if the refresh attribute failed, but the two settings below are restored
  // in either case.
  ok = ok && routeAttribute(s, VN_VarAdapterList);
  if (refresh) s.refreshRoute(mode);
  s.routeListLocate(locate);
  return ok;
}

int StartdMachine::decode(VN_Specification spec, VnStream& s) {
  std::lock_guard<std::recursive_mutex> g(_lock);
  if (spec != VN_VarAdapterList) return VnMachine::decode(spec, s);
  // Decoding the adapter list changes it, so this one attribute also needs the adapter lock for
  // writing, after the machine lock as elsewhere.
  std::unique_lock<std::shared_mutex> adapters(adapter_lock_);
  return VnMachine::decode(spec, s);
}

int StartdMachine::encode(VnStream& s) {
  // The timers change the machine's values while transactions send it.
  std::lock_guard<std::recursive_mutex> g(_lock);
  if (!isMachineReport(s.routeFlag())) return VnMachine::encode(s);
  // The state leads each machine report whether it is marked or not, so even a report without any
  // change carries it.
  if (!routeAttribute(s, VN_VarStartdState)) return 0;
  std::vector<int> specs = changedSpecs();
  // A run policy (or one of its classes) with marked values goes even when
  // the machine's own bit was not set: it carries only what is marked.
  if (runpolicy && runpolicy->anyChanged() && !isChanged(VN_VarMachineRunpolicy)) {
    specs.push_back(VN_VarMachineRunpolicy);
    // Keeps the ascending order that changedSpecs() gives: with 10 and 40 marked, a run policy
    // numbered 25 goes between them.
    std::sort(specs.begin(), specs.end());
  }
  for (int spec : specs) {
    bool ok = spec == VN_VarAdapterList ? routeAdapters(s) : routeAttribute(s, spec);
    // The first failure ends the encoding. No marks are cleared here; buildReport() does that once
    // everything is in the stream.
    if (!ok) return 0;
  }
  return 1;
}

bool StartdMachine::buildReport(VnStream& s, std::vector<int>* carried) {
  // Held from the listing of the changes to the clearing of the marks. Were it released in
  // between, a value changed after its encoding would lose its mark and never be sent.
  Locked g(*this, "SendContextOutboundTransaction::SendContextOutboundTransaction(int)");
  // Taken before the marks are cleared. It holds the machine's own marks; a run policy that
  // encode() adds because of its inner changes is not in it.
  if (carried) *carried = changedSpecs();
  VnMachineGroupInstance* gi = get_machine_group_instance();
  // Declared outside the test so that the instance stays locked until release() below, not just
  // for one statement.
  std::unique_lock<std::shared_mutex> gi_lock;
  if (gi) gi_lock = std::unique_lock<std::shared_mutex>(gi->object_lock);
  // Unlocks before giving up the reference: the lock lies inside the instance, which the last
  // release may destroy.
  auto release = [&] {
    if (gi_lock.owns_lock()) gi_lock.unlock();
    if (gi) gi->rel_ref("StartdMachine::get_machine_group_instance");
  };
  if (gi && !Element::route_encode(s, gi)) {
    dprintfx(D_ALWAYS, "SEND_CONTEXT: Failed to buffer VnMachineGroupInstance portion of machine context.\n");
    release();
    // Both failures return with the marks still set, so the next report carries the same changes
    // again.
    return false;
  }
  if (!Element::route_encode(s, this)) {
    dprintfx(D_ALWAYS, "SEND_CONTEXT: Failed to buffer machine context.\n");
    release();
    return false;
  }
  // Reached only when the group instance and the machine are both in the stream.
  resetChangeBits();
  if (gi) gi->change_bits.reset();
  // A refresh is asked for once. routeAdapters() reads this flag during the encoding, so it can be
  // cleared only now.
  if (refresh_adapter_list()) set_refresh_adapter_list(0);
  if (refresh_machine()) set_refresh_machine(0);
  release();
  return true;
}

// ---------------------------------------------------------------- adapters

std::unique_lock<std::shared_mutex> StartdMachine::writeLockMachineManagedSemaphore(const char* label) {
  // The lock belongs to the returned object: the caller must keep it in a variable, as a discarded
  // result unlocks at once. A caller that also needs the machine lock takes that one first.
  dprintfx(D_LOCKS, "LOCK: (%s) Attempting to lock %s for write.\n", label, "MachineManagedSemaphore");
  return std::unique_lock<std::shared_mutex>(adapter_lock_);
}

std::shared_lock<std::shared_mutex> StartdMachine::readLockMachineManagedSemaphore(const char* label) {
  dprintfx(D_LOCKS, "LOCK: (%s) Attempting to lock %s for read.\n", label, "MachineManagedSemaphore");
  return std::shared_lock<std::shared_mutex>(adapter_lock_);
}

namespace {
bool sameInts(const Vector<int>& a, const Vector<int>& b) {
  // Order counts: 1, 2 and 2, 1 are different lists.
  if (a.count != b.count) return false;
  for (int i = 0; i < a.count; ++i)
    if (a.rep[i] != b.rep[i]) return false;
  return true;
}
}  // namespace

void StartdMachine::evaluateSwitch() {
  static const char* const fn = "void StartdMachine::evaluateSwitch()";
  std::lock_guard<std::recursive_mutex> g(_lock);
  auto adapters = writeLockMachineManagedSemaphore(fn);
  for (int i = 0; i < adapter_list.size(); ++i) {
    VnAdapter* a = adapter_list[i];
    // The kind is tested before the cast below, which checks nothing itself. Empty places and
    // adapters of other kinds are passed over.
    if (!a || !a->isKindOf(VN_SwitchAdapterType)) continue;
    auto* sw = static_cast<VnSwitchAdapter*>(a);
    // The local record of the values before the adapter records its status.
    Vector<int> old_connectivity = sw->fabric_connectivity;
    int _minimum_window_size = sw->min_window_size;
    int _maximum_window_size = sw->max_window_size;
    long _adapter_memory = sw->adapter_memory;
    // These are copies, since record_status() changes the adapter in place and the comparison
    // afterwards needs the earlier values.
    Vector<int> _windows = sw->availableWindows();
    string message;
    if (sw->record_status(message) < 0) {
      // A failed status is only logged: the adapter list is not marked on its account, and the
      // loop goes on to the next adapter.
      dprintfx(D_ALWAYS, "%s\n", message.c_str());
    } else {
      Vector<int> windows = sw->availableWindows();
      if (!sameInts(old_connectivity, sw->fabric_connectivity) || _minimum_window_size != sw->min_window_size ||
          _maximum_window_size != sw->max_window_size || _adapter_memory != sw->adapter_memory ||
          !sameInts(_windows, windows))
        setChangebit(VN_VarAdapterList);
    }
    string text;
    sw->dumpFields(text);
    dprintfx(D_FULLDEBUG, "%s: (%p) %s\n", fn, static_cast<void*>(sw), text.c_str());
  }
}

// ---------------------------------------------------------------- frequencies

void StartdMachine::update_current_frequency(int cpu) {
  static const char* const fn = "void StartdMachine::update_current_frequency(int)";
  int f = VnEnergyUtil::get_current_frequency(cpu);
  // On failure the last known frequency stays in the machine.
  if (f < 0) {
    dprintfx(D_ALWAYS, "Error: %s: Failed to read current CPU frequency with cpuid=%d.\n", fn, cpu);
    return;
  }
  {
    std::lock_guard<std::recursive_mutex> g(_lock);
    // The frequency was read before the lock was taken; setValue() marks it only if it differs
    // from the stored one.
    setValue(VN_VarMachinePowerFrequency, ExprValue::integer(f));
  }
  dprintfx(D_FULLDEBUG, "%s: Get current CPU frequency=%d with cpuid=%d.\n", fn, f, cpu);
}

void StartdMachine::update_supported_freqs(int cpu) {
  static const char* const fn = "void StartdMachine::update_supported_freqs(int)";
  std::vector<int> freqs;
  // An empty list counts as a failure, so a bad reading does not wipe out the frequencies already
  // known.
  if (VnEnergyUtil::get_available_freqs(cpu, freqs) < 0 || freqs.empty()) {
    dprintfx(D_ALWAYS, "Error: %s: Failed to read availabe CPU frequencies with cpuid=%d.\n", fn, cpu);
    return;
  }
  Vector<int> fresh(0, 5);
  for (int f : freqs) fresh.insert(f);
  std::lock_guard<std::recursive_mutex> g(_lock);
  // A list that differs in any value is new, whatever its length.
  if (sameInts(fresh, supported_frequencies)) return;
  supported_frequencies = fresh;
  // This list is stored directly rather than through setValue(), so it has to be marked here.
  setChangebit(VN_VarMachineFrequencies);
}

std::vector<int> StartdMachine::supportedFrequencies() const {
  // The lock covers the copying; the caller gets its own list, which later updates do not change.
  std::lock_guard<std::recursive_mutex> g(_lock);
  return std::vector<int>(supported_frequencies.rep, supported_frequencies.rep + supported_frequencies.count);
}

// ---------------------------------------------------------------- run-policy merge

void StartdMachine::mergeRunpolicy() {
  Locked g(*this, "void Startd::merge_runpolicy()");
  VnRunpolicy* fresh = runpolicy;
  // Nothing to do without a previous policy. The link is dropped at the end, so a second call
  // after one change of policy returns here.
  if (!fresh || !fresh->previous_runpolicy) return;
  VnRunpolicy* old = fresh->previous_runpolicy;

  // The steps still running were started under the old policy, so its counts replace those of the
  // new one.
  fresh->set_starters_in_use(old->starters_in_use);
  fresh->set_dstg_starters_in_use(old->dstg_starters_in_use);

  for (int i = 0; i < fresh->runclass_list.size(); ++i) {
    VnRunclass* rc = fresh->runclass_list[i];
    if (!rc) break;
    VnRunclass* was = old->get_runclass(rc->class_name);
    // A class that is new in this configuration has nothing to take over.
    if (!was) continue;
    // A full drain takes precedence. Otherwise the new limit is compared with the starters in use:
    // 5 in use under a new limit of 3 marks the class as draining partially, while 3 in use does
    // not.
    if (was->flags & VnRunclass::RunclassDrain) {
      // A drained class stays drained across the reconfiguration.
      rc->add_flag(VnRunclass::RunclassDrain);
    } else if (rc->max_jobs_per_class < was->used_starters) {
      if (strcasecmp(was->class_name.c_str(), "data_stage") == 0)
        dprintfx(D_DAEMON,
                 "class \"%s\" is draining partially(class used starters %d, class max starters %d, machine dstg "
                 "max starters %d).\n",
                 rc->class_name.c_str(), was->used_starters, rc->max_jobs_per_class, fresh->dstg_max_starters);
      else
        dprintfx(D_DAEMON,
                 "class \"%s\" is draining partially(class used starters %d, class max starters %d, machine max "
                 "starters %d).\n",
                 rc->class_name.c_str(), was->used_starters, rc->max_jobs_per_class, fresh->max_starters);
      rc->add_flag(VnRunclass::RunclassDrainPartially);
    }
    // The running steps move with their count, so that the class goes on accounting for them when
    // they end.
    rc->set_used_starters(was->used_starters);
    for (int k = 0; k < was->step_list.count; ++k) rc->append_step(was->step_list.rep[k]);
    // Done last, as the old class is read until here. What remains in the old policy are the
    // classes without a counterpart in the new one, which the next loop relies on.
    old->remove_runclass(was->class_name);
  }

  // Classes no longer configured stay while steps run in them; no further
  // step starts in them.
  for (int i = 0; i < old->runclass_list.size(); ++i) {
    VnRunclass* rc = old->runclass_list[i];
    if (!rc) break;
    // A class no longer configured and without running steps is not carried over.
    if (rc->used_starters == 0) continue;
    // The class pointed at the old policy, which is about to be dropped, so it is turned to the
    // new one.
    rc->runpolicy = fresh;
    rc->add_flag(VnRunclass::RunclassDefunct);
    // With a limit of 0 the class takes no new step, while its used starters still count those
    // running.
    rc->set_max_jobs_per_class(0);
    fresh->append_runclass_list(rc);
  }
  old->cleanRunclassList();
  fresh->dropPreviousRunpolicy();
}

// ---------------------------------------------------------------- whole machine

bool StartdMachine::routeWhole(VnStream& s, const std::function<void(VnAdapter&)>& each) {
  // Sends the whole machine, first giving each adapter to the callback, for instance to prepare it
  // for sending. The return is false when the routing fails.
  Locked g(*this, "SendAllAdaptersOutboundTransaction::SendAllAdaptersOutboundTransaction(unsigned int)");
  auto adapters = readLockMachineManagedSemaphore("SendAllAdapters");
  // The callback runs with the machine lock and the adapter lock held, so it must not ask for the
  // adapter lock again; that lock, unlike the machine's, is not recursive.
  if (each)
    for (int i = 0; i < adapter_list.size(); ++i)
      if (adapter_list[i]) each(*adapter_list[i]);
  return Element::route_encode(s, this) != 0;
}

}  // namespace startd
