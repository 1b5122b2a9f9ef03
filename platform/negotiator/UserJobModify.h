// UserJobModify: a user's request to change queued or running steps (35),
// served by the central manager, and the order it passes on to the
// job-queue daemon that owns the steps.
// Input:  35 (JobModifyCmd): one VnModifyParms (operation codes, their
//         values, the job and step ids).  From this cluster's inbound
//         job-queue daemon, for a user of another cluster, it carries relay
//         fields and this cluster's stamp.
// Action: the requester is the connection's user, or, for a relayed
//         request, the user it was mapped to once the relay checks (a daemon
//         of this cluster, a good stamp, a user other than root; see
//         userjobs::relayedRequester).  Each id must name steps known here
//         whose owner is the requester, or the requester an administrator;
//         the steps of each job-queue daemon get one 35 with the codes and
//         values (the central manager's own flag bits cleared), which that
//         daemon applies and stores.  Answer: 0 when every id was ordered;
//         otherwise 1, then one record of the result codes per id
//         (userjobs: 0 ordered, 1 not known, 2 not allowed), a list of
//         messages, and a second (empty) list of messages.
// Caveat: the job-queue daemon does not answer a modify; the answer says it
//         was ordered, not applied.
#pragma once

#include <string>

#include "lib/trans/OutboundTransAction.h"
#include "platform/negotiator/NegotiatorInbound.h"

class VnModifyParms;

class UserModifyInbound : public NegotiatorInbound {
 public:
  UserModifyInbound(VnStream* s, Machine* m) : NegotiatorInbound(s, m) {}
  void do_command() override;
};

// The modify order (35) of some steps to their job-queue daemon: the
// parameters, one record; the daemon sends no answer.
class ModifyOrderOutboundTransaction : public OutboundTransAction {
 public:
  explicit ModifyOrderOutboundTransaction(VnModifyParms* parms);  // takes a reference
  void do_command() override;
  int reInit(int attempt) override;
  void set_thread_control() override;

 protected:
  ~ModifyOrderOutboundTransaction() override;

 private:
  VnModifyParms* parms_;
};
