// ForwardStartdInfoInboundTransaction (228) and
// QueryMachineVersionOutboundTransaction (234): the protocol versions of
// node daemons, asked of and answered by the resource manager.
// Input:  228: a vector of machine host names and a vector of protocol
//         versions, the i-th version being the i-th machine's.
//         234: an empty record to the resource manager, no reply.
// Action: 228 sets each listed machine's version (under its lock and its
//         protocol lock); when any changed, it wakes the starts waiting for
//         versions (VxDaemon::startd_upd_cond); in every case it ends the
//         outstanding query (VxDaemon::is_query_on_way).  Both give up the
//         global control lock at once, so they run beside a start that
//         waits holding it.
// Caveat: 228 with vectors of different lengths changes nothing (the
//         versions could not be matched to their machines); an empty list
//         leaves the outstanding query as it was.
#pragma once

#include "lib/trans/InboundTransAction.h"
#include "lib/trans/OutboundTransAction.h"

namespace schedd {

class ForwardStartdInfoInboundTransaction : public InboundTransAction {
 public:
  ForwardStartdInfoInboundTransaction(VnStream* s, Machine* m) : InboundTransAction(s, m) {}
  void set_thread_control() override;
  void do_command() override;

 protected:
  ~ForwardStartdInfoInboundTransaction() override = default;
};

class QueryMachineVersionOutboundTransaction : public OutboundTransAction {
 public:
  QueryMachineVersionOutboundTransaction();
  void set_thread_control() override;
  void do_command() override;

 protected:
  ~QueryMachineVersionOutboundTransaction() override = default;
};

}  // namespace schedd
