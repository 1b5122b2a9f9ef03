// StartdNetworkTables: a parallel step's local network tables on this
// node: built from this machine's adapters before the starter runs, saved
// in the step's status file (records 31 and 110) and restored from it after
// a node daemon restart.
// Input:  the step's network usages and task instances; the machine's
//         switch adapters; the status file.
// Action: one table per usage instance (per network for network id 0),
//         sized for every task instance of the step, with this node's
//         entries filled from adapter allocations.  A table that is
//         complete here is loaded at once (the exchange with other node
//         daemons completes the others).
// Caveat: the machine-managed semaphore is held for writing while the
//         adapters allocate; a build that fails gives back what it
//         allocated before the step is rejected.
#include <algorithm>
#include <cstring>

#include "lib/log/dprintfx.h"
#include "lib/model/Job.h"
#include "lib/model/StatusFile.h"
#include "lib/model/Task.h"
#include "lib/model/VnAdapter.h"
#include "lib/model/VnCluster.h"
#include "startd/core/Startd.h"
#include "startd/core/StartdStep.h"
#include "startd/machine/StartdMachine.h"
#include "startd/start/StepSwitchTableFunctor.h"

namespace startd {

// Turns a step's network usages into filled tables and keeps them recoverable. buildLocalNetworks
// is the way in: it refuses oversized requests, allocates from the adapters under the machine's
// write lock, and writes the result to the status file before the starter is asked to run the job.
// From there a step on a node tree goes to the table exchange, while another step loads the tables
// that are complete here. restoreLocalNetworkTables reads the same rows back after a restart.
// These paths share _local_network_tables (this node's entries), _network_tables (the final ones),
// _switch_table_count and network_tables_loaded.
StartdMachine* StartdStep::test_network_machine = nullptr;

namespace {

// Sizes the counters array of buildLocalNetworks, so a context id is usable as an index from 0 to
// 1023; the range check there must stay ahead of the first use.
constexpr int kContextIds = 1024;
constexpr int kMaxTables = 4096;
constexpr long kMaxEntries = 1L << 20;  // entries of all of a step's tables
// Must stay kRowSlots times four bytes. The save takes rows * kRowBytes from a buffer of rows *
// kRowSlots integers, so changing one constant alone would cut the record short or read past the
// buffer.
constexpr size_t kRowBytes = 40;
constexpr int kRowSlots = 10;

// Answers true when there is no daemon object or no cluster yet, so tables can be built without
// either.
bool ipv4Cluster() {
  Startd* sd = Startd::theStartd;
  return !sd || !sd->my_cluster || sd->my_cluster->socket_family == 2;
}

// Skips null slots and takes no references, so the pointers last just as long as the adapters stay
// in the machine's list. A null machine gives an empty vector.
std::vector<VnAdapter*> adaptersOf(StartdMachine* m) {
  std::vector<VnAdapter*> out;
  if (!m) return out;
  for (int i = 0; i < m->adapter_list.size(); ++i)
    if (m->adapter_list[i]) out.push_back(m->adapter_list[i]);
  return out;
}

bool startsWith(const VnAdapter* a, const char* prefix) {
  return std::strncmp(a->adapter_name.c_str(), prefix, std::strlen(prefix)) == 0;
}

}  // namespace

// The networks of the machine: one per aggregate adapter.
static int networksOf(StartdMachine* m) {
  // The build serves adapters that are aggregate and switch adapters at once, while this count
  // asks for the first alone. The limits computed from it can therefore be higher than the real
  // number of networks, but not lower for the same adapter list.
  int n = 0;
  for (VnAdapter* a : adaptersOf(m))
    if (a->isKindOf(VN_AggregateAdapterType)) ++n;
  return n;
}

// The test machine wins over the daemon's own. Null means neither exists: getAdapterType then
// answers -1, stepAdapterRef answers null and a build fails with a rejection.
StartdMachine* StartdStep::networkMachine() const {
  if (test_network_machine) return test_network_machine;
  return Startd::theStartd ? Startd::theStartd->local_machine : nullptr;
}

// Picks the table class that later decides which columns are saved and restored. No reference is
// taken here; both callers take one straight after the call and drop it when they are done.
VnSwitchTable* StartdStep::createNewSwitchTable(int total, uint64_t network_id, bool user_space) {
  const char* fn = __PRETTY_FUNCTION__;
  dprintfx(D_DAEMON, "Enter %s: total_size = %d, isUS = %d, network_id = %llu\n", fn, total, int(user_space),
           (unsigned long long)network_id);
  VnSwitchTable* t;
  // Versions 0 to 219 get the plain table, and total is not used for it. A negative version counts
  // as current: 219 gives a plain table, 220 and -1 give one of the typed ones.
  if (oldest_vn_version >= 0 && oldest_vn_version <= 219) {
    t = new VnSwitchTable();
  } else {
    // An unknown network (-1) falls through to the IP table, and so do types 1 and 32 when user
    // space was not asked for.
    const int type = getAdapterType(network_id);
    if (type == 1 && user_space) t = VnSwitchTableGZV::allocGZVSwitchTable();
    else if (type == 32 && user_space) t = VnSwitchTableIB::allocIBSwitchTable();
    else t = VnSwitchTableIP::allocIPSwitchTable();
    t->setTotalTasks(total);
  }
  dprintfx(D_ALWAYS, "Leave : %s (%p)\n", fn, static_cast<void*>(t));
  return t;
}

// The first switch adapter on the network decides. The answer -1, for no such adapter, is the same
// value that _adapter_type holds while it is undetermined.
int StartdStep::getAdapterType(uint64_t network_id) {
  for (VnAdapter* a : adaptersOf(networkMachine()))
    if (a->isKindOf(VN_SwitchAdapterType)) {
      auto* sw = static_cast<VnSwitchAdapter*>(a);
      if (sw->networkId() == network_id) return sw->adapterType();
    }
  return -1;
}

// Finds an adapter that serves one of the step's local tables and hands it out with a reference
// the caller must drop. As a side effect it records _adapter_type, which is what adapterType calls
// it for. With no match _adapter_type stays as it was.
VnSwitchAdapter* StartdStep::stepAdapterRef() {
  const char* fn = __PRETTY_FUNCTION__;
  StartdMachine* m = networkMachine();
  if (!m) return nullptr;
  VnSwitchAdapter* found = nullptr;
  {
    // A start order may replace the adapter objects: they are read under
    // the machine-managed semaphore and the one found is held.
    auto hold = m->readLockMachineManagedSemaphore("");
    for (int i = 0; i < switchTableCount(); ++i) {
      VnSwitchTable* t = _local_network_tables.getSwitchTable(i);
      if (!t) continue;
      for (VnAdapter* a : adaptersOf(m)) {
        if (!a->isKindOf(VN_SwitchAdapterType)) continue;
        auto* sw = static_cast<VnSwitchAdapter*>(a);
        // Both ids must agree: another adapter on the same network has a logical id that this
        // table does not hold. The search goes on after a match, so with several matches the last
        // one is kept.
        if (sw->networkId() == t->network_id && t->hasLogicalId(sw->logicalId())) found = sw;
      }
    }
    if (found) {
      found->get_ref(fn);
      _adapter_type = found->adapterType();
    }
  }
  step_adapter = found;
  return found;
}

// The type is looked up once and then kept. While the answer is still -1 the next call searches
// again, so a call made before the tables exist does no lasting harm.
int StartdStep::adapterType() {
  if (_adapter_type != -1) return _adapter_type;
  const char* fn = __PRETTY_FUNCTION__;
  dprintfx(D_FULLDEBUG, "%s: Determining _adapter_type.\n", fn);
  if (VnSwitchAdapter* a = stepAdapterRef()) a->rel_ref(fn);
  dprintfx(D_FULLDEBUG, "%s: Returning _adapter_type = %d.\n", fn, _adapter_type);
  return _adapter_type;
}

// A usage with network id 0 stands for one set of tables per network. With 3 networks, a usage of
// 2 instances on id 0 counts 6 and one of 2 instances on a fixed id counts 2, together 8. Without
// a positive number_of_networks the first counts 0.
int StartdStep::countNTBLs() const {
  int n = 0;
  for (int i = 0; i < network_usages.size(); ++i)
    if (const VnNetworkUsage* u = network_usages[i])
      n += u->network_id == 0 ? u->instances * (number_of_networks > 0 ? number_of_networks : 0) : u->instances;
  return n;
}

// Passing keep_local spares the tables built or restored on this node, yet _switch_table_count
// goes to 0 either way. The children's save lists are emptied but stay in place, because they are
// addressed by child position.
void StartdStep::clearNetworkTableList(bool keep_local) {
  dprintfx(D_TRACE | D_DAEMON, "%s: clearing network table lists for step %s.\n", __PRETTY_FUNCTION__,
           stepId().c_str());
  _children_partial_network_tables.clearNetworkTableList();
  _network_tables.clearNetworkTableList();
  if (!keep_local) _local_network_tables.clearNetworkTableList();
  _switch_table_count = 0;
  for (VnSwitchTableList* l : _child_save_tables)
    if (l) l->clearNetworkTableList();
}

namespace {

// Picks the adapter that serves entries of `u` on `m` (null: none here);
// `no_default` is set when a default-network usage finds no adapter.
VnAdapter* pickAdapter(StartdMachine* m, const VnNetworkUsage& u, bool& no_default) {
  // The two kinds of null differ for the caller: with no_default set the build fails at once,
  // without it the entry is skipped and the closing check on tasksUpdated decides whether the
  // table is usable.
  no_default = false;
  const std::vector<VnAdapter*> adapters = adaptersOf(m);
  switch (u.network_type) {
    case ETHERNET_NETWORK:
    case MULTILINK_NETWORK:
      // Ethernet and multilink are told apart by the adapter name's prefix, eth or ml, and switch
      // adapters are passed over even if their name fits.
      for (VnAdapter* a : adapters)
        if (!a->isKindOf(VN_SwitchAdapterType) && startsWith(a, u.network_type == ETHERNET_NETWORK ? "eth" : "ml"))
          return a;
      return nullptr;
    case DEFAULT_NETWORK:
      // The default network is the adapter whose interface name equals the machine's own name, so
      // this choice depends on how the machine is named.
      for (VnAdapter* a : adapters)
        if (strcmpx(a->interface_name.c_str(), m->name.c_str()) == 0) return a;
      dprintfx(D_ALWAYS, "No adapter was found on this machine having the interface name %s.\n", m->name.c_str());
      no_default = true;
      return nullptr;
    default:
      for (VnAdapter* a : adapters)
        if (a->isKindOf(VN_AggregateAdapterType) && a->isKindOf(VN_SwitchAdapterType) &&
            static_cast<VnSwitchAdapter*>(a)->networkId() == u.networkId())
          return a;
      return nullptr;
  }
}

}  // namespace

// Fills `tables` (one usage on one network) with this node's entries.
static bool buildLocalPartialNetworkTables(StartdStep* step, StartdMachine* m, VnNetworkUsage* usage,
                                           std::vector<VnSwitchTable*>& tables) {
  // Walks nodes, tasks and instances and gives each instance E consecutive entries starting at
  // task_id * E. With E = 2, task 3 owns entries 6 and 7. A false return can leave entries already
  // allocated; the caller gives those back.
  const int E = usage->endpoints;  // entries per task instance (none below 1)
  for (int ni = 0; ni < step->nodes.size(); ++ni) {
    Node* node = step->nodes[ni];
    if (!node) continue;
    for (int ti = 0; ti < node->tasks.size(); ++ti) {
      Task* task = node->tasks[ti];
      // Master tasks take no entries, which is why the totals for a step that is not interactive
      // count one instance less.
      if (!task || task->_task_type == Task::MASTER) continue;
      for (int ii = 0; ii < task->task_instances.size(); ++ii) {
        TaskInstance* inst = task->task_instances[ii];
        if (!inst) continue;
        const int t = inst->task_id;
        // Checked in long arithmetic before the int product below can overflow. With E = 2, task
        // id 524287 ends exactly at 1048576 and passes, while 524288 is refused. With E of 0 or
        // less the entry loop does not run, so there is no index to check.
        if (E > 0 && (t < 0 || long(t) * E + E > kMaxEntries)) return false;
        for (int k = 0; k < E; ++k) {
          const int n = t * E + k;
          for (VnSwitchTable* table : tables) {
            // The request is made anew per table, so several instances of a usage get separate
            // allocations for the same entry number.
            VnNetworkReq req;
            req.network_id = usage->networkId();
            req.entry_index = n;
            req.ip = usage->subsystem != 0 ? 1 : 0;
            req.protocol = usage->protocol.c_str();
            req.windows = usage->windows;
            bool no_default = false;
            VnAdapter* a = pickAdapter(m, *usage, no_default);
            if (no_default) return false;
            if (!a) continue;
            dprintfx(D_FULLDEBUG, "\n%s: The Network req info %s.\n", __func__, req.to_string().c_str());
            VnAdapterUsage got;
            if (!a->allocateResources(req, got)) return false;
            table->setEntry(n, t, got);
          }
        }
      }
    }
  }
  // A table in which this node set no entry fails the build, for example when pickAdapter found no
  // adapter for the usage. An empty list of tables passes.
  for (VnSwitchTable* table : tables)
    if (table->tasksUpdated() <= 0) return false;
  return true;
}

// Works in a fixed order: check the limits, mark preempted resources, allocate under the write
// lock, save, then exchange or load. The refusals ahead of the lock have nothing to give back;
// those after it must return adapter resources.
void StartdStep::buildLocalNetworks() {
  const char* fn = __PRETTY_FUNCTION__;
  const std::string sid = stepId();
  Startd* sd = Startd::theStartd;
  // Numbers the tables within each context id across usages. Two usages of context 5 with 2 and 1
  // instances get table ids 0, 1 and 2.
  int counters[kContextIds] = {};
  dprintfx(D_DAEMON, "%s: The Network Usages received is %d.\n", fn, network_usages.size());
  // A step without usages goes straight to the starter, with no table record in its status file.
  if (network_usages.size() == 0) {
    dprintfx(D_ALWAYS, "NTBL:%s: No Network Usages are specified .\n", fn);
    if (sd) sd->Starters.start_job_request(this);
    return;
  }
  // A context id without a counter refuses the step before any table is made.
  for (int i = 0; i < network_usages.size(); ++i)
    if (const VnNetworkUsage* u = network_usages[i]; u && (u->context_id < 0 || u->context_id >= kContextIds)) {
      dprintfx(D_ALWAYS, "NTBL:%s: Step %s: context id %d is outside 0 to %d.\n", fn, sid.c_str(), u->context_id,
               kContextIds - 1);
      rejectJob(27, "");
      return;
    }
  // What one step may cost this node: at most kMaxTables tables.
  long tables = 0;
  // Network id 0 is multiplied by the machine's networks, counted as at least 1. A usage of 4
  // instances on a machine with 3 networks adds 12.
  for (int i = 0; i < network_usages.size(); ++i)
    if (const VnNetworkUsage* u = network_usages[i])
      tables += long(u->instances) * (u->network_id == 0 ? long(std::max(1, networksOf(networkMachine()))) : 1L);
  if (tables > kMaxTables) {
    dprintfx(D_ALWAYS, "NTBL:%s: Step %s asks for %ld network tables, more than %d.\n", fn, sid.c_str(), tables,
             kMaxTables);
    rejectJob(27, "");
    return;
  }
  int instances = task_instance_count;
  Job* j = job();
  const bool interactive = j && j->job_type == Job::INTERACTIVE;
  // Entries per table: the task instances times the usage's end points.
  auto totalOf = [&](const VnNetworkUsage& u) {
    // Leaves one instance out unless the job is interactive. With 9 instances and 2 end points a
    // table has 16 entries, or 18 for an interactive job. The lower bounds of 0 keep a missing
    // count from turning the sum negative.
    return long(std::max(0, interactive ? instances : instances - 1)) * std::max(0, u.endpoints);
  };
  long entries = 0;
  for (int i = 0; i < network_usages.size(); ++i)
    if (const VnNetworkUsage* u = network_usages[i])
      entries += totalOf(*u) * long(u->instances) *
                 (u->network_id == 0 ? long(std::max(1, networksOf(networkMachine()))) : 1L);
  // The limit is on the sum over the step's tables: 1024 tables of 1024 entries reach 1048576 and
  // pass, one more such table is refused.
  if (entries > kMaxEntries) {
    dprintfx(D_ALWAYS, "NTBL:%s: Step %s asks for %ld network table entries, more than %ld.\n", fn, sid.c_str(),
             entries, kMaxEntries);
    rejectJob(27, "");
    return;
  }
  // The marks must be on before the adapters are asked to allocate. They are taken off again at
  // the end of the locked block, after a failed build as well as a good one.
  if (!preempted_step_ids.empty() && sd) sd->Starters.generatePreemptedResources(preempted_step_ids);
  StartdMachine* m = networkMachine();
  bool failed = m == nullptr;
  if (m) {
    auto hold = m->writeLockMachineManagedSemaphore("");
    // Creates one table per instance and leaves a reference to it in tables, so that the pointers
    // stay good while the entries are filled. The release lambda ends that hold on the good and
    // the failed path alike.
    auto makeTables = [&](VnNetworkUsage& u, std::vector<VnSwitchTable*>& tables) {
      for (int i = 0; i < int(u.instances); ++i) {
        VnSwitchTable* t = createNewSwitchTable(int(totalOf(u)), u.networkId(), u.subsystem == 0);
        t->get_ref(fn);
        tables.push_back(t);
        t->network_id = u.networkId();
        t->context_id = u.context_id;
        t->table_id = counters[u.context_id]++;
        t->ipv4 = ipv4Cluster();
        t->step_id = sid;
        t->job_key = job_key;
        t->protocol = u.protocol.c_str();
        t->instance = i;
        t->user_space = u.subsystem == 0;
        t->network_type = u.network_type;
        t->subsystem = u.subsystem == 0 ? VnSwitchTable::US : VnSwitchTable::IP;
        t->imm_send_buffers = u.imm_send_buffers;
        // A spec field of 1 counts as not given, here and for the collective groups below.
        t->imm_send_buffers_given = u.imm_send_buffers_spec != 1;
        t->collective_groups = u.collective_groups;
        t->collective_groups_given = u.collective_groups_spec != 1;
        t->isLoaded(false);
        if (!_local_network_tables.insertNetworkTable(t))
          dprintfx(D_ALWAYS, "%s: Error while inserting VnSwitchTable to local Tables.\n", fn);
      }
    };
    auto release = [&](std::vector<VnSwitchTable*>& tables) {
      for (VnSwitchTable* t : tables) t->rel_ref(fn);
      tables.clear();
    };
    for (int ui = 0; ui < network_usages.size(); ++ui) {
      if (!network_usages[ui]) continue;
      VnNetworkUsage& u = *network_usages[ui];
      dprintfx(D_ALWAYS, "NTBL:%s: The Network Usage is %s \n", fn, u.to_string().c_str());
      // Keeps the id as requested, because the loop over the networks overwrites network_id when
      // it was 0.
      u.migration_network_id = u.network_id;
      std::vector<VnSwitchTable*> tables;
      if (u.network_id != 0) {
        makeTables(u, tables);
        bool ok = buildLocalPartialNetworkTables(this, m, &u, tables);
        release(tables);
        if (!ok) {
          failed = true;
          break;
        }
        continue;
      }
      std::vector<VnSwitchAdapter*> nets;
      for (VnAdapter* a : adaptersOf(m))
        if (a->isKindOf(VN_AggregateAdapterType) && a->isKindOf(VN_SwitchAdapterType))
          nets.push_back(static_cast<VnSwitchAdapter*>(a));
      // Sorting makes the table ids independent of the order of the adapter list. If the list
      // holds networks 30 and 10, a usage of one instance gets the lower table id for network 10.
      std::stable_sort(nets.begin(), nets.end(),
                       [](VnSwitchAdapter* a, VnSwitchAdapter* b) { return a->networkId() < b->networkId(); });
      for (VnSwitchAdapter* a : nets) {
        // The table maker and the adapter choice both read the network from the usage, so it must
        // carry the current network's id before either is called. With no suitable adapter the
        // loop makes no table; if the step ends up with none at all, the save rejects it.
        u.network_id = long(a->networkId());
        makeTables(u, tables);
        bool ok = buildLocalPartialNetworkTables(this, m, &u, tables);
        release(tables);
        if (!ok) {
          failed = true;
          break;
        }
      }
    }
    _switch_table_count = _local_network_tables.size();
    if (sd) sd->network_manager.clearPreemptedResources(m);
  }
  if (failed) {
    // What the adapters handed out for the tables made so far goes back.
    releaseAdapterResources();
    // Cleared after the adapters' release, because the tables record what had been handed out.
    clearNetworkTableList(false);
    rejectJob(27, "");
    return;
  }
  // Saved before the starter is asked to run the job, so that a daemon restarted during the run
  // can rebuild its view of the tables.
  if (!saveLocalNetworkTables()) {
    releaseAdapterResources();
    clearNetworkTableList(false);
    return;
  }
  // On a node tree the tables are completed by the exchange with the
  // step's other nodes; READY waits for their loading.
  if (exchangesNetworkTables()) {
    // Must be set before the exchange starts: the exchange may finish on another thread, and a
    // later write of false would undo the true it stores.
    network_tables_loaded = false;
    if (sd) sd->Starters.start_job_request(this);
    startNetworkTableExchange();
    dprintfx(D_TRACE | D_DAEMON, "NTBL:%s: The local Network Tables are builted and Job is Started.\n", fn);
    return;
  }
  // The tables this node completes alone are final already.
  std::string msg;
  for (int i = 0; i < _local_network_tables.size(); ++i) {
    VnSwitchTable* t = _local_network_tables.getSwitchTable(i);
    // A table with 4 of 4 entries set here is final; one with 2 of 4 stays in the local list. The
    // test on totalTasks keeps a table of size 0 from counting as complete.
    if (t && t->tasksUpdated() >= t->totalTasks() && t->totalTasks() > 0) {
      int filled = 0;
      VnSwitchTable* f = _network_tables.addNetworkTable(t, t->totalTasks(), filled);
      if (f) f->rel_ref(fn);
    }
  }
  if (_network_tables.size() > 0 && loadFinalTables(msg) != 0) {
    dismantleNetworkTables();
    rejectJob(10, msg);
    return;
  }
  // Tables that need the entries of the step's other nodes are not loaded
  // here; the step's READY does not wait for them.
  if (const int waiting = _local_network_tables.size() - _network_tables.size(); waiting > 0)
    dprintfx(D_ALWAYS, "NTBL:%s: %d network tables of step %s wait for the entries of its other nodes.\n", fn,
             waiting, sid.c_str());
  // Overrides what loadFinalTables worked out, since that value is false while some local table
  // still waits.
  network_tables_loaded = true;
  if (sd) sd->Starters.start_job_request(this);
  dprintfx(D_TRACE | D_DAEMON, "NTBL:%s: The local Network Tables are builted and Job is Started.\n", fn);
}

// Stops at the first table that fails and answers 10, with the reason left in msg. Tables loaded
// before it stay loaded, so the caller has to dismantle them. On success the loaded flag reflects
// the local list, not just the final tables.
int StartdStep::loadFinalTables(std::string& msg) {
  for (int i = 0; i < _network_tables.size(); ++i) {
    VnSwitchTable* t = _network_tables.getSwitchTable(i);
    if (t && loadSwitchTable(t, msg) != 0) return 10;
  }
  network_tables_loaded = _local_network_tables.areAllTablesLoaded();
  return 0;
}

// ---- the status file

int StartdStep::saveLocalNetworkTables() {
  // Writes one header row per table followed by one row per entry: two tables of 3 entries make 8
  // rows, 320 bytes. Answers 1 when both records are written, otherwise 0.
  const char* fn = __PRETTY_FUNCTION__;
  const int n = _local_network_tables.size();
  if (n == 0) {
    rejectJob(27, "");
    return 0;
  }
  size_t rows = size_t(n);
  for (int i = 0; i < n; ++i)
    if (VnSwitchTable* t = _local_network_tables.getSwitchTable(i)) rows += size_t(t->entryCount());
  // Starts as zeros, so slots that a table kind does not use have a defined value in the record.
  std::vector<int32_t> buf(rows * kRowSlots, 0);
  const bool old_layout = oldest_vn_version >= 0 && oldest_vn_version <= 219;
  size_t r = 0;
  bool missing_info = false;
  for (int i = 0; i < n && !missing_info; ++i) {
    VnSwitchTable* t = _local_network_tables.getSwitchTable(i);
    if (!t) continue;
    // Held while the header and its entry rows are copied, so the count in slot 9 agrees with the
    // rows that follow.
    std::lock_guard<std::mutex> g(t->table_lock);
    int32_t* h = &buf[r * kRowSlots];
    h[0] = t->job_key;
    // The 64-bit network id fills slots 2 and 3; copying the bytes avoids an unaligned access, and
    // the restore reads it the same way.
    std::memcpy(&h[2], &t->network_id, sizeof t->network_id);
    h[4] = t->context_id;
    h[5] = t->table_id;
    h[6] = t->subsystem;
    h[7] = t->user_space ? 1 : 0;
    h[8] = t->network_type;
    h[9] = int32_t(t->task_ids.size());
    ++r;
    const std::string kind = t->type_name();
    void* info = t->taskInfo();
    // A typed table keeps part of its columns in the task info, so it cannot be written without
    // it. The rejection waits until the loop is left, when the table's lock has been released.
    if (!old_layout && kind != "VnSwitchTable" && !info) {
      missing_info = true;
      break;
    }
    for (size_t j = 0; j < t->task_ids.size(); ++j, ++r) {
      int32_t* e = &buf[r * kRowSlots];
      e[0] = t->task_ids[j];
      e[4] = t->logical_ids[j];
      if (old_layout) {
        e[1] = t->node_numbers[j];
        e[2] = t->window_ids[j];
        e[3] = t->extra1[j];
        e[5] = t->lmcs[j];
        e[6] = t->port_numbers[j];
        e[7] = t->extra2[j];
      } else if (kind == kIPTableName) {
        // taskInfo returns an untyped pointer, so the type name alone tells which record vector it
        // is. A new table class needs its own branch here and in the restore.
        e[1] = (*static_cast<std::vector<ymk_ip_task_info_t>*>(info))[j].node_number;
      } else if (kind == kIBTableName) {
        const auto& rec = (*static_cast<std::vector<ymk_ib_task_info_t>*>(info))[j];
        e[1] = rec.node_number;
        e[2] = t->window_ids[j];
        e[3] = t->extra1[j];
        e[5] = rec.lmc;
        e[6] = rec.port_id;
        e[7] = t->extra2[j];
      } else if (kind == kGZVTableName) {
        const auto& rec = (*static_cast<std::vector<ymk_gzv_task_info_t>*>(info))[j];
        e[2] = t->window_ids[j];
        e[3] = t->extra1[j];
        // Slot 5 means lpar_id for this kind and lmc for the others, so a row can be read only
        // together with its table's kind.
        e[5] = int32_t(rec.lpar_id);
        e[7] = t->extra2[j];
      }
    }
  }
  if (missing_info) {
    rejectJob(27, "");
    return 0;
  }
  int result = 1;
  // Covers the test of the file pointer and both writes, so that the size and the rows on file
  // come from the same save.
  std::unique_lock<std::shared_mutex> lk(_stepLock);
  if (!_status_file) {
    dprintfx(D_ALWAYS, "%s: Failed to write Local Network Tables. The Status file s NULL.\n", fn);
    return 0;
  }
  if (_status_file->save(StatusFile::NETWORK_TABLES_SIZE, int32_t(rows)) == StatusFile::STATUS_FILE_FAILURE) {
    dprintfx(D_ALWAYS, "%s: Failed to write Local Network Tables Size to Status file for step (%s).\n", fn,
             stepId().c_str());
    result = 0;
  }
  // Attempted even if the size could not be written. The restore compares the two records and
  // ignores a pair that disagrees.
  if (_status_file->save(StatusFile::NETWORK_TABLES, buf.data(), uint32_t(rows * kRowBytes)) ==
      StatusFile::STATUS_FILE_FAILURE) {
    dprintfx(D_ALWAYS, "%s: Failed to write Local Network Tables to Status file for step (%s).\n", fn,
             stepId().c_str());
    result = 0;
  }
  return result;
}

// Returns without touching the step's tables if the file or one of the two records is absent,
// which is the normal case for a step without network usages.
void StartdStep::restoreLocalNetworkTables() {
  const char* fn = __PRETTY_FUNCTION__;
  if (!_status_file) {
    dprintfx(D_DAEMON, "%s: No valid status file exist.\n", fn);
    return;
  }
  int32_t rows = 0;
  if (_status_file->restore(StatusFile::NETWORK_TABLES_SIZE, rows) != StatusFile::STATUS_FILE_OK) return;
  dprintfx(D_DAEMON, "The network tables buffer size %d.\n", rows);
  std::string raw;
  if (_status_file->restore(StatusFile::NETWORK_TABLES, raw) != StatusFile::STATUS_FILE_OK) return;
  // A record that is not the rows it claims is not read at all.
  if (rows < 0 || raw.size() != size_t(rows) * kRowBytes) {
    dprintfx(D_ALWAYS, "%s: Step %s: the network tables record holds %zu bytes, not %d rows of %zu bytes.\n", fn,
             stepId().c_str(), raw.size(), rows, kRowBytes);
    return;
  }
  std::vector<int32_t> buf(size_t(rows) * kRowSlots);
  if (!buf.empty()) std::memcpy(buf.data(), raw.data(), raw.size());
  int r = 0;
  // At the top of the loop r stands on a header row. A table of 3 entries at row 0 puts the next
  // header at row 4.
  while (r < rows) {
    const int32_t* h = &buf[size_t(r) * kRowSlots];
    const int count = h[9];
    // Checked before the count sizes anything. With 8 rows and a header at row 4, at most 3
    // entries can follow. A bad header ends the walk, and the tables read before it are kept.
    if (count < 0 || count > rows - r - 1) {
      dprintfx(D_ALWAYS, "%s: Step %s: a network table header names %d entries, %d rows are left.\n", fn,
               stepId().c_str(), count, rows - r - 1);
      break;
    }
    uint64_t nid = 0;
    std::memcpy(&nid, &h[2], sizeof nid);
    // The record does not name the table class. It is derived again from oldest_vn_version and the
    // machine's adapters, so both must be in place before the restore, or the slots would be read
    // as another kind.
    VnSwitchTable* t = createNewSwitchTable(count, nid, h[7] != 0);
    if (!t) {
      dprintfx(D_ALWAYS, "%s: Cannot allocate memory for network table.\n", fn);
      return;
    }
    t->get_ref(fn);
    {
      std::lock_guard<std::mutex> g(t->table_lock);
      t->job_key = h[0];
      t->network_id = nid;
      t->context_id = h[4];
      t->table_id = h[5];
      t->subsystem = h[6];
      t->user_space = h[7] != 0;
      t->network_type = h[8];
      t->step_id = stepId();
      const std::string kind = t->type_name();
      void* info = t->taskInfo();
      // Emptied first so that the values appended below land at index j, in step with the task
      // info records that are addressed by j.
      for (auto* v : {&t->task_ids, &t->node_numbers, &t->window_ids, &t->logical_ids, &t->port_numbers, &t->lmcs,
                      &t->extra1, &t->extra2})
        v->clear();
      // Saved entries count as set, so the restored table reports itself complete for the rows it
      // has.
      t->filled.assign(size_t(count), 1);
      t->entries_updated = count;
      for (int j = 0; j < count; ++j) {
        const int32_t* e = &buf[size_t(r + 1 + j) * kRowSlots];
        t->task_ids.push_back(e[0]);
        t->logical_ids.push_back(e[4]);
        if (kind == kIPTableName) {
          (*static_cast<std::vector<ymk_ip_task_info_t>*>(info))[size_t(j)].task_id = e[0];
        } else if (kind == kIBTableName || kind == kGZVTableName) {
          t->window_ids.push_back(e[2]);
          t->extra1.push_back(e[3]);
          t->extra2.push_back(e[7]);
          if (kind == kIBTableName) {
            auto& rec = (*static_cast<std::vector<ymk_ib_task_info_t>*>(info))[size_t(j)];
            rec.task_id = e[0];
            rec.node_number = e[1];
            rec.win_id = int16_t(e[2]);
            rec.base_lid = e[4];
            rec.lmc = uint8_t(e[5]);
            rec.port_id = uint8_t(e[6]);
          } else {
            (*static_cast<std::vector<ymk_gzv_task_info_t>*>(info))[size_t(j)].lpar_id = uint32_t(e[5]) & 0xFF;
          }
        } else {
          t->node_numbers.push_back(e[1]);
          t->window_ids.push_back(e[2]);
          t->extra1.push_back(e[3]);
          t->lmcs.push_back(e[5]);
          t->port_numbers.push_back(e[6]);
          t->extra2.push_back(e[7]);
        }
      }
      // The arrays a kind does not restore keep one value per entry.
      // (A window not restored is none: -1.)
      for (auto* v : {&t->node_numbers, &t->port_numbers, &t->lmcs, &t->extra1, &t->extra2})
        v->resize(size_t(count), 0);
      t->window_ids.resize(size_t(count), -1);
    }
    _local_network_tables.insertNetworkTable(t);
    t->rel_ref(fn);
    r += 1 + count;
  }
  _switch_table_count = _local_network_tables.size();
  dprintfx(D_DAEMON, "The network tables size %d.\n", _switch_table_count);
  // Runs after the last insertion, since the traversal goes over the step's list of tables.
  ConsumeSWT consume(std::string(fn) + ": Consume Switch Table");
  traverseSwitchTables(consume);
  // Restored tables are taken as loaded and are not loaded again; a record that yields no table
  // leaves the flag false.
  network_tables_loaded = _switch_table_count > 0;
}

}  // namespace startd
