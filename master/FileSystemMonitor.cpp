// FileSystemMonitor: see FileSystemMonitor.h.
#include "master/FileSystemMonitor.h"

#include <errno.h>
#include <string.h>

#include <cstdio>

#include "lib/config/VnConfig.h"
#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/model/VnCluster.h"
#include "lib/model/VnMachine.h"
#include "lib/thread/ControlReleased.h"
#include "lib/thread/Thread.h"
#include "master/Master.h"

namespace master {

namespace {

// The file-system type that never limits its inodes.
constexpr long kUnlimitedInodeType = 0x52654973;

// Watches the free space and free inodes of the file systems behind the configured directories and
// acts when a reading crosses a mark. start_fs_monitor builds one monitor per file system and
// kind, gives each its thresholds and hands them all to a timer. On each run the timer lets a
// monitor refresh its statfs data and pass the value to its thresholds, which mail, suspend,
// resume or terminate. The timer owns the monitors and each monitor its thresholds.
std::string hex(unsigned v) {
  char b[16];
  std::snprintf(b, sizeof b, "%x", v);
  return b;
}

// Copies the bytes because the members of fsid_t differ between C libraries. i may only be 0 or 1.
unsigned fsidOf(const struct statfs& s, int i) {
  unsigned w[2];
  static_assert(sizeof s.f_fsid >= sizeof w);
  std::memcpy(w, &s.f_fsid, sizeof w);
  return w[i];
}

// Returns the monitor of the file system that holds dir, adding one to the list if there is none,
// or null if it cannot or need not be watched. The list keeps ownership; the pointer stays good
// when the vector grows, since only the unique_ptrs move.
template <class Kind>
FileSystemMonitor* findOrCreate(const std::string& dir, std::vector<std::unique_ptr<FileSystemMonitor>>& list,
                                bool inodes) {
  const char* fn = inodes ? "FileSystemInodeMonitor::create" : "FileSystemSizeMonitor::create";
  struct statfs info {};
  if (::statfs(dir.c_str(), &info) != 0) {
    // Kept before escapeForLog and the logging can change errno.
    int err = errno;
    dprintfx(D_ALWAYS,
             inodes ? "%s: statfs failed trying to locate a FileSystemInodeMonitor for %s.\nError was %s\n"
                    : "%s: statfs failed trying to locate a FileSystemSizeMonitor for %s.\nError was %s\n",
             fn, escapeForLog(dir).c_str(), ::strerror(err));
    return nullptr;
  }
  if (inodes && static_cast<long>(info.f_type) == kUnlimitedInodeType) {
    dprintfx(D_ALWAYS,
             "Inode monitoring will not be performed on %s because it is a Reiser Filesystem which does not limit "
             "the number of inodes.\n",
             escapeForLog(dir).c_str());
    return nullptr;
  }
  // A file system that reports no inode limit would read as having no free
  // inode left.
  if (inodes && info.f_files == 0) {
    dprintfx(D_ALWAYS,
             "Inode monitoring will not be performed on %s because its file system does not limit the number of "
             "inodes.\n",
             escapeForLog(dir).c_str());
    return nullptr;
  }
  if (inodes)
    dprintfx(D_FULLDEBUG, "%s: FileSystem id for %s is %x-%x.  Type is %x\n", fn, escapeForLog(dir).c_str(),
             fsidOf(info, 0), fsidOf(info, 1), static_cast<unsigned>(info.f_type));
  else
    dprintfx(D_FULLDEBUG, "%s: FileSystem id for %s is %x-%x\n", fn, escapeForLog(dir).c_str(), fsidOf(info, 0),
             fsidOf(info, 1));
  // Two directories with the same pair of id words lie on one file system and share a monitor, so
  // a shortage there is reported once and not per directory.
  for (auto& m : list)
    if (m->fsidWord(0) == fsidOf(info, 0) && m->fsidWord(1) == fsidOf(info, 1)) {
      m->addDir(dir);
      return m.get();
    }
  dprintfx(D_FULLDEBUG, inodes ? "%s: creating new FileSystemInodeMonitor\n" : "%s: creating new FileSystemSizeMonitor\n",
           fn);
  list.push_back(std::make_unique<Kind>(dir, info));
  return list.back().get();
}

}  // namespace

// Shows a value in steps of 1024 with the exact number behind it: 1536 with unit B gives "1.500 KB
// (1536 B)", while 1023 gives "1023 B". An empty unit gives bare digits.
std::string scaledNumber(long long value, const std::string& unit) {
  if (unit.empty()) return std::to_string(value);
  static const char* const scales[] = {"K", "M", "G", "T", "P"};
  double v = static_cast<double>(value);
  int i = -1;
  // The bound on i keeps the index inside scales; anything larger stays in P.
  while ((v >= 1024.0 || v <= -1024.0) && i < 4) {
    v /= 1024.0;
    ++i;
  }
  if (i < 0) return std::to_string(value) + " " + unit;
  char b[96];
  std::snprintf(b, sizeof b, "%.3f %s%s (%lld %s)", v, scales[i], unit.c_str(), value, unit.c_str());
  return b;
}

// ---- thresholds ----

Threshhold::Threshhold(std::string name, std::string unit, long long lower, long long upper, Master* master)
    : _name(std::move(name)),
      _unit(std::move(unit)),
      _lower_threshhold(lower),
      _upper_threshhold(upper),
      _master(master),
      _prev_value(lower + 1) {}

// Acts on crossings, not on levels, and the two marks take turns. With marks 100 and 200 while
// GOING_DOWN, readings 150, 90, 80, 150, 201 call lowAction at 90 and highAction at 201, and
// nothing between. The constructor sets the previous value to lower + 1, so a first reading
// already below the mark counts as a crossing.
void Threshhold::check(long long value, const std::string& msg) {
  _current_value = value;
  if (_direction == GOING_DOWN) {
    if (_prev_value >= _lower_threshhold && value < _lower_threshhold) {
      lowAction(msg);
      _direction = GOING_UP;
    }
  } else if (_prev_value <= _upper_threshhold && value > _upper_threshhold) {
    highAction(msg);
    _direction = GOING_DOWN;
  }
  _prev_value = value;
}

void Threshhold::tellAdministrator(const std::string& subject, const std::string& content) {
  if (_master) _master->mail_to_admin(subject.c_str(), content.c_str(), 0);
}

void NotifyThreshhold::lowAction(const std::string& msg) {
  std::string body = msg + "\n" + _name + " has fallen below the specified lower Notify threshhold of " +
                     scaledNumber(_lower_threshhold, _unit) + "\nit is currently at " +
                     scaledNumber(_current_value, _unit);
  dprintfx(D_ALWAYS, "%s\n", body.c_str());
  tellAdministrator(_name + " Low", body);
}

void NotifyThreshhold::highAction(const std::string& msg) {
  std::string body = msg + "\n" + _name + " has recovered and is now above specified upper Notify threshhold of " +
                     scaledNumber(_upper_threshhold, _unit) + "\nit is currently at " +
                     scaledNumber(_current_value, _unit);
  dprintfx(D_ALWAYS, "%s\n", body.c_str());
  tellAdministrator("Filesystem Space recovered", body);
}

void SuspendThreshhold::lowAction(const std::string& msg) { act(msg, true); }
void SuspendThreshhold::highAction(const std::string& msg) { act(msg, false); }

// Serves both directions; low picks the wording and whether services stop or resume. Without a
// master only the text is built and logged.
void SuspendThreshhold::act(const std::string& msg, bool low) {
  std::string body = msg + "\n" + _name +
                     (low ? " has fallen below the specified lower Suspend threshhold of " +
                                scaledNumber(_lower_threshhold, _unit)
                          : " has risen above the upper Suspend threshhold of " +
                                scaledNumber(_upper_threshhold, _unit)) +
                     "\nit is currently at " + scaledNumber(_current_value, _unit);
  Master* m = _master;
  if (_logs) body += low ? "\nVarnock logs are being stopped" : "\nVarnock logs are being resumed";
  if (_savelogs) body += low ? "\nVarnock savelogs are being stopped" : "\nVarnock savelogs are being resumed";
  if (_schedd) {
    body += low ? "\nSchedd is being drained" : "\nSchedd is being resumed";
    if (m) low ? m->sendDrainCommand(1) : m->sendResumeCommand(1);
  }
  if (_startd) {
    body += low ? "\nStartd is being drained" : "\nStartd is being resumed";
    if (m) low ? m->sendDrainCommand(4) : m->sendResumeCommand(4);
  }
  if (_history) body += low ? "\nAccounting is being turned off" : "\nAccounting is being turned on";
  if (_reservation_history)
    body += low ? "\nReservation accounting is being turned off" : "\nReservation accounting is being turned on";
  // Logged and mailed before the switches below, so on the way down the reason is written before
  // enableLogs(0) takes effect.
  dprintfx(D_ALWAYS, "%s\n", body.c_str());
  tellAdministrator(low ? "Varnock suspended" : "Varnock resumed", body);
  if (!m) return;
  const int on = low ? 0 : 1;
  if (_logs) m->enableLogs(on);
  if (_savelogs) m->enableSavelogs(on);
  if (_history) m->enableAccounting(on);
  if (_reservation_history) m->enableReservationAccounting(on);
}

void TerminateThreshhold::lowAction(const std::string& msg) {
  std::string body = "Varnock is being terminated because " + msg + "\n" + _name +
                     " has fallen below the specified lower Terminate threshhold of " +
                     scaledNumber(_lower_threshhold, _unit) + "\nit is currently at " +
                     scaledNumber(_current_value, _unit);
  // The reason is logged even while the monitor has the log switched off.
  int was = _master ? _master->enableLogs(1) : 1;
  dprintfx(D_ALWAYS, "%s\n", body.c_str());
  // Puts back the value that enableLogs returned above, so the log setting outlasts this one
  // message unchanged.
  if (_master) _master->enableLogs(was);
  tellAdministrator("Varnock terminated", body);
  // Comes last, once the reason has been logged and passed on for mailing.
  if (_master) _master->sigShutdown();
}

// ---- monitors ----

FileSystemMonitor::FileSystemMonitor(const std::string& dir, const struct statfs& info) : _fs_info(info) {
  _directories.push_back(dir);
}

// A directory is listed once, and the first one stays at the front, where refresh() and the error
// message look for it.
void FileSystemMonitor::addDir(const std::string& dir) {
  for (const std::string& d : _directories)
    if (d == dir) return;
  _directories.push_back(dir);
}

// One directory is enough, since all of them were on the same file system when added. An empty
// list counts as success and leaves the old figures. On failure errno is left for refreshed() to
// read.
int FileSystemMonitor::refresh() {
  if (_directories.empty()) return 1;
  return ::statfs(_directories.front().c_str(), &_fs_info) == 0 ? 1 : 0;
}

unsigned FileSystemMonitor::fsidWord(int i) const { return fsidOf(_fs_info, i); }

// Passes the switch to the thresholds present at the time of the call. One added later does not
// learn of it, so thresholds must be added before a flag is set.
#define FS_FORWARD(setter)                                  \
  void FileSystemMonitor::setter(int on) {                  \
    for (auto& t : _threshholds) t->setter(on);             \
  }
FS_FORWARD(setLogs)
FS_FORWARD(setSavelogs)
FS_FORWARD(setSchedd)
FS_FORWARD(setStartd)
FS_FORWARD(setHistory)
FS_FORWARD(setReservationHistory)
#undef FS_FORWARD

void FileSystemMonitor::checkThreshholds(long long value) {
  // Runs in the order of adding and does not stop early, so one sharp drop can set off several
  // thresholds in the same round.
  for (auto& t : _threshholds) t->check(value, _msg);
}

namespace {
// The description every threshold's message begins with (built once).
void describe(FileSystemMonitor& m) {
  // A directory added after the first check would be missing from the text; start_fs_monitor adds
  // them all before it creates the timer. Id words 1f and 0 with directories /a and /b give
  // "Filesystem ID = 1f 0", then "Directory(ies) =/a, /b".
  if (!m._msg.empty()) return;
  m._msg = "Filesystem ID = " + hex(m.fsidWord(0)) + " " + hex(m.fsidWord(1)) + "\nDirectory(ies) =";
  for (size_t i = 0; i < m._directories.size(); ++i) m._msg += (i ? ", " : "") + m._directories[i];
}

bool refreshed(FileSystemMonitor& m) {
  if (m.refresh()) return true;
  int err = errno;
  dprintfx(D_ALWAYS, "%s: statfs failed trying to check a FileSystemMonitor for %s.\nError was %s\n",
           m.kindName(), escapeForLog(m._directories.front()).c_str(), ::strerror(err));
  return false;
}
}  // namespace

void FileSystemSizeMonitor::check() {
  if (!refreshed(*this)) return;
  describe(*this);
  // Both factors are widened before multiplying, so the product does not overflow a narrower type.
  // 262144 free blocks of 4096 bytes make 1073741824, logged as "1.000 GB (1073741824 B)". f_bfree
  // includes blocks reserved for the superuser.
  long long value = static_cast<long long>(_fs_info.f_bsize) * static_cast<long long>(_fs_info.f_bfree);
  dprintfx(D_FULLDEBUG, "%s: FileSystemMonitor for %s is %s bytes\n", kindName(), escapeForLog(_msg).c_str(),
           scaledNumber(value, "B").c_str());
  checkThreshholds(value);
}

void FileSystemInodeMonitor::check() {
  if (!refreshed(*this)) return;
  describe(*this);
  // A plain count, not bytes, hence the empty unit in the message.
  long long value = static_cast<long long>(_fs_info.f_ffree);
  dprintfx(D_FULLDEBUG, "%s: FileSystemMonitor for %s is %s\n", kindName(), escapeForLog(_msg).c_str(),
           scaledNumber(value, "").c_str());
  checkThreshholds(value);
}

FileSystemMonitor* FileSystemSizeMonitor::create(const std::string& dir,
                                                 std::vector<std::unique_ptr<FileSystemMonitor>>& list) {
  return findOrCreate<FileSystemSizeMonitor>(dir, list, false);
}

FileSystemMonitor* FileSystemInodeMonitor::create(const std::string& dir,
                                                  std::vector<std::unique_ptr<FileSystemMonitor>>& list) {
  return findOrCreate<FileSystemInodeMonitor>(dir, list, true);
}

// ---- the timer ----

FileSystemIntervalTimer::FileSystemIntervalTimer(std::vector<std::unique_ptr<FileSystemMonitor>> monitors,
                                                 int minutes)
    : _interval(minutes * 60000), _monitors(std::move(monitors)) {
  // The first check runs inside the constructor, on the creating thread, and does not wait for an
  // interval to pass. The interval set next is in milliseconds: 5 minutes are 300000.
  work();
  update_interval(_interval);
}

// Stops the timer while _monitors still exists; members are destroyed only after this body.
FileSystemIntervalTimer::~FileSystemIntervalTimer() { stop(); }

// Goes through the list in order, so the space monitors come before the inode monitors. lent lasts
// until the last check is done.
void FileSystemIntervalTimer::work() {
  fwork::ControlReleased lent;
  for (auto& m : _monitors) m->check();
}

// Has the signature Thread::start needs and takes ownership of the timer it is given.
void FileSystemIntervalTimer::destroy(void* timer) { delete static_cast<FileSystemIntervalTimer*>(timer); }

// ---- building ----

void Master::start_fs_monitor() {
  // Replaces the running timer by one built from the present configuration. Without a cluster the
  // old timer stays; with an interval below 1 the old one is gone and fs_timer stays null.
  const char* fn = "void Master::start_fs_monitor()";
  VnCluster* c = VnConfig::this_cluster;
  if (!c) {
    dprintfx(D_ALWAYS, "%s: Filesystem monitor cannot be started because cluster does not exist\n", fn);
    return;
  }
  // fs_timer is cleared first, so it never points to a timer being deleted. The deletion, which
  // has to stop the timer, is moved to a thread of its own.
  if (FileSystemIntervalTimer* old = fs_timer) {
    fs_timer = nullptr;
    if (Thread::start(&FileSystemIntervalTimer::destroy, old, UNCONTROLLED_THREAD,
                      "FileSystemIntervalTimer::destroy") < 0)
      dprintfx(D_ALWAYS, "%s: the replaced file-system timer is stopped on this thread.\n", fn);
    else
      old = nullptr;
    // old is null once the thread has taken it, so the timer is deleted exactly once, here only if
    // no thread could be started.
    if (old) FileSystemIntervalTimer::destroy(old);
  }
  int interval = c->filesystemInterval();
  if (interval < 1) {
    dprintfx(D_FULLDEBUG, "%s: Filesystem monitor interval is %d minutes so no monitoring will occur.\n", fn,
             interval);
    return;
  }
  // The timer multiplies the minutes by 60000 in an int, which holds the product up to 35791
  // minutes, so the value needs a cap before it gets there.
  if (interval > kMaxFsIntervalMinutes) {
    dprintfx(D_ALWAYS, "WARNING: FS_INTERVAL %d is too long; %d minutes are used.\n", interval,
             kMaxFsIntervalMinutes);
    interval = kMaxFsIntervalMinutes;
  }

  auto* vm = dynamic_cast<VnMachine*>(Machine::find_machine(my_hostname, 1));
  // If the machine is not found both are false, and spool, execute and the two history directories
  // are skipped.
  const bool startd_here = vm && vm->startd_runs_here == 1, schedd_here = vm && vm->schedd_runs_here == 1;
  // Keeps the slash: "/a/history" gives "/a/" and "/history" gives "/", not an empty string, which
  // would mean "do not monitor". A name without a slash gives ".".
  auto dirOf = [](const string& file) -> std::string {
    std::string f = file.c_str();
    auto slash = f.rfind('/');
    return slash == std::string::npos ? std::string(".") : f.substr(0, slash + 1);
  };
  // One candidate directory. An empty path means it is not watched and skip is logged instead, if
  // set. init is a format string with one %s for the path. flag is the setter that tells the
  // thresholds which service depends on this directory.
  struct Dir {
    std::string path;
    const char* skip;
    const char* init;
    const char* object;
    void (FileSystemMonitor::*flag)(int);
  };
  const int acct = c->acct_flags;
  // Order counts: the first directory found on a file system creates its monitor and is the one
  // refresh() queries; the later ones only join it.
  const Dir dirs[] = {
      {c->log_dir.c_str(), nullptr, "Initializing file system monitor for log directory: %s\n", "log files",
       &FileSystemMonitor::setLogs},
      {c->get_savelogs().c_str(), "savelogs is empty -- will not monitor\n",
       "Initializing file system monitor for savelogs directory: %s\n", "savelog files",
       &FileSystemMonitor::setSavelogs},
      {schedd_here ? std::string(c->spool_dir.c_str()) : std::string(),
       "Schedd not running here -- will not monitor spool\n",
       "Initializing file system monitor for spool directory: %s\n", "spool", &FileSystemMonitor::setSchedd},
      {startd_here ? std::string(c->execute_dir.c_str()) : std::string(),
       "Startd not running here -- will not monitor execute directory\n",
       "Initializing file system monitor for execute directory: %s\n", "executable files",
       &FileSystemMonitor::setStartd},
      {schedd_here && (acct & A_ON) && !c->history_file.empty() ? dirOf(c->history_file) : std::string(),
       "Accounting not enabled here -- will not monitor history file\n",
       "Initializing file system monitor for history directory: %s\n", "history directory",
       &FileSystemMonitor::setHistory},
      {schedd_here && (acct & A_RES) && !c->reservation_history_file.empty() ? dirOf(c->reservation_history_file)
                                                                            : std::string(),
       "Reservation accounting not enabled here -- will not monitor reservation history file\n",
       "Initializing file system monitor for reservation history directory: %s\n", "reservation history directory",
       &FileSystemMonitor::setReservationHistory},
  };

  // The same six marks serve bytes and inodes, so one loop below can build both kinds.
  struct Marks {
    long long notify_low, notify_high, suspend_low, suspend_high, terminate_low, terminate_high;
  };
  const Marks space{c->filesystemNotifyLow(),   c->filesystemNotifyHigh(),    c->filesystemSuspendLow(),
                    c->filesystemSuspendHigh(), c->filesystemTerminateLow(), c->filesystemTerminateHigh()};
  const Marks inodes{c->inodeNotifyLow(),   c->inodeNotifyHigh(),    c->inodeSuspendLow(),
                     c->inodeSuspendHigh(), c->inodeTerminateLow(), c->inodeTerminateHigh()};
  dprintfx(D_FULLDEBUG,
           "%s:\n\tNotify Interval = %d minute%s\n\tFilesystem Size Notify range = %s bytes to %s bytes\n"
           "\tFilesystem Size Suspend range = %s bytes to %s bytes \n\tFilesystem Size Terminate range = %s bytes "
           "to %s bytes \n\tInode Size Notify range = %s bytes to %s bytes\n\tInode Size Suspend range = %s bytes "
           "to %s bytes \n\tInode Size Terminate range = %s bytes to %s bytes \n",
           fn, interval, interval == 1 ? "" : "s", scaledNumber(space.notify_low, "B").c_str(),
           scaledNumber(space.notify_high, "B").c_str(), scaledNumber(space.suspend_low, "B").c_str(),
           scaledNumber(space.suspend_high, "B").c_str(), scaledNumber(space.terminate_low, "B").c_str(),
           scaledNumber(space.terminate_high, "B").c_str(), scaledNumber(inodes.notify_low, "").c_str(),
           scaledNumber(inodes.notify_high, "").c_str(), scaledNumber(inodes.suspend_low, "").c_str(),
           scaledNumber(inodes.suspend_high, "").c_str(), scaledNumber(inodes.terminate_low, "").c_str(),
           scaledNumber(inodes.terminate_high, "").c_str());

  // Kept apart while building, because findOrCreate matches by file-system id alone. In a shared
  // list the inode monitor would be taken for the size monitor of the same file system.
  std::vector<std::unique_ptr<FileSystemMonitor>> space_list, inode_list;
  for (const Dir& d : dirs) {
    if (d.path.empty()) {
      if (d.skip) dprintfx(D_FULLDEBUG, "%s", d.skip);
      continue;
    }
    dprintfx(D_ALWAYS, d.init, escapeForLog(d.path).c_str());
    for (int kind = 0; kind < 2; ++kind) {
      auto& list = kind == 0 ? space_list : inode_list;
      const Marks& mk = kind == 0 ? space : inodes;
      const char* what = kind == 0 ? "filesystem" : "inode";
      // The size tells a new monitor from a found one, as create() returns a pointer in both
      // cases. If log and spool share a file system, the spool leaves the size at 1 and only adds
      // its flag; a second set of thresholds would repeat every mail.
      size_t before = list.size();
      FileSystemMonitor* m = kind == 0 ? FileSystemSizeMonitor::create(d.path, list)
                                       : FileSystemInodeMonitor::create(d.path, list);
      // Affects this kind only: a file system without an inode limit is still watched for space.
      if (!m) continue;
      if (list.size() == before) {
        (m->*d.flag)(1);
        dprintfx(D_FULLDEBUG, "Found existing %s object for %s\n", what, d.object);
        continue;
      }
      const std::string name = kind == 0 ? "File System Size" : "Available Inodes";
      const std::string unit = kind == 0 ? "B" : "";
      // The most drastic threshold is added first and so is checked first. All three must be in
      // place before the flag is set, because the setter reaches only thresholds already added.
      m->addThreshhold(std::make_unique<TerminateThreshhold>(name, unit, mk.terminate_low, mk.terminate_high, this));
      m->addThreshhold(std::make_unique<SuspendThreshhold>(name, unit, mk.suspend_low, mk.suspend_high, this));
      m->addThreshhold(std::make_unique<NotifyThreshhold>(name, unit, mk.notify_low, mk.notify_high, this));
      (m->*d.flag)(1);
      dprintfx(D_FULLDEBUG, "Create %s object for %s\n", what, d.object);
    }
  }
  // Matching is over, so the two kinds can share one list. The moved-from entries left in
  // inode_list are null.
  for (auto& m : inode_list) space_list.push_back(std::move(m));
  // The constructor already runs the first check, so mails, drains or even a shutdown can be set
  // off here while fs_timer is still null.
  fs_timer = new FileSystemIntervalTimer(std::move(space_list), interval);
}

}  // namespace master
