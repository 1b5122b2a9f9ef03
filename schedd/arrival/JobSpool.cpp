// VxDaemon: a job's files in the spool directory, and the operations that
// end or park a job.
// Input:  a submitting peer's stream positioned at a job's files; jobs to
//         end, hold, rewrite or look up.
// Action: receives the executables ("job%06d.ickpt.%d", through a ".tmp"
//         name and a rename) and the job command file ("job%06d.jcf"),
//         each created 0700 and never kept half received; removes a job's
//         files; terminateJob writes the history records (accounting on),
//         then takes the job out of the queue and the trees; dontRun,
//         putJobOnUserHold, preserveStep (with its thread), jobCheckCommand.
// Caveat: no file work happens under a tree lock; one step lock at a time.
//         A received file's bytes are synced here; the names made (links,
//         renames, new files) are durable once the spool folder is synced,
//         which the job queue does before it commits the job.
//         The executables are removed by their index (0 .. the job's
//         executable count less one), which is how they were received.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "lib/model/VnCluster.h"
#include "lib/model/Job.h"
#include "lib/model/Step.h"
#include "lib/thread/ControlReleased.h"
#include "lib/thread/Thread.h"
#include "lib/log/LogText.h"
#include "lib/net/NetFile.h"
#include "lib/log/dprintfx.h"
#include "lib/process/LocalMailer.h"
#include "lib/net/VnStream.h"
#include "lib/store/JobQueue.h"
#include "schedd/core/ClusterAccess.h"
#include "schedd/queries/HistoryFile.h"
#include "schedd/core/JobRecord.h"
#include "schedd/core/ScheddJob.h"
#include "schedd/core/ScheddStep.h"
#include "schedd/core/StepAccess.h"
#include "schedd/core/VxDaemon.h"
#include "schedd/core/VxJob.h"
#include "schedd/core/VxStep.h"
#include "schedd/core/TimeText.h"

namespace schedd {

namespace {

constexpr int kSpoolFileFlags = O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW;
constexpr mode_t kSpoolFileMode = 0700;

string spoolName(const string& dir, const char* fmt, int number, int index = 0) {
  char buf[4096];
  std::snprintf(buf, sizeof buf, fmt, dir.c_str(), number, index);
  return string(buf);
}

bool exists(const string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The step's own lock, unless this thread holds it already.
struct StepWriteLock {
  Step* s;
  bool taken = false;
  explicit StepWriteLock(Step* step) : s(step) {
    if (s && !s->context_lock.heldForWriteByMe()) {
      stepaccess::lockStep(s, true);
      taken = true;
    }
  }
  ~StepWriteLock() {
    if (taken) stepaccess::unlockStep(s);
  }
};

// Files of recent jobs by their contents.  A job whose executable or job
// command file has the same bytes as one spooled shortly before gets a hard
// link to that file instead of a file of its own: creating a file costs far
// more than linking one, and a spool file is never written once it is in
// place (a new one always goes in under a new name; names are never reused
// since job numbers are not).  Only files of at most kHoldMax bytes are
// compared, byte for byte.
class SpoolTwins {
 public:
  static constexpr long kHoldMax = 1L << 20;

  // Links `name` to a spooled file holding `bytes`; false when none is known
  // (or it is gone).
  bool link(const std::string& bytes, const std::string& name) {
    std::string path;
    {
      std::lock_guard<std::mutex> g(lock_);
      for (const Entry& e : recent_)
        if (e.bytes.size() == bytes.size() && e.bytes == bytes) {
          path = e.path;
          break;
        }
    }
    if (path.empty()) return false;
    // Never through a name that is there already (a left-over file).
    if (::link(path.c_str(), name.c_str()) == 0) return true;
    if (errno == EEXIST && ::unlink(name.c_str()) == 0 && ::link(path.c_str(), name.c_str()) == 0) return true;
    forget(path);
    return false;
  }
  void remember(const std::string& bytes, const std::string& path) {
    std::lock_guard<std::mutex> g(lock_);
    for (auto it = recent_.begin(); it != recent_.end(); ++it)
      if (it->bytes == bytes) {
        recent_.erase(it);
        break;
      }
    recent_.push_front({bytes, path});
    if (recent_.size() > kEntries) recent_.pop_back();
  }

 private:
  void forget(const std::string& path) {
    std::lock_guard<std::mutex> g(lock_);
    for (auto it = recent_.begin(); it != recent_.end(); ++it)
      if (it->path == path) {
        recent_.erase(it);
        return;
      }
  }
  struct Entry {
    std::string bytes;
    std::string path;
  };
  static constexpr size_t kEntries = 4;
  std::mutex lock_;
  std::deque<Entry> recent_;
};

SpoolTwins& twins() {
  static SpoolTwins t;
  return t;
}

// Writes `bytes` whole to `fd` and flushes them to disk.
bool writeWhole(int fd, const std::string& bytes) {
  size_t put = 0;
  while (put < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + put, bytes.size() - put);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    put += static_cast<size_t>(n);
  }
  return fsync(fd) == 0 || errno == EINVAL || errno == EROFS;
}

}  // namespace

// --- receiving ---

int VxDaemon::initReceiveSubmitUsersJCF(int spool_number, string& name) {
  name = spoolName(spool_dir, "%s/job%06d.jcf", spool_number);
  dprintfx(D_MCLUSTER, "(VODEVA) initReceiveSubmitUsersJCF: fname =%s job_number= %d\n",
           name.c_str(), spool_number);
  return ::open(name.c_str(), kSpoolFileFlags, kSpoolFileMode);
}

int VxDaemon::initReceiveSubmitExecutable(int spool_number, int index, string& tmp_name,
                                          string& final_name) {
  final_name = spoolName(spool_dir, "%s/job%06d.ickpt.%d", spool_number, index);
  tmp_name = final_name + ".tmp";
  dprintfx(D_FULLDEBUG, "initReceiveSubmitExecutable: fname =%s job_number = %d\n",
           tmp_name.c_str(), spool_number);
  return ::open(tmp_name.c_str(), kSpoolFileFlags, kSpoolFileMode);
}

int VxDaemon::receiveSubmitExecutables(VnStream& stream, Job* job) {
  if (!job || job->executable_count < 1) return 0;
  std::vector<string> received;
  bool ok = true;
  for (int i = 0; i < job->executable_count && ok; ++i) {
    string tmp, final_name;
    // The file is made once its length is known: a short one is held in
    // memory first, and may be a link to its twin.
    int fd = -1;
    auto create = [&]() {
      fd = initReceiveSubmitExecutable(job->spool_number, i, tmp, final_name);
      if (fd < 0) {
        int e = errno;
        dprintfx(D_ALWAYS, "RECEIVE_EXECUTABLES: Error creating temp file %s. errno = %d [%s]\n",
                 tmp.c_str(), e, strerror(e));
      }
      return fd;
    };
    tmp = spoolName(spool_dir, "%s/job%06d.ickpt.%d", job->spool_number, i) + ".tmp";
    if (i > 0 && !stream.skiprecord()) {
      dprintfx(D_ALWAYS, "RECEIVE_EXECUTABLES: Error receiving file %s. errno = %d\n", tmp.c_str(),
               errno);
      ok = false;
      break;
    }
    NetFile f(tmp.c_str(), -1, stream);
    std::string held;
    int rc = f.receive(held, SpoolTwins::kHoldMax, create);
    if (rc == 2) {
      final_name = spoolName(spool_dir, "%s/job%06d.ickpt.%d", job->spool_number, i);
      if (twins().link(held, final_name.c_str())) {
        dprintfx(D_DAEMON, "RECEIVE_EXECUTABLES: Received file %s, %s bytes read (a link to its twin).\n",
                 final_name.c_str(), std::to_string(f.bytesMoved()).c_str());
        received.push_back(final_name);
        continue;
      }
      if (create() < 0) {
        ok = false;
        break;
      }
      if (!writeWhole(fd, held)) {
        dprintfx(D_ALWAYS, "RECEIVE_EXECUTABLES: Error writing file %s. errno = %d\n", tmp.c_str(), errno);
        rc = -1;
      }
    }
    if (rc < 0) {
      if (fd >= 0) {
        dprintfx(D_ALWAYS, "RECEIVE_EXECUTABLES: Error receiving file %s. errno = %d\n", tmp.c_str(),
                 errno);
        ::close(fd);
        unlink(tmp.c_str());
      }
      ok = false;
      break;
    }
    if (rename(tmp.c_str(), final_name.c_str()) != 0) {
      dprintfx(D_ALWAYS, "RECEIVE_EXECUTABLES: Cannot rename %s to %s. errno = %d.\n", tmp.c_str(),
               final_name.c_str(), errno);
      ::close(fd);
      unlink(tmp.c_str());
      ok = false;
      break;
    }
    dprintfx(D_DAEMON, "RECEIVE_EXECUTABLES: Received file %s, %s bytes read.\n",
             final_name.c_str(), std::to_string(f.bytesMoved()).c_str());
    received.push_back(final_name);
    ::close(fd);
    if (rc == 2) twins().remember(held, final_name.c_str());
  }
  if (ok) return 1;
  for (const string& n : received) unlink(n.c_str());
  return 0;
}

int VxDaemon::receiveSubmitUsersJCF(VnStream& stream, Job* job) {
  static const char* fn = "int VxDaemon::receiveSubmitUsersJCF(VnStream&, Job*)";
  if (!job) return 0;
  string name = spoolName(spool_dir, "%s/job%06d.jcf", job->spool_number);
  int fd = -1;
  auto create = [&]() {
    // Never through a name that is there already: it may be a link.
    ::unlink(name.c_str());
    fd = initReceiveSubmitUsersJCF(job->spool_number, name);
    return fd;
  };
  NetFile f(name.c_str(), -1, stream);
  std::string held;
  int rc = f.receive(held, SpoolTwins::kHoldMax, create);
  if (rc == 2) {
    if (twins().link(held, name.c_str())) return 1;
    if (create() < 0) return 0;
    if (!writeWhole(fd, held)) rc = -1;
  }
  if (fd >= 0) ::close(fd);
  if (rc < 0) {
    dprintfx(D_ALWAYS, "%s: Error receiving file %s. errno = %d\n", fn, name.c_str(), errno);
    if (fd >= 0) unlink(name.c_str());
    return 0;
  }
  if (rc == 2) twins().remember(held, name.c_str());
  return 1;
}

// --- removing ---

void VxDaemon::clearSpoolDirectory(Job* job, int whole) {
  static const char* fn = "void VxDaemon::clearSpoolDirectory(Job*, int)";
  if (!job) return;
  std::vector<VxStep*> steps = stepaccess::jobSteps(job);
  bool bound = !steps.empty() && steps.front()->reservation_bound != 0;
  int number = job->spool_number;
  string jid = job->job_id;
  for (size_t i = 0; i < steps.size(); ++i) {
    ScheddStep* ss = findStep(steps[i], fn);
    if (!ss) continue;
    string ckpt = spoolName(spool_dir, "%s/job%06d.ckpt.%d", number, static_cast<int>(i));
    if (exists(ckpt)) {
      dprintfx(D_ALWAYS, "CLEAR_SPOOL: Step %s.%d removing checkpoint file %s.\n", jid.c_str(),
               static_cast<int>(i), ckpt.c_str());
      unlink(ckpt.c_str());
    }
    ss->rel_stepRef(fn);
  }
  if (!whole && bound) return;  // the job stays for the reservation's next occurrence
  // No executable is removed while a sender to a starter opens it (the
  // open file then goes whole).
  {
    std::vector<std::unique_lock<std::shared_mutex>> exe_locks;
    for (VxStep* s : steps) exe_locks.emplace_back(s->executable_lock);
    removeJobFiles(job);
  }
  // The copies of its cluster input and output files go through the
  // owner's proxy, without the control lock; the result is only logged.
  if (auto* vx = dynamic_cast<VxJob*>(job); vx && (vx->hasClusterInputFiles() || vx->hasClusterOutputFiles())) {
    fwork::ControlReleased lent;
    std::string message;
    if (vx->deleteClusterFiles(message) != 0)
      dprintfx(D_ALWAYS, "CLEAR_SPOOL: Job %s: %s\n", jid.c_str(), escapeForLog(message, 4096).c_str());
  }
}

void VxDaemon::removeJobFiles(Job* job) {
  if (!job) return;
  const int steps = job->steps.size();
  const int number = job->spool_number;
  const string jid = job->job_id;
  int count = job->executable_count > steps ? job->executable_count : steps;
  for (int i = 0; i < count; ++i) {
    string exe = spoolName(spool_dir, "%s/job%06d.ickpt.%d", number, i);
    if (exists(exe)) {
      dprintfx(D_FULLDEBUG, "CLEAR_SPOOL: Step %s.%d removing executable %s.\n", jid.c_str(), i,
               exe.c_str());
      unlink(exe.c_str());
    }
    string tmp = exe + ".tmp";
    if (exists(tmp)) unlink(tmp.c_str());
  }
  string jcf = spoolName(spool_dir, "%s/job%06d.jcf", number);
  if (exists(jcf)) {
    dprintfx(D_FULLDEBUG, "CLEAR_SPOOL: Job %s removing user's JCF %s.\n", jid.c_str(), jcf.c_str());
    unlink(jcf.c_str());
  }
}

// --- ending and parking ---

int VxDaemon::terminateJob(Job* job, int do_accounting, int check_scheduler) {
  if (!job) return 0;
  dprintfx(D_DAEMON, "TERMINATE_JOB: Job %s is terminating.\n", job->job_id.c_str());
  bool unrecorded = false;
  if (do_accounting == 1 && (acct_flags & A_ON) && jobHistory) {
    for (VxStep* s : stepaccess::jobSteps(job)) {
      if (!(s->accting_bits & (Step::ACCTING_ON | Step::ACCTING_DETAIL))) continue;
      StepWriteLock g(s);
      if (!s->history_written) jobHistory->append(s);
      if (!s->history_written) unrecorded = true;
    }
  }
  // The history file takes no records once the daemon shuts down: a job
  // ending then stays in the queue, and the next start reads it back and
  // writes its records, rather than the job going with no trace of it.
  if (unrecorded && shutting_down.load()) {
    dprintfx(D_ALWAYS, "TERMINATE_JOB: Job %s stays queued: its history is written at the next start.\n",
             job->job_id.c_str());
    return 0;
  }
  if (check_scheduler && stepaccess::jobSchedulerId(job) != string("_Varnock_scheduler_ID_"))
    return 0;
  int rc = jobQueue ? jobQueue->terminate(*job) : 0;
  deleteJob(job);
  return rc;
}

void VxDaemon::dontRun(Job* job, string& messages) {
  static const char* fn = "void VxDaemon::dontRun(Job*, string&)";
  if (!job) return;
  dprintfx(D_ALWAYS, "%s: %s\n", fn, messages.c_str());
  for (VxStep* s : stepaccess::jobSteps(job)) {
    s->appendMessages(messages);
    s->start_time = 0;
    dprintfx(D_DAEMON, "NOT_RUN: Forwarding NOTRUN to API.\n");
    ScheddStep* ss = findStep(s, fn);
    if (s->state != Step::STATE_NOTRUN) {
      if (ss)
        requeueStep(ss, Step::STATE_NOTRUN);
      else
        s->setState(Step::STATE_NOTRUN);
    }
    s->completion_code = 1002;
    if (ss) {
      ss->flags |= DONT_TELL_NEGOTIATOR;
      ss->rel_stepRef(fn);
    }
  }
}

void VxDaemon::putJobOnUserHold(Job* job) {
  static const char* fn = "void VxDaemon::putJobOnUserHold(Job*)";
  if (!job) return;
  dprintfx(D_ALWAYS,
           "%s: Error occured obtaining delegated DCE credentials for job %s[%s]. Job will be "
           "placed on User Hold.\n",
           fn, job->job_id.c_str(), job->name().c_str());
  int now = static_cast<int>(time(nullptr));
  for (VxStep* s : stepaccess::jobSteps(job)) {
    s->flags |= Step::FLAG_USER_HOLD;
    if (s->step_vars) s->step_vars->hold_type = StepVars::USER_HOLD;
    s->user_hold_time = now;
    if (jobQueue) jobrecord::storeForStep(*jobQueue, s);
  }
  if (!jobQueue || jobQueue->update(*job) < 0)
    dprintfx(D_ALWAYS,
             "%s: Unable to update JobQueue with job %s[%s], for failure to obtain delegated DCE "
             "credentials.\n",
             fn, job->job_id.c_str(), job->name().c_str());
  string to;
  if (delegated_dce_cred_failure++ == 0)
    for (const string& a : cluster::adminList()) {
      to += a;
      to += " ";
    }
  if (job->credential()) to += job->credential()->user_name;
  char line[4096];
  std::snprintf(line, sizeof line,
                "%s: Error occured obtaining delegated DCE credentials for job %s[%s]. Job will be "
                "placed on User Hold.\n",
                myName(), job->job_id.c_str(), job->name().c_str());
  LocalMailer m;
  m.initialize(to.c_str(), "", "");
  m.append_line("%s", line);
  m.send();
}

int VxDaemon::preserveStep(Step* step) {
  if (!step || !jobQueue) return -1;
  return jobrecord::storeForStep(*jobQueue, step);
}

void VxDaemon::startPreserveStepThread(Step* step) {
  static const char* fn = "void VxDaemon::startPreserveStepThread(Step*)";
  if (!step) return;
  step->get_ref(fn);
  int rc = NetProcess::startTask(&VxDaemon::preserveStepThread, step, 0, "VxDaemon::preserveStepThread");
  if (rc < 0) {
    if (rc != -99)
      dprintfx(D_ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n",
               fn, Thread::running_threads(), strerror(-rc));
    dprintfx(D_ALWAYS, "%s: Cannot start thread to update step %s in spool, rc = %d\n", fn,
             step->id().c_str(), rc);
    step->rel_ref(fn);
    return;
  }
  dprintfx(D_DAEMON, "%s: Thread TI-%d successfully started to update step %s in spool.\n", fn,
           rc, step->id().c_str());
}

void VxDaemon::preserveStepThread(void* arg) {
  Step* step = static_cast<Step*>(arg);
  {
    // The record holds the step's whole job: each of its steps is read
    // under its lock, this one under its write lock, so that the records of
    // one job are made and stored one after the other.
    stepaccess::JobLocks g(step->job(), step);
    if (theVxDaemon) theVxDaemon->preserveStep(step);
  }
  step->rel_ref("void VxDaemon::startPreserveStepThread(Step*)");
}

int VxDaemon::jobCheckCommand(string& job_id, long submit_time) {
  ScheddJob* sj = findJob(job_id);
  if (!sj) {
    dprintfx(D_ALWAYS, "JobCheckCmd: Cannot find ScheddJob for job %s.\n", job_id.c_str());
    return -1;
  }
  int rc = -1;
  Job* job = sj->_job;
  if (!job) {
    dprintfx(D_ALWAYS, "JobCheckCmd: Cannot locate job with id=%s.\n", job_id.c_str());
  } else if (job->submit_time != submit_time) {
    dprintfx(D_ALWAYS, "JobCheckCmd: found wrong job with id=%s submission time %s.\n",
             job_id.c_str(), localTimeText(job->submit_time).c_str());
  } else {
    dprintfx(D_FULLDEBUG, "JobCheckCmd: found job with id=%s submission time %s.\n", job_id.c_str(),
             localTimeText(job->submit_time).c_str());
    rc = 0;
  }
  sj->rel_jobRef("int VxDaemon::jobCheckCommand(string&, long)");
  return rc;
}

}  // namespace schedd
