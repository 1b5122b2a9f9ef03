// HistoryFile, JobHistoryFile, ReservationHistoryFile: the accounting files.
#include "schedd/queries/HistoryFile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <sstream>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/model/VnCluster.h"
#include "lib/thread/ControlLock.h"
#include "lib/model/Job.h"
#include "lib/model/Reservation.h"
#include "lib/model/Step.h"
#include "lib/thread/LockTrace.h"
#include "lib/config/ConfigFile.h"
#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/model/VN_Type.h"
#include "lib/net/VnStream.h"
#include "lib/net/datum.h"
#include "schedd/queries/HistoryFileTransaction.h"
#include "schedd/core/VxDaemon.h"

namespace schedd {

namespace {

std::atomic<int>& acctFlags() {
  static std::atomic<int> none{0};
  VnNetProcess* p = VnNetProcess::theVnNetProcess;
  return p ? p->acct_flags : none;
}

bool shuttingDown() {
  VxDaemon* d = VxDaemon::theVxDaemon;
  return d && d->shutting_down.load() != 0;
}

void historyMail(const std::vector<std::string>& body) {
  VxDaemon* d = VxDaemon::theVxDaemon;
  if (!d) return;
  char subject[256];
  std::snprintf(subject, sizeof subject, "%s: Problem with history file.", d->myName());
  d->mailAdmins(subject, body);
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  char buf[4096];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

}  // namespace

// --- HistoryFile ---

HistoryFile::HistoryFile(const string& path, const string& permission, const char* lock_name)
    : history_file(path), mode_(modeOf(permission)), lock_name_(lock_name) {}

HistoryFile::~HistoryFile() { HistoryFile::close(); }

int HistoryFile::modeOf(const string& permission) {
  if (permission.len == 0) return 0660;
  char* end = nullptr;
  long m = std::strtol(permission.c_str(), &end, 8);
  if (!end || *end != '\0' || m < 0 || m > 07777) return 0660;
  return static_cast<int>(m);
}

void HistoryFile::lockWrite(const char* function) {
  traced_write_lock(lock, lock_name_, function, __LINE__);
}

void HistoryFile::unlock(const char* function) { traced_release(lock, lock_name_, function, __LINE__); }

void HistoryFile::open() {
  close();
  if (shuttingDown()) return;
  if (chmod(history_file.c_str(), static_cast<mode_t>(mode_)) != 0 && errno != ENOENT)
    dprintfx(D_CATALOG | D_ALWAYS, 1, 24, "%1$s: 6381-031 Cannot change mode on file %2$s to %3$s.\n",
             dprintf_command(), history_file.c_str(), format("%03o", mode_).c_str());
  dprintfx(D_DAEMON, "%s: Attempting to open %s with permission %03o\n",
           "virtual void HistoryFile::open()", history_file.c_str(), mode_);
  // The spool belongs to the daemon: never follow a link planted there.
  int fd = ::open(history_file.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW,
                  static_cast<mode_t>(mode_));
  if (fd < 0) {
    dprintfx(D_ALWAYS, "Cannot open history file %s. errno = %d\n", history_file.c_str(), errno);
    return;
  }
  fchmod(fd, static_cast<mode_t>(mode_));  // a file made just now has the umask's mode
  historyFd = fd;
}

void HistoryFile::close() {
  if (historyFd >= 0) ::close(historyFd);
  historyFd = -1;
}

int HistoryFile::init() {
  lockWrite("virtual int HistoryFile::init()");
  open();
  if (historyFd < 0) return -2;
  off_t end = lseek(historyFd, 0, SEEK_END);
  if (end <= 0) return -1;
  lseek(historyFd, 0, SEEK_SET);
  return 1;
}

void HistoryFile::complete(int truncate) {
  if (truncate && historyFd >= 0 && ftruncate(historyFd, 0) != 0)
    dprintfx(D_ALWAYS, "Cannot truncate history file %s. errno = %d\n", history_file.c_str(), errno);
  if (!acctEnabled()) close();
  unlock("virtual void HistoryFile::complete(int)");
}

// --- JobHistoryFile ---

JobHistoryFile::JobHistoryFile(const string& path, const string& permission)
    : HistoryFile(path, permission, "Job History File Lock") {}

JobHistoryFile::~JobHistoryFile() { JobHistoryFile::close(); }

bool JobHistoryFile::acctEnabled() { return (acctFlags() & A_ON) != 0; }

void JobHistoryFile::open() {
  HistoryFile::open();
  if (historyFd < 0) return;
  // The stream writes through its own descriptor so that closing it never
  // closes the file under the transfer's feet.
  int dup_fd = fcntl(historyFd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return;
  historyStream = new VnStream(dup_fd, true);
  historyStream->encode();
}

void JobHistoryFile::close() {
  delete historyStream;
  historyStream = nullptr;
  HistoryFile::close();
}

void JobHistoryFile::display_step_usage(Step* step) {
  const unsigned long long bits = D_PROCUSAGE | D_USAGE;
  if (!step || !dprintf_flag_is_set(bits)) return;
  const Rusage& sr = step->starter_rusage();
  const Rusage& ur = step->step_rusage();
  dprintfx(bits, "Job Step Id: %s\n", step->id().c_str());
  dprintfx(bits,
           "Overall Step -\n starter stime = %6d.%6.6d, utime = %6d.%6.6d\n step stime = "
           "%6d.%6.6d, utime = %6d.%6.6d\n",
           static_cast<int>(sr.ru_stime_sec), static_cast<int>(sr.ru_stime_usec),
           static_cast<int>(sr.ru_utime_sec), static_cast<int>(sr.ru_utime_usec),
           static_cast<int>(ur.ru_stime_sec), static_cast<int>(ur.ru_stime_usec),
           static_cast<int>(ur.ru_utime_sec), static_cast<int>(ur.ru_utime_usec));
}

void JobHistoryFile::append(Context* object) {
  static const char* fn = "virtual void JobHistoryFile::append(Context*)";
  Step* step = dynamic_cast<Step*>(object);
  if (!step || !step->job()) return;
  Job* job = step->job();
  display_step_usage(step);
  lockWrite(fn);
  open();

  auto* filter = new HistoryFileTransaction(step->id());
  int n = filter->get_ref(fn);
  dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count incremented to %d\n", fn,
           static_cast<void*>(filter), n);
  TransAction* previous = fwork::setCurrentTransaction(filter);

  // A record is written whole or not at all: a failed write cuts the file
  // back to where the record began.  Accounting stays on, so that records
  // are written again as soon as the file takes them.
  bool write_error = false;
  int error = 0;
  if (historyFd >= 0 && historyStream) {
    struct stat st;
    off_t before = fstat(historyFd, &st) == 0 ? st.st_size : -1;
    historyStream->encode();
    historyStream->routeFlag(0x27000000u);
    Element* e = job;
    errno = 0;
    bool written = routeElement(*historyStream, e) && historyStream->endofrecord(1) && fsync(historyFd) == 0;
    if (written) {
      step->history_written = 1;
    } else {
      error = errno ? errno : EIO;
      write_error = true;
      // The stream goes first: what it still holds must not follow the cut.
      delete historyStream;
      historyStream = nullptr;
      if (before < 0 || ftruncate(historyFd, before) != 0)
        dprintfx(D_ALWAYS, "Cannot cut history file %s back to %lld bytes. errno = %d\n", history_file.c_str(),
                 static_cast<long long>(before), errno);
      fsync(historyFd);
    }
  } else if (historyFd >= 0) {
    dprintfx(D_ALWAYS, "%s: Failed to update job history file for job %s. historyStream = NULL.\n",
             fn, job->job_id.c_str());
    fsync(historyFd);
  } else {
    write_error = true;
    error = ENOENT;
  }
  // One mail for a run of failures: the next one after a record went in.
  bool mail = write_error && !failing_;
  bool recovered = !write_error && failing_ && step->history_written;
  if (write_error) failing_ = true;
  if (recovered) failing_ = false;

  fwork::setCurrentTransaction(previous);
  n = filter->ref_count - 1;
  dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count decremented to %d\n", fn,
           static_cast<void*>(filter), n);
  filter->rel_ref(fn);
  unlock(fn);

  if (recovered) dprintfx(D_ALWAYS, "History file %s takes records again.\n", history_file.c_str());
  if (write_error) {
    dprintfx(D_ALWAYS, "Writing %s[%s] to history file FAILED, errno = %d.\n", job->job_id.c_str(),
             escapeForLog(job->name().c_str()).c_str(), error);
  }
  if (mail) {
    VxDaemon* d = VxDaemon::theVxDaemon;
    const char* prog = d ? d->myName() : "Varn_schedd";
    string host = d ? d->localHostName() : string("");
    historyMail({format("%s: Error appending job %s to the history file, errno = %d.\n", prog,
                        escapeForLog(job->name().c_str()).c_str(), error),
                 format("%s: The history file %s on machine %s takes no records; each record that fails is left "
                        "out and logged, and the file is tried again with the next one.\n",
                        prog, history_file.c_str(), host.c_str()),
                 format("%s: No further mail is sent until a record has been written again.\n", prog)});
  }
}

namespace {

constexpr uint32_t kMaxFragment = 1u << 26, kMaxRecord = 1u << 28;

uint32_t word(const std::string& b, size_t at) {
  return (uint32_t(static_cast<unsigned char>(b[at])) << 24) | (uint32_t(static_cast<unsigned char>(b[at + 1])) << 16) |
         (uint32_t(static_cast<unsigned char>(b[at + 2])) << 8) | uint32_t(static_cast<unsigned char>(b[at + 3]));
}

// Whether a record of the history file starts at `at`: a first fragment
// mark whose bytes are in the file and begin with the job's type number.
bool startsRecord(const std::string& b, size_t at) {
  if (at + 8 > b.size()) return false;
  uint32_t n = word(b, at) & 0x7FFFFFFFu;
  return n >= 4 && n <= kMaxFragment && at + 4 + n <= b.size() && word(b, at + 4) == uint32_t(VN_JobType);
}

// The record at `at` (its fragments' bytes joined) and where it ends, when
// a whole record starts there.
bool parseAt(const std::string& b, size_t at, std::string& record, size_t& end) {
  record.clear();
  if (!startsRecord(b, at)) return false;
  size_t p = at;
  for (;;) {
    if (p + 4 > b.size()) return false;
    uint32_t m = word(b, p);
    uint32_t n = m & 0x7FFFFFFFu;
    if (n > kMaxFragment || p + 4 + n > b.size() || record.size() + n > kMaxRecord) return false;
    record.append(b, p + 4, n);
    p += 4 + n;
    if (m & 0x80000000u) break;
  }
  end = p;
  return true;
}

// The same, and false as well for a record whose length runs over the
// start of another whole record (it was cut short and others were written
// after it): unless the end of the file or another record follows it, no
// record may start within it.
bool recordAt(const std::string& b, size_t at, std::string& record, size_t& end) {
  if (!parseAt(b, at, record, end)) return false;
  if (end == b.size() || startsRecord(b, end)) return true;
  std::string inner;
  size_t inner_end = 0;
  for (size_t p = at + 1; p < end; ++p)
    if (startsRecord(b, p) && parseAt(b, p, inner, inner_end)) return false;
  return true;
}

// Whether `record` is the record of step `step_id`: the step id's bytes
// stand in other steps' records too (a step's record names the steps that
// ran beside it on its machine), so a record that holds them is read to
// find its own step.  A record that cannot be read is not the step's.
bool recordOfStep(const std::string& record, const std::string& step_id) {
  datum buf(record.data(), static_cast<int>(record.size()));
  VnStream s(buf, XDR_DECODE);
  s.routeFlag(0x27000000u);
  Element* e = nullptr;
  bool mine = false;
  if (Element::route_decode(s, e) && e)
    if (Job* j = dynamic_cast<Job*>(e))
      for (int i = 0; i < j->steps.size() && !mine; ++i) mine = step_id == j->steps[i]->id().c_str();
  Element::discard(e);
  return mine;
}

}  // namespace

int JobHistoryFile::forEachRecord(int fd, const std::function<bool(const std::string&)>& fn) {
  std::string b;
  char buf[65536];
  for (;;) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    b.append(buf, static_cast<size_t>(got));
  }
  int damaged = 0;
  std::string record;
  size_t at = 0, end = 0;
  while (at < b.size()) {
    if (recordAt(b, at, record, end)) {
      if (fn(record)) break;
      at = end;
      continue;
    }
    // Damaged bytes (a record cut short, a length that runs into the next
    // record): the reading goes on at the next place a record starts.
    ++damaged;
    size_t next = at + 1;
    while (next < b.size() && !recordAt(b, next, record, end)) ++next;
    at = next;
  }
  return damaged;
}

bool JobHistoryFile::holdsStep(const string& step_id) {
  static const char* fn = "bool JobHistoryFile::holdsStep(const string&)";
  // The step id as the record holds it: its length, its bytes, padding.
  std::string key(4, '\0');
  uint32_t len = static_cast<uint32_t>(std::strlen(step_id.c_str()));
  for (int i = 0; i < 4; ++i) key[i] = static_cast<char>((len >> (24 - 8 * i)) & 0xFF);
  key += step_id.c_str();
  key.append((4 - len % 4) % 4, '\0');
  lockWrite(fn);
  bool found = false;
  int fd = ::open(history_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    int damaged = forEachRecord(fd, [&](const std::string& record) {
      found = record.find(key) != std::string::npos && recordOfStep(record, step_id.c_str());
      return found;
    });
    ::close(fd);
    if (damaged)
      dprintfx(D_ALWAYS, "History file %s: %d damaged part(s) skipped.\n", history_file.c_str(), damaged);
  }
  unlock(fn);
  return found;
}

// --- ReservationHistoryFile ---

ReservationHistoryFile::ReservationHistoryFile(const string& path, const string& permission)
    : HistoryFile(path, permission, "Reservation History File Lock") {}

ReservationHistoryFile::~ReservationHistoryFile() = default;

bool ReservationHistoryFile::acctEnabled() { return (acctFlags() & A_RES) != 0; }

void ReservationHistoryFile::append(Context* reservation) {
  static const char* fn = "virtual void ReservationHistoryFile::append(Context*)";
  if (!reservation) return;
  lockWrite(fn);
  open();
  int errors = 0, error = 0;
  auto* r = dynamic_cast<Reservation*>(reservation);
  if (historyFd < 0) {
    errors = 1;
    error = ENOENT;
    acctFlags() &= ~A_RES;
  } else if (r) {
    // One line per occurrence to record; the changed occurrence the central
    // manager sent gives the line of its own occurrence.
    Reservation* linked = r->first_occurrence;
    int linked_at = linked ? cut_occurrence_id(linked->reservation_id.c_str()) : -1;
    for (int i = 0; i < r->history_pending_occurrences.size(); ++i) {
      int k = r->history_pending_occurrences[i];
      std::string line;
      (linked && linked_at == k ? linked : r)->getHistory(line, k);
      ssize_t n = ::write(historyFd, line.data(), line.size());
      if (n < 0 || static_cast<size_t>(n) < line.size()) {
        ++errors;
        error = n < 0 ? errno : ENOSPC;
        acctFlags() &= ~A_RES;
      }
      ::fsync(historyFd);
    }
  }
  unlock(fn);
  if (errors) {
    string id = r ? r->reservation_id : string("");
    dprintfx(D_ALWAYS, "RES: Writing %s to reservation history file FAILED, errno = %d.\n",
             id.c_str(), error);
    VxDaemon* d = VxDaemon::theVxDaemon;
    const char* prog = d ? d->myName() : "Varn_schedd";
    string host = d ? d->localHostName() : string("");
    historyMail(
        {format("%s: Error appending reservation %s to the reservation history file, errno = %d.\n",
                prog, id.c_str(), error),
         format("%s: Accounting for reservations has been disabled on machine: %s.\n", prog,
                host.c_str()),
         format("%s: Re-enable with: vnrctl -h %s reconfig or vnrctl -h %s recycle.\n", prog,
                host.c_str(), host.c_str())});
  }
}

// --- the daemon's history file objects ---

void VxDaemon::initHistoryFiles() {
  // Accounting switches and file names: the framework's, from the cluster
  // object of the last configuration reading.
  string job_path = job_history_path, res_path = reservation_history_path, permission;
  if (my_cluster) permission = my_cluster->history_permission;
  int flags = acct_flags;
  // Objects that exist stay (a step completing now may be appending to
  // one): each is pointed at the configured file and reopened under its lock.
  auto settle = [&](HistoryFile*& h, bool on, const string& path, auto make) {
    if (!h) {
      if (!on) return;
      h = make();
    }
    h->lock.p();
    h->history_file = path;
    h->setMode(HistoryFile::modeOf(permission));
    if (on) h->open();
    else h->close();
    h->lock.v();
  };
  HistoryFile* job = jobHistory;
  settle(job, (flags & A_ON) != 0, job_path,
         [&]() -> HistoryFile* { return new JobHistoryFile(job_path, permission); });
  jobHistory = static_cast<JobHistoryFile*>(job);
  HistoryFile* res = reservationHistory;
  settle(res, (flags & A_RES) != 0, res_path,
         [&]() -> HistoryFile* { return new ReservationHistoryFile(res_path, permission); });
  reservationHistory = static_cast<ReservationHistoryFile*>(res);
}

}  // namespace schedd
