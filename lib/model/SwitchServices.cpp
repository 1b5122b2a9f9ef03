// SwitchServices: window allocation, table states and the call log of the
// switch adapters (see SwitchServices.h).
#include "lib/model/SwitchServices.h"

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <set>

#include "lib/log/dprintfx.h"
#include "lib/model/Step.h"
#include "lib/model/VnAdapter.h"

namespace {

struct TableState {
  bool loaded = false;
  bool enabled = false;
  int preempt_state = YMK_PREEMPT_INITIAL;
};

struct AdapterState {
  uint64_t network_id = 0;
  int logical_id = 0, adapter_type = 0, windows = 0;
  std::string device;
  std::set<std::string> failing;  // the calls that fail on this adapter
  std::set<int> in_use, preempted;
  std::map<std::string, TableState> tables;
};

struct Services {
  std::mutex lock;
  std::map<std::string, AdapterState> adapters;
  std::string log;
};

Services& services() {
  static Services* s = new Services();
  return *s;
}

// The adapter's state, with its stanza values when the object has them.
AdapterState& stateOf(const VnAdapter& a) {
  AdapterState& st = services().adapters[a.adapter_name.c_str()];
  if (a.window_count > 0 || a.switch_network_id != 0 || a.logical_id != 0) {
    st.network_id = uint64_t(a.switch_network_id);
    st.logical_id = a.logical_id;
    st.adapter_type = a.adapter_type;
    st.windows = a.window_count;
    st.device = a.device_name.c_str();
    st.failing.clear();
    for (int i = 0; i < a.failing_calls.count; ++i) st.failing.insert(a.failing_calls.rep[i].c_str());
  }
  return st;
}

std::string keyOf(const VnSwitchTable& t) {
  std::string id;
  return std::to_string(t.job_key) + ":" + t.id(id);
}

// The windows of `t`'s entries that adapter `st` serves.
std::set<int> windowsOf(const VnSwitchTable& t, const AdapterState& st) {
  std::set<int> w;
  std::lock_guard<std::mutex> g(t.table_lock);
  for (size_t i = 0; i < t.window_ids.size(); ++i)
    if (t.logical_ids[i] == st.logical_id && (i >= t.filled.size() || t.filled[i]) && t.window_ids[i] >= 0)
      w.insert(t.window_ids[i]);
  return w;
}

// One line of the call log (the caller holds the services' lock).
void note(const std::string& call, const VnAdapter& a, const VnSwitchTable* t, const std::set<int>& w, int rc) {
  const std::string& path = services().log;
  if (path.empty()) return;
  std::string line = call + " adapter=" + a.adapter_name.c_str();
  if (t) {
    std::string id;
    line += " step=" + t->step_id + " table=" + t->id(id);
  }
  line += " windows=";
  bool first = true;
  for (int x : w) {
    line += (first ? "" : ",") + std::to_string(x);
    first = false;
  }
  line += " rc=" + std::to_string(rc) + "\n";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t n = ::write(fd, line.data(), line.size());
  (void)n;
  ::close(fd);
}

}  // namespace

namespace SwitchServices {
void remember(const VnAdapter& a) {
  std::lock_guard<std::mutex> g(services().lock);
  stateOf(a);
}
void setLog(const std::string& path) {
  std::lock_guard<std::mutex> g(services().lock);
  services().log = path;
}
int windowsInUse(const std::string& name) {
  std::lock_guard<std::mutex> g(services().lock);
  auto it = services().adapters.find(name);
  return it == services().adapters.end() ? 0 : int(it->second.in_use.size());
}
void reset() {
  std::lock_guard<std::mutex> g(services().lock);
  services().adapters.clear();
}
}  // namespace SwitchServices

// ---- a plain adapter serves no table

int VnAdapter::loadSwitchTable(Step&, VnSwitchTable*, std::string& msg) {
  msg = "adapter " + std::string(adapterName()) + " has no network tables";
  return 1;
}
int VnAdapter::unloadSwitchTable(Step& s, VnSwitchTable* t, std::string& msg) { return loadSwitchTable(s, t, msg); }
int VnAdapter::freeSwitchTable(VnSwitchTable*, std::string& msg) {
  msg = "adapter " + std::string(adapterName()) + " has no network tables";
  return 1;
}
int VnAdapter::consumeSwitchTable(VnSwitchTable* t, std::string& msg) { return freeSwitchTable(t, msg); }
int VnAdapter::preemptSwitchTable(VnSwitchTable* t, std::string& msg) { return freeSwitchTable(t, msg); }

// ---- switch adapters

uint64_t VnSwitchAdapter::networkId() const {
  std::lock_guard<std::mutex> g(services().lock);
  return stateOf(*this).network_id;
}
int VnSwitchAdapter::logicalId() const {
  std::lock_guard<std::mutex> g(services().lock);
  return stateOf(*this).logical_id;
}
int VnSwitchAdapter::adapterType() const {
  std::lock_guard<std::mutex> g(services().lock);
  return stateOf(*this).adapter_type;
}
const char* VnSwitchAdapter::deviceName() const {
  std::lock_guard<std::mutex> g(services().lock);
  return stateOf(*this).device.c_str();
}

int VnSwitchAdapter::allocateResources(const VnNetworkReq& req, VnAdapterUsage& u) {
  std::lock_guard<std::mutex> g(services().lock);
  AdapterState& st = stateOf(*this);
  int window = -1;
  for (int w = 0; w < st.windows && window < 0; ++w)
    if (!st.in_use.count(w)) window = w;
  if (window < 0) {
    note("allocate", *this, nullptr, {}, 0);
    return 0;
  }
  st.in_use.insert(window);
  u.window_id = window;
  u.logical_id = st.logical_id;
  u.switch_node = st.logical_id;
  u.device_name = st.device;
  u.interface_address = interface_address.c_str();
  note("allocate entry=" + std::to_string(req.entry_index), *this, nullptr, {window}, 1);
  return 1;
}

int VnSwitchAdapter::loadSwitchTable(Step&, VnSwitchTable* t, std::string& msg) {
  if (!t) return 1;
  std::lock_guard<std::mutex> g(services().lock);
  AdapterState& st = stateOf(*this);
  std::set<int> w = windowsOf(*t, st);
  int rc = 0;
  for (int x : w)
    if (!st.in_use.count(x)) rc = 1;
  if (rc) {
    msg = "window not allocated on adapter " + std::string(adapterName());
  } else {
    TableState& ts = st.tables[keyOf(*t)];
    ts.loaded = ts.enabled = true;
    ts.preempt_state = YMK_JOB_RUNNING;
  }
  note("load", *this, t, w, rc);
  return rc;
}

int VnSwitchAdapter::unloadSwitchTable(Step&, VnSwitchTable* t, std::string& msg) {
  if (!t) return 1;
  std::lock_guard<std::mutex> g(services().lock);
  AdapterState& st = stateOf(*this);
  auto it = st.tables.find(keyOf(*t));
  int rc = 0;
  if (st.failing.count("unload")) {
    msg = "unload failed on adapter " + std::string(adapterName());
    rc = 1;
  } else if (it == st.tables.end() || !it->second.loaded) {
    msg = "table not loaded";
    rc = 0;  // nothing to unload counts as done
  } else {
    it->second.loaded = it->second.enabled = false;
  }
  note("unload", *this, t, windowsOf(*t, st), rc);
  return rc;
}

int VnSwitchAdapter::freeSwitchTable(VnSwitchTable* t, std::string& msg) {
  if (!t) return 1;
  std::lock_guard<std::mutex> g(services().lock);
  AdapterState& st = stateOf(*this);
  std::set<int> w = windowsOf(*t, st);
  if (st.failing.count("free")) {
    msg = "free failed on adapter " + std::string(adapterName());
    note("free", *this, t, w, 1);
    return 1;
  }
  for (int x : w) {
    st.in_use.erase(x);
    st.preempted.erase(x);
  }
  st.tables.erase(keyOf(*t));
  note("free", *this, t, w, 0);
  return 0;
}

int VnSwitchAdapter::consumeSwitchTable(VnSwitchTable* t, std::string&) {
  if (!t) return 1;
  std::lock_guard<std::mutex> g(services().lock);
  AdapterState& st = stateOf(*this);
  std::set<int> w = windowsOf(*t, st);
  st.in_use.insert(w.begin(), w.end());
  TableState& ts = st.tables[keyOf(*t)];
  ts.loaded = ts.enabled = true;
  ts.preempt_state = YMK_JOB_RUNNING;
  note("consume", *this, t, w, 0);
  return 0;
}

int VnSwitchAdapter::preemptSwitchTable(VnSwitchTable* t, std::string&) {
  if (!t) return 1;
  std::lock_guard<std::mutex> g(services().lock);
  AdapterState& st = stateOf(*this);
  std::set<int> w = windowsOf(*t, st);
  st.preempted.insert(w.begin(), w.end());
  note("preempt", *this, t, w, 0);
  return 0;
}

int VnSwitchAdapter::actSwitchTable(VnSwitchTable& t, DWQ_ACTION action) {
  std::lock_guard<std::mutex> g(services().lock);
  AdapterState& st = stateOf(*this);
  TableState& ts = st.tables[keyOf(t)];
  int rc = 0;
  const char* call = "checkfordisable";
  if (action == DWQ_ENABLE) {
    call = "enable";
    ts.enabled = true;
    ts.preempt_state = YMK_JOB_RUNNING;
  } else if (action == DWQ_DISABLE) {
    call = "disable";
    ts.enabled = false;
    ts.preempt_state = YMK_JOB_PREEMPTED;
  } else if (action == DWQ_CHECKFORDISABLE) {
    rc = ts.preempt_state;
  } else {
    call = "act";
    rc = 1;
  }
  note(call, *this, &t, windowsOf(t, st), rc);
  return rc;
}

void VnSwitchAdapter::clearPreemptedResources() {
  std::lock_guard<std::mutex> g(services().lock);
  AdapterState& st = stateOf(*this);
  st.preempted.clear();
  note("clearpreempted", *this, nullptr, {}, 0);
}
