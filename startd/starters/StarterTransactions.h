// StarterTransactions: the node daemon's side of its exchanges with a
// step's starter over the starter's Unix socket <comm>/.<pid>_startd_sun,
// and the starter's requests to the node daemon.
// Input:  outbound: a step of the starter table (its job is referenced while
//         the transaction lives); inbound: records from a starter on the
//         daemon's Unix or TCP stream socket.
// Action: JobStep (128) hands a prestarted starter its step (level, job);
//         RejectJob (237) tells a running starter to reject its step;
//         SendJobStep (88) answers a starter's request for its step;
//         AvailableStarter (129) moves a prestarted starter to the pool of
//         ready ones; JobStatus (63) takes a starter's status of its step.
// Caveat: requests from starters are taken only from root or the
//         administrator on this machine (the starter's own identity), so a
//         job's user cannot report or fetch a step in the starter's name.
//         Outbound retry budgets: 128 and 237 three retries (four attempts),
//         none while the daemon shuts down.
#pragma once

#include <string>

#include "lib/trans/OutboundTransAction.h"
#include "startd/core/InboundStartd.h"

class Job;

namespace startd {

class StartdStep;

// Base of the node daemon's transactions about one step to its starter.
class StartdOutboundTransaction : public OutboundTransAction {
 public:
  StartdOutboundTransaction(int command, StartdStep* s);
  StartdStep* step;

 protected:
  ~StartdOutboundTransaction() override;
};

class JobStepOutboundTransaction : public StartdOutboundTransaction {
 public:
  explicit JobStepOutboundTransaction(StartdStep* s);
  // Runs without the control lock: it holds the step's lock across the
  // exchange, and a stream that waits lends the control lock and takes it
  // back (the served transactions take the control lock, then the step's).
  void set_thread_control() override;
  void do_command() override;
  int reInit(int attempt) override;
};

class RejectJobOutboundTransaction : public StartdOutboundTransaction {
 public:
  RejectJobOutboundTransaction(StartdStep* s, const std::string& errmsg);
  void do_command() override;
  int reInit(int attempt) override;
  std::string _errmsg;
  int ack = 0;
};

// The inbound requests of a starter; each checks the peer first.
class StarterRequest : public InboundStartd {
 public:
  StarterRequest(VnStream* s, Machine* m) : InboundStartd(s, m) {}

 protected:
  ~StarterRequest() override = default;
  // Root or the administrator on this machine; logs and answers false
  // otherwise.
  bool fromStarter(const char* what);
};

class StatusUpdateInboundTransaction : public StarterRequest {
 public:
  StatusUpdateInboundTransaction(VnStream* s, Machine* m) : StarterRequest(s, m) {}
  // The status transaction is served while the daemon shuts down.
  int commandFilter() override { return 0; }
  void do_command() override;
  int ack = -1;

 protected:
  ~StatusUpdateInboundTransaction() override = default;
};

class SendJobStepInboundTransaction : public StarterRequest {
 public:
  SendJobStepInboundTransaction(VnStream* s, Machine* m) : StarterRequest(s, m) {}
  void do_command() override;

 protected:
  ~SendJobStepInboundTransaction() override = default;
};

class AvailableStarterInboundTransaction : public StarterRequest {
 public:
  AvailableStarterInboundTransaction(VnStream* s, Machine* m) : StarterRequest(s, m) {}
  void do_command() override;

 protected:
  ~AvailableStarterInboundTransaction() override = default;
};

}  // namespace startd
