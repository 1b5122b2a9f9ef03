// MasterMigrate: the master of a migration host runs the migration tools of
// a step of the checkpoint/restart product, as the job's user, and reports
// what they say to the step's job-queue daemon.
//   MasterMigrateOrderInboundTransaction (238): a start runs the migrate
//     tool, a resume the resume tool, each in a thread of its own; an abort
//     interrupts the step's running tool (SIGINT).  The tool's standard
//     output and error are read together until both end: the output before
//     the status marker is the tool's progress (a message update when the
//     order asks for them), the status line after it gives the final update.
//   MasterMigrateUpdateOutboundTransaction (239): an update on its way to
//     the job-queue daemon; a final one takes the run out of the master's
//     list when the queue is done with it.
//   MasterMigrateUpdateInboundTransaction (239): the job-queue daemon's
//     question whether a tool still runs for a step, answered 1 or 0.
// Input:  orders and questions from a job-queue daemon host of the cluster
//         (command table); updates go to the machine the order came from.
// Action: argv is built word by word, never through a shell.
// Caveat: an order without a credential, for root or a system account, for
//         a user this machine does not know, with a job id that is not a
//         number or a machine name outside [A-Za-z0-9._-] is refused before
//         any fork, as a failed migration.
#pragma once

#include <string>
#include <vector>

#include "lib/fwork/MigrateUpdateOutboundTransaction.h"
#include "lib/model/MigrateParms.h"
#include "lib/model/MigrateUpdateData.h"
#include "lib/process/ProcessIdentity.h"
#include "lib/trans/InboundTransAction.h"

// The marker that starts the migrate tool's status line.
inline constexpr const char* kMigrateStatusMarker = "$$vn_vexa-migrate:";

// Splits the migrate tool's standard output, piece by piece as it is read,
// into its progress text and its status line.  A marker cut across two
// reads is still found: the bytes that could begin it are held back until
// the next piece (or the end).
class MigrateToolOutput {
 public:
  // The progress text of this piece (before the marker); `progress` is
  // false once the status line has begun in an earlier piece.
  std::string feed(const std::string& piece, bool* progress);
  // The end of the output: what was held back.
  std::string finish(bool* progress);
  bool statusSeen() const { return status_seen_; }
  // From one character after the marker's start: "$vn_vexa-migrate:...".
  const std::string& statusLine() const { return status_; }

 private:
  std::string held_;
  std::string status_;
  bool status_seen_ = false;
};

// What the end of a tool makes of the run's final update.
struct MigrateOutcome {
  bool send = true;  // false: a resume that succeeded sends nothing
  MigrateUpdateData::event_code event = MigrateUpdateData::MIGRATE_END;
  int rc = MigrateUpdateData::MIGRATE_FAILED;
  std::vector<int> status;
  std::string message;
  bool invalid_status = false;  // the status line could not be read
};

// The final update of a run: the order's type and from-list size, whether
// and what status line was seen, the wait status and the tool's standard
// error.
MigrateOutcome migrateOutcome(int type, const std::string& step_id, size_t from_count, bool status_seen,
                              const std::string& status_line, int wait_status, const std::string& err);

// The tool's argv (path first) for a start or a resume; empty for others.
std::vector<std::string> vexaMigrateArgs(const std::string& dir, const MigrateParms& p);

// A machine name of [A-Za-z0-9._-], 1 to 255 characters.
bool plainMachineName(const std::string& s);

class MasterMigrateOrderInboundTransaction : public VnUserCommand {
 public:
  MasterMigrateOrderInboundTransaction(VnStream* s, Machine* m);
  void do_command() override;

  static void migrateProcessThread(void* arg);
  void runMigrateProcess();
  void sendMigrateUpdate(MigrateUpdateData* u);

  MigrateParms* migrate_parms = nullptr;
  std::string _step_id;
  std::string _requesting_host;
  ProcessIdentity _identity;

 protected:
  ~MasterMigrateOrderInboundTransaction() override;

 private:
  void refuse(const char* reason);
};

class MasterMigrateUpdateOutboundTransaction : public MigrateUpdateOutboundTransaction {
 public:
  explicit MasterMigrateUpdateOutboundTransaction(MigrateUpdateData* u);

 protected:
  ~MasterMigrateUpdateOutboundTransaction() override;
};

class MasterMigrateUpdateData : public MigrateUpdateData {
 public:
  int processMigrateVerify(Step*) override;
  int ack = 1;
};

class MasterMigrateUpdateInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

// Removes the step's run from the master's list (a final update is gone).
void removeMigrateRun(const std::string& step_id);
