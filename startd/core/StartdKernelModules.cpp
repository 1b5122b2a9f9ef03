// StartdKernelModules: two start-up duties that touch the kernel: removing
// the processor sets that finished steps left under /dev/cpuset, and making
// sure the kernel modules of the energy function are loaded.
// Input:  the kernel tree (through KernelRoot); `modprobe` found on PATH.
// Action: a module counts as loaded when the path of its row in the module
//         table exists; otherwise `modprobe <name>` is run (without a shell,
//         its output read through a pipe) and must exit 0.
// Caveat: only names from the fixed module table are ever loaded.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "lib/log/dprintfx.h"
#include "lib/util/KernelRoot.h"
#include "startd/core/Startd.h"

namespace startd {

namespace {

struct ModuleRow {
  const char* name;
  const char* path;
};

const ModuleRow kModules[] = {
    {"msr", "/dev/cpu/0/msr"},
    {"halvikowk", "/sys/devices/platform/owk.1/"},
    {"ipmi_si", "/sys/devices/platform/owk.1/subsystem/drivers/ipmi_si"},
    {"acpi_cpufreq", "/sys/devices/system/cpu/cpu0/cpufreq/"},
    {"cpufreq_userspace", "/sys/devices/system/cpu/cpu0/cpufreq/"},
};
constexpr int kModuleCount = sizeof kModules / sizeof kModules[0];

}  // namespace

void Startd::deleteCpuSet() {
  const std::string dir = KernelRoot::path("/dev/cpuset/");
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return;
  DIR* d = opendir(dir.c_str());
  if (!d) {
    dprintfx(D_ALWAYS, "%s:Cannot open file %s.\n", __PRETTY_FUNCTION__, dir.c_str());
    return;
  }
  while (struct dirent* de = readdir(d)) {
    if (!std::strstr(de->d_name, "FINISH")) continue;
    std::string p = dir + de->d_name;
    if (::rmdir(p.c_str()) != 0) dprintfx(D_ALWAYS, "fail to rmdir cpuset file %s.\n", p.c_str());
  }
  closedir(d);
}

int Startd::checkModule(char* name) {
  dprintfx(D_FULLDEBUG, "%s: modsz = %d\n", __PRETTY_FUNCTION__, kModuleCount);
  if (!name) {
    dprintfx(D_FULLDEBUG, "%s: Error: NULL module name!\n", __PRETTY_FUNCTION__);
    return -1;
  }
  for (const ModuleRow& row : kModules) {
    if (strcasecmp(row.name, name) != 0) continue;
    struct stat st;
    if (::stat(KernelRoot::path(row.path).c_str(), &st) != 0) {
      dprintfx(D_FULLDEBUG, "%s: module %s is not been loaded!\n", __PRETTY_FUNCTION__, name);
      return 0;
    }
    dprintfx(D_FULLDEBUG, "%s: module %s has been loaded already!\n", __PRETTY_FUNCTION__, name);
    return 1;
  }
  dprintfx(D_FULLDEBUG, "%s: Error: bad module name(%s)!\n", __PRETTY_FUNCTION__, name);
  return -2;
}

int Startd::loadModule(char* name) {
  if (!name) {
    dprintfx(D_FULLDEBUG, "%s: Null module name!\n", __PRETTY_FUNCTION__);
    return -1;
  }
  const std::string cmd = std::string("modprobe ") + name;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    dprintfx(D_FULLDEBUG, "%s: Fail to load module %s!\n", __PRETTY_FUNCTION__, name);
    return -1;
  }
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    dprintfx(D_FULLDEBUG, "%s: Fail to load module %s!\n", __PRETTY_FUNCTION__, name);
    return -1;
  }
  if (pid == 0) {
    // The daemon blocks its signals for its signal thread; the child not.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    execlp("modprobe", "modprobe", name, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  char buf[512];
  while (read(fds[0], buf, sizeof buf) > 0) {
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    dprintfx(D_FULLDEBUG, "%s: load module %s successful!\n", __PRETTY_FUNCTION__, name);
    return 1;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
    dprintfx(D_FULLDEBUG, "%s: Fail to load module %s!\n", __PRETTY_FUNCTION__, name);
    return -1;
  }
  dprintfx(D_FULLDEBUG, "%s: Fail to load module %s (%s)!\n", __PRETTY_FUNCTION__, name, cmd.c_str());
  return -1;
}

int Startd::checkAndLoadEnergyDependModules() {
  int errors = 0;
  for (int i = 0; i < 4; ++i) {
    std::string n = kModules[i].name;
    if (checkModule(n.data()) != 1 && loadModule(n.data()) != 1) ++errors;
  }
  std::string last = kModules[4].name;
  if (checkModule(last.data()) != 1 && loadModule(last.data()) != 1) return 0;
  return errors == 0 ? 1 : 0;
}

}  // namespace startd
