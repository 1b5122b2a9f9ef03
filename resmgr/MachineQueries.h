// MachineQueries: the users' questions about the cluster's machines and
// configuration, and a job-queue daemon's question for the node daemons'
// versions.
// Input:  32 QueryMachines and 230 QueryMachineGroup (query parameters:
//         QUERY_ALL, or QUERY_HOST with host names, machine-group names or
//         "others"), 207 QueryRegions and 18 QueryClusters (parameters),
//         223 QueryRegisteredHosts and 234 QueryMachineVersion (empty).
// Action: the queries answer on their stream with the selected objects and
//         the ending integer; 223 with one list of host names; 234 with a
//         forward (228) of the up node daemons' versions to the asking
//         job-queue daemon, nothing on its own stream.
// Caveat: every machine is tested and written under its own read lock,
//         one at a time; groups beginning with '+' are never shown by name.
//         The selections and answers are QueryAnswers', shared with the
//         central manager's answer to a relayed query.
#pragma once

#include "lib/model/MachineRouter.h"
#include "resmgr/ResMgrReports.h"
#include "resmgr/UserCommand.h"

namespace resmgr {

class QueryMachines : public UserCommand {
 public:
  QueryMachines(VnStream* s, Machine* m) : UserCommand(s, m) {}
  void do_command() override;
  // Whether the answer writes `e` (its flags and the machine's state).
  bool writes(Element* e);

 private:
  MachineRouter mrouter;
};

class QueryMachineGroup : public UserCommand {
 public:
  QueryMachineGroup(VnStream* s, Machine* m) : UserCommand(s, m) {}
  void do_command() override;

 private:
  MachineRouter mrouter;
};

class QueryRegions : public UserCommand {
 public:
  QueryRegions(VnStream* s, Machine* m) : UserCommand(s, m) {}
  void do_command() override;
};

class QueryClusters : public UserCommand {
 public:
  QueryClusters(VnStream* s, Machine* m) : UserCommand(s, m) {}
  void do_command() override;
};

class QueryRegisteredHostsInboundTransaction : public InboundColTransAction {
 public:
  QueryRegisteredHostsInboundTransaction(VnStream* s, Machine* m) : InboundColTransAction(s, m, AnyConfigured) {}
  void do_command() override;
};

class QueryMachineVersionCommand : public ResMgrInbound {
 public:
  QueryMachineVersionCommand(VnStream* s, Machine* m) : ResMgrInbound(s, m) {}
  void do_command() override;
};

}  // namespace resmgr
