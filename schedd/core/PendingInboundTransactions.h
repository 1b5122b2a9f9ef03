// PendingInboundTransactions: the inbound classes of the command table whose
// work later parts of the job-queue daemon build.  Each has its number and
// entry name in the table, its sender check and its lock handling already;
// until its work exists it reads nothing, logs the request and ends the
// transaction without a reply (the peer sees the connection close).
// Input:  a connection from the command driver.
// Caveat: a class that gets its real work moves out of this list into a file
//         of its own.
#pragma once

#include "lib/trans/InboundTransAction.h"
#include "schedd/orders/ScheddControlTransactions.h"

namespace schedd {

// The common body of a request this daemon does not serve yet.
void scheddNotServedYet(InboundTransAction* t, const char* cls);

// Sender checks and lock handling by kind (see ScheddCommands.def).
class ScheddPlainInbound : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
};
class ScheddCmInbound : public InboundCmTransAction {
 public:
  using InboundCmTransAction::InboundCmTransAction;
};
class ScheddCmUnlessScaleAcrossMainInbound : public InboundCmTransAction {
 public:
  using InboundCmTransAction::InboundCmTransAction;
};
class ScheddSendAllJobsInbound : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  // 182 from the daemon user on a gateway host or the central manager's
  // host of another configured cluster, 181 from the daemon user on the
  // central manager's host of another configured cluster, 25 from the
  // current central manager only.
  int commandFilter() override;
};
class ScheddNoControlInbound : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void set_thread_control() override;
};
class ScheddConfigExclusiveInbound : public ScheddConfigExclusiveTransaction {
 public:
  using ScheddConfigExclusiveTransaction::ScheddConfigExclusiveTransaction;
};

#define VX_PENDING(cls, kind)                                          \
  class cls : public Schedd##kind##Inbound {                           \
   public:                                                             \
    using Schedd##kind##Inbound::Schedd##kind##Inbound;                \
    void do_command() override { scheddNotServedYet(this, #cls); }     \
  };
#include "schedd/core/PendingInboundTransactions.def"
#undef VX_PENDING

}  // namespace schedd
