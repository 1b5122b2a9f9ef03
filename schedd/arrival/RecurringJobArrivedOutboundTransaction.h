// RecurringJobArrivedOutboundTransaction: announces to the central manager
// (command 171) a job of a recurring reservation whose occurrence has ended
// and which is idle again, so that it is scheduled for the next occurrence.
// Input:  the job wrapper (a job reference is held until the transaction is
//         released).
// Action: routes the job, sends the ending integer, reads the binding id the
//         central manager gives the next occurrence, gives every step the
//         reservation id of that binding and stores it, then reads the
//         acknowledgement.  Retried on a new connection at most 5 times;
//         then the central manager is reset (it fetches all jobs again).
// Caveat: the job is encoded under its read lock and its steps' read locks
//         (sent once they are gone); each step is changed and stored under
//         its own lock afterwards.
#pragma once

#include "lib/trans/OutboundTransAction.h"
#include "lib/util/String.h"

class Job;

namespace schedd {

class ScheddJob;

class RecurringJobArrivedOutboundTransaction : public OutboundTransAction {
 public:
  RecurringJobArrivedOutboundTransaction(int command, ScheddJob* sj);
  void do_command() override;
  int reInit(int attempt) override;

  // The reservation id of binding `binding`: `old` up to its last "r"
  // (nothing when that "r" is the first character or there is none), then
  // "r." and the binding id.
  static string newReservationId(const string& old, int binding);

  Job* job;
  ScheddJob* schedd_job;

 protected:
  ~RecurringJobArrivedOutboundTransaction() override;
};

}  // namespace schedd
