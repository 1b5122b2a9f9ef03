// ScheddStatusInboundTransaction and its subclasses: the status and usage
// reports of the node daemons about the steps they run: 63 (a machine's
// status, StatusUpdateInboundTransaction), 158 (the statuses of a subtree
// of the step's node tree, HierarchicalStatusUpdateInboundTransaction), 60
// (a machine's usage, AcctUpdateInboundTransaction) and 160 (the usages of a
// subtree, HierarchicalAcctUpdateInboundTransaction).
// Input:  one request record from a node daemon: the step id, for 63 and
//         158 the dispatch time, one status or a list of machines with
//         their statuses (self-describing below protocol version 220, else
//         in the fast path), and, when the step ends with accounting on,
//         the rolled-up step and starter usages (see docs/wire.md).
// Action: answer 1 (accepted), 99 (accepted; send the number of networks in
//         the next record) or -1 (refused), and apply each status to the
//         stored status of its machine under the step's lock and hand it to
//         the state machine (VxDaemon::jobStatusCommand); an accepted status
//         within a window of reports is answered once what it changed is
//         stored (answerHeld), others before they are applied; usages go to the
//         wrapper's totals, the failure rollup cache or the machines' usage
//         records.
// Caveat: run without the global control lock.  Only node daemons (the
//         cluster's daemon user or root) are heard; a status changes only a
//         machine of the step, and a hierarchical report is taken only from
//         one of the step's machines.  A malformed record ends its own
//         transaction and nothing else.
#pragma once

#include "lib/trans/InboundTransAction.h"
#include "lib/model/Rusage.h"
#include "lib/model/Status.h"
#include "lib/model/AttributedSetX.h"
#include "lib/util/String.h"
#include "lib/model/Vector.h"

class Step;
class VnMachine;

namespace schedd {

class ScheddStep;

class ScheddStatusInboundTransaction : public InboundTransAction {
 public:
  ScheddStatusInboundTransaction(VnStream* s, Machine* m) : InboundTransAction(s, m) {}

  // Only node daemons report statuses and usages.
  int commandFilter() override;
  // These reports run beside everything else.
  void set_thread_control() override;

  // The peer is a node daemon: authenticated as root or as the cluster's
  // daemon user.
  static bool isNodeDaemon(const PeerIdentity& id);

  int routeStepId();
  int routeDispatchTime();
  int routeStatus(Status& st);
  int routeStatusList();
  int routeRollupUsages();
  int routeSkipRecord();
  int accumulateRollupUsages();

  // The sending machine as the daemon's machine object.
  VnMachine* sender();
  string senderName();
  // After an acknowledgement of 99: the node daemon's number of networks.
  // False when it could not be read.
  bool receiveNumberOfNetworks();
  // Carries the energy values of earlier dispatches into a terminal or
  // preempted report, then applies it to the stored status.
  static void applyStatus(Status* stored, Status& received);
  // The refused transitions (step state, stored status, received status):
  // a preempting step's machine that is already preempted cannot run again.
  static bool fsmInvalid(int step_state, int stored, int received);
  // A parallel step's master port goes out once its machines are ready.
  static void sendMasterPort(ScheddStep* ss);

  // Reports that came together on one connection (see AnswerWindow.h) are
  // answered together: an accepted report (answer 1, or 99 with the number
  // of networks read after it) within a window is applied at once, the stores it makes take their place in the spool's
  // order of writes (heldApply), and its answer waits (heldAnswer) until
  // they and those of every report before it are on disk; reports of other
  // connections that store meanwhile commit with them (one sync).  A window
  // whose stores cannot commit is not answered: the connection ends and
  // the node daemons send its reports again.  Any other answer goes after
  // those that wait (answer).
  bool answerHeld(int ack) const;
  void heldApply(bool on);
  void heldAnswer(int ack);
  bool answer(int ack);

  string sid;
  ScheddStep* ss = nullptr;
  Step* step = nullptr;
  AttributedSetX<VnMachine, Status> statusList;
  Status* status = nullptr;
  Element* elem = nullptr;
  long dispatch_time = 0;
  const char* msg_prefix = "";
  Rusage starterUsage;
  Rusage stepUsage;

 protected:
  ~ScheddStatusInboundTransaction() override;
};

class StatusUpdateInboundTransaction : public ScheddStatusInboundTransaction {
 public:
  using ScheddStatusInboundTransaction::ScheddStatusInboundTransaction;
  void do_command() override;

 protected:
  ~StatusUpdateInboundTransaction() override = default;
};

// Orders `machines` to remove `step` (161 down the node tree).
void scheddSendRemoveStep(const string& step, Vector<string>& machines, long dispatch_time);

class HierarchicalStatusUpdateInboundTransaction : public ScheddStatusInboundTransaction {
 public:
  using ScheddStatusInboundTransaction::ScheddStatusInboundTransaction;
  void do_command() override;
  // Orders the machines of the received list to remove a step this daemon
  // does not know (or not under that dispatch).
  void stepNotFound();

 protected:
  ~HierarchicalStatusUpdateInboundTransaction() override = default;
};

class AcctUpdateInboundTransaction : public ScheddStatusInboundTransaction {
 public:
  using ScheddStatusInboundTransaction::ScheddStatusInboundTransaction;
  void do_command() override;

 protected:
  ~AcctUpdateInboundTransaction() override = default;
};

class HierarchicalAcctUpdateInboundTransaction : public ScheddStatusInboundTransaction {
 public:
  using ScheddStatusInboundTransaction::ScheddStatusInboundTransaction;
  void do_command() override;

 protected:
  ~HierarchicalAcctUpdateInboundTransaction() override = default;
};

}  // namespace schedd
