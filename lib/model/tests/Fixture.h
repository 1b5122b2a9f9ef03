// Byte-exact encoding samples kept as hex files in a tests/fixtures folder.
// A sample is hex digits, with blanks, line ends and "#" comments ignored.
// With VARN_WRITE_FIXTURES=1 in the environment a test writes the sample it
// checks instead of comparing (to record a deliberate format change).
#pragma once

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "lib/net/datum.h"

namespace fixture {

inline std::string to_hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    out += digits[c >> 4];
    out += digits[c & 15];
    if (i % 32 == 31) out += '\n';
    else if (i % 4 == 3) out += ' ';
  }
  if (!out.empty() && out.back() == ' ') out.back() = '\n';
  if (!out.empty() && out.back() != '\n') out += '\n';
  return out;
}

inline std::string from_hex(const std::string& text) {
  std::string out;
  int half = -1;
  bool comment = false;
  for (char ch : text) {
    if (comment) {
      comment = ch != '\n';
      continue;
    }
    if (ch == '#') {
      comment = true;
      continue;
    }
    if (!std::isxdigit(static_cast<unsigned char>(ch))) continue;
    int v = std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0' : (std::tolower(ch) - 'a' + 10);
    if (half < 0) {
      half = v;
    } else {
      out += static_cast<char>(half * 16 + v);
      half = -1;
    }
  }
  return out;
}

inline std::string path(const std::string& dir, const std::string& name) {
  return std::string(VARN_SOURCE_DIR) + "/" + dir + "/" + name + ".hex";
}

// Reads a sample; empty when the file is missing.
inline std::string load(const std::string& dir, const std::string& name) {
  std::ifstream in(path(dir, name));
  std::stringstream ss;
  ss << in.rdbuf();
  return from_hex(ss.str());
}

inline bool writing() {
  const char* v = std::getenv("VARN_WRITE_FIXTURES");
  return v && *v == '1';
}

// Writes the sample when asked to; answers the sample to compare with.
inline std::string expect(const std::string& dir, const std::string& name,
                          const std::string& actual, const char* comment) {
  if (writing()) {
    std::ofstream out(path(dir, name));
    out << "# " << comment << "\n" << to_hex(actual);
  }
  return load(dir, name);
}

inline std::string bytes(const datum& d) { return std::string(d.dptr ? d.dptr : "", d.dsize); }

}  // namespace fixture
