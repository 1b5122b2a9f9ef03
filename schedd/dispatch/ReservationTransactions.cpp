// ReservationTransactions: see ReservationTransactions.h.
#include "schedd/dispatch/ReservationTransactions.h"

#include <ctime>
#include <string>
#include <vector>

#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/model/Elements.h"
#include "lib/model/Reservation.h"
#include "lib/model/Step.h"
#include "lib/model/VnCluster.h"
#include "lib/net/VnStream.h"
#include "lib/store/ReservationQueue.h"
#include "lib/thread/ControlLock.h"
#include "lib/thread/ControlReleased.h"
#include "schedd/core/ClusterAccess.h"
#include "schedd/core/ScheddStep.h"
#include "schedd/core/StepAccess.h"
#include "schedd/core/VxDaemon.h"
#include "schedd/core/VxStep.h"
#include "schedd/queries/HistoryFile.h"

namespace schedd {

namespace {

// Applies the central manager's reservation orders to the daemon's reservation tree, the
// reservation queue, the history and the steps. Each do_command reads and checks its record, then
// leaves the work to a function here or to VxDaemon. changeReservation and removeReservation share
// the tree: both reduce the id to a tree key, give up the control lock, and hold the tree lock
// from the lookup to the last change. The tree owns one reference to each reservation added here,
// released when the entry is replaced or removed.
constexpr int kMaxIdLength = 1024;

// The tree key of a reservation or of one of its occurrences.
std::string treeKey(const std::string& id) {
  std::string host;
  int n = 0, k = -1;
  // An id that cannot be read serves as the key unchanged. Otherwise only host and number go into
  // the key, so an order for one occurrence of reservation 7 finds the entry of reservation 7
  // itself.
  if (!readReservationId(id, host, n, k)) return id;
  return makeReservationId(host, n);
}

Reservation* asReservation(Context* c) { return dynamic_cast<Reservation*>(c); }

}  // namespace

int bindMethodFor(int received) {
  // Any value other than RESERVATION_BIND_SOFT, even one that is no known method, becomes
  // RESERVATION_BIND_FIRM.
  return received == Step::RESERVATION_BIND_SOFT ? Step::RESERVATION_BIND_SOFT : Step::RESERVATION_BIND_FIRM;
}

// ---- make (123) ----

void MakeReservationInboundTransaction::do_command() {
  dprintfx(D_TRACE, "@@@ MakeReservationCmd\n");
  if (VxDaemon* d = VxDaemon::theVxDaemon) d->makeReservationCommand(*stream);
}

// ---- change (124) ----

int changeReservation(Reservation* res) {
  static const char* fn = "ChangeReservationCmd";
  VxDaemon* d = VxDaemon::theVxDaemon;
  std::string id = res->reservation_id.c_str(), key = treeKey(id);
  // Lives until the function returns, which is after the tree lock has been released. The control
  // lock is therefore not taken back while the tree lock is held.
  fwork::ControlReleased lent;
  d->lockScheddReservationTree(fn);
  auto it = d->globalScheddReservationTree.find(string(key.c_str()));
  int stored = 0;
  // An occurrence_id of -1 stands for the reservation as a whole, which replaces the old entry or
  // is added as new. Any other value touches just one occurrence of an entry that must already
  // exist.
  if (res->occurrence_id == -1) {
    if (it != d->globalScheddReservationTree.end()) {
      Context* old = it->second;
      dprintfx(D_RESERVATION,
               "RES: ChangeReservationCmd: Delete existing reservation %s in globalScheddReservationTreePath.\n",
               key.c_str());
      d->globalScheddReservationTree.erase(it);
      int rc = d->reservationQueue ? d->reservationQueue->store(*res, key) : -1;
      dprintfx(D_RESERVATION, "RES: ChangeReservationCmd: Update Reservation %s in ReservationQueue, rc=%d.\n",
               key.c_str(), rc);
      // The old object is released only after its entry has left the tree, so the tree does not
      // point to an object whose reference is gone.
      old->rel_ref(fn);
      stored = rc;
    } else {
      d->keepReservationNumber(key);
      int rc = d->reservationQueue ? d->reservationQueue->store(*res, key) : -1;
      dprintfx(D_RESERVATION, "RES: ChangeReservationCmd: Store Reservation %s in ReservationQueue, rc=%d.\n",
               key.c_str(), rc);
      stored = rc;
    }
    // This reference belongs to the tree and is separate from the caller's, which do_command gives
    // back when this function has returned.
    res->get_ref(fn);
    d->globalScheddReservationTree[string(key.c_str())] = res;
    dprintfx(D_RESERVATION, "RES: ChangeReservationCmd: Added Reservation %s: globalScheddReservationTreePath.size()=%d\n",
             key.c_str(), static_cast<int>(d->globalScheddReservationTree.size()));
  } else if (it == d->globalScheddReservationTree.end()) {
    dprintfx(D_RESERVATION,
             "RES: ChangeReservationCmd: failed to find reservation  %s in globalScheddReservationTreePath.\n",
             key.c_str());
  } else if (Reservation* r = asReservation(it->second)) {
    dprintfx(D_RESERVATION,
             "RES: ChangeReservationCmd: Update only an occurrence of existing reservation %s in "
             "globalScheddReservationTreePath.\n",
             key.c_str());
    r->setFirstOccurrence(res);
  }
  d->unlockScheddReservationTree(fn);
  return stored;
}

void ChangeReservationInboundTransaction::do_command() {
  static const char* fn = "ChangeReservationInboundTransaction::do_command";
  dprintfx(D_TRACE, "@@@ ChangeReservationCmd\n");
  stream->decode();
  Element* e = nullptr;
  Reservation* res = nullptr;
  if (!Element::route_decode(*stream, e) || !e || !(res = dynamic_cast<Reservation*>(e))) {
    // Reached when nothing was decoded and also when the element is something other than a
    // Reservation. The order then ends with status 0 and without an acknowledgement.
    Element::discard(e);
    dprintfx(D_ALWAYS, "RES: ChangeReservationCmd: failed to receive a Reservation object from the CM.\n");
    status = 0;
    return;
  }
  // Held across changeReservation, where the control lock is given up and the object is put into
  // the tree. It is released below once res is no longer needed.
  res->get_ref(fn);
  stream->skiprecord();
  string text;
  res->to_string(text);
  dprintfx(D_RESERVATION, "RES: ChangeReservationCmd: Received Reservation %s from the CM.\n",
           res->reservation_id.c_str());
  dprintfx(D_RESERVATION, "%s\n", text.c_str());
  // Kept before it is answered: the answer tells the central manager the
  // reservation is here, restarts included.
  int stored = changeReservation(res);
  res->rel_ref(fn);
  // Only a negative store result turns into -1; every other code is answered with 0.
  status = send_ack(stored < 0 ? -1 : 0);
}

// ---- remove (125) ----

bool removeReservation(const std::string& id, long end_time, int type, const std::vector<int>& canceled) {
  static const char* fn = "RemoveReservationCmd";
  VxDaemon* d = VxDaemon::theVxDaemon;
  std::string key = treeKey(id);
  fwork::ControlReleased lent;
  d->lockScheddReservationTree(fn);
  auto it = d->globalScheddReservationTree.find(string(key.c_str()));
  // An entry that is not a Reservation is treated like a missing one, and the order is answered as
  // unknown.
  Reservation* r = it == d->globalScheddReservationTree.end() ? nullptr : asReservation(it->second);
  if (!r) {
    dprintfx(D_ALWAYS, "RES: RemoveReservationCmd: Cannot locate reservation with id: %s.\n",
             escapeForLog(id).c_str());
    d->unlockScheddReservationTree(fn);
    return false;
  }
  // Decided from the reservation as it stands before this order changes it. The result says
  // whether the pending list is replaced and whether the whole reservation goes.
  RemovalDecision what = decideRemoval(*r, type, canceled, static_cast<long>(::time(nullptr)));
  if (what.set_pending) {
    // The new list replaces the old one before the history append below, so the reservation handed
    // to the history already carries the occurrences of this order.
    r->history_pending_occurrences.clear();
    for (int k : what.pending) r->history_pending_occurrences.insert(k);
  }
  VnNetProcess* p = VnNetProcess::theVnNetProcess;
  if (p && (p->acct_flags & A_RES)) {
    dprintfx(D_RESERVATION, "RES: RemoveReservationCmd: Appending reservation %s to history file.\n", key.c_str());
    // The end time is set only when reservation accounting (A_RES) is on, and before the append so
    // that the record can include it. For a recurring reservation the first occurrence gets it
    // too.
    if (type == Reservation::RECURRING && r->first_occurrence) r->first_occurrence->setActualReservationEndTime(end_time);
    r->setActualReservationEndTime(end_time);
    if (d->reservationHistory) d->reservationHistory->append(r);
  }
  if (what.remove) {
    int rc = d->reservationQueue ? d->reservationQueue->terminate(key) : -1;
    dprintfx(D_RESERVATION, "RES: RemoveReservationCmd: Removed Reservation %s from ReservationQueue, rc=%d.\n",
             key.c_str(), rc);
    dprintfx(D_RESERVATION,
             "RES: RemoveReservationCmd: Delete existing reservation %s in globalScheddReservationTreePath.\n",
             key.c_str());
    // The iterator is still valid, because the tree lock has been held since the find and nothing
    // was erased in between. The reference is released last, as r may be gone after that; the code
    // below does not use it.
    d->globalScheddReservationTree.erase(it);
    r->rel_ref(fn);
  } else {
    // The pending occurrences move to the cancelled ones before the store, so the queue keeps the
    // merged list. With 1 cancelled and 2 and 3 pending, the store sees 1, 2 and 3 cancelled and
    // nothing pending.
    for (int i = 0; i < r->history_pending_occurrences.size(); ++i)
      r->canceled_occurrences.insert(r->history_pending_occurrences[i]);
    r->history_pending_occurrences.clear();
    int rc = d->reservationQueue ? d->reservationQueue->store(*r, key) : -1;
    dprintfx(D_RESERVATION, "RES: RemoveReservationCmd: Update Reservation %s in ReservationQueue, rc=%d.\n",
             key.c_str(), rc);
  }
  d->unlockScheddReservationTree(fn);
  return true;
}

void RemoveReservationInboundTransaction::do_command() {
  dprintfx(D_TRACE, "@@@ RemoveReservationCmd\n");
  stream->decode();
  string id;
  int end_time = 0, type = 0;
  if (!stream->route(id, kMaxIdLength)) {
    dprintfx(D_ALWAYS, "RES: RemoveReservationCmd: Cannot receive reservation_id from CM.\n");
    // Every receive error in this order is answered with -1, whereas the change and bind orders
    // end without an acknowledgement when they cannot read their record.
    status = send_ack(-1);
    return;
  }
  dprintfx(D_RESERVATION, "RES: RemoveReservationCmd: Received reservation_id=%s\n",
           escapeForLog(id.c_str()).c_str());
  // A negative end time is refused in the same way as one that could not be read.
  if (!stream->route(end_time) || end_time < 0) {
    dprintfx(D_ALWAYS, "RES: RemoveReservationCmd: Cannot receive actual reservation end time from CM.\n");
    status = send_ack(-1);
    return;
  }
  dprintfx(D_RESERVATION, "RES: RemoveReservationCmd: Received actual reservation end time %d\n", end_time);
  if (!stream->route(type)) {
    dprintfx(D_ALWAYS, "RES: RemoveReservationCmd: Cannot receive _res_type from CM.\n");
    status = send_ack(-1);
    return;
  }
  dprintfx(D_RESERVATION, "RES: RemoveReservationCmd: Received the type of reservation to be removed %d\n", type);
  Element* e = nullptr;
  Vector<int> list(0, 5);
  // The tests run left to right: e is used only once it is known to be set, and the length only
  // once the list has been filled.
  bool ok = Element::route_decode(*stream, e) && e && e->sub_type() == VN_IntArrayType && e->to_vector(list) &&
            list.size() <= Reservation::kMaxListed;
  Element::discard(e);
  std::vector<int> canceled;
  for (int i = 0; ok && i < list.size(); ++i) {
    // Values from -1 to kMaxOccurrences pass, both ends included. For 3, -2, 5 the loop stops
    // after -2, and the whole order is refused before any reservation is touched.
    if (list[i] < -1 || list[i] > Reservation::kMaxOccurrences) ok = false;
    canceled.push_back(list[i]);
  }
  if (!ok) {
    dprintfx(D_ALWAYS, "RES: RemoveReservationCmd: Cannot receive _canceled_occurrences from CM.\n");
    status = send_ack(-1);
    return;
  }
  stream->skiprecord();
  bool known = removeReservation(id.c_str(), end_time, type, canceled);
  status = send_ack(known ? 0 : -1);
}

// ---- bind (126) ----

void JobBindInboundTransaction::do_command() {
  static const char* fn = "JobBindInboundTransaction::do_command";
  VxDaemon* d = VxDaemon::theVxDaemon;
  dprintfx(D_RESERVATION, "RES: Enter JobBindInboundTransaction::do_command\n");
  stream->decode();
  string sid, rid;
  int method = 0;
  if (!stream->route(sid, kMaxIdLength)) {
    dprintfx(D_ALWAYS, "RES: JobBindCmd: Cannot receive stepid from CM.\n");
    status = 0;
    return;
  }
  std::string shown = escapeForLog(sid.c_str());
  dprintfx(D_RESERVATION, "RES: JobBindCmd: Received stepid=%s\n", shown.c_str());
  dprintfx(D_TRACE, "@@@ JobBindCmd: stepid %s\n", shown.c_str());
  if (!stream->route(rid, kMaxIdLength)) {
    dprintfx(D_ALWAYS, "RES: JobBindCmd: Cannot receive reservation_id from CM.\n");
    status = 0;
    return;
  }
  dprintfx(D_RESERVATION, "RES: JobBindCmd: Received reservation_id=%s\n", escapeForLog(rid.c_str()).c_str());
  if (!stream->route(method)) {
    dprintfx(D_ALWAYS, "RES: JobBindCmd: Cannot receive step reservation_binding_method from CM.\n");
    status = 0;
    return;
  }
  dprintfx(D_RESERVATION, "RES: JobBindCmd: Received reservation_binding_method=%d\n", method);
  stream->skiprecord();
  // Sent before the id is checked and the step is looked up, so it confirms only that the record
  // was read. A malformed id or an unknown step shows up in the log alone.
  status = send_ack(0);
  dprintfx(D_RESERVATION, "RES: JobBindCmd: send_ack to CM, rc = %d\n", status);
  std::string host;
  int n = 0, k = -1;
  // An empty reservation id is let through and written to the step, which leaves the step bound to
  // no reservation. Only a non-empty id has to be readable.
  if (!rid.empty() && !readReservationId(rid.c_str(), host, n, k)) {
    dprintfx(D_ALWAYS, "RES: JobBindCmd: \"%s\" is not a reservation id; step %s left as it is.\n",
             escapeForLog(rid.c_str()).c_str(), shown.c_str());
    return;
  }
  ScheddStep* ss = d ? d->findStep(sid, fn) : nullptr;
  if (!ss || !ss->step) {
    // findStep can return a ScheddStep that has no step; its reference must be given back here
    // too.
    if (ss) ss->rel_stepRef(fn);
    dprintfx(D_ALWAYS, "RES: JobBindCmd: Cannot find step %s.\n", shown.c_str());
    return;
  }
  ss->Lock(fn);
  VxStep* st = ss->step;
  // Copied because the assignment below may overwrite the id that the log line reports as the old
  // one.
  std::string before = st->reservation_id().c_str();
  if (st->container != 0) {
    // A container step takes the id as its flexible reservation; its own reservation_id and
    // binding method stay as they were.
    st->flexible_reservation_id_w() = rid;
  } else {
    st->reservation_id_w() = rid;
    st->reservation_binding_method = bindMethodFor(method);
  }
  if (!st->requested_reservation().empty()) st->requested_reservation_w() = "";
  dprintfx(D_RESERVATION, "RES: JobBindCmd: step %s: change reservation_id from (%s) to (%s).\n", shown.c_str(),
           before.c_str(), rid.c_str());
  d->startPreserveStepThread(st);
  ss->UnLock(fn);
  ss->rel_stepRef(fn);
}

// ---- all reservations (131) ----

void SendAllReservationsInboundTransaction::log_trans_start() {
  if (VxDaemon* d = VxDaemon::theVxDaemon) {
    // As for the full job list: the queues to the central manager drain
    // with neither the control lock nor the configuration hold kept.
    fwork::ControlReleased lent;
    // Both holds end with this block, in reverse order: the configuration hold is taken back
    // first, then the control lock. The base class's log_trans_start runs with both restored.
    fwork::ConfigurationHoldLetGo config;
    d->drainNegotiator();
  }
  InboundCmTransAction::log_trans_start();
}

void SendAllReservationsInboundTransaction::do_command() {
  dprintfx(D_TRACE, "@@@ SEND_ALL_RESERVATIONS from CM\n");
  dprintfx(D_RESERVATION | D_DAEMON, "RES: SEND_ALL_RESERVATIONS received from CM.\n");
  stream->decode();
  // The request carries no values, so only its end of record is read before the stream is turned
  // round for syncReservations.
  if (!stream->skiprecord()) {
    dprintfx(D_ALWAYS, "RES:  Error receiving first endofrecord.\n");
    status = 0;
    return;
  }
  stream->encode();
  status = VxDaemon::theVxDaemon->syncReservations(*stream);
}

}  // namespace schedd
