// StartdExecuteDir: the node daemon's execute directory after a restart, the
// hourly sweep of its "terminated" subdirectory, and the removal of steps'
// files and of leftovers.
// Input:  the execute directory: "job_status.<step id>" and
//         "job_usage.<step id>" files, the steps' working directories
//         ("<step id>"), "terminated" with the files of ended steps.
// Action: active steps are rebuilt from their status files; working
//         directories and usage files without a status file and stray files
//         are removed (a file named "core" is kept); the final state of every
//         ended step in "terminated" is sent again, except that of a step
//         just rebuilt from the execute directory: one that ended while the
//         daemon was down reports its end once, as it is rebuilt.
// Caveat: step ids come from file names and from the network: an id that
//         could leave the directory ("/", "..") is refused before any path is
//         built.  Entries are examined with lstat and never followed.
#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <vector>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "lib/log/Printer.h"
#include "lib/log/dprintfx.h"
#include "startd/machine/StartdMachine.h"
#include "startd/core/Startd.h"
#include "startd/core/StartdEuid.h"
#include "startd/core/StartdStep.h"
#include "startd/starters/StarterTable.h"

namespace startd {

namespace {

bool isStatusName(const char* n) { return std::strncmp(n, "job_status", 10) == 0; }
bool isUsageName(const char* n) { return std::strncmp(n, "job_usage", 9) == 0; }
std::string statusId(const char* n) { return std::strlen(n) > 11 ? std::string(n + 11) : ""; }
std::string usageId(const char* n) { return std::strlen(n) > 10 ? std::string(n + 10) : ""; }

bool fileThere(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

std::mutex starter_log_lock;
// The logs of ended starters, oldest first (under starter_log_lock).
std::deque<std::string> ended_starter_logs;

}  // namespace

int removeDir(char* path) {
  dprintfx(D_ALWAYS, "ruid(%d) euid(%d)\n", int(getuid()), int(geteuid()));
  DIR* d = opendir(path);
  if (!d) {
    dprintfx(D_ALWAYS, "Unable to open %s, errno(%d)\n", path, errno);
    return -1;
  }
  bool failed = false;
  while (struct dirent* de = readdir(d)) {
    if (!std::strcmp(de->d_name, ".") || !std::strcmp(de->d_name, "..")) continue;
    std::string p = std::string(path) + "/" + de->d_name;
    if (p.size() > 4096) {
      failed = true;
      continue;
    }
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      dprintfx(D_ALWAYS, "Unable to fetch status on %s, errno(%d)\n", p.c_str(), errno);
      closedir(d);
      return -1;
    }
    int rc = S_ISDIR(st.st_mode) ? removeDir(p.data()) : ::unlink(p.c_str());
    if (rc != 0) {
      dprintfx(D_ALWAYS, "Failed to remove %s inode(%d), errno(%d)\n", p.c_str(), int(st.st_ino), errno);
      failed = true;
    }
  }
  closedir(d);
  if (failed) return -1;
  if (::rmdir(path) != 0) {
    dprintfx(D_ALWAYS, "Failed to remove %s, errno(%d)\n", path, errno);
    return -1;
  }
  return 0;
}

void Startd::cleanup_execute_dir() {
  DIR* d = opendir(execute_dir.c_str());
  if (!d) {
    dprintfx(D_ALWAYS, "Cannot open execute dir, %s, errno = %d. Exiting.\n", execute_dir.c_str(), errno);
    ::exit(1);
  }
  terminated_dir = execute_dir + "/terminated";
  // Only the daemon and the administrator write here: an ended step's status
  // file is trusted to be re-sent as that step's final state.
  if (mkdir(terminated_dir.c_str(), 0755) != 0) {
    if (errno != EEXIST) {
      dprintfx(D_ALWAYS, "Cannot create terminated dir, %s, errno = %d. Exiting.\n",
               terminated_dir.c_str(), errno);
      closedir(d);
      ::exit(1);
    }
  } else if (admin_uid != 0 && chown(terminated_dir.c_str(), admin_uid, admin_gid) != 0) {
    dprintfx(D_ALWAYS, "Cannot create terminated dir, %s, errno = %d. Exiting.\n", terminated_dir.c_str(),
             errno);
    closedir(d);
    ::exit(1);
  }
  Starters.execute_dir = execute_dir;
  std::set<std::string> rebuilt;
  while (struct dirent* de = readdir(d)) {
    const char* name = de->d_name;
    if (!std::strcmp(name, ".") || !std::strcmp(name, "..")) continue;
    std::string path = execute_dir + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      dprintfx(D_ALWAYS, "Could not stat file %s errno = %d\n", path.c_str(), errno);
      continue;
    }
    if (isStatusName(name) && S_ISREG(st.st_mode)) {
      if (!validStepId(statusId(name))) {
        dprintfx(D_ALWAYS, "%s: status file %s names no valid step id; it is removed.\n",
                 __PRETTY_FUNCTION__, path.c_str());
        cleanup_file(path.data(), st.st_uid);
        continue;
      }
      std::string n = name;
      rebuilt.insert(statusId(name));
      Starters.reconstruct_step(n.data());
    } else if (S_ISDIR(st.st_mode)) {
      if (!std::strcmp(name, "terminated")) continue;
      if (!fileThere(execute_dir + "/job_status." + name)) cleanup_dir(path.data(), st.st_uid);
    } else if (!std::strcmp(name, StartdMachine::kSmtOriginalName) && S_ISREG(st.st_mode)) {
      // The SMT state a step switched away from: the step's end puts it back.
    } else if (isUsageName(name)) {
      std::string id = usageId(name);
      if (!validStepId(id) || !fileThere(execute_dir + "/job_status." + id))
        cleanup_file(path.data(), st.st_uid);
    } else {
      cleanup_file(path.data(), st.st_uid);
    }
  }
  closedir(d);
  check_terminated_dir(0, &rebuilt);
}

void Startd::check_terminated_dir(int age_minutes, const std::set<std::string>* rebuilt) {
  DIR* d = opendir(terminated_dir.c_str());
  if (!d) {
    dprintfx(D_ALWAYS, "Cannot open terminated dir, %s, errno = %d. Exiting.\n", terminated_dir.c_str(),
             errno);
    ::exit(1);
  }
  time_t now = time(nullptr);
  while (struct dirent* de = readdir(d)) {
    const char* name = de->d_name;
    if (!std::strcmp(name, ".") || !std::strcmp(name, "..")) continue;
    std::string path = terminated_dir + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      dprintfx(D_ALWAYS, "Could not stat file %s errno = %d\n", path.c_str(), errno);
      continue;
    }
    if (isStatusName(name)) {
      if (!S_ISREG(st.st_mode) || !validStepId(statusId(name)) ||
          (st.st_uid != 0 && st.st_uid != admin_uid)) {
        dprintfx(D_ALWAYS, "%s: status file %s is not one this daemon wrote; it is removed.\n",
                 __PRETTY_FUNCTION__, path.c_str());
        cleanup_file(path.data(), st.st_uid);
        continue;
      }
      if (rebuilt && rebuilt->count(statusId(name))) continue;
      if (st.st_mtime <= now - time_t(age_minutes) * 60)
        reconstruct_terminated_step(path.data(), 0, nullptr);
    } else if (isUsageName(name) && validStepId(usageId(name)) &&
               fileThere(terminated_dir + "/job_status." + usageId(name))) {
      // kept with its status file
    } else {
      cleanup_file(path.data(), st.st_uid);
    }
  }
  closedir(d);
}

int Startd::reconstruct_terminated_step(char* status_file, int from_hierarchy,
                                        char* new_schedd_host) {
  auto* step = new StartdStep(0x8000);
  // This call's reference (on the step's job once rebuilt); a step kept in
  // the node-tree table keeps it there.
  StarterTable::stepRef(step, __PRETTY_FUNCTION__);
  std::shared_lock<std::shared_mutex> hic(Starters.hic_lock);
  bool ok = step->reconstruct(status_file, terminated_dir.c_str());
  if (new_schedd_host) {
    step->schedd_host = new_schedd_host;
    step->Flags |= 0x20000;
    dprintfx(D_DAEMON, "%s: Schedd host of job %s is changed to %s.\n", __PRETTY_FUNCTION__,
             step->stepId().c_str(), new_schedd_host);
  }
  int result = 0;
  bool kept = false;
  if (ok && step->isTerminated()) {
    step->StarterPid = 0;
    int rc = 0;
    {
      std::unique_lock<std::shared_mutex> cl(step->_childrenStatusLock);
      if (from_hierarchy) {
        step->_hstate = 17;
        Starters.addHicEntry(step);
        kept = true;
        step->Flags |= 0x10000;
      } else {
        dprintfx(D_DAEMON, "%s: Recontruct request is not from HIC .\n", __PRETTY_FUNCTION__);
        rc = step->reCollectHierStatus();
        if (rc != 0) {  // the children answer later: the table keeps the step
          Starters.addHicEntry(step);
          kept = true;
        }
      }
    }
    if (from_hierarchy || rc == 0) {
      dprintfx(D_DAEMON, "%s: Recontruct request is from HIC or recollection is not required .\n",
               __PRETTY_FUNCTION__);
      std::unique_lock<std::shared_mutex> sl(step->_statusLock);
      step->processStatus();
    }
    result = 1;
  } else {
    {
      std::unique_lock<std::shared_mutex> sl(step->_statusLock);
      step->failedRecovery();
    }
    std::string id = step->stepId();
    if (validStepId(id)) delete_status_files(id);
  }
  hic.unlock();
  if (!kept) StarterTable::stepUnref(step, __PRETTY_FUNCTION__);
  Starters.releaseRetired();
  return result;
}

void Startd::delete_status_files(std::string& step_id) {
  if (!validStepId(step_id)) {
    dprintfx(D_ALWAYS, "%s: step id \"%s\" is not valid; no files are removed.\n", __PRETTY_FUNCTION__,
             step_id.c_str());
    return;
  }
  std::string sf = terminated_dir + "/job_status." + step_id;
  std::string uf = terminated_dir + "/job_usage." + step_id;
  dprintfx(D_DAEMON, "Removing status files:\n%s\n%s\n", sf.c_str(), uf.c_str());
  StartdEuid::setEuid(admin_uid);
  if (::unlink(sf.c_str()) != 0 && errno != ENOENT) {
    int e = errno;
    dprintfx(D_CATALOG | D_ALWAYS, 34, 21, "%1$s: 6317-605 Cannot remove status file, %2$s, errno = %3$d [%4$s].\n",
             program_name.c_str(), sf.c_str(), e, strerror(e));
  }
  if (::unlink(uf.c_str()) != 0 && errno != ENOENT) {
    int e = errno;
    dprintfx(D_CATALOG | D_ALWAYS, 34, 24, "%1$s: 6317-608 Cannot remove usage file, %2$s, errno = %3$d [%4$s].\n",
             program_name.c_str(), uf.c_str(), e, strerror(e));
  }
  StartdEuid::unsetEuid();
}

void Startd::cleanup_file(char* path, unsigned int uid) {
  const char* slash = std::strrchr(path, '/');
  const char* base = slash ? slash + 1 : path;
  if (!std::strcmp(base, "core")) return;
  dprintfx(D_ALWAYS, "Cleanup: erasing %s\n", path);
  struct stat st;
  bool is_dir = false;
  if (::lstat(path, &st) != 0) {
    dprintfx(D_ALWAYS, "CLEANUP_DIR: Cannot stat %s. errno = %d.  Directory may not be removable\n", path,
             errno);
  } else {
    is_dir = S_ISDIR(st.st_mode);
    if (uid == static_cast<unsigned int>(-1)) uid = st.st_uid;
  }
  if (uid == static_cast<unsigned int>(-1)) uid = 0;
  StartdEuid::setEuid(uid);
  if (is_dir)
    ::rmdir(path);
  else
    ::unlink(path);
  StartdEuid::unsetEuid();
}

void Startd::cleanup_dir(char* path, unsigned int uid) {
  const char* slash = std::strrchr(path, '/');
  dprintfx(D_ALWAYS, "Cleanup_dir: Job %s Removing directory.\n", slash ? slash + 1 : path);
  if (uid == static_cast<unsigned int>(-1)) {
    struct stat st;
    if (::lstat(path, &st) != 0) {
      dprintfx(D_ALWAYS, "CLEANUP_DIR: Cannot stat %s. errno = %d.  Directory may not be removable\n",
               path, errno);
      return;
    }
    uid = st.st_uid;
  }
  StartdEuid::setEuid(uid);
  if (removeDir(path) < 0)
    dprintfx(D_ALWAYS, "Job %s Cannot remove directory\n", slash ? slash + 1 : path);
  StartdEuid::unsetEuid();
}

void Startd::clean_starter_log(int starter_pid) {
  std::string cur = starter_log + "." + std::to_string(starter_pid);
  std::string old = cur + ".old";
  clean_starter_pid(old, 1);
  clean_starter_pid(cur, 10);
  // The logs of ended starters stay under their own names (they are merged
  // into the starter log too), the newest kKeptStarterLogs of them: a step
  // that is started and rejected again and again leaves no trail of files.
  std::vector<std::string> drop;
  {
    std::lock_guard<std::mutex> g(starter_log_lock);
    ended_starter_logs.push_back(cur);
    while (ended_starter_logs.size() > kKeptStarterLogs) {
      drop.push_back(ended_starter_logs.front());
      ended_starter_logs.pop_front();
    }
  }
  for (const std::string& name : drop) {
    ::unlink(name.c_str());
    ::unlink((name + ".old").c_str());
    dprintfx(D_DAEMON, "Starter log %s of an ended starter removed; the newest %d are kept.\n", name.c_str(),
             static_cast<int>(kKeptStarterLogs));
  }
}

void Startd::clean_starter_pid(std::string& log_name, int tries) {
  for (int i = 0; i < tries; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!fileThere(log_name)) {
      dprintfx(D_DAEMON, "Log file %s does not exist, cannot merge with %s. Retry count = %d\n",
               log_name.c_str(), starter_log.c_str(), i);
      continue;
    }
    dprintfx(D_DAEMON, "Initiating merge of starter log %s with %s.\n", log_name.c_str(),
             starter_log.c_str());
    if (starterPrinter) {
      // Through the starter log's printer, which keeps to its size.
      starterPrinter->appendFile(log_name);
    } else {
      std::lock_guard<std::mutex> g(starter_log_lock);
      std::ifstream in(log_name, std::ios::binary);
      std::ofstream out(starter_log, std::ios::binary | std::ios::app);
      out << in.rdbuf();
    }
    return;
  }
}

}  // namespace startd
