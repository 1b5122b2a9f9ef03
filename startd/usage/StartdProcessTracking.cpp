// StartdProcessTracking: keeps the node daemon's starters, and through them
// every process of their steps, in freezer control groups.
// Input:  the mount table (its entries with the "freezer" option), the pids of
//         starters just spawned or just ended.
// Action: <freezer>/Varn is the system's group, <freezer>/Varn/<daemon pid>
//         the daemon's group (its "cgroup.procs" lists the starters), and
//         <daemon group>/<starter pid> a starter's group, which each process
//         the starter starts for the step joins (whole: cgroup.procs).  Freezing, thawing and killing a
//         step act on the starter's group; the shutdown sweep removes every
//         group under <freezer>/Varn, also those of earlier daemons.
// Caveat: every path goes through KernelRoot; state writes are checked by
//         reading the state back.  When the cluster's process tracking is off
//         the operations return 0 and touch nothing.
#include <dirent.h>
#include <errno.h>
#include <mntent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/log/dprintfx.h"
#include "lib/util/KernelRoot.h"
#include "startd/core/Startd.h"
#include "startd/core/StartdEuid.h"
#include "startd/starters/StarterTable.h"

namespace startd {

namespace {

bool exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// Decimal number of a whole text, -1 when it is no number.
int pidOf(const char* s) {
  if (!s || !*s) return -1;
  char* end = nullptr;
  // strtol() sets errno on overflow but never clears it, so an old value would make a good number
  // look bad. "4711" gives 4711; "47a" stops at the a and gives -1, as does a number above
  // 0x7fffffff, which would not fit the int.
  errno = 0;
  long v = std::strtol(s, &end, 10);
  if (*end != '\0' || errno != 0 || v < 0 || v > 0x7fffffff) return -1;
  return static_cast<int>(v);
}

}  // namespace

// The name becomes one path component below the freezer mount, and the shutdown sweep kills and
// removes what lies under it. A value with a slash, "." or ".." would point that sweep at another
// directory, so these and an empty value fall back to the default.
std::string freezerGroupName() {
  const char* g = std::getenv("VARN_FREEZER_GROUP");
  if (g && *g && !std::strchr(g, '/') && std::strcmp(g, ".") != 0 && std::strcmp(g, "..") != 0)
    return g;
  return "Varn";
}

// Usable only after process_tracking_start() has set the_startd_pid and the mount step has set
// vn_freezer_dir. For daemon 4711 under /cg/freezer with the default name it is
// /cg/freezer/Varn/4711.
std::string Startd::startdGroup() const { return vn_freezer_dir + "/" + the_startd_pid; }

// The order matters: the pid text and the mount step supply the two halves of startdGroup(), which
// the registration then creates. A failed mount step ends the daemon, whereas a failed
// registration is handed to the caller as a nonzero value.
int Startd::process_tracking_start() {
  if (!processTrackingOn()) return 0;
  the_startd_pid = std::to_string(getpid());
  int rc = process_tracking_freezer_mount();
  dprintfx(D_FULLDEBUG, "%s: the startd's pid = %s, process_tracking_freezer_mount() return %d.\n",
           __PRETTY_FUNCTION__, the_startd_pid.c_str(), rc);
  if (rc != 0) {
    dprintfx(D_ALWAYS,
             "Unable to mount freezer file system. process_tracking_freezer_mount failed with "
             "rc=%i.\n",
             rc);
    ::exit(1);
  }
  return process_tracking_register_startd();
}

// Finds the freezer hierarchy and makes sure the system's group exists in it; nothing is mounted
// here. After setEuid(0) each way out has to pass unsetEuid(), or the raised id would stay in
// force.
int Startd::process_tracking_freezer_mount() {
  if (!processTrackingOn()) return 0;
  StartdEuid::setEuid(0);
  const std::string mounts = KernelRoot::path("/proc/mounts");
  FILE* mt = setmntent(mounts.c_str(), "r");
  if (!mt) {
    int e = errno;
    dprintfx(D_ALWAYS, "%s: The setmntent function failed for %s, errno=%d [%s]\n", __PRETTY_FUNCTION__,
             "/proc/mounts", e, strerror(e));
    StartdEuid::unsetEuid();
    return -1;
  }
  bool found = false;
  struct mntent ent;
  char buf[4096];
  // The scan does not stop at a match, so the last entry with the option wins. getmntent_r() keeps
  // its strings in buf and overwrites them on the next round; both directories are therefore
  // copied into strings at once.
  while (getmntent_r(mt, &ent, buf, sizeof buf)) {
    if (ent.mnt_opts && std::strstr(ent.mnt_opts, "freezer")) {
      freezer_dir = KernelRoot::path(ent.mnt_dir);
      vn_freezer_dir = freezer_dir + "/" + freezerGroupName();
      found = true;
    }
  }
  endmntent(mt);
  if (!found) {
    dprintfx(D_ALWAYS,
             "%s: A control group for the freezer function is required for process tracking. The "
             "process tracking function can not be enabled\n",
             __PRETTY_FUNCTION__);
    StartdEuid::unsetEuid();
    return -1;
  }
  dprintfx(D_ALWAYS, "%s: The directory for the freezer control group is %s\n", __PRETTY_FUNCTION__,
           freezer_dir.c_str());
  if (!exists(vn_freezer_dir) && mkdir(vn_freezer_dir.c_str(), 0644) != 0) {
    int e = errno;
    dprintfx(D_ALWAYS, "%s: can not create directory %s, errno=%d [%s]\n", __PRETTY_FUNCTION__,
             vn_freezer_dir.c_str(), e, strerror(e));
    StartdEuid::unsetEuid();
    return -1;
  }
  if (!exists(vn_freezer_dir + "/tasks") || !exists(vn_freezer_dir + "/freezer.state")) {
    int e = errno;
    dprintfx(D_ALWAYS, "%s: error, tasks file or freezer.state file is not found in %s, errno=%d [%s]\n",
             __PRETTY_FUNCTION__, vn_freezer_dir.c_str(), e, strerror(e));
  }
  StartdEuid::unsetEuid();
  return 0;
}

int Startd::process_tracking_register_startd() {
  if (!processTrackingOn()) return 0;
  const std::string p = startdGroup();
  int rc = 0;
  StartdEuid::setEuid(0);
  // The group can be a leftover of an earlier daemon whose pid is in use again. rmdir() refuses a
  // group that still has processes or groups below it; registration then fails and leaves that
  // group as it is.
  if (exists(p)) {
    rc = rmdir(p.c_str());
    if (rc != 0) {
      int e = errno;
      dprintfx(D_ALWAYS, "%s: can not remove directory %s, errno=%d [%s].\n", __PRETTY_FUNCTION__,
               p.c_str(), e, strerror(e));
      StartdEuid::unsetEuid();
      return rc;
    }
  }
  rc = mkdir(p.c_str(), 0644);
  if (rc != 0) {
    int e = errno;
    dprintfx(D_ALWAYS, "%s: can not make directory %s, errno=%d [%s].\n", __PRETTY_FUNCTION__, p.c_str(),
             e, strerror(e));
    StartdEuid::unsetEuid();
    return rc;
  }
  // In a control group file system the kernel makes these files together with the directory, so
  // their absence shows that p is no working freezer group.
  const std::string t = p + "/tasks", f = p + "/freezer.state";
  if (!exists(t) || !exists(f)) {
    int e = errno;
    dprintfx(D_ALWAYS, "%s: error, %s or %s does not exist, errno=%d [%s].\n", __PRETTY_FUNCTION__,
             t.c_str(), f.c_str(), e, strerror(e));
    rc = 1;
  }
  StartdEuid::unsetEuid();
  return rc;
}

// Works in two steps: the starter is moved into the daemon's group, then an empty group named
// after it is made below. The starter stays outside its own group, so freezing or killing that
// group stops the step's processes and leaves the starter running. Its listing in the daemon's
// group is also what handle_terminated_list() uses to tell live starters from ended ones.
int Startd::process_tracking_register_job(int starter_pid) {
  if (!processTrackingOn()) return 0;
  // cgroup.procs moves the starter with every one of its threads (tasks
  // would move one thread).
  const std::string tasks = startdGroup() + "/cgroup.procs";
  dprintfx(D_DAEMON, "%s: Registering job with starter pid = %d with process tracking.\n",
           __PRETTY_FUNCTION__, starter_pid);
  dprintfx(D_FULLDEBUG, "%s: register starter's pid %d to file %s.\n", __PRETTY_FUNCTION__,
           starter_pid, tasks.c_str());
  StartdEuid::setEuid(0);
  FILE* fp = fopen(tasks.c_str(), "a");
  if (!fp) {
    int e = errno;
    dprintfx(D_ALWAYS, "%s: Can not open file %s, errno=%d [%s]\n", __PRETTY_FUNCTION__, tasks.c_str(), e,
             strerror(e));
    StartdEuid::unsetEuid();
    return -1;
  }
  int w = fprintf(fp, "%d\n", starter_pid);
  int c = fclose(fp);  // the kernel reports a bad pid when the buffer is flushed
  if (w <= 0 || c != 0) {
    int e = errno;
    dprintfx(D_ALWAYS, "%s: Can not write pid %d into file %s, return %d, errno=%d [%s]\n",
             __PRETTY_FUNCTION__, starter_pid, tasks.c_str(), c != 0 ? c : w, e, strerror(e));
    StartdEuid::unsetEuid();
    return -1;
  }
  const std::string g = startdGroup() + "/" + std::to_string(starter_pid);
  int rc = mkdir(g.c_str(), 0644);
  if (rc != 0) {
    int e = errno;
    dprintfx(D_ALWAYS, "%s: Can not make directory %s, return %d, errno=%d [%s]\n", __PRETTY_FUNCTION__,
             g.c_str(), rc, e, strerror(e));
    StartdEuid::unsetEuid();
    return rc;
  }
  const std::string t = g + "/tasks", f = g + "/freezer.state";
  if (!exists(t) || !exists(f)) {
    int e = errno;
    dprintfx(D_ALWAYS, "%s: error, %s or %s does not exist, errno=%d [%s].\n", __PRETTY_FUNCTION__,
             t.c_str(), f.c_str(), e, strerror(e));
    StartdEuid::unsetEuid();
    return 1;
  }
  StartdEuid::unsetEuid();
  return 0;
}

// Returns the bytes written, 7 for "FROZEN" or "THAWED" with the newline, or -1; callers therefore
// test for less than 1. Up to retry + 1 attempts are made, six for a retry of 5, but a file that
// cannot be opened ends the call at once. Only FROZEN is read back; for THAWED an accepted write
// is enough.
int Startd::send_process_tracking_cmd(const char* file, const char* state, int retry) {
  const bool freezing = std::strcmp(state, "FROZEN") == 0;
  int result = -1;
  int err = 0;
  StartdEuid::setEuid(0);
  for (int attempt = 0; attempt <= retry; ++attempt) {
    FILE* fp = fopen(file, "w");
    if (!fp) {
      err = errno;
      dprintfx(D_ALWAYS, "%s: Failed to open %s for write, errno=%d [%s]\n", __PRETTY_FUNCTION__, file,
               err, strerror(err));
      cfgErrno(err);
      StartdEuid::unsetEuid();
      return -1;
    }
    int w = fprintf(fp, "%s\n", state);
    if (fclose(fp) != 0) w = -1;
    err = w > 0 ? 0 : errno;
    result = w;
    bool ok = w > 0;
    if (ok && freezing) {
      // Freezing is not instant: the kernel reports FREEZING until the last task has stopped. The
      // pause gives it time before the check; six failing attempts thus cost about 1.2 seconds.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      FILE* rp = fopen(file, "r");
      if (!rp) {
        err = errno;
        dprintfx(D_ALWAYS, "%s: Failed to open %s for read, errno=%d [%s]\n", __PRETTY_FUNCTION__, file,
                 err, strerror(err));
        cfgErrno(err);
        StartdEuid::unsetEuid();
        return -1;
      }
      char* line = nullptr;
      size_t cap = 0;
      ssize_t n = getline(&line, &cap, rp);
      if (n < 0) {
        err = errno;
        dprintfx(D_ALWAYS, "%s: getline() error, return %d, errno=%d [%s]\n", __PRETTY_FUNCTION__,
                 static_cast<int>(n), err, strerror(err));
        // Six characters are compared because the line ends in a newline. FREEZING already differs
        // at its third letter and counts as not yet frozen.
        ok = false;
      } else if (std::strncmp(line, "FROZEN", 6) != 0) {
        dprintfx(D_ALWAYS, "%s: state in %s can not be set to %s\n", __PRETTY_FUNCTION__, file, state);
        ok = false;
      } else {
        dprintfx(D_FULLDEBUG, "%s: state in %s has been set to %s\n", __PRETTY_FUNCTION__, file, state);
      }
      free(line);
      fclose(rp);
      // The write itself succeeded, so without this a group that did not freeze would be returned
      // as 7, a success.
      if (!ok) result = -1;
    }
    if (ok) {
      dprintfx(D_FULLDEBUG, "%s: send command %s to file %s, return code %d\n", __PRETTY_FUNCTION__,
               state, file, w);
      StartdEuid::unsetEuid();
      return w;
    }
    if (attempt < retry)
      dprintfx(D_ALWAYS, "%s: sleep and try to send cmd %s again. (%d)\n", __PRETTY_FUNCTION__, state,
               attempt + 1);
  }
  // A group that did not freeze in time may be partly stopped and could still freeze later. It is
  // set to THAWED again so that a failed suspend leaves the step running; the result stays that of
  // the failed freeze.
  if (freezing) {
    FILE* fp = fopen(file, "w");
    if (!fp) {
      int e = errno;
      dprintfx(D_ALWAYS, "%s: Failed to open %s for write, errno=%d [%s]\n", __PRETTY_FUNCTION__, file, e,
               strerror(e));
    } else {
      int w = fprintf(fp, "THAWED\n");
      if (fclose(fp) != 0 || w <= 0) {
        int e = errno;
        dprintfx(D_ALWAYS, "%s: Failed to write THAWED to %s, errno=%d [%s]\n", __PRETTY_FUNCTION__, file,
                 e, strerror(e));
      }
    }
  }
  dprintfx(D_ALWAYS, "%s: Process tracking command \"%s\" failed, rc = %d, errno=%d [%s]\n",
           __PRETTY_FUNCTION__, state, result, err, strerror(err));
  cfgErrno(err);
  StartdEuid::unsetEuid();
  return result;
}

int Startd::process_tracking_suspend_job(int starter_pid, int) {
  if (!processTrackingOn()) return 0;
  const std::string f = startdGroup() + "/" + std::to_string(starter_pid) + "/freezer.state";
  if (send_process_tracking_cmd(f.c_str(), "FROZEN", 5) < 1) {
    dprintfx(D_ALWAYS, "%s: Failed to suspend job with starter pid %d.\n", __PRETTY_FUNCTION__,
             starter_pid);
    return -1;
  }
  dprintfx(D_DAEMON, "%s: Suspended job with starter pid %d.\n", __PRETTY_FUNCTION__, starter_pid);
  return 0;
}

int Startd::process_tracking_resume_job(int starter_pid, int) {
  if (!processTrackingOn()) return 0;
  const std::string f = startdGroup() + "/" + std::to_string(starter_pid) + "/freezer.state";
  // Unlike for the suspend, success only means that the kernel took the write; the state is not
  // read back.
  if (send_process_tracking_cmd(f.c_str(), "THAWED", 5) < 1) {
    dprintfx(D_ALWAYS, "%s: Failed to resume job with starter pid %d.\n", __PRETTY_FUNCTION__,
             starter_pid);
    return -1;
  }
  dprintfx(D_DAEMON, "%s: Resumed job with starter pid %d.\n", __PRETTY_FUNCTION__, starter_pid);
  return 0;
}

// Freezes, lists, signals, thaws and waits, then freezes and lists again to see what is left.
// Returns -1 for survivors or when a state write after the kill fails. This blocks the caller:
// each freeze sleeps 200 ms per attempt, and the wait for dying tasks can add a second. The
// directory stays for the caller to remove.
int Startd::terminate_tasks_of_group(const char* dir) {
  const std::string F = std::string(dir) + "/freezer.state";
  const std::string T = std::string(dir) + "/tasks";
  dprintfx(D_FULLDEBUG, "%s: kill all tasks in %s\n", __PRETTY_FUNCTION__, dir);
  // While frozen the tasks cannot fork, so the list read next misses no new child. If the freeze
  // fails the kill goes ahead all the same, on the list as it stands.
  int rc = send_process_tracking_cmd(F.c_str(), "FROZEN", 5);
  if (rc < 1) dprintfx(D_ALWAYS, "%s: can not write FROZEN to %s, rc = %d\n", __PRETTY_FUNCTION__, F.c_str(), rc);
  std::vector<int> pids;
  get_pids_from_file(T.c_str(), pids);
  StartdEuid::setEuid(0);
  for (int pid : pids) {
    if (pid <= 0) continue;  // never signal a process group or every process
    dprintfx(D_ALWAYS, "%s: send SIGKILL to task %d\n", __PRETTY_FUNCTION__, pid);
    kill(pid, SIGKILL);
  }
  StartdEuid::unsetEuid();
  // A signal sent to a frozen task stays pending, so without this step the killed tasks would not
  // end and would stay in the group.
  rc = send_process_tracking_cmd(F.c_str(), "THAWED", 5);
  if (rc < 1) {
    dprintfx(D_ALWAYS, "%s: can not write THAWED to %s, rc = %d\n", __PRETTY_FUNCTION__, F.c_str(), rc);
    return -1;
  }
  // The killed tasks must run to die once thawed; freezing them again at
  // once would catch them with the kill still pending.  Give them up to a
  // second to leave the group before checking.
  for (int i = 0; i < 100; ++i) {
    pids.clear();
    get_pids_from_file(T.c_str(), pids);
    if (pids.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pids.clear();
  rc = send_process_tracking_cmd(F.c_str(), "FROZEN", 5);
  if (rc < 1) {
    dprintfx(D_ALWAYS, "%s: can not write FROZEN to %s when checking state, rc = %d\n",
             __PRETTY_FUNCTION__, F.c_str(), rc);
    return -1;
  }
  get_pids_from_file(T.c_str(), pids);
  rc = send_process_tracking_cmd(F.c_str(), "THAWED", 5);
  if (rc < 1) {
    dprintfx(D_ALWAYS, "%s: can not write THAWED to %s when checking state, rc = %d\n",
             __PRETTY_FUNCTION__, F.c_str(), rc);
    return -1;
  }
  int result = 0;
  for (int pid : pids) {
    dprintfx(D_ALWAYS, "%s: error, task %d can not be terminated.\n", __PRETTY_FUNCTION__, pid);
    result = -1;
  }
  return result;
}

// Appends one number per subdirectory, -1 for a name that is no pid, and callers have to handle
// that mark. Plain files such as tasks are passed over. A directory that cannot be opened adds
// nothing, which looks to the caller like an empty one.
void Startd::get_pids_from_dir(const char* dir, std::vector<int>& pids) {
  StartdEuid::setEuid(0);
  DIR* d = opendir(dir);
  if (!d) {
    int e = errno;
    dprintfx(D_ALWAYS, "%s: Can not open directory %s, errno=%d [%s]\n", __PRETTY_FUNCTION__, dir, e,
             strerror(e));
    StartdEuid::unsetEuid();
    return;
  }
  while (struct dirent* de = readdir(d)) {
    if (!std::strcmp(de->d_name, ".") || !std::strcmp(de->d_name, "..")) continue;
    const std::string p = std::string(dir) + "/" + de->d_name;
    struct stat st;
    // lstat() does not follow links, so a link to a directory is not taken for a group. An entry
    // can also vanish between readdir() and this call; only that entry is skipped.
    if (lstat(p.c_str(), &st) != 0) {
      int e = errno;
      dprintfx(D_ALWAYS, "%s: Could not stat file %s, errno=%d [%s]\n", __PRETTY_FUNCTION__, p.c_str(), e,
               strerror(e));
      continue;
    }
    if (S_ISDIR(st.st_mode)) pids.push_back(pidOf(de->d_name));
  }
  closedir(d);
  StartdEuid::unsetEuid();
}

void Startd::get_pids_from_file(const char* file, std::vector<int>& pids) {
  StartdEuid::setEuid(0);
  FILE* fp = fopen(file, "r");
  if (!fp) {
    int e = errno;
    dprintfx(D_ALWAYS, "%s: Failed to open %s, errno=%d [%s]\n", __PRETTY_FUNCTION__, file, e,
             strerror(e));
    StartdEuid::unsetEuid();
    return;
  }
  char line[64];
  while (fgets(line, sizeof line, fp)) {
    line[strcspn(line, "\r\n")] = '\0';
    if (line[0] == '\0') continue;
    // A line that begins with no number becomes 0, which terminate_tasks_of_group() passes over
    // before it signals.
    pids.push_back(atoi(line));
  }
  fclose(fp);
  StartdEuid::unsetEuid();
}

// Cleans up after the given starter and after other starters that are gone. A group counts as
// abandoned when its pid is no longer in the daemon's tasks file: with groups 100, 200 and 300,
// only 100 listed and 200 given, the candidates are 200 and 300. The return value is that of the
// last rmdir(), 0 when none was made.
int Startd::handle_terminated_list(int starter_pid) {
  if (!processTrackingOn()) return 0;
  const std::string group = startdGroup();
  std::vector<int> listed;
  get_pids_from_file((group + "/tasks").c_str(), listed);
  std::sort(listed.begin(), listed.end());
  std::vector<int> groups;
  get_pids_from_dir(group.c_str(), groups);
  std::vector<int> candidates{starter_pid};
  for (int pid : groups) {
    if (pid == starter_pid) continue;
    if (!std::binary_search(listed.begin(), listed.end(), pid)) candidates.push_back(pid);
  }
  int result = 0;
  for (int pid : candidates) {
    if (pid < 0) continue;  // a name that is no pid is the sweep's business
    const std::string dir = group + "/" + std::to_string(pid);
    if (!exists(dir)) {
      dprintfx(D_ALWAYS, "%s: starter directory %s has already been removed.\n", __PRETTY_FUNCTION__,
               dir.c_str());
      continue;
    }
    if (terminate_tasks_of_group(dir.c_str()) != 0) {
      dprintfx(D_ALWAYS, "%s: error, there are some processes left when starter %d exits.\n",
               __PRETTY_FUNCTION__, pid);
      continue;
    }
    StartdEuid::setEuid(0);
    dprintfx(D_FULLDEBUG, "%s: remove directory %s\n", __PRETTY_FUNCTION__, dir.c_str());
    result = rmdir(dir.c_str());
    if (result != 0) {
      int e = errno;
      dprintfx(D_ALWAYS, "%s: can not remove directory %s, rc = %d, errno=%d [%s].\n",
               __PRETTY_FUNCTION__, dir.c_str(), result, e, strerror(e));
    }
    StartdEuid::unsetEuid();
  }
  return result;
}

// Compares the groups on disk with the starter table and logs each state it can read and each such
// group without a step. Nothing is changed, and a group that cannot be read is skipped, so the
// return value is 0 in every case.
int Startd::process_tracking_get_starter_list() {
  if (!processTrackingOn()) return 0;
  const std::string group = startdGroup();
  std::vector<int> pids;
  get_pids_from_dir(group.c_str(), pids);
  for (int pid : pids) {
    const std::string f = group + "/" + std::to_string(pid) + "/freezer.state";
    StartdEuid::setEuid(0);
    FILE* fp = fopen(f.c_str(), "r");
    if (!fp) {
      int e = errno;
      dprintfx(D_ALWAYS, "%s: Failed to open %s, errno=%d [%s]\n", __PRETTY_FUNCTION__, f.c_str(), e,
               strerror(e));
      StartdEuid::unsetEuid();
      continue;
    }
    char state[64] = {0};
    if (!fgets(state, sizeof state, fp)) {
      int e = errno;
      dprintfx(D_ALWAYS, "%s: Failed to read state info from file %s, errno=%d [%s]\n",
               __PRETTY_FUNCTION__, f.c_str(), e, strerror(e));
      fclose(fp);
      StartdEuid::unsetEuid();
      continue;
    }
    fclose(fp);
    StartdEuid::unsetEuid();
    state[strcspn(state, "\r\n")] = '\0';
    dprintfx(D_DAEMON, "%s: process tracking reports starter with pid=%d, state=%s\n",
             __PRETTY_FUNCTION__, pid, state);
    if (!Starters.hasStarterPid(pid))
      dprintfx(D_ALWAYS, "%s: step with starter pid %d not found in StarterTable\n", __PRETTY_FUNCTION__,
               pid);
  }
  return 0;
}

// Works from the leaves up, as a control group can be removed only when it has no tasks and no
// groups below it: the starter groups, then the daemon group, then the system's group. One failure
// does not stop the sweep of the others. The freezer file system itself stays mounted.
int Startd::process_tracking_freezer_umount() {
  if (!processTrackingOn() || vn_freezer_dir.empty()) return 0;
  int result = 0;
  bool failed = false;
  std::vector<int> daemons;
  get_pids_from_dir(vn_freezer_dir.c_str(), daemons);
  for (int daemon_pid : daemons) {
    if (daemon_pid < 0) {  // not a daemon group of this system: left alone
      dprintfx(D_ALWAYS, "%s: can not terminate all tasks in %s\n", __PRETTY_FUNCTION__,
               vn_freezer_dir.c_str());
      failed = true;
      continue;
    }
    const std::string D = vn_freezer_dir + "/" + std::to_string(daemon_pid);
    std::vector<int> starters;
    get_pids_from_dir(D.c_str(), starters);
    bool all_gone = true;
    for (int pid : starters) {
      if (pid < 0) {  // not a group this system made: leave it and keep D
        all_gone = false;
        failed = true;
        continue;
      }
      const std::string S = D + "/" + std::to_string(pid);
      if (terminate_tasks_of_group(S.c_str()) != 0) {
        dprintfx(D_ALWAYS, "%s: can not terminate all tasks in %s\n", __PRETTY_FUNCTION__, S.c_str());
        all_gone = false;
        failed = true;
        continue;
      }
      StartdEuid::setEuid(0);
      dprintfx(D_FULLDEBUG, "%s: remove starter directory %s\n", __PRETTY_FUNCTION__, S.c_str());
      result = rmdir(S.c_str());
      if (result != 0) {
        int e = errno;
        dprintfx(D_ALWAYS, "%s: can not remove directory %s, rc = %d, errno=%d [%s].\n",
                 __PRETTY_FUNCTION__, S.c_str(), result, e, strerror(e));
        all_gone = false;
        failed = true;
      }
      StartdEuid::unsetEuid();
    }
    // The tasks directly in D are the starters. They are killed even when a group below was kept;
    // only the removal of D is then left out.
    if (terminate_tasks_of_group(D.c_str()) != 0) {
      dprintfx(D_ALWAYS, "%s: can not terminate all tasks in %s\n", __PRETTY_FUNCTION__, D.c_str());
      failed = true;
      continue;
    }
    if (!all_gone) continue;
    StartdEuid::setEuid(0);
    dprintfx(D_FULLDEBUG, "%s: remove startd directory %s\n", __PRETTY_FUNCTION__, D.c_str());
    result = rmdir(D.c_str());
    if (result != 0) {
      int e = errno;
      dprintfx(D_ALWAYS, "%s: can not remove directory %s, rc = %d, errno=%d [%s].\n",
               __PRETTY_FUNCTION__, D.c_str(), result, e, strerror(e));
      failed = true;
    }
    StartdEuid::unsetEuid();
  }
  // A group kept anywhere below would make this rmdir() fail, so it is tried only after a full
  // success.
  if (!failed) {
    StartdEuid::setEuid(0);
    result = rmdir(vn_freezer_dir.c_str());
    if (result != 0) {
      int e = errno;
      dprintfx(D_ALWAYS, "%s, can not remove directory %s, rc = %d, errno=%d [%s]\n", __PRETTY_FUNCTION__,
               vn_freezer_dir.c_str(), result, e, strerror(e));
    }
    StartdEuid::unsetEuid();
  } else if (result == 0) {
    // A later rmdir() can reset result to 0 after an earlier group failed. If the first daemon
    // group keeps a process and the second is removed, result is 0 while failed is true, and the
    // caller must still see an error.
    result = -1;
  }
  return result;
}

int Startd::process_tracking_set_state(int, int) { return 0; }

StartdStep* Startd::getStepFromPID(int) { return nullptr; }

}  // namespace startd
