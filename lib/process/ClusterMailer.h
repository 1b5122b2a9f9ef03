// ClusterMailer: a mail for a user in another cluster of the multicluster,
// handed on to be delivered there.
// Input:  the target cluster; initialize(recipient, host, subject) and
//         append_line as for every mailer.
// Action: keeps the recipient, host and subject as given (they travel to
//         the other cluster, whose daemon checks them once more and
//         delivers the mail); headerFault() says whether they may go into
//         mail headers.  The subclass's send() hands the mail on.
// Caveat: the recipient line is not split or checked here.
#pragma once

#include <string>
#include <utility>

#include "lib/process/Mailer.h"

class ClusterMailer : public Mailer {
 public:
  explicit ClusterMailer(std::string cluster) : cluster_(std::move(cluster)) {}
  void initialize(const char* to, const char* host, const char* subject) override;
  const std::string& cluster() const { return cluster_; }
  const std::string& toLine() const { return to_line_; }
  const std::string& host() const { return host_; }

 protected:
  std::string cluster_;
  std::string to_line_, host_;
};
