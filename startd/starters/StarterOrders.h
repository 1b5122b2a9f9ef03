// StarterOrders: the node daemon's orders to a running step's starter over
// the starter's Unix socket: SignalJob (219, a signal or a kill or vacate
// order), CompleteJob (89) and InitiateExec (64).
// Input:  the step (or its id) and the order's values.
// Action: each writes one record; SignalJob is retried at most three times,
//         a CompleteJob that cannot be delivered kills the step abnormally
//         and an InitiateExec that cannot be delivered vacates it.
// Caveat: the queue of the step's starter owns every order once queued.
#pragma once

#include <string>

#include "lib/trans/OutboundTransAction.h"
#include "startd/starters/StarterTransactions.h"

namespace startd {

class SignalJobOutboundTransaction : public OutboundTransAction {
 public:
  // With `signal` the signal is sent before the order (signal_flag 1).
  SignalJobOutboundTransaction(const int* signal, const std::string& step_id, int command, int kill_OK);
  void do_command() override;
  int reInit(int attempt) override;

  int _retries_left = 3;
  int signal_to_starter = 0;
  std::string step_id;
  int command = 0;
  int kill_OK = 0;
  int signal_flag = 0;

 protected:
  ~SignalJobOutboundTransaction() override = default;
};

class CompleteJobOutboundTransaction : public StartdOutboundTransaction {
 public:
  explicit CompleteJobOutboundTransaction(StartdStep* s);
  void do_command() override;
  int reInit(int attempt) override;

 protected:
  ~CompleteJobOutboundTransaction() override = default;
};

// The step's job has a new job-queue daemon (a spool move): its host, one
// record; the starter answers one int.  Given up on after one failure.
class MoveSpoolJobsOutboundTransaction : public StartdOutboundTransaction {
 public:
  MoveSpoolJobsOutboundTransaction(StartdStep* s, const std::string& host);
  void do_command() override;
  int reInit(int attempt) override;

  std::string schedd_host;

 protected:
  ~MoveSpoolJobsOutboundTransaction() override = default;
};

class InitiateExecOutboundTransaction : public StartdOutboundTransaction {
 public:
  explicit InitiateExecOutboundTransaction(StartdStep* s);
  void do_command() override;
  int reInit(int attempt) override;

 protected:
  ~InitiateExecOutboundTransaction() override = default;
};

}  // namespace startd
