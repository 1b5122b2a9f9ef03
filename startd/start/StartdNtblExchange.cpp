// StartdNtblExchange: a parallel step's network tables gathered up its node
// tree and fanned out down and across it, until every node daemon of the
// step holds the complete tables and has loaded them.
// Input:  this node's partial tables (the local build), tables received
//         from the step's parent and children (NetworkTableCmd), readiness
//         notices of the parent (NTBLAlertCmd).
// Action: every node offers its own tables as a contribution of its own;
//         a node merges its and its children's contributions and sends the
//         merged table up once it holds all of them; every contribution
//         goes on to the other children (held for a child until it has
//         shown that it knows the step), and every table from the parent
//         goes on to all children.  A final table is loaded once it holds
//         every entry; when all are loaded a READY held back goes up.
// Caveat: lock order: _target_startd_vector_lock before a target's list
//         lock; the children's save lock, the final tables' lock and the
//         status lock are taken one at a time.  What a step holds for a
//         target that is not ready is bounded; past the bound the step is
//         rejected (28) rather than the daemon growing.
#include <cstdio>
#include <thread>

#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/model/Job.h"
#include "lib/model/VnCluster.h"
#include "lib/model/VnMachine.h"
#include "lib/config/VnConfig.h"
#include "lib/process/NetProcess.h"
#include "lib/trans/MachineQueue.h"
#include "startd/core/Startd.h"
#include "startd/core/StartdStep.h"
#include "startd/start/NetworkTableTransactions.h"
#include "startd/start/NetworkTableTxQueues.h"
#include "startd/start/PendingStartdTxs.h"
#include "startd/starters/StarterTable.h"

namespace startd {

// Moves tables through the step's tree and decides when one may be loaded. Local tables and those
// received from children meet in receivedNetworkTableFromChild, which merges them, while tables
// from the parent are fanned out; both ways end in buildNetworkTables, which loads a complete
// table and releases READY. Sending goes through queueNTBLTx, with a number per neighbour that
// lets the receiver spot repeats. initSequenceVectors must have set up the neighbours first.
// markTargetReady and reTryNTBLtx share the per-target lists of held transactions and their
// totals.
std::function<void(StartdStep&, NetworkTableOutboundTransaction*, const std::string&)> StartdStep::ntblSender;

namespace {

// What one step may hold for targets that do not know it yet.
constexpr int kMaxHeldTxs = 4096;
// Compared with the estimate of heldBytesOf, not with measured memory.
constexpr long kMaxHeldBytes = 64L << 20;
// Sequence numbers one neighbour may use.
constexpr int kMaxSequence = 1 << 20;

bool sameHost(const std::string& a, const std::string& b) { return VnMachine::nameCompare(a.c_str(), b.c_str()) == 0; }

// Adds the machine if the name is not known yet. Null comes back for an empty name or a machine
// that is not a VnMachine, so callers have to test the result.
VnMachine* machineNamed(const std::string& name) {
  if (name.empty()) return nullptr;
  Machine* m = Machine::get_machine(name.c_str());
  if (!m) m = Machine::add_machine(name.c_str());
  return dynamic_cast<VnMachine*>(m);
}

// A flat estimate: 100 entries count as 6656 bytes, and a transaction without a table as 256.
// Holding and releasing must use this same formula, because one adds to the step's total what the
// other takes off.
long heldBytesOf(NetworkTableOutboundTransaction* tx) {
  return tx->network_table ? long(tx->network_table->entryCount()) * 64 + 256 : 256;
}

}  // namespace

namespace {
// The step's own setting wins over the daemon's host name; without either the name is empty.
std::string localName(const StartdStep& s) {
  if (!s.ntbl_local_name.empty()) return s.ntbl_local_name;
  Startd* sd = Startd::theStartd;
  return sd ? sd->hostname : std::string();
}
}  // namespace

// A step alone on the root has no neighbour to exchange with. Having a parent or a child is enough
// to take the exchange path.
bool StartdStep::exchangesNetworkTables() const { return _level > 0 || _children > 0; }

// ---------------------------------------------------------------- sequences

void StartdStep::initSequenceVectors() {
  // Builds parallel vectors in which index i means the same neighbour: name, next number to send,
  // numbers received and lock. The parent comes first if there is one, then the children.
  // _child_save_tables is indexed by child alone, so below the root child 0 is neighbour 1.
  const char* fn = __PRETTY_FUNCTION__;
  if (_children == 0 && _level == 0) return;
  const int n = countNTBLs();
  const int L = _level < 0 ? 0 : _level;
  const int F = fanout > 0 ? fanout : 1;
  const std::vector<std::string> kids = directChildren();
  dprintfx(D_FULLDEBUG, "%s: level = %d, _children = %d, cnt = %d, ntbl_count = %d\n", fn, _level, _children,
           int(kids.size()), n);
  std::unique_lock<std::shared_mutex> g(sequence_lock);
  hierarchy_neighbors.clear();
  if (_level > 0) hierarchy_neighbors.push_back(_parent_node);
  for (const std::string& c : kids) hierarchy_neighbors.push_back(c);
  // A starting size, not a limit: 2 tables, level 1 and fanout 4 give 2 * 6 + 1 = 13 bits, and the
  // marking functions grow the vector when a higher number arrives.
  const size_t bits = size_t(n) * size_t(L + F + 1) + 1;
  send_sequences.assign(hierarchy_neighbors.size(), 0);
  received_packages.assign(hierarchy_neighbors.size(), std::vector<bool>(bits, false));
  // The old mutexes can be destroyed here because a thread locks one of them only while it holds
  // sequence_lock shared, and this thread holds it exclusively.
  neighbor_locks.clear();
  for (size_t i = 0; i < hierarchy_neighbors.size(); ++i) neighbor_locks.push_back(std::make_unique<std::mutex>());
  dprintfx(D_FULLDEBUG, "%s: hierarchy_neighbors size = %d, fanout = %d, number_of_networks = %d, nsz = %d\n", fn,
           int(hierarchy_neighbors.size()), F, n, int(bits));
  // Let go before the save lock is taken. sendAllTables runs under the save lock and takes
  // sequence_lock through getSequence, so holding both here would take them in the opposite order
  // and could deadlock.
  g.unlock();
  std::lock_guard<std::mutex> sg(_child_save_lock);
  for (VnSwitchTableList* l : _child_save_tables) delete l;
  _child_save_tables.clear();
  for (size_t i = 0; i < kids.size(); ++i) _child_save_tables.push_back(new VnSwitchTableList());
}

namespace {
// Expects the caller to hold sequence_lock, as the list can be replaced by initSequenceVectors.
// Names are matched by the host comparison, not as plain strings.
int neighbourIndex(const std::vector<std::string>& list, const std::string& node) {
  for (size_t i = 0; i < list.size(); ++i)
    if (sameHost(list[i], node)) return int(i);
  return -1;
}
}  // namespace

bool StartdStep::isNeighbor(const std::string& node) {
  std::shared_lock<std::shared_mutex> g(sequence_lock);
  return neighbourIndex(hierarchy_neighbors, node) >= 0;
}

// Hands out 0, 1, 2 and so on, separately for each neighbour; -1 means the node is not one.
int StartdStep::getSequence(const std::string& node) {
  const char* fn = __PRETTY_FUNCTION__;
  dprintfx(D_FULLDEBUG, "Enter %s: node name %s\n", fn, node.c_str());
  int seq = -1;
  {
    std::shared_lock<std::shared_mutex> g(sequence_lock);
    const int i = neighbourIndex(hierarchy_neighbors, node);
    if (i < 0) {
      dprintfx(D_ALWAYS, "%s: Error: Can't find machine %s\n", fn, node.c_str());
    } else {
      // The shared lock keeps the vectors in place and the neighbour's mutex guards its counter,
      // so sends to different neighbours do not wait for one another.
      std::lock_guard<std::mutex> ng(*neighbor_locks[size_t(i)]);
      seq = send_sequences[size_t(i)]++;
    }
  }
  dprintfx(D_FULLDEBUG, "Leave %s: return seqno %d for machine %s\n", fn, seq, node.c_str());
  return seq;
}

// Tells a new package from a repeat: 0 is the first arrival, 1 a repeat, -1 no neighbours set up
// yet, -2 a sender that is not a neighbour, -3 a number out of range. Test and mark happen under
// one lock, so of two copies arriving together just one gets 0.
int StartdStep::checkAndMarkSequence(const std::string& node, int seqno) {
  const char* fn = __PRETTY_FUNCTION__;
  dprintfx(D_FULLDEBUG, "Enter %s: node name %s(seqno = %d)\n", fn, escapeForLog(node).c_str(), seqno);
  int rc;
  {
    std::shared_lock<std::shared_mutex> g(sequence_lock);
    const int i = neighbourIndex(hierarchy_neighbors, node);
    if (hierarchy_neighbors.empty()) {
      dprintfx(D_FULLDEBUG, "%s: WARN: The neighbor list is not ready!\n", fn);
      rc = -1;
    } else if (i < 0) {
      rc = -2;
    } else if (seqno < 0 || seqno >= kMaxSequence) {
      rc = -3;
    } else {
      std::lock_guard<std::mutex> ng(*neighbor_locks[size_t(i)]);
      std::vector<bool>& bits = received_packages[size_t(i)];
      // Grows to fit the number: 20 on a vector of 13 bits makes it 21. The range check above must
      // come first, since it bounds this growth to 1048576 bits per neighbour.
      if (size_t(seqno) >= bits.size()) bits.resize(size_t(seqno) + 1, false);
      if (bits[size_t(seqno)]) {
        rc = 1;
      } else {
        bits[size_t(seqno)] = true;
        rc = 0;
      }
    }
  }
  dprintfx(D_FULLDEBUG, "Leave %s(rtn %d).\n", fn, rc);
  return rc;
}

// Sets or clears a mark without testing it. Clearing lets checkAndMarkSequence accept the same
// number again. Success is 1 here, the value that means a repeat in that function.
int StartdStep::markSequence(const std::string& node, int seqno, bool onoff) {
  const char* fn = __PRETTY_FUNCTION__;
  dprintfx(D_FULLDEBUG, "Enter %s: node name %s(seqno = %d), onoff = %d\n", fn, node.c_str(), seqno, int(onoff));
  int rc;
  {
    std::shared_lock<std::shared_mutex> g(sequence_lock);
    const int i = neighbourIndex(hierarchy_neighbors, node);
    if (hierarchy_neighbors.empty()) {
      dprintfx(D_FULLDEBUG, "%s: WARN: The neighbor list is not ready!\n", fn);
      rc = -1;
    } else if (i < 0) {
      dprintfx(D_ALWAYS, "%s: Error: Can't find machine %s\n", fn, node.c_str());
      rc = -2;
    } else if (seqno < 0 || seqno >= kMaxSequence) {
      rc = -3;
    } else {
      std::lock_guard<std::mutex> ng(*neighbor_locks[size_t(i)]);
      std::vector<bool>& bits = received_packages[size_t(i)];
      if (size_t(seqno) >= bits.size()) bits.resize(size_t(seqno) + 1, false);
      bits[size_t(seqno)] = onoff;
      rc = 1;
    }
  }
  dprintfx(D_FULLDEBUG, "Leave %s(rtn %d).\n", fn, rc);
  return rc;
}

// Sends a notice for this step to the direct children.
void StartdStep::alertNTBLsources() {
  for (const std::string& child : directChildren()) {
    VnMachine* m = machineNamed(child);
    if (!m) continue;
    auto* t = new AlertNTBLSourcesOutboundTransaction(stepId());
    // Our reference spans the enqueue, so the notice is still disposed of when the machine has no
    // queue to take it.
    t->get_ref(__PRETTY_FUNCTION__);
    if (MachineQueue* q = m->startd_queue()) q->enqueue(t);
    t->rel_ref(__PRETTY_FUNCTION__);
  }
}

// ---------------------------------------------------------------- gathering

void StartdStep::startNetworkTableExchange() {
  // Taken before the submit, because the task holds a bare pointer and may start after the caller
  // has let go of the step. Whichever path does the work drops it.
  StarterTable::stepRef(this, "StartdStep::startProcessLocalNetworkTables");
  StartdStep* self = this;
  if (!NetProcess::submitTask(
          [self] {
            self->processLocalNetworkTables();
            StarterTable::stepUnref(self, "StartdStep::startProcessLocalNetworkTables");
          },
          "StartdStep::startProcessLocalNetworkTables")) {
    // Without a task the work is done on the calling thread, which then also does the merging and
    // queuing before it returns.
    processLocalNetworkTables();
    StarterTable::stepUnref(this, "StartdStep::startProcessLocalNetworkTables");
  }
}

// Offers the local tables under this node's own name, as if a child had sent them. That is why
// receivedNetworkTableFromChild waits for one contributor more than there are children.
void StartdStep::processLocalNetworkTables() {
  dprintfx(D_FULLDEBUG, "NTBL:%s : The local Network tables would be processed.\n", __PRETTY_FUNCTION__);
  const std::string me = localName(*this);
  for (int i = 0; i < _local_network_tables.size(); ++i)
    if (VnSwitchTable* t = _local_network_tables.getSwitchTable(i)) receivedNetworkTableFromChild(me, t);
}

// First passes the table on to the other children, then merges it with what is already gathered. A
// node with 2 children needs 3 contributors, itself included, before the merged table goes to the
// parent and into the final tables.
void StartdStep::receivedNetworkTableFromChild(const std::string& child, VnSwitchTable* table) {
  const char* fn = __PRETTY_FUNCTION__;
  dprintfx(D_FULLDEBUG, "%s: Entered for child %s.\n", fn, child.c_str());
  const std::string me = localName(*this);
  const std::vector<std::string> kids = directChildren();
  for (size_t i = 0; i < kids.size(); ++i) {
    if (sameHost(kids[i], me)) continue;
    bool send = false;
    {
      // Testing readiness and saving the table must be one step. Otherwise the child could turn
      // ready in between, its list would be flushed, and the table saved afterwards would stay
      // behind.
      std::lock_guard<std::mutex> g(_child_save_lock);
      VnSwitchTableList* list = i < _child_save_tables.size() ? _child_save_tables[i] : nullptr;
      if (!list) {
        dprintfx(D_ALWAYS, "NTBL:%s: Partial Network table received from %s can not processed.\n", fn,
                 child.c_str());
        continue;
      }
      if (!sameHost(kids[i], child)) {
        if (!list->_is_child_ready) {
          dprintfx(D_FULLDEBUG, "NTBL:%s: Partial Network table is saved for %s .\n", fn, kids[i].c_str());
          list->saveNetworkTable(table);
        } else {
          // Just noted here and sent below, after the save lock has been released, as
          // sendNetworkTable may reject the step.
          send = true;
        }
      } else if (!list->_is_child_ready) {
        // A child that sends a table knows the step.
        sendAllTables(*list, kids[i]);
      }
    }
    if (send) {
      dprintfx(D_FULLDEBUG, "NTBL:%s: Partial Network table is sent from %s to %s.\n", fn, child.c_str(),
               kids[i].c_str());
      sendNetworkTable(kids[i], table, 0);
    }
  }
  std::string name = child;
  int contributors = 0;
  // The merge also reports how many different contributors the table has so far, and the result
  // comes with a reference that is dropped at the end.
  VnSwitchTable* merged = _children_partial_network_tables.addNetworkTable(table, name, &contributors);
  if (!merged) return;
  std::string id;
  dprintfx(D_FULLDEBUG, "%s : %s : Partial Network table %s is built by %d children and Total Children are  %d.\n",
           fn, stepId().c_str(), merged->id(id).c_str(), contributors, int(kids.size()) + 1);
  if (contributors == int(kids.size()) + 1) {
    if (_level > 0) {
      bool up = false;
      {
        std::lock_guard<std::mutex> g(merged->table_lock);
        // On a merged table this flag means that it has gone to the parent, not that an adapter
        // has loaded it. Testing and setting it under the table's lock lets one thread send when
        // several see the full count.
        if (!merged->loaded) merged->loaded = up = true;
      }
      if (up) {
        dprintfx(D_FULLDEBUG, "NTBL:%s: The complete Partial Network table is being sent to parent (%s).\n", fn,
                 _parent_node.c_str());
        sendNetworkTable(_parent_node, merged, 0);
      } else {
        dprintfx(D_FULLDEBUG, "NTBL:%s: The complete Partial Network table is ALREADY sent to parent (%s).\n", fn,
                 _parent_node.c_str());
      }
    }
    dprintfx(D_FULLDEBUG, "NTBL:%s:The complete Partial Network table is added to final Network Table.\n", fn);
    // Done at every level. On the root the merged table covers the whole tree; further down it
    // covers this node's subtree, and the remaining entries come from the parent.
    buildNetworkTables(merged);
  }
  merged->rel_ref(fn);
  dprintfx(D_FULLDEBUG, "%s: Exiting for child %s.\n", fn, child.c_str());
}

// The sender's name decides the direction. Anything that is not from the parent is a contribution
// to gather, and on the root, which has no parent, that means whatever arrives.
void StartdStep::receiveHierarchicalNTBL(const std::string& sender, VnSwitchTable* table) {
  const char* fn = __PRETTY_FUNCTION__;
  dprintfx(D_FULLDEBUG,
           "%s: Enter - Network Table for Step %s received from  %s in hierarchy. Network id = %llu, (%d, %d).\n", fn,
           stepId().c_str(), sender.c_str(), (unsigned long long)table->network_id, table->totalTasks(),
           table->tasksUpdated());
  if (_level < 1 || !sameHost(sender, _parent_node)) {
    receivedNetworkTableFromChild(sender, table);
  } else {
    // Passed on before the local build, so the children do not wait for this node's adapters to
    // load the table.
    fanoutNetworkTableToChildren(table);
    buildNetworkTables(table);
  }
  dprintfx(D_FULLDEBUG,
           "%s: Exit - Network Table for Step %s received from  %s in hierarchy. Network id = %llu, (%d, %d).\n", fn,
           stepId().c_str(), sender.c_str(), (unsigned long long)table->network_id, table->totalTasks(),
           table->tasksUpdated());
}

void StartdStep::receiveHierarchicalNTBLLater(const std::string& sender, VnSwitchTable* table) {
  Startd* sd = Startd::theStartd;
  // Without a daemon object the thread path is chosen; otherwise the PROCESS_NTBL_THREAD flag
  // decides.
  const bool thread = !sd || (sd->startd_environment_flags & PROCESS_NTBL_THREAD);
  if (thread) {
    // The task captures bare pointers to the step and the table, so both need a reference that
    // outlives the caller. The sender's name is captured by value.
    StarterTable::stepRef(this, "StartdStep::startReceiveHierarchicalNTBL");
    table->get_ref("StartdStep::startReceiveHierarchicalNTBL");
    StartdStep* self = this;
    dprintfx(D_ALWAYS, "Starting thread to receive Hierarchical NTBL from %s for stepid %s\n",
             escapeForLog(sender).c_str(), stepId().c_str());
    if (NetProcess::submitTask(
            [self, sender, table] {
              self->receiveHierarchicalNTBL(sender, table);
              table->rel_ref("StartdStep::startReceiveHierarchicalNTBL");
              StarterTable::stepUnref(self, "StartdStep::startReceiveHierarchicalNTBL");
            },
            "StartdStep::startReceiveHierarchicalNTBL"))
      return;
    dprintfx(D_ALWAYS, "Cannot start new thread to process inbound partial network table. rc = %d.\n", -1);
    // The task did not take over the references, so both are given back before the table is
    // handled on this thread, where the caller's own hold is enough.
    table->rel_ref("StartdStep::startReceiveHierarchicalNTBL");
    StarterTable::stepUnref(this, "StartdStep::startReceiveHierarchicalNTBL");
  }
  receiveHierarchicalNTBL(sender, table);
}

// Goes to the children directly, without a look at _is_child_ready or the save lists, which belong
// to the gathering of contributions.
void StartdStep::fanoutNetworkTableToChildren(VnSwitchTable* table) {
  dprintfx(D_FULLDEBUG, "%s: Entered\n", __PRETTY_FUNCTION__);
  for (const std::string& c : directChildren()) {
    dprintfx(D_FULLDEBUG, "NTBL:%s: Network Table would be sent to child %s.\n", __PRETTY_FUNCTION__, c.c_str());
    sendNetworkTable(c, table, 0);
  }
  dprintfx(D_FULLDEBUG, "%s: Exiting\n", __PRETTY_FUNCTION__);
}

// Flushes what was saved for a child. The caller holds _child_save_lock, so no contribution can be
// added between reading the list and marking the child ready.
void StartdStep::sendAllTables(VnSwitchTableList& list, const std::string& node) {
  const char* fn = __PRETTY_FUNCTION__;
  std::vector<VnSwitchTable*> tables;
  list.getNetworkTables(tables);
  for (VnSwitchTable* t : tables) {
    // Versions up to 219 are sent 0 instead of a running number; 220 and a negative version get
    // one from getSequence.
    int seq = oldest_vn_version < 0 || oldest_vn_version > 219 ? getSequence(node) : 0;
    if (seq < 0) seq = 0;
    auto* tx = new NetworkTableOutboundTransaction(t, this, seq);
    dprintfx(D_FULLDEBUG, "NTBL:%s: The Network Table is sent to host (%s)(%d).\n", fn, node.c_str(), seq);
    queueNTBLTx(tx, node);
    t->rel_ref(fn);
  }
  list.clearNetworkTableList();
  // From now on receivedNetworkTableFromChild sends to this child at once rather than saving.
  list._is_child_ready = true;
}

// Numbers the package and queues it. Where numbers are in use, a node that is not a neighbour gets
// none, and the step is rejected with 31 instead of sending a package whose repeats could not be
// told apart.
void StartdStep::sendNetworkTable(const std::string& node, VnSwitchTable* table, int) {
  const char* fn = __PRETTY_FUNCTION__;
  dprintfx(D_FULLDEBUG, "%s: Entered to send to %s\n", fn, node.c_str());
  int seq = 0;
  if (oldest_vn_version < 0 || oldest_vn_version > 219) {
    seq = getSequence(node);
    if (seq == -1) {
      dprintfx(D_ALWAYS, "Can not send network table to %s for step %s, reason %s.\n", node.c_str(),
               stepId().c_str(), "Can not get sequence for the node");
      rejectJob(31, "Can not get sequence for the node");
      return;
    }
  }
  auto* tx = new NetworkTableOutboundTransaction(table, this, seq);
  std::string id;
  dprintfx(D_FULLDEBUG, "%s : %s : The Network Table %s  is sent to host (%s)(%d).\n", stepId().c_str(), fn,
           table->id(id).c_str(), node.c_str(), seq);
  queueNTBLTx(tx, node);
  dprintfx(D_FULLDEBUG, "%s: Exiting after send to %s\n", fn, node.c_str());
}

// With 9 task instances an interactive job expects 9 and another job 8, the same subtraction as in
// the local build. buildNetworkTables uses the result as its mark for a complete table.
int StartdStep::expectedTableEntries() {
  Job* j = job();
  const bool interactive = j && j->job_type == Job::INTERACTIVE;
  return interactive ? task_instance_count : task_instance_count - 1;
}

// Adds the entries to the final table and loads it when the expected number is reached. With 8
// expected, a table at 6 stays as it is, and the arrival that brings it to 8 triggers the load.
// Rejection and READY come after the final tables' lock is released.
void StartdStep::buildNetworkTables(VnSwitchTable* table) {
  const char* fn = __PRETTY_FUNCTION__;
  dprintfx(D_FULLDEBUG, "%s: Entered\n", fn);
  const int E = expectedTableEntries();
  bool all_loaded = false;
  int rc = 0;
  std::string msg;
  {
    std::lock_guard<std::mutex> g(_final_tables_lock);
    int filled = 0;
    VnSwitchTable* final = _network_tables.addNetworkTable(table, E, filled);
    if (!final) return;
    std::string id;
    dprintfx(D_FULLDEBUG, "%s : %s : The builted network Table %s size %d, and Total tasks are %d.\n",
             stepId().c_str(), fn, final->id(id).c_str(), filled, E);
    // Each final table is loaded once, however often its entries arrive.
    if (filled >= E && !final->isLoaded()) {
      // Done with _final_tables_lock held, so a second thread bringing the same entries waits and
      // then finds the table loaded.
      rc = loadSwitchTable(final, msg);
      if (rc == 0) {
        ++ntbl_loads;
        final->isLoaded(true);
        // areAllTablesLoaded asks the local list, so the load has to be noted there as well as on
        // the final table.
        _local_network_tables.markLoaded(final);
        all_loaded = _local_network_tables.areAllTablesLoaded();
        if (all_loaded) {
          dprintfx(D_DAEMON, "%s: All network tables are loaded for step %s.\n", fn, stepId().c_str());
          _switch_table_count = _local_network_tables.size();
        } else {
          dprintfx(D_ALWAYS, "%s: All network tables are NOT loaded for step %s.\n", fn, stepId().c_str());
        }
      }
    }
    final->rel_ref(fn);
  }
  if (rc != 0) {
    dprintfx(D_ALWAYS, "Load switch table failed for step %s, reason %s.\n", stepId().c_str(), msg.c_str());
    rejectJob(rc, msg);
  } else if (all_loaded && !network_tables_loaded.exchange(true)) {
    // The exchange above returns the old value, so if several threads find everything loaded, one
    // of them gets here and READY is processed once. The status lock is taken after the final
    // tables' lock has gone.
    std::unique_lock<std::shared_mutex> sl(_statusLock);
    processReadyStatus(false);
  }
  dprintfx(D_FULLDEBUG, "%s: Exiting\n", fn);
}

// ---------------------------------------------------------------- queues

void StartdStep::queueNTBLTx(NetworkTableOutboundTransaction* tx, const std::string& target) {
  // Keeps the transaction alive while a queue is chosen. If ntblSender is set, this reference goes
  // to it along with the transaction, as that path returns without dropping it.
  tx->get_ref(__PRETTY_FUNCTION__);
  if (ntblSender) {
    ntblSender(*this, tx, target);
    return;
  }
  VnMachine* m = machineNamed(target);
  Startd* sd = Startd::theStartd;
  // Without a daemon object the queue per table is used.
  const unsigned flags = sd ? sd->startd_environment_flags : unsigned(CONNECTION_PER_NETTABLE);
  MachineQueue* q = nullptr;
  bool own = false;  // q carries a reference of ours
  // Three ways to the target: a queue made for this one transaction, a queue shared by the
  // transactions of one table, or the machine's general queue when neither is selected or
  // available.
  if (m && (flags & CONNECTION_PER_NETTABLE_TX)) {
    VnCluster* c = VnConfig::this_cluster;
    q = new MachineQueue(m->name.c_str(), c ? c->startd_stream_port : 0, SockStream, AfInet);
    q->get_ref(__PRETTY_FUNCTION__);
    // The queue lives until its one transaction has ended.
    tx->single_queue = q;
  } else if (m && (flags & CONNECTION_PER_NETTABLE)) {
    if (NetworkTableTxQueues* ql = getNTBLQueueList(tx->network_table)) {
      q = ql->getQueue(m);
      // getQueue hands over a reference to be dropped after the enqueue; the machine's general
      // queue brings none, hence the flag.
      own = q != nullptr;
      ql->rel_ref(__PRETTY_FUNCTION__);
    }
  }
  if (!q && m) q = m->startd_queue();
  if (q) q->enqueue(tx);
  else dprintfx(D_ALWAYS, "NTBL: no queue to %s for a network table of step %s.\n", target.c_str(), stepId().c_str());
  if (own) q->rel_ref(__PRETTY_FUNCTION__);
  tx->rel_ref(__PRETTY_FUNCTION__);
}

// Finds or creates the queue set for a table, identified by network, context and table id. The
// result carries a reference for the caller; a null table gives null.
NetworkTableTxQueues* StartdStep::getNTBLQueueList(VnSwitchTable* table) {
  if (!table) return nullptr;
  auto find = [&]() -> NetworkTableTxQueues* {
    for (NetworkTableTxQueues* q : _ntbl_tx_queues)
      if (q->networkId() == table->network_id && q->contextId() == table->context_id &&
          q->tableId() == table->table_id) {
        q->get_ref(__PRETTY_FUNCTION__);
        return q;
      }
    return nullptr;
  };
  {
    std::shared_lock<std::shared_mutex> g(_ntbl_tx_queue_lock);
    if (NetworkTableTxQueues* q = find()) return q;
  }
  std::unique_lock<std::shared_mutex> g(_ntbl_tx_queue_lock);
  // Looked up again because another thread may have added the set between the release of the
  // shared lock and this one. Without it a table could get two sets.
  if (NetworkTableTxQueues* q = find()) return q;
  auto* q = new NetworkTableTxQueues(table->network_id, table->context_id, table->table_id);
  // This reference belongs to the step's list and lasts until clearNTBLQueueLists; the one after
  // the insertion is the caller's.
  q->get_ref(__PRETTY_FUNCTION__);
  _ntbl_tx_queues.push_back(q);
  q->get_ref(__PRETTY_FUNCTION__);
  return q;
}

void StartdStep::clearNTBLQueueLists() {
  std::vector<NetworkTableTxQueues*> gone;
  {
    std::unique_lock<std::shared_mutex> g(_ntbl_tx_queue_lock);
    // Taken out under the lock and released later, so a concurrent getNTBLQueueList sees an empty
    // list and not sets that are about to go.
    gone.swap(_ntbl_tx_queues);
  }
  if (gone.empty()) return;
  // The step may end on one of these queues' own delivery threads (its
  // last transaction held the last reference): they are let go elsewhere.
  auto release = [gone] {
    for (NetworkTableTxQueues* q : gone) q->rel_ref("StartdStep::clearNTBLQueueLists");
  };
  // If no task can be started the references are dropped right here, so the queues are not left
  // behind.
  if (!NetProcess::submitTask(release, "StartdStep::clearNTBLQueueLists")) release();
}

void StartdStep::clearPendingTargets() {
  std::vector<PendingStartdTxs*> gone;
  {
    std::unique_lock<std::shared_mutex> g(_target_startd_vector_lock);
    gone.swap(_target_startd_vector);
    // Reset together with the list, because the two totals describe what its targets hold. The
    // targets themselves are released after the lock.
    _held_ntbl_bytes = 0;
    _held_ntbl_txs = 0;
  }
  for (PendingStartdTxs* p : gone) p->rel_ref(__PRETTY_FUNCTION__);
}

// Tells a target without an entry (-1) from one that has an entry but holds nothing (0).
int StartdStep::heldForTarget(const std::string& target) {
  std::shared_lock<std::shared_mutex> g(_target_startd_vector_lock);
  for (PendingStartdTxs* p : _target_startd_vector)
    if (p->startdMachine() && sameHost(p->startdMachine()->name.c_str(), target)) return p->heldCount();
  return -1;
}

namespace {
// Expects _target_startd_vector_lock to be held and adds no reference, so the result must not be
// used once the lock is gone.
PendingStartdTxs* pendingFor(std::vector<PendingStartdTxs*>& v, const std::string& target) {
  for (PendingStartdTxs* p : v)
    if (p->startdMachine() && sameHost(p->startdMachine()->name.c_str(), target)) return p;
  return nullptr;
}
}  // namespace

// Handles a readiness notice from a target, which may come before or after the first refusal. In
// the first case an entry already marked ready is left behind for reTryNTBLtx to find; in the
// second the held transactions are taken out and sent.
void StartdStep::markTargetReady(const std::string& target) {
  const char* fn = __PRETTY_FUNCTION__;
  dprintfx(D_FULLDEBUG, "%s: Entered for step %s, target %s.\n", fn, stepId().c_str(), target.c_str());
  std::vector<OutboundTransAction*> release;
  {
    std::unique_lock<std::shared_mutex> g(_target_startd_vector_lock);
    PendingStartdTxs* p = pendingFor(_target_startd_vector, target);
    if (!p) {
      dprintfx(D_FULLDEBUG, "%s: Mark target %s ready and add empty list of pending transactions for step %s.\n",
               fn, target.c_str(), stepId().c_str());
      VnMachine* m = machineNamed(target);
      if (!m) return;
      p = new PendingStartdTxs(m, 1);
      p->get_ref(fn);
      _target_startd_vector.push_back(p);
    } else {
      dprintfx(D_FULLDEBUG, "%s: Need to mark target %s ready for step %s.\n", fn, target.c_str(),
               stepId().c_str());
      release = p->markTargetReady();
      for (OutboundTransAction* t : release) {
        // The totals go down in the same locked section that empties the target's list, so the
        // bounds in reTryNTBLtx are tested against what is really held.
        _held_ntbl_bytes -= heldBytesOf(static_cast<NetworkTableOutboundTransaction*>(t));
        --_held_ntbl_txs;
      }
    }
  }
  // Sent in the order they were held, now to a target that declared itself
  // ready: a further refusal rejects the step.
  dprintfx(D_ALWAYS, "%s: Queuing %d transactions to target %s.\n", fn, int(release.size()), target.c_str());
  for (OutboundTransAction* t : release) {
    auto* tx = static_cast<NetworkTableOutboundTransaction*>(t);
    tx->_target_notification_received = true;
    queueNTBLTx(tx, target);
    // Drops the reference that the target's list had on the transaction; queueNTBLTx has taken its
    // own by then.
    tx->rel_ref(fn);
  }
  dprintfx(D_FULLDEBUG, "%s: Exiting for step %s, target %s.\n", fn, stepId().c_str(), target.c_str());
}

// Takes in a transaction that its target refused because it did not know the step. A copy is held
// until the target reports ready, or sent at once if it already has. The copy is needed because
// the refused transaction has finished its run.
void StartdStep::reTryNTBLtx(NetworkTableOutboundTransaction* failed, const std::string& target) {
  const char* fn = __PRETTY_FUNCTION__;
  dprintfx(D_FULLDEBUG, "%s: Entered for step %s, target %s.\n", fn, stepId().c_str(), target.c_str());
  NetworkTableOutboundTransaction* c = failed->copy();
  c->get_ref(fn);
  bool now = false;
  bool over = false;
  {
    std::unique_lock<std::shared_mutex> g(_target_startd_vector_lock);
    PendingStartdTxs* p = pendingFor(_target_startd_vector, target);
    const long bytes = heldBytesOf(c);
    if (!p) {
      VnMachine* m = machineNamed(target);
      if (m) {
        p = new PendingStartdTxs(m, 0);
        p->get_ref(fn);
        _target_startd_vector.push_back(p);
        dprintfx(D_FULLDEBUG, "%s: Add transaction to list of pending transactions for target %s for step %s.\n", fn,
                 target.c_str(), stepId().c_str());
      }
    } else {
      dprintfx(D_FULLDEBUG,
               "%s: Attempt to add transaction to list of pending transactions for target %s for step %s.\n", fn,
               target.c_str(), stepId().c_str());
    }
    if (p) {
      // Tested before storing, over the targets of the step together. A table of 10000 entries
      // counts 640256 bytes, so 104 of them fit and the next one rejects the step, long before the
      // limit of 4096 transactions.
      if (_held_ntbl_txs + 1 > kMaxHeldTxs || _held_ntbl_bytes + bytes > kMaxHeldBytes) {
        over = true;
      } else if (p->storePendingTx(c)) {
        // storePendingTx answers true when it did not keep the transaction, as the target turned
        // ready after the refusal. Holding it then would leave it waiting for a notice that has
        // already come.
        now = true;
      } else {
        ++_held_ntbl_txs;
        _held_ntbl_bytes += bytes;
      }
    }
  }
  if (over) {
    dprintfx(D_ALWAYS, "%s: Step %s holds too many network tables for nodes that do not know it yet (%s).\n", fn,
             stepId().c_str(), target.c_str());
    // Called after the vector lock is released, with the target's name as the reason text.
    rejectJob(28, target);
  } else if (now) {
    dprintfx(D_FULLDEBUG, "%s: Target %s is now ready for step %s, requeuing transaction.\n", fn, target.c_str(),
             stepId().c_str());
    c->_target_notification_received = true;
    queueNTBLTx(c, target);
  }
  c->rel_ref(fn);
  dprintfx(D_FULLDEBUG, "%s: Exiting for step %s, target %s.\n", fn, stepId().c_str(), target.c_str());
}

}  // namespace startd
