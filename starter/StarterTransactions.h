// StarterTransactions: the starter's requests to its node daemon and the
// node daemon's orders that the starter serves without a job manager.
// Input:  outbound: built by the starter's start-up; inbound: records on
//         the starter's command socket.
// Action: SendJobStep (88) asks for the step and receives the level and the
//         job; AvailableStarter (129) announces a prestarted starter; Ping
//         (75) is answered 1; JobStep (128) takes the pushed step;
//         StarterStatus (63) reports the step's status on this machine;
//         Preempt (95) and Unpreempt (96) mark the step preempted and back.
// Caveat: a request's budget is three retries (four attempts) per route;
//         a spent budget on the Unix socket asks for the TCP route once
//         (RC_RETRY), a spent one there fails (RC_FAIL).  Every inbound
//         transaction runs under the starter's dispatch lock.
#pragma once

#include <string>

#include "lib/trans/InboundTransAction.h"
#include "lib/trans/OutboundTransAction.h"

class Job;
class Status;

namespace starter {

class StarterOutboundTransaction : public OutboundTransAction {
 public:
  StarterOutboundTransaction(int command, int retries);
  int reInit(int attempt) override;

 protected:
  ~StarterOutboundTransaction() override = default;
};

class SendJobStepOutboundTransaction : public StarterOutboundTransaction {
 public:
  explicit SendJobStepOutboundTransaction(const std::string& id);
  void do_command() override;
  Job* job = nullptr;  // the received job (one reference), the caller's
  std::string step_id;

 protected:
  ~SendJobStepOutboundTransaction() override;
};

class AvailableStarterOutboundTransaction : public StarterOutboundTransaction {
 public:
  AvailableStarterOutboundTransaction();
  void do_command() override;

 protected:
  ~AvailableStarterOutboundTransaction() override = default;
};

// UserTasksTerminated (117): the step's user tasks have ended (the step id
// to the node daemon; the answer is read and not examined).
class UserTasksTerminatedOutboundTransaction : public StarterOutboundTransaction {
 public:
  explicit UserTasksTerminatedOutboundTransaction(const std::string& id);
  void do_command() override;
  std::string step_id;

 protected:
  ~UserTasksTerminatedOutboundTransaction() override = default;
};

// StarterStatus (63): the step id and the step's status of this machine
// to the node daemon; the answer is read and not examined.
class StarterStatusOutboundTransaction : public StarterOutboundTransaction {
 public:
  StarterStatusOutboundTransaction(const std::string& id, const Status& st);
  void do_command() override;
  int reInit(int attempt) override;
  int ack = -1;
  std::string step_id;
  Status* status_copy;  // owned

 protected:
  ~StarterStatusOutboundTransaction() override;
};

class PingInboundTransaction : public InboundTransAction {
 public:
  PingInboundTransaction(VnStream* s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;

 protected:
  ~PingInboundTransaction() override = default;
};

class JobStepInboundTransaction : public InboundTransAction {
 public:
  JobStepInboundTransaction(VnStream* s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;

 protected:
  ~JobStepInboundTransaction() override = default;
};

// The node daemon's orders to the step (their rows take them only from the
// node daemon or the daemon user of the cluster: the signals go out as
// root).
class StartdOrderInbound : public InboundTransAction {
 public:
  StartdOrderInbound(VnStream* s, Machine* m) : InboundTransAction(s, m) {}

 protected:
  ~StartdOrderInbound() override = default;
};

// JobLimit (78): a limit of the step was exceeded (int limit type, the
// limit as an object); its values go into the step's variable of that
// resource and the job manager warns or ends the step.
class JobLimitInboundTransaction : public StartdOrderInbound {
 public:
  JobLimitInboundTransaction(VnStream* s, Machine* m) : StartdOrderInbound(s, m) {}
  void do_command() override;
  // Hands one limit's work to the job manager after the orders before it.
  static void queueLimitWork(int type);

 protected:
  ~JobLimitInboundTransaction() override = default;
};

// SendJob (88): the node daemon, restarted and unable to read the step's
// status file whole, asks for the step: the starter's job and its pid.
class SendJobInboundTransaction : public StartdOrderInbound {
 public:
  SendJobInboundTransaction(VnStream* s, Machine* m) : StartdOrderInbound(s, m) {}
  void do_command() override;

 protected:
  ~SendJobInboundTransaction() override = default;
};

// SignalJob (219): a signal to the step's children, or a vacate (56) or
// kill (53) order, with the signal first when signal_flag is 1.
class SignalJobInboundTransaction : public StartdOrderInbound {
 public:
  SignalJobInboundTransaction(VnStream* s, Machine* m) : StartdOrderInbound(s, m) {}
  void do_command() override;
  // What the order does once its signal had its time (also from the
  // delayed continuation).
  static void carryOut(int command, int kill_OK);
  static constexpr int kSignalGraceSeconds = 120;

 protected:
  ~SignalJobInboundTransaction() override = default;
};

// RejectJob (237): the node daemon rejects the step (its text says why):
// the step ends as rejected; the answer is one int.
class RejectJobInboundTransaction : public StartdOrderInbound {
 public:
  RejectJobInboundTransaction(VnStream* s, Machine* m) : StartdOrderInbound(s, m) {}
  void do_command() override;
  std::string error_msg;

 protected:
  ~RejectJobInboundTransaction() override = default;
};

// CompleteJob (89): the job manager's complete order.
class CompleteJobInboundTransaction : public StartdOrderInbound {
 public:
  CompleteJobInboundTransaction(VnStream* s, Machine* m) : StartdOrderInbound(s, m) {}
  void do_command() override;

 protected:
  ~CompleteJobInboundTransaction() override = default;
};

// MoveSpoolJobs (156): the step's job has a new job-queue daemon (a spool
// move): its host, kept in the job and in the status file; the answer is
// one int.
class MoveSpoolJobsInboundTransaction : public StartdOrderInbound {
 public:
  MoveSpoolJobsInboundTransaction(VnStream* s, Machine* m) : StartdOrderInbound(s, m) {}
  void do_command() override;

 protected:
  ~MoveSpoolJobsInboundTransaction() override = default;
};

// Preempt (95): the node daemon has stopped the step in place (its
// processes frozen); the starter records the step as preempted (int
// adapter_preemptable first) and reports it.
class PreemptInboundTransaction : public StartdOrderInbound {
 public:
  PreemptInboundTransaction(VnStream* s, Machine* m) : StartdOrderInbound(s, m) {}
  void do_command() override;

 protected:
  ~PreemptInboundTransaction() override = default;
};

// Unpreempt (96, an empty record): the step runs again; the starter puts
// back the state it had before the preemption and reports it.
class UnpreemptInboundTransaction : public StartdOrderInbound {
 public:
  UnpreemptInboundTransaction(VnStream* s, Machine* m) : StartdOrderInbound(s, m) {}
  void do_command() override;

 protected:
  ~UnpreemptInboundTransaction() override = default;
};

// InitiateExec (64): the start of a parallel step's tasks.
class InitiateExecInboundTransaction : public StartdOrderInbound {
 public:
  InitiateExecInboundTransaction(VnStream* s, Machine* m) : StartdOrderInbound(s, m) {}
  void do_command() override;

 protected:
  ~InitiateExecInboundTransaction() override = default;
};

// TaskInstancePidsUpdate (122): the launcher's task manager reports the
// pids of the tasks it started on this machine (an int count, then that
// many pids).  From root, the administrator or the step's owner only; a
// count beyond kMaxPids is not read, one that does not match this
// machine's task instances is logged and refused (ack 0).
class TaskPidsInboundTransaction : public InboundTransAction {
 public:
  TaskPidsInboundTransaction(VnStream* s, Machine* m) : InboundTransAction(s, m) {}
  int commandFilter() override;
  void do_command() override;
  static constexpr int kMaxPids = 4096;

 protected:
  ~TaskPidsInboundTransaction() override = default;
};

// The questions of the step's query clients: QueryJobs (31) answers the
// step's job and the end marker 9; KqJobInfo (151) the step's block and
// its id, then reads the client's ack; KqJobError (188) is the same
// exchange, after which the step is rejected because its block did not
// boot.  From the step's owner or a daemon of the cluster only.
class OwnerQuestionInbound : public InboundTransAction {
 public:
  OwnerQuestionInbound(VnStream* s, Machine* m) : InboundTransAction(s, m) {}
  int commandFilter() override;

 protected:
  ~OwnerQuestionInbound() override = default;
};

class QueryJobInboundTransaction : public OwnerQuestionInbound {
 public:
  using OwnerQuestionInbound::OwnerQuestionInbound;
  void do_command() override;

 protected:
  ~QueryJobInboundTransaction() override = default;
};

class KqJobInfoInboundTransaction : public OwnerQuestionInbound {
 public:
  using OwnerQuestionInbound::OwnerQuestionInbound;
  void do_command() override;

 protected:
  ~KqJobInfoInboundTransaction() override = default;
  // The block and the job name out, then the client's ack in; false (and
  // logged) when the exchange failed.  `block` is the step's block.
  bool exchange(std::string& block);
};

class KqJobErrorInboundTransaction : public KqJobInfoInboundTransaction {
 public:
  using KqJobInfoInboundTransaction::KqJobInfoInboundTransaction;
  void do_command() override;

 protected:
  ~KqJobErrorInboundTransaction() override = default;
};

}  // namespace starter
