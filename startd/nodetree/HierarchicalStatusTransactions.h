// HierarchicalStatusTransactions: the gathered statuses (HierarchicalStatus,
// 158) and accounting (HierarchicalAcct, 160) of a subtree of a step's node
// tree: sent to the parent node daemon or the job-queue daemon, and received
// from a child node daemon.
// Input:  outbound: the step (id, dispatch time, oldest node protocol
//         version, accounting bits, cumulative usages, job-queue daemon) and
//         a list of machines with their statuses; inbound: that record.
// Action: one record: step id, dispatch time, the status list (self-
//         describing below protocol 220, else the set's fast path), for a
//         terminal first status with accounting on the cumulative step and
//         starter usages (version 220 and later; below, an empty record
//         follows); the answer is one integer (1 or 99 accepted, 99 asking
//         for the number of networks in one more record, negative: the step
//         is not known there).  A parent that cannot be reached or does not
//         know the step is bypassed: the same list goes straight to the
//         job-queue daemon (H_STATUS_FAIL), which is tried until the daemon
//         shuts down; a job-queue daemon that does not know the step has it
//         removed from this node.  The inbound side merges a child's list
//         into the step's cycle and counts the child once per cycle.
//         Accounting (160) is one record of step id and status list (each
//         status with the machine's dispatch usage), answered by one
//         integer; a parent that cannot be reached or does not know the
//         step is bypassed the same way (H_ACCT_FAIL).  The inbound side
//         answers at once and counts each child once per accounting cycle.
// Caveat: outbound transactions run without the global control lock.  The
//         inbound side takes reports only from node daemons of the cluster
//         (root or the cluster's daemon user), and only for a step this node
//         has; a report of another dispatch is refused with -1.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "lib/model/AttributedSetX.h"
#include "lib/model/Rusage.h"
#include "lib/model/Status.h"
#include "lib/model/VnMachine.h"
#include "lib/trans/AllCommands.h"
#include "lib/trans/OutboundTransAction.h"
#include "startd/core/InboundStartd.h"

namespace startd {

class StartdStep;

class HierarchicalOutboundTransaction : public OutboundTransAction {
 public:
  HierarchicalOutboundTransaction(int command, StartdStep* s, int retries);
  bool accounting() const { return command == HierarchicalAcctCmd; }
  void set_thread_control() override;
  // To a node daemon a step asks re-usable streams of: on the kept
  // connection.
  bool sharesConnection() const override;
  // Adds a copy of `st` for `machine` to the list.
  void appendStatus(const std::string& machine, const Status& st);
  void copyStatusList(HierarchicalOutboundTransaction& to);
  int listSize() { return statusList.size(); }

  bool decrement_count_needed = false;
  const char* msg_prefix = "";
  std::string step_id;
  StartdStep* ss;  // a holder's reference (StarterTable::stepRef)
  AttributedSetX<VnMachine, Status> statusList;
  int dispatch_time;
  std::string schedd_node;
  int oldest_vn_version;
  int accting_bits;
  Rusage step_usage;
  Rusage starter_usage;
  int ack = -1;

 protected:
  ~HierarchicalOutboundTransaction() override;
  // The exchange; answers whether the peer answered (ack set).
  bool exchange();
  bool firstTerminal();
  // Queues a fallback with this list on the job-queue daemon's queue; false
  // when that machine is not known.
  bool fallBackToSchedd();
};

class HierarchicalStatusOutboundTransaction : public HierarchicalOutboundTransaction {
 public:
  explicit HierarchicalStatusOutboundTransaction(StartdStep* s);
  void do_command() override;
  int reInit(int attempt) override;

 protected:
  ~HierarchicalStatusOutboundTransaction() override;
};

class HierarchicalStatusFailOutboundTransaction : public HierarchicalOutboundTransaction {
 public:
  explicit HierarchicalStatusFailOutboundTransaction(StartdStep* s);
  void do_command() override;
  int reInit(int attempt) override;

 protected:
  ~HierarchicalStatusFailOutboundTransaction() override = default;
};

class HierarchicalAcctOutboundTransaction : public HierarchicalOutboundTransaction {
 public:
  explicit HierarchicalAcctOutboundTransaction(StartdStep* s);
  void do_command() override;
  int reInit(int attempt) override;

 protected:
  ~HierarchicalAcctOutboundTransaction() override = default;
};

class HierarchicalAcctFailOutboundTransaction : public HierarchicalOutboundTransaction {
 public:
  explicit HierarchicalAcctFailOutboundTransaction(StartdStep* s);
  void do_command() override;
  int reInit(int attempt) override;

 protected:
  ~HierarchicalAcctFailOutboundTransaction() override = default;
};

// The common part of 158 and 160 from a child node daemon.
class HierarchicalInboundTransaction : public InboundStartd {
 public:
  HierarchicalInboundTransaction(VnStream* s, Machine* m, const char* prefix);
  // Node daemons of the cluster only (its rows); taken also while this
  // daemon shuts down.
  int commandFilter() override { return 0; }
  void senderRefused() override;

  const char* msg_prefix;
  std::string step_id;
  StartdStep* ss = nullptr;
  AttributedSetX<VnMachine, Status> statusList;
  int ack = -1;

 protected:
  ~HierarchicalInboundTransaction() override;
  // The active step (or the one kept for the tree) with a reference; ack 1.
  bool locateStep();
  bool rxStepId(const std::string& from);
  bool rxStatusList(const std::string& from);
};

// 158 from a child node daemon.
class HierarchicalStatusUpdateInboundTransaction : public HierarchicalInboundTransaction {
 public:
  HierarchicalStatusUpdateInboundTransaction(VnStream* s, Machine* m);
  void do_command() override;

  int dispatch_time = 0;
  Rusage stepUsage;
  Rusage starterUsage;

 protected:
  ~HierarchicalStatusUpdateInboundTransaction() override = default;
};

// 160 from a child node daemon.
class HierarchicalAcctUpdateInboundTransaction : public HierarchicalInboundTransaction {
 public:
  HierarchicalAcctUpdateInboundTransaction(VnStream* s, Machine* m);
  void do_command() override;

 protected:
  ~HierarchicalAcctUpdateInboundTransaction() override = default;
};

}  // namespace startd
