// ReservationBook: the central manager's advance reservations: what each
// one reserves (start, duration, machines, recurrence), who owns it, and
// the orders that keep the job-queue daemons' copies in step.
// Input:  123 (MakeReservationCmd) from a job-queue daemon: a user's
//         request, numbered there (VnMakeReservationParms: the daemon's
//         host and number, the user and administrator flag the daemon's
//         connection proved, the kind: a host list or a job step).
//         125 (RemoveReservationCmd) from a user (vnrres -r): the
//         reservation id, the count of occurrences to cancel, each
//         occurrence (none or -1: the whole reservation).  126 (JobBindCmd)
//         from a user (vnrres -B): a step or job id, the reservation id,
//         the binding method (8 soft, else firm).  The job-queue daemons'
//         reservations (131), asked for after a daemon's first machine
//         report since this process started.
// Action: 123: the request must come from the daemon that numbered it (the
//         connection's machine is its host), with a number not yet in the
//         book and a user; a host list must name machines known here; a
//         request by job step takes machines that suit the step (the step
//         not known yet: -15, the daemon asks again), and only the step's
//         owner or an administrator may make one; with binding asked, every
//         step of that job is bound to it (126).  The reservation is made
//         (answer 0) and stored in its daemon (124).  A refused request is
//         answered -1 and logged with why.
//         125: the owner or an administrator removes the reservation (125
//         to its daemon: the whole of it, or, of a recurring one, the
//         occurrences named, which are cancelled here and kept).
//         126: the owner of the step (or an administrator) who owns the
//         reservation (or is an administrator) binds the step (126 to its
//         daemon), which then runs only on the reservation's machines.
//         131: the daemon's reservations are taken into the book (a
//         restarted central manager gets them all back), the book's own of
//         that daemon sent in return.
//         The users' requests are answered one int: 0 done, 1 not known,
//         2 not the owner nor an administrator, 3 not served (occurrences
//         of a reservation that does not recur, a reservation not made here
//         for that step).
// Caveat: the book is in memory; the daemons keep the reservations on
//         disk and give them back through 131.  Reservations are not
//         ended at their time here, and steps not bound to one may still
//         run on its machines.
#pragma once

#include <string>

#include "platform/negotiator/NegotiatorInbound.h"

class MakeReservationInbound : public NegotiatorInbound {
 public:
  MakeReservationInbound(VnStream* s, Machine* m) : NegotiatorInbound(s, m) {}
  void do_command() override;
};

class UserRemoveReservationInbound : public NegotiatorInbound {
 public:
  UserRemoveReservationInbound(VnStream* s, Machine* m) : NegotiatorInbound(s, m) {}
  void do_command() override;
};

class UserBindInbound : public NegotiatorInbound {
 public:
  UserBindInbound(VnStream* s, Machine* m) : NegotiatorInbound(s, m) {}
  void do_command() override;
};

namespace reservationbook {
// Asks the job-queue daemon on `host` for its reservations (131).
void fetch(const std::string& host);
// The answers of the users' requests.
enum { Done = 0, NotKnown = 1, NotAllowed = 2, NotServed = 3 };
// The answers of 123.
constexpr int kMade = 0, kRefused = -1, kBusy = -15;
}  // namespace reservationbook
