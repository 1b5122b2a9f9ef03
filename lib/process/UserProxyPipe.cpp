// UserProxyPipe: streams and the parse line of the user proxy's conversation.
#include "lib/process/UserProxyPipe.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "lib/model/Vector.h"
#include "lib/net/VnStream.h"

namespace userproxy {

std::unique_ptr<VnStream> pipeStream(int fd, bool encode) {
  auto s = std::make_unique<VnStream>(fd, true);
  s->peerVersion(kPeerVersion);
  if (encode) {
    s->encode();
  } else {
    s->decode();
  }
  return s;
}

int routeFileList(VnStream& s, std::vector<std::string>& list) {
  Vector<string> v(0, 5);
  if (s.op() == XDR_ENCODE) {
    for (size_t i = 0; i < list.size(); ++i) v[static_cast<int>(i)] = string(list[i].c_str());
    return v.route(s);
  }
  if (!v.route(s)) return 0;
  list.clear();
  for (int i = 0; i < v.size(); ++i) list.emplace_back(v[i].c_str());
  return 1;
}

std::string escapeField(const std::string& text) {
  if (text.empty()) return "%00";
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (c == '%' || c <= ' ' || c > '~') {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool readInt(const std::string& text, int& value) {
  if (text.empty() || text.size() > 11) return false;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < -2147483647L - 1 || v > 2147483647L) return false;
  value = static_cast<int>(v);
  return true;
}

}  // namespace

bool unescapeField(const std::string& text, std::string& out) {
  out.clear();
  if (text == "%00") return true;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '%') {
      if (static_cast<unsigned char>(c) <= ' ') return false;
      out += c;
      continue;
    }
    int hi = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
    int lo = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
    if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return !out.empty();
}

std::string parseArgument(const ParseLine& l) {
  std::string a = "-p " + escapeField(l.submit_cwd) + " " + std::to_string(l.jobid) + " " +
                  escapeField(l.schedd_host) + " " + std::to_string(l.step_count) + " " +
                  escapeField(l.executable) + " " + std::to_string(l.filter);
  if (!l.copy_option.empty()) a += " " + l.copy_option;
  return a;
}

bool readParseArgument(const std::string& arg, ParseLine& l) {
  std::vector<std::string> words;
  size_t at = 0;
  while (at <= arg.size()) {
    size_t blank = arg.find(' ', at);
    if (blank == std::string::npos) blank = arg.size();
    words.push_back(arg.substr(at, blank - at));
    at = blank + 1;
  }
  if (words.size() != 7 && words.size() != 8) return false;
  if (words[0] != "-p") return false;
  ParseLine r;
  if (!unescapeField(words[1], r.submit_cwd) || !readInt(words[2], r.jobid) ||
      !unescapeField(words[3], r.schedd_host) || !readInt(words[4], r.step_count) ||
      !unescapeField(words[5], r.executable) || !readInt(words[6], r.filter))
    return false;
  if (r.jobid < 0 || r.step_count < 1) return false;
  if (words.size() == 8) {
    if (words[7] != "-w" && words[7] != "-rw") return false;
    r.copy_option = words[7];
  }
  l = r;
  return true;
}

}  // namespace userproxy
