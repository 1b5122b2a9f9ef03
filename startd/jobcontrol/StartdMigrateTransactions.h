// StartdMigrateTransactions: the node daemon's side of a migration, which
// moves a running step's tasks from a departure node to an arrival node.
//   StartdMigrateOrderInboundTransaction (238): on the arrival node, an
//     order from a job-queue daemon of the cluster.  A start or resume
//     order asks the departure node (the first of the from list) for the
//     step; an abort removes the step from this node.
//   StartdSendMigrationDataOutboundTransaction (252): on the arrival node,
//     the question to the departure node's daemon; its answer (the step's
//     job and the departure node's place in the step's tree) becomes the
//     local step, entered and put on the ordinary start road.
//   StartdSendMigrationDataInboundTransaction (252): on the departure node,
//     the answer; the departure's step is not changed.
// Input:  the routed order (its requester is the connection's machine, never
//         a host named in the order); the step id; the departure's job.
// Action: every failure on the arrival ends in a MIGRATE_END / MIGRATE_FAILED
//         update (239) to the job-queue daemon that sent the order; the
//         data request's failures carry their text, the order's own an
//         empty message.
// Caveat: the order comes only from a job-queue daemon host of the cluster,
//         and moves or removes only a step of a job of that host; the data
//         request comes only from a node daemon of the cluster.
#pragma once

#include <string>

#include "lib/model/MigrateParms.h"
#include "lib/model/MigrateUpdateData.h"
#include "lib/trans/InboundTransAction.h"
#include "lib/trans/OutboundTransAction.h"
#include "startd/core/InboundStartd.h"

class Job;

namespace startd {

class StartdStep;

// The order's parameters as this node keeps them.
class StartdMigrateParms : public MigrateParms {
 public:
  StartdMigrateParms() : MigrateParms(CMD_FROM_USER) {}
  std::string _primary_machine;  // not used on the node
  // Sends a MIGRATE_END / MIGRATE_FAILED update carrying `text` to the
  // job-queue daemon of api_host.
  void sendStartError(const std::string& text);

 protected:
  ~StartdMigrateParms() override = default;
};

// The node daemon's updates: sent exactly like their base.
class StartdMigrateUpdateData : public MigrateUpdateData {
 public:
  enum acct_event_code { ACCT_EVENT_NONE = 0, ACCT_EVENT_MIGRATE_START = 1, ACCT_EVENT_MIGRATE_END = 2 };
  StartdMigrateUpdateData() { sending_process = UPDATE_FROM_STARTD; }
  StartdStep* _startd_step = nullptr;
  acct_event_code _record_event = ACCT_EVENT_NONE;

 protected:
  ~StartdMigrateUpdateData() override = default;
};

// Queues a MIGRATE_END / MIGRATE_FAILED update for `step_id` with `text` to
// the job-queue daemon of `host`; the status queue when `status_queue` and
// the peer speaks a version above 2.  False (and logged) when no machine or
// queue takes it.
bool sendMigrateFailure(const std::string& host, const string& step_id, const std::string& text, bool status_queue);

// Queues a MIGRATE_READY update of a migrating step to its job's job-queue
// daemon.
void sendMigrateReady(StartdStep* s);

class StartdMigrateOrderInboundTransaction : public VnUserCommand {
 public:
  using VnUserCommand::VnUserCommand;
  void do_command() override;

 protected:
  ~StartdMigrateOrderInboundTransaction() override = default;

 private:
  // Whether the sender is the daemon of the job-queue host of step `sid`
  // (true when this node holds no such step).
  bool fromStepsSchedd(const std::string& sid);
};

class StartdSendMigrationDataOutboundTransaction : public OutboundTransAction {
 public:
  explicit StartdSendMigrationDataOutboundTransaction(StartdMigrateParms* parms);
  void do_command() override;
  int reInit(int attempt) override;

  std::string _step_id;
  StartdMigrateParms* _migrate_parms;

 protected:
  ~StartdSendMigrationDataOutboundTransaction() override;

 private:
  std::string departure() const;
  // The set-up of the received step; false with `error` set on a failure.
  bool enterStep(StartdStep* step, std::string& error);
};

class StartdSendMigrationDataInboundTransaction : public InboundStartd {
 public:
  using InboundStartd::InboundStartd;
  void do_command() override;

 protected:
  ~StartdSendMigrationDataInboundTransaction() override = default;
};

}  // namespace startd
