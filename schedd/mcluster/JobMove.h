// JobMove: an idle job moved to another cluster of the multicluster, and
// the removal of a job whose copy another cluster took.
// Input:  MoveJobCmd 143 from the central manager (the job and the target
//         cluster, with the relay fields of the waiting move command);
//         RemoveMovedJobCmd 144 from the job-queue daemon of this cluster
//         that sent the job on (the job id and the outcome);
//         RemoveDuplicateRemoteJobCmd 148 (a job id) from a daemon or the
//         central manager.
// Action: 143 answers -1 at once, then puts every step of the job on move
//         hold (the target takes it off again), gives the
//         job its cluster information for the target and sends it: itself
//         when this daemon is an outbound daemon for the target, else
//         through an outbound daemon of this cluster (138).  A refusal
//         (-33 unknown job, -32 a step not idle or the job being moved
//         already, -34 the queue not updated, -4 no outbound daemon)
//         releases the hold, except the one of a move already under way.
//         The outcome of the sending (the target's acknowledgement, as the
//         sending daemon reads it) reaches the job's own daemon: directly
//         when that is the sender, else as 144, tried five times.  There
//         outcome 0 cancels the job and mails its owner; any other releases
//         the move hold.  148 mails the owner and removes the job on a
//         thread of its own, without telling the central manager.
// Caveat: 144 is taken only for a job that holds the move hold, and the
//         outcome 0 only once: an order sent again because its answer was
//         lost finds the hold taken.  An outbound daemon that sends a job
//         forwarded for a move keeps no copy of it, whatever the outcome;
//         after its restart it knows no longer which daemon to tell, and
//         the job stays on move hold at home until it is released there.
//         The owner's mail goes to the cluster the job was submitted in.
#pragma once

#include <string>

#include "lib/process/InboundCmTransAction.h"
#include "lib/trans/InboundTransAction.h"
#include "lib/trans/OutboundTransAction.h"
#include "lib/util/String.h"

class Job;

namespace schedd {

class VxDaemon;

class MoveJobInboundTransaction : public InboundCmTransAction {
 public:
  using InboundCmTransAction::InboundCmTransAction;
  void do_command() override;
};

class RemoveMovedJobInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

class RemoveDuplicateRemoteJobInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

// The cancel order (144) to the job's own daemon.
class RemoveMovedJobOutboundTransaction : public OutboundTransAction {
 public:
  RemoveMovedJobOutboundTransaction(std::string job_id, int return_code);
  void do_command() override;
  int reInit(int attempt) override;

  std::string job_id;
  int return_code;
  int retry_count = 0;
  int retry_max = 5;
};

namespace jobmove {

// At an outbound daemon: `job_id`, a move forwarded by the daemon on
// `home` (whose job it is), is being sent from here.
void forwardedBy(const std::string& job_id, const std::string& home);
// The daemon a move sent from here is to tell ("" when the job is this
// daemon's own).
std::string homeOf(const std::string& job_id);
// The final outcome of sending `job` for a move: applied here for a job of
// this daemon, else sent to its own daemon (144).
void reportOutcome(Job* job, int return_code);
// Takes the move hold off every step of the job here, stores them, and has
// the central manager release it too.
void releaseMoveHold(VxDaemon& d, const string& job_id);
// At the job's daemon: the outcome of its move (0 moved, else failed).
void moveOutcome(VxDaemon& d, const std::string& job_id, int return_code);

}  // namespace jobmove

}  // namespace schedd
