// StartdPreempt: stopping a step in place and resuming it (its freezer group
// frozen and thawed), the preempt (95) and resume (96) commands of the
// job-queue daemon, and the matching orders to the step's starter.
// Input:  the step id of a command; a step of the starter table.
// Action: JobPreemptCommand stops the step (StartdStep::preempt) and tells
//         its starter with a preempt order; JobResumeCommand resumes it
//         (StartdStep::unpreempt) and tells the starter, or vacates the step
//         when it cannot be resumed.  Neither command is answered.
// Caveat: the commands are taken only from the cluster's daemon user, like
//         the other job commands; the orders are retried at most three times.
#pragma once

#include <string>

#include "startd/jobcontrol/StartdJobCommands.h"
#include "startd/starters/StarterTransactions.h"

namespace startd {

class JobPreemptCommand : public ScheddJobCommand {
 public:
  JobPreemptCommand(VnStream* s, Machine* m) : ScheddJobCommand(s, m) {}
  void do_command() override;
  std::string step_id;

 protected:
  ~JobPreemptCommand() override = default;
};

class JobResumeCommand : public ScheddJobCommand {
 public:
  JobResumeCommand(VnStream* s, Machine* m) : ScheddJobCommand(s, m) {}
  void do_command() override;
  std::string step_id;

 protected:
  ~JobResumeCommand() override = default;
};

class PreemptOutboundTransaction : public StartdOutboundTransaction {
 public:
  explicit PreemptOutboundTransaction(StartdStep* s);
  void do_command() override;
  int reInit(int attempt) override;
  int _retries_left = 3;
  int adapter_preemptable = 0;

 protected:
  ~PreemptOutboundTransaction() override = default;
};

class UnpreemptOutboundTransaction : public StartdOutboundTransaction {
 public:
  explicit UnpreemptOutboundTransaction(StartdStep* s);
  void do_command() override;
  int reInit(int attempt) override;
  int _retries_left = 3;

 protected:
  ~UnpreemptOutboundTransaction() override = default;
};

}  // namespace startd
