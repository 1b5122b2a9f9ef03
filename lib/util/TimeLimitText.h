// TimeLimitText: a time limit as the listings and messages show it.
// Input:  seconds (below 0: not set).
// Action: "hh:mm:ss (n seconds)", or "undefined" for a limit not set.
#pragma once

#include <cstdio>
#include <string>

inline std::string FormatTimeLimit(long seconds) {
  if (seconds < 0) return "undefined";
  char buf[96];
  std::snprintf(buf, sizeof buf, "%02ld:%02ld:%02ld (%ld seconds)", seconds / 3600, (seconds / 60) % 60,
                seconds % 60, seconds);
  return buf;
}
