// dprintfx: formats a log call and hands it to the default printer.
#include "lib/log/dprintfx.h"

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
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

// ---- formatting that escapes the texts a line carries ----
//
// A log line's texts (%s) come from peers as often as not: a control
// character in one (a newline above all) would let its sender write lines of
// their own into the log.  The log's formatter therefore writes every
// control character of a %s argument as an escape ("\n", "\t", "\r",
// "\xNN"), but for a newline that ends the text (a whole line logged
// through "%s"); the format's own text is written as it is.  Positional
// arguments ("%2$s") are supported as printf has them; a format the walker
// does not know is formatted by vsnprintf unchanged.

std::string escapeControl(const char* text) {
  std::string out;
  for (const char* p = text; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '\n' && p[1] == '\0') {
      out += '\n';  // a text that ends its line ("%s" with a whole line)
    } else if (c >= 0x20 && c != 0x7f) {
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      char b[5];
      std::snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
    }
  }
  return out;
}

// What an argument is fetched as.
enum class ArgKind { None, Int, Long, LongLong, IntMax, Size, PtrDiff, Double, LongDouble, Pointer, Text, WideText };

struct Arg {
  ArgKind kind = ArgKind::None;
  long long i = 0;
  intmax_t im = 0;
  double d = 0;
  long double ld = 0;
  const void* p = nullptr;
};

struct Spec {
  size_t begin = 0, end = 0;  // the literal text before it: [lit_begin, begin)
  std::string flags;
  int width = -1, precision = -1;
  int width_arg = -1, precision_arg = -1;  // argument index of a "*"
  std::string length;
  char conv = 0;
  int arg = -1;  // argument index of the value
};

ArgKind kindOf(char conv, const std::string& len) {
  switch (conv) {
    case 'd': case 'i': case 'u': case 'x': case 'X': case 'o': case 'c':
      if (conv == 'c') return ArgKind::Int;
      if (len == "l") return ArgKind::Long;
      if (len == "ll" || len == "q") return ArgKind::LongLong;
      if (len == "j") return ArgKind::IntMax;
      if (len == "z") return ArgKind::Size;
      if (len == "t") return ArgKind::PtrDiff;
      return ArgKind::Int;
    case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A':
      return len == "L" ? ArgKind::LongDouble : ArgKind::Double;
    case 'p': return ArgKind::Pointer;
    case 's': return len == "l" ? ArgKind::WideText : ArgKind::Text;
    default: return ArgKind::None;
  }
}

// Reads "N$" at p (N from 1); answers the index (from 0) or -1 and leaves p.
int positional(const char*& p) {
  const char* q = p;
  int n = 0;
  while (*q >= '0' && *q <= '9') n = n * 10 + (*q++ - '0');
  if (q != p && *q == '$' && n > 0) {
    p = q + 1;
    return n - 1;
  }
  return -1;
}

// Parses the format; false for anything it does not know.
bool parseFormat(const char* fmt, std::vector<Spec>& specs, std::vector<ArgKind>& kinds) {
  bool any_positional = false, any_sequential = false;
  int next = 0;
  auto want = [&](int index, ArgKind k) {
    if (index < 0 || index > 64) return false;
    if (kinds.size() <= static_cast<size_t>(index)) kinds.resize(index + 1, ArgKind::None);
    if (kinds[index] != ArgKind::None && kinds[index] != k) return false;
    kinds[index] = k;
    return true;
  };
  for (const char* p = fmt; *p; ++p) {
    if (*p != '%') continue;
    Spec sp;
    sp.begin = static_cast<size_t>(p - fmt);
    ++p;
    if (*p == '%') {
      sp.conv = '%';
      sp.end = static_cast<size_t>(p - fmt) + 1;
      specs.push_back(sp);
      continue;
    }
    int pos = positional(p);
    while (*p && std::strchr("-+ #0'", *p)) sp.flags += *p++;
    if (*p == '*') {
      ++p;
      int wp = positional(p);
      if (wp < 0) wp = next++, any_sequential = true; else any_positional = true;
      sp.width_arg = wp;
      if (!want(wp, ArgKind::Int)) return false;
    } else {
      while (*p >= '0' && *p <= '9') sp.width = (sp.width < 0 ? 0 : sp.width * 10) + (*p++ - '0');
    }
    if (*p == '.') {
      ++p;
      sp.precision = 0;
      if (*p == '*') {
        ++p;
        int pp = positional(p);
        if (pp < 0) pp = next++, any_sequential = true; else any_positional = true;
        sp.precision_arg = pp;
        if (!want(pp, ArgKind::Int)) return false;
      } else {
        while (*p >= '0' && *p <= '9') sp.precision = sp.precision * 10 + (*p++ - '0');
      }
    }
    while (*p && std::strchr("hlLqjzt", *p)) sp.length += *p++;
    if (!*p) return false;
    sp.conv = *p;
    ArgKind k = kindOf(sp.conv, sp.length);
    if (k == ArgKind::None) return false;  // %n and the unknown
    if (pos < 0) pos = next++, any_sequential = true; else any_positional = true;
    sp.arg = pos;
    if (!want(pos, k)) return false;
    sp.end = static_cast<size_t>(p - fmt) + 1;
    specs.push_back(sp);
  }
  if (any_positional && any_sequential) return false;
  for (ArgKind k : kinds)
    if (k == ArgKind::None) return false;  // a gap in the positions
  return true;
}

void fetch(std::vector<ArgKind>& kinds, std::vector<Arg>& args, va_list ap) {
  args.resize(kinds.size());
  for (size_t i = 0; i < kinds.size(); ++i) {
    Arg& a = args[i];
    a.kind = kinds[i];
    switch (a.kind) {
      case ArgKind::Int: a.i = va_arg(ap, int); break;
      case ArgKind::Long: a.i = va_arg(ap, long); break;
      case ArgKind::LongLong: a.i = va_arg(ap, long long); break;
      case ArgKind::IntMax: a.im = va_arg(ap, intmax_t); break;
      case ArgKind::Size: a.i = static_cast<long long>(va_arg(ap, size_t)); break;
      case ArgKind::PtrDiff: a.i = va_arg(ap, ptrdiff_t); break;
      case ArgKind::Double: a.d = va_arg(ap, double); break;
      case ArgKind::LongDouble: a.ld = va_arg(ap, long double); break;
      case ArgKind::Pointer: case ArgKind::Text: case ArgKind::WideText: a.p = va_arg(ap, const void*); break;
      case ArgKind::None: break;
    }
  }
}

template <class T>
void append(std::string& out, const std::string& one, T value) {
  char small[256];
  int n = std::snprintf(small, sizeof small, one.c_str(), value);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof small) {
    out.append(small, static_cast<size_t>(n));
  } else {
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), one.c_str(), value);
    out.append(big.data(), static_cast<size_t>(n));
  }
}

// Formats with every %s text escaped; false when the format is not one the
// walker knows (the caller formats it plainly).
bool formatEscaped(const char* fmt, va_list ap, std::string& out) {
  std::vector<Spec> specs;
  std::vector<ArgKind> kinds;
  if (!parseFormat(fmt, specs, kinds)) return false;
  std::vector<Arg> args;
  fetch(kinds, args, ap);
  size_t lit = 0;
  for (const Spec& sp : specs) {
    out.append(fmt + lit, sp.begin - lit);
    lit = sp.end;
    if (sp.conv == '%') {
      out += '%';
      continue;
    }
    std::string one = "%" + sp.flags;
    int width = sp.width_arg >= 0 ? static_cast<int>(args[sp.width_arg].i) : sp.width;
    int precision = sp.precision_arg >= 0 ? static_cast<int>(args[sp.precision_arg].i) : sp.precision;
    if (width < 0 && sp.width_arg >= 0) {  // a negative "*" width is a "-" flag
      one += "-";
      width = -width;
    }
    if (width >= 0) one += std::to_string(width);
    if (precision >= 0) one += "." + std::to_string(precision);
    const Arg& a = args[sp.arg];
    if (a.kind == ArgKind::Text) {
      one += 's';
      if (!a.p) {
        append(out, one, "(null)");
      } else {
        std::string safe = escapeControl(static_cast<const char*>(a.p));
        append(out, one, safe.c_str());
      }
      continue;
    }
    one += sp.length;
    one += sp.conv;
    switch (a.kind) {
      case ArgKind::Int:
        if (sp.conv == 'c' || sp.length.empty() || sp.length == "h" || sp.length == "hh")
          append(out, one, static_cast<int>(a.i));
        else
          append(out, one, static_cast<long>(a.i));
        break;
      case ArgKind::Long: append(out, one, static_cast<long>(a.i)); break;
      case ArgKind::LongLong: append(out, one, a.i); break;
      case ArgKind::IntMax: append(out, one, a.im); break;
      case ArgKind::Size: append(out, one, static_cast<size_t>(a.i)); break;
      case ArgKind::PtrDiff: append(out, one, static_cast<ptrdiff_t>(a.i)); break;
      case ArgKind::Double: append(out, one, a.d); break;
      case ArgKind::LongDouble: append(out, one, a.ld); break;
      case ArgKind::Pointer: append(out, one, a.p); break;
      case ArgKind::WideText: append(out, one, static_cast<const wchar_t*>(a.p)); break;
      default: break;
    }
  }
  out.append(fmt + lit);
  return true;
}

// Skips the catalog set and number when the flag word has 0x80, then
// formats the rest; `escape`: the log's form, with the texts escaped.
std::string vformat(unsigned long long flags, va_list ap, bool escape = false) {
  if (flags & D_CATALOG) {
    (void)va_arg(ap, int);  // catalog set
    (void)va_arg(ap, int);  // message number: the default text is used
  }
  const char* fmt = va_arg(ap, const char*);
  if (!fmt) return std::string();
  if (escape) {
    va_list copy;
    va_copy(copy, ap);
    std::string out;
    bool ok = formatEscaped(fmt, copy, out);
    va_end(copy);
    if (ok) return out;
  }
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
  std::string text = vformat(flags, ap, true);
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
