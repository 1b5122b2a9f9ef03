// RmStartJobStepInboundTransaction (217) and
// RmStartJobMigrationInboundTransaction (251): an external scheduler
// registered with the resource manager starts a step on the machines it
// chose, or moves a running step's machines to machines it chose.
// Input:  RmStartJobStepParms / RmStartJobMigrationParms from the
//         scheduler's process.
// Action: 217 writes the assignment into the step (its machines, nodes,
//         task instances with their CPUs, networks) and starts it on the
//         ordinary road (initiateStepStart); the answer is one integer:
//         -5 this daemon is fenced, -2 no such step, -3 the step is not
//         IDLE, -6 the request's counts do not match its lists or name a
//         machine or CPU the cluster lacks, else what the start answered.
//         251 checks the request, pairs source and target machines
//         position by position and hands the pairs to the migration road
//         the central manager's placement takes; the answer is a message
//         and 1 (started) or 0 (refused).
// Caveat: both are served only for an authenticated administrator or for
//         the user that registered a scheduler, on its host (commandFilter),
//         and for a step only when its job was submitted for that scheduler
//         (mayScheduleStep); a refused request has no answer.  Nothing of
//         the step changes before every check passed.
#pragma once

#include <string>

#include "lib/model/ExternalSchedulerParms.h"
#include "lib/model/Step.h"
#include "lib/trans/InboundTransAction.h"

namespace schedd {

class ScheddStep;

class RmStartJobStepInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  int commandFilter() override;
  void do_command() override;

 protected:
  ~RmStartJobStepInboundTransaction() override = default;
};

class RmStartJobMigrationInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  int commandFilter() override;
  void do_command() override;

 protected:
  ~RmStartJobMigrationInboundTransaction() override = default;
};

namespace rmstart {

// The answer for a description that does not fit itself or the cluster.
constexpr int kBadResources = -6;

// Whether the proven sender may send 217 or 251 at all: an administrator,
// or the user that registered a scheduler, on that scheduler's host.
bool senderAllowed(const std::string& user, const std::string& host, bool administrator);

// Whether the proven sender may start or move a step of a job submitted for
// `scheduler_id`: an administrator; else the user that registered that
// scheduler, on its host.  A job of the built-in scheduler (no id) only an
// administrator.
bool senderMaySchedule(const string& scheduler_id, const std::string& user, const std::string& host,
                       bool administrator);

// senderAllowed for the connection's sender (its user only when the
// connection proved it).
bool senderPasses(const PeerIdentity& who);

// senderMaySchedule for the connection's sender and the step's job; a
// refusal is logged for `command`.
bool mayScheduleStep(const PeerIdentity& who, const Step* step, const char* command);

// Empty when every machine of `parms` is a machine of the cluster and every
// CPU number one its machine has (when its CPU count is known), and the
// counts match the lists; else why not.
std::string checkResources(const RmStartJobStepParms& parms);

// Writes the assignment of `parms` into `step` (locked by the caller):
// serial steps take the first machine entry only; parallel steps join the
// entries with equal task counts into one node, each other count making a
// node of its own (the only node carries the master task unless the job is
// interactive); the networks replace the step's.
void assignResources(Step* step, const RmStartJobStepParms& parms, bool interactive);

// The pairs of a migration: target i replaces source i.  0 when they are
// set into the step's departure and arrival lists; -1 a target that is not
// in the cluster, -2 a target the step runs on, -3 a source it does not
// run on; `msg` the refusal's message.
int assignMigration(Step* step, const Vector<string>& from, const Vector<string>& to, std::string& msg);

// The checks of a migration request for the step of `ss` (locked by the
// caller), in order, and on success the start of the migration on the
// road of the central manager's placement: 1 started, 0 refused with
// `msg`.
int acceptMigration(ScheddStep* ss, const RmStartJobMigrationParms& parms, std::string& msg);

}  // namespace rmstart

}  // namespace schedd
