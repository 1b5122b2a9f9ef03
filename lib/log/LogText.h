// LogText: peer text made safe for one log line.
// Input:  any bytes a peer sent (a step id, a host name, a message).
// Action: printable ASCII stays (and tabs, with `keepTabs`, for text that is
//         shown as lines, such as a mail); a backslash and every other byte
//         become \xNN; the result is cut at `limit` bytes with "..." after it.
// Caveat: for log lines only; never use the result as a name or a path.
#pragma once

#include <string>

inline std::string escapeForLog(const std::string& in, size_t limit = 256, bool keepTabs = false) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : in) {
    if (out.size() >= limit) {
      out += "...";
      break;
    }
    if ((c >= 0x20 && c < 0x7f && c != '\\') || (keepTabs && c == '\t')) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}
