// dprintfx: formats a log call and hands it to the default printer.
#include "lib/log/dprintfx.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <vector>

#include "lib/util/String.h"
#include "lib/log/DebugFlags.h"
#include "lib/log/Printer.h"

namespace {

std::mutex g_name_lock;
// Kept for the whole run (never destroyed), so threads that log while the
// program exits still find it.
std::string& programName() {
  static std::string* name = new std::string(program_invocation_short_name ? program_invocation_short_name : "");
  return *name;
}

// Skips the catalog set and number when the flag word has 0x80, then
// formats the rest.
std::string vformat(unsigned long long flags, va_list ap) {
  if (flags & D_CATALOG) {
    (void)va_arg(ap, int);  // catalog set
    (void)va_arg(ap, int);  // message number: the default text is used
  }
  const char* fmt = va_arg(ap, const char*);
  if (!fmt) return std::string();
  va_list again;
  va_copy(again, ap);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, fmt, ap);
  std::string out;
  if (n < 0) {
    out = fmt;
  } else if (static_cast<size_t>(n) < sizeof small) {
    out.assign(small, static_cast<size_t>(n));
  } else {
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), fmt, again);
    out.resize(static_cast<size_t>(n));
  }
  va_end(again);
  return out;
}

}  // namespace

void dprintfx(unsigned long long flags, ...) {
  Printer* p = Printer::defPrinter();
  if (!p) return;
  bool written = p->isWritten(flags);
  if (!written && !p->buffering()) return;
  int saved = errno;  // callers often log errno-based texts after this call
  va_list ap;
  va_start(ap, flags);
  std::string text = vformat(flags, ap);
  va_end(ap);
  if (written) {
    p->print(text);
  } else {
    p->bufferLine(text);
  }
  errno = saved;
}

void dprintfToBuf(std::string& buf, unsigned long long flags, ...) {
  va_list ap;
  va_start(ap, flags);
  buf = vformat(flags, ap);
  va_end(ap);
}

void dprintfToBuf(string& buf, unsigned long long flags, ...) {
  va_list ap;
  va_start(ap, flags);
  std::string text = vformat(flags, ap);
  va_end(ap);
  buf = string(text.c_str(), static_cast<int>(text.size()));
}

int dprintf_flag_is_set(unsigned long long flags) {
  Printer* p = Printer::defPrinter();
  return (p && p->isWritten(flags)) ? 1 : 0;
}

int default_printer_flag_is_set(unsigned long long flag) {
  Printer* p = Printer::defPrinter();
  return (p && (p->debug() & flag) == flag && flag != 0) ? 1 : 0;
}

const char* dprintf_command() {
  std::lock_guard<std::mutex> g(g_name_lock);
  return programName().c_str();
}

void dprintf_set_program(const char* name) {
  std::lock_guard<std::mutex> g(g_name_lock);
  programName() = name ? name : "";
}

int dprintf_open_log(const char* path, long long max_size, int truncate_on_open) {
  return Printer::defPrinterOrNew()->openLog(path, max_size, truncate_on_open != 0);
}

void dprintf_set_log_buffer(long long bytes) { Printer::defPrinterOrNew()->setLogBuffer(bytes); }

int dprintf_dump_log_buffer() {
  Printer* p = Printer::defPrinter();
  return p ? p->dumpLogsToFile() : -3;
}

void dprintf_close_log() {
  if (Printer* p = Printer::defPrinter()) p->setOutput(nullptr);
}

std::string dprintf_log_path() {
  Printer* p = Printer::defPrinter();
  return p ? p->logPath() : std::string();
}

int dprintf_set_debug(const char* text) {
  std::vector<std::string> bad;
  unsigned long long bits = debugflags::parse(text, &bad);
  Printer::defPrinterOrNew()->setDebug(bits);
  for (const std::string& w : bad) {
    dprintfx(D_ALWAYS, "%s: unknown debug flag \"%s\" ignored.\n", dprintf_command(), w.c_str());
  }
  return static_cast<int>(bad.size());
}

void dprintf_set_debug_flags(unsigned long long flags) { Printer::defPrinterOrNew()->setDebug(flags & ~D_ALWAYS); }

unsigned long long dprintf_debug_flags() {
  Printer* p = Printer::defPrinter();
  return p ? p->debug() : 0;
}

void dprintf_capture_begin() { Printer::defPrinterOrNew()->captureBegin(); }

std::string dprintf_capture_end() {
  Printer* p = Printer::defPrinter();
  return p ? p->captureEnd() : std::string();
}
