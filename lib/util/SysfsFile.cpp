// SysfsFile: readers for sysfs and proc files (see SysfsFile.h).
#include "lib/util/SysfsFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib/util/KernelRoot.h"


namespace SysfsFile {

// Reads first lines of files and numbered directory entries below the kernel root. A scan runs
// from list through a name matcher into a sorted vector. Outputs are cleared before the work
// starts, so a failed open leaves no old data, and err then holds errno.
Read firstLine(const std::string& kernel_path, int bufsize, std::string& line, int& err) {
  line.clear();
  err = 0;
  std::string p = KernelRoot::path(kernel_path);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    return Read::OpenFailed;
  }
  // One byte stays unused by the read, so the smallest buffer of 2 still asks for one byte.
  std::vector<char> buf(bufsize > 1 ? bufsize : 2, '\0');
  ssize_t n;
  do {
    // A signal can interrupt the read before any data arrives; that is no failure, so it is
    // repeated.
    n = ::read(fd, buf.data(), buf.size() - 1);
  } while (n < 0 && errno == EINTR);
  // errno is saved before close, which may overwrite it.
  if (n < 0) err = errno;
  ::close(fd);
  if (n < 0) return Read::ReadFailed;
  // An empty file gives n 0 and an empty line with Ok; a line longer than the buffer is cut.
  line.assign(buf.data(), static_cast<size_t>(n));
  size_t nl = line.find('\n');
  if (nl != std::string::npos) line.resize(nl);
  return Read::Ok;
}

bool list(const std::string& kernel_dir, std::vector<std::string>& names, int& err) {
  names.clear();
  err = 0;
  std::string p = KernelRoot::path(kernel_dir);
  DIR* d = ::opendir(p.c_str());
  if (!d) {
    err = errno;
    return false;
  }
  while (struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  ::closedir(d);
  return true;
}

bool isint(const std::string& text) {
  size_t i = 0;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  // Refuses an empty text and a sign alone.
  if (i == text.size()) return false;
  for (; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

static bool entry(const std::string& name, const char* word, size_t skip, int& num) {
  if (name.find(word) == std::string::npos || name.size() <= skip) return false;
  std::string rest = name.substr(skip);
  // "cpufreq" fails here because "freq" is no number. Nine characters at most keep the value
  // within int, so atoi cannot overflow.
  if (!isint(rest) || rest.size() > 9) return false;
  num = std::atoi(rest.c_str());
  return true;
}

bool cpuEntry(const std::string& name, int& num) { return entry(name, "cpu", 3, num); }
bool nodeEntry(const std::string& name, int& num) { return entry(name, "node", 4, num); }

static bool numbers(const std::string& dir, bool (*match)(const std::string&, int&),
                    std::vector<int>& out, int& err) {
  out.clear();
  std::vector<std::string> names;
  if (!list(dir, names, err)) return false;
  for (const auto& n : names) {
    int v;
    if (match(n, v)) out.push_back(v);
  }
  // Directory order is arbitrary; sorting the numbers puts 2 before 10, which sorting names would
  // not.
  std::sort(out.begin(), out.end());
  return true;
}

bool cpuNumbers(const std::string& kernel_dir, std::vector<int>& cpus, int& err) {
  return numbers(kernel_dir, cpuEntry, cpus, err);
}

bool nodeNumbers(const std::string& kernel_dir, std::vector<int>& nodes, int& err) {
  return numbers(kernel_dir, nodeEntry, nodes, err);
}

}  // namespace SysfsFile

