// ScheddQueryTransactions: the requests that read the daemon's jobs and
// history files.
// Input:  QueryJobs (31) from the job query command and user-interface
//         processes, SendAllJobs (25) from the central manager and
//         RemoteSendAllJobs (181) from another configured cluster's
//         daemons, GetHistory (49)
//         from the accounting merge command.
// Action: QueryInboundTransaction decodes the query parameters, checks the
//         sender, chooses the daemon's walk by the query flags and filters
//         the steps routed (a query by step id carries only those steps);
//         every refusal answers the ending integer alone.
//         SendAllJobsInboundTransaction sends the jobs of the built-in
//         scheduler (to another cluster: its scale-across jobs, each with
//         only that cluster's machines) and closes with their number as an
//         integer element.
//         GetHistoryInboundTransaction sends a history file and empties it
//         once the collector has acknowledged it.
// Caveat: the sender of a query is the user the connection proved; the
//         history files go only to administrators.
#pragma once

#include <vector>

#include "lib/util/String.h"
#include "schedd/core/PendingInboundTransactions.h"

class QueryParms;

namespace schedd {

class QueryInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  int enableRoute(Element* e) override;
  void do_command() override;
  int validateFailure() override;

  std::vector<string> stepid_list;
  QueryParms* qu_parms = nullptr;

 protected:
  ~QueryInboundTransaction() override;
};

class SendAllJobsInboundTransaction : public ScheddSendAllJobsInbound {
 public:
  using ScheddSendAllJobsInbound::ScheddSendAllJobsInbound;
  // For another cluster (181) a machine travels only when _target names
  // it; everything else, and everything for this cluster's own central
  // manager (25), travels.
  int enableRoute(Element* e) override;
  bool filtersSetMembers() const override { return true; }
  void do_command() override;
  void log_trans_start() override;

  // The asking cluster's machines of the job being sent (181).
  std::vector<string> _target;
  bool remote = false;
};

class GetHistoryInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
  int validateFailure() override;
};

}  // namespace schedd
