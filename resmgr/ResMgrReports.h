// ResMgrReports: what the daemons of the cluster report to the resource
// manager, and their notices.
// Input:  20 StartdInfo (a node daemon's machine report: one datum holding
//         its group instance, when it has one, and its machine's changed
//         values), 120 SendAllAdapters (one datum: the machine with its full
//         adapter list), 19 ScheddInfo (one datum: the job-queue daemon's
//         machine), 27 StartdShutdown, 24 ScheddShutdown (empty records),
//         14 GetActiveSchedds (empty record; answered with the active
//         job-queue daemons' names and the ending integer).
// Action: a report is copied off the connection and applied by a local
//         transaction on the reporting machine's local queue, so one
//         machine's reports are applied one at a time and in order; a node
//         daemon's report asks for a forward to the central manager.
// Caveat: the sender is the authenticated peer (the rows' rules):
//         node-daemon reports and notices only from the daemon user on the
//         configuration's node-daemon machines, job-queue daemon reports and
//         notices only from the daemon user on its job-queue daemon hosts.  A local
//         transaction runs once (never retried); it owns its buffer.
#pragma once

#include <memory>

#include "lib/net/datum.h"
#include "lib/trans/OutboundTransAction.h"
#include "resmgr/ResMgrCommands.h"
#include "resmgr/UserCommand.h"

namespace resmgr {

class ResMgrMachine;

// Base of the inbound transactions from daemons: their start marks the
// sender as reported.
class InboundColTransAction : public ResMgrInbound {
 public:
  enum Sender { AnyConfigured, ScheddHost, RegionMgrHost };
  InboundColTransAction(VnStream* s, Machine* m, Sender who) : ResMgrInbound(s, m), who_(who) {}
  void senderRefused() override;
  void log_trans_start() override;

 private:
  Sender who_;
};

// The three reports: read the buffer, queue its local application.
class ReportInboundTransaction : public InboundColTransAction {
 public:
  ReportInboundTransaction(VnStream* s, Machine* m, Sender who) : InboundColTransAction(s, m, who) {}
  void do_command() override;
};
class StartdInfoInboundTransaction : public ReportInboundTransaction {
 public:
  StartdInfoInboundTransaction(VnStream* s, Machine* m) : ReportInboundTransaction(s, m, AnyConfigured) {}
};
class SendAllAdaptersInboundTransaction : public ReportInboundTransaction {
 public:
  SendAllAdaptersInboundTransaction(VnStream* s, Machine* m) : ReportInboundTransaction(s, m, AnyConfigured) {}
};
class ScheddInfoInboundTransaction : public ReportInboundTransaction {
 public:
  ScheddInfoInboundTransaction(VnStream* s, Machine* m) : ReportInboundTransaction(s, m, ScheddHost) {}
};

class StartdShutdownCommand : public InboundColTransAction {
 public:
  StartdShutdownCommand(VnStream* s, Machine* m) : InboundColTransAction(s, m, AnyConfigured) {}
  void do_command() override;
};

class ScheddShutdownCommand : public InboundColTransAction {
 public:
  ScheddShutdownCommand(VnStream* s, Machine* m) : InboundColTransAction(s, m, ScheddHost) {}
  void do_command() override;
};

class GetActiveScheddsInboundTransaction : public UserCommand {
 public:
  GetActiveScheddsInboundTransaction(VnStream* s, Machine* m) : UserCommand(s, m) {}
  int commandFilter() override;
  void do_command() override;
};

// A report's application on the machine's local queue (20, 120, 19) or a
// node daemon's shutdown (27, without a buffer).
class ReportLocalTransaction : public OutboundTransAction {
 public:
  ReportLocalTransaction(int command, ResMgrMachine* m, std::unique_ptr<datum> data);
  void set_thread_control() override;
  void do_command() override;
  int reInit(int attempt) override;

 protected:
  ~ReportLocalTransaction() override;

 private:
  static bool simulatorMode();
  void applyToGroup(int sender);
  ResMgrMachine* machine_;
  std::unique_ptr<datum> data_;
};

}  // namespace resmgr
