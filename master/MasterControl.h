// MasterControl: the administrators' control request (71), the orders the
// master passes on to the daemons of its machine, and a daemon's report
// that it cannot write the save-log directory (121).
// Input:  71: one routed CtlParms (control type, user, strings), from any
//         user; only the connection's authenticated user counts, checked
//         against the cluster's administrator list (a name in the request
//         counts for nothing).  121: an empty record from a daemon of this
//         machine.
// Action: 71 answers 0 (accepted), -1 (not an administrator) or -2 (a
//         control type the master does not carry out), logs "Got <WORD>
//         command from ..." and runs the action: shutdown, recycle,
//         reconfiguration on threads of their own, or orders queued to the
//         local daemons (drain, resume, flush, suspend, capture, class drain
//         and resume, the log, save-log and accounting switches, dumps).
//         121 mails the administrators once per reconfiguration.
// Caveat: the order operations only queue (under daemon_list_lock held for
//         reading); the orders run on the queues' threads.  Empty and
//         parameter orders are tried at most three times; a switch four
//         times; a dump once.
#pragma once

#include <vector>

#include "lib/trans/InboundTransAction.h"
#include "lib/trans/OutboundTransAction.h"

class CtlParms;

namespace master {

// What a control request does.
enum class ControlAction {
  Unknown, Shutdown, Recycle, Reconfig, DrainStartd, DrainSchedd, DrainClass, Flush, Suspend, ResumeStartd,
  ResumeSchedd, ResumeClass, Capture, Dumplogs, Dumplocks
};

struct ControlRow {
  const char* word;  // the word of "Got <WORD> command from ..."; "unknown" when none
  ControlAction action;
};

// The row of control type `type` (any int; unknown types give Unknown).
ControlRow controlRow(int type);

// The daemon slots (Master::daemon_index) a drain or resume with `to_whom`
// reaches, in order: the node daemon for 4 and 5, the job-queue daemon for
// 1 and 5.
std::vector<int> drainRecipients(int to_whom);

// The answer to an accepted request whose type the master does not carry
// out: the request is not reported as done.
constexpr int kControlUnknownAck = -2;

// 71.
class ControlCommand : public InboundTransAction {
 public:
  ControlCommand(VnStream* s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;

 protected:
  ~ControlCommand() override = default;
};

// 121.
class DisableSavelogCommandIn : public InboundTransAction {
 public:
  DisableSavelogCommandIn(VnStream* s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;

 protected:
  ~DisableSavelogCommandIn() override = default;
};

// 169: whether the machine runs a node daemon and a job-queue daemon, to
// the central manager; no answer.  Retried as the queue retries.
class SendCMDaemonsRunsHereOutboundTransaction : public OutboundTransAction {
 public:
  SendCMDaemonsRunsHereOutboundTransaction(int startd, int schedd);
  void do_command() override;
  int startd_runs, schedd_runs;

 protected:
  ~SendCMDaemonsRunsHereOutboundTransaction() override = default;
};

// 45, 46, 47, 48, 170, 229: an empty record.  `attempts` bounds the tries.
class EmptyOrder : public OutboundTransAction {
 public:
  EmptyOrder(int command, int attempts);
  void do_command() override;
  int reInit(int attempt) override;
  int retries_left;

 protected:
  ~EmptyOrder() override = default;
};

// 61, 85, 86: the control parameters as received (a reference is held).
class ParmsOrder : public OutboundTransAction {
 public:
  ParmsOrder(int command, CtlParms* parms);
  void do_command() override;
  int reInit(int attempt) override;
  CtlParms* ctlparms;
  int retries_left = 2;

 protected:
  ~ParmsOrder() override;
};

// 111, 112, 113, 145: an integer element, 1 on and 0 off; one int answer.
class BinaryControlCommand : public OutboundTransAction {
 public:
  BinaryControlCommand(int command, int on_off);
  void do_command() override;
  int reInit(int attempt) override;
  int _on_off;
  int retries_left = 3;

 protected:
  ~BinaryControlCommand() override = default;
};

}  // namespace master
