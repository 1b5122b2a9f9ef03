// VxDaemon: reservation numbers, the central manager's synchronisation of
// all reservations (131) and a user's request to make one (123).
// Input:  the reservation tree and queue; streams of 131 and 123.
// Action: createRid numbers from the queue; syncReservations sends every
//         reservation and stores those of the central manager;
//         makeReservationCommand numbers a user's request, forwards it as
//         the proven user and answers with the central manager's code.
// Caveat: the tree lock, the disk and every wait for the central manager
//         are used with the control lock given up (the queue thread that
//         delivers the request needs it).
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/model/Credential.h"
#include "lib/model/Elements.h"
#include "lib/model/Job.h"
#include "lib/model/Reservation.h"
#include "lib/model/VnMakeReservationParms.h"
#include "lib/net/NetRecordStream.h"
#include "lib/net/VnStream.h"
#include "lib/process/SenderRules.h"
#include "lib/store/ReservationQueue.h"
#include "lib/thread/ControlLock.h"
#include "lib/thread/ControlReleased.h"
#include "lib/thread/Event.h"
#include "lib/trans/MachineQueue.h"
#include "lib/trans/MachineQueueTable.h"
#include "schedd/core/ScheddStep.h"
#include "schedd/core/StepAccess.h"
#include "schedd/core/VxDaemon.h"
#include "schedd/core/VxStep.h"
#include "schedd/dispatch/MakeReservationOutboundTransaction.h"

namespace schedd {

namespace {

constexpr int kMaxReceived = 100000;  // reservations one synchronisation may bring
constexpr int kRetryFirstMs = 500, kRetryStepMs = 500, kRetryLimitMs = 10000;
constexpr int kNotTheOwner = -3;  // a request by job step from another user

}  // namespace

int VxDaemon::createRid() {
  static const char* fn = "int VxDaemon::createRid()";
  int rid = -1;
  {
    fwork::ControlReleased lent;
    lockScheddReservationTree(fn);
    if (reservationQueue) rid = reservationQueue->getNextID();
    unlockScheddReservationTree(fn);
  }
  if (rid == -1) dprintfx(D_ALWAYS, "Error: reservationQueue return -1 as the next Reservation ID.\n");
  return rid;
}

void VxDaemon::keepReservationNumber(const std::string& id) {
  // The next number may only grow: one handed out is never handed out
  // again, whatever the central manager sends.
  std::string host;
  int n = 0, k = -1;
  if (!reservationQueue || !readReservationId(id, host, n, k) || host != my_hostname.c_str()) return;
  int next = reservationQueue->getNextID();
  if (next > 0) reservationQueue->setNextID(next > n ? next : n + 1);
}

int VxDaemon::syncReservations(VnStream& stream) {
  static const char* fn = "int VxDaemon::syncReservations(VnStream&)";
  dprintfx(D_RESERVATION | D_DAEMON, "RES_SYNC: Sending all reservations to CM.\n");
  std::vector<Reservation*> mine;
  {
    fwork::ControlReleased lent;
    shareScheddReservationTree(fn);
    for (auto& [id, c] : globalScheddReservationTree)
      if (auto* r = dynamic_cast<Reservation*>(c)) {
        r->get_ref(fn);
        mine.push_back(r);
      }
    unlockScheddReservationTree(fn);
  }
  int sent = 0;
  for (size_t i = 0; i < mine.size(); ++i) {
    dprintfx(D_RESERVATION, "RES_SYNC: Sending reservation %s.\n", mine[i]->reservation_id.c_str());
    int routed = 0;
    {
      // A reservation changes under the tree lock: it is encoded into the
      // stream's memory under that lock (read), and sent once it is given up.
      KeptOutput keep(stream);
      fwork::ControlReleased lent;
      shareScheddReservationTree(fn);
      routed = Element::route_encode(stream, mine[i]);
      unlockScheddReservationTree(fn);
    }
    if (!routed) {
      dprintfx(D_ALWAYS, "RES_SYNC: Error sending reservations to CM.\n");
      for (size_t j = i; j < mine.size(); ++j) mine[j]->rel_ref(fn);
      return 0;
    }
    ++sent;
    mine[i]->rel_ref(fn);
  }
  dprintfx(D_RESERVATION, "RES_SYNC: Sending end of reservations marker.\n");
  Element* end = Element::allocate_int(-1);
  int ok = Element::route_encode(stream, end);
  end->deallocate();
  if (!ok) {
    dprintfx(D_ALWAYS, "RES_SYNC: Error sending end of reservations marker to CM.\n");
    return 0;
  }
  dprintfx(D_RESERVATION, "RES_SYNC: Sending endofrecord.\n");
  if (!stream.endofrecord(1)) {
    dprintfx(D_ALWAYS, "RES_SYNC: Error sending endofrecord to CM.\n");
    return 0;
  }
  stream.decode();
  dprintfx(D_RESERVATION, "RES_SYNC: Receiving reservations from CM.\n");
  std::vector<Reservation*> theirs;
  while (static_cast<int>(theirs.size()) < kMaxReceived) {
    Element* e = nullptr;
    if (!Element::route_decode(stream, e)) {
      dprintfx(D_ALWAYS, "RES_SYNC: Error receiving reservations from CM.\n");
      break;
    }
    if (e && e->sub_type() == VN_ReservationType) {
      auto* r = dynamic_cast<Reservation*>(e);
      if (!r) {
        Element::discard(e);
        break;
      }
      r->get_ref(fn);
      dprintfx(D_RESERVATION, "RES_SYNC: Receiving reservation %s, update_count %d, from CM.\n",
               r->reservation_id.c_str(), r->update_count);
      theirs.push_back(r);
      continue;
    }
    if (e && e->sub_type() == VN_IntegerType) {
      dprintfx(D_RESERVATION, "RES_SYNC: End of reservations from CM.\n");
    } else {
      int t = e ? e->sub_type() : VN_NullType;
      dprintfx(D_ALWAYS, "RES_SYNC: Received unexpected data type (%d:%s) from CM.\n", t, type_to_string(t));
    }
    Element::discard(e);
    break;
  }
  stream.skiprecord();
  for (Reservation* r : theirs) {
    std::string id = r->reservation_id.c_str();
    fwork::ControlReleased lent;
    lockScheddReservationTree(fn);
    auto it = globalScheddReservationTree.find(r->reservation_id);
    if (it != globalScheddReservationTree.end()) {
      dprintfx(D_RESERVATION, "RES_SYNC: Replacing existing reservation with reservation from CM.\n");
      Context* old = it->second;
      globalScheddReservationTree.erase(it);
      int rc = reservationQueue ? reservationQueue->store(*r, id) : -1;
      dprintfx(D_RESERVATION, "RES_SYNC: Update Reservation %s in ReservationQueue, rc=%d.\n", id.c_str(), rc);
      old->rel_ref(fn);
    } else {
      keepReservationNumber(id);
      int rc = reservationQueue ? reservationQueue->store(*r, id) : -1;
      dprintfx(D_RESERVATION, "RES_SYNC: Store Reservation %s in ReservationQueue, rc=%d.\n", id.c_str(), rc);
    }
    globalScheddReservationTree[r->reservation_id] = r;  // the reference taken when received
    unlockScheddReservationTree(fn);
  }
  dprintfx(D_RESERVATION | D_DAEMON, "RES_SYNC: Sent %d reservations to CM, received %d reservations from CM.\n",
           sent, static_cast<int>(theirs.size()));
  return 1;
}

namespace {

// Queues the request to the central manager and waits for its code, with
// the control lock given up.
int askCentralManager(VxDaemon* d, VnMakeReservationParms* req, Event& done) {
  const string cm = d->cmName();
  MachineQueue* q = cm.empty() ? nullptr : MachineQueueTable::heldQueue(cm.c_str(), d->negotiator_port, SockStream);
  auto* t = q ? new MakeReservationOutboundTransaction(req, done) : nullptr;
  const bool queued = t && q->enqueue(t);
  if (q) q->rel_ref("askCentralManager");
  if (!queued) {
    // Never queued: its end wakes the requester with "no answer".
    if (t) {
      t->get_ref("askCentralManager");
      t->rel_ref("askCentralManager");
    }
    done.post_once(MakeReservationOutboundTransaction::kNoAnswer);
  }
  fwork::ControlReleased lent;
  // The request is a transaction of its own, which takes a configuration
  // hold: ours is let go while we wait.
  fwork::ConfigurationHoldLetGo config;
  return done.wait();
}

// Gives every step of the job of step `sid` the reservation's id, when the
// job's first step is bound to a reservation.
void bindJobSteps(VxDaemon* d, const std::string& sid, const std::string& rid) {
  static const char* fn = "void VxDaemon::makeReservationCommand(VnStream&)";
  ScheddStep* ss = d->findStep(string(sid.c_str()), fn);
  if (!ss) return;
  Job* job = ss->step ? ss->step->job() : nullptr;
  if (job) job->get_ref(fn);
  ss->rel_stepRef(fn);
  if (!job) return;
  Step* first = job->steps.size() > 0 ? job->steps[0] : nullptr;
  if (first && first->reservation_bound != 0) {
    for (int i = 0; i < job->steps.size(); ++i) {
      ScheddStep* each = d->findStep(job->steps[i]->id(), fn);
      if (!each || !each->step) {
        if (each) each->rel_stepRef(fn);
        continue;
      }
      each->Lock(fn);
      each->step->reservation_id_w() = string(rid.c_str());
      d->startPreserveStepThread(each->step);
      each->UnLock(fn);
      each->rel_stepRef(fn);
    }
  }
  job->rel_ref(fn);
}

}  // namespace

void VxDaemon::makeReservationCommand(VnStream& stream) {
  static const char* fn = "void VxDaemon::makeReservationCommand(VnStream&)";
  stream.decode();
  auto* req = new VnMakeReservationParms(CmdParms::CMD_FROM_USER);
  req->get_ref(fn);
  Element* e = req;
  if (!Element::route_decode(stream, e)) {
    dprintfx(D_ALWAYS, "RES: VxDaemon::makeReservationCommand: Cannot receive reservation request.\n");
    req->rel_ref(fn);
    return;
  }
  stream.skiprecord();
  // Who asks is what the connection proved, never what the request says.
  const PeerIdentity* who = fwork::currentIdentity();
  req->number = createRid();
  req->host = my_hostname;
  req->user_name = who && who->authenticated ? string(who->user.c_str()) : string("");
  req->administrator = who && sender::isAdministrator(*who) ? 1 : 0;
  std::string sid = req->step_id.c_str();
  dprintfx(D_RESERVATION, "RES: %s: request %s by %s (administrator %d), kind %d, step %s.\n", fn,
           req->name().c_str(), req->user_name.c_str(), req->administrator, req->data_kind,
           escapeForLog(sid).c_str());
  // A reservation by job step binds the steps of that job: only their
  // owner or an administrator may ask for one.
  bool not_owner = false;
  if (req->byJobStep()) {
    if (ScheddStep* ss = findStep(req->step_id, fn)) {
      // Job arrival holds the first step's lock until the job is queued to
      // the central manager.
      {
        fwork::ControlReleased lent;
        ss->Lock(fn);
        dprintfx(D_RESERVATION, "RES: %s: Wait for the jobstep %s to be queued to the CM.\n", fn,
                 escapeForLog(sid).c_str());
        Job* job = ss->step ? ss->step->job() : nullptr;
        Credential* owner = job ? job->credential() : nullptr;
        not_owner = !req->administrator &&
                    (!owner || std::string(owner->user_name.c_str()) != req->user_name.c_str());
        ss->UnLock(fn);
      }
      ss->rel_stepRef(fn);
    }
  }
  Event done;
  int ack = -9;
  if (not_owner) {
    ack = kNotTheOwner;
    dprintfx(D_ALWAYS, "RES: %s: %s is not the owner of step %s; the reservation is not asked for.\n", fn,
             req->user_name.c_str(), escapeForLog(sid).c_str());
  } else if (req->number < 1 || !req->user_name.length()) {
    dprintfx(D_RESERVATION, "RES: VxDaemon::makeReservationCommand: ack = %d(%s), rid = %d\n", ack,
             reservation_rc(ack), req->number);
  } else {
    ack = askCentralManager(this, req, done);
    dprintfx(D_RESERVATION, "RES: VxDaemon::makeReservationCommand: ack = %d(%s)\n", ack, reservation_rc(ack));
    if (ack == -15 && req->byJobStep()) {
      for (int delay = kRetryFirstMs; ack == -15 && delay < kRetryLimitMs; delay += kRetryStepMs) {
        dprintfx(D_RESERVATION,
                 "RES: %s: Retrying the MakeReservationCmd transaction to CM for step (%s) after %4.1f secs\n", fn,
                 escapeForLog(sid).c_str(), delay / 1000.0);
        {
          fwork::ControlReleased lent;
          std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        }
        done.reset();
        ack = askCentralManager(this, req, done);
      }
      if (ack != -15)
        dprintfx(D_RESERVATION, "RES: %s: Retry succeeded for MakeReservationCmd; ack = %d(%s).\n",
                 escapeForLog(sid).c_str(), ack, reservation_rc(ack));
    }
    if (ack == 0 && req->byJobStep() && req->bind_steps) bindJobSteps(this, sid, req->name());
  }
  stream.encode();
  if (!stream.route(ack) || !stream.endofrecord(1))
    dprintfx(D_ALWAYS, "RES: VxDaemon::makeReservationCommand: Error sending ack\n");
  int number = req->number;
  string host = req->host;
  if (stream.route(number) && stream.route(host)) stream.endofrecord(1);
  req->rel_ref(fn);
  done.post_once(-1);
}

}  // namespace schedd
