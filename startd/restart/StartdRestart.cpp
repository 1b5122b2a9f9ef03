// StartdRestart: a node daemon that starts again takes back the steps whose
// starters kept running while it was away.
// Input:  the status files of the execute directory (one per active step).
// Action: reconstruct_step() rebuilds the step from its file; a rebuilt step
//         that is still running enters the starter table, its starter is
//         asked for the step's job (SendJob, command 88: the file keeps the
//         step's state, not its job's variables nor the owner's credential)
//         and then pinged (Ping, command 75, over its Unix socket): once
//         it answers, the step's status goes to the job-queue daemon (which
//         orders a step it no longer has removed), from then on the
//         starter's reports reach the step as before, and its final status
//         goes on to the job-queue daemon.  A rebuilt step that
//         ended while the daemon was away has its final status sent and
//         leaves the table; for a step whose file cannot be read whole the
//         starter is asked for the step (SendJob, command 88) and the step
//         it sends takes the rebuilt one's place; when it cannot be asked,
//         the step is finished as a failed recovery (VACATED).  A starter
//         that cannot be pinged and no longer runs leaves its step finished
//         as after an abnormal end.
// Caveat: the rebuilt step's starter is not this daemon's child: no reaper
//         tells of its end, its final report does, and that report is what
//         a shutdown waits for (the shutdown count).
#include <errno.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "lib/log/dprintfx.h"
#include "lib/model/Element.h"
#include "lib/model/Job.h"
#include "lib/model/MachinesByName.h"
#include "lib/model/Status.h"
#include "lib/model/UsageRecords.h"
#include "lib/thread/ControlLock.h"
#include "lib/trans/AllCommands.h"
#include "startd/core/LogText.h"
#include "startd/core/Startd.h"
#include "startd/core/StartdStep.h"
#include "startd/starters/StarterTable.h"
#include "startd/starters/StarterTransactions.h"
#include "startd/core/StatusFile.h"

namespace startd {

namespace {

bool processRuns(int pid) {
  if (pid < 1) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

// Tells the rebuilding thread that a ping has ended.
struct PingDone {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
};

// A question to a rebuilt step's starter, asked up to three times more.
// The rebuilding thread waits for its end (told through `done`): the
// question never waits for the control lock.
class StarterQuestionTransaction : public StartdOutboundTransaction {
 public:
  StarterQuestionTransaction(int command, StartdStep* s, std::shared_ptr<PingDone> d)
      : StartdOutboundTransaction(command, s), done_(std::move(d)) {
    retry_count = 0;
    retry_max = 3;
  }
  void set_thread_control() override { fwork::loseControl(); }

 protected:
  ~StarterQuestionTransaction() override {
    {
      std::lock_guard<std::mutex> g(done_->m);
      done_->done = true;
    }
    done_->cv.notify_all();
  }

 private:
  std::shared_ptr<PingDone> done_;
};

// The ping of a rebuilt step's starter (75): an empty record, then the
// starter's one-integer answer.
class PingOutboundTransaction : public StarterQuestionTransaction {
 public:
  PingOutboundTransaction(StartdStep* s, std::shared_ptr<PingDone> d)
      : StarterQuestionTransaction(PingCmd, s, std::move(d)) {}
  void do_command() override {
    if (!stream || !step) {
      status = 0;
      return;
    }
    stream->routeFlag(routeFlag());
    stream->encode();
    status = stream->endofrecord(1);
    int ack = 0;
    if (status) status = receive_ack(ack);
    if (!status) {
      dprintfx(D_ALWAYS, "Ping: Cannot reach the starter %d of step %s.\n", step->StarterPid.load(),
               step->stepId().c_str());
      return;
    }
    dprintfx(D_DAEMON, "Ping: The starter %d of step %s answered %d.\n", step->StarterPid.load(),
             step->stepId().c_str(), ack);
    // The job-queue daemon hears of the step taken back: one it no longer
    // has (removed while this daemon was away) it orders removed here.
    std::unique_lock<std::shared_mutex> g(step->_statusLock);
    if (!step->isTerminated()) step->processStatus();
  }
  int reInit(int) override {
    Startd* sd = Startd::theStartd;
    if (!sd || sd->isShuttingDown()) return DEQUEUE;
    if (++retry_count <= retry_max && processRuns(step->StarterPid)) return RETRY;
    if (!processRuns(step->StarterPid)) step->starterLost();
    return DEQUEUE;
  }
};

constexpr int kPingWaitSeconds = 60;
constexpr unsigned kSendJobReplyWord = 0x54000058u;  // starter to node daemon, 88

// What a rebuilt step takes from the step its starter sent: the job's
// parts its status file does not carry.
void takeJobData(StartdStep& to, StartdStep& from) {
  // Status reports read the variables under the status lock, orders under
  // the step lock.
  std::unique_lock<std::shared_mutex> sl(to._statusLock);
  std::unique_lock<std::shared_mutex> kl(to._stepLock);
  if (from.step_vars) to.setStepVars(from.step_vars);
  if (!from.vexalon_job_id().empty()) to.vexalon_job_id_w() = from.vexalon_job_id();
  if (!from.migrate_host().empty()) to.migrate_host_w() = from.migrate_host();
  Job* mine = to.job();
  Job* theirs = from.job();
  if (mine && theirs && theirs->credential()) mine->credential(*theirs->credential());
}

// SendJob (88) to the starter of a rebuilt step: an empty record, then the
// starter's job (under the starter's routing word) and its process id.
// For a step whose status file could not be read whole, the received step
// takes the rebuilt one's place; when the starter cannot be asked, the
// rebuilt step is taken in and given up.  For a step rebuilt whole
// (`complete_only`), the received step only completes the rebuilt one.
class SendJobOutboundTransaction : public StarterQuestionTransaction {
 public:
  SendJobOutboundTransaction(StartdStep* s, std::shared_ptr<PingDone> d, bool complete_only)
      : StarterQuestionTransaction(SendJobStepCmd, s, std::move(d)), complete_only_(complete_only) {}
  void do_command() override {
    static const char* fn = "virtual void SendJobOutboundTransaction::do_command()";
    if (!stream || !step) {
      status = 0;
      return;
    }
    stream->routeFlag(routeFlag());
    stream->encode();
    status = stream->endofrecord(1);
    if (!status) {
      dprintfx(D_ALWAYS, "SendJob: Cannot reach the starter of step %s.\n", step->stepId().c_str());
      return;
    }
    stream->routeFlag(kSendJobReplyWord);
    stream->decode();
    Element* e = nullptr;
    Job* j = nullptr;
    {
      // A scale-across step names machines of other clusters, which this
      // daemon has no stanza for: they are kept by name, for such a job
      // only.
      machinesbyname::Scope by_name;
      status = Element::route_decode(*stream, e) && e;
      j = status ? dynamic_cast<Job*>(e) : nullptr;
      if (j && by_name.refuses(*j)) {
        dprintfx(D_ALWAYS,
                 "SendJob: The starter of step %s sent a job naming the machine %s, which is not a machine of this "
                 "cluster.\n",
                 step->stepId().c_str(), escapeForLog(by_name.first()).c_str());
        j = nullptr;
      }
    }
    if (!j) {
      if (e) Element::discard(e);
      status = 0;
      dprintfx(D_ALWAYS, "SendJob: The starter of step %s sent no job.\n", step->stepId().c_str());
      return;
    }
    j->get_ref(fn);
    int pid = 0;
    status = stream->route(pid);
    stream->skiprecord();
    auto* got = j->steps.size() > 0 ? dynamic_cast<StartdStep*>(j->steps[0]) : nullptr;
    // Only the step asked for, from a starter that is still there.
    if (!status || !got || got->stepId() != step->stepId() || pid < 2 || !processRuns(pid)) {
      dprintfx(D_ALWAYS, "SendJob: The starter of step %s sent no usable job (pid %d).\n", step->stepId().c_str(),
               pid);
      j->rel_ref(fn);
      status = 0;
      return;
    }
    dprintfx(D_ALWAYS, "SendJob: The starter %d sent step %s.\n", pid, step->stepId().c_str());
    if (complete_only_) {
      takeJobData(*step, *got);
    } else {
      // The rebuilt object lets go of the files; the received step takes them.
      step->detachFiles();
      if (Startd* sd = Startd::theStartd) sd->Starters.insertStep(got, pid);
    }
    j->rel_ref(fn);
    handled_ = true;
  }
  int reInit(int) override {
    Startd* sd = Startd::theStartd;
    if (!sd || sd->isShuttingDown()) return DEQUEUE;
    if (++retry_count <= retry_max && processRuns(step->StarterPid)) return RETRY;
    return DEQUEUE;
  }

 protected:
  ~SendJobOutboundTransaction() override {
    // Never received: the rebuilt step is taken in and given up (not while
    // the daemon shuts down: its files stay for the next start).
    if (!handled_ && step && !complete_only_)
      if (Startd* sd = Startd::theStartd)
        if (!sd->isShuttingDown()) sd->Starters.insertReconStep(step);
  }

 private:
  bool complete_only_;
  bool handled_ = false;
};

// Queues the question to the step's starter and waits for its end.
void askStarterForJob(StartdStep* s, bool complete_only) {
  auto done = std::make_shared<PingDone>();
  s->enQueue(new SendJobOutboundTransaction(s, done, complete_only));
  std::unique_lock<std::mutex> g(done->m);
  if (!done->cv.wait_for(g, std::chrono::seconds(kPingWaitSeconds), [&] { return done->done; }))
    dprintfx(D_ALWAYS, "%s: The starter of step %s did not send the step within %d seconds.\n", __func__,
             s->stepId().c_str(), kPingWaitSeconds);
}

}  // namespace

void StarterTable::insertStep(StartdStep* s, int starter_pid) {
  static const char* fn = "void StarterTable::insertStep(StartdStep*)";
  Startd* sd = Startd::theStartd;
  bool entered = false;
  // An exit record that cannot be read leaves no trustworthy end: the step
  // is given up as a failed recovery, never taken as ended with code 0.
  bool exit_damaged = false;
  {
    std::shared_lock<std::shared_mutex> shut;
    if (sd) {
      dprintfx(D_LOCKS, "shutdown lock in %s\n", fn);
      shut = std::shared_lock<std::shared_mutex>(sd->shutdown_lock);
    }
    if (!sd || !sd->shutting_down) {
      s->initialize();
      // The step's files are those its starter writes.
      const std::string path = s->statusFilePath();
      s->status_file = path;
      delete s->_status_file;
      s->_status_file = new StatusFile(path.c_str());
      int32_t state = 0;
      if (s->_status_file->restore(StatusFile::STATE, state) == StatusFile::STATUS_FILE_OK &&
          state >= Status::STATE_IDLE && state <= Status::STATE_MIGRATE_TERMINATING) {
        s->status_state = state;
        exit_damaged = s->restoreExitStatus(*s->_status_file) != StatusFile::STATUS_FILE_OK;
      }
      s->_dispatch_usage.reset(new DispatchUsage());
      s->_dispatch_usage->usage_file = s->usageFilePath(execute_dir).c_str();
      s->readUsageFile();
      s->StarterPid = starter_pid;
      s->Flags = 0x4;
      s->change_state(StartdStep::RUNNING);
      entered = addEntry(s) == 1;
      if (entered) s->adoptCpus();
      if (entered && !s->counted_for_shutdown.exchange(true)) incrShutdownActiveCount();
    }
  }
  if (!entered) return;
  {
    std::unique_lock<std::shared_mutex> g(s->_statusLock);
    if (exit_damaged) {
      dprintfx(D_ALWAYS, "%s: The exit record of step %s cannot be read; the step is not taken back.\n", fn,
               s->stepId().c_str());
      s->failedRecovery();
    } else {
      dprintfx(D_ALWAYS, "%s: Step %s taken back from its starter %d.\n", fn, s->stepId().c_str(), starter_pid);
      s->processStatus();
      if (s->isTerminated()) s->final_sent = true;
    }
  }
  if (s->isTerminated()) removeEntry(s);
}

void StarterTable::insertReconStep(StartdStep* s) {
  static const char* fn = "void StarterTable::insertReconStep(StartdStep*)";
  if (StartdStep* there = getEntry(s->stepId())) {
    stepUnref(there, fn);
    return;
  }
  if (addEntry(s) != 1) return;
  dprintfx(D_ALWAYS, "%s: Step %s could not be taken back from its starter.\n", fn, s->stepId().c_str());
  {
    std::unique_lock<std::shared_mutex> g(s->_statusLock);
    s->failedRecovery();
  }
  if (Startd* sd = Startd::theStartd)
    if (!sd->isShuttingDown()) sd->context_timer.wakeup();
  if (s->isTerminated()) removeEntry(s);
}

void StartdStep::countForShutdown() {
  Startd* sd = Startd::theStartd;
  if (!sd) return;
  std::shared_lock<std::shared_mutex> shut(sd->shutdown_lock);
  if (sd->shutting_down || counted_for_shutdown.exchange(true)) return;
  sd->Starters.incrShutdownActiveCount();
}

void StartdStep::uncountForShutdown() {
  if (!counted_for_shutdown.exchange(false)) return;
  if (Startd* sd = Startd::theStartd) sd->Starters.decrShutdownActiveCount();
}

void StartdStep::fetchJob() { askStarterForJob(this, false); }

void StartdStep::fetchJobData() { askStarterForJob(this, true); }

void StartdStep::starterLost() {
  Startd* sd = Startd::theStartd;
  bool dies = false;
  {
    std::unique_lock<std::shared_mutex> sl(_statusLock);
    {
      std::unique_lock<std::shared_mutex> kl(_stepLock);
      if (!isTerminated() && !processRuns(StarterPid)) {
        dprintfx(D_ALWAYS, "Step %s: its starter %d no longer runs.\n", step_id.c_str(), StarterPid.load());
        // The usages are those the starter last wrote, read at the rebuild.
        validateStatus();
        StarterPid = 0;
        dies = true;
      }
    }
    if (dies) step_dies();
  }
  if (dies && sd && isTerminated()) sd->Starters.removeEntry(this);
}

void StarterTable::reconstruct_step(char* file_name) {
  static const char* fn = "void StarterTable::reconstruct_step(char*)";
  auto* s = new StartdStep(0);
  // This thread's reference: the step lives while anything else holds one.
  stepRef(s, fn);
  bool rebuilt = s->reconstruct(file_name, execute_dir.c_str());
  if (StartdStep* there = getEntry(s->stepId())) {
    // Taken back already (the recovery ran before).
    stepUnref(there, fn);
    stepUnref(s, fn);
    return;
  }
  if (!rebuilt) {
    // The starter is asked for the step; the answer (or the end of the
    // asking) enters a step into the table.
    dprintfx(D_ALWAYS, "%s: The status file %s of step %s could not be read whole; asking its starter.\n", fn,
             file_name, s->stepId().c_str());
    if (!validStepId(s->stepId())) {
      stepUnref(s, fn);
      return;
    }
    // The starter's socket is named by its pid: read it on its own when the
    // whole file could not be.
    int32_t pid = 0;
    if (s->StarterPid < 1 && s->_status_file &&
        s->_status_file->restore(StatusFile::STARTER_PID, pid) == StatusFile::STATUS_FILE_OK)
      s->StarterPid = pid;
    if (!processRuns(s->StarterPid))
      insertReconStep(s);
    else
      s->fetchJob();
    stepUnref(s, fn);
    return;
  }
  if (addEntry(s) != 1) {
    stepUnref(s, fn);
    return;
  }
  if (s->isTerminated()) {
    // It ended while the daemon was away: its final status goes on.
    dprintfx(D_ALWAYS, "%s: Step %s ended while the node daemon was down.\n", fn, s->stepId().c_str());
    {
      std::unique_lock<std::shared_mutex> g(s->_statusLock);
      s->step_dies();
    }
    removeEntry(s);
  } else {
    dprintfx(D_ALWAYS, "%s: Step %s rebuilt from %s; pinging its starter %d.\n", fn, s->stepId().c_str(), file_name,
             s->StarterPid.load());
    s->change_state(StartdStep::RUNNING);
    s->adoptCpus();
    // A shutdown waits for its starter as for one of its own; its final
    // status lowers the count again.
    s->countForShutdown();
    if (!processRuns(s->StarterPid)) {
      s->starterLost();
    } else {
      // The status file keeps the step's state, not its job: the starter
      // sends the rest (a checkpoint order needs it) before the job-queue
      // daemon hears of the step again.
      s->fetchJobData();
      // The starter answers on its socket; its reports reach the step from
      // then on.
      auto done = std::make_shared<PingDone>();
      s->enQueue(new PingOutboundTransaction(s, done));
      std::unique_lock<std::mutex> g(done->m);
      if (!done->cv.wait_for(g, std::chrono::seconds(kPingWaitSeconds), [&] { return done->done; }))
        dprintfx(D_ALWAYS, "%s: The starter %d of step %s did not answer within %d seconds.\n", fn,
                 s->StarterPid.load(), s->stepId().c_str(), kPingWaitSeconds);
    }
  }
  stepUnref(s, fn);
}

}  // namespace startd
