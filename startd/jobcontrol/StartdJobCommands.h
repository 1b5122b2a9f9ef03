// StartdJobCommands: job commands the node daemon takes as ordinary inbound
// transactions: from the job-queue daemon kill (53), verify (55), vacate
// (56), complete (89), start of a parallel step's tasks (64) and removal of
// status files (17); from a step's starter the notice that its user tasks
// ended (117).
// Input:  the step id (and, for verify, the dispatch time), one record.
// Action: each answers as its table says (known step, ended step with a
//         terminated status file, unknown step) and then acts on the step:
//         kill, verify, vacate or complete it, pass the order to its
//         starter, or re-send an ended step's final status.
// Caveat: the job-queue daemon's commands are taken only from the cluster's
//         daemon user (root or the administrator, as the connection's
//         credential proves); the starter's notice only from root or the
//         administrator on this machine.  Every command but 117 is refused
//         while the daemon shuts down.  A step id that cannot name a file is
//         an unknown step.
#pragma once

#include <string>

#include "startd/core/InboundStartd.h"

namespace startd {

// Base of the job-queue daemon's job commands.
class ScheddJobCommand : public InboundStartd {
 public:
  ScheddJobCommand(VnStream* s, Machine* m) : InboundStartd(s, m) {}
  void senderRefused() override;

 protected:
  ~ScheddJobCommand() override = default;
  // Reads the step id; false (after `cant_read` was logged) on failure.
  bool readStepId(std::string& id, const char* cant_read);
  // The ended step's status file in the terminated directory ("" for an
  // id that cannot name a file).
  static std::string terminatedFile(const std::string& id);
  static bool terminatedFileExists(const std::string& id);
};

class KillJobCommand : public ScheddJobCommand {
 public:
  KillJobCommand(VnStream* s, Machine* m) : ScheddJobCommand(s, m) {}
  void do_command() override;
  std::string sid;

 protected:
  ~KillJobCommand() override = default;
};

class VerifyJobCommand : public ScheddJobCommand {
 public:
  VerifyJobCommand(VnStream* s, Machine* m) : ScheddJobCommand(s, m) {}
  void do_command() override;
  std::string step_id;

 protected:
  ~VerifyJobCommand() override = default;
};

class VacateJobCommand : public ScheddJobCommand {
 public:
  VacateJobCommand(VnStream* s, Machine* m) : ScheddJobCommand(s, m) {}
  void do_command() override;
  std::string sid;

 protected:
  ~VacateJobCommand() override = default;
};

class CompleteJobInboundCommand : public ScheddJobCommand {
 public:
  CompleteJobInboundCommand(VnStream* s, Machine* m) : ScheddJobCommand(s, m) {}
  void do_command() override;
  std::string step_id;
  int ack = -1;

 protected:
  ~CompleteJobInboundCommand() override = default;
};

class InitiateExecInboundCommand : public ScheddJobCommand {
 public:
  InitiateExecInboundCommand(VnStream* s, Machine* m) : ScheddJobCommand(s, m) {}
  void do_command() override;
  std::string step_id;
  int ack = -1;

 protected:
  ~InitiateExecInboundCommand() override = default;
};

class RmStartdFilesInboundTransaction : public ScheddJobCommand {
 public:
  RmStartdFilesInboundTransaction(VnStream* s, Machine* m) : ScheddJobCommand(s, m) {}
  void do_command() override;
  std::string step_id;

 protected:
  ~RmStartdFilesInboundTransaction() override = default;
};

// A spool move (156): the step's job now has the job-queue daemon on the
// host it names.  Taken only from the daemon user on that host.  Step id,
// new host, and the dispatch time from a sender above version 159; answer
// 1 moved, 2 unknown (or a stale dispatch, which is ended), 3 ended.
class MoveSpoolJobsInboundTransaction : public ScheddJobCommand {
 public:
  MoveSpoolJobsInboundTransaction(VnStream* s, Machine* m) : ScheddJobCommand(s, m) {}
  void do_command() override;

 protected:
  ~MoveSpoolJobsInboundTransaction() override = default;
};

class UserTasksTerminatedInboundTransaction : public InboundStartd {
 public:
  UserTasksTerminatedInboundTransaction(VnStream* s, Machine* m) : InboundStartd(s, m) {}
  // Taken also while the daemon shuts down.
  int commandFilter() override { return 0; }
  void do_command() override;

 protected:
  ~UserTasksTerminatedInboundTransaction() override = default;
};

}  // namespace startd
