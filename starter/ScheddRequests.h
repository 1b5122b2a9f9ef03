// ScheddRequests: the starter's requests to the job-queue daemon of its
// job: the step's spooled executable (59) and the owner's credential (81).
// Input:  the daemon's host (the job's) and stream port (the cluster's),
//         the step id; for 59 the path to stage the executable under and
//         the owner who is to own it.
// Action: runToSchedd connects to the daemon and runs the request, with at
//         most three retries (after 0.25, 0.5 and 1 s); 0 when it was
//         carried out.  The connection a request used is kept for the
//         next one to the same daemon as the same user (KeptStream); a
//         request that fails on a kept connection goes again at once on a
//         new one without costing an attempt.  59 writes the received
//         bytes as the owner into a new file of the run folder and renames
//         it to the path (mode 0775, the owner's), so that a file of that
//         name left from an earlier run is replaced whole and no
//         half-received file is ever run.
//         81 decodes the credential the daemon holds for the job.
// Caveat: a daemon that has no executable for the step, or a file that
//         cannot be made, is not asked again.  The caller waits for the
//         request (the starter serves nothing meanwhile); every read is
//         bounded by 30 s.
#pragma once

#include <string>
#include <sys/types.h>

#include "lib/trans/OutboundTransAction.h"

class Credential;

namespace starter {

class ScheddRequest : public OutboundTransAction {
 public:
  ScheddRequest(int command, std::string step_id);
  int reInit(int attempt) override;
  // Set by do_command: asking again would not help.
  bool final_failure = false;
  std::string step_id;

 protected:
  ~ScheddRequest() override = default;
};

class GetExecutableOutboundTransaction : public ScheddRequest {
 public:
  GetExecutableOutboundTransaction(std::string step_id, std::string run_dir, std::string exec_name, uid_t uid,
                                   gid_t gid, std::string* msg);
  void do_command() override;
  std::string run_dir, exec_name;
  uid_t uid;
  gid_t gid;
  std::string* msg;  // the peer's or the file's error text, for the step's message
  int open_failure = 0;

 protected:
  ~GetExecutableOutboundTransaction() override = default;
};

class GetCredentialsOutboundTransaction : public ScheddRequest {
 public:
  explicit GetCredentialsOutboundTransaction(std::string step_id);
  void do_command() override;
  Credential* credential = nullptr;  // the decoded one (one reference), the transaction's

 protected:
  ~GetCredentialsOutboundTransaction() override;
};

// Runs `t` against the job-queue daemon on host:port (or the `peer` named
// so in the log); 0 when it was carried out, 1 when it failed for good.
int runToSchedd(const std::string& host, int port, ScheddRequest* t, const char* peer = "the job-queue daemon");

}  // namespace starter
