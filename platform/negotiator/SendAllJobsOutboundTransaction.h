// SendAllJobsOutboundTransaction: asks a job-queue daemon that reset
// itself for all its jobs again (command 25).
// Input:  the matcher, the daemon's host (where the answer's jobs belong).
// Action: sends an empty record, then reads the jobs (routed objects) up
//         to the integer element that ends the list (the number of jobs);
//         the jobs go to the matcher (idle steps queued, steps under way
//         holding their machines) and the daemon matches again.
// Caveat: an answer that cannot be read takes nothing in and is asked
//         again, at most three more times.  The wait for the answer holds
//         no control lock: the daemon first delivers what it has queued for
//         this central manager (announcements), which must be served
//         meanwhile; the control lock is taken for the matcher's work only.
#pragma once

#include <string>

#include "lib/trans/OutboundTransAction.h"

class SendAllJobsOutboundTransaction : public OutboundTransAction {
 public:
  explicit SendAllJobsOutboundTransaction(const std::string& schedd_host);

  void set_thread_control() override;
  void do_command() override;
  int reInit(int attempt) override;

 protected:
  ~SendAllJobsOutboundTransaction() override;

 private:
  std::string host_;
};
