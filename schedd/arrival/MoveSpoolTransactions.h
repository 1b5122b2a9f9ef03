// MoveSpoolTransactions: the adoption of the jobs of a lost job-queue
// daemon's spool (command 156, MoveSpoolJobsCmd).
// Input:  MoveSpoolJobsInboundTransaction: one job per connection from the
//         spool move command (vnr_move_spool) of an administrator: int
//         last_job, int reply port, string original job-queue host; the job;
//         for a batch job its executables, the job command file flag and the
//         file.
// Action: the inbound transaction checks the sender (an administrator, row
//         rule) and the original host (a configured machine whose job-queue
//         daemon is fenced, "schedd_fenced = true"), queues the job under
//         this daemon with a new spool number and this host, receives its
//         files, stores it and has the central manager (a job of the
//         built-in scheduler) or the resource manager (another scheduler's
//         job) learn the new owner: MoveSpoolJobsCMOutboundTransaction,
//         MoveSpoolJobsResmgrOutboundTransaction (job id, original host,
//         target host; answer 1 updated, 2 unknown, 4 original not fenced, 5
//         target fenced).  The inbound transaction waits for that notice
//         without the control lock.  The notice then tells the node daemons
//         of the job's active steps (MoveSpoolJobsStartdOutboundTransaction:
//         step id, target host, the dispatch time for peers above version
//         159; answer 1 done, 2 unknown step, 3 ended) and, once all have
//         answered or been recovered, an interactive job's process
//         (MoveSpoolJobsAPIOutboundTransaction: job id, target host).
//         Every outcome of a job reaches the command as return data on its
//         reply port (MoveSpoolReturnOutboundTransaction, queued on the
//         requesting machine's queue of that port, so that a job's results
//         go out in order).
// Caveat: each notice to a manager, a node daemon or an interactive process
//         is tried four times (the first and three retries) before its
//         fallback runs.  The job lock is never held across stream I/O;
//         the job lock comes before a step lock.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/model/Vector.h"
#include "lib/trans/InboundTransAction.h"
#include "lib/trans/OutboundTransAction.h"
#include "lib/util/String.h"
#include "schedd/arrival/JobArrivalTransactions.h"

class VnMachine;

namespace schedd {

class VxJob;
class ScheddJob;
class VxDaemon;

// Where a manager's notice tells the waiting receiver that it is done.
struct MoveSpoolSync {
  void post(bool ok);
  // Waits for post; the result is the notice's `succeeded`.
  bool wait();

 private:
  std::mutex lock_;
  std::condition_variable done_;
  bool posted_ = false;
  bool succeeded_ = false;
};

class MoveSpoolJobsInboundTransaction : public InboundTransAction {
 public:
  MoveSpoolJobsInboundTransaction(VnStream* s, Machine* m);
  void do_command() override;
  void senderRefused() override;

  int ack = 1;
  int cmd = -1;
  string my_hostname;
  string jid;
  string message;
  ScheddJob* sj = nullptr;
  VxJob* job = nullptr;

 protected:
  ~MoveSpoolJobsInboundTransaction() override;
};

// The manager notices.  `resmgr` chooses the resource manager's texts and
// its reset request alone.
class MoveSpoolJobsManagerOutboundTransaction : public OutboundTransAction {
 public:
  MoveSpoolJobsManagerOutboundTransaction(VxJob* job, const string& orig_host, int last_job,
                                          std::shared_ptr<MoveSpoolSync> sync, bool resmgr);
  void do_command() override;
  int reInit(int attempt) override;

  VxJob* job;
  string orig_schedd_host;
  int last_job;
  int retry_count = 0;
  int retry_max = 3;
  int succeeded = 0;

 protected:
  ~MoveSpoolJobsManagerOutboundTransaction() override;

 private:
  void handleAnswer(int answer);
  // The manager did not take the job (it did not recognize it, or could
  // not be reached): it is to be reset, and the job's node daemons are told
  // of the move all the same.  `sj` is the job, found again.
  void resetManagersAndTellNodes(VxDaemon& d, ScheddJob* sj, const char* fn, bool unrecognized);
  // The job's node daemons are told of the move (under the job's lock).
  void tellNodes(VxDaemon& d, ScheddJob* sj, const char* fn);
  void postOnce();
  std::shared_ptr<MoveSpoolSync> sync_semaphore;
  bool resmgr_;
  bool posted_ = false;
};

class MoveSpoolJobsCMOutboundTransaction : public MoveSpoolJobsManagerOutboundTransaction {
 public:
  MoveSpoolJobsCMOutboundTransaction(VxJob* job, const string& orig_host, int last_job,
                                     std::shared_ptr<MoveSpoolSync> sync)
      : MoveSpoolJobsManagerOutboundTransaction(job, orig_host, last_job, std::move(sync), false) {}
};

class MoveSpoolJobsResmgrOutboundTransaction : public MoveSpoolJobsManagerOutboundTransaction {
 public:
  MoveSpoolJobsResmgrOutboundTransaction(VxJob* job, const string& orig_host, int last_job,
                                         std::shared_ptr<MoveSpoolSync> sync)
      : MoveSpoolJobsManagerOutboundTransaction(job, orig_host, last_job, std::move(sync), true) {}
};

class MoveSpoolJobsStartdOutboundTransaction : public OutboundTransAction {
 public:
  MoveSpoolJobsStartdOutboundTransaction(VxJob* job, const string& stepid, int dispatch_time, int last_job);
  void do_command() override;
  int reInit(int attempt) override;

  VxJob* job;
  string stepid;
  int dispatch_time;
  string message;
  int retry_count = 0;
  int retry_max = 3;
  int last_job;

 protected:
  ~MoveSpoolJobsStartdOutboundTransaction() override;

 private:
  // The machine answered or was recovered: its count goes down once.
  void countDown(bool recover);
  bool counted_ = false;
};

class MoveSpoolJobsAPIOutboundTransaction : public OutboundTransAction {
 public:
  explicit MoveSpoolJobsAPIOutboundTransaction(VxJob* job);
  void do_command() override;
  int reInit(int attempt) override;

  VxJob* job;
  int retry_count = 0;
  int retry_max = 3;

 protected:
  ~MoveSpoolJobsAPIOutboundTransaction() override;
};

// One result for the spool move command: job id, the kind (FINAL_DATA),
// the return code, the message and the flag, in one record; the command
// answers one int.
class MoveSpoolReturnOutboundTransaction : public OutboundTransAction {
 public:
  enum { FINAL_DATA = 1 };
  MoveSpoolReturnOutboundTransaction(const string& job_id, int code, const string& text, int flag);
  void do_command() override;
  int reInit(int attempt) override;

  string job_id;
  int code;
  string text;
  int flag;
  int retry_count = 0;
  int retry_max = 3;
};

// The job's ids changed with its job-queue daemon (VNR_JOB_ID_CHANGE_EVENT):
// the old and the new resource-manager job id, the new job-queue host, the
// old and the new step ids.
class JobIdChangedRmEvent : public RmEvent {
 public:
  enum { kRoutableType = 204, kEventType = 13 };  // VN_ResourceManagerJobIdChangeEventType
  JobIdChangedRmEvent(const string& scheduler_id, const string& old_id, const string& new_id, const string& host,
                      const std::vector<string>& old_steps, const std::vector<string>& new_steps);
  int body(VnStream& s) override;
  string about() const override { return string("job ") + old_job_id; }

  string old_job_id, new_job_id, new_job_mgr;
  Vector<string> old_steps{0, 5}, new_steps{0, 5};
};

}  // namespace schedd
