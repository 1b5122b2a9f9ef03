// JobArrivalTransactions: the exchanges through which jobs enter the
// job-queue daemon and are announced.
// Input:  connections from submitting programs (34), from another cluster's
//         job-queue daemon (138) and job checks from API clients (72); jobs
//         that the arrival has stored.
// Action: JobArrivedInboundTransaction and ForwardRemoteJobInboundTransaction
//         hand their stream to VxDaemon::jobArrivedFromSubmit;
//         JobCheckInboundTransaction reads a job id and a submission time and
//         answers 0 (queued) or -1.  JobArrivedOutboundTransaction (JobNew,
//         7) routes the job and the ending integer to the central manager,
//         reads one acknowledgement and is retried five times, then resets
//         the central manager (ScheddReset) and gives up.
//         An RmEvent goes to the resource manager as command 203: its
//         routable type, its event type, its text and its body; the answer
//         is one int.  AddJobRmEvent (187, VNR_JOB_ADD_EVENT 0, the job's
//         scheduler id) carries the job.
// Caveat: an announcement holds one reference on the job wrapper from
//         construction to destruction; once queued it belongs to its queue.
//         An announcement or event encodes the live job or step it carries
//         under their read locks (stepaccess::encodeJobLocked, encodeStepLocked) and sends
//         the bytes once the locks are gone.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/trans/InboundTransAction.h"
#include "lib/trans/OutboundTransAction.h"
#include "lib/util/String.h"

class Job;
class Step;

namespace schedd {

class ScheddJob;

class JobArrivedInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

class ForwardRemoteJobInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

class JobCheckInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

class JobArrivedOutboundTransaction : public OutboundTransAction {
 public:
  JobArrivedOutboundTransaction(int command, ScheddJob* sj);
  // A request and its acknowledgement: it shares the queue's connection.
  bool sharesConnection() const override { return true; }
  // The job goes out whole before its acknowledgement is read.
  bool splitsExchange() const override { return true; }
  void sendRequest() override;
  void readAnswer() override;
  void do_command() override;
  int reInit(int attempt) override;

  Job* job;
  ScheddJob* schedd_job;

 protected:
  ~JobArrivedOutboundTransaction() override;
};

// An event for the registered schedulers, as it goes to the resource
// manager: its routable type, its event type, its text (the scheduler it is
// meant for, empty for all), then what the kind carries (body()).
class RmEvent {
 public:
  RmEvent(int routable_type, int event_type, const string& text)
      : routable_type(routable_type), event_type(event_type), text(text) {}
  virtual ~RmEvent() = default;
  RmEvent(const RmEvent&) = delete;
  RmEvent& operator=(const RmEvent&) = delete;

  // The event's fixed-order form on `s` (encoding).
  int route(VnStream& s);
  virtual int body(VnStream& s) = 0;
  // What the event is about, for log lines.
  virtual string about() const = 0;

  int routable_type;
  int event_type;
  string text;
};

// A job-added event; it holds a job reference.
class AddJobRmEvent : public RmEvent {
 public:
  enum { kRoutableType = 187, kEventType = 0 };  // VN_ResourceManagerAddJobEventType, VNR_JOB_ADD_EVENT
  AddJobRmEvent(const string& scheduler_id, Job* job);
  ~AddJobRmEvent() override;
  int body(VnStream& s) override;
  string about() const override;

  Job* job;
};

// A job-deleted event: the job's id.
class DeleteJobRmEvent : public RmEvent {
 public:
  enum { kRoutableType = 188, kEventType = 1 };  // VN_ResourceManagerDeleteJobEventType, VNR_JOB_DELETE_EVENT
  DeleteJobRmEvent(const string& scheduler_id, const string& id)
      : RmEvent(kRoutableType, kEventType, scheduler_id), job_id(id) {}
  int body(VnStream& s) override;
  string about() const override { return string("job ") + job_id; }

  string job_id;
};

// A step-updated event: the step as it is once started; it holds a step
// reference.
class UpdateStepRmEvent : public RmEvent {
 public:
  enum { kRoutableType = 203, kEventType = 12 };  // VN_ResourceManagerUpdateStepEventType, VNR_JOB_STEP_UPDATE_EVENT
  UpdateStepRmEvent(const string& scheduler_id, Step* step);
  ~UpdateStepRmEvent() override;
  int body(VnStream& s) override;
  string about() const override;

  Step* step;
};

// An all-jobs event: the jobs of the daemon; it holds a reference on each.
class AllJobsRmEvent : public RmEvent {
 public:
  enum { kRoutableType = 197, kEventType = 10 };  // VN_ResourceManagerAllJobsEventType, VNR_ALL_JOBS_EVENT
  explicit AllJobsRmEvent(const string& scheduler_id) : RmEvent(kRoutableType, kEventType, scheduler_id) {}
  ~AllJobsRmEvent() override;
  void add(Job* job);
  int body(VnStream& s) override;
  string about() const override;

  std::vector<Job*> jobs;
};

// The registered external schedulers, from the resource manager (210): a
// list of registrations (id, host, port, registration time, event queue
// enabled) on the fast path, then the action (0 replace, 1 add, 2
// remove).  Each registration is logged; a replace or add of the resource
// manager's own registration (the one with an empty id) answers with all
// the daemon's jobs (an all-jobs event), from which the resource manager
// rebuilds its job cache.  Accepted only from the resource manager.
class SchedulerRegistrationInboundTransaction : public InboundTransAction {
 public:
  SchedulerRegistrationInboundTransaction(VnStream* s, Machine* m) : InboundTransAction(s, m) {}
  int commandFilter() override;
  void do_command() override;
};

// Delivers one event (command 203) to the resource manager or, given a
// scheduler id, to that registered scheduler; the event is shared by the
// deliveries of its recipients and goes with the last of them.
class RmEventOutboundTransaction : public OutboundTransAction {
 public:
  explicit RmEventOutboundTransaction(RmEvent* ev);
  RmEventOutboundTransaction(std::shared_ptr<RmEvent> ev, const string& scheduler_id);
  // A request and its acknowledgement: it shares the queue's connection.
  bool sharesConnection() const override { return true; }
  // The event goes out whole before its answer is read.
  bool splitsExchange() const override { return true; }
  void sendRequest() override;
  void readAnswer() override;
  void do_command() override;
  int reInit(int attempt) override;

 protected:
  ~RmEventOutboundTransaction() override;

 private:
  std::string recipient() const;
  std::shared_ptr<RmEvent> event_;
  string scheduler_id_;  // empty: the resource manager
};

// The external schedulers registered with the resource manager, as its
// command 210 names them.  The resource manager's own registration (the
// one with an empty id) is the daemon's resource manager and is not kept
// here.  Its lock is "scheduler_registrations".
class ScheddSchedulerRegistrations {
 public:
  struct Registration {
    string id, host;
    int port = 0;
    string user;  // the user that registered it
  };
  static ScheddSchedulerRegistrations& instance();
  // Applies a 210 action (0 replace, 1 add, 2 remove) to the external
  // registrations of `regs`.
  void apply(int action, const std::vector<Registration>& regs);
  // The external schedulers an event of text `text` is meant for: every one
  // for an empty text, else the one of that id.
  std::vector<Registration> recipients(const string& text);
  size_t size();

 private:
  std::mutex lock_;
  std::vector<Registration> regs_;
};

// Queues `ev` (taken over) for the schedulers it is meant for: the resource
// manager, which keeps the job cache, always; the external schedulers that
// its text names (all for an empty text).  `only_named`: an answer to one
// new registration, for the scheduler of the event's text alone (the
// resource manager for an empty text).  False when no delivery was queued.
bool queueRmEvent(RmEvent* ev, bool only_named = false);

}  // namespace schedd
