// RASMsg: one reliability event record (RAS record).
// Input:  the record's type and texts (printf-style setters).
// Action: toString() gives the record as one line of the RAS log: the
//         fields in a fixed order (event id, type, time occurred, time
//         logged, reporter, node, step id, subject, message, detail, raw
//         data, tag1, tag2, thread id, function, line), separated by
//         _field_sep_char; a separator, backslash or line end inside a field
//         is escaped ("\|", "\\", "\n"), so one record is always one line.
// Caveat: the reporter text is a heap copy owned by the record.
#pragma once

#include <sys/time.h>

#include <cstdarg>

#include "lib/util/String.h"

enum RASMessageType_t { RAS_ERROR = 0, RAS_WARN = 1, RAS_INFO = 2, RAS_TRACE = 3 };

struct RASMessage_t {
  string subject;
  char* reporter = nullptr;
  struct timeval time_occurred = {0, 0};
  struct timeval time_logged = {0, 0};
  string node;
  RASMessageType_t msgtype = RAS_INFO;
  string message;
  string detail;
  string raw_data;
  string jobStepID;
  string tag1;
  string tag2;
  int tid = 0;
  string functionName;
  int lineNumber = 0;
  string eventID;
};

class RASMsg {
 public:
  RASMessage_t _msg;
  string str_fmt_ras_msg;
  static string _field_sep_char;

  // The four texts are the subject, message, detail and raw data (null: empty).
  explicit RASMsg(RASMessageType_t type = RAS_INFO, const char* subject = nullptr, const char* message = nullptr,
                  const char* detail = nullptr, const char* raw_data = nullptr);
  RASMsg(const RASMsg&) = delete;
  RASMsg& operator=(const RASMsg&) = delete;
  virtual ~RASMsg();

  void setSubject(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void setMsg(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void setDetail(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void appendDetail(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // Frees the previous reporter text and keeps a heap copy of the new one.
  void setReporter(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void setEventId(const char* id);
  void setMsgType(RASMessageType_t t);
  void setNode(const char* node);
  void setJobStepID(const char* id);
  void setFunction(const char* function, int line);
  // Stamps the time the record is logged.
  void setTimeLogged();

  // The formatted record (also kept in str_fmt_ras_msg).
  const string& toString();

  // printf-style formatting into a string.
  static string formatString(const char* fmt, va_list ap);
};
