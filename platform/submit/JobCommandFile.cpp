// JobCommandFile: reading a job command file and its directive lines.
#include "platform/submit/JobCommandFile.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

namespace {

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

const JcfValue* JcfStep::find(const std::string& keyword) const {
  std::string l = lower(keyword);
  for (const JcfValue& v : values)
    if (v.keyword && l == v.keyword->name) return &v;
  return nullptr;
}

bool JobCommandFile::fail(int line, const std::string& keyword, const std::string& text) {
  error_ = VnError(name_, line, keyword, text);
  steps_.clear();
  return false;
}

bool JobCommandFile::read(const std::string& path) {
  bool from_stdin = path == "-";
  name_ = from_stdin ? kStdinName : path;
  path_ = from_stdin ? "" : path;
  int fd = from_stdin ? 0 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(0, "", std::string("cannot open: ") + std::strerror(errno));
  std::string text;
  char buf[65536];
  bool ok = true;
  std::string why;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      why = std::string("cannot read: ") + std::strerror(errno);
      break;
    }
    if (n == 0) break;
    if (text.size() + static_cast<size_t>(n) > kMaxSize) {
      ok = false;
      why = "larger than " + std::to_string(kMaxSize) + " bytes";
      break;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  if (!from_stdin) ::close(fd);
  if (!ok) return fail(0, "", why);
  std::string keep_path = path_;
  bool parsed = parse(text, name_);
  path_ = keep_path;
  return parsed;
}

bool JobCommandFile::parse(const std::string& text, const std::string& name) {
  name_ = name;
  path_.clear();
  text_ = text;
  steps_.clear();
  error_ = VnError();

  JcfStep current;
  current.first_line = 1;
  bool any_step_line = false;
  int line_no = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string::npos ? text.size() : nl;
    std::string line = text.substr(pos, end - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    ++line_no;
    if (line.size() > kMaxLine)
      return fail(line_no, "", "line longer than " + std::to_string(kMaxLine) + " bytes");
    if (!line.empty() && line.back() == '\r') line.pop_back();

    size_t lead = line.find_first_not_of(" \t");
    if (lead == std::string::npos || line.compare(lead, 4, "#VNR") != 0) continue;
    size_t after = lead + 4;
    if (after < line.size() && line[after] != ' ' && line[after] != '\t') continue;
    std::string directive = trim(line.substr(after));
    if (directive.empty()) return fail(line_no, "", "\"#VNR\" without a keyword");

    size_t eq = directive.find('=');
    if (eq == std::string::npos) {
      if (lower(directive) == "step") {
        current.step_line = line_no;
        current.number = static_cast<int>(steps_.size());
        steps_.push_back(current);
        current = JcfStep();
        current.first_line = line_no + 1;
        any_step_line = true;
        continue;
      }
      std::string word = directive.substr(0, directive.find_first_of(" \t"));
      if (lower(word) == "step") return fail(line_no, word, "takes nothing after it");
      if (JcfKeyword::find(word)) return fail(line_no, word, "needs \"= value\"");
      return fail(line_no, word, "unknown keyword");
    }
    std::string written = trim(directive.substr(0, eq));
    std::string value = trim(directive.substr(eq + 1));
    if (written.empty()) return fail(line_no, "", "\"=\" without a keyword");
    const JcfKeyword* kw = JcfKeyword::find(written);
    if (!kw) return fail(line_no, written, "unknown keyword");
    if (value.empty()) return fail(line_no, written, "has no value");
    if (const JcfValue* before = kw->repeatable ? nullptr : current.find(kw->name))
      return fail(line_no, written, "given twice in one step (first on line " + std::to_string(before->line) + ")");
    if (kw->job_level && !steps_.empty())
      return fail(line_no, written, "belongs to the job: give it in the first step");
    std::string why;
    if (!kw->check(value, why)) return fail(line_no, written, why);
    JcfValue v;
    v.keyword = kw;
    v.written = written;
    v.value = value;
    v.line = line_no;
    current.values.push_back(v);
  }

  if (!any_step_line) {
    current.number = 0;
    steps_.push_back(current);
  } else if (!current.values.empty()) {
    const JcfValue& stray = current.values.front();
    return fail(stray.line, stray.written, "comes after the last \"#VNR step\" line and belongs to no step");
  }
  return true;
}
