// CmdFormat: the value texts of the commands' long listings.
#include "commands/common/CmdFormat.h"

#include <cstdio>

std::string NLS_Time_r(time_t t) {
  if (t == 0) return std::string();
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[64];
  if (!std::strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Y", &tm)) return std::string();
  return buf;
}

std::string AbbreviatedByteFormat2(long bytes) {
  static const char* kUnits[] = {"kb", "mb", "gb", "tb", "pb", "eb"};
  // A negative amount prints as "0 bytes", so a value where negative means not set has to go
  // through FormatByteLimit.
  if (bytes < 0) bytes = 0;
  char buf[64];
  if (bytes < 1024) {
    std::snprintf(buf, sizeof buf, "%ld bytes", bytes);
    return buf;
  }
  double v = static_cast<double>(bytes) / 1024.0;
  int u = 0;
  // The first division has already made v an amount in kb. 1048576 bytes arrives as 1024.0, takes
  // one more pass and prints "1.000 mb". The bound on u keeps the index inside the six units.
  while (v >= 1024.0 && u < 5) {
    v /= 1024.0;
    ++u;
  }
  std::snprintf(buf, sizeof buf, "%.3f %s", v, kUnits[u]);
  return buf;
}

std::string AbbreviatedByteFormat3(long bytes) { return AbbreviatedByteFormat2(bytes); }

std::string FormatByteLimit(long bytes) {
  // The sign is tested first because AbbreviatedByteFormat2 would turn a negative limit into 0.
  if (bytes < 0) return "undefined";
  return AbbreviatedByteFormat2(bytes);
}

std::string FormatUnitLimit(long count) {
  if (count < 0) return "undefined";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%ld", count);
  return buf;
}
