// ResMgrCommands: the resource manager's command table and the
// transactions of its job key ranges and scheduler registrations.
// Input:  connections on the resource manager's stream port (through
//         CommandDriver), with the authenticated peer of each.
// Action: 22 ScheddReset: a job-queue daemon asks for its job key range:
//            answered with one int (the range start), then the daemon counts
//            as up and is sent the registrations (210);
//         202 RegisterScheduler: an administrator registers or unregisters
//            an external scheduler; answered with one int (0 done, 1 user not
//            valid here, 2 not an administrator, 3 unregister of an unknown
//            id, -1 the registration could not be stored); every connected
//            job-queue daemon then learns of the change (210);
//         210 (outbound) the list of registrations and the action (0
//            replace, 1 add, 2 remove) to a job-queue daemon;
//         67, 235, 156: see their classes below.
// Caveat: every command's row (ResMgrCommands.def) checks its sender
//         against the authenticated peer: 22 only from the daemon user of a
//         configured job-queue daemon host; 202's user must be the
//         connection's authenticated user.  The
//         transactions run without the global control lock.
#pragma once

#include "lib/trans/InboundTransAction.h"
#include "lib/trans/OutboundTransAction.h"
#include "lib/model/ContextList.h"
#include "resmgr/SchedulerRegistration.h"

class CommandTable;
class ContextFactory;

namespace resmgr {

namespace resmgrcmd {
void fillCommandTable(CommandTable& table);
void registerEventFactories(ContextFactory* f);
}  // namespace resmgrcmd

// Base of the resource manager's inbound transactions: they run beside each
// other, each under the locks of its own data.
class ResMgrInbound : public InboundTransAction {
 public:
  ResMgrInbound(VnStream* s, Machine* m) : InboundTransAction(s, m) {}
  void set_thread_control() override;
};

class ScheddResetCommand : public ResMgrInbound {
 public:
  ScheddResetCommand(VnStream* s, Machine* m) : ResMgrInbound(s, m) {}
  void senderRefused() override;
  void do_command() override;
};

class RmRegistrationInboundTransaction : public VnUserCommand {
 public:
  // The answer when the registration could not be stored.
  static constexpr int kNotStored = -1;
  RmRegistrationInboundTransaction(VnStream* s, Machine* m) : VnUserCommand(s, m) {}
  void set_thread_control() override;
  void do_command() override;
};

// 67 CMnotifyResd: the local master names the new central manager (one
// string); the forwards go to it from then on.  No answer.
class CMnotifyCommand : public ResMgrInbound {
 public:
  CMnotifyCommand(VnStream* s, Machine* m) : ResMgrInbound(s, m) {}
  void do_command() override;
  string central_manager;
};

// 235 JobEligible: a job-queue daemon's step has a new eligibility time
// (the step id, then one int); the cached step takes it.  No answer.
class JobEligibleInboundTransaction : public ResMgrInbound {
 public:
  JobEligibleInboundTransaction(VnStream* s, Machine* m) : ResMgrInbound(s, m) {}
  void do_command() override;
};

// 156 MoveSpoolJobs: may a job move from one job-queue daemon's spool to
// another's?  Three strings (the job id, the old and the new daemon's
// host); one int answers: 1 yes, 2 the job is not cached, 3 the new host is
// unknown, 4 the old daemon is known and not fenced, 5 the new daemon is
// fenced.
class MoveSpoolJobsInboundTransaction : public ResMgrInbound {
 public:
  MoveSpoolJobsInboundTransaction(VnStream* s, Machine* m) : ResMgrInbound(s, m) {}
  void do_command() override;
};

class SchedulerRegistrationOutboundTransaction : public OutboundTransAction {
 public:
  static constexpr int kMaxTries = 3;
  SchedulerRegistrationOutboundTransaction();
  void addSchedulerRegistration(SchedulerRegistration* r);
  void set_thread_control() override;
  void do_command() override;
  int reInit(int attempt) override;

  int _scheduler_registration_action = 0;
  ContextList<SchedulerRegistration> _scheduler_registrations;

 protected:
  ~SchedulerRegistrationOutboundTransaction() override;
};

}  // namespace resmgr
