// ClusterFailure: an administrator's word that another cluster of the
// multicluster is down or back, passed to this cluster's job-queue daemons
// (a reset from another cluster's daemon is the scale-across book's).
// Input:  ClusterFailure (187) from an administrator (or the daemon user
//         here): the failed cluster's name and the step ids to vacate;
//         RefetchJobs (116) from the same: the conditional flag (0 or 1)
//         and, when 1, the names of the clusters that are back.
// Action: 187 and 116 are answered 1 once read, then sent on as they came
//         (central manager to job-queue daemon) to every job-queue daemon
//         that has reported its machine (19) since this process started, at
//         its SCHEDD_STREAM_PORT; each daemon's int answer is logged.
// Caveat: a record that cannot be read (bounded as the job-queue daemon
//         bounds it) is logged and not answered; an order that cannot be
//         delivered is tried four times, then given up (logged).
#pragma once

#include <string>

#include "lib/model/Vector.h"
#include "lib/trans/InboundTransAction.h"
#include "lib/trans/OutboundTransAction.h"

class ClusterOrderInbound : public InboundTransAction {
 public:
  ClusterOrderInbound(VnStream* s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;
};

// 187 (a cluster's name and step ids) or 116 (the conditional flag and,
// when 1, cluster names) to one job-queue daemon.
class ClusterOrderOutboundTransaction : public OutboundTransAction {
 public:
  ClusterOrderOutboundTransaction(int command, const std::string& cluster, int conditional,
                                  const Vector<string>& names);

  void set_thread_control() override;
  void do_command() override;
  int reInit(int attempt) override;

 protected:
  ~ClusterOrderOutboundTransaction() override = default;

 private:
  std::string cluster_;
  int conditional_;
  Vector<string> names_;
};
