// SendStatusOutboundTransaction: the node daemon's report of a step's status
// on this machine to the job-queue daemon that owns the step (command 63,
// JobStatusCmd), for a step without a tree of node daemons above this one,
// such as an ended step whose final status is sent again after a restart.
// Input:  the step (its id, dispatch time, oldest node protocol version and
//         accounting bits are copied) and the status to send (owned).
// Action: one record: step id (XDR string), dispatch time (32-bit), the
//         status (a self-describing element for peers below 220, else the
//         fast path), for a terminated step of version 220 or more with
//         accounting on or detailed its cumulative step and starter usage
//         (fast path each), end of record; a step below 220 adds an empty
//         record.  The answer is one integer: 1 accepted, 99 accepted and the
//         number of networks wanted in one more record, negative when the
//         job-queue daemon does not know the step (a terminated step's files
//         are then removed from the terminated directory).
// Caveat: a failed delivery is retried while the step is active here, or
//         while its status file is still in the terminated directory and the
//         status is final; otherwise, and while the daemon shuts down, it is
//         given up.  The transaction runs without the global control lock.
#pragma once

#include <string>

#include "lib/trans/OutboundTransAction.h"
#include "lib/model/Rusage.h"
#include "lib/model/Status.h"

namespace startd {

class StartdStep;

class SendStatusOutboundTransaction : public OutboundTransAction {
 public:
  SendStatusOutboundTransaction(StartdStep& step, Status* to_send);

  void set_thread_control() override;
  // A request and its acknowledgement: it shares the queue's connection, so
  // that one step's reports are taken in the order they were sent.
  bool sharesConnection() const override { return true; }
  void do_command() override;
  int reInit(int attempt) override;

  std::string step_id;
  int dispatch_time = 0;
  int oldest_vn_version = -1;
  int accting_bits = 0;
  Status* step_status = nullptr;  // owned
  Rusage step_usage;              // cumulative usage of the step's processes
  Rusage starter_usage;           // cumulative usage of its starters
  int purge_command_port = -1;    // below 0: none
  int ack = -1;
  // Set when it carries the final status of a step that a shutdown waits
  // for: its end lowers that count.
  bool decrement_count_needed = false;

  static constexpr const char* kPrefix = "STATUS_SEND";

 protected:
  ~SendStatusOutboundTransaction() override;

 private:
  bool usageWanted() const;
  bool txStepId();
  bool txDispatchTime();
  bool txStatus();
  bool txCumulativeUsages();
  bool txEndOfRecord();
  bool rxAck();
};

}  // namespace startd
