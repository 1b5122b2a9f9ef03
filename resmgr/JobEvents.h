// JobEvents: the job events the job-queue daemons send the resource
// manager (203), the command that receives them, and the job queries that
// answer from the cache they feed (31, 231).
// Input:  203: the event's routable type as one int, then the event's
//         fixed-order form (int event type, string text, payload): a job
//         (187), a job id (188), a step's state change (189: step id, state,
//         flags, rejecting machine, int 1 and the usage or int 0, completion
//         date, completion code), all jobs (197: a count and the jobs), a
//         step (203), a job's new id and manager (204).  31 and 231: the
//         query parameters (QueryParms).
// Action: 203 is acknowledged with int 0 once received, then applied to the
//         job cache.  31 answers the selected jobs, each with its selected
//         steps, and the ending integer; 231 answers job summaries (per
//         owner, class, group or one total) and the ending integer.  An
//         answer is encoded a chunk of jobs at a time into memory while the
//         cache is read under its lock, and each chunk is written to the
//         connection after the lock is released; the next chunk waits until
//         the peer has taken it.  A listing's query (QUERY_LISTING) is
//         answered from the cache's listed records; any other reads the
//         selected jobs back from their job-queue daemons (bounded in time
//         and bytes; a daemon that does not answer leaves its jobs out and
//         the answer marked as possibly incomplete).  A job goes without
//         its steps' environments
//         to anyone but its owner, an administrator and root of this
//         machine (as the job-queue daemon answers).
//         225: a registration (id, host, port, time, queue enabled) whose
//         event queue a job-queue daemon's event delivery disabled: the
//         scheduler is sent a resource-manager-up event to re-establish
//         contact, then its queue counts as disabled here too (kept in the
//         registrations file).  No reply.
// Caveat: 203 and 225 only from configured job-queue daemon hosts.
//         Undecodable query parameters end the query with no answer.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "lib/model/Job.h"
#include "lib/process/QueryAnswers.h"
#include "lib/model/Step.h"
#include "resmgr/JobCache.h"
#include "resmgr/ResMgrCommands.h"
#include "resmgr/RmEvent.h"
#include "resmgr/UserCommand.h"

class ContextFactory;
class CommandTable;

namespace resmgr {

namespace jobevents {
void registerFactories(ContextFactory* f);
}  // namespace jobevents

class JobRmEvent : public RmEvent {
 public:
  JobRmEvent(int type, vnr_event_type e) : RmEvent(type, e) {}
  ~JobRmEvent() override;
  int payload(VnStream& s) override;
  Job* job = nullptr;
};

class AllJobsRmEvent : public RmEvent {
 public:
  static constexpr int kMaxJobs = 1 << 20;
  AllJobsRmEvent();
  ~AllJobsRmEvent() override;
  int payload(VnStream& s) override;
  std::vector<Job*> jobs;
};

class StepRmEvent : public RmEvent {
 public:
  StepRmEvent();
  ~StepRmEvent() override;
  int payload(VnStream& s) override;
  Step* step = nullptr;
};

class JobStateChangeRmEvent : public RmEvent {
 public:
  JobStateChangeRmEvent();
  int payload(VnStream& s) override;
  StepStateChange data;
};

class JobIdChangedRmEvent : public RmEvent {
 public:
  JobIdChangedRmEvent();
  int payload(VnStream& s) override;
  string old_job_id, new_job_id, new_job_mgr;
  Vector<string> oldSteplist{0, 5}, newSteplist{0, 5};
};

class RmdEventInboundTransaction : public ResMgrInbound {
 public:
  RmdEventInboundTransaction(VnStream* s, Machine* m) : ResMgrInbound(s, m) {}
  void senderRefused() override;
  void do_command() override;
};

class EventQueueDisabledInboundTransaction : public ResMgrInbound {
 public:
  EventQueueDisabledInboundTransaction(VnStream* s, Machine* m);
  ~EventQueueDisabledInboundTransaction() override;
  void senderRefused() override;
  void do_command() override;

 private:
  SchedulerRegistration* _scheduler_registration;
};

class QueryJobs : public UserCommand {
 public:
  // Jobs encoded per chunk at most, and the bytes after which a chunk goes
  // to the connection with fewer: what an answer holds at once (in memory
  // and kept for a peer that reads slowly) is about one chunk, or one job
  // where a job alone is more.
  static constexpr size_t kChunk = 256;
  static constexpr size_t kChunkBytes = 64 * 1024;
  // Steps read back from the job-queue daemons at a time for the whole
  // form (a job with more alone): what an answer holds of whole jobs at
  // once while its peer reads.
  static constexpr size_t kFetchSteps = 128;
  QueryJobs(VnStream* s, Machine* m) : UserCommand(s, m) {}
  int enableRoute(Element* e) override;
  int check_step(Step*) override;
  void do_command() override;
  // Whether the step passes the query's filters (flags and lists).
  bool selects(Step* s);
  bool selects(const queryanswer::StepFacts& f);
  // Whether the requester may read the private values (its steps'
  // environments) of a job of `owner`: its owner, an administrator, root
  // of this machine.
  bool mayReadPrivate(const std::string& owner) const;

 private:
  // Encodes into `mem` the records of the cache's walk (the listed
  // records, for a listing's query) with their selected steps, and sends
  // each chunk; false once a job or a chunk fails.
  // `walk(fn, between, full)` is the cache's walk over them.
  template <class J, class Walk>
  bool sendJobs(VnStream& mem, const Walk& walk);
  // The whole form: each chunk's selected jobs read back from the
  // job-queue daemons that hold them, out of the cache's lock, and encoded
  // in id order.  A daemon that cannot be read is not asked again for this
  // answer, and the answer says it may lack jobs.
  bool sendFetched(VnStream& mem, int port);

  struct Wanted {
    std::string job_id, host;
    std::vector<std::string> steps;  // the selected steps (all when all_)
  };
  bool encodeFetched(VnStream& mem, const std::vector<Wanted>& wanted, std::set<std::string>& unreachable,
                     int port);
  // One job into the answer, with its selected steps (selected_): another
  // user's without its private values; false when it cannot be encoded.
  template <class J>
  bool encodeJob(VnStream& mem, J* j);

  bool all_ = false;
  std::vector<std::string> selected_;  // step ids of the job being encoded
};

class QueryJobQueueSummary : public UserCommand {
 public:
  QueryJobQueueSummary(VnStream* s, Machine* m) : UserCommand(s, m) {}
  void do_command() override;
};

}  // namespace resmgr
