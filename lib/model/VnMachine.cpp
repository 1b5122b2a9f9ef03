// The machine side of the data model: the machine table, the machine's
// setters and change bits, run policies, regions, machine groups, and their
// factories.
#include "lib/model/ModelFactories.h"
#include "lib/model/VnMachine.h"
#include "lib/model/VnEnergy.h"
#include "lib/model/MachinesByName.h"
#include <strings.h>

#include <map>
#include <mutex>
#include <string>

#include "lib/model/JobSummary.h"
#include "lib/model/VnClass.h"
#include "lib/model/VnCluster.h"
#include "lib/model/VnMCluster.h"
#include "lib/model/VnMachineGroup.h"
#include "lib/model/VnRegion.h"
#include "lib/thread/LockTrace.h"
#include "lib/util/HostName.h"
#include "lib/thread/Thread.h"
#include "lib/log/DebugFlags.h"
#include "lib/log/dprintfx.h"
#include "lib/trans/MachineQueue.h"
#include "lib/trans/MachineQueueTable.h"
#include "lib/trans/PeerMachine.h"

// ---- The machine table

Machine::AllocFcn Machine::_allocFcn = &VnMachine::createVnMachine;
// Shared by the lookups and the walk, exclusive in add_machine and clear_machine_table. It guards
// the table's entries, not the values inside a machine.
std::shared_mutex Machine::MachineSync;

namespace {

// Short name, lower case: the key of a host in the table.  A numeric
// address has no short name: it is its own key whole (else every machine
// named by an IPv4 address would share one key).
std::string shortKey(const char* host) {
  // A null host is treated as the empty string, which gives the empty key.
  const char* h = host ? host : "";
  bool numeric = *h != '\0';
  // Only digits, dots and colons count as numeric. An IPv6 address with hex letters, such as
  // fe80::1, fails this test but has no dot to stop at, so it is still keyed whole.
  for (const char* p = h; *p && numeric; ++p)
    numeric = (*p >= '0' && *p <= '9') || *p == '.' || *p == ':';
  std::string k;
  for (const char* p = h; *p && (numeric || *p != '.'); ++p)
    k += static_cast<char>(tolower(static_cast<unsigned char>(*p)));
  return k;
}

// A multimap, because hosts of different domains can share a short name: "a.x" and "a.y" both sit
// under "a". The map is made at first use, so static initializers in other sources may reach it,
// and it is never destroyed, so it outlasts static destructors.
std::multimap<std::string, Machine*>& machineTable() {
  static auto* t = new std::multimap<std::string, Machine*>();
  return *t;
}

// The caller holds MachineSync, shared or exclusive. The short key only narrows the search and
// nameCompare decides; when a short name fits several entries, the one entered first is returned.
Machine* lookup(const char* host) {
  auto range = machineTable().equal_range(shortKey(host));
  for (auto it = range.first; it != range.second; ++it)
    if (Machine::nameCompare(it->second->name.c_str(), host) == 0) return it->second;
  return nullptr;
}

// The machine table as the transaction framework sees it (the framework
// lies below the data model and reaches the table through this directory).
const fwork::PeerDirectory kPeerDirectory = {
    [](const std::string& host) { return Machine::add_machine(host.c_str()); },
    [](Machine* m) { return &m->trans_counter; },
    [](Machine* m) { return std::string(m->name.c_str()); },
    [](Machine* m) { return m->lastKnownVersion(); },
    [](Machine* m, int version) { m->setVersion(version); },
};
// The constant exists for its initializer: the comma expression installs the directory during
// static initialization and then yields true. The framework is given the address of a static
// object, so the pointer stays good.
const bool kPeerDirectoryInstalled = (fwork::setPeerDirectory(&kPeerDirectory), true);

}  // namespace

Machine::~Machine() = default;

int Machine::nameCompare(const char* a, const char* b) { return machineNameCompare(a, b); }

// The result is kept alive only by the table's reference, so a caller that may outlast
// clear_machine_table should use find_machine with a non-zero ref.
Machine* Machine::get_machine(const char* host) {
  if (!host || !*host) return nullptr;
  std::shared_lock<std::shared_mutex> hold(MachineSync);
  return lookup(host);
}

Machine* Machine::find_machine(const char* host, int ref) {
  if (!host || !*host) return nullptr;
  std::shared_lock<std::shared_mutex> hold(MachineSync);
  Machine* m = lookup(host);
  // The reference is taken while MachineSync is still held. Taken after the unlock, it could come
  // too late, as clear_machine_table might have released the table's reference in between.
  if (m && ref) m->get_ref("Machine::find_machine");
  return m;
}

Machine* Machine::add_machine(const char* host) {
  if (!host || !*host) return nullptr;
  // Lookup and insertion happen under one exclusive hold, so two threads adding the same host end
  // up with the same machine.
  std::unique_lock<std::shared_mutex> hold(MachineSync);
  Machine* m = lookup(host);
  if (m) return m;
  // The factory runs with MachineSync held exclusively. The lock is not recursive, so a machine
  // constructor must not call back into the table.
  m = _allocFcn ? _allocFcn() : nullptr;
  if (!m) return nullptr;
  // The name is set before get_ref, whose trace line prints it.
  m->name = host;
  m->_name = host;
  m->get_ref("Machine::add_machine");  // the table's reference
  // The entry is filed under the name given now; changing the machine's name later does not move
  // it to another key.
  machineTable().emplace(shortKey(host), m);
  return m;
}

std::vector<Machine*> Machine::all_machines() {
  std::shared_lock<std::shared_mutex> hold(MachineSync);
  // The table is ordered by short key only, with equal keys in order of entry, so the machines are
  // sorted again by their full names. Entries with exactly the same name would collapse into one.
  std::map<std::string, Machine*> byName;
  for (auto& [k, m] : machineTable()) byName[m->name.c_str()] = m;
  std::vector<Machine*> out;
  for (auto& [n, m] : byName) out.push_back(m);
  return out;
}

void Machine::clear_machine_table() {
  std::multimap<std::string, Machine*> old;
  {
    std::unique_lock<std::shared_mutex> hold(MachineSync);
    // The entries are swapped out under the lock and released after it is dropped, so whatever a
    // last release sets off does not run with MachineSync held and may use the table, which is by
    // then empty.
    old.swap(machineTable());
  }
  for (auto& [k, m] : old) m->rel_ref("Machine::clear_machine_table");
}

int Machine::lastKnownVersion() {
  // pr() takes the semaphore for reading and p() in setVersion takes it for writing; v() gives
  // back either one.
  protocol_lock.pr();
  int v = last_known_version;
  protocol_lock.v();
  return v;
}

void Machine::setVersion(int version) {
  protocol_lock.p();
  last_known_version = version;
  protocol_lock.v();
}

// -1 covers three cases: the caller is not running on a Thread, the thread has no remote machine,
// or that machine's version has not been set yet.
int Machine::getLastKnownVersion() {
  Thread* t = Thread::getThread();
  if (!t) return -1;
  Machine* m = t->remote_machine();
  return m ? m->lastKnownVersion() : -1;
}

int Machine::get_ref(const char* label) {
  string host = name;
  int n = Context::get_ref(label);
  // The trace needs both flags, D_REFCOUNT and D_MACHINE; one alone prints nothing.
  if (dprintf_flag_is_set(debugflags::D_REFCOUNT) && dprintf_flag_is_set(debugflags::D_MACHINE))
    dprintfx(D_ALWAYS, "+REF(MACHINE): %s: count incremented to %d, label %s.\n", host.c_str(), n,
             label ? label : "NULL");
  return n;
}

int Machine::rel_ref(const char* label) {
  // The name is copied first because the release may destroy this object; after it, only the local
  // copy and the returned count may be used.
  string host = name;
  int n = Context::rel_ref(label);
  if (dprintf_flag_is_set(debugflags::D_REFCOUNT) && dprintf_flag_is_set(debugflags::D_MACHINE))
    dprintfx(D_ALWAYS, "-REF(MACHINE): %s: count decremented to %d, label %s.\n", host.c_str(), n,
             label ? label : "NULL");
  return n;
}

// Turns nameCompare's 0 for "same host" into 1 for a match, so a key with a short name matches a
// machine stored under its full name. A null element matches nothing.
int Machine::matches(Element* e) {
  if (!e) return 0;
  string s;
  e->to_string(s);
  return nameCompare(s.c_str(), name.c_str()) == 0;
}

// The table is asked first. On a miss, null is returned unless this thread has a
// machinesbyname::Scope open; then a machine carrying just the name is made. It is not entered
// into the table, so locating the same unknown name twice gives two objects.
Machine* Machine::locate(Element& key) {
  string s;
  key.to_string(s);
  Machine* m = find_machine(s.c_str(), 1);
  machinesbyname::Scope* scope = m ? nullptr : machinesbyname::current();
  // Here m is either the machine found, already referenced by find_machine, or null. An empty name
  // never produces a new machine.
  if (!scope || !*s.c_str() || !_allocFcn) return m;
  m = _allocFcn();
  if (!m) return nullptr;
  m->name = s;
  m->_name = s;
  m->get_ref("Machine::locate");  // the caller's reference
  scope->count(s.c_str());
  return m;
}

// Unlike locate, this enters the machine into the table and takes no reference for the caller. An
// empty key gives null.
Machine* Machine::allocate(Element& key) {
  string s;
  key.to_string(s);
  return add_machine(s.c_str());
}

// ---- Machines kept by name

namespace machinesbyname {
namespace {
// One per thread, so a scope opened on one thread does not change what locate does on another.
thread_local Scope* open_scope = nullptr;
}  // namespace

// Scopes form a stack through outer_: the constructor remembers the enclosing scope and the
// destructor puts it back. They must therefore end in reverse order, on the thread that opened
// them.
Scope::Scope() : outer_(open_scope) { open_scope = this; }
Scope::~Scope() { open_scope = outer_; }
void Scope::count(const char* host) {
  // Only the first host's name is remembered; later calls just raise the count, and a repeated
  // name is counted again.
  if (kept_++ == 0) first_ = host;
}
Scope* current() { return open_scope; }
}  // namespace machinesbyname

// ---- VnMachine

VnMachine::VnMachine() = default;

// ---- Outbound queues

int VnMachine::queueTransaction(const char* label, int port, OutboundTransAction* t,
                                SocketType type, int flag) {
  return MachineQueueTable::queueTransaction(this, label, port, t, type, flag);
}
int VnMachine::queueStreamMaster(OutboundTransAction* t) {
  return MachineQueueTable::queueStreamMaster(this, t);
}
void VnMachine::cancelTransactions() { MachineQueueTable::cancelTransactions(this); }
MachineQueue* VnMachine::local_queue() { return MachineQueueTable::localQueue(name.c_str()); }
MachineQueue* VnMachine::startd_queue() {
  // The cluster pointer is null until a configuration is current; port 0 is then passed to the
  // table.
  VnCluster* c = VnCurrentConfig::cluster;
  return MachineQueueTable::queue(name.c_str(), c ? c->startd_stream_port : 0, SockStream);
}
MachineQueue* VnMachine::schedd_queue() {
  VnCluster* c = VnCurrentConfig::cluster;
  return MachineQueueTable::queue(name.c_str(), c ? c->schedd_stream_port : 0, SockStream);
}
MachineQueue* VnMachine::schedd_ssl_queue() { return scheddSslQueueOf(name); }
MachineQueue* VnMachine::scheddSslQueueOf(const string& name, int lane) {
  VnCluster* c = VnCurrentConfig::cluster;
  // Finds the other cluster that the host belongs to. The result carries a reference, which is
  // given back below on the path where a cluster was found.
  VnMCluster* mc = c ? c->getRemoteCluster(name) : nullptr;
  if (!mc) return nullptr;
  // Only ssl_mode 1 selects TLS; any other value takes the plain queue, where lane is ignored.
  MachineQueue* q = mc->ssl_mode == 1 ? MachineQueueTable::clusterQueue(name.c_str(), mc->ssl_port, mc->_name.c_str(), lane)
                                      : MachineQueueTable::queue(name.c_str(), mc->inbound_schedd_port, SockStream);
  // Released only after the cluster's ports and name have been read; the queue belongs to the
  // table and does not depend on this reference.
  mc->rel_ref("VnMachine::schedd_ssl_queue");
  return q;
}
int VnMachine::amIOutboundMachine(const string& cluster) {
  VnCluster* c = VnCurrentConfig::cluster;
  return c ? c->isOutboundHost(name, cluster) : 0;
}
int VnMachine::amIInboundMachine(const string& cluster) {
  VnCluster* c = VnCurrentConfig::cluster;
  return c ? c->isInboundHost(name, cluster) : 0;
}
MachineQueue* VnMachine::schedd_status_queue() {
  VnCluster* c = VnCurrentConfig::cluster;
  return MachineQueueTable::queue(name.c_str(), c ? c->schedd_status_port : 0, SockStream);
}

int VnMachine::queueStatus(OutboundTransAction* t) {
  if (!t) return 0;
  // Read as the peer-version lookup does, traced under its name.
  static const char* const reader = "int Machine::getLastKnownVersion()";
  // The version is copied under the lock and the lock is dropped before queueing, so version
  // readers and setVersion do not wait for the enqueue.
  traced_read_lock(protocol_lock, "protocol lock", reader, __LINE__);
  int version = last_known_version;
  traced_release(protocol_lock, "protocol lock", reader, __LINE__);
  // Version 3 goes to the status queue and version 2 to the ordinary one. An unknown peer has
  // version -1 and so also gets the ordinary queue.
  MachineQueue* q = version > 2 ? schedd_status_queue() : schedd_queue();
  return q ? q->enqueue(t) : 0;
}

// runpolicy is a plain pointer, so the reference taken by setCurrentRunpolicy must be given back
// by hand.
VnMachine::~VnMachine() {
  if (runpolicy) runpolicy->rel_ref("VnMachine::~VnMachine");
}

// The mask drops the top eight bits of the route flag and compares the rest with the machine
// update command: 0x01000014 becomes 0x14, which is 20.
int VnMachine::routeChangedOnly(VnStream& s) { return (s.routeFlag() & 0x00FFFFFFu) == 20; }

bool VnMachine::routeField(int spec, VnStream& s) {
  // The name goes out on every routing, changed or not, since it tells the receiver which machine
  // the values belong to.
  if (spec == VN_VarMachineName) return true;
  // The consumable resources travel only when the machine has some or its
  // switches differ from their defaults (stored machines stay as they were).
  if (spec == VN_VarMachineResourceList && resource_list.size() == 0) return false;
  if (spec == VN_VarMachineConsumableCpusAll && consumable_cpus_all_flag == 0) return false;
  if (spec == VN_VarMachineEnforceResources && enforce_resources == 1) return false;
  // The default-value tests above come before this one, so they also shorten a full routing. From
  // here on, a full routing sends the field and an update sends it only when its change bit is
  // set.
  if (!routeChangedOnly(s)) return true;
  return change_bits.test(spec);
}

namespace {
template <class V>
void setIfChanged(VnMachine& m, V& member, const V& v, VN_Specification spec) {
  // An equal value leaves both the member and its bit alone. A bit set earlier stays set, so
  // changing a value and changing it back still sends it. Doubles are compared exactly.
  if (member == v) return;
  member = v;
  // setChangeBit is virtual, so a subclass that overrides it learns of every change made through
  // these helpers.
  m.setChangeBit(spec);
}
void setTextIfChanged(VnMachine& m, string& member, const string& v, VN_Specification spec) {
  if (strcmpx(member.c_str(), v.c_str()) == 0) return;
  member = v;
  m.setChangeBit(spec);
}
// Appends to `into` without clearing it, so callers that replace a list must empty it first. An
// element that is no vector is taken as one string and skipped when empty; empty strings inside a
// vector are kept. Null adds nothing.
void copyStrings(Element* e, Vector<string>& into) {
  if (!e) return;
  Vector<string> v(0, 5);
  if (e->to_vector(v)) {
    for (int i = 0; i < v.count; ++i) into.insert(v.rep[i]);
    return;
  }
  string s;
  e->to_string(s);
  if (!s.empty()) into.insert(s);
}
}  // namespace

// The plain setters down to set_swap_space each pair a member with a specification number. The
// pair must agree with the Fields table in the header, or an update would mark one value and send
// another.
void VnMachine::set_architecture(const string& v) { setTextIfChanged(*this, architecture, v, VN_VarArchitecture); }
void VnMachine::set_opsys(const string& v) { setTextIfChanged(*this, opsys, v, VN_VarOpSys); }
void VnMachine::set_startd_state(const string& v) { setTextIfChanged(*this, startd_state, v, VN_VarStartdState); }
void VnMachine::set_subnet(const string& v) { setTextIfChanged(*this, subnet, v, VN_VarSubnet); }
void VnMachine::set_custom_metric(int v) { setIfChanged(*this, custom_metric, v, VN_VarCustomMetric); }
void VnMachine::set_disk(long v) { setIfChanged(*this, disk, v, VN_VarDisk); }
void VnMachine::set_keyboard_idle(int v) { setIfChanged(*this, keyboard_idle, v, VN_VarKeyboardIdle); }
void VnMachine::set_load_average(double v) { setIfChanged(*this, load_average, v, VN_VarLoadAverage); }
void VnMachine::set_tmp(long v) { setIfChanged(*this, tmp, v, VN_VarMachineTmp); }
void VnMachine::set_master_node_exclusive(int v) {
  setIfChanged(*this, master_node_exclusive, v, VN_VarMasterNodeExclusive);
}
void VnMachine::set_startd_configtime(int v) { setIfChanged(*this, startd_configtime, v, VN_VarStartdConfigTime); }
void VnMachine::set_startd_running(int v) { setIfChanged(*this, startd_running, v, VN_VarStartdRunning); }
void VnMachine::set_startd_enteredstate(int v) {
  setIfChanged(*this, startd_enteredstate, v, VN_VarStartdEnteredCurrentState);
}
void VnMachine::set_pages_paged_in(long v) { setIfChanged(*this, pages_paged_in, v, VN_VarPagesPagedIn); }
void VnMachine::set_pages_paged_out(long v) { setIfChanged(*this, pages_paged_out, v, VN_VarPagesPagedOut); }
void VnMachine::set_pages_freed(long v) { setIfChanged(*this, pages_freed, v, VN_VarPagesFreed); }
void VnMachine::set_pages_scanned(long v) { setIfChanged(*this, pages_scanned, v, VN_VarPagesScanned); }
void VnMachine::set_free_real_memory(long v) { setIfChanged(*this, free_real_memory, v, VN_VarFreeRealMemory); }
void VnMachine::set_large_page_free(long v) { setIfChanged(*this, large_page_free, v, VN_VarLargePageFree); }
void VnMachine::set_startd_microsec_time(int v) {
  setIfChanged(*this, startd_microsec_time, v, VN_VarStartdMicroSecTime);
}
// The interconnect positions start at -1, so a first report of 0 counts as a change and is sent.
void VnMachine::set_super_node(int v) { setIfChanged(*this, super_node, v, VN_VarSuperNode); }
void VnMachine::set_super_segment(int v) { setIfChanged(*this, super_segment, v, VN_VarSuperSegment); }
void VnMachine::set_shuffle_exchange_segment(int v) {
  setIfChanged(*this, shuffle_exchange_segment, v, VN_VarShuffleExchangeSegment);
}
void VnMachine::set_sector(int v) { setIfChanged(*this, sector, v, VN_VarSector); }
// The speed starts at 1.0, so a first report of 1.0 marks nothing.
void VnMachine::set_machine_speed(double v) { setIfChanged(*this, machine_speed, v, VN_VarMachineSpeed); }
void VnMachine::set_cpus(int v) { setIfChanged(*this, cpus, v, VN_VarCpus); }
void VnMachine::set_large_page_size(long v) { setIfChanged(*this, large_page_size, v, VN_VarLargePageSize); }
void VnMachine::set_large_page_count(long v) { setIfChanged(*this, large_page_count, v, VN_VarLargePageCount); }
void VnMachine::set_large_page_real_memory(long v) {
  setIfChanged(*this, large_page_real_memory, v, VN_VarLargePageRealMemory);
}
void VnMachine::set_total_real_memory(long v) { setIfChanged(*this, total_real_memory, v, VN_VarTotalMemory); }
void VnMachine::set_real_memory(long v) { setIfChanged(*this, real_memory, v, VN_VarRealMemory); }
void VnMachine::set_swap_space(long v) { setIfChanged(*this, swap_space, v, VN_VarSwapSpace); }

void VnMachine::set_hierarchical_level_delay(double v) {
  // -2.5 becomes 0. NaN fails the comparison and becomes 0 too; stored as it is, it would never
  // equal itself and would mark a change on every call.
  double d = (v > 0) ? v : 0;  // a value not above 0, or not a number, is 0
  setIfChanged(*this, hierarchical_level_delay, d, VN_VarMachineLevelDelay);
}

// Marks the change even when the new list equals the old one, unlike set_pool_list. A null element
// empties the list.
void VnMachine::set_feature_list(Element* e) {
  feature_list.clear();
  copyStrings(e, feature_list);
  setChangeBit(VN_VarFeatureList);
}

void VnMachine::set_pool_list(Element* e) {
  Vector<string> v(0, 5);
  copyStrings(e, v);
  // The counts are compared first, which keeps the loop's index within both lists. Order matters:
  // the same pools in another order count as a change.
  bool same = v.count == pool_list.count;
  for (int i = 0; same && i < v.count; ++i) same = strcmpx(v.rep[i].c_str(), pool_list.rep[i].c_str()) == 0;
  if (same) return;
  pool_list = v;
  setChangeBit(VN_VarPoolList);
}

// Neither this nor the append methods set a change bit, so these calls alone do not put the step
// list into a machine update.
void VnMachine::set_step_list(Element* e) {
  step_list.clear();
  copyStrings(e, step_list);
}
void VnMachine::append_step_list(Element* e) { copyStrings(e, step_list); }
// Inserts the name as given, without looking for an empty string or a duplicate.
void VnMachine::append_step(const string& n) { step_list.insert(n); }

void VnMachine::setCurrentRunpolicy(VnRunpolicy* p) {
  // Compared by pointer: a policy altered in place and passed again is not marked as changed.
  if (p == runpolicy) return;
  // The new policy is referenced before the old one is released, so it survives even if the old
  // one held the last other reference to it. Null is allowed and leaves the machine without a
  // policy.
  if (p) p->get_ref("VnMachine::setCurrentRunpolicy");
  if (runpolicy) runpolicy->rel_ref("VnMachine::setCurrentRunpolicy");
  runpolicy = p;
  setChangeBit(VN_VarMachineRunpolicy);
}

HeartbeatStatus_t VnMachine::machineHeartbeatStatusValue() const {
  if (default_printer_flag_is_set(0x20000))
    dprintfx(D_ADAPTER, "HB: %s: %s heartbeat state is %d\n", __func__, name.c_str(),
             static_cast<int>(machine_heartbeat_status));
  return machine_heartbeat_status;
}

// Stores the status unconditionally and sets no change bit, unlike the value setters above.
void VnMachine::setMachineHeartbeatStatusValue(HeartbeatStatus_t s) {
  if (default_printer_flag_is_set(0x20000))
    dprintfx(D_FULLDEBUG | D_ADAPTER, "%s: %s heartbeat state is set to  %d\n", __func__, name.c_str(),
             static_cast<int>(s));
  machine_heartbeat_status = s;
}

// Empty slots are skipped. The adapter is returned without an extra reference, so it is good only
// while the list keeps it.
VnAdapter* VnMachine::get_adapter_by_ifname(const string& ifname) {
  for (int i = 0; i < adapter_list.size(); ++i)
    if (adapter_list[i] && strcmpx(adapter_list[i]->adapter_name.c_str(), ifname.c_str()) == 0)
      return adapter_list[i];
  return nullptr;
}

void VnMachine::setAdapters(const std::vector<VnAdapter*>& adapters) {
  // These temporary references protect adapters that are already in the list: clearList drops the
  // list's own references and could otherwise destroy an adapter about to be added again.
  for (VnAdapter* a : adapters)
    if (a) a->get_ref("VnMachine::setAdapters");
  adapter_list.clearList();
  for (VnAdapter* a : adapters)
    if (a) {
      adapter_list.add(a);
      // The list now holds its own reference, so the temporary one is given back. Null entries
      // were skipped in both loops, which keeps the counts balanced.
      a->rel_ref("VnMachine::setAdapters");
    }
  setChangeBit(VN_VarAdapterList);
}

// ---- Regions and machine groups

string VnRegion::get_name() {
  // The returned copy is made before the lock is released, so the caller never reads _name itself
  // while another thread may write it.
  std::shared_lock<std::shared_mutex> hold(region_lock);
  return _name;
}

void VnRegion::get_region_mgr_list(Vector<string>& out) {
  std::shared_lock<std::shared_mutex> hold(region_lock);
  // Copies the whole list, so the caller can walk it without holding region_lock.
  out = region_mgr_list;
}

int VnRegion::oldestRegMgrVersion() {
  std::shared_lock<std::shared_mutex> hold(region_lock);
  return oldest_regmgr_version;
}

void VnRegion::oldestRegMgrVersion(int v) {
  std::unique_lock<std::shared_mutex> hold(region_lock);
  // Keeps the lowest version seen, with -1 meaning none yet: reports of 5, 3 and 4 leave 5, 3 and
  // 3.
  if (oldest_regmgr_version == -1 || oldest_regmgr_version > v) oldest_regmgr_version = v;
}

void VnRegion::get_activeRegMgr(string& out) {
  std::shared_lock<std::shared_mutex> hold(region_lock);
  out = activeRegMgr;
}

void VnRegion::set_activeRegMgr(const string& host) {
  std::unique_lock<std::shared_mutex> hold(region_lock);
  activeRegMgr = host;
  // Raised on every call, also when the host is the one already stored.
  active_regmgr_changed = true;
}

int VnRegion::get_adapterHeartbeatInterval() {
  std::shared_lock<std::shared_mutex> hold(region_lock);
  return adapterHeartbeatInterval;
}

int VnRegion::get_adapterHeartbeatRetries() {
  std::shared_lock<std::shared_mutex> hold(region_lock);
  return adapterHeartbeatRetries;
}

bool VnRegion::set_adapterHeartbeatInterval(int seconds) {
  std::unique_lock<std::shared_mutex> hold(region_lock);
  if (seconds == adapterHeartbeatInterval) return false;
  // Zero or a negative interval is stored as 30 seconds; the comparison above uses the argument as
  // it was passed.
  adapterHeartbeatInterval = seconds > 0 ? seconds : 30;
  return true;
}

bool VnRegion::set_adapterHeartbeatRetries(int tries) {
  std::unique_lock<std::shared_mutex> hold(region_lock);
  if (tries == adapterHeartbeatRetries) return false;
  // Zero or a negative count is stored as 2 retries.
  adapterHeartbeatRetries = tries > 0 ? tries : 2;
  return true;
}

int VnMachineGroup::has_member(const string& host) const {
  for (int i = 0; i < members.count; ++i)
    if (Machine::nameCompare(members.rep[i], host) == 0) return 1;
  return 0;
}

// ---- Factories

void register_machine_factories() {
  {
    ContextFactory* f = context_factory();
    // _allocFcn is read when a machine is decoded, not when the factory is registered, so a daemon
    // may install its subclass after this has run. The other types are always made as the class
    // named here.
    f->add_context_allocator(VN_MachineType, []() -> Context* { return Machine::_allocFcn(); });
    f->add_context_allocator(VN_AdapterType, []() -> Context* { return new VnAdapter(); });
    f->add_context_allocator(VN_ResourceType, []() -> Context* { return new VnResource(); });
    f->add_context_allocator(VN_RunpolicyType, []() -> Context* { return new VnRunpolicy(); });
    f->add_context_allocator(VN_RunclassType, []() -> Context* { return new VnRunclass(); });
    f->add_context_allocator(VN_RegionType, []() -> Context* { return new VnRegion(); });
    f->add_context_allocator(VN_MachineGroupType, []() -> Context* { return new VnMachineGroup(); });
    // A cluster query's answer is read into one.
    f->add_context_allocator(VN_ClusterType, []() -> Context* { return new VnCluster(); });
    // So is a multicluster query's (a cluster of the multicluster each).
    f->add_context_allocator(VN_MClusterType, []() -> Context* { return new VnMCluster(); });
    // And a class query's (the configured classes of the answering cluster).
    f->add_context_allocator(VN_ClassType, []() -> Context* { return new VnClass(); });
    // And a job-queue summary query's.
    f->add_context_allocator(VN_JobSummaryType, []() -> Context* { return new JobSummary(); });
    // The cluster's energy data: a node daemon's coefficients, a tag query's answer.
    f->add_context_allocator(VN_CoEfficientsType, []() -> Context* { return new VnCoEfficients(); });
    f->add_context_allocator(VN_EnergyTagType, []() -> Context* { return new VnEnergyTag(); });
    f->add_context_allocator(VN_MachineGroupInstanceType,
                             []() -> Context* { return new VnMachineGroupInstance(); });
  }
}

namespace {
// Constructing this static object registers the factories during static initialization, so a
// program linking this code need not call register_machine_factories itself.
struct MachineFactories {
  MachineFactories() { register_machine_factories(); }
} machine_factories;
}  // namespace
