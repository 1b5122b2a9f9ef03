// StartdNodeTree: the step's status cycles up its node tree (see
// StartdNodeTree.h).
#include "startd/nodetree/StartdNodeTree.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "lib/fwork/HierarchicalCommunique.h"
#include "lib/fwork/HierJobCmd.h"
#include "lib/model/Step.h"
#include "lib/model/Task.h"
#include "lib/trans/AllCommands.h"
#include "lib/log/dprintfx.h"
#include "lib/model/Job.h"
#include "lib/model/VnCluster.h"
#include "lib/config/VnConfig.h"
#include "lib/model/VnMachine.h"
#include "lib/net/RouteDaemon.h"
#include "lib/trans/MachineQueue.h"
#include "startd/jobcontrol/StartdMigrateTransactions.h"
#include "startd/nodetree/HierarchicalStatusTransactions.h"
#include "startd/core/LogText.h"
#include "startd/core/Startd.h"
#include "startd/core/StartdStep.h"
#include "startd/starters/StarterTable.h"
#include "startd/core/StatusFile.h"

namespace startd {

// Gathers a step's statuses over the tree of node daemons, one cycle at a time, and passes each
// cycle to the parent node or to the schedd. processStatus() asks goesUpTree() whether a local
// status joins the cycle; local and child reports are stored in children_status and counted in
// reported_children. When the count equals _children, sendHierarchicalStatus() sends the set and
// resets the cycle for the next one. Accounting runs beside it with its own set and counter. A
// PendingTxTimer ends a wait that takes too long, so these paths share the step's state under
// _childrenStatusLock.
std::function<void(StartdStep&, bool, const std::vector<std::pair<std::string, Status*>>&)> StartdStep::treeSender;
std::function<void(StartdStep&, bool, const std::vector<std::pair<std::string, Status*>>&)> StartdStep::treeAcctSender;
std::function<void(StartdStep&, const std::vector<std::string>&, int)> StartdStep::recollectSender;

namespace {

// Marks "no cycle open" in _hstate and "nothing expected" in _expt_state.
constexpr int kNone = Status::STATE_UNINITIALIZED;

const char* statusName(int s) {
  Status st;
  st.state = static_cast<Status::state_code>(s);
  return st.stateName();
}

std::string localName() {
  Startd* sd = Startd::theStartd;
  return sd ? sd->hostname : std::string();
}

bool sameName(const std::string& a, const std::string& b) { return Machine::nameCompare(a.c_str(), b.c_str()) == 0; }

bool inList(const std::vector<std::string>& l, const std::string& n) {
  return std::any_of(l.begin(), l.end(), [&](const std::string& x) { return sameName(x, n); });
}

// Seconds to wait for the children: 30 without a cluster configuration, and at least 1. A
// configured 0 must not get through, because an interval of 0 stops the timer instead of arming
// it.
int hierStatusWait() {
  VnCluster* c = VnConfig::this_cluster;
  int s = c ? c->hier_status_wait : 30;
  return s > 0 ? s : 1;
}

}  // namespace

// ---------------------------------------------------------------- decision

bool StartdStep::inNodeTree() const { return !_parent_node.empty() && (_level > 0 || _children > 0); }

// Decides whether status s, following p, joins the tree's cycle. Every match returns true, so the
// order of the tests matters only for which reason is logged. On false, processStatus() sends the
// status straight to the schedd.
bool StartdStep::goesUpTree(int s, int p) {
  const char* S = statusName(s);
  bool terminated = s >= Status::STATE_COMPLETE_PENDING && s <= Status::STATE_UNINITIALIZED;
  if (_send_status_hier == 1) {
    dprintfx(D_DAEMON,
             "A specific request is made to send status hierarchically. The local Status::STATE_%s will be sent "
             "using Hierarchical Communication.\n",
             S);
    return true;
  }
  // (A READY counts as PENDING only while network tables are still to be
  // loaded; a step here has none to load.)
  if (_expt_state == kNone && p == Status::STATE_PENDING && !(Flags & 0x8000)) {
    dprintfx(D_DAEMON,
             "There is no expected state and the previous state was %s. The local Status::STATE_%s will be sent "
             "using Hierarchical Communication.\n",
             statusName(p), S);
    return true;
  }
  if (_expt_state == kNone && s == Status::STATE_RUNNING) {
    dprintfx(D_DAEMON,
             "There is no expected state and the new state is %s. The local Status::STATE_%s will be sent using "
             "Hierarchical Communication.\n",
             S, S);
    return true;
  }
  // reconstruct_terminated_step() sets this flag when the request came through the hierarchy.
  if (Flags & 0x10000) {
    dprintfx(D_DAEMON,
             "A request was received for a reconstructed terminated step state. The local Status::STATE_%s will "
             "be sent using Hierarchical Communication.\n",
             S);
    return true;
  }
  if (s == _expt_state) {
    dprintfx(D_DAEMON,
             "The new state matches the expected state. The local Status::STATE_%s will be sent using "
             "Hierarchical Communication.\n",
             S);
    return true;
  }
  // An ending that differs from the expected state still joins the cycle. Without this test it
  // would bypass the parent node.
  if (_expt_state != kNone && terminated) {
    dprintfx(D_DAEMON,
             "The new terminated state does not match the expected state, %s. The local Status::STATE_%s will be "
             "sent using Hierarchical Communication.\n",
             statusName(_expt_state), S);
    return true;
  }
  // A child has already opened a cycle, so this node's ending joins it. Returning false here would
  // make processStatusAlways() flush the children's statuses to the schedd before the cycle is
  // full.
  if (_hstate != kNone && terminated) {
    dprintfx(D_DAEMON,
             "Hierarchical status has alreay been collected for a child. The local Status::STATE_%s will be sent "
             "using Hierarchical Communication.\n",
             S);
    return true;
  }
  return false;
}

void StartdStep::processStatus() {
  dprintfx(D_DAEMON, "%s: status %d of step %s for %s.\n", __PRETTY_FUNCTION__, status_state, step_id.c_str(),
           schedd_host.c_str());
  // An installed statusSender replaces all the handling below, the tree included.
  if (statusSender) {
    statusSender(*this);
    return;
  }
  // A step arriving by migration tells its job-queue daemon that it is here.
  if (migrating == 1) sendMigrateReady(this);
  if (inNodeTree()) {
    std::unique_lock<std::shared_mutex> cl(_childrenStatusLock);
    // The previous state is replaced on each pass, also when the status then goes straight to the
    // schedd, so the next call compares with the state just before it.
    int prev = tree_prev_state;
    tree_prev_state = status_state;
    if (goesUpTree(status_state, prev)) {
      std::unique_ptr<Status> st(currentStatus());
      // Accounting goes first: with flag 0x10000, sendHierarchicalStatus() retires the step's
      // entry in the node-tree table. The temporary statuses may be freed on return because the
      // sets keep their own copies.
      if (acctGoesUpTree()) {
        std::unique_ptr<Status> acct(currentStatus());
        acct->step_rusage = _dispatch_usage->step_rusage;
        acct->starter_rusage = _dispatch_usage->starter_rusage;
        updateHierarchicalAcct(*acct);
      }
      updateHierarchicalStatus(*st);
      return;
    }
    // processStatusAlways() takes this same lock, which is not recursive; still holding it there
    // would deadlock.
    cl.unlock();
    if (status_state == Status::STATE_COMPLETED && barrierStatus(status_state) && sendBarrierNotice())
      dprintfx(D_TRACE, "BARRIER: This node is ready to send COMPLETED status for Step %s.\n", step_id.c_str());
  }
  processStatusAlways();
}

// Sends the local status directly, then flushes an open cycle. The caller must not hold
// _childrenStatusLock.
void StartdStep::processStatusAlways() {
  sendStatusToSchedd();
  // What the children reported goes along, straight to the job-queue daemon.
  if (inNodeTree()) {
    std::unique_lock<std::shared_mutex> cl(_childrenStatusLock);
    if (_hstate != kNone) sendHierarchicalStatus(true);
  }
}

// ---------------------------------------------------------------- counting

std::vector<std::string> StartdStep::directChildren() const {
  // Returns the nodes that report to this one. all_children is cut into groups by the fanout, and
  // the first name of each non-empty group is a direct child. A fanout below 1 counts as 1.
  std::vector<string> rest;
  for (const std::string& n : all_children) rest.push_back(n.c_str());
  std::vector<std::string> out;
  for (auto& g : HierarchicalCommunique::groups(rest, fanout > 0 ? fanout : 1))
    if (!g.empty()) out.push_back(g.front().c_str());
  return out;
}

// Returns 1 for a name not yet counted in this cycle and 0 for a repeat.
int StartdStep::newStatusUpdate(const std::string& name) const { return inList(reported_children_names, name) ? 0 : 1; }

void StartdStep::addReportedChild(const std::string& name) { reported_children_names.push_back(name); }

void StartdStep::clearReportedChildren() { reported_children_names.clear(); }

// Writes _hstate to the step's status file when a cycle opens and when it is reset, so a restarted
// daemon can tell whether one was open. The id is checked first because the file belongs to that
// id; a failed write is logged and the cycle goes on.
void StartdStep::saveHierarchicalState() {
  if (!validStepId(step_id.c_str()) || !Startd::theStartd) return;
  StatusFile sf(statusFilePath().c_str());
  if (sf.save(StatusFile::HIERARCHICAL_STATUS, int32_t(_hstate)) != StatusFile::STATUS_FILE_OK)
    dprintfx(D_ALWAYS,
             _hstate == kNone ? "%s: Failed to write Hierarchical Status to Status file for step (%s).\n"
                              : "%s: Failed to write Hierarchcial Status to Status file for step (%s).\n",
             __PRETTY_FUNCTION__, step_id.c_str());
}

// Creates the timer on first use and arms it; pending_timer_lock keeps two threads from creating
// two. Arming again with the same interval keeps the deadline, so a steady trickle of reports
// doesn't postpone it.
void StartdStep::armPendingTimer() {
  int wait = hierStatusWait();
  dprintfx(D_HIERARCHY, "Wakeup in %d seconds to check hierarchical status for step (%s)\n", wait, step_id.c_str());
  std::lock_guard<std::mutex> g(pending_timer_lock);
  if (!pending_tx_timer) pending_tx_timer = new PendingTxTimer(step_id.c_str());
  // The timer counts in milliseconds: a wait of 30 seconds becomes 30000.
  pending_tx_timer->update_interval(wait * 1000, PendingTxTimer::HIER_STATUS);
}

// Disarms the timer but keeps the object for the next cycle. It doesn't wait for a running action,
// since the timer's own action gets here through sendHierarchicalStatus() and would wait for
// itself.
void StartdStep::stopPendingTimer() {
  std::lock_guard<std::mutex> g(pending_timer_lock);
  if (pending_tx_timer && pending_tx_timer->interval() > 0) {
    pending_tx_timer->update_interval(0, PendingTxTimer::NONE);
    dprintfx(D_HIERARCHY, "Pending tx timer disabled for %s\n", step_id.c_str());
  }
}

// A cycle opens with its first status: the failed children count at once.
static void openCycle(StartdStep& s, int state) {
  s._hstate = state;
  s.saveHierarchicalState();
  // The count starts at -1 to leave room for this node's own report. With three children, one of
  // them failed, it opens at -1 + 1 = 0; the local report and the two other children bring it to
  // 3, which equals _children. A count left from a cycle sent early is kept.
  if (s.reported_children < 0) s.reported_children = -1;
  s.reported_children += static_cast<int>(s.failed_children_names.size());
}

// Keeps one entry per machine: a known name has its status updated, a new one gets a heap copy.
// The set owns these copies, and whoever clears it must delete them first.
static void putStatus(std::vector<std::pair<std::string, Status*>>& set, const std::string& name, const Status& st) {
  for (auto& e : set)
    if (sameName(e.first, name)) {
      e.second->update(st);
      return;
    }
  auto* copy = new Status(st);
  copy->machine_name = name.c_str();
  set.emplace_back(name, copy);
}

// Adds the local status to the cycle and sends the cycle if that completes it. The caller holds
// _childrenStatusLock for writing. On a leaf the count goes from -1 to 0, equal to _children, so
// its status leaves at once unless a barrier holds it.
void StartdStep::updateHierarchicalStatus(const Status& st) {
  const std::string me = localName();
  putStatus(children_status, me, st);
  if (_hstate == kNone) openCycle(*this, st.state);
  armPendingTimer();
  // A repeated local status updates the stored one but is not counted twice; a double count would
  // stand in for a child that is still missing.
  if (newStatusUpdate(me)) {
    ++reported_children;
    addReportedChild(me);
  } else {
    dprintfx(D_DAEMON, "H_STATUS_UPDATE: Received redundant status update from local.\n");
  }
  const char* barrier = barrierStatus(st.state);
  if (barrier && sendBarrierNotice())
    dprintfx(D_TRACE, "BARRIER: This node is ready to send %s status for Step %s.\n", barrier, step_id.c_str());
  Startd* sd = Startd::theStartd;
  // During shutdown the children are not waited for; what has been gathered goes to the schedd.
  if (sd && sd->isShuttingDown()) {
    dprintfx(D_ALWAYS, "H_STATUS_UPDATE: Status update received from local node for step %s during shutdown.\n",
             step_id.c_str());
    sendHierarchicalStatus(true);
    return;
  }
  // A leaf at a barrier keeps its cycle open although the count is full. The timer armed above
  // remains as the limit on that wait.
  if (reported_children == _children && _children == 0 && barrier) {
    dprintfx(D_ALWAYS,
             "BARRIER: This leaf node is waiting for all nodes to become ready to send %s status for Step %s.\n",
             barrier, step_id.c_str());
  } else if (reported_children == _children) {
    dprintfx(D_TRACE | D_HIERARCHY,
             "H_STATUS_UPDATE: Status update received from local node and from all children for step %s.\n",
             step_id.c_str());
    sendHierarchicalStatus(false);
  } else {
    dprintfx(D_ALWAYS, "H_STATUS_UPDATE: %d out of %d children reported. Not forwarding hierarchical status now\n",
             reported_children, _children);
  }
}

// Stores one machine's status without counting it. A child's report can carry a whole subtree, so
// statuses are merged per machine while the report is counted once, by countChildReport().
void StartdStep::mergeChildStatus(const std::string& machine, const Status& st) {
  putStatus(children_status, machine, st);
  if (_hstate == kNone) openCycle(*this, st.state);
}

// Counts one child's report; the name must not have been counted in this cycle, which
// newStatusUpdate() tells. If both of two children report before the local status, the count is -1
// + 2 = 1, so the cycle still waits for this node.
void StartdStep::countChildReport(const std::string& from) {
  ++reported_children;
  addReportedChild(from);
  if (reported_children == _children) {
    dprintfx(D_HIERARCHY, "%s: Received status updates from all children. Disabling pending transaction timer.\n",
             "H_STATUS_RECEIVE");
    stopPendingTimer();
    sendHierarchicalStatus(false);
  } else {
    int wait = hierStatusWait();
    dprintfx(D_HIERARCHY,
             "%s: Status updates received from %d of %d children. Enabling pending transaction timer to wakeup "
             "in %d seconds\n",
             "H_STATUS_RECEIVE", reported_children, _children, wait);
    // The deadline set by an earlier report stays in force, as the interval is the same.
    armPendingTimer();
  }
}

// Notes which direct children are on a list of failed nodes; other names are ignored, and a child
// already noted is skipped.
void StartdStep::anyChildrenFailed(const std::vector<std::string>& list) {
  if (list.empty()) {
    dprintfx(D_DAEMON | D_HIERARCHY, "%s: Failure node list is empty.\n", step_id.c_str());
    return;
  }
  for (const std::string& child : directChildren()) {
    if (!inList(list, child) || inList(failed_children_names, child)) continue;
    failed_children_names.push_back(child);
    dprintfx(D_HIERARCHY, "H_Failed_Child: The child node (%s) would not update status.\n",
             escapeForLog(child).c_str());
    // In an open cycle a failed child that has not reported counts now. With no cycle open nothing
    // is counted here, because openCycle() adds all the failed children itself.
    if (_hstate != kNone && !inList(reported_children_names, child)) {
      ++reported_children;
      // Sending sets _hstate back to kNone, so children later in this loop are noted but no longer
      // counted.
      if (reported_children == _children) sendHierarchicalStatus(false);
    }
  }
}

// ---------------------------------------------------------------- sending

void StartdStep::sendHierarchicalStatus(bool to_schedd) {
  Job* j = job();
  bool batch = !j || j->job_type == Job::BATCH;
  // The top node reports to the schedd, and so does a level 1 node whose batch step is COMPLETED.
  // A step without a job counts as batch. An interactive step at level 1, or any step at level 2,
  // goes to the parent unless to_schedd is set.
  bool schedd = to_schedd || _level == 0 || (_level == 1 && status_state == Status::STATE_COMPLETED && batch);
  // A timer that fires just after the cycle went out finds nothing open and ends here.
  if (_hstate == kNone) {
    dprintfx(D_DAEMON, "H_STATUS_SEND: Step %s has no hierarchical status to update.\n", step_id.c_str());
    return;
  }
  // The step is still used below. IntervalAction() and reconstruct_terminated_step() call
  // releaseRetired() only after their locks on the step are released.
  if (Flags & 0x10000) {
    if (Startd* sd = Startd::theStartd) sd->Starters.retireHicEntry(this);
  }
  const std::string target = schedd ? schedd_host : _parent_node;
  if (!schedd && !_migration_ntbl_flag) {
    // An arriving step is not part of its tree before its migration is
    // ready.
    dprintfx(D_ALWAYS,
             "H_STATUS_SEND: Step %s is under migrating and network table is not loaded, do not send the status to "
             "parent.\n",
             step_id.c_str());
  } else if (treeSender) {
    // The receiver must not keep these pointers: the statuses are deleted at the end of this
    // method.
    treeSender(*this, schedd, children_status);
  } else if (target.empty()) {
    dprintfx(D_ALWAYS, schedd ? "H_STATUS_SEND: Step %s unable to queue Hierarchical Status to %s.\n"
                              : "H_STATUS_SEND: The parent node is NOT assigned.\n",
             step_id.c_str(), target.c_str());
  } else {
    Machine* m = Machine::get_machine(target.c_str());
    // A host not known yet is added. The cast below gives null for a missing machine as well as
    // for one of another type.
    if (!m) m = Machine::add_machine(target.c_str());
    auto* vm = dynamic_cast<VnMachine*>(m);
    if (!vm) {
      dprintfx(D_ALWAYS, "H_STATUS_SEND: Step %s unable to queue Hierarchical Status to %s.\n", step_id.c_str(),
               target.c_str());
    } else {
      auto* t = new HierarchicalStatusOutboundTransaction(this);
      // Holds the transaction while it is filled and queued; the matching rel_ref() also frees it
      // if no queue took it.
      t->get_ref(__PRETTY_FUNCTION__);
      for (auto& e : children_status) t->appendStatus(e.first, *e.second);
      t->origin = VN_XactStartd;
      if (schedd) {
        dprintfx(D_DAEMON, "H_STATUS_SEND: Status update to schedd (%s).\n", target.c_str());
        t->destination = VN_XactSchedd;
        vm->queueStatus(t);
      } else {
        dprintfx(D_DAEMON, "H_STATUS_SEND: Status update to parent Startd at (%s).\n", target.c_str());
        t->destination = VN_XactStartd;
        if (MachineQueue* q = vm->startd_queue()) q->enqueue(t);
      }
      t->rel_ref(__PRETTY_FUNCTION__);
    }
  }
  // Every path past the first check ends here, whether or not something was queued, so a cycle is
  // not kept for another try.
  resetHierarchicalStatus();
  for (auto& e : children_status) delete e.second;
  children_status.clear();
  clearReportedChildren();
}

// Closes the cycle. The expected state and the request to send through the tree hold for one cycle
// and are dropped with it.
void StartdStep::resetHierarchicalStatus() {
  // Only a full count starts over. If the timer sent a cycle at 2 of 3 and no child has failed,
  // the late child's report raises the count to 3 and its status is passed on at once.
  if (reported_children == _children) reported_children = -1;
  _hstate = kNone;
  _expt_state = kNone;
  _send_status_hier = 0;
  stopPendingTimer();
  saveHierarchicalState();
  dprintfx(D_DAEMON, "%s: Hierarchical status has been reset for next transaction\n", step_id.c_str());
}

// Forgets the failed children, so the next cycle waits for them again, and closes an open cycle
// without sending it.
void StartdStep::cleanHierarchicalStatus() {
  failed_children_names.clear();
  if (_hstate != kNone) {
    resetHierarchicalStatus();
    clearReportedChildren();
  }
  dprintfx(D_DAEMON, "%s: Cleared failed children\n", step_id.c_str());
}

// ---------------------------------------------------------------- accounting

bool StartdStep::acctGoesUpTree() const {
  // A step rebuilt on request of the hierarchy sends its accounting up regardless of the other
  // conditions. Otherwise it must have ended, flag 0x8000 must be clear, and either the oldest
  // version is at most 219 or detailed accounting is on: 220 without that bit gives false.
  if (Flags & 0x10000) return true;
  return isTerminated() && !(Flags & 0x8000) &&
         (oldest_vn_version <= 219 || (accting_bits & Step::ACCTING_DETAIL));
}

// The accounting counterpart of updateHierarchicalStatus(), under the same lock. It arms no timer
// and knows no barrier.
void StartdStep::updateHierarchicalAcct(const Status& st) {
  const std::string me = localName();
  putStatus(children_acct_status, me, st);
  if (inList(acct_children_names, me)) {
    dprintfx(D_DAEMON | D_HIERARCHY, "H_ACCT_UPDATE: Accounting update for step(%s) from %s was received, again.\n",
             step_id.c_str(), me.c_str());
    return;
  }
  // Failed children count from the start. With four children, two of them failed, the count begins
  // at 1, this node makes it 2 and the other two children make it 4.
  if (acct_reported_children == -1) acct_reported_children = static_cast<int>(failed_children_names.size()) - 1;
  ++acct_reported_children;
  acct_children_names.push_back(me);
  // A child counted as failed may still report and push the count past _children, hence >= rather
  // than equality.
  if (acct_reported_children >= _children) {
    dprintfx(D_ALWAYS,
             "H_ACCT_UPDATE: Accounting update for step(%s) has been received from local node and all children.\n",
             step_id.c_str());
    sendHierarchicalAcct();
  } else {
    dprintfx(D_ALWAYS,
             "H_ACCT_UPDATE: Accounting update for step(%s) from local node was received. But not yet from all "
             "children.\n",
             step_id.c_str());
  }
}

// New child entries go to the front while putStatus() appends the local one, so the children's
// accounting precedes this node's in what is sent.
void StartdStep::mergeChildAcct(const std::string& machine, const Status& st) {
  for (auto& e : children_acct_status)
    if (sameName(e.first, machine)) {
      e.second->update(st);
      return;
    }
  auto* copy = new Status(st);
  copy->machine_name = machine.c_str();
  children_acct_status.emplace(children_acct_status.begin(), machine, copy);
}

// Unlike countChildReport(), this checks for a repeated sender itself. The first name counted also
// sets the starting value.
void StartdStep::countChildAcct(const std::string& from) {
  if (inList(acct_children_names, from)) {
    dprintfx(D_ALWAYS, "%s: Duplicate accounting update for step(%s) was received for child(%s)\n",
             "H_ACCT_RECEIVE", step_id.c_str(), escapeForLog(from).c_str());
    return;
  }
  if (acct_reported_children == -1) acct_reported_children = static_cast<int>(failed_children_names.size()) - 1;
  ++acct_reported_children;
  acct_children_names.push_back(from);
  if (acct_reported_children >= _children) {
    dprintfx(D_HIERARCHY, "%s: Accounting update for step(%s) has been received from all children.\n",
             "H_ACCT_RECEIVE", step_id.c_str());
    sendHierarchicalAcct();
  } else {
    dprintfx(D_HIERARCHY, "%s: Accounting update for step(%s) received from %d of %d children.\n", "H_ACCT_RECEIVE",
             step_id.c_str(), acct_reported_children, _children);
  }
}

// Chooses its target by the same rule as sendHierarchicalStatus().
void StartdStep::sendHierarchicalAcct(bool to_schedd) {
  Job* j = job();
  bool batch = !j || j->job_type == Job::BATCH;
  bool schedd = to_schedd || _level == 0 || (_level == 1 && status_state == Status::STATE_COMPLETED && batch);
  const std::string target = schedd ? schedd_host : _parent_node;
  // An installed treeAcctSender comes before the migration check, so it is called even while the
  // network table is not loaded.
  if (treeAcctSender) {
    treeAcctSender(*this, schedd, children_acct_status);
  } else if (!schedd && !_migration_ntbl_flag) {
    dprintfx(D_ALWAYS,
             "H_ACCT_SEND: Step %s is under migrating and network table is not loaded, do not send the status to "
             "%s.\n",
             step_id.c_str(), target.c_str());
  } else if (!schedd && target.empty()) {
    dprintfx(D_ALWAYS, "H_ACCT_SEND: The parent node is NOT assigned.\n");
  } else {
    // An empty schedd name gets this far; it is neither looked up nor added, and ends in the log
    // message below.
    Machine* m = target.empty() ? nullptr : Machine::get_machine(target.c_str());
    if (!m && !target.empty()) m = Machine::add_machine(target.c_str());
    auto* vm = dynamic_cast<VnMachine*>(m);
    if (!vm) {
      dprintfx(D_ALWAYS,
               schedd ? "H_ACCT_SEND: Step %s unable to queue Hierarchical Accounting to %s.\n"
                      : "H_ACCT_SEND: Step %s unable to queue Hierarchical accounting to %s.\n",
               step_id.c_str(), target.c_str());
    } else {
      auto* t = new HierarchicalAcctOutboundTransaction(this);
      t->get_ref(__PRETTY_FUNCTION__);
      for (auto& e : children_acct_status) t->appendStatus(e.first, *e.second);
      t->origin = VN_XactStartd;
      if (schedd) {
        dprintfx(D_DAEMON, "H_ACCT_SEND: Accounting update for step(%s) being sent to to schedd (%s) .\n",
                 step_id.c_str(), target.c_str());
        t->destination = VN_XactSchedd;
        vm->queueStatus(t);
      } else {
        dprintfx(D_DAEMON, "H_ACCT_SEND: Sending accounting update to parent startd at (%s).\n", target.c_str());
        t->destination = VN_XactStartd;
        if (MachineQueue* q = vm->startd_queue()) q->enqueue(t);
      }
      t->rel_ref(__PRETTY_FUNCTION__);
    }
  }
  // The set is cleared on every path, sent or not.
  clearHierarchicalAcct();
}

// Sends what is still gathered when a step leaves this daemon, without waiting for more children.
// It takes _childrenStatusLock itself, so the caller must not hold it.
void StartdStep::flushNodeTreeReports() {
  if (!inNodeTree()) return;
  std::unique_lock<std::shared_mutex> cl(_childrenStatusLock);
  // (A cycle rebuilt from the status file after a restart holds no status
  // of its own: nothing to send.)
  if (_hstate != kNone && !children_status.empty()) {
    dprintfx(D_ALWAYS,
             "H_STATUS_SEND: Step %s leaves the node daemon with %d of %d children reported; its status goes to the "
             "schedd now.\n",
             step_id.c_str(), std::max(reported_children, 0), _children);
    sendHierarchicalStatus(true);
  }
  // Accounting has no state that marks an open cycle; a non-empty set is the sign that something
  // waits.
  if (!children_acct_status.empty()) {
    dprintfx(D_ALWAYS,
             "H_ACCT_SEND: Step %s leaves the node daemon with %d of %d children reported; its accounting goes to "
             "the schedd now.\n",
             step_id.c_str(), std::max(acct_reported_children, 0), _children);
    sendHierarchicalAcct(true);
  }
}

// Deletes the owned copies and sets the count to -1, which makes the next report add the failed
// children again.
void StartdStep::clearHierarchicalAcct() {
  acct_reported_children = -1;
  for (auto& e : children_acct_status) delete e.second;
  children_acct_status.clear();
  acct_children_names.clear();
}

// ---------------------------------------------------------------- re-collection, migration

int StartdStep::reCollectHierStatus() {
  // Asks the whole subtree to report again. Returns 1 when the request is on its way, and
  // reconstruct_terminated_step() then keeps the step in the table for the answers; on 0 it
  // processes the status at once.
  if (_hstate == kNone) {
    dprintfx(D_DAEMON | D_HIERARCHY, "%s: No need to recollect status from children.\n", step_id.c_str());
    return 0;
  }
  // What was gathered stays; the children's new reports open the cycle.
  _hstate = kNone;
  // A leaf has no one to ask.
  if (all_children.empty()) return 0;
  std::vector<std::string> dest;
  for (const std::string& n : all_children) {
    dprintfx(D_HIERARCHY, "%s: The child (%s) is added to destination list.\n", step_id.c_str(), n.c_str());
    dest.push_back(n);
  }
  if (recollectSender) {
    recollectSender(*this, dest, VerifyJobCmd);
    return 1;
  }
  auto* cmd = new HierJobCmd();
  cmd->get_ref(__PRETTY_FUNCTION__);
  cmd->step_id = step_id.c_str();
  cmd->command = VerifyJobCmd;
  cmd->dispatch_time = dispatch_time;
  // The message names the schedd as its source and originator, although this node sends it.
  auto* hc = new HierarchicalCommunique(VN_XactSchedd, VN_XactStartd, 0);
  for (const std::string& n : dest) hc->destination(string(n.c_str()));
  hc->data(cmd);
  cmd->rel_ref(__PRETTY_FUNCTION__);
  hc->originator(string(schedd_host.c_str()));
  hc->fanout(fanout > 0 ? fanout : 1);
  VnCluster* c = VnConfig::this_cluster;
  hc->port(c ? c->startd_stream_port : 0);
  // Sent as this node sends to its subtree: its children take the rest.
  hc->depth(_level + 1);
  // hc has one reference to give back. The thread does so after forwarding; if the thread can't be
  // started, the branch below does.
  if (!NetProcess::submitTask(
          [hc] {
            hc->forward();
            hc->rel_ref("Send Hierarchical Message");
          },
          "Send Hierarchical Message")) {
    dprintfx(D_ALWAYS, "%s: Cannot start the thread Send Hierarchical Message. rc = %d\n", step_id.c_str(), -1);
    hc->rel_ref(__PRETTY_FUNCTION__);
    return 0;
  }
  return 1;
}

void StartdStep::update_hierarchical_information(const std::vector<std::string>& departed,
                                                 const std::vector<std::string>& arrived) {
  // Names are paired by position and those without a partner are ignored: with departed a, b and
  // arrived c, only a is replaced.
  size_t n = departed.size() < arrived.size() ? departed.size() : arrived.size();
  auto renamed = [&](std::string& name) {
    // Stops at the first match, so a swap works: with departed a, b and arrived b, a, the name a
    // becomes b and is not turned back.
    for (size_t i = 0; i < n; ++i)
      if (sameName(name, departed[i])) {
        name = arrived[i];
        return;
      }
  };
  renamed(_parent_node);
  for (std::string& c : all_children) renamed(c);
}

// ---------------------------------------------------------------- primary node

// The node that holds the step's first task (an interactive job's task
// instance 0, a batch job's master task) is the primary node.  A step whose
// job names no such task here (its master was cut off below the root, or a
// parallel job without one) leaves it to the tree: its top node is primary.
bool StartdStep::isPrimaryNode() const {
  // Any value other than 0 or 1 means not determined yet.
  if (is_primary_node == 0 || is_primary_node == 1) return is_primary_node == 1;
  Job* j = job();
  bool interactive = j && j->job_type == Job::INTERACTIVE;
  bool hit = false;
  auto& ns = const_cast<ContextVector<Node>&>(nodes);
  for (int n = 0; n < ns.size() && !hit; ++n) {
    Node* node = ns[n];
    if (!node) continue;
    for (int t = 0; t < node->tasks.size() && !hit; ++t) {
      Task* task = node->tasks[t];
      if (!task) continue;
      if (interactive) {
        for (int k = 0; k < task->task_instances.size() && !hit; ++k)
          if (task->task_instances[k] && task->task_instances[k]->task_id == 0) hit = true;
      } else if (task->_task_type == Task::MASTER) {
        hit = true;
      }
    }
  }
  if (!hit) hit = _level <= 0;
  // The answer is kept for later calls, so the step's tasks and level must be in place before the
  // first one.
  is_primary_node = hit ? 1 : 0;
  return hit;
}

// ---------------------------------------------------------------- timer

PendingTxTimer::PendingTxTimer(const std::string& step_id) : stepToBeMonitored(step_id) {}

// Stops the timer only; destroy() is the way to end one whose action may be running.
PendingTxTimer::~PendingTxTimer() { IntervalTimer::stop(); }

void PendingTxTimer::update_interval(int interval, waitType wait) {
  // Set before arming, so an action that fires at once sees the new reason.
  waitingOn = wait;
  if (interval > 0) {
    dprintfx(D_HIERARCHY, "Wake up pending tx timer for %s, with interval = %d.\n", stepToBeMonitored.c_str(),
             interval);
  } else if (IntervalTimer::interval() > 0) {
    dprintfx(D_HIERARCHY, "Cancel pending tx timer for %s.\n", stepToBeMonitored.c_str());
  }
  IntervalTimer::update_interval(interval);
}

void PendingTxTimer::IntervalAction() {
  static const char* fn = "virtual void PendingTxTimer::IntervalAction()";
  // Read once, because another thread may change it while the action runs.
  int waiting = waitingOn;
  dprintfx(D_HIERARCHY, "%s: Entered with waitingOn = %d.\n", fn, waiting);
  // The wait is over once: a new cycle arms the timer again.
  IntervalTimer::update_interval(0);
  Startd* sd = Startd::theStartd;
  // NONE here means the wait was cancelled after the timer had fired.
  if (waiting != NONE && sd) {
    dprintfx(D_HIERARCHY, "%s: Monitor transactions for step %s.\n", fn, stepToBeMonitored.c_str());
    // The step is looked up by id, as it may have gone since the timer was armed. The lookup's
    // reference keeps it alive until stepUnref().
    StartdStep* s = sd->Starters.getEntry(stepToBeMonitored);
    if (!s) {
      dprintfx(D_HIERARCHY, "%s: Could not find corresponding StartdStep for %s.\n", fn, stepToBeMonitored.c_str());
      dprintfx(D_HIERARCHY, "%s: Step(%s) does not exist\n", fn, stepToBeMonitored.c_str());
    } else {
      if (waiting == HIER_STATUS) {
        // The inner block releases the lock before stepUnref(), which may drop the last reference
        // and with it the mutex.
        std::unique_lock<std::shared_mutex> cl(s->_childrenStatusLock);
        s->sendHierarchicalStatus(true);
      }
      StarterTable::stepUnref(s, fn);
      sd->Starters.releaseRetired();
    }
  }
  dprintfx(D_HIERARCHY, "%s: Exiting\n", fn);
}

// The order matters: cancel, let a running action finish, then delete. Calling this from the
// action, or while holding _childrenStatusLock, would hang, because the action takes that lock.
// The timer must come from new, and the pointer is dead afterwards.
void PendingTxTimer::destroy() {
  update_interval(0, NONE);
  wait_till_inactive();
  delete this;
}

}  // namespace startd
