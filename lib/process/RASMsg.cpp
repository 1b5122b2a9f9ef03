// RASMsg: formatting of a reliability event record (see RASMsg.h).
#include "lib/process/RASMsg.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

// toString() uses only the first character of this text, and falls back to '|' when it is empty.
string RASMsg::_field_sep_char("|");

namespace {

// A value outside the enum, as a cast could give, still yields a text, so the type field is never
// blank.
const char* type_name(RASMessageType_t t) {
  switch (t) {
    case RAS_ERROR:
      return "RAS_ERROR";
    case RAS_WARN:
      return "RAS_WARN";
    case RAS_INFO:
      return "RAS_INFO";
    case RAS_TRACE:
      return "RAS_TRACE";
  }
  return "RAS_UNKNOWN";
}

void put_field(std::string& out, const char* text, char sep) {
  for (const char* p = text ? text : ""; *p; ++p) {
    if (*p == sep || *p == '\\') {
      out += '\\';
      out += *p;
    } else if (*p == '\n') {
      out += "\\n";
    } else if (*p == '\r') {
      out += "\\r";
    } else {
      out += *p;
    }
  }
}

// Local time with microseconds. The fraction is zero-padded to six digits, so 42 microseconds
// reads ".000042" and the texts keep one width.
std::string time_text(const struct timeval& tv) {
  char buf[64];
  struct tm tm;
  time_t s = tv.tv_sec;
  localtime_r(&s, &tm);
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::snprintf(buf + n, sizeof buf - n, ".%06ld", (long)tv.tv_usec);
  return buf;
}

}  // namespace

// The first pass consumes ap, so a copy is taken beforehand for a second pass. The small buffer
// needs room for the terminator: 511 characters fit, 512 go to the second pass, which allocates
// exactly n + 1 bytes.
string RASMsg::formatString(const char* fmt, va_list ap) {
  if (!fmt) return string();
  va_list again;
  va_copy(again, ap);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, fmt, ap);
  string out;
  if (n < 0) {
    // Formatting failed, so the bare format text is kept rather than losing the message.
    out = fmt;
  } else if ((size_t)n < sizeof small) {
    out = small;
  } else {
    std::string big((size_t)n + 1, '\0');
    std::vsnprintf(big.data(), big.size(), fmt, again);
    out = big.c_str();
  }
  va_end(again);
  return out;
}

// Time and kernel thread id are taken here, so they describe the event and its thread even when
// another thread formats the record later.
RASMsg::RASMsg(RASMessageType_t type, const char* subject, const char* message, const char* detail,
               const char* raw_data) {
  _msg.msgtype = type;
  _msg.subject = subject;
  _msg.message = message;
  _msg.detail = detail;
  _msg.raw_data = raw_data;
  gettimeofday(&_msg.time_occurred, nullptr);
  _msg.tid = (int)syscall(SYS_gettid);
}

RASMsg::~RASMsg() { std::free(_msg.reporter); }

// va_start has to run inside the variadic function itself, hence a macro and not a helper. It
// relies on the last named parameter being called fmt.
#define RAS_FORMAT_INTO(target)  \
  do {                           \
    va_list ap;                  \
    va_start(ap, fmt);           \
    target = formatString(fmt, ap); \
    va_end(ap);                  \
  } while (0)

void RASMsg::setSubject(const char* fmt, ...) { RAS_FORMAT_INTO(_msg.subject); }
void RASMsg::setMsg(const char* fmt, ...) { RAS_FORMAT_INTO(_msg.message); }
void RASMsg::setDetail(const char* fmt, ...) { RAS_FORMAT_INTO(_msg.detail); }
// Formats into a temporary first, because the macro assigns to its target and would replace the
// existing detail.
void RASMsg::appendDetail(const char* fmt, ...) {
  string more;
  RAS_FORMAT_INTO(more);
  _msg.detail += more;
}
void RASMsg::setReporter(const char* fmt, ...) {
  std::free(_msg.reporter);
  _msg.reporter = nullptr;
  string text;
  RAS_FORMAT_INTO(text);
  _msg.reporter = strdupx(text.rep);
}

void RASMsg::setEventId(const char* id) { _msg.eventID = id; }
void RASMsg::setMsgType(RASMessageType_t t) { _msg.msgtype = t; }
void RASMsg::setNode(const char* node) { _msg.node = node; }
void RASMsg::setJobStepID(const char* id) { _msg.jobStepID = id; }
void RASMsg::setFunction(const char* function, int line) {
  _msg.functionName = function;
  _msg.lineNumber = line;
}
void RASMsg::setTimeLogged() { gettimeofday(&_msg.time_logged, nullptr); }

// The result refers to str_fmt_ras_msg, so the next call on the same record overwrites it.
const string& RASMsg::toString() {
  char sep = _field_sep_char.len > 0 ? _field_sep_char.rep[0] : '|';
  std::string out;
  int fields = 0;
  // The separator goes before each field but the first, and empty fields still count. A record
  // therefore has 16 fields and 15 unescaped separators, and a reader can go by position.
  auto field = [&](const char* t) {
    if (fields++ > 0) out += sep;
    put_field(out, t, sep);
  };
  field(_msg.eventID.rep);
  field(type_name(_msg.msgtype));
  field(time_text(_msg.time_occurred).c_str());
  // Zero seconds means setTimeLogged() has not run; the field then stays empty instead of showing
  // the epoch.
  field(_msg.time_logged.tv_sec ? time_text(_msg.time_logged).c_str() : "");
  field(_msg.reporter);
  field(_msg.node.rep);
  field(_msg.jobStepID.rep);
  field(_msg.subject.rep);
  field(_msg.message.rep);
  field(_msg.detail.rep);
  field(_msg.raw_data.rep);
  field(_msg.tag1.rep);
  field(_msg.tag2.rep);
  field(std::to_string(_msg.tid).c_str());
  field(_msg.functionName.rep);
  field(std::to_string(_msg.lineNumber).c_str());
  out += '\n';
  str_fmt_ras_msg = out.c_str();
  return str_fmt_ras_msg;
}
