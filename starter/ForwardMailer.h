// ForwardMailer: the starter's mail for the owner of a job that came from
// another cluster.  The mail goes to the job's job-queue daemon (149
// ForwardMailCmd), which passes it on to the job-queue daemons of the
// cluster the job was submitted in, where it is delivered.
// Input:  the job's job-queue daemon host and its submitting cluster;
//         initialize(recipient, host, subject), append_line, send() as for
//         every mailer.
// Action: send() refuses a recipient, host or subject that holds a carriage
//         return or a line feed (a single line end closing the subject
//         aside), logged; else it sends the five texts (cluster, user,
//         submit host, subject, message) to the daemon's stream port and
//         reads its acknowledgement, with at most three retries.  0 once
//         the daemon took the mail.
// Caveat: the recipient, host and subject travel as given: the daemon that
//         delivers the mail checks them once more.  send() waits for the
//         daemon (every read bounded by 30 s).
#pragma once

#include <string>

#include "lib/process/ClusterMailer.h"
#include "starter/ScheddRequests.h"

namespace starter {

// 149: one mail, handed to the job's job-queue daemon.
class ForwardMailOutboundTransaction : public ScheddRequest {
 public:
  ForwardMailOutboundTransaction(std::string step_id, std::string cluster, std::string user, std::string host,
                                 std::string subject, std::string message);
  void do_command() override;
  std::string cluster, user, submit_host, subject, message;

 protected:
  ~ForwardMailOutboundTransaction() override = default;
};

class ForwardMailer : public ClusterMailer {
 public:
  // `step_id` names the step in the log.
  ForwardMailer(std::string schedd_host, std::string cluster, std::string step_id);
  int send() override;
  const std::string& scheddHost() const { return schedd_host_; }

 private:
  std::string schedd_host_, step_id_;
};

}  // namespace starter
