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
//         AddJobRmEvent (VNR_JOB_ADD_EVENT) goes to the resource manager as
//         command 203: the event's type (187), its event type, its text (the
//         job's scheduler id) and the job; the answer is one int.
// Caveat: an announcement holds one reference on the job wrapper from
//         construction to destruction; once queued it belongs to its queue.
#pragma once

#include "lib/fwork/InboundTransAction.h"
#include "lib/fwork/OutboundTransAction.h"
#include "lib/util/String.h"

class Job;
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
  void do_command() override;
  int reInit(int attempt) override;

  Job* job;
  ScheddJob* schedd_job;

 protected:
  ~JobArrivedOutboundTransaction() override;
};

// A job-added event for the registered schedulers; it holds a job reference.
class AddJobRmEvent {
 public:
  enum { kRoutableType = 187, kEventType = 0 };  // VN_ResourceManagerAddJobEventType, VNR_JOB_ADD_EVENT
  AddJobRmEvent(const string& scheduler_id, Job* job);
  ~AddJobRmEvent();
  AddJobRmEvent(const AddJobRmEvent&) = delete;
  AddJobRmEvent& operator=(const AddJobRmEvent&) = delete;

  // The event's fixed-order form on `s` (encoding).
  int route(VnStream& s);

  string text;  // the scheduler the event is meant for
  Job* job;
};

// Delivers one event to the resource manager (command 203).
class RmEventOutboundTransaction : public OutboundTransAction {
 public:
  explicit RmEventOutboundTransaction(AddJobRmEvent* ev);
  void do_command() override;
  int reInit(int attempt) override;

 protected:
  ~RmEventOutboundTransaction() override;

 private:
  AddJobRmEvent* event_;
};
