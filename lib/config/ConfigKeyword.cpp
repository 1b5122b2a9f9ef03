// ConfigKeyword: text-to-value conversions of configuration keywords.
#include "lib/config/ConfigKeyword.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "lib/config/ConfigFile.h"

namespace config_keyword {

long toLong(const std::string& v, const std::string& file, int line, const std::string& kw) {
  errno = 0;
  char* end = nullptr;
  long n = std::strtol(v.c_str(), &end, 10);
  if (v.empty() || *end != '\0' || errno == ERANGE)
    throw VnError(file, line, kw, "\"" + v + "\" is not a number");
  return n;
}

long toSize(const std::string& v, const std::string& file, int line, const std::string& kw) {
  errno = 0;
  char* end = nullptr;
  long n = std::strtol(v.c_str(), &end, 10);
  if (v.empty() || end == v.c_str() || errno == ERANGE)
    throw VnError(file, line, kw, "\"" + v + "\" is not a size");
  std::string unit = ConfigFile::upper(end);
  long mult = 1;
  if (unit.empty() || unit == "B") mult = 1;
  else if (unit == "K" || unit == "KB") mult = 1L << 10;
  else if (unit == "M" || unit == "MB") mult = 1L << 20;
  else if (unit == "G" || unit == "GB") mult = 1L << 30;
  else throw VnError(file, line, kw, "\"" + v + "\" is not a size");
  if (n != 0 && (n > 0 ? n > __LONG_MAX__ / mult : n < -__LONG_MAX__ / mult))
    throw VnError(file, line, kw, "\"" + v + "\" is out of range");
  return n * mult;
}

int toPort(const std::string& v, const std::string& file, int line, const std::string& kw) {
  long n = toLong(v, file, line, kw);
  if (n < 0 || n > 65535) throw VnError(file, line, kw, "port " + v + " is out of range 0-65535");
  return static_cast<int>(n);
}

int toBool(const std::string& v, const std::string& file, int line, const std::string& kw) {
  std::string l = ConfigFile::lower(v);
  if (l == "true" || l == "yes" || l == "on" || l == "1") return 1;
  if (l == "false" || l == "no" || l == "off" || l == "0") return 0;
  throw VnError(file, line, kw, "\"" + v + "\" is not true or false");
}

double toDouble(const std::string& v, const std::string& file, int line, const std::string& kw) {
  char* end = nullptr;
  double d = std::strtod(v.c_str(), &end);
  if (v.empty() || *end != '\0' || !std::isfinite(d))
    throw VnError(file, line, kw, "\"" + v + "\" is not a number");
  return d;
}

std::vector<std::string> toList(const std::string& v) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : v) {
    if (std::isspace(static_cast<unsigned char>(c)) || c == ',') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

}  // namespace config_keyword
