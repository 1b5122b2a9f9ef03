// VnrInit: see VnrInit.h.
#include "commands/vnrconfig/VnrInit.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <istream>
#include <ostream>
#include <sstream>
#include <vector>

namespace vnrconfig {

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

bool commentOrBlank(const std::string& line) {
  std::string t = trim(line);
  return t.empty() || t[0] == '#';
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

bool appendFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::app | std::ios::binary);
  out << text;
  return static_cast<bool>(out.flush());
}

}  // namespace

int askYesNo(std::istream& in, std::ostream& out, const std::string& question) {
  out << question << std::flush;
  std::string line;
  while (std::getline(in, line)) {
    char c = line.empty() ? '\0' : static_cast<char>(std::tolower(static_cast<unsigned char>(line[0])));
    if (c == 'y') return 1;
    if (c == 'n') return 0;
    out << "Enter y or n: " << std::flush;
  }
  return 0;  // end of input
}

bool MasterFile::load() {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    exists_ = false;
    mode_ = 0644;
    return false;
  }
  std::ifstream in(path_, std::ios::binary);
  if (!in) return false;
  text_.assign(std::istreambuf_iterator<char>(in), {});
  exists_ = true;
  mode_ = st.st_mode & 07777;
  return true;
}

std::optional<std::string> MasterFile::value(const std::string& keyword) const {
  std::optional<std::string> found;
  for (const std::string& line : lines(text_)) {
    if (commentOrBlank(line)) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (strcasecmp(trim(line.substr(0, eq)).c_str(), keyword.c_str()) == 0)
      found = trim(line.substr(eq + 1));
  }
  return found;
}

bool MasterFile::writeText(const std::string& text) {
  std::string tmp = path_ + ".vnrconfig.XXXXXX";
  std::vector<char> name(tmp.begin(), tmp.end());
  name.push_back('\0');
  int fd = ::mkstemp(name.data());
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, mode_) == 0;
  size_t done = 0;
  while (ok && done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = ::rename(name.data(), path_.c_str()) == 0;
  if (!ok) ::unlink(name.data());
  if (ok) text_ = text;
  return ok;
}

bool MasterFile::create(const std::string& dsn) {
  mode_ = 0644;
  if (!writeText("VarnUserid = varn\nVarnGroupid = varn\nVarnDB = " + dsn + "\n")) return false;
  created_ = true;
  exists_ = true;
  return true;
}

bool MasterFile::rewrite(const std::string& word, const std::string& but_not,
                         const std::string& append) {
  std::string out;
  for (const std::string& line : lines(text_)) {
    std::string l = lower(line);
    bool hit = !commentOrBlank(line) && l.find(word) != std::string::npos &&
               (but_not.empty() || l.find(but_not) == std::string::npos);
    out += (hit ? "#" : "") + line + "\n";
  }
  out += append;
  if (!changed_ && !created_) saved_ = text_;
  if (!writeText(out)) return false;
  changed_ = true;
  return true;
}

bool MasterFile::pointAt(const std::string& dsn) {
  return rewrite("varndb", "", "VarnDB = " + dsn + "\n");
}

bool MasterFile::commentVarnConfig() { return rewrite("varnconfig", "varnconfigshmkey", ""); }

void MasterFile::rollback() {
  if (created_) {
    ::unlink(path_.c_str());
    created_ = false;
    exists_ = false;
    return;
  }
  if (changed_ && writeText(saved_)) changed_ = false;
}

int genTmpConfigs(const std::string& topology, const std::string& tmpcfg,
                  const std::string& tmpadm, std::string* error) {
  std::ifstream in(topology);
  if (!in) return 0;
  std::string config;
  int count = 0;
  enum { kSkip, kConfig, kAdmin } mode = kSkip;
  std::string admin;
  std::string line;
  while (std::getline(in, line)) {
    bool label = !commentOrBlank(line) && line.find(':') != std::string::npos;
    if (label) {
      if (mode == kAdmin && !appendFile(tmpadm, admin)) {
        if (error) *error = tmpadm;
        return count;
      }
      admin.clear();
      size_t b = line.find_first_not_of(" \t");
      size_t e = line.find_first_of(" \t:", b);
      std::string name = line.substr(b, e - b);
      std::string rest = e + 1 <= line.size() ? line.substr(e + 1) : std::string();
      std::string lname = lower(name);
      if (lname == "vn-config" || lname == "vn-setup") {
        config += "# Automatically generated from stanza " + name + " of file " + topology + ".\n";
        config += "# " + name + ":\n";
        if (!rest.empty()) config += rest + "\n";
        if (lname == "vn-config") ++count;
        mode = kConfig;
      } else if (lname == "vn-regions") {
        int fd = ::open(tmpadm.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
          if (error) *error = tmpadm;
          return count;
        }
        ::close(fd);
        admin = "\n# Automatically generated from stanza " + name + " of file " + topology + ".\n";
        admin += name + ": " + rest + "\n";
        ++count;
        mode = kAdmin;
      } else {
        mode = kSkip;
      }
      continue;
    }
    if (mode == kConfig) config += line + "\n";
    if (mode == kAdmin) admin += line + "\n";
  }
  if (mode == kAdmin && !appendFile(tmpadm, admin)) {
    if (error) *error = tmpadm;
    return count;
  }
  if (count > 1) config += "ADMIN_FILE = " + tmpadm + "\n";
  appendFile(tmpcfg, config);
  return count;
}

}  // namespace vnrconfig
