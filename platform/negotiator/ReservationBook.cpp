// ReservationBook: see ReservationBook.h.
#include "platform/negotiator/ReservationBook.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/model/Elements.h"
#include "lib/model/VnMachine.h"
#include "lib/model/Reservation.h"
#include "lib/model/Step.h"
#include "lib/model/VnMakeReservationParms.h"
#include "lib/net/VnStream.h"
#include "lib/thread/ControlLock.h"
#include "lib/trans/AllCommands.h"
#include "lib/trans/OutboundTransAction.h"
#include "lib/trans/PeerMachine.h"
#include "platform/negotiator/Negotiator.h"
#include "platform/negotiator/UserJobControl.h"

namespace {

constexpr int kMaxIdLength = 1024;
constexpr int kMaxReceived = 100000;  // reservations one daemon may give back
constexpr size_t kMaxBook = 100000;   // reservations the book holds

// The book: reservation id -> the reservation (one reference each).
std::mutex book_lock;
// Guarded by book_lock. Each entry owns the reference named "ReservationBook", so whoever erases
// an entry must release that reference. The matcher is told of a change only after the lock is
// released.
std::map<std::string, Reservation*> book;

// A copy of `r` for an order (the book's own may change meanwhile).
Reservation* copyOf(const Reservation& r) {
  // The copy is made field by field and starts with no reference; the caller takes one. A new
  // field of Reservation that the daemons must receive has to be added here as well.
  auto* c = new Reservation();
  c->reservation_id = r.reservation_id;
  c->number = r.number;
  c->update_count = r.update_count;
  c->occurrence_id = r.occurrence_id;
  c->reservation_type = r.reservation_type;
  c->owner = r.owner;
  c->start_time = r.start_time;
  c->duration = r.duration;
  c->machines = r.machines;
  c->recurrence_interval = r.recurrence_interval;
  c->recurrence_count = r.recurrence_count;
  c->canceled_occurrences = r.canceled_occurrences;
  c->actual_end_time = r.actual_end_time;
  return c;
}

std::vector<std::string> machinesOf(const Reservation& r) {
  std::vector<std::string> out;
  for (int i = 0; i < r.machines.size(); ++i) out.push_back(r.machines[i].c_str());
  return out;
}

// The host of the job-queue daemon that numbered reservation `id`.
std::string daemonOf(const std::string& id) {
  std::string host;
  int n = 0, k = -1;
  // An id that cannot be read gives an empty host, which then matches no daemon's name.
  return readReservationId(id, host, n, k) ? host : "";
}

void dropQueued(OutboundTransAction* t, const char* who) {
  // The destructors of the orders here are protected, so an order cannot be deleted directly.
  // Taking one reference and releasing it brings the count back to zero, which destroys the order
  // and whatever it holds.
  t->get_ref(who);
  t->rel_ref(who);  // never queued: gone
}

// 124: the reservation (a copy the order owns), one record; the answer is
// one int.
class ChangeReservationOutbound : public OutboundTransAction {
 public:
  // Takes its own reference on the copy, released in the destructor, so the reservation lives as
  // long as the order, through all retries.
  explicit ChangeReservationOutbound(Reservation* r) : OutboundTransAction(ChangeReservationCmd, SockStream), r_(r) {
    origin = VN_XactCM;
    destination = VN_XactSchedd;
    retry_max = 3;
    r_->get_ref("ChangeReservationOutbound");
  }
  // The exchange runs without the process's control lock, so waiting for a slow daemon does not
  // hold up the rest of the process.
  void set_thread_control() override { fwork::loseControl(); }
  void do_command() override {
    stream->encode();
    Element* e = r_;
    int reply = 0;
    // Any answer that can be read counts as stored: the reply's value is only logged. Only a
    // failed write or a missing answer leaves status 0.
    if (!Element::route_encode(*stream, e) || !stream->endofrecord(1) || !receive_ack(reply)) {
      dprintfx(D_ALWAYS, "NEGOTIATOR: Reservation %s not stored by %s; tried again.\n", r_->reservation_id.c_str(),
               getQueueMachineName().c_str());
      status = 0;
      return;
    }
    status = 1;
    dprintfx(D_ALWAYS, "NEGOTIATOR: Reservation %s stored by %s (124 answered %d).\n", r_->reservation_id.c_str(),
             getQueueMachineName().c_str(), reply);
  }
  int reInit(int) override {
    // With retry_max 3 and a count that starts at 0, the first three failures give counts 1 to 3
    // and a retry each; the fourth gives 4 and ends the order, so the log reports four attempts.
    if (++retry_count <= retry_max) return RETRY;
    dprintfx(D_ALWAYS, "NEGOTIATOR: Reservation %s not stored: given up after %d attempts.\n",
             r_->reservation_id.c_str(), retry_count);
    return DEQUEUE;
  }

 protected:
  ~ChangeReservationOutbound() override { r_->rel_ref("ChangeReservationOutbound"); }

 private:
  Reservation* r_;
};

// 125: reservation id, actual end time, type, the cancelled occurrences
// (a routed vector of ints), one record; the answer is one int.
class RemoveReservationOutbound : public OutboundTransAction {
 public:
  // The order carries its own values and not a Reservation, because a whole removal has already
  // released the book's reference when this is sent.
  RemoveReservationOutbound(std::string id, int end_time, int type, std::vector<int> canceled)
      : OutboundTransAction(RemoveReservationCmd, SockStream),
        id_(std::move(id)),
        end_time_(end_time),
        type_(type),
        canceled_(std::move(canceled)) {
    origin = VN_XactCM;
    destination = VN_XactSchedd;
    retry_max = 3;
  }
  void set_thread_control() override { fwork::loseControl(); }
  void do_command() override {
    stream->encode();
    string id = id_.c_str();
    // The list lives on the stack for this one exchange and is built anew from canceled_ on a
    // retry. An empty canceled_ is still sent, as an empty vector.
    IntArrayElement list;
    for (int k : canceled_) list.value.insert(k);
    Element* e = &list;
    int reply = 0;
    // The fields must go out in this order, since the record carries no names for them. The
    // daemon's reply is logged and does not affect status.
    if (!stream->route(id) || !stream->route(end_time_) || !stream->route(type_) ||
        !Element::route_encode(*stream, e) || !stream->endofrecord(1) || !receive_ack(reply)) {
      dprintfx(D_ALWAYS, "NEGOTIATOR: Removal of reservation %s not taken by %s; tried again.\n", id_.c_str(),
               getQueueMachineName().c_str());
      status = 0;
      return;
    }
    status = 1;
    dprintfx(D_ALWAYS, "NEGOTIATOR: Removal of reservation %s answered %d by %s.\n", id_.c_str(), reply,
             getQueueMachineName().c_str());
  }
  int reInit(int) override {
    if (++retry_count <= retry_max) return RETRY;
    dprintfx(D_ALWAYS, "NEGOTIATOR: Removal of reservation %s given up after %d attempts.\n", id_.c_str(),
             retry_count);
    return DEQUEUE;
  }

 protected:
  ~RemoveReservationOutbound() override = default;

 private:
  std::string id_;
  int end_time_, type_;
  std::vector<int> canceled_;
};

// Takes a reservation a job-queue daemon gave back into the book (one
// already there stays as the book has it); answers whether it was new.
bool takeBack(Reservation* r) {
  std::string id = r->reservation_id.c_str();
  {
    std::lock_guard<std::mutex> g(book_lock);
    // The check and the insertion share one hold of the lock, so two threads cannot both add the
    // same id. A full book turns the reservation away just as a duplicate does.
    if (book.count(id) || book.size() >= kMaxBook) return false;
    r->get_ref("ReservationBook");
    book[id] = r;
  }
  // r is read after the lock is released, when a removal may already have dropped the book's
  // reference; the caller must therefore hold a reference of its own until this returns.
  Negotiator::the()->matcher.reservationMachines(id, machinesOf(*r));
  return true;
}

// 131: an empty record; the daemon answers its reservations and an integer
// end marker (one record), then takes this process's reservations of that
// daemon and an integer end marker (one record).
class SendAllReservationsOutbound : public OutboundTransAction {
 public:
  explicit SendAllReservationsOutbound(std::string host)
      : OutboundTransAction(SendAllReservationsCmd, SockStream), host_(std::move(host)) {
    origin = VN_XactCM;
    destination = VN_XactSchedd;
    retry_max = 3;
  }
  void set_thread_control() override { fwork::loseControl(); }
  void do_command() override {
    // Failure is the starting state, so each early return below counts as a failed attempt without
    // setting it again.
    status = 0;
    stream->encode();
    // The empty record is itself the request; the daemon answers on the same connection.
    if (!stream->endofrecord(1)) return;
    stream->decode();
    // Each reservation read is held here with its own reference, and nothing enters the book until
    // the end marker has been seen. An answer cut short therefore changes nothing.
    std::vector<Reservation*> theirs;
    bool ended = false;
    // The bound keeps a daemon from filling memory. Reaching it leaves ended false, so the whole
    // answer is refused and not cut to size.
    while (static_cast<int>(theirs.size()) < kMaxReceived) {
      Element* e = nullptr;
      if (!Element::route_decode(*stream, e) || !e) {
        Element::discard(e);
        break;
      }
      if (e->sub_type() == VN_ReservationType) {
        if (auto* r = dynamic_cast<Reservation*>(e)) {
          r->get_ref("SendAllReservationsOutbound");
          theirs.push_back(r);
          continue;
        }
      }
      // Any integer element ends the list, whatever its value; an element of another type stops
      // the reading with ended still false.
      ended = e->sub_type() == VN_IntegerType;
      Element::discard(e);
      break;
    }
    if (!ended) {
      dprintfx(D_ALWAYS, "NEGOTIATOR: The reservations of %s cannot be read (%d read).\n", host_.c_str(),
               static_cast<int>(theirs.size()));
      // Nothing was taken into the book, so these references are the last ones and releasing them
      // frees the reservations.
      for (Reservation* r : theirs) r->rel_ref("SendAllReservationsOutbound");
      return;
    }
    stream->skiprecord();
    int fresh = 0;
    for (Reservation* r : theirs) {
      // A daemon gives back only what it numbered itself.
      if (Machine::nameCompare(daemonOf(r->reservation_id.c_str()).c_str(), host_.c_str()) != 0) {
        dprintfx(D_ALWAYS, "NEGOTIATOR: Reservation %s from %s was not numbered there; not taken.\n",
                 escapeForLog(r->reservation_id.c_str()).c_str(), host_.c_str());
      } else if (takeBack(r)) {
        ++fresh;
        dprintfx(D_ALWAYS, "NEGOTIATOR: Reservation %s of %s received again from %s.\n", r->reservation_id.c_str(),
                 escapeForLog(r->owner.c_str()).c_str(), host_.c_str());
      }
      // Drops the reading reference: a reservation that was taken lives on by the book's
      // reference, one that was not is freed here.
      r->rel_ref("SendAllReservationsOutbound");
    }
    // The book's reservations of that daemon go back to it.
    std::vector<Reservation*> mine;
    {
      // Copies are made under the lock and sent without it, so a slow connection does not block
      // the book. They include what was just taken: if the book held A and B of this daemon and it
      // gave A, C and D, two are new and four go back.
      std::lock_guard<std::mutex> g(book_lock);
      for (auto& [id, r] : book)
        if (Machine::nameCompare(daemonOf(id).c_str(), host_.c_str()) == 0) mine.push_back(copyOf(*r));
    }
    for (Reservation* r : mine) r->get_ref("SendAllReservationsOutbound");
    stream->encode();
    bool sent = true;
    // The loop goes on after a failed write because each copy's reference must still be released;
    // only the writing stops.
    for (Reservation* r : mine) {
      Element* e = r;
      if (sent && !Element::route_encode(*stream, e)) sent = false;
      r->rel_ref("SendAllReservationsOutbound");
    }
    Element* end = Element::allocate_int(-1);
    if (sent) sent = Element::route_encode(*stream, end) && stream->endofrecord(1);
    end->deallocate();
    if (!sent) {
      dprintfx(D_ALWAYS, "NEGOTIATOR: Cannot send the reservations back to %s.\n", host_.c_str());
      return;
    }
    status = 1;
    dprintfx(D_ALWAYS, "NEGOTIATOR: %d reservations received from %s (%d new here), %d sent back.\n",
             static_cast<int>(theirs.size()), host_.c_str(), fresh, static_cast<int>(mine.size()));
    // The matcher runs again only when the book gained a reservation, since otherwise nothing it
    // works from has changed here.
    if (fresh) Negotiator::the()->dispatch();
  }
  int reInit(int) override {
    if (++retry_count <= retry_max) return RETRY;
    dprintfx(D_ALWAYS, "NEGOTIATOR: The reservations of %s given up after %d attempts.\n", host_.c_str(),
             retry_count);
    return DEQUEUE;
  }

 protected:
  ~SendAllReservationsOutbound() override = default;

 private:
  std::string host_;
};

void queueTo(const std::string& host, OutboundTransAction* t, const char* what) {
  // When queuing fails the order still belongs to this function, which has to destroy it. The
  // caller must not touch t afterwards in either case.
  if (!Negotiator::the()->queueToSchedd(host, t)) {
    dprintfx(D_ALWAYS, "NEGOTIATOR: Cannot queue %s to %s.\n", what, host.c_str());
    dropQueued(t, "ReservationBook");
  }
}

// Binds a step here and orders its daemon to bind it (126).
void bindStep(const Matcher::Known& k, const std::string& rid, int method) {
  // The binding takes effect in this process's matcher first; the order to the daemon follows and
  // its outcome is not awaited.
  Negotiator::the()->matcher.bind(k.step_id, rid, method);
  StepOrderOutboundTransaction::Value id, how;
  id.text = true;
  id.s = rid;
  how.i = method;
  dprintfx(D_ALWAYS, "NEGOTIATOR: Step %s bound to reservation %s (%s).\n", k.step_id.c_str(), rid.c_str(),
           method == 8 ? "soft" : "firm");
  queueTo(k.schedd_host, new StepOrderOutboundTransaction(JobBindCmd, k.step_id, {id, how}), "a binding");
}

// The job id of a step id ("host.N.S" -> "host.N").
std::string jobOf(const std::string& step_id) {
  // The last dot is the one that counts, because a host name may hold dots: "n1.site.12.0" gives
  // "n1.site.12". An id without a dot comes back unchanged.
  auto dot = step_id.rfind('.');
  return dot == std::string::npos ? step_id : step_id.substr(0, dot);
}

// Refuses a request to make a reservation: logged with why.
int refuse(const std::string& id, const char* why) {
  // The id is escaped here, but why is logged as it is, so callers escape any text from the
  // request that they put into it.
  dprintfx(D_ALWAYS, "NEGOTIATOR: Reservation %s refused: %s.\n", escapeForLog(id).c_str(), why);
  return reservationbook::kRefused;
}

// Makes the reservation a job-queue daemon forwarded; its answer.
int make(VnMakeReservationParms& req, const std::string& sender) {
  // All checks come before anything is created, so a refusal leaves neither the book nor the
  // matcher changed. kRefused is final for the request, while kBusy is returned for a step that is
  // not known yet.
  Negotiator* n = Negotiator::the();
  std::string id = req.name();
  std::string user = req.user_name.c_str();
  // Only the daemon that numbered a reservation names it: a number is its
  // host's, and one in the book is never made again.
  if (Machine::nameCompare(req.host.c_str(), sender.c_str()) != 0)
    return refuse(id, ("numbered on " + escapeForLog(req.host.c_str()) + " but sent from " + sender).c_str());
  if (req.number < 1) return refuse(id, "it has no number");
  {
    // An early check that spares the work below. The lock is released afterwards, so the id is
    // looked up again at the insertion.
    std::lock_guard<std::mutex> g(book_lock);
    if (book.count(id)) return refuse(id, "that number is taken");
    if (book.size() >= kMaxBook) return refuse(id, "the book is full");
  }
  if (user.empty()) return refuse(id, "no user asked for it");
  if (req.duration < 1 || req.duration > Reservation::kMaxDuration) return refuse(id, "its duration");
  bool recurring = req.reservation_type == Reservation::RECURRING;
  if (req.reservation_type != Reservation::ONE_TIME && !recurring) return refuse(id, "its type is not served");
  // Occurrences must not overlap: with a duration of 3600 an interval of 3600 is accepted and one
  // of 1800 is refused. A count of 0 is accepted.
  if (recurring && (req.recurrence_interval < req.duration || req.recurrence_count < 0 ||
                    req.recurrence_count > Reservation::kMaxOccurrences))
    return refuse(id, "its recurrence (the interval must hold an occurrence)");
  std::vector<std::string> machines;
  std::vector<Matcher::Known> bound;
  if (req.byJobStep()) {
    std::string sid = req.step_id.c_str();
    // The lookup also accepts a job id and may return several steps, so the one result must carry
    // exactly the id asked for. "host.12" is not accepted for a job whose single step is
    // "host.12.0".
    std::vector<Matcher::Known> steps = n->matcher.lookup(sid);
    if (steps.size() != 1 || steps[0].step_id != sid) {
      dprintfx(D_ALWAYS, "NEGOTIATOR: Reservation %s for step %s: the step is not known yet.\n", id.c_str(),
               escapeForLog(sid).c_str());
      // Not a refusal: the announcement of the step may still be on its way to this process.
      return reservationbook::kBusy;
    }
    if (steps[0].owner != user && !req.administrator) return refuse(id, "the step is not the user's");
    n->matcher.machinesFor(sid, machines);
    if (machines.empty()) return refuse(id, "no machine suits the step");
    // Binding covers every known step of the job, not just the one named. The list is only
    // gathered here; the steps are bound once the reservation is in the book.
    if (req.bind_steps) bound = n->matcher.lookup(jobOf(sid));
  } else if (req.data_kind == VnMakeReservationParms::RESERVATION_BY_HOSTLIST) {
    for (int i = 0; i < req.machines.size(); ++i) {
      std::string m = req.machines[i].c_str();
      MachineValues v;
      // The values themselves are not used; the call only tells whether the matcher knows the
      // machine. One unknown name refuses the whole request.
      if (!n->matcher.valuesOf(m, v)) return refuse(id, ("no machine " + escapeForLog(m) + " is known").c_str());
      // A name listed twice is kept once, in the order first given: "a b a" reserves a and b.
      if (std::find(machines.begin(), machines.end(), m) == machines.end()) machines.push_back(m);
    }
    if (machines.empty()) return refuse(id, "it names no machine");
  } else {
    return refuse(id, "that kind of request is not served");
  }
  long now = static_cast<long>(std::time(nullptr));
  // A start time of 0 or less means now.
  long start = req.start_time > 0 ? req.start_time : now;
  // With start 1000 and duration 600 the request is refused from 1600 on and still accepted at
  // 1599. A recurring one is exempt, as later occurrences may lie ahead.
  if (!recurring && start + req.duration <= now) return refuse(id, "it would be over before it is made");
  auto* r = new Reservation();
  // This reference becomes the book's at the insertion; until then, releasing it on a failure path
  // frees the reservation.
  r->get_ref("ReservationBook");
  r->reservation_id = string(id.c_str());
  r->number = req.number;
  r->reservation_type = req.reservation_type;
  r->owner = string(user.c_str());
  r->start_time = start;
  r->duration = req.duration;
  for (const std::string& m : machines) r->machines.insert(string(m.c_str()));
  if (recurring) {
    r->recurrence_interval = req.recurrence_interval;
    r->recurrence_count = req.recurrence_count;
  }
  if (!r->verify_content()) {
    r->rel_ref("ReservationBook");
    return refuse(id, "it is not a reservation this process keeps");
  }
  // The order's copy is made before the book shares the reservation (a
  // removal may release it at once).
  Reservation* order = copyOf(*r);
  {
    std::lock_guard<std::mutex> g(book_lock);
    // Another request may have taken the id since the first check. Both objects are then freed: r
    // by releasing its only reference, the copy by a get and release pair because it has none yet.
    if (book.count(id)) {
      r->rel_ref("ReservationBook");
      order->get_ref("ReservationBook");
      order->rel_ref("ReservationBook");
      return refuse(id, "that number is taken");
    }
    book[id] = r;
  }
  n->matcher.reservationMachines(id, machines);
  std::string names;
  for (const std::string& m : machines) names += (names.empty() ? "" : " ") + m;
  dprintfx(D_ALWAYS, "NEGOTIATOR: Reservation %s made for %s: %s from %ld for %d seconds%s.\n", id.c_str(),
           escapeForLog(user).c_str(), names.c_str(), start, req.duration, recurring ? ", recurring" : "");
  // The reservation is queued before the bindings that name it. A failure to queue is logged only:
  // the reservation stays in the book and the sender is still answered kMade.
  queueTo(req.host.c_str(), new ChangeReservationOutbound(order), "a reservation");
  for (const Matcher::Known& k : bound) bindStep(k, id, Step::RESERVATION_BIND_FIRM);
  return reservationbook::kMade;
}

// Returns nonzero only when the whole answer was written, so callers can use the result as their
// status.
int answerInt(InboundTransAction* t, int v) {
  t->stream->encode();
  return t->stream->routeInt(v) && t->stream->endofrecord(1);
}

}  // namespace

// Returns as soon as the request is queued; the book changes later, when the exchange with the
// daemon has run.
void reservationbook::fetch(const std::string& host) {
  queueTo(host, new SendAllReservationsOutbound(host), "the reservation request");
}

void MakeReservationInbound::do_command() {
  std::string sender = fwork::machineName(machine);
  stream->decode();
  auto* req = new VnMakeReservationParms(CmdParms::CMD_FROM_SCHEDD);
  // The request is reference counted, so it is held from here and released on both ways out; make
  // only borrows it.
  req->get_ref("MakeReservationInbound");
  Element* e = req;
  if (!Element::route_decode(*stream, e)) {
    dprintfx(D_ALWAYS, "NEGOTIATOR: Cannot receive a reservation request from %s.\n", sender.c_str());
    req->rel_ref("MakeReservationInbound");
    status = 0;
    return;
  }
  stream->skiprecord();
  int rc = make(*req, sender);
  req->rel_ref("MakeReservationInbound");
  // The sender is answered before the matcher is set going, so it does not wait for that. The
  // dispatch happens after a refusal too.
  status = answerInt(this, rc);
  Negotiator::the()->dispatch();
}

void UserRemoveReservationInbound::do_command() {
  std::string sender = fwork::machineName(machine);
  stream->decode();
  std::string id;
  // Starts below the valid range, so a count that was not read cannot pass the check. The upper
  // bound is tested before the loop, which limits how much one request can make it read.
  int count = -1;
  std::vector<int> occurrences;
  bool ok = stream->routeText(id, kMaxIdLength) && stream->routeInt(count) && count >= 0 &&
            count <= Reservation::kMaxListed;
  for (int i = 0; ok && i < count; ++i) {
    int k = 0;
    // -1 is let through because it stands for the whole reservation when it comes first. One value
    // out of range voids the entire request.
    ok = stream->routeInt(k) && k >= -1 && k <= Reservation::kMaxOccurrences;
    occurrences.push_back(k);
  }
  if (!ok) {
    dprintfx(D_ALWAYS, "NEGOTIATOR: Cannot receive a reservation removal from %s.\n", sender.c_str());
    status = 0;
    return;
  }
  stream->skiprecord();
  const PeerIdentity& who = identity();
  // An empty list or a leading -1 removes the reservation as a whole. In a list such as 2, -1 the
  // -1 is skipped below and only occurrence 2 is cancelled.
  bool whole = occurrences.empty() || occurrences[0] == -1;
  int rc = reservationbook::Done;
  std::string daemon;
  int type = 0, end_time = 0;
  std::vector<int> sent;
  {
    // The lookup, the permission check and the change are made under one hold of the lock, so the
    // reservation cannot be released in between. What the order needs is copied out for use after
    // it.
    std::lock_guard<std::mutex> g(book_lock);
    auto it = book.find(id);
    if (it == book.end()) {
      rc = reservationbook::NotKnown;
    } else if (!userjobs::mayControl(who, it->second->owner.c_str())) {
      rc = reservationbook::NotAllowed;
    } else if (!whole && it->second->reservation_type != Reservation::RECURRING) {
      rc = reservationbook::NotServed;
    } else {
      Reservation* r = it->second;
      long now = static_cast<long>(std::time(nullptr));
      type = r->reservation_type;
      daemon = daemonOf(id);
      if (whole) {
        // A one-time reservation ends now, or ended at its end.
        long end = r->start_time + r->duration;
        // For a one-time reservation with start 1000 and duration 600, a removal at 1200 gives
        // 1200 and one at 2000 gives 1600. A recurring one has no single end, so it gets the
        // present time.
        end_time = static_cast<int>(type == Reservation::RECURRING ? now : std::min(now, end));
        // A recurring reservation needs the -1 to show that all of it goes; a one-time one is sent
        // with an empty list.
        if (type == Reservation::RECURRING) sent.push_back(-1);
        // The entry is erased before its reference is released, because the release may destroy
        // the reservation; r must not be used afterwards.
        book.erase(it);
        r->rel_ref("ReservationBook");
      } else {
        end_time = static_cast<int>(now);
        for (int k : occurrences) {
          if (k == -1) continue;
          // The daemon is told of each occurrence asked for, including those already cancelled
          // here, while the book's own list takes each just once and up to its limit.
          sent.push_back(k);
          if (!r->isCanceled(k) && r->canceled_occurrences.size() < Reservation::kMaxListed)
            r->canceled_occurrences.insert(k);
        }
        // Counts requests, not occurrences: cancelling three at once raises it by one.
        ++r->update_count;
      }
    }
  }
  if (rc == reservationbook::Done) {
    dprintfx(D_ALWAYS, "NEGOTIATOR: Reservation %s %s by %s.\n", id.c_str(),
             whole ? "removed" : "has occurrences cancelled", escapeForLog(who.user).c_str());
    // The empty list tells the matcher that the reservation holds no machines any more. Cancelling
    // occurrences leaves its machines as they were.
    if (whole) Negotiator::the()->matcher.reservationMachines(id, {});
    queueTo(daemon, new RemoveReservationOutbound(id, end_time, type, sent), "a reservation removal");
  } else {
    dprintfx(D_ALWAYS, "NEGOTIATOR: Removal of reservation %s by %s refused (%d).\n", escapeForLog(id).c_str(),
             escapeForLog(who.user).c_str(), rc);
  }
  // Refusals are answered as well as successes. Done says that the book was changed and not that
  // the daemon has carried out the removal, as that order is only queued.
  status = answerInt(this, rc);
}

void UserBindInbound::do_command() {
  std::string sender = fwork::machineName(machine);
  stream->decode();
  std::string sid, rid;
  int method = 0;
  if (!stream->routeText(sid, kMaxIdLength) || !stream->routeText(rid, kMaxIdLength) || !stream->routeInt(method)) {
    dprintfx(D_ALWAYS, "NEGOTIATOR: Cannot receive a binding from %s.\n", sender.c_str());
    status = 0;
    return;
  }
  stream->skiprecord();
  const PeerIdentity& who = identity();
  int rc = reservationbook::Done;
  {
    // Only the permission is checked under the lock; the matcher is asked after it is released.
    std::lock_guard<std::mutex> g(book_lock);
    auto it = book.find(rid);
    if (it == book.end()) rc = reservationbook::NotKnown;
    else if (!userjobs::mayControl(who, it->second->owner.c_str())) rc = reservationbook::NotAllowed;
  }
  std::vector<Matcher::Known> steps;
  if (rc == reservationbook::Done) {
    // sid may name a job as well as a step, in which case all the steps found are bound.
    steps = Negotiator::the()->matcher.lookup(sid);
    if (steps.empty()) rc = reservationbook::NotKnown;
    // All or nothing: one step the user may not control refuses the request before any step is
    // bound.
    for (const Matcher::Known& k : steps)
      if (!userjobs::mayControl(who, k.owner)) rc = reservationbook::NotAllowed;
  }
  if (rc == reservationbook::Done) {
    // Only the soft method is passed on as sent; any other number, such as 0, is bound as 4, so no
    // unchecked value reaches the matcher or the daemon.
    for (const Matcher::Known& k : steps) bindStep(k, rid, method == Step::RESERVATION_BIND_SOFT ? method : 4);
    Negotiator::the()->dispatch();
  } else {
    dprintfx(D_ALWAYS, "NEGOTIATOR: Binding of %s to reservation %s by %s refused (%d).\n", escapeForLog(sid).c_str(),
             escapeForLog(rid).c_str(), escapeForLog(who.user).c_str(), rc);
  }
  status = answerInt(this, rc);
}
