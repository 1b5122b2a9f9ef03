// ScheddControlTransactions: the requests that change the job-queue daemon's
// overall state or its managers: drain (45), resume (46), flush (47), the
// central-manager and resource-manager notices (67, 193), the job-number
// request (30) and the old job-queue-key clearing (152); and the daemon's
// own drain and resume on its machine's local queue.
// Input:  empty requests from the master or an administrator's command (45,
//         46, 47), a host name (67, 193), a key (152), nothing (30).
// Action: each runs its VxDaemon handler.  45, 46, 47, 67 and 193 swap the
//         configuration lock's read hold for the write lock while they run.
// Caveat: 45, 46, 47, 67 and 193 are accepted only from the local machine's
//         root (the master) or an administrator of the cluster (their rows'
//         rule): they stop work or move the daemon to other managers.
#pragma once

#include "lib/process/InboundCmTransAction.h"
#include "lib/trans/InboundTransAction.h"
#include "lib/trans/OutboundTransAction.h"
#include "lib/util/String.h"

namespace schedd {

// 0 when the transaction's peer is the current central manager.
int scheddCmFilter(InboundTransAction* t);

// Requests that hold the configuration lock for writing while they run, from
// the local master or an administrator only.
class ScheddConfigExclusiveTransaction : public InboundTransAction {
 public:
  ScheddConfigExclusiveTransaction(VnStream* s, Machine* m) : InboundTransAction(s, m) {}
  void log_trans_start() override;
  void log_trans_end() override;

 protected:
  ~ScheddConfigExclusiveTransaction() override = default;
};

class DrainInboundTransaction : public ScheddConfigExclusiveTransaction {
 public:
  DrainInboundTransaction(VnStream* s, Machine* m) : ScheddConfigExclusiveTransaction(s, m) {}
  void do_command() override;
};

class ResumeInboundTransaction : public ScheddConfigExclusiveTransaction {
 public:
  ResumeInboundTransaction(VnStream* s, Machine* m) : ScheddConfigExclusiveTransaction(s, m) {}
  void do_command() override;
};

class FlushInboundTransaction : public ScheddConfigExclusiveTransaction {
 public:
  FlushInboundTransaction(VnStream* s, Machine* m) : ScheddConfigExclusiveTransaction(s, m) {}
  void do_command() override;
};

class CMnotifyInboundTransaction : public ScheddConfigExclusiveTransaction {
 public:
  CMnotifyInboundTransaction(VnStream* s, Machine* m) : ScheddConfigExclusiveTransaction(s, m) {}
  void do_command() override;
  string central_manager;
};

class RESDnotifyInboundTransaction : public ScheddConfigExclusiveTransaction {
 public:
  RESDnotifyInboundTransaction(VnStream* s, Machine* m) : ScheddConfigExclusiveTransaction(s, m) {}
  void do_command() override;
  string resource_manager;
};

class ClearJobQueueKeyInboundTransaction : public InboundTransAction {
 public:
  ClearJobQueueKeyInboundTransaction(VnStream* s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;
};

class GetJobidInboundTransaction : public InboundTransAction {
 public:
  GetJobidInboundTransaction(VnStream* s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;
};

// The daemon's own drain and resume, run by its machine's local queue.
class DrainLocalScheddCommand : public OutboundTransAction {
 public:
  DrainLocalScheddCommand();
  void do_command() override;
  void log_trans_start() override;
  void log_trans_end() override;

 protected:
  ~DrainLocalScheddCommand() override = default;
};

class ResumeLocalScheddCommand : public OutboundTransAction {
 public:
  ResumeLocalScheddCommand();
  void do_command() override;
  void log_trans_start() override;
  void log_trans_end() override;

 protected:
  ~ResumeLocalScheddCommand() override = default;
};

}  // namespace schedd
