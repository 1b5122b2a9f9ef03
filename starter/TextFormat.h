// TextFormat: printf into a std::string, for the starter's messages and
// mail texts.
// Input:  a printf format and its arguments.
// Action: formats into a string of the exact length.
// Caveat: a format error gives the empty string.
#pragma once

#include <cstdio>
#include <string>

namespace starter {

namespace starter_text {

template <class... A>
std::string fmt(const char* f, A... a) {
  int n = std::snprintf(nullptr, 0, f, a...);
  if (n <= 0) return "";
  std::string s(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(s.data(), s.size(), f, a...);
  s.resize(static_cast<size_t>(n));
  return s;
}

}  // namespace starter_text

}  // namespace starter
