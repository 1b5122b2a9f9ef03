// RASModule: the RAS log writer (see lib/process/RASModule.h).
// The writer thread sleeps on the queue's condition, takes every queued
// record off the queue and appends them to the log under the file mutex,
// flushing after each pass; a log that holds _max_log_cnt records is rolled
// over before the next record.
#include "lib/process/RASModule.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "lib/config/MasterConfigData.h"
#include "lib/config/VnConfig.h"
#include "lib/process/TrustedProgram.h"
#include "lib/process/VnNetProcess.h"
#include "lib/thread/LockTrace.h"
#include "lib/thread/Thread.h"
#include "lib/log/dprintfx.h"

extern char** environ;

namespace {
std::atomic<RASModule*> default_module{nullptr};

// Opens path with the fopen mode, close-on-exec, never through a symbolic
// link.
FILE* open_log(const char* path, const char* mode) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
  // Any mode that does not begin with 'a' truncates, whatever else it says.
  if (mode && mode[0] == 'a')
    flags |= O_APPEND;
  else
    flags |= O_TRUNC;
  int fd = ::open(path, flags, 0644);
  if (fd < 0) return nullptr;
  FILE* fp = ::fdopen(fd, mode && mode[0] == 'a' ? "a" : "w");
  // A failed fdopen leaves the descriptor with the caller, so it is closed here or it would leak.
  if (!fp) ::close(fd);
  return fp;
}

off_t file_size(const char* path) {
  struct stat st;
  // lstat looks at a symbolic link itself, so a link, a folder and a missing file all give -1, and
  // the constructor's test for more than 0 skips the roll-over.
  if (::lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
}
}  // namespace

RASModule::RASModule(const char* log_path, int max_queue_size, int max_log_cnt, const char* loading_prog,
                     const char* interpreter, const char* mode)
    : _log_path(log_path),
      _mode(mode && *mode ? mode : "w"),
      _loading_prog(loading_prog),
      _interpreter_prog(interpreter),
      _max_queue_size(max_queue_size > 0 ? max_queue_size : 10),
      _max_log_cnt(max_log_cnt > 0 ? max_log_cnt : 1000),
      _ras_flag_sem(1, 0, SEM_DEFAULT) {
  _start_time = (long)std::time(nullptr);
  // Without a path the constructor ends before it opens a file, starts the writer or raises the
  // ready flag.
  if (_log_path.len == 0) return;
  {
    MutexLock g(_ras_file_mtx);
    // Keep what an earlier run wrote before a truncating open.
    // The roll-over opens the new log itself.
    if (_mode.rep[0] != 'a' && file_size(_log_path.rep) > 0) roll_over_locked();
    if (!_fp) _fp = open_log(_log_path.rep, _mode.rep);
  }
  if (!_fp) {
    dprintfx(D_ALWAYS, "%s: Cannot open RAS log %s: %s\n", __PRETTY_FUNCTION__, _log_path.rep, std::strerror(errno));
    return;
  }
  _ras_msg_queue_mtx.lock();
  // Set before the thread starts: if the thread set it itself, an early finalize() could read 0
  // and close the file while the writer was still coming up.
  writer_running_ = 1;
  _ras_msg_queue_mtx.unlock();
  int rc = Thread::start(&RASModule::writer_main, this, UNCONTROLLED_THREAD, "RASModule::writer");
  if (rc < 0) {
    _ras_msg_queue_mtx.lock();
    // Without this, finalize() would wait forever for a writer that never started. Queued texts
    // are then written by flush() or finalize().
    writer_running_ = 0;
    _ras_msg_queue_mtx.unlock();
  } else {
    writingThreadId = rc;
  }
  _ras_flag_sem.p();
  _is_env_ready = true;
  _ras_flag_sem.v();
}

RASModule::~RASModule() {
  // Another module may have become the default since, so the pointer is cleared only while it
  // still names this object.
  if (default_module.load() == this) default_module.store(nullptr);
  finalize();
  while (string* s = _msg_queue.delete_first()) delete s;
}

void RASModule::setDefRASModule(RASModule* m) { default_module.store(m); }
RASModule* RASModule::getDefRASModule() { return default_module.load(); }

// Words separated by blanks or commas are applied from left to right, and NONE clears only what
// came before it: "ALL,NONE" gives 0, while "NONE,ALL" gives both bits. An unknown word is logged
// and skipped.
int RASModule::processTraceFlags(const char* text) {
  int bits = 0;
  string t(text);
  const char* p = t.rep;
  while (*p) {
    while (*p && (std::isspace((unsigned char)*p) || *p == ',')) ++p;
    const char* b = p;
    while (*p && !std::isspace((unsigned char)*p) && *p != ',') ++p;
    string word(b, (int)(p - b));
    if (word.len == 0) break;
    if (stricmp(word.rep, "DISPATCHING_CYCLE") == 0)
      bits |= DISPATCHING_CYCLE;
    else if (stricmp(word.rep, "JOBLIFE_CYCLE") == 0)
      bits |= JOBLIFE_CYCLE;
    else if (stricmp(word.rep, "ALL") == 0)
      bits |= DISPATCHING_CYCLE | JOBLIFE_CYCLE;
    else if (stricmp(word.rep, "NONE") == 0)
      bits = 0;
    else
      dprintfx(D_ALWAYS, "%s: unknown RAS trace flag \"%s\" ignored.\n", dprintf_command(), word.rep);
  }
  // The mask and the switch change under one write lock, so isEnabledJL never sees a new mask with
  // an old switch.
  VN_WRITE_LOCK(_ras_flag_sem, "Set Enable");
  _enable_flag = bits;
  _is_enable = bits != 0;
  // Only the first call records its bits as the initial flags; later calls leave them as they are.
  if (!_is_enable_init) {
    _is_enable_init = true;
    _enable_flag_init = bits;
  }
  VN_UNLOCK(_ras_flag_sem, "Set Enable");
  return bits;
}

bool RASModule::isEnvEnabled() {
  VN_READ_LOCK(_ras_flag_sem, "Check ENV");
  bool r = _is_env_ready;
  VN_UNLOCK(_ras_flag_sem, "Check ENV");
  return r;
}

bool RASModule::isEnabledJL() {
  VN_READ_LOCK(_ras_flag_sem, "Check JL");
  bool r = _is_env_ready && _is_enable && (_enable_flag & JOBLIFE_CYCLE);
  VN_UNLOCK(_ras_flag_sem, "Check JL");
  return r;
}

// Leaves the mask in _enable_flag alone, so switching off and on again brings back the same trace
// flags.
void RASModule::setEnable(bool on) {
  VN_WRITE_LOCK(_ras_flag_sem, "Set Enable");
  _is_enable = on;
  VN_UNLOCK(_ras_flag_sem, "Set Enable");
}

// Answers the length of the text once it is queued, which does not yet mean written, or -1 for a
// null message, a module that is not ready or a disabled log.
int RASModule::printMsg(RASMsg* msg, const char* function, int line) {
  if (!msg) return -1;
  if (function) msg->setFunction(function, line);
  msg->setTimeLogged();
  const string& text = msg->toString();
  VN_READ_LOCK(_ras_flag_sem, "Get Enable");
  bool ok = _is_env_ready && _is_enable;
  VN_UNLOCK(_ras_flag_sem, "Get Enable");
  if (!ok) return -1;
  // The queue gets its own copy, because `text` belongs to the message while the writer deletes
  // what it takes off the queue.
  queueMsg(new string(text));
  return text.len;
}

// Queues a message even while the log is disabled, by raising the switch for the length of the
// call. A module that is not ready still refuses it with -1.
int RASModule::printVOSKMsg(RASMsg* msg) {
  if (!msg) return -1;
  VN_READ_LOCK(_ras_flag_sem, "Check ENV");
  bool ready = _is_env_ready;
  VN_UNLOCK(_ras_flag_sem, "Check ENV");
  if (!ready) return -1;
  VN_READ_LOCK(_ras_flag_sem, "Get Enable");
  bool was_enabled = _is_enable;
  VN_UNLOCK(_ras_flag_sem, "Get Enable");
  // The read lock must be released by now, since setEnable takes the same semaphore for writing.
  if (!was_enabled) setEnable(true);
  msg->setTimeLogged();
  const string& text = msg->toString();
  VN_READ_LOCK(_ras_flag_sem, "Get Enable");
  bool enabled = _is_enable;
  VN_UNLOCK(_ras_flag_sem, "Get Enable");
  int rc = -1;
  if (enabled) {
    queueMsg(new string(text));
    rc = text.len;
  }
  if (!was_enabled) {
    VN_WRITE_LOCK(_ras_flag_sem, "Set Enable");
    _is_enable = false;
    VN_UNLOCK(_ras_flag_sem, "Set Enable");
  }
  return rc;
}

// Takes ownership of `text`. Insertion and signal happen under the mutex the writer holds while
// testing the count, so no wake-up falls between its test and its wait.
void RASModule::queueMsg(string* text) {
  if (!text) return;
  MutexLock g(_ras_msg_queue_mtx);
  _msg_queue.insert_last(text);
  ++_curr_queue_cnt;
  _ras_msg_queue_cnd.signal();
}

void RASModule::writer_main(void* self) { static_cast<RASModule*>(self)->writer(); }

void RASModule::writer() {
  for (;;) {
    _ras_msg_queue_mtx.lock();
    while (!exiting_ && _msg_queue.count == 0) _ras_msg_queue_cnd.wait(_ras_msg_queue_mtx);
    // An exit request alone does not end the writer; it goes on until the queue is empty too.
    bool done = exiting_ && _msg_queue.count == 0;
    _ras_msg_queue_mtx.unlock();
    if (done) break;
    write_queued();
  }
  // finalize() holds this mutex from its test of writer_running_ to its wait, so the broadcast
  // cannot slip in between. Both sides take the exit mutex before the queue mutex; the reverse
  // order in one of them could deadlock.
  _ras_exit_mtx.lock();
  _ras_msg_queue_mtx.lock();
  writer_running_ = 0;
  _ras_msg_queue_mtx.unlock();
  _ras_exit_cnd.broadcast();
  _ras_exit_mtx.unlock();
}

void RASModule::write_queued() {
  for (;;) {
    // Take up to a batch off the queue, then write it without the queue lock.
    UiList<string> batch;
    _ras_msg_queue_mtx.lock();
    // _max_queue_size limits a batch, not the queue. With a limit of 10 and 25 texts waiting, the
    // passes take 10, 10 and 5, and the next, empty one returns.
    for (int i = 0; i < _max_queue_size && _msg_queue.count > 0; ++i) {
      batch.insert_last(_msg_queue.delete_first());
      --_curr_queue_cnt;
    }
    _ras_msg_queue_mtx.unlock();
    if (batch.count == 0) return;
    MutexLock g(_ras_file_mtx);
    while (string* s = batch.delete_first()) {
      // Checked before the write, so with a limit of 1000 it is record 1001 that opens the new
      // file.
      if (_fp && _curr_log_cnt >= _max_log_cnt) roll_over_locked();
      if (_fp) {
        std::fwrite(s->rep, 1, (size_t)s->len, _fp);
        ++_curr_log_cnt;
      }
      delete s;
    }
    if (_fp) std::fflush(_fp);
  }
}

void RASModule::flush() {
  write_queued();
  MutexLock g(_ras_file_mtx);
  if (_fp) std::fflush(_fp);
}

// The caller must hold _ras_file_mtx. The file is closed before it is renamed, so that buffered
// records are in it when the loader gets it.
void RASModule::roll_over_locked() {
  if (_fp) {
    std::fclose(_fp);
    _fp = nullptr;
  }
  string rolled;
  for (;;) {  // the next free "<path>.<n>"
    // The number grows on each try, so a taken name ending in ".1.<time>" is followed by one
    // ending in ".2.<time>".
    rolled = _log_path + "." + string(++roll_seq_) + "." + string((long)std::time(nullptr));
    if (::access(rolled.rep, F_OK) != 0) break;
  }
  if (::rename(_log_path.rep, rolled.rep) == 0) hand_to_loader(rolled);
  _fp = open_log(_log_path.rep, "w");
  _curr_log_cnt = 0;
}

namespace {
std::string daemonUserName() {
  VnConfig* c = VnNetProcess::theConfig;
  return c && c->master_config_data ? c->master_config_data->varn_userid : std::string("varn");
}
}  // namespace

void RASModule::hand_to_loader(const string& file) {
  MutexLock g(_ras_loading_mtx);
  // With no readable loader the rolled file simply stays where it is.
  if (_loading_prog.len == 0 || ::access(_loading_prog.rep, R_OK) != 0) return;
  pid_t pid;
  char* argv[4];
  int n = 0;
  // With an interpreter the arguments are interpreter, loader, file and the closing null, which
  // fills all four slots; without one, the loader comes first.
  if (_interpreter_prog.len > 0) argv[n++] = _interpreter_prog.rep;
  argv[n++] = _loading_prog.rep;
  argv[n++] = const_cast<char*>(file.rep);
  argv[n] = nullptr;
  // The loader runs with the daemon's rights (root): the program and the
  // script it is given only when nobody but root or the daemon user could
  // change them.  A name without a folder is found on PATH here.
  const std::string path_s = trusted::onPath(_interpreter_prog.len > 0 ? _interpreter_prog.rep : _loading_prog.rep);
  std::string why;
  if (path_s.empty()) {
    dprintfx(D_ALWAYS, "%s: Cannot run %s for %s: %s\n", __PRETTY_FUNCTION__, _loading_prog.rep, file.rep,
             std::strerror(ENOENT));
    return;
  }
  const uid_t daemon_uid = ::geteuid() == 0 ? trusted::uidOf(daemonUserName()) : ::geteuid();
  // With an interpreter this covers both it and the script it runs; if either fails the check,
  // nothing is started.
  for (const std::string& p : {path_s, std::string(_loading_prog.rep)}) {
    if (!trusted::programIsTrusted(p, {daemon_uid}, why)) {
      dprintfx(D_ALWAYS, "%s: The program %s is not run for %s: %s.\n", __PRETTY_FUNCTION__, p.c_str(), file.rep,
               why.c_str());
      return;
    }
  }
  const char* path = path_s.c_str();
  // The loader starts with no signal blocked (a daemon blocks its own for
  // its signal thread) and the default actions.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  int rc = posix_spawn(&pid, path, nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number instead of setting errno, which is why the message uses
  // `rc`.
  if (rc != 0) {
    dprintfx(D_ALWAYS, "%s: Cannot run %s for %s: %s\n", __PRETTY_FUNCTION__, _loading_prog.rep, file.rep, std::strerror(rc));
    return;
  }
  // The loader is not waited for here, because the caller still holds the file mutex and logging
  // would stand still for the whole load.
  loadingThreadId = (int)pid;
}

// The order matters: ask the writer to end, wait for it, write what is left, and only then close
// the file. A second call, such as the destructor's after an explicit one, finds neither writer
// nor file.
void RASModule::finalize() {
  _ras_msg_queue_mtx.lock();
  exiting_ = 1;
  _ras_msg_queue_cnd.broadcast();
  _ras_msg_queue_mtx.unlock();
  _ras_exit_mtx.lock();
  for (;;) {
    _ras_msg_queue_mtx.lock();
    int running = writer_running_;
    _ras_msg_queue_mtx.unlock();
    if (!running) break;
    // The wait has a time limit, so the flag is read again even without a broadcast.
    _ras_exit_cnd.timed_wait(_ras_exit_mtx, 100);
  }
  _ras_exit_mtx.unlock();
  write_queued();  // anything queued after the writer ended
  MutexLock g(_ras_file_mtx);
  if (_fp) {
    std::fclose(_fp);
    _fp = nullptr;
  }
  _end_time = (long)std::time(nullptr);
  _ras_flag_sem.p();
  _is_env_ready = false;
  _ras_flag_sem.v();
}

int RASModule::get_ref() {
  MutexLock g(_ras_ref_lock);
  return ++_ras_ref_count;
}

int RASModule::rel_ref() {
  _ras_ref_lock.lock();
  int n = --_ras_ref_count;
  // The lock is a member, so it is released before the object may delete itself; after that only
  // the local `n` is used. A count below zero ends the program.
  _ras_ref_lock.unlock();
  if (n < 0) abort();
  if (n == 0) delete this;
  return n;
}
