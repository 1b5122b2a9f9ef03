/*
 * Builds, names and removes control groups through plain file operations: mkdir makes a set,
 * writes to its control files fill it and rmdir ends it. Each operation looks up the hierarchy
 * again through root(), so no state is kept between calls. makeCpuSet first has parentReady
 * prepare the common "varn" group, since a child can only use what its parent offers. A process
 * then joins by way of the path from joinFile, and freeCpuSet empties and removes the group. Names
 * pass validName before they become part of a path.
 */
#include "starter/CpuSets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "lib/util/WriteAll.h"

namespace starter {

namespace {

constexpr const char* kV1Root = "/sys/fs/cgroup/cpuset";
constexpr const char* kV2Root = "/sys/fs/cgroup";

bool exists(const std::string& path) {
  struct stat sb;
  return ::stat(path.c_str(), &sb) == 0;
}

// Also true when there is no hierarchy at all, so it is only meaningful once root() has returned a
// folder, which parentReady makes sure of.
bool unified() { return !exists(std::string(kV1Root) + "/cpuset.cpus"); }

// A file that cannot be read gives "", the same as an empty one. Trailing line ends and blanks go,
// so "0-3\n" becomes "0-3".
std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  std::string t = s.str();
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
  return t;
}

// Writes `text` to a control file in one write; 0, or -1 with errno.
int writeControl(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  int rc = util::writeAll(fd, text.data(), text.size()) ? 0 : -1;
  // close() may change errno, and the callers put the write's error into their message.
  int e = errno;
  ::close(fd);
  errno = e;
  return rc;
}

std::string failed(const std::string& what, const std::string& path, int e) {
  return what + " " + path + " failed. errno=" + std::to_string(e) + " [" + std::strerror(e) + "]";
}

// The "varn" group every set lives in, made ready for children.
int parentReady(std::string& dir, std::string& why) {
  const std::string r = VnCpuSet::root();
  if (r.empty()) {
    why = "This machine has no cpuset control group hierarchy.";
    errno = ENOENT;
    return -1;
  }
  dir = r + "/varn";
  // EEXIST is the normal case after the first set, as all sets share this group.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    why = failed("mkdir", dir, errno);
    return -1;
  }
  if (unified()) {
    // The controller must be handed down to the group and its children.
    if (readText(r + "/cgroup.subtree_control").find("cpuset") == std::string::npos &&
        writeControl(r + "/cgroup.subtree_control", "+cpuset") != 0) {
      why = failed("enabling cpuset in", r + "/cgroup.subtree_control", errno);
      return -1;
    }
    // This comes after the root's file: a group can only enable a controller that its parent hands
    // down.
    if (readText(dir + "/cgroup.subtree_control").find("cpuset") == std::string::npos &&
        writeControl(dir + "/cgroup.subtree_control", "+cpuset") != 0) {
      why = failed("enabling cpuset in", dir + "/cgroup.subtree_control", errno);
      return -1;
    }
    return 0;
  }
  // A version 1 group takes no process before it has CPUs and memory nodes.
  for (const char* f : {"cpuset.cpus", "cpuset.mems"})
    if (readText(dir + "/" + f).empty() && writeControl(dir + "/" + f, readText(r + "/" + f)) != 0) {
      why = failed("writing", dir + "/" + f, errno);
      return -1;
    }
  return 0;
}

}  // namespace

std::string VnCpuSet::root() {
  if (exists(std::string(kV1Root) + "/cpuset.cpus")) return kV1Root;
  if (readText(std::string(kV2Root) + "/cgroup.controllers").find("cpuset") != std::string::npos) return kV2Root;
  return "";
}

// Step "a/b", task 2, index 0 and pid 77 give "varn.a_b.2.0.77". Cutting the step id to 160
// characters keeps the name within the 200 validName allows: with three numbers of ten digits it
// has 198.
std::string VnCpuSet::setName(const std::string& step_id, int task_id, int index, int pid) {
  std::string safe;
  for (char c : step_id.substr(0, 160))
    safe += (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_') ? c : '_';
  return "varn." + safe + "." + std::to_string(task_id) + "." + std::to_string(index) + "." + std::to_string(pid);
}

// With no slash allowed and "." and ".." refused, a name can only lead to a direct child of the
// "varn" group.
bool VnCpuSet::validName(const std::string& name) {
  if (name.empty() || name.size() > 200 || name == "." || name == "..") return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') return false;
  return true;
}

// Joins runs of consecutive numbers: for 0,1,2,5 the inner loop moves j to index 2, giving "0-2",
// and the next round adds ",5". Numbers out of order are not sorted, so 2,1 gives "2,1".
std::string VnCpuSet::cpuList(const std::vector<int>& cpus) {
  std::string out;
  for (size_t i = 0; i < cpus.size();) {
    size_t j = i;
    while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) ++j;
    if (!out.empty()) out += ",";
    out += std::to_string(cpus[i]);
    if (j > i) out += "-" + std::to_string(cpus[j]);
    i = j + 1;
  }
  return out;
}

int VnCpuSet::makeCpuSet(const std::string& name, const std::vector<int>& cpus, std::string& why) {
  if (!validName(name)) {
    why = "\"" + name + "\" is not a CPU set name.";
    return -1;
  }
  if (cpus.empty()) {
    why = "The CPU set " + name + " would hold no CPU.";
    return -1;
  }
  std::string parent;
  if (parentReady(parent, why) != 0) return -1;
  const std::string dir = parent + "/" + name;
  // A group that already exists is taken over and its CPU list is written anew.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    why = failed("mkdir", dir, errno);
    return -1;
  }
  if (writeControl(dir + "/cpuset.cpus", cpuList(cpus)) != 0) {
    why = failed("writing " + cpuList(cpus) + " to", dir + "/cpuset.cpus", errno);
    ::rmdir(dir.c_str());
    return -1;
  }
  // A new version 1 group starts without memory nodes and takes the parent's, which parentReady
  // has filled by now.
  if (!unified() && readText(dir + "/cpuset.mems").empty() &&
      writeControl(dir + "/cpuset.mems", readText(parent + "/cpuset.mems")) != 0) {
    why = failed("writing", dir + "/cpuset.mems", errno);
    ::rmdir(dir.c_str());
    return -1;
  }
  return 0;
}

// Only builds the path; whether the group exists is not checked.
std::string VnCpuSet::joinFile(const std::string& name) {
  const std::string r = root();
  if (r.empty() || !validName(name)) return "";
  return r + "/varn/" + name + "/cgroup.procs";
}

int VnCpuSet::freeCpuSet(const std::string& name, std::string& why) {
  const std::string r = root();
  if (r.empty() || !validName(name)) {
    why = "\"" + name + "\" is not a CPU set of this machine.";
    return -1;
  }
  const std::string dir = r + "/varn/" + name;
  if (!exists(dir)) return 0;
  // A process the tasks left behind goes back to the root first; a task
  // that has just ended may still be counted for a moment.
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::istringstream procs(readText(dir + "/cgroup.procs"));
    // The kernel takes one pid per write. The results are ignored, as a process may have ended
    // since the list was read; the rmdir below decides.
    for (std::string pid; procs >> pid;) writeControl(r + "/cgroup.procs", pid);
    if (::rmdir(dir.c_str()) == 0 || errno == ENOENT) return 0;
    if (errno != EBUSY) break;
    ::usleep(20 * 1000);
  }
  why = failed("rmdir", dir, errno);
  return -1;
}

}  // namespace starter
