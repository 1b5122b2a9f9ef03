// VxDaemon: the spool queues, their reading at start-up with the settling of
// every reloaded step, and the handling of a failing spool file system.
// Input:  the spool directory; jobs, reservations and fair-share data stored
//         by earlier runs (also in the old dump format); failures reported by
//         the queues.
// Action: creates the three queues (umask 0, mode 0660), reads them (exit 28
//         when one cannot be read), rebuilds the trees and settles each step
//         by the state it had; drains the daemon and mails the administrators
//         when the spool fails, resumes and mails when it is writable again.
// Caveat: the reads run on the main thread before any listener; the removal
//         of the spool files of jobs no longer queued runs once the listeners
//         are up, on a thread of its own (startSpoolCleanup).  setSpoolError
//         runs on the thread whose spool operation failed, checkSpool on the
//         context timer's thread; both serialise on spoolErrorLock.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include "lib/thread/ThreadJoin.h"
#include "lib/thread/ThreadName.h"
#include "lib/log/DebugFlags.h"
#include "lib/log/dprintfx.h"
#include "lib/model/Ref.h"
#include "lib/process/LocalMailer.h"
#include "lib/thread/ControlLock.h"
#include "lib/trans/AllCommands.h"
#include "lib/trans/MachineQueueTable.h"
#include "schedd/core/ClusterAccess.h"
#include "lib/store/JobQueue.h"
#include "lib/store/ReservationQueue.h"
#include "lib/thread/ControlReleased.h"
#include "schedd/core/RecoveryTable.h"
#include "schedd/orders/ScheddControlTransactions.h"
#include "schedd/core/ScheddJob.h"
#include "schedd/core/ScheddMachine.h"
#include "schedd/core/ScheddStep.h"
#include "schedd/core/StepAccess.h"
#include "schedd/core/VxDaemon.h"
#include "schedd/core/VxJob.h"
#include "schedd/core/VxStep.h"

namespace schedd {

namespace {
constexpr int kQueueFlags = O_RDWR | O_CREAT;  // 66
constexpr int kQueueMode = 0660;               // 432

template <class Q>
Q* makeQueue(const string& dir, const char* key) {
  mode_t old = umask(0);
  Q* q = new Q(dir.c_str(), kQueueFlags, kQueueMode, &VxDaemon::setSpoolError);
  q->setNextIDKey(key);
  umask(old);
  return q;
}
}  // namespace

void VxDaemon::createJobQueue() { jobQueue = makeQueue<JobQueue>(spool_dir, "VnObject.Job.next"); }

void VxDaemon::createReservationQueue() {
  reservationQueue = makeQueue<ReservationQueue>(spool_dir, "VnObject.Reservation.next");
}

void VxDaemon::createFairShareQueue() {
  fairshareQueue = makeQueue<FairShareQueue>(spool_dir, "VnObject.FairShare.next");
}

// --- reading at start-up ---

static int highestSpoolFileNumber(const string& dir);

int VxDaemon::reservationFromSpool(Context* res, const std::string& sid) {
  VxDaemon* d = theVxDaemon;
  string id(sid.c_str());
  auto it = d->globalScheddReservationTree.find(id);
  if (it != d->globalScheddReservationTree.end()) {
    res->rel_ref("static int VxDaemon::reservationFromSpool(Reservation*)");
    return 0;
  }
  // The reference the scan handed over becomes the tree's.
  d->globalScheddReservationTree.emplace(id, res);
  dprintfx(D_QUEUETREE | D_RESERVATION,
           "RES: VxDaemon::reservationFromSpool: Reservation %s has been added to "
           "globalScheddReservationTreePath(size=%d).\n",
           id.c_str(), static_cast<int>(d->globalScheddReservationTree.size()));
  return 0;
}

int VxDaemon::reservationFromOldSpool(Context* res, const std::string& id) {
  int rc = theVxDaemon->reservationQueue->store(*res, id);
  if (rc < 0)
    dprintfx(D_ALWAYS,
             "Unable to store reservation %s from previous spool into the current reservation "
             "spool. The reservation must be discarded.\n",
             id.c_str());
  res->rel_ref("static int VxDaemon::reservationFromOldSpool(Reservation*)");
  return rc;
}

void VxDaemon::readReservationQueue() {
  if (reservationQueue->oldSpoolExists()) {
    dprintfx(D_ALWAYS,
             "A reservation spool from a previous version of Varnock has been found. Migrating "
             "data to the new spool format.\n");
    int n = 0;
    if (reservationQueue->scan_old_spool(&VxDaemon::reservationFromOldSpool, n) < 0)
      dprintfx(D_ALWAYS,
               "SPOOL ERROR: Not all Reservation data could be migrated from the previous "
               "spool.\n");
    reservationQueue->setNextID(n - 1);
    reservationQueue->removeOldSpool();
  }
  dprintfx(D_RESERVATION, "RES: Calling VxDaemon::readReservationQueue\n");
  lockScheddReservationTree("void VxDaemon::readReservationQueue()");
  int rc = reservationQueue->scan(&VxDaemon::reservationFromSpool);
  unlockScheddReservationTree("void VxDaemon::readReservationQueue()");
  if (rc == -1) {
    dprintfx(D_ALWAYS,
             "SPOOL ERROR: failed to read reservation data from spool due to spool eror. \nThis "
             "process will exit now.\n");
    exit(28);
  }
  dprintfx(D_SPOOL | D_RESERVATION, "RES: %s: Reservation Queue scanned\n",
           "void VxDaemon::readReservationQueue()");
}

int VxDaemon::jobFromSpool(Job* job) {
  // Into the trees as it comes (the later records are still read and
  // decoded meanwhile); settled once the listeners are up.
  VxDaemon* d = theVxDaemon;
  Ref<Job> hold = Ref<Job>::adopt(job, "static int VxDaemon::jobFromSpool(Job*)");
  d->spool_read_keys_.push_back(stepaccess::jobQueueKey(job));
  if (VxJob* vj = dynamic_cast<VxJob*>(job)) d->insertJob(vj, 1);
  return 0;
}

int VxDaemon::jobFromOldSpool(Job* job) {
  int rc = theVxDaemon->jobQueue->store(*job);
  if (rc < 0)
    dprintfx(D_ALWAYS,
             "Unable to store job %s from previous spool into the current job spool. The job must "
             "be discarded.\n",
             stepaccess::jobId(job).c_str());
  job->rel_ref("static int VxDaemon::jobFromOldSpool(Job*)");
  return rc;
}

void VxDaemon::readJobQueue() {
  dprintfx(D_TRACE, "Reading job queue\n");
  if (jobQueue->oldSpoolExists()) {
    dprintfx(D_ALWAYS,
             "A job spool from a previous version of Varnock has been found. Migrating data to "
             "the new spool format.\n");
    int n = 0;
    if (jobQueue->scan_old_spool(&VxDaemon::jobFromOldSpool, n) < 0)
      dprintfx(D_ALWAYS, "SPOOL ERROR: Not all Job data could be migrated from the previous spool.\n");
    jobQueue->setNextID(n - 1);
    jobQueue->removeOldSpool();
  }
  // The spool's folder is read for its job files while the queue is read.
  int highest_file = 0;
  std::thread folder;
  try {
    folder = std::thread([&] {
      nameThisThread("spool scan");
      highest_file = highestSpoolFileNumber(spool_dir);
    });
  } catch (const std::exception&) {
    highest_file = highestSpoolFileNumber(spool_dir);
  }
  settling_ = true;
  spool_read_keys_.clear();
  const int rc = jobQueue->scan(&VxDaemon::jobFromSpool);
  if (folder.joinable()) folder.join();
  if (rc == -1) {
    dprintfx(D_ALWAYS,
             "SPOOL ERROR: failed to read job data from spool due to spool error. This process "
             "will exit now.\n");
    exit(28);
  }
  keepJobNumbersAboveSpoolFiles(highest_file);
  // The files of jobs no longer queued are removed once the daemon serves
  // (startSpoolCleanup); the numbers to keep are these.
  {
    std::lock_guard<std::mutex> g(spool_cleanup_lock_);
    spool_cleanup_keys_.swap(spool_read_keys_);
    std::sort(spool_cleanup_keys_.begin(), spool_cleanup_keys_.end());
    spool_cleanup_running_ = true;
  }
  spool_read_keys_.clear();
  {
    static const char* label = "void VxDaemon::readJobQueue()";
    std::lock_guard<std::mutex> g(settle_lock_);
    shareScheddTree(label);
    to_settle_.reserve(globalScheddJobTree.size());
    for (auto& [id, sj] : globalScheddJobTree) {
      sj->get_ref(label);
      sj->settled = false;
      to_settle_.push_back(sj);
    }
    unlockScheddTree(label);
  }
  dprintfx(D_SPOOL, "%s: Job Queue scanned -- Job count = %d\n",
           "void VxDaemon::readJobQueue()", rc);
  dprintfx(D_TRACE, "Done reading job queue\n");
}

namespace {
constexpr size_t kSettledRun = 32;  // jobs settled between two wake-ups of the waiters
}  // namespace

void VxDaemon::settleRecoveredJobs() {
  static const char* label = "void VxDaemon::settleRecoveredJobs()";
  std::vector<ScheddJob*> jobs;
  {
    std::lock_guard<std::mutex> g(settle_lock_);
    jobs.swap(to_settle_);
  }
  dprintfx(D_ALWAYS, "Settling the %d jobs read from the queue; queries are answered meanwhile.\n",
           static_cast<int>(jobs.size()));
  // Tests hold settling after the first job: it waits for a byte on the
  // named pipe.
  const char* pause = getenv("VARN_TEST_SETTLE_PAUSE");
  for (size_t i = 0; i < jobs.size(); ++i) {
    ScheddJob* sj = jobs[i];
    if (VxJob* vj = sj->_job) {
      settleJobSteps(vj);
      requeueJobSteps(vj);
      resendLeavingJob(sj);
    }
    {
      std::lock_guard<std::mutex> g(settle_lock_);
      sj->settled = true;
    }
    // A query walks the jobs in this order just behind: it is woken for a
    // run of jobs at a time, not for each (see waitJobSettled).
    if (i % kSettledRun == 0 || i + 1 == jobs.size()) settled_.notify_all();
    sj->rel_ref(label);
    if (i == 0 && pause && *pause) {
      dprintfx(D_ALWAYS, "Settling pauses after the first job.\n");
      int fd = ::open(pause, O_RDONLY | O_CLOEXEC);
      char byte = 0;
      if (fd >= 0) {
        ssize_t n = ::read(fd, &byte, 1);
        (void)n;
        ::close(fd);
      }
    }
  }
  dprintfx(D_TRACE, "Done requeuing all steps\n");
  {
    std::lock_guard<std::mutex> g(settle_lock_);
    settling_ = false;
  }
  settled_.notify_all();
  dprintfx(D_ALWAYS, "The %d jobs read from the queue are settled.\n", static_cast<int>(jobs.size()));
}

void VxDaemon::waitJobSettled(ScheddJob* sj) {
  if (sj->settled.load()) return;
  std::unique_lock<std::mutex> g(settle_lock_);
  // Settling wakes the waiters once every kSettledRun jobs; a job that
  // settles between two wake-ups is seen at the next look.
  while (!sj->settled.load()) settled_.wait_for(g, std::chrono::milliseconds(2));
}

void VxDaemon::waitAllSettled(int command) {
  if (!settling_.load()) return;
  // Nobody waits on the control lock meanwhile.
  fwork::ControlReleased lent;
  std::unique_lock<std::mutex> g(settle_lock_);
  if (settling_) {
    dprintfx(D_ALWAYS, "%s waits for the jobs read from the queue to be settled.\n",
             transaction_name(command));
    settled_.wait(g, [this] { return !settling_.load(); });
  }
}

void VxDaemon::readFairShareQueue() {
  if (fairshareQueue->oldSpoolExists()) {
    dprintfx(D_ALWAYS,
             "A fairshare spool from a previous version of Varnock has been found. Migrating data "
             "to the new spool format.\n");
    int n = 0;
    auto migrate = [](Context* c, const std::string& name) -> int {
      // Stored under its table key, as the table writes it.
      auto* d = dynamic_cast<FairShareData*>(c);
      int rc = d ? theVxDaemon->fairshareQueue->storeFairShare({d}, {}, false) : -1;
      if (rc < 0)
        dprintfx(D_ALWAYS,
                 "Unable to store FairShareData %s from previous spool into the current fairshare "
                 "spool. The FairShareData must be discarded.\n",
                 name.c_str());
      c->rel_ref("VxDaemon::readFairShareQueue");
      return rc;
    };
    if (fairshareQueue->scan_old_spool(migrate, n) < 0)
      dprintfx(D_ALWAYS,
               "SPOOL ERROR: Not all FairShareData objects could be migrated from the previous "
               "spool.\n");
    fairshareQueue->setNextID(n - 1);
    fairshareQueue->removeOldSpool();
  }
  globalScheddFairShareHashtable->setSpoolLocation([this]() -> FairShareSpool* { return fairshareQueue; });
  dprintfx(D_FAIRSHARE, "FAIRSHARE: fairShareQueue = %x, &fairShareQueue = %x\n",
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(fairshareQueue)),
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(&fairshareQueue)));
  if (globalScheddFairShareHashtable->readFairShareQueue() < 0) {
    // A table only partly read must not replace the spool at shutdown.
    globalScheddFairShareHashtable->setSpoolLocation(nullptr);
    dprintfx(D_ALWAYS,
             "SPOOL ERROR: failed to read fairshare data from spool due to spool error. This "
             "process will exit now.\n");
    exit(28);
  }
}

// The highest job number that names a file in the spool (job%06d.*), or 0.
static int highestSpoolFileNumber(const string& dir) {
  int highest = 0;
  DIR* d = opendir(dir.c_str());
  if (!d) return 0;
  while (struct dirent* e = readdir(d)) {
    int key = 0;
    char rest = 0;
    if (std::strncmp(e->d_name, "job_queue", 9) == 0) continue;
    if (std::sscanf(e->d_name, "job%6d%c", &key, &rest) != 2 || rest != '.') continue;
    if (key > highest) highest = key;
  }
  closedir(d);
  return highest;
}

void VxDaemon::keepJobNumbersAboveSpoolFiles(int highest) {
  {
    std::lock_guard<std::mutex> g(spool_cleanup_lock_);
    spool_cleanup_top_ = highest;
  }
  if (highest <= 0 || !jobQueue) return;
  int next = jobQueue->getNextID();
  if (next < 0) return;  // the queue's own error is reported by it
  if (next > highest) return;  // nothing to write (a write waits for the disk)
  dprintfx(D_ALWAYS, "The next job number %d is below the spool's job files; numbering continues at %d.\n",
           next, highest + 1);
  jobQueue->setNextID(highest + 1);
}

int VxDaemon::removeJobFilesFromSpool() {
  // Spool files are named job%06d.*: remove those of jobs no longer queued.
  // Numbers above the top are jobs that came after the queue was read.
  std::vector<int> keys;
  int top = 0;
  {
    std::lock_guard<std::mutex> g(spool_cleanup_lock_);
    keys = spool_cleanup_keys_;
    top = spool_cleanup_top_;
  }
  int rc = 0;
  DIR* d = opendir(spool_dir.c_str());
  if (!d) return -1;
  while (struct dirent* e = readdir(d)) {
    const char* n = e->d_name;
    int key = 0;
    char rest = 0;
    if (std::strncmp(n, "job", 3) != 0) continue;
    if (std::strcmp(n, "job_queue.pag") == 0 || std::strcmp(n, "job_queue.dir") == 0) continue;
    if (std::strncmp(n, "job_queue", 9) == 0) continue;
    if (std::sscanf(n, "job%6d%c", &key, &rest) != 2 || rest != '.') continue;
    if (key > top || std::binary_search(keys.begin(), keys.end(), key)) continue;
    if (shutting_down.load()) break;
    string path = spool_dir + "/" + n;
    if (unlink(path.c_str()) != 0 && errno != ENOENT) rc = -1;
  }
  closedir(d);
  return rc;
}

void VxDaemon::startSpoolCleanup() {
  {
    std::lock_guard<std::mutex> g(spool_cleanup_lock_);
    if (!spool_cleanup_running_ || spool_cleanup_thread_.joinable()) return;
  }
  auto body = [this] {
    nameThisThread("spool cleanup");
    if (removeJobFilesFromSpool() != 0)
      dprintfx(D_FULLDEBUG, "%s: Error during recovery processing of jcf and executable files.\n",
               "void VxDaemon::readJobQueue()");
    dprintfx(D_SPOOL, "The spool files of jobs no longer queued are removed.\n");
    std::lock_guard<std::mutex> g(spool_cleanup_lock_);
    spool_cleanup_running_ = false;
    spool_cleanup_keys_.clear();
    spool_cleanup_keys_.shrink_to_fit();
    spool_cleanup_ended_.notify_all();
  };
  try {
    spool_cleanup_thread_ = std::thread(body);
  } catch (const std::exception&) {
    body();  // no thread: the removal runs here
  }
}

void VxDaemon::waitForSpoolCleanup(int spool_number) {
  std::unique_lock<std::mutex> g(spool_cleanup_lock_);
  if (!spool_cleanup_running_ || spool_number > spool_cleanup_top_) return;
  dprintfx(D_DAEMON, "Job number %d waits for the removal of old spool files.\n", spool_number);
  spool_cleanup_ended_.wait(g, [this] { return !spool_cleanup_running_; });
}

void VxDaemon::joinSpoolCleanup() {
  if (spool_cleanup_thread_.joinable()) spool_cleanup_thread_.join();
}

void VxDaemon::endOwnThreads(int ms) {
  if (!joinWithin(spool_cleanup_thread_, ms))
    dprintfx(D_ALWAYS, "%s: thread %s did not end within %d ms.\n", myName(), "spool cleanup", ms);
}

// --- recovery of one job ---

void VxDaemon::doScanQueueJob(Job* job) {
  // The caller's reference; the trees hold the job afterwards (through its
  // wrapper).
  Ref<Job> hold = Ref<Job>::adopt(job, "void VxDaemon::doScanQueueJob(Job*)");
  VxJob* vj = dynamic_cast<VxJob*>(job);
  if (!vj || insertJob(vj, 1) != 0) return;
  settleJobSteps(vj);
}

void VxDaemon::settleJobSteps(VxJob* vj) {
  for (VxStep* step : stepaccess::jobSteps(vj)) {
    time_t dt = stepaccess::dispatchTime(step);
    if (dt != 0) {
      char buf[64];
      struct tm tmv;
      localtime_r(&dt, &tmv);
      strftime(buf, sizeof buf, "%c", &tmv);
      dprintfx(D_DAEMON, "doScanQueue: Step %s was dispatched at %s.\n",
               stepaccess::stepId(step).c_str(), buf);
    }
    int saved = stepaccess::stepState(step);
    ScheddStep* ss = findStep(step, "doScanQueueStep");
    if (ss) {
      ss->Lock("doScanQueueStep");
      int mstate = step->establishMachineState();
      bool no_usages = stepaccess::machineUsageCount(step) == 0;
      bool pending_failure = stepaccess::pendingMachineFailure(step);
      VnMachine* down = nullptr;
      stepaccess::forEachMachine(step, [&](VnMachine* m, Status* st) {
        if (!st) return;  // a machine without a status is skipped
        ss->initDispatchUsage(m, st, no_usages);
        if (pending_failure) {
          if (!down && stepaccess::statusState(st) == recovery::MachMachineDown) down = m;
        } else if (stepaccess::statusState(st) == recovery::MachIdle) {
          ss->requeueStep(dynamic_cast<ScheddMachine*>(m), st, mstate);
        }
      });
      dprintfx(D_ALWAYS, "doScanQueueJob: Step %s is marked %s.\n", ss->ssid.c_str(),
               stepaccess::stepStateName(step));
      if (down) {
        stepaccess::clearPendingMachineFailure(step);
        startJobStatusThread(ss, down);
      } else {
        settleStep(ss, saved);
      }
      ss->UnLock("VxDaemon::doScanQueueStep");
      ss->rel_stepRef("doScanQueueStep");
    }
    if (stepaccess::isParallel(step) &&
        stepaccess::jobSchedulerId(vj) != string("_Varnock_scheduler_ID_"))
      job_keys.recordJobKey(stepaccess::jobKey(step));
  }
}

void VxDaemon::settleStep(ScheddStep* ss, int saved) {
  using recovery::SettleAction;
  switch (recovery::settleActionFor(saved)) {
    case SettleAction::VerifyJobStatus:
      verifyJobStatus(ss);
      break;
    case SettleAction::RemoveNodeFiles:
      if (ss->machineCount() > 0) sendRemoveNodeFiles(ss);
      break;
    case SettleAction::MigratePending:
    case SettleAction::MigrateRunning:
      // The node daemons or the master are asked where the migration
      // stands; the step's machines confirm their state.
      if (ss->step) ss->step->verifyMigrateStatus(ss);
      verifyJobStatus(ss);
      break;
    case SettleAction::MigratePaused:
    case SettleAction::MigrateTerminating:
      verifyJobStatus(ss);
      break;
    case SettleAction::Nothing:
      break;
  }
}

// verifyJobStatus and sendRemoveNodeFiles: VxDaemonRecovery.cpp.

// --- spool failure and recovery ---

namespace {
// The spool can take writes: its folder may be written and its file system
// has room left (a full disk passes the access check; every queue write
// then fails).
bool spoolWritable(const string& dir) {
  if (access(dir.c_str(), W_OK) != 0) return false;
  struct statvfs fs;
  if (::statvfs(dir.c_str(), &fs) != 0) return true;
  constexpr unsigned long long kRoom = 64 * 1024;
  return static_cast<unsigned long long>(fs.f_bfree) * fs.f_frsize >= kRoom && (fs.f_files == 0 || fs.f_ffree > 0);
}
}  // namespace

void VxDaemon::setSpoolError(const char* function) {
  VxDaemon* d = theVxDaemon;
  dprintfx(D_ALWAYS,
           "DrainSchedd: spool access function %s failed, the spool filesytem is not available "
           "now.\n",
           function);
  if (!d) return;
  int state = d->scheddState.load();
  if (state == scheddDrained || state == scheddDraining) {
    dprintfx(D_FULLDEBUG, "DrainSchedd: This Varn_schedd has been drained already.\n");
    return;
  }
  {
    std::unique_lock<std::mutex> g(d->spoolErrorLock);
    if (d->spoolError) {
      g.unlock();
      dprintfx(D_FULLDEBUG, "DrainSchedd: This Varn_schedd is being drained now.\n");
      return;
    }
    if (spoolWritable(d->spool_dir)) {
      dprintfx(D_ALWAYS,
               "DrainSchedd: access for spool directory successful. The Schedd will not be "
               "drained.\n");
      return;
    }
    d->spoolError = true;
  }
  if (d->shutting_down.load()) return;
  d->sendSpoolFailureMail(function);
  d->queueLocal(new DrainLocalScheddCommand());
  dprintfx(D_ALWAYS, "DrainSchedd: This Varn_schedd will be drained now.\n");
}

void VxDaemon::checkSpool() {
  VxDaemon* d = theVxDaemon;
  if (!d) return;
  std::lock_guard<std::mutex> g(d->spoolErrorLock);
  dprintfx(D_FULLDEBUG, "%s: Entered.\n", "static void VxDaemon::checkSpool()");
  if (!d->spoolError) {
    dprintfx(D_FULLDEBUG, "CheckSpool: this schedd doesn't hit spool failure problem, Ignored.\n");
    return;
  }
  dprintfx(D_FULLDEBUG,
           "CheckSpool: The schedd hit spool failure issue, check if spool can be recovered.\n");
  if (!spoolWritable(d->spool_dir)) return;
  dprintfx(D_ALWAYS, "ResumeSchedd: the spool file system has been recovered now.\n");
  // Jobs that ended while the spool could not be written leave it now.
  if (d->jobQueue) d->jobQueue->retryRemovals();
  d->sendSpoolRecoveryMail();
  d->spoolError = false;
  int state = d->scheddState.load();
  if ((state == scheddDrained || state == scheddDraining) && !d->drainedBeforeSpoolError)
    d->queueLocal(new ResumeLocalScheddCommand());
}

void VxDaemon::sendSpoolFailureMail(const char* function) {
  dprintfx(D_ALWAYS, "%s: Send Varnock Problem email to Varnock admin.\n",
           "void VxDaemon::sendSpoolFailureMail(const char*)");
  string host = localHostName();
  char line1[4096], line2[4096];
  std::snprintf(line1, sizeof line1,
                "%s: 6317-780 An error occurred in the function %s on %s while attempting to read "
                "or update the file %s in the spool directory %s.\n",
                myName(), function, host.c_str(), "", spool_dir.c_str());
  std::snprintf(line2, sizeof line2,
                "Cannot access the Varnock spool file system, %s, on machine %s. The Varn_schedd "
                "daemon will be drained on the machine.\n\n",
                spool_dir.c_str(), host.c_str());
  mailAdmins("Varnock Problem\n", {line1, line2});
}

void VxDaemon::sendSpoolRecoveryMail() {
  dprintfx(D_ALWAYS, "%s: Send Varnock Recovery email to Varnock admin.\n",
           "void VxDaemon::sendSpoolRecoveryMail()");
  string host = localHostName();
  char line[4096];
  std::snprintf(line, sizeof line,
                "The Varnock spool file system, %s, on machine %s can be accessed again. This "
                "Varn_schedd daemon will be resumed.\n\n",
                spool_dir.c_str(), host.c_str());
  mailAdmins("Varnock Recovery\n", {line});
}

void VxDaemon::mailAdmins(const char* subject, const std::vector<std::string>& lines) {
  string to;
  for (const string& a : cluster::adminList()) {
    to += a;
    to += " ";
  }
  LocalMailer m;
  m.initialize(to.c_str(), "", subject);
  for (const std::string& l : lines) {
    m.append_line("%s", l.c_str());
    dprintfx(D_ALWAYS, "%s\n", l.c_str());
  }
  m.send();
}

void VxDaemon::sendSslFailureMail() {
  dprintfx(D_ALWAYS, "Reporting SSL initialization failure to administrators.\n");
  string to;
  for (const string& a : cluster::adminList()) {
    to += a;
    to += " ";
  }
  LocalMailer m;
  m.initialize(to.c_str(), "", "Varnock Problem\n");
  m.append_line("Varnock is unable to initialize the SSL security environment on machine %s.\nMulticluster "
                "processing will be disabled on the machine.\n\n",
                my_hostname.c_str());
  tailLogIntoMail(&m);
  m.send();
}

int VxDaemon::queueLocal(OutboundTransAction* t) {
  return MachineQueueTable::queueLocal(std::string(my_hostname.c_str()), t);
}

string VxDaemon::localHostName() { return my_hostname; }

}  // namespace schedd
