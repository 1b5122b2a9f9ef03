// FullJobRequest: the starter's request for the whole job of its step
// (SendJobStep, 88) from the job-queue daemon, as the machine that runs a
// parallel step's master task needs it: the node daemon gives each starter
// only its own machine's part.
// Input:  the step id; the daemon's answer (1, then the job; 0: refused).
// Action: sends the step id, reads the answer and the job, and keeps the job
//         only when its first step is the one asked for; acknowledges it.
// Caveat: a refusal or another step is final (not asked again).
#pragma once

#include <string>

#include "starter/ScheddRequests.h"

class Job;

namespace starter {

class GetFullJobOutboundTransaction : public ScheddRequest {
 public:
  explicit GetFullJobOutboundTransaction(std::string step_id);
  void do_command() override;
  Job* job = nullptr;  // the decoded job (one reference), the transaction's

 protected:
  ~GetFullJobOutboundTransaction() override;
};

}  // namespace starter
