// StepSwitchTables: a step's network tables on this machine's adapters:
// the functors, the traversal of the local tables, the loading of final
// tables, unloading and freeing, and the wait for a preemption state.
// Input:  the step's local and final tables; the machine's adapters.
// Action: switch tables go to every switch adapter of their network whose
//         logical id one of their entries names; ethernet, multilink and
//         default-network tables to the adapter chosen by name.
// Caveat: switch traversals hold the machine-managed semaphore for
//         writing, switch loads for reading; the others take no machine
//         lock.
#include <strings.h>
#include <unistd.h>

#include <cstring>

#include "lib/log/dprintfx.h"
#include "lib/model/VnCluster.h"
#include "startd/core/Startd.h"
#include "startd/core/StartdStep.h"
#include "startd/machine/StartdMachine.h"
#include "startd/start/StepSwitchTableFunctor.h"

namespace startd {

// Walks a step's local network tables over the machine's adapters and applies one functor to each
// matching pair, stopping early when the functor answers 0. Loading takes another road:
// loadSwitchTable finds the local twin of a final table, chooses the adapter, and loadOn runs a
// LoadSWT there and marks the table loaded. At the step's end the tables are unloaded, then freed,
// then dropped from the list; failures gathered by the first two are handed on after their
// traversal has returned. queryPreemptState polls a single adapter, sleeping through the
// preemptSleep hook when one is set.
std::function<void(int)> StartdStep::preemptSleep;

namespace {
// Copies bare pointers and takes neither a lock nor a reference, so callers hold the
// machine-managed semaphore for as long as they use the result. A null machine gives an empty
// list.
std::vector<VnAdapter*> adapterList(StartdMachine* m) {
  std::vector<VnAdapter*> out;
  if (!m) return out;
  for (int i = 0; i < m->adapter_list.size(); ++i)
    if (m->adapter_list[i]) out.push_back(m->adapter_list[i]);
  return out;
}
// Compares only the prefix's length, with case: "eth" accepts "eth0" but not "Eth0". "ml" accepts
// any name starting so, and both callers rule out switch adapters first.
bool named(const VnAdapter* a, const char* prefix) {
  return std::strncmp(a->adapter_name.c_str(), prefix, std::strlen(prefix)) == 0;
}
// The machine must not be null, since a miss logs its name. Callers take a null answer as nothing
// to do.
VnAdapter* byOwnName(StartdMachine* m) {
  for (VnAdapter* a : adapterList(m))
    if (strcmpx(a->interface_name.c_str(), m->name.c_str()) == 0) return a;
  dprintfx(D_ALWAYS, "No adapter was found on this machine having the interface name %s.\n", m->name.c_str());
  return nullptr;
}
}  // namespace

// ---- functors

int LoadSWT::operator()(VnAdapter* adapter, Step* step, VnSwitchTable* table) {
  // p indexes two vectors that grow together, one slot per distinct protocol. Tables with
  // protocols A, B, A give p = 0, 1, 0 and two slots; a slot starts at 0 and stays 1 once one load
  // of that protocol has succeeded.
  size_t p = 0;
  while (p < seen_protocols.size() && seen_protocols[p] != table->protocol) ++p;
  if (p == seen_protocols.size()) {
    seen_protocols.push_back(table->protocol);
    protocol_successfully_loaded.push_back(0);
  }
  // Each call overwrites _status, so after a traversal it tells only about the last adapter.
  _status = adapter->loadSwitchTable(*step, table, _msg);
  if (_status == 0) {
    protocol_successfully_loaded[p] = 1;
    return 1;
  }
  // Asked only after a failed load. An answer of 1 makes the functor return 0, which ends the
  // traversal at this adapter; with another answer the walk goes on to the next one.
  allSwitchTablesRequired = adapter->allSwitchTablesRequired();
  return allSwitchTablesRequired == 1 ? 0 : 1;
}

// Gives back the one reference taken for each entry of `failed`, so the functor must outlive any
// use of those adapters.
ResultSWT::~ResultSWT() {
  for (Failure& f : failed) f.adapter->rel_ref("failed network table clean-up");
}

// Answers 1 even on failure: one adapter that cannot unload or free must not keep the others from
// their turn. rc is therefore the last call's result, while `failed` gathers over the whole
// traversal.
int ResultSWT::operator()(VnAdapter* adapter, Step* step, VnSwitchTable* table) {
  switch (op_) {
    case UNLOAD: rc = adapter->unloadSwitchTable(*step, table, _msg); break;
    case FREE: rc = adapter->freeSwitchTable(table, _msg); break;
    case CONSUME: rc = adapter->consumeSwitchTable(table, _msg); break;
    case PREEMPT: rc = adapter->preemptSwitchTable(table, _msg); break;
  }
  // The kind test is also what makes the cast below valid; a failure on a plain adapter has no
  // windows to report and stays only in rc and _msg.
  if (rc != 0 && (op_ == UNLOAD || op_ == FREE) && adapter->isKindOf(VN_SwitchAdapterType)) {
    auto* sw = static_cast<VnSwitchAdapter*>(adapter);
    Failure f{sw, Vector<int>(0, 5)};
    const int lid = sw->logicalId();
    {
      // window_ids and logical_ids are parallel and read under the table's lock, up to the shorter
      // one. With lid 3, logical_ids {3, 4, 3} and window_ids {7, 8, -1}, only window 7 is kept: 8
      // belongs to another adapter and a negative id is no window.
      std::lock_guard<std::mutex> g(table->table_lock);
      for (size_t i = 0; i < table->window_ids.size() && i < table->logical_ids.size(); ++i)
        if (table->logical_ids[i] == lid && table->window_ids[i] >= 0) f.windows.insert(table->window_ids[i]);
    }
    std::string id;
    dprintfx(D_ALWAYS, "%s: %s of network table %s for step %s failed on adapter %s: %s\n", _name.c_str(),
             op_ == UNLOAD ? "Unload" : "Free", table->id(id).c_str(), step->id().c_str(), adapter->adapterName(),
             _msg.c_str());
    // Several tables can fail on the same adapter. Their windows join its existing entry, so it
    // holds one reference and is reported once.
    bool known = false;
    for (Failure& k : failed)
      if (k.adapter == sw) {
        for (int i = 0; i < f.windows.count; ++i) k.windows.insert(f.windows.rep[i]);
        known = true;
      }
    if (!known) {
      // Taken while the traversal still holds the semaphore; afterwards a start order may replace
      // the adapters, and this reference keeps the entry's pointer usable. The destructor releases
      // it under the same label.
      sw->get_ref("failed network table clean-up");
      failed.push_back(std::move(f));
    }
  }
  return 1;
}

int ActSWT::operator()(VnAdapter* adapter, Step* step, VnSwitchTable* table) {
  rc = adapter->actSwitchTable(*table, action_);
  // A failed enable is logged but does not stop the traversal, so the remaining adapters are still
  // enabled. A failed disable or check stops it below.
  if (action_ == DWQ_ENABLE) {
    if (rc) dprintfx(D_ALWAYS, "%s enable FAILED for %s on adapter %s.\n", _name.c_str(), step->id().c_str(),
                     adapter->adapterName());
    return 1;
  }
  // A check answers the table's preemption state: only a failed one fails.
  const bool failed = action_ == DWQ_CHECKFORDISABLE ? rc == YMK_PREEMPT_FAILED || rc == YMK_RESUME_FAILED : rc != 0;
  // For a check, rc still holds the state just answered, until the next adapter's call overwrites
  // it.
  if (!failed) return 1;
  dprintfx(D_ALWAYS,
           action_ == DWQ_DISABLE ? "%s disable FAILED for %s on adapter %s.\n"
                                  : "%s check for disable FAILED for %s on adapter %s.\n",
           _name.c_str(), step->id().c_str(), adapter->adapterName());
  return 0;
}

// ---- traversal

VnAdapter* StartdStep::traverseSwitchTables(StepSwitchTableFunctor& f) {
  const char* fn = __PRETTY_FUNCTION__;
  StartdMachine* m = networkMachine();
  // Null means that no functor call asked to stop; it also covers a missing machine, so it does
  // not prove that an adapter was called.
  if (!m) return nullptr;
  auto call = [&](VnAdapter* a, VnSwitchTable* t) {
    dprintfx(D_FULLDEBUG, "%s %s invoking %s on adapter %s.\n", fn, t->step_id.c_str(), f._name.c_str(),
             a->adapterName());
    return f(a, this, t);
  };
  for (int i = 0; i < switchTableCount(); ++i) {
    VnSwitchTable* t = _local_network_tables.getSwitchTable(i);
    if (!t) continue;
    switch (t->network_type) {
      case ETHERNET_NETWORK:
      case MULTILINK_NETWORK: {
        // (Read under the semaphore: a start order may replace the adapters.)
        auto hold = m->readLockMachineManagedSemaphore("");
        // Returning from inside the loop gives up the hold as well, so the caller gets the adapter
        // without the semaphore.
        for (VnAdapter* a : adapterList(m))
          if (!a->isKindOf(VN_SwitchAdapterType) && named(a, t->network_type == ETHERNET_NETWORK ? "eth" : "ml"))
            if (!call(a, t)) return a;
        break;
      }
      case DEFAULT_NETWORK: {
        auto hold = m->readLockMachineManagedSemaphore("");
        if (VnAdapter* a = byOwnName(m))
          if (!call(a, t)) return a;
        break;
      }
      default: {
        // The hold covers all adapters of one table and ends with this block, so other threads may
        // take the semaphore between two tables.
        auto hold = m->writeLockMachineManagedSemaphore("");
        for (VnAdapter* a : adapterList(m)) {
          if (!a->isKindOf(VN_SwitchAdapterType)) continue;
          auto* sw = static_cast<VnSwitchAdapter*>(a);
          // Both the network and the logical id must match. For a table on network 5 with logical
          // ids 0 and 2, an adapter on network 5 with id 2 is called; one with id 1, or one on
          // network 6, is passed over.
          if (sw->networkId() != t->network_id || !t->hasLogicalId(sw->logicalId())) continue;
          if (!call(a, t)) return a;
        }
      }
    }
  }
  return nullptr;
}

// ---- loading

namespace {
// The caller must hold the semaphore that keeps `a` in place. Any nonzero adapter status becomes
// 10, with its reason copied to msg; msg is left alone on success.
int loadOn(StartdStep& s, VnAdapter* a, VnSwitchTable* table, std::string& msg) {
  LoadSWT load(std::string(__PRETTY_FUNCTION__) + ": Load Switch Table");
  // The functor's answer only steers a traversal, so it is ignored here and _status decides.
  load(a, &s, table);
  if (load._status != 0) {
    dprintfx(D_ALWAYS, "Load switch table failed for step %s, reason %s.\n", s.stepId().c_str(), load._msg.c_str());
    msg = load._msg;
    return 10;
  }
  // Reached only after a successful load, so that neither the final table nor the step's local
  // list shows a failed one as loaded.
  table->isLoaded(true);
  s._local_network_tables.markLoaded(table);
  return 0;
}
}  // namespace

int StartdStep::loadSwitchTable(VnSwitchTable* table, std::string& msg) {
  const char* fn = __PRETTY_FUNCTION__;
  dprintfx(D_TRACE, "%s: Entered\n", fn);
  VnSwitchTable* local = nullptr;
  // Stops at the first local table that isSameTable matches; empty slots are skipped.
  for (int i = 0; i < _local_network_tables.size() && !local; ++i) {
    VnSwitchTable* t = _local_network_tables.getSwitchTable(i);
    if (t && t->isSameTable(*table) == 1) local = t;
  }
  // A final table needs its local table: it says which network carries it.
  if (!local) {
    std::string id;
    dprintfx(D_ALWAYS, "%s: Step %s: network table %s has no local table on this node.\n", fn, stepId().c_str(),
             table->id(id).c_str());
    msg = "no local network table " + id;
    return 10;
  }
  // The type is read from the local table, not from the final one passed in. The three plain types
  // return here and skip the copying below.
  switch (local->network_type) {
    case ETHERNET_NETWORK: return loadEnSwitchTable(table, msg);
    case DEFAULT_NETWORK: return loadDefSwitchTable(table, msg);
    case MULTILINK_NETWORK: return loadMLSwitchTable(table, msg);
    default: break;
  }
  // These settings must be in place before loadOn, because the adapter is handed the final table
  // and not the local one.
  table->imm_send_buffers = local->imm_send_buffers;
  table->imm_send_buffers_given = local->imm_send_buffers_given;
  table->collective_groups = local->collective_groups;
  table->collective_groups_given = local->collective_groups_given;
  int rc = 0;
  if (StartdMachine* m = networkMachine()) {
    auto hold = m->readLockMachineManagedSemaphore("");
    for (VnAdapter* a : adapterList(m)) {
      if (!a->isKindOf(VN_SwitchAdapterType)) continue;
      auto* sw = static_cast<VnSwitchAdapter*>(a);
      if (sw->networkId() != table->network_id || !table->hasLogicalId(sw->logicalId())) continue;
      // Only the first four characters count, without regard to case: "MLX4_0" matches, "mlx5_0"
      // does not. The saved network id has to be set before the load that follows.
      if (strncasecmp(sw->deviceName(), "mlx4", 4) == 0) {
        table->saved_network_id = sw->savedNetworkId();
        dprintfx(D_FULLDEBUG, "%s %s on adapter %s: nwid = %llu, saved nwid = %llu.\n", fn, stepId().c_str(),
                 a->adapterName(), (unsigned long long)table->network_id,
                 (unsigned long long)table->saved_network_id);
      }
      dprintfx(D_FULLDEBUG, "%s %s invoking %s on adapter %s.\n", fn, stepId().c_str(), "Load Switch Table",
               a->adapterName());
      rc = loadOn(*this, a, table, msg);
      break;
    }
  }
  dprintfx(D_TRACE, "%s: Exiting\n", fn);
  return rc;
}

// The first plain adapter whose name begins with `prefix` loads the table.
// (The adapters are read under the machine-managed semaphore: a start order
// may replace them.)
static int loadByName(StartdStep& s, const char* prefix, VnSwitchTable* table, std::string& msg) {
  StartdMachine* m = s.networkMachine();
  if (!m) return 0;
  auto hold = m->readLockMachineManagedSemaphore("");
  // The first match settles the answer: if its load fails, no other adapter is tried.
  for (VnAdapter* a : adapterList(m))
    if (!a->isKindOf(VN_SwitchAdapterType) && named(a, prefix)) return loadOn(s, a, table, msg);
  return 0;
}

int StartdStep::loadEnSwitchTable(VnSwitchTable* table, std::string& msg) { return loadByName(*this, "eth", table, msg); }

int StartdStep::loadMLSwitchTable(VnSwitchTable* table, std::string& msg) { return loadByName(*this, "ml", table, msg); }

int StartdStep::loadDefSwitchTable(VnSwitchTable* table, std::string& msg) {
  StartdMachine* m = networkMachine();
  if (!m) return 0;
  // Must stay held until loadOn returns, as the adapter found under it carries no reference of its
  // own.
  auto hold = m->readLockMachineManagedSemaphore("");
  VnAdapter* a = byOwnName(m);
  return a ? loadOn(*this, a, table, msg) : 0;
}

// ---- the end

// The windows whose clean-up failed go to their adapter as bad windows and
// the adapter has failed: the road of a starter's report (92).  (Called
// once the traversal has let go of the machine's semaphore: the failure
// path mails and may drain the node.)
static void cleanupFailed(const ResultSWT& f) {
  // Without a daemon object the bad windows are still recorded, but no failure is raised. The
  // functor's references keep these adapters alive here.
  Startd* sd = Startd::theStartd;
  for (const ResultSWT::Failure& x : f.failed) {
    // Recorded first, so that the adapter already knows its bad windows when adapterFailure runs.
    x.adapter->addBadWindows(x.windows);
    if (sd) sd->adapterFailure(x.adapter);
  }
}

void StartdStep::unloadSwitchTables() {
  if (switchTableCount() > 0) {
    dprintfx(D_TRACE | D_DAEMON, "%s: Unloading network tables for step %s.\n", __PRETTY_FUNCTION__,
             stepId().c_str());
    UnloadSWT unload(std::string(__PRETTY_FUNCTION__) + ": Unload Switch Table");
    traverseSwitchTables(unload);
    cleanupFailed(unload);
  }
  // Cleared even when the step has no tables.
  _migration_ntbl_flag = 0;
}

void StartdStep::releaseAdapterResources() {
  if (switchTableCount() <= 0) return;
  dprintfx(D_TRACE | D_DAEMON, "%s: Freeing adapter resources for step %s.\n", __PRETTY_FUNCTION__,
           stepId().c_str());
  FreeSWT release(std::string(__PRETTY_FUNCTION__) + " StartdStep");
  traverseSwitchTables(release);
  cleanupFailed(release);
}

// Both walks read the local table list, so it may be cleared only after them.
void StartdStep::dismantleNetworkTables() {
  unloadSwitchTables();
  releaseAdapterResources();
  clearNetworkTableList(false);
  network_tables_loaded = false;
}

// Answers 0 when the requested state is reached, -1 when the preemption or resume failed, and -2
// when the time ran out. A table outside user space answers 0 without asking the adapter.
int StartdStep::queryPreemptState(VnSwitchAdapter* adapter, VnSwitchTable* table, ymk_cmd_type_t request) {
  if (!table->user_space) return 0;
  Startd* sd = Startd::theStartd;
  // Seconds become microseconds, computed as long long so that a large timeout does not overflow
  // an int; the default of 30 gives 30000000.
  const long long limit = (sd && sd->my_cluster ? sd->my_cluster->client_timeout : 30) * 1000000LL;
  int delay = 500000;
  long long waited = 0;
  // With the default limit the sleeps are 0.5, 1, 2, 4, 8, 8 and 8 seconds. The sum is 23.5 after
  // the sixth, so a seventh check follows; then 31.5 exceeds 30 and the loop ends.
  do {
    const int state = adapter->actSwitchTable(*table, DWQ_CHECKFORDISABLE);
    // Only a state that fits the request ends the wait: a preempted job answers a preempt request,
    // but a resume request keeps polling on it.
    if ((state == YMK_PREEMPT_INITIAL || state == YMK_JOB_RUNNING) && request == YMK_CMD_RESUME_JOB) return 0;
    if (state == YMK_JOB_PREEMPTED && request == YMK_CMD_PREEMPT_JOB) return 0;
    if (state == YMK_PREEMPT_FAILED || state == YMK_RESUME_FAILED) return -1;
    if (preemptSleep) preemptSleep(delay);
    else usleep(useconds_t(delay));
    // Counts the requested sleeps only, so time spent in the adapter calls lengthens the real
    // wait.
    waited += delay;
    if (delay <= 7999999) delay = delay * 2 > 8000000 ? 8000000 : delay * 2;
  } while (waited <= limit);
  return -2;
}

}  // namespace startd
