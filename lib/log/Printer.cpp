// Printer: outputs of the log and the default printer.
#include "lib/log/Printer.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "lib/log/DebugFlags.h"
#include "lib/log/dprintfx.h"

#include <algorithm>
#include <vector>

// ---------------------------------------------------------------- PrinterObj

PrinterObj::~PrinterObj() = default;

// The count starts at 0, so whoever creates an output holds no reference until get_ref is called;
// Printer takes one in its constructor and in setOutput.
int PrinterObj::get_ref() {
  std::lock_guard<std::mutex> g(ref_lock);
  return ++ref_count;
}

int PrinterObj::rel_ref() {
  int left;
  {
    std::lock_guard<std::mutex> g(ref_lock);
    left = --ref_count;
  }
  // The delete comes after the guard's block has ended, because ref_lock is a member and must not
  // be destroyed while locked.
  if (left <= 0) delete this;
  return left;
}

// ------------------------------------------------------------- PrinterToFile

PrinterToFile::PrinterToFile(const char* name, const char* mode, bool locked)
    : name_(name ? name : ""), mode_(mode ? mode : "a") {
  if (locked) lock_ = new std::mutex;
}

PrinterToFile::~PrinterToFile() {
  delete lock_;
  lock_ = nullptr;
  // Only a stream opened here is closed. The stdout and stderr printers set fp_ but leave own_fp_
  // false, so those streams stay open.
  if (own_fp_ && fp_) std::fclose(fp_);
  fp_ = nullptr;
}

int PrinterToFile::open(char* path) {
  if (path) name_ = path;
  string mode = mode_ + "e";  // every descriptor of the library is close-on-exec
  FILE* f = std::fopen(name_.c_str(), mode.c_str());
  // The old stream is closed only after the new one has opened, so a failure leaves the output
  // usable.
  if (!f) return -errno;
  if (own_fp_ && fp_) std::fclose(fp_);
  fp_ = f;
  own_fp_ = true;
  return 0;
}

int PrinterToFile::dprintfx(string* str) {
  int n = 0;
  if (str && !str->empty()) {
    if (lock_) lock_->lock();
    if (fp_) {
      n = std::fprintf(fp_, "%s", str->c_str());
      std::fflush(fp_);
    }
    if (lock_) lock_->unlock();
  }
  // The text is owned here and is deleted on every path, also when it is empty or there is no
  // stream.
  delete str;
  return n < 0 ? 0 : n;
}

PrinterToStdout::PrinterToStdout(const char* name, unsigned f) : PrinterToFile(name, "a"), flags(f) { fp_ = stdout; }

PrinterToStderr::PrinterToStderr(const char* name, unsigned f) : PrinterToFile(name, "a"), flags(f) { fp_ = stderr; }

// ---------------------------------------------------------- PrinterToLogFile

PrinterToLogFile::PrinterToLogFile(const char* path, long long max_size, bool truncate_on_open)
    : PrinterToFile(path, "a"), max_size_(max_size), truncate_(truncate_on_open) {}

int PrinterToLogFile::reopen(bool truncate) {
  int fd = ::open(name_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | (truncate ? O_TRUNC : 0),
                  0644);
  if (fd < 0) return -errno;
  FILE* f = fdopen(fd, "a");
  if (!f) {
    // errno is saved first because close may change it. The descriptor is still ours to close,
    // since a failed fdopen does not take it over.
    int e = errno;
    ::close(fd);
    return -e;
  }
  struct stat st;
  // Counting starts at the length already in the file, so text from earlier runs counts towards
  // the size limit.
  size_ = (fstat(fd, &st) == 0) ? st.st_size : 0;
  if (own_fp_ && fp_) std::fclose(fp_);
  fp_ = f;
  own_fp_ = true;
  return 0;
}

int PrinterToLogFile::open(char* path) {
  if (path) name_ = path;
  return reopen(truncate_);
}

int PrinterToLogFile::dprintfx(string* str) {
  int n = 0;
  if (str && !str->empty()) {
    if (lock_) lock_->lock();
    long long len = str->length();
    // With a limit of 1000 and 950 written, a text of 60 starts a new file, while one of 50 still
    // fits. An empty file is never rotated, so a text longer than the limit is written whole. A
    // limit of 0 or less turns rotation off.
    if (max_size_ > 0 && size_ > 0 && size_ + len > max_size_) {
      // Keep the previous file as "<path>.old" and begin a new one.
      string old = name_ + ".old";
      // ENOENT means the file is already gone and there is nothing to keep, so a new one is made.
      // After any other failure, writing goes on in the current file. An earlier ".old" file is
      // replaced.
      if (std::rename(name_.c_str(), old.c_str()) == 0 || errno == ENOENT) {
        reopen(true);
      }
    }
    if (fp_) {
      n = std::fprintf(fp_, "%s", str->c_str());
      std::fflush(fp_);
      if (n > 0) size_ += n;
    }
    if (lock_) lock_->unlock();
  }
  delete str;
  return n < 0 ? 0 : n;
}

// ------------------------------------------------------------------ Printer

namespace {
std::mutex g_default_lock;
// Written under g_default_lock; read without it once made (every log line
// asks for the default).
std::atomic<Printer*> g_default{nullptr};
// Kept apart from the pointer because a null g_default has two meanings: not made yet, or removed
// by setDefPrinter(nullptr). defPrinter creates a printer only in the first case.
std::atomic<bool> g_default_made{false};  // the first default is made on first use
}  // namespace

Printer::Printer(PrinterObj* out, unsigned long long debug) : debug_(debug) {
  if (!out) out = new PrinterToStderr();
  out_ = out;
  out_->get_ref();
}

Printer::~Printer() {
  if (out_) out_->rel_ref();
}

// Printers that have been the default.  A thread may still be writing
// through a previous default, so each keeps one reference for the rest of
// the run (taken once per printer, however often it is made the default).
static std::vector<Printer*>& heldDefaults() {
  static std::vector<Printer*>* held = new std::vector<Printer*>;  // never destroyed
  return *held;
}

// g_default_lock held.
static void makeDefaultLocked(Printer* p) {
  if (p && std::find(heldDefaults().begin(), heldDefaults().end(), p) == heldDefaults().end()) {
    p->get_ref();
    heldDefaults().push_back(p);
  }
  // The pointer is stored before the flag. In the other order, a thread in defPrinter could see
  // the flag set and still read a null pointer.
  g_default.store(p, std::memory_order_release);
  g_default_made.store(true, std::memory_order_release);
}

Printer* Printer::defPrinter() {
  if (g_default_made.load(std::memory_order_acquire)) return g_default.load(std::memory_order_acquire);
  std::lock_guard<std::mutex> g(g_default_lock);
  // Tested again under the lock, since several threads may have found the flag unset; only the
  // first makes a printer.
  if (!g_default_made.load(std::memory_order_relaxed)) makeDefaultLocked(new Printer());
  return g_default.load(std::memory_order_relaxed);
}

Printer* Printer::defPrinterOrNew() {
  std::lock_guard<std::mutex> g(g_default_lock);
  // Tests the pointer rather than the flag, so it also makes a printer after
  // setDefPrinter(nullptr).
  if (!g_default.load(std::memory_order_relaxed)) makeDefaultLocked(new Printer());
  return g_default.load(std::memory_order_relaxed);
}

void Printer::setDefPrinter(Printer* p) {
  std::lock_guard<std::mutex> g(g_default_lock);
  makeDefaultLocked(p);
}

int Printer::get_ref() {
  std::lock_guard<std::mutex> g(ref_lock_);
  return ++ref_count_;
}

int Printer::rel_ref() {
  int left;
  {
    std::lock_guard<std::mutex> g(ref_lock_);
    left = --ref_count_;
  }
  // Stricter than PrinterObj::rel_ref, which deletes at 0 or below. The message goes straight to
  // stderr and does not depend on any printer.
  if (left < 0) {
    std::fprintf(stderr, "Printer::rel_ref: reference count below 0 for printer %p\n", static_cast<void*>(this));
    std::abort();
  }
  if (left == 0) delete this;
  return left;
}

int Printer::catalog(const char* catalog_name, const char* program, int) {
  {
    std::lock_guard<std::mutex> g(lock_);
    catalog_ = catalog_name ? catalog_name : "";
  }
  if (program && *program) dprintf_set_program(program);
  return 0;
}

void Printer::setLabel(const char* label) {
  std::lock_guard<std::mutex> g(lock_);
  label_ = label ? label : "";
}

void Printer::setOutput(PrinterObj* out) {
  if (!out) out = new PrinterToStderr();
  // The new reference is taken before the old one is dropped, so passing the current output again
  // takes its count from 1 to 2 and back, never to 0.
  out->get_ref();
  PrinterObj* old;
  {
    std::lock_guard<std::mutex> g(lock_);
    old = out_;
    out_ = out;
    at_line_start_ = true;
    log_path_.clear();
  }
  // Done after lock_ is released, since the last reference closes the file; print uses out_ only
  // under that lock, so no writer still has the old one.
  if (old) old->rel_ref();
}

std::string Printer::outputName() {
  std::lock_guard<std::mutex> g(lock_);
  return out_ ? out_->getName() : "";
}

int Printer::init(const DaemonLog& log) {
  std::vector<std::string> bad;
  setDebug(debugflags::parse(log._debug_flags.c_str(), &bad));
  setLogBuffer(log._max_buffer_log);
  // Without a file name the output stays as it is, but the categories and the buffer size have
  // already been applied.
  if (log._file_name.empty()) return 0;
  return openLog(log._file_name.c_str(), log._max, log._truncate != 0);
}

int Printer::openLog(const char* path, long long max_size, bool truncate_on_open) {
  if (!path || !*path) return -EINVAL;
  auto* file = new PrinterToLogFile(path, max_size, truncate_on_open);
  int rc = file->open(nullptr);
  if (rc != 0) {
    // A plain delete is right here, as nobody has taken a reference yet.
    delete file;
    return rc;
  }
  // Must come before the guard, because setOutput locks lock_ itself and the mutex is not
  // recursive. It also clears log_path_, so the path is stored afterwards.
  setOutput(file);
  std::lock_guard<std::mutex> g(lock_);
  log_path_ = path;
  return 0;
}

std::string Printer::logPath() {
  std::lock_guard<std::mutex> g(lock_);
  return log_path_;
}

bool Printer::isWritten(unsigned long long flags) const { return debugflags::written(flags, debug_.load()); }

static std::string timePrefix() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm;
  localtime_r(&tv.tv_sec, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%m/%d/%Y %H:%M:%S", &tm);
  // Microseconds are cut, not rounded, to milliseconds: 42917 gives ".042".
  std::snprintf(buf + n, sizeof buf - n, ".%03d ", static_cast<int>(tv.tv_usec / 1000));
  return buf;
}

void Printer::print(const std::string& text) {
  if (text.empty()) return;
  std::lock_guard<std::mutex> g(lock_);
  // Captured before the disabled test, so capturing works with printing off; the captured text has
  // no time prefix or label.
  if (capturing_) capture_ += text;
  if (disabled_ || !out_) return;
  string* line = new string(at_line_start_ ? (timePrefix() + label_).c_str() : "");
  *line += text.c_str();
  // Remembers whether the line is finished: "a" followed by "b\n" makes one line with one prefix.
  at_line_start_ = text.back() == '\n';
  out_->dprintfx(line);
}

long long Printer::appendFile(const std::string& path) {
  std::FILE* in = std::fopen(path.c_str(), "r");
  if (!in) return -1;
  long long total = 0;
  std::lock_guard<std::mutex> g(lock_);
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) {
    // While printing is off, the rest of the file is read but not written, and the answer counts
    // only what was written.
    if (disabled_ || !out_) continue;
    total += out_->dprintfx(new string(std::string(buf, n).c_str()));
  }
  std::fclose(in);
  if (total > 0) at_line_start_ = true;
  return total;
}

void Printer::setLogBuffer(long long bytes) {
  std::lock_guard<std::mutex> g(lock_);
  buffer_max_ = bytes > 0 ? bytes : 0;
  // Drops the oldest lines first: with lines of 40, 30 and 20 bytes and a new limit of 50, only
  // the first goes. A limit of 0 empties the buffer.
  while (buffer_size_ > buffer_max_ && !buffer_.empty()) {
    buffer_size_ -= static_cast<long long>(buffer_.front().size());
    buffer_.pop_front();
  }
}

void Printer::bufferLine(const std::string& text) {
  if (text.empty()) return;
  std::lock_guard<std::mutex> g(lock_);
  long long max = buffer_max_;
  if (max <= 0) return;
  std::string line = timePrefix() + label_ + text;
  if (line.back() != '\n') line += '\n';
  // A line larger than the whole buffer is skipped here; otherwise the loop below would throw out
  // every older line and then this one too.
  if (static_cast<long long>(line.size()) > max) return;
  buffer_size_ += static_cast<long long>(line.size());
  buffer_.push_back(std::move(line));
  while (buffer_size_ > max) {
    buffer_size_ -= static_cast<long long>(buffer_.front().size());
    buffer_.pop_front();
  }
}

int Printer::dumpLogsToFile() {
  std::lock_guard<std::mutex> g(lock_);
  if (buffer_max_ <= 0) return -3;
  if (buffer_.empty()) return -4;
  if (!out_) return -1;
  // Everything goes out as one text, so a log file checks its size once and the block is not split
  // by rotation.
  string* text = new string("=== buffered log lines follow ===\n");
  for (const std::string& l : buffer_) *text += l.c_str();
  *text += "=== end of buffered log lines ===\n";
  int rc = out_->dprintfx(text) > 0 ? 0 : -1;
  // The buffer is emptied even when the write failed, so a second call answers -4.
  buffer_.clear();
  buffer_size_ = 0;
  at_line_start_ = true;
  return rc;
}

void Printer::captureBegin() {
  std::lock_guard<std::mutex> g(lock_);
  capture_.clear();
  capturing_ = true;
}

std::string Printer::captureEnd() {
  std::lock_guard<std::mutex> g(lock_);
  capturing_ = false;
  std::string out;
  // The swap hands over the text and leaves capture_ empty.
  out.swap(capture_);
  return out;
}
