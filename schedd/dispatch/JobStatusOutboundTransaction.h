// JobStatusOutboundTransaction, CMCompletionOutboundTransaction,
// CMRejectOutboundTransaction: the reports of a step's new state to a
// central manager (started, running, resumed, preempted, vacated, removed,
// rejected, completed; the command number says which).
// Input:  built from the step wrapper (step id, dispatch time and the
//         hold-and-vacate flag copied at once) or from a bare step id
//         (dispatch time 0), with the command number; a completion also
//         carries the completion code, a rejection the rejecting machine.
// Action: one record: step id, dispatch time (32-bit), then the class's own
//         field (the hold-and-vacate flag only for 12 to a peer above
//         version 201; the machine name; the completion code), end of
//         record; then one acknowledgement record, whose value is not looked
//         at.  The reports that wait in the queue go out one after another
//         before their acknowledgements are read (pipelined).  Every failure is logged with "Will retry." and the queue sends
//         the whole record again on a new connection, without limit.
// Caveat: the report keeps no reference to the step and is not listed with
//         it, so it stays valid after the step is gone and cancelling a
//         step's transactions never cancels its reports.
#pragma once

#include "lib/trans/OutboundTransAction.h"
#include "lib/util/String.h"

namespace schedd {

class ScheddStep;

class JobStatusOutboundTransaction : public OutboundTransAction {
 public:
  JobStatusOutboundTransaction(ScheddStep* ss, int command);
  JobStatusOutboundTransaction(string& stepId, int command);
  // A request and its acknowledgement: it shares the queue's connection.
  bool sharesConnection() const override { return true; }
  // The report goes out whole before its acknowledgement is read: the
  // queue sends the reports that wait one after another.
  bool splitsExchange() const override { return true; }
  void sendRequest() override;
  void readAnswer() override;
  void do_command() override;

  string sid;
  int hold_and_vacate = 0;
  long long dispatch_time = 0;

 protected:
  ~JobStatusOutboundTransaction() override;
  // The log prefix of the class ("JobStatusOutTx:").
  virtual const char* prefix() const { return "JobStatusOutTx:"; }
  // Sends the class's own field after the dispatch time; 0 on failure
  // (logged by the class).
  virtual int sendOwnField();
};

class CMCompletionOutboundTransaction : public JobStatusOutboundTransaction {
 public:
  // `completion` is set by the caller after construction.
  CMCompletionOutboundTransaction(ScheddStep* ss, int command)
      : JobStatusOutboundTransaction(ss, command) {}
  int completion = 0;

 protected:
  ~CMCompletionOutboundTransaction() override;
  const char* prefix() const override { return "CMCompletionOutTx:"; }
  int sendOwnField() override;
};

class CMRejectOutboundTransaction : public JobStatusOutboundTransaction {
 public:
  CMRejectOutboundTransaction(ScheddStep* ss, int command, string& rejectMach);
  string rejectMach;

 protected:
  ~CMRejectOutboundTransaction() override;
  const char* prefix() const override { return "CMRejectOutTx:"; }
  int sendOwnField() override;
};

}  // namespace schedd
