// MoveSpoolTransactions: see MoveSpoolTransactions.h.
#include "schedd/arrival/MoveSpoolTransactions.h"

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/model/Job.h"
#include "lib/model/Ref.h"
#include "lib/model/Step.h"
#include "lib/model/VN_Type.h"
#include "lib/model/VnMachine.h"
#include "lib/net/VnStream.h"
#include "lib/store/JobQueue.h"
#include "lib/thread/ControlLock.h"
#include "lib/thread/ControlReleased.h"
#include "lib/trans/AllCommands.h"
#include "lib/trans/PeerMachine.h"
#include "lib/util/SafeName.h"
#include "schedd/arrival/JobArrivalTransactions.h"
#include "schedd/core/ScheddJob.h"
#include "schedd/core/ScheddStep.h"
#include "schedd/core/StepAccess.h"
#include "schedd/core/VxDaemon.h"
#include "schedd/core/VxJob.h"
#include "schedd/core/VxStep.h"

namespace schedd {

namespace {

constexpr const char* kCmd = "vnrmovespool";
// A job whose scheduler id is empty or equal to this name is announced to the central manager; one
// with another id goes to the resource manager.
constexpr const char* kBuiltInScheduler = "_Varnock_scheduler_ID_";
constexpr const char* kInFn = "virtual void MoveSpoolJobsInboundTransaction::do_command()";
constexpr int kMaxHost = 1024;

// Fills up to four %s places. Arguments beyond the places in `f` are ignored, so callers pass just
// what their text needs, but `f` may hold no other conversion and no fifth %s. The result is cut
// at 4095 characters.
std::string fmt(const char* f, const std::string& a, const std::string& b = "", const std::string& c = "",
                const std::string& d = "") {
  char buf[4096];
  std::snprintf(buf, sizeof buf, f, a.c_str(), b.c_str(), c.c_str(), d.c_str());
  return buf;
}

// The first %s takes the command name with its colon, so the text starts "vnrmovespool: 6317-843".
// The callers send it with code -33.
std::string notFoundText(const std::string& jid) {
  return fmt("%s6317-843 The Schedd cannot find the recently arrived job %s in the job tree. No further "
             "processing of the job will occur.\n",
             std::string(kCmd) + ": ", jid);
}

// Whether `host` is a configured machine whose job-queue daemon is fenced.
bool fencedHost(const std::string& host) {
  Machine* m = Machine::find_machine(host.c_str(), 1);
  bool fenced = false;
  // A host that is not configured, or whose machine object is not a VnMachine, counts as not
  // fenced, so its jobs are refused. The flag is read before the reference is given back.
  if (auto* vm = dynamic_cast<VnMachine*>(m)) fenced = vm->schedd_fenced != 0;
  if (m) m->rel_ref("fencedHost");
  return fenced;
}

// The job's spool files are gone and it has left the trees.
void dropMovedJob(VxDaemon& d, VxJob* job) {
  // The files go first, because clearSpoolDirectory finds the steps through the trees and
  // terminateJob takes the job out of them. The 1 removes the files even when the job is bound to
  // a reservation; the two zeros skip the history records and the scheduler check.
  d.clearSpoolDirectory(job, 1);
  d.terminateJob(job, 0, 0);
}

}  // namespace

// ---- the receiver's wait for the manager's notice

void MoveSpoolSync::post(bool ok) {
  std::lock_guard<std::mutex> g(lock_);
  // The first post decides the outcome; a later one changes nothing, so a success cannot be turned
  // into a failure once the receiver may have read it.
  if (posted_) return;
  posted_ = true;
  succeeded_ = ok;
  done_.notify_all();
}

bool MoveSpoolSync::wait() {
  std::unique_lock<std::mutex> g(lock_);
  // The predicate makes a post that came before the wait count, and sends a spurious wakeup back
  // to sleep.
  done_.wait(g, [&] { return posted_; });
  return succeeded_;
}

// ---- 156 in

MoveSpoolJobsInboundTransaction::MoveSpoolJobsInboundTransaction(VnStream* s, Machine* m)
    : InboundTransAction(s, m) {
  if (VxDaemon* d = VxDaemon::theVxDaemon) my_hostname = d->my_hostname;
}

MoveSpoolJobsInboundTransaction::~MoveSpoolJobsInboundTransaction() = default;

void MoveSpoolJobsInboundTransaction::senderRefused() {
  dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: refused from %s: only an administrator may move a spool.\n", kInFn,
           stream ? stream->peerText().c_str() : "an unknown peer");
}

// The peer hears of progress in two ways: short acks on this stream (1 go on, -1 failed, 2
// drained, 3 duplicate job, 4 not in the tree) and a result text sent to the command's reply port.
// Failures before the job's id is known give the ack alone.
void MoveSpoolJobsInboundTransaction::do_command() {
  VxDaemon* d = VxDaemon::theVxDaemon;
  if (!d) return;
  dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s:  Processing job.\n", kInFn);
  const std::string from = fwork::machineName(machine);
  const std::string from_shown = escapeForLog(from);

  // 1. The header.
  int last_job = 0, api_port = 0;
  string orig_host;
  stream->decode();
  // The header is one record holding the last-job flag, the reply port and the original host, read
  // in that order. Reading them in another order would break the exchange with the sender.
  if (!stream->route(last_job)) {
    dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS): Error receiving last_job from API.\n");
    status = send_ack(-1);
    return;
  }
  dprintfx(D_TRACE, "@@@ MoveSpoolJobsCmd lastjob %d\n", last_job);
  if (last_job == 1) dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s: Received last_job.\n", kInFn);
  if (!stream->route(api_port)) {
    dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS): Error receiving api_port from API.\n");
    status = send_ack(-1);
    return;
  }
  if (!stream->route(orig_host, kMaxHost)) {
    dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS): Error receiving original_schedd_host of jobs from API.\n");
    status = send_ack(-1);
    return;
  }
  // Checked before the first use of `api_port`, since later failures are reported to that port.
  // For example, 0 and 65536 are refused, while 1 and 65535 pass.
  if (api_port <= 0 || api_port > 65535 || (last_job != 0 && last_job != 1)) {
    dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Reply port %d or last-job flag %d from %s out of range.\n", kInFn,
             api_port, last_job, from_shown.c_str());
    status = send_ack(-1);
    return;
  }
  const std::string orig = orig_host.c_str();
  stream->skiprecord();
  if (!(status = send_ack(1))) return;

  // Results go to the command's reply port on the requesting machine.
  auto result = [&](int code, const std::string& text, int flag, const char* sep = ": ") {
    // Reads `jid` when it is called, so it may be used only after the job has been decoded and
    // `jid` set. `sep` affects the log line alone, not the text that is sent.
    dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s%s%s", kInFn, sep, text.c_str());
    d->sendMoveSpoolReturnData(jid.c_str(), code, text, api_port, from, flag);
  };

  // 2. The job, read no further than MAX_JOB_SIZE allows.
  stream->decode();
  const long long max_size = d->settings.max_job_size;
  // A max_job_size of zero or less passes -1, the same value that lifts the limit after the
  // decode.
  stream->limitInput(max_size > 0 ? static_cast<long>(max_size) : -1);
  Element* e = nullptr;
  const bool decoded = Element::route_decode(*stream, e);
  // Lifted before the outcome is looked at: the executables and the job command file come over
  // this same stream and must not count against the job's size limit.
  stream->limitInput(-1);
  if (!decoded || !e || e->sub_type() != VN_JobType || !dynamic_cast<VxJob*>(e)) {
    // Covers a failed decode as well as an element of the wrong kind. The object has no owner yet,
    // so it is disposed of here.
    Element::discard(e);
    dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Cannot receive job from vnr_move_spool API %s.\n", kInFn,
             from_shown.c_str());
    status = send_ack(-1);
    return;
  }
  job = static_cast<VxJob*>(e);
  // The job is used until the end of this method, even after filesFailed or the manager's notice
  // may have taken it out of the trees; this reference keeps it valid until then.
  Ref<VxJob> hold(job, kInFn);
  jid = job->job_id;
  const std::string id = jid.c_str();

  // The job must be one of the fenced daemon's own, with ids that are safe
  // to use as file names; its steps belong to it.
  bool ids_safe = safeName(id) && !id.empty();
  std::set<std::string> seen;
  for (VxStep* s : stepaccess::jobSteps(job)) {
    const std::string sid = s->id().c_str();
    // A step id that appears twice is refused too: insert() returns false in `second` for the
    // repeat.
    if (!safeStepId(sid) || !seen.insert(sid).second) ids_safe = false;
    s->job(job);
  }
  // The job's own schedd_host must name the host given in the header. Without this match, the
  // fence check below would be made on one host while the job belonged to another.
  if (!ids_safe || Machine::nameCompare(job->schedd_host.c_str(), orig.c_str()) != 0) {
    dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Job %s from %s is not a job of %s or has unsafe ids; refused.\n",
             kInFn, escapeForLog(id).c_str(), from_shown.c_str(), escapeForLog(orig).c_str());
    status = send_ack(-1);
    result(0, fmt("%s: 6381-200 Errors encountered, processing halted.\n", kCmd), 0);
    return;
  }
  if (!fencedHost(orig)) {
    status = send_ack(-1);
    result(-44, fmt("%s: 6381-730 The Varn_schedd on host %s is not fenced.\n", kCmd, orig), 0, " ");
    return;
  }

  // 3. A drained daemon adopts nothing.
  const int state = d->scheddState.load();
  // Draining is refused just like drained, and both report the drained text with code -38.
  if (state == scheddDrained || state == scheddDraining) {
    status = send_ack(2);
    result(-38, fmt("%s: 6381-726 The Varn_schedd on host %s is in the drained state.\n", kCmd,
                    my_hostname.c_str()),
           0);
    return;
  }

  // 4. Into the trees; a job of the same id is left alone.
  if (d->insertJob(job, 0) != 0) {
    status = send_ack(3);
    result(-1,
           fmt("%s: 6381-731 The Varn_schedd on host %s is already managing a job that has the same job "
               "identifier as job %s.\n",
               kCmd, my_hostname.c_str(), id),
           1, " ");
    return;
  }

  // 5.
  sj = d->findJob(jid);
  // The pointers are compared because the id alone could lead to a different job object. A lookup
  // that succeeds carries a reference, which has to be released on this path too. No file or queue
  // record exists yet, so deleteJob is enough.
  if (!sj || sj->_job != job) {
    if (sj) sj->rel_jobRef(kInFn);
    sj = nullptr;
    status = send_ack(4);
    result(-33, notFoundText(id), 0);
    d->deleteJob(job);
    return;
  }
  sj->Lock(kInFn);

  // 6. Steps with machines start their statuses afresh here.
  for (VxStep* s : stepaccess::jobSteps(job)) {
    ScheddStep* ss = d->findStep(s, kInFn);
    if (!ss) continue;
    ss->Lock(kInFn);
    if (stepaccess::machineCount(s) > 0) ss->initStatus();
    ss->UnLock(kInFn);
    ss->rel_stepRef(kInFn);
  }

  // 7-8. A spool number and the identity under this daemon; the job keeps
  // the id it arrived with.
  const int spool_number = d->createCluster();
  std::vector<string> old_step_ids, new_step_ids;
  // The old ids are saved before the host name and the step ids change below, and the new job id
  // is read after the change. The event in step 13 needs both sets.
  string old_rm_id = job->resmgrjobid();
  for (VxStep* s : stepaccess::jobSteps(job)) old_step_ids.push_back(s->resmgrid);
  job->keep_job_id = 1;
  job->schedd_host = my_hostname;
  string new_rm_id = job->resmgrjobid();
  for (VxStep* s : stepaccess::jobSteps(job)) {
    // A step "nodeA.12.0" adopted by host "nodeB" becomes "nodeA.12.0@nodeB". Both id lists are
    // filled in jobSteps order, so entry i of one matches entry i of the other.
    s->resmgrid = s->id() + "@" + my_hostname;
    new_step_ids.push_back(s->resmgrid);
  }
  // From here the files are named by the new number, not by the number in the kept job id. With
  // spool number 345 the first executable is job000345.ickpt.0, whatever the id says.
  job->spool_number = spool_number;
  // The notices to the managers and the node daemons run as transactions of their own, after this
  // one's locals may be gone. They read the reply port and host back from the job.
  VxJob::MoveSpoolReply& reply = job->movespool_reply_w();
  reply.port = api_port;
  reply.host = from.c_str();
  sj->UnLock(kInFn);

  // Ends the move once the job is in the trees: refuse on the stream, report to the command, drop
  // the job, then give back the reference. It is called with `sj` unlocked and still referenced,
  // and the caller must return right after it.
  auto filesFailed = [&](int code, const std::string& text) {
    status = send_ack(-1);
    result(code, text, 0);
    dropMovedJob(*d, job);
    sj->rel_jobRef(kInFn);
    sj = nullptr;
  };
  if (spool_number < 0) {
    return filesFailed(-34, fmt("%s: 6381-373 Failure storing job %s in JobQueue.\n", kCmd, id));
  }

  // 9. Reply 1; the files of a batch job follow, read without the control
  // lock.
  if (!(status = send_ack(1))) {
    dropMovedJob(*d, job);
    sj->rel_jobRef(kInFn);
    sj = nullptr;
    return;
  }
  if (job->job_type == Job::BATCH) {
    // The block below runs without the control lock, so it only notes what went wrong. The cleanup
    // changes the trees and the queue, and therefore waits for the switch, after the lock has been
    // taken back.
    int failure = 0;
    {
      fwork::ControlReleased lent;
      d->waitForSpoolCleanup(job->spool_number);
      stream->decode();
      // The rest of the job's record; then each executable in a record of
      // its own (a job may have none).
      if (!stream->skiprecord() ||
          (job->executable_count > 0 && (!d->receiveSubmitExecutables(*stream, job) || !stream->skiprecord()))) {
        failure = 1;
      } else {
        // This ack comes between the executables and the flag for the job command file, and
        // confirms the first before the second is read.
        if (!(status = send_ack(1))) {
          failure = 4;
        } else {
          stream->decode();
          // Zero means that no job command file follows, which is not a failure. Otherwise the
          // file comes in the next record, hence the skiprecord before it is received.
          int flag = 0;
          if (!stream->route(flag)) {
            failure = 2;
          } else if (flag && (!stream->skiprecord() || !d->receiveSubmitUsersJCF(*stream, job))) {
            failure = 3;
          }
        }
      }
    }
    const std::string spool = d->spool_dir.c_str();
    switch (failure) {
      case 1:
        // receiveSubmitExecutables has already removed what it received when it fails itself. The
        // drop in filesFailed also covers executables that arrived whole before a later step
        // failed.
        return filesFailed(-6, fmt("%s: 6381-727 The Varn_schedd on host %s cannot receive the executables for "
                                   "job %s into the spool directory %s.\n",
                                   kCmd, my_hostname.c_str(), id, spool));
      case 2:
        return filesFailed(-6, fmt("%s: 6381-728 The Varn_schedd on host %s cannot receive the user's job "
                                   "command file for job %s.\n",
                                   kCmd, my_hostname.c_str(), id));
      case 3:
        return filesFailed(-6, fmt("%s: 6381-728 The Schedd %s cannot receive the user's job command file for "
                                   "job %s.\n",
                                   kCmd, my_hostname.c_str(), id));
      case 4:
        // The ack itself could not be sent, so the job is dropped without another ack or a result
        // text.
        dropMovedJob(*d, job);
        sj->rel_jobRef(kInFn);
        sj = nullptr;
        return;
      default:
        break;
    }
  }

  // 10. The job's durable point: encoded under the control lock, written
  // without it.
  std::string bytes;
  // With no job queue `stored` stays false, and the job is dropped like one whose write failed.
  // Encoding into `bytes` first means the write does not need to read the job's fields while other
  // threads may change them.
  bool stored = d->jobQueue && d->jobQueue->encode(*job, bytes);
  if (stored) {
    fwork::ControlReleased lent;
    stored = d->jobQueue->storeEncoded(JobQueue::keyOf(*job), bytes, job->job_type == Job::BATCH) >= 0;
  }
  if (!stored) return filesFailed(-34, fmt("%s: 6381-373 Failure storing job %s in JobQueue.\n", kCmd, id));
  // A failed ack does not stop the work here: the job is already stored under this daemon, so its
  // manager and nodes still have to be told.
  status = send_ack(1);

  // 11-12. The manager learns of the new owner; the wait gives the
  // control lock up.
  auto sync = std::make_shared<MoveSpoolSync>();
  OutboundTransAction* notice = nullptr;
  const bool other = !job->scheduler_id.empty() && job->scheduler_id != string(kBuiltInScheduler);
  if (other) {
    dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS): Update the Resource Manager daemon for non-Varn jobs.\n");
    notice = new MoveSpoolJobsResmgrOutboundTransaction(job, orig_host, last_job, sync);
  } else {
    dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS): Update the Central Manager daemon for Varn jobs.\n");
    notice = new MoveSpoolJobsCMOutboundTransaction(job, orig_host, last_job, sync);
  }
  // The reference is not kept across the wait. The notice looks the job up for itself when the
  // answer comes.
  sj->rel_jobRef(kInFn);
  sj = nullptr;
  const int queued = other ? d->queueResourceManager(notice) : d->queueNegotiator(notice);
  bool succeeded = false;
  if (queued) {
    fwork::ControlReleased lent;
    // The notice is a transaction of its own, which takes a configuration
    // hold: ours is let go while we wait.
    fwork::ConfigurationHoldLetGo config;
    // The wait ends when the notice handles an answer, gives up its retries or is destroyed. A
    // result of false does not mean the job was dropped: it also comes back when the manager did
    // not know the job or could not be reached.
    succeeded = sync->wait();
  } else {
    dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: No %s to tell of job %s.\n", kInFn,
             other ? "resource manager" : "central manager", escapeForLog(id).c_str());
    // Nobody to tell: the node daemons are told all the same, and the
    // manager is reset once the spool is moved.
    if (ScheddJob* again = d->findJob(jid)) {
      if (other) {
        d->pleaseSendResetResmgr();
      } else {
        d->pleaseSendResetCM();
        d->pleaseSendResetResmgr();
      }
      again->Lock(kInFn);
      d->sendMoveSpoolStartdUpdates(job, last_job);
      d->checkMoveSpoolStartdCompletion(job, last_job);
      again->UnLock(kInFn);
      again->rel_jobRef(kInFn);
    }
  }

  // 13. The external schedulers learn of the new ids.
  if (succeeded) {
    dprintfx(D_FULLDEBUG, "Send VNR_JOB_ID_CHANGE_EVENT for job %s, the new job manager is %s.\n",
             old_rm_id.c_str(), my_hostname.c_str());
    queueRmEvent(new JobIdChangedRmEvent(job->scheduler_id, old_rm_id, new_rm_id, job->schedd_host, old_step_ids,
                                         new_step_ids));
  }
}

// ---- 156 out: the managers

MoveSpoolJobsManagerOutboundTransaction::MoveSpoolJobsManagerOutboundTransaction(
    VxJob* j, const string& orig_host, int last, std::shared_ptr<MoveSpoolSync> sync, bool resmgr)
    : OutboundTransAction(MoveSpoolJobsCmd, SockStream),
      job(j),
      orig_schedd_host(orig_host),
      last_job(last),
      sync_semaphore(std::move(sync)),
      resmgr_(resmgr) {
  origin = VN_XactSchedd;
  destination = resmgr ? VN_XactResd : VN_XactCM;
  // Keeps the job valid while the notice sits in the queue or is retried, even if the job is
  // removed meanwhile.
  if (job) job->get_ref("MoveSpoolJobsManagerOutboundTransaction");
}

MoveSpoolJobsManagerOutboundTransaction::~MoveSpoolJobsManagerOutboundTransaction() {
  // A notice the queue dropped unrun still releases the receiver.
  postOnce();
  if (job) job->rel_ref("MoveSpoolJobsManagerOutboundTransaction");
}

// Posts the value `succeeded` has at this moment, so it must be set before the call. Later calls,
// such as the one in the destructor, do nothing.
void MoveSpoolJobsManagerOutboundTransaction::postOnce() {
  if (posted_) return;
  posted_ = true;
  if (sync_semaphore) sync_semaphore->post(succeeded != 0);
}

// A failed send or ack returns without posting. The receiver stays in its wait until a later
// attempt gets an answer, reInit gives up or the notice is destroyed.
void MoveSpoolJobsManagerOutboundTransaction::do_command() {
  static const char* fn = "virtual void MoveSpoolJobsCMOutboundTransaction::do_command()";
  VxDaemon* d = VxDaemon::theVxDaemon;
  if (!d || !job) return;
  string jid = job->job_id, orig = orig_schedd_host, target = d->my_hostname;
  dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s: Job: %s original schedd: %s target schedd: %s.\n", fn, jid.c_str(),
           orig.c_str(), target.c_str());
  stream->encode();
  if (!(status = stream->route(jid)) || !(status = stream->route(orig)) || !(status = stream->route(target)) ||
      !(status = stream->endofrecord(1)))
    return;
  int answer = 0;
  if (!(status = receive_ack(answer))) return;
  handleAnswer(answer);
}

// Answer 1 keeps the job and counts as success; 2 keeps it but has the managers reset; 4, 5 and
// other values drop it and report why. Each path ends in postOnce, since the receiver is waiting.
void MoveSpoolJobsManagerOutboundTransaction::handleAnswer(int answer) {
  static const char* fn = "virtual void MoveSpoolJobsCMOutboundTransaction::do_command()";
  VxDaemon* d = VxDaemon::theVxDaemon;
  const std::string jid = job->job_id.c_str();
  const std::string reply_host = job->movespool_host().c_str();
  const int reply_port = job->movespool_port();
  auto give_up = [&](int code, const std::string& text, const char* sep) {
    dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s%s%s", fn, sep, text.c_str());
    d->sendMoveSpoolReturnData(jid, code, text, reply_port, reply_host, 0);
    dropMovedJob(*d, job);
  };
  ScheddJob* sj = d->findJob(job->job_id);
  // The drop is still made when the job is not in the tree, because its files and queue record
  // were stored before this notice was queued.
  if (!sj || sj->_job != job) {
    if (sj) sj->rel_jobRef(fn);
    give_up(-33, notFoundText(jid), ": ");
    postOnce();
    return;
  }
  switch (answer) {
    case 1:
    case 2:
      if (answer == 1) {
        dprintfx(D_FULLDEBUG,
                 resmgr_ ? "(MOVE_SPOOL_JOBS) %s: RESD found job and updated successfully.\n"
                         : "(MOVE_SPOOL_JOBS) %s: CM found job and updated successfully.\n",
                 fn);
        tellNodes(*d, sj, fn);
        succeeded = 1;
      } else {
        resetManagersAndTellNodes(*d, sj, fn, true);
      }
      break;
    case 4:
      give_up(-44, fmt("%s: 6381-730 The Varn_schedd on host %s is not fenced.\n", kCmd, orig_schedd_host.c_str()),
              " ");
      break;
    case 5:
      give_up(-1, fmt("%s: 6381-732 The Varn_schedd on host %s is fenced.\n", kCmd, d->my_hostname.c_str()), " ");
      break;
    default:
      give_up(0, fmt("%s: 6381-200 Errors encountered, processing halted.\n", kCmd), ": ");
      break;
  }
  sj->rel_jobRef(fn);
  postOnce();
}

// The completion check follows the sends under one hold of the job lock. It is repeated after the
// nodes' answers in countDown; this first one makes sure it happens even if no node had to be
// told.
void MoveSpoolJobsManagerOutboundTransaction::tellNodes(VxDaemon& d, ScheddJob* sj, const char* fn) {
  sj->Lock(fn);
  d.sendMoveSpoolStartdUpdates(job, last_job);
  d.checkMoveSpoolStartdCompletion(job, last_job);
  sj->UnLock(fn);
}

// `unrecognized` chooses the log text and nothing else: true for answer 2, false when the manager
// could not be reached.
void MoveSpoolJobsManagerOutboundTransaction::resetManagersAndTellNodes(VxDaemon& d, ScheddJob* sj, const char* fn,
                                                                        bool unrecognized) {
  // A reset of the central manager resets the resource manager too.
  if (resmgr_) {
    dprintfx(D_ALWAYS,
             unrecognized ? "(MOVE_SPOOL_JOBS) %s: Resmgr did not recognize the job, setting sendResetResmgr.\n"
                          : "(MOVE_SPOOL_JOBS) %s: Setting sendResetResmgr.\n",
             fn);
  } else {
    dprintfx(D_ALWAYS,
             unrecognized ? "(MOVE_SPOOL_JOBS) %s: CM did not recognize the job, setting sendResetCM.\n"
                          : "(MOVE_SPOOL_JOBS) %s: Setting sendResetCM.\n",
             fn);
    d.pleaseSendResetCM();
  }
  d.pleaseSendResetResmgr();
  tellNodes(d, sj, fn);
}

int MoveSpoolJobsManagerOutboundTransaction::reInit(int) {
  static const char* fn = "virtual int MoveSpoolJobsCMOutboundTransaction::reInit(int)";
  // Counting from 0 with a retry_max of 3, the first three calls return RETRY and the fourth gives
  // up.
  if (++retry_count <= retry_max) return RETRY;
  VxDaemon* d = VxDaemon::theVxDaemon;
  const std::string jid = job ? job->job_id.c_str() : "";
  dprintfx(D_ALWAYS,
           resmgr_ ? "(MOVE_SPOOL_JOBS): Failed to connect to Resouce Manager during the transfer of job %s.\n"
                   : "(MOVE_SPOOL_JOBS): Failed to connect to Central Manager during the transfer of job %s.\n",
           jid.c_str());
  if (d && job) {
    ScheddJob* sj = d->findJob(job->job_id);
    if (sj && sj->_job == job) {
      // An unreachable manager does not cost the job its place here: it stays, the managers are to
      // be reset, and the nodes are told now. `succeeded` remains 0.
      resetManagersAndTellNodes(*d, sj, fn, false);
    } else {
      const std::string text = notFoundText(jid);
      dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: %s", fn, text.c_str());
      d->sendMoveSpoolReturnData(jid, -33, text, job->movespool_port(), job->movespool_host().c_str(), 0);
      dropMovedJob(*d, job);
    }
    if (sj) sj->rel_jobRef(fn);
  }
  postOnce();
  return DEQUEUE;
}

// ---- 156 out: the node daemons

MoveSpoolJobsStartdOutboundTransaction::MoveSpoolJobsStartdOutboundTransaction(VxJob* j, const string& id,
                                                                               int dispatched, int last)
    : OutboundTransAction(MoveSpoolJobsCmd, SockStream), job(j), stepid(id), dispatch_time(dispatched), last_job(last) {
  origin = VN_XactSchedd;
  destination = VN_XactStartd;
  if (job) job->get_ref("MoveSpoolJobsStartdOutboundTransaction");
}

MoveSpoolJobsStartdOutboundTransaction::~MoveSpoolJobsStartdOutboundTransaction() {
  // A notice the queue dropped unrun (its machine's queue cancelled, or the
  // daemon ending) is not counted: nothing is forced off a machine then.
  if (job) job->rel_ref("MoveSpoolJobsStartdOutboundTransaction");
}

// Settles one node's part of the move, at most once per notice, so that an answer and a later
// reInit are not both counted. The outcome is recorded first and the completion check made
// afterwards, as the check depends on it.
void MoveSpoolJobsStartdOutboundTransaction::countDown(bool recover) {
  static const char* fn = "virtual void MoveSpoolJobsStartdOutboundTransaction::do_command()";
  if (counted_) return;
  counted_ = true;
  VxDaemon* d = VxDaemon::theVxDaemon;
  if (!d || !job) return;
  const std::string machine = getQueueMachineName();
  if (recover) {
    d->moveSpoolStartdRecovery(stepid, machine);
  } else {
    d->moveSpoolStartdAnswered(job, stepid);
  }
  ScheddJob* sj = d->findJob(job->job_id);
  if (!sj) return;
  // If another job object now stands under this id, the check is skipped and only the reference is
  // given back.
  if (sj->_job == job) {
    sj->Lock(fn);
    d->checkMoveSpoolStartdCompletion(job, last_job);
    sj->UnLock(fn);
  }
  sj->rel_jobRef(fn);
}

void MoveSpoolJobsStartdOutboundTransaction::do_command() {
  static const char* fn = "virtual void MoveSpoolJobsStartdOutboundTransaction::do_command()";
  VxDaemon* d = VxDaemon::theVxDaemon;
  if (!d || !job) return;
  const std::string machine = getQueueMachineName();
  string sid = stepid, target = d->my_hostname;
  dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s: Step id: %s target schedd: %s.\n", fn, sid.c_str(), target.c_str());
  int version = -1;
  if (Machine* m = Machine::find_machine(machine.c_str(), 1)) {
    if (auto* vm = dynamic_cast<VnMachine*>(m)) version = vm->lastKnownVersion();
    m->rel_ref(fn);
  }
  stream->encode();
  if (!(status = stream->route(sid)) || !(status = stream->route(target))) return;
  // The dispatch time is a third field, sent to daemons above version 159 and to those whose
  // version is unknown. So 159 gets two fields, while 160 and -1 get three.
  if (version > 159 || version < 0) {
    int t = dispatch_time;
    if (!(status = stream->route(t))) return;
  }
  if (!(status = stream->endofrecord(1))) {
    dprintfx(D_ALWAYS, "%s: Error sending endofrecord.\n", fn);
    return;
  }
  int answer = 0;
  // A lost answer leaves the notice uncounted, so a retry or the final reInit can still settle it.
  if (!(status = receive_ack(answer))) return;
  ScheddJob* sj = d->findJob(job->job_id);
  const bool known = sj && sj->_job == job;
  if (sj) sj->rel_jobRef(fn);
  if (!known) {
    // Marks the notice as settled without a completion check, as there is no job left to check. A
    // later countDown then does nothing.
    counted_ = true;
    message = string(notFoundText(sid.c_str()).c_str());
    dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: %s", fn, message.c_str());
    d->sendMoveSpoolReturnData(job->job_id.c_str(), -33, std::string(message.c_str()), job->movespool_port(),
                               job->movespool_host().c_str(), 0);
    return;
  }
  if (answer == 2) {
    dprintfx(D_ALWAYS,
             "(MOVE_SPOOL_JOBS) %s: The Startd on host %s did not find the step %s. Calling recovery function.\n", fn,
             machine.c_str(), sid.c_str());
    countDown(true);
    return;
  }
  if (answer == 3)
    dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: The Startd on host %s reports that the step %s is already terminated.\n",
             fn, machine.c_str(), sid.c_str());
  // Answer 3 lands here as well: a step that has already ended needs no recovery, so it counts as
  // an ordinary answer, as do values other than 2.
  countDown(false);
}

int MoveSpoolJobsStartdOutboundTransaction::reInit(int) {
  static const char* fn = "virtual int MoveSpoolJobsStartdOutboundTransaction::reInit(int)";
  if (++retry_count <= retry_max) return RETRY;
  dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Varn_Schedd failed to contact the Startd on host %s.\n", fn,
           getQueueMachineName().c_str());
  // A node that cannot be reached is treated like one that did not find the step: both go through
  // recovery.
  countDown(true);
  return DEQUEUE;
}

// ---- 156 out: the interactive process

MoveSpoolJobsAPIOutboundTransaction::MoveSpoolJobsAPIOutboundTransaction(VxJob* j)
    : OutboundTransAction(MoveSpoolJobsCmd, SockStream), job(j) {
  origin = VN_XactSchedd;
  destination = VN_XactAPI;
  if (job) job->get_ref("MoveSpoolJobsAPIOutboundTransaction");
}

MoveSpoolJobsAPIOutboundTransaction::~MoveSpoolJobsAPIOutboundTransaction() {
  if (job) job->rel_ref("MoveSpoolJobsAPIOutboundTransaction");
}

void MoveSpoolJobsAPIOutboundTransaction::do_command() {
  static const char* fn = "virtual void MoveSpoolJobsAPIOutboundTransaction::do_command()";
  VxDaemon* d = VxDaemon::theVxDaemon;
  if (!d || !job) return;
  string jid = job->job_id, target = d->my_hostname;
  dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s: Job: %s target schedd: %s.\n", fn, jid.c_str(), target.c_str());
  stream->encode();
  if (!(status = stream->route(jid)) || !(status = stream->route(target)) || !(status = stream->endofrecord(1)))
    return;
  int answer = 0;
  if (!(status = receive_ack(answer))) return;
  // An error from the process is logged and not retried, since `status` reflects whether an answer
  // arrived, not what it said.
  if (answer != 1)
    dprintfx(D_ALWAYS,
             "(MOVE_SPOOL_JOBS) %s: The API process reported an error processing the inbound transaction. status = "
             "%d\n",
             fn, answer);
}

int MoveSpoolJobsAPIOutboundTransaction::reInit(int) {
  if (++retry_count <= retry_max) return RETRY;
  VxDaemon* d = VxDaemon::theVxDaemon;
  if (!d || !job) return DEQUEUE;
  dprintfx(D_ALWAYS,
           "(MOVE_SPOOL_JOBS): Job %s tried to send schedd host update to QRN process %d times. Forcing interactive "
           "job to complete.\n",
           job->job_id.c_str(), retry_count);
  // Done once the retries are used up. The submit time goes along with the id, so the job is
  // identified by both. By then retry_count is one above retry_max, and that is the number logged.
  d->completeJobCommand(job->job_id, job->submit_time);
  return DEQUEUE;
}

// ---- return data to the spool move command

MoveSpoolReturnOutboundTransaction::MoveSpoolReturnOutboundTransaction(const string& id, int rc, const string& msg,
                                                                       int f)
    : OutboundTransAction(MoveSpoolJobsCmd, SockStream), job_id(id), code(rc), text(msg), flag(f) {
  origin = VN_XactSchedd;
  destination = VN_XactAPI;
}

void MoveSpoolReturnOutboundTransaction::do_command() {
  int kind = FINAL_DATA;
  stream->encode();
  // The order of the fields is id, kind, code, text and flag, closed by the end of the record; the
  // first failure stops the sending and leaves `status` at zero.
  if (!(status = stream->route(job_id)) || !(status = stream->route(kind)) || !(status = stream->route(code)) ||
      !(status = stream->route(text)) || !(status = stream->route(flag)) || !(status = stream->endofrecord(1)))
    return;
  int answer = 0;
  // The answer's value is not looked at; what matters is that one came.
  status = receive_ack(answer);
}

int MoveSpoolReturnOutboundTransaction::reInit(int) {
  if (++retry_count <= retry_max) return RETRY;
  // Giving up loses the message but does not touch the job, whose fate was settled before the
  // result was queued.
  dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS): The result for job %s could not be returned to the spool move command.\n",
           job_id.c_str());
  return DEQUEUE;
}

}  // namespace schedd
