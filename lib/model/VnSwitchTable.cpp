// VnSwitchTable and VnSwitchTableList: entries, identity, merging and the
// list's reference-counted storage (see VnSwitchTable.h).
#include "lib/model/VnSwitchTable.h"

#include <cstring>

#include "lib/log/dprintfx.h"

int VnSwitchTable::get_ref(const char* label) {
  int n = ++refs_;
  dprintfx(D_REFCOUNT, "+REF(VnSwitchTable): count incremented to %d, label %s.\n", n, label ? label : "");
  return n;
}

int VnSwitchTable::rel_ref(const char* label) {
  int n = --refs_;
  dprintfx(D_REFCOUNT, "-REF(VnSwitchTable): count decremented to %d, label %s.\n", n, label ? label : "");
  if (n <= 0) delete this;
  return n;
}

int VnSwitchTable::isSameTable(const VnSwitchTable& other) const {
  return context_id == other.context_id && table_id == other.table_id ? 1 : 0;
}

void VnSwitchTable::reserveEntry(int index) {
  const size_t n = size_t(index) + 1;
  if (task_ids.size() >= n) return;
  for (auto* v : {&task_ids, &node_numbers, &window_ids, &logical_ids, &port_numbers, &lmcs, &extra1, &extra2})
    v->resize(n, 0);
  filled.resize(n, 0);
  resizeInfo(int(n));
}

void VnSwitchTable::setTotalTasks(int n) {
  std::lock_guard<std::mutex> g(table_lock);
  total_tasks = n < 0 ? 0 : n;
  if (total_tasks > 0) reserveEntry(total_tasks - 1);
}

void VnSwitchTable::setEntry(int index, int task_id, const VnAdapterUsage& u) {
  if (index < 0) return;
  std::lock_guard<std::mutex> g(table_lock);
  reserveEntry(index);
  const size_t i = size_t(index);
  task_ids[i] = task_id;
  node_numbers[i] = u.switch_node;
  window_ids[i] = u.window_id;
  logical_ids[i] = u.logical_id;
  port_numbers[i] = u.port;
  lmcs[i] = u.lmc;
  extra1[i] = u.lpar_id;
  extra2[i] = 0;
  if (!filled[i]) {
    filled[i] = 1;
    ++entries_updated;
  }
}

template <class Info, const char* Name>
void VnTypedSwitchTable<Info, Name>::setEntry(int index, int task_id, const VnAdapterUsage& u) {
  VnSwitchTable::setEntry(index, task_id, u);
  if (index < 0) return;
  std::lock_guard<std::mutex> g(table_lock);
  Info& r = info[size_t(index)];
  r.task_id = task_id;
  if constexpr (std::is_same_v<Info, ymk_ip_task_info_t>) {
    r.node_number = u.switch_node;
  } else if constexpr (std::is_same_v<Info, ymk_ib_task_info_t>) {
    r.win_id = int16_t(u.window_id);
    r.node_number = u.switch_node;
    std::strncpy(r.device_name, u.device_name.c_str(), sizeof r.device_name - 1);
    r.base_lid = u.logical_id;
    r.port_id = uint8_t(u.port);
    r.lmc = uint8_t(u.lmc);
  } else {
    r.lpar_id = uint32_t(u.lpar_id) & 0xFF;
    r.lid = uint32_t(u.logical_id) & 0x7FFF;
    r.win_id = uint32_t(u.window_id) & 0xFF;
  }
}

template class VnTypedSwitchTable<ymk_ip_task_info_t, kIPTableName>;
template class VnTypedSwitchTable<ymk_ib_task_info_t, kIBTableName>;
template class VnTypedSwitchTable<ymk_gzv_task_info_t, kGZVTableName>;

void VnSwitchTable::mergeEntries(const VnSwitchTable& other, int& count) {
  if (&other == this) {
    count = tasksUpdated();
    return;
  }
  std::scoped_lock g(table_lock, other.table_lock);
  for (size_t i = 0; i < other.filled.size(); ++i) {
    if (!other.filled[i]) continue;
    reserveEntry(int(i));
    task_ids[i] = other.task_ids[i];
    node_numbers[i] = other.node_numbers[i];
    window_ids[i] = other.window_ids[i];
    logical_ids[i] = other.logical_ids[i];
    port_numbers[i] = other.port_numbers[i];
    lmcs[i] = other.lmcs[i];
    extra1[i] = other.extra1[i];
    extra2[i] = other.extra2[i];
    copyInfo(other, int(i));
    if (!filled[i]) {
      filled[i] = 1;
      ++entries_updated;
    }
  }
  count = entries_updated;
}

void VnSwitchTable::add(const VnSwitchTable& other, const std::string& node, int* contributors) {
  int filled_count = 0;
  mergeEntries(other, filled_count);
  std::lock_guard<std::mutex> g(table_lock);
  contributors_.insert(node);
  if (contributors) *contributors = int(contributors_.size());
}

void VnSwitchTable::display(int level) const {
  if (level < 1) return;
  std::string ident;
  id(ident);
  std::lock_guard<std::mutex> g(table_lock);
  dprintfx(D_DAEMON, "%s %s: step %s, job key %d, network id %llu, protocol %s, instance %d, %s, entries %d of %d.\n",
           type_name(), ident.c_str(), step_id.c_str(), job_key, (unsigned long long)network_id, protocol.c_str(),
           instance, user_space ? "US" : "IP", entries_updated, total_tasks);
  for (size_t i = 0; i < task_ids.size(); ++i)
    if (filled.size() > i && filled[i])
      dprintfx(D_FULLDEBUG, "  entry %zu: task %d, window %d, logical id %d.\n", i, task_ids[i], window_ids[i],
               logical_ids[i]);
}

int VnSwitchTable::tasksUpdated() const {
  std::lock_guard<std::mutex> g(table_lock);
  return entries_updated;
}

int VnSwitchTable::totalTasks() const {
  std::lock_guard<std::mutex> g(table_lock);
  return total_tasks;
}

bool VnSwitchTable::isLoaded() const {
  std::lock_guard<std::mutex> g(table_lock);
  return loaded;
}

void VnSwitchTable::isLoaded(bool v) {
  std::lock_guard<std::mutex> g(table_lock);
  loaded = v;
}

std::string& VnSwitchTable::id(std::string& out) const {
  out = "(" + std::to_string(context_id) + "," + std::to_string(table_id) + ")";
  return out;
}

bool VnSwitchTable::hasLogicalId(int lid) const {
  std::lock_guard<std::mutex> g(table_lock);
  for (size_t i = 0; i < logical_ids.size(); ++i)
    if (logical_ids[i] == lid && (i >= filled.size() || filled[i])) return true;
  return false;
}

// ---- VnSwitchTableList

VnSwitchTableList::VnSwitchTableList(VnSwitchTableList& other) : _is_child_ready(other._is_child_ready) {
  for (int i = 0; i < other.size(); ++i) {
    VnSwitchTable* t = other.getSwitchTable(i);
    if (!t) continue;
    t->get_ref("VnSwitchTableList::VnSwitchTableList(VnSwitchTableList&)");
    _network_tables.push_back(t);
  }
}

VnSwitchTableList::~VnSwitchTableList() { clearNetworkTableList(); }

void VnSwitchTableList::clearNetworkTableList() {
  dprintfx(D_LOCKS, "LOCK: %s: Attempting to lock %s for write.\n", __PRETTY_FUNCTION__, "_table_list_lock");
  std::unique_lock g(_table_list_lock);
  for (auto*& t : _network_tables) {
    if (t) t->rel_ref(__PRETTY_FUNCTION__);
    t = nullptr;
  }
  _network_tables.clear();
}

void VnSwitchTableList::displaySwitchTables() {
  std::shared_lock g(_table_list_lock);
  for (VnSwitchTable* t : _network_tables) t->display(1);
}

VnSwitchTable* VnSwitchTableList::findSame(const VnSwitchTable& t) {
  for (VnSwitchTable* s : _network_tables)
    if (t.isSameTable(*s) == 1) return s;
  return nullptr;
}

bool VnSwitchTableList::insertNetworkTable(VnSwitchTable* t) {
  if (!t) return false;
  const char* fn = __PRETTY_FUNCTION__;
  std::unique_lock g(_table_list_lock);
  dprintfx(D_DAEMON, "%s: The _network_tables_size ()  %d.\n", fn, int(_network_tables.size()));
  t->display(1);
  if (findSame(*t)) {
    g.unlock();
    dprintfx(D_ALWAYS, "%s: The above Table is matched with existing Table.\n", fn);
    return false;
  }
  t->get_ref(fn);
  _network_tables.push_back(t);
  g.unlock();
  dprintfx(D_ALWAYS, "%s: The  above new Table is inserted .\n", fn);
  return true;
}

std::vector<VnSwitchTable*>& VnSwitchTableList::getNetworkTables(std::vector<VnSwitchTable*>& out) {
  out.clear();
  std::shared_lock g(_table_list_lock);
  for (VnSwitchTable* t : _network_tables) {
    t->get_ref(__PRETTY_FUNCTION__);
    out.push_back(t);
  }
  return out;
}

bool VnSwitchTableList::allTablesLoaded() {
  for (VnSwitchTable* t : _network_tables)
    if (!t->isLoaded()) return false;
  return true;
}

bool VnSwitchTableList::areAllTablesLoaded() {
  std::shared_lock g(_table_list_lock);
  return allTablesLoaded();
}

void VnSwitchTableList::markLoaded(VnSwitchTable* t) {
  if (!t) return;
  for (VnSwitchTable* s : _network_tables)
    if (t->isSameTable(*s) == 1) {
      s->isLoaded(true);
      return;
    }
}

VnSwitchTable* VnSwitchTableList::allocateTable(VnSwitchTable* src) {
  const std::string kind = src->type_name();
  VnSwitchTable* t;
  if (kind == kIPTableName) t = VnSwitchTableIP::allocIPSwitchTable();
  else if (kind == kIBTableName) t = VnSwitchTableIB::allocIBSwitchTable();
  else if (kind == kGZVTableName) t = VnSwitchTableGZV::allocGZVSwitchTable();
  else t = new VnSwitchTable();
  if (kind == kIPTableName || kind == kIBTableName || kind == kGZVTableName) t->setTotalTasks(src->totalTasks());
  t->get_ref(__PRETTY_FUNCTION__);
  _network_tables.push_back(t);
  t->network_id = src->network_id;
  t->context_id = src->context_id;
  t->table_id = src->table_id;
  t->ipv4 = src->ipv4;
  t->step_id = src->step_id;
  t->job_key = src->job_key;
  t->protocol = src->protocol;
  t->instance = src->instance;
  t->user_space = src->user_space;
  t->subsystem = src->subsystem;
  t->network_type = src->network_type;
  return t;
}

VnSwitchTable* VnSwitchTableList::addNetworkTable(VnSwitchTable* in, int size, int& filled) {
  if (!in) return nullptr;
  const char* fn = __PRETTY_FUNCTION__;
  std::unique_lock g(_table_list_lock);
  VnSwitchTable* t = findSame(*in);
  if (!t) {
    t = allocateTable(in);
    t->setTotalTasks(size);
  }
  t->mergeEntries(*in, filled);
  t->get_ref(fn);
  g.unlock();
  in->display(1);
  dprintfx(D_ALWAYS, "%s: The  above Table is added to existing Table .\n", fn);
  return t;
}

VnSwitchTable* VnSwitchTableList::addNetworkTable(VnSwitchTable* in, std::string& node, int* contributors) {
  if (!in) return nullptr;
  const char* fn = __PRETTY_FUNCTION__;
  std::unique_lock g(_table_list_lock);
  VnSwitchTable* t = findSame(*in);
  if (!t) {
    t = allocateTable(in);
    dprintfx(D_ALWAYS, "%s: allocateTable() return %p\n", fn, static_cast<void*>(t));
  }
  t->add(*in, node, contributors);
  t->get_ref(fn);
  g.unlock();
  in->display(1);
  dprintfx(D_ALWAYS, "%s: The  above Table is added to existing Table .\n", fn);
  return t;
}

void VnSwitchTableList::saveNetworkTable(VnSwitchTable* in) {
  if (!in) return;
  VnSwitchTable* t = findSame(*in);
  if (!t) t = allocateTable(in);
  t->add(*in, "", nullptr);
  dprintfx(D_DAEMON, "%s: The Network Table is saved.\n", __PRETTY_FUNCTION__);
}

VnSwitchTable* VnSwitchTableList::getSwitchTable(int i) {
  std::shared_lock g(_table_list_lock);
  if (i < 0 || i >= int(_network_tables.size())) return nullptr;
  return _network_tables[size_t(i)];
}

int VnSwitchTableList::size() {
  std::shared_lock g(_table_list_lock);
  return int(_network_tables.size());
}
