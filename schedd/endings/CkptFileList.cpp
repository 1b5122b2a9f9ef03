// The checkpoint file list: the folders of ended checkpointable steps, and
// the clean-up pass that hands them to the administrator's program.
// Input:  ended steps (VxDaemon::completeStep), CKPT_CLEANUP_INTERVAL and
//         CKPT_CLEANUP_PROGRAM, the administrator user (VarnUserid).
// Action: one line per folder in <spool>/ckpt_file_list, owned by the
//         administrator; a pass renames the list to a fresh swap file, runs
//         the program as the administrator with the swap file and the
//         interval, and appends what the program left back to the list,
//         after the lines recorded meanwhile.  A swap file left by a pass
//         that did not end (the daemon died) is copied back by the next.
// Caveat: the daemon keeps its own identity for the file work (no
//         process-wide identity switch while other threads run); files are
//         never followed through links, and only regular files are copied.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "lib/log/dprintfx.h"
#include "lib/log/LogText.h"
#include "lib/model/StepVars.h"
#include "lib/process/Process.h"
#include "lib/process/ProcessIdentity.h"
#include "lib/thread/Event.h"
#include "schedd/core/ClusterAccess.h"
#include "schedd/core/ScheddTimers.h"
#include "schedd/core/VxDaemon.h"

namespace schedd {

namespace {

const char* kListName = "/ckpt_file_list";
constexpr int kListFlags = O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC;

// The administrator's ids; false when that user is not known.
bool administratorIds(uid_t& uid, gid_t& gid) {
  std::string name = cluster::administratorUser();
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwnam_r(name.c_str(), &pw, buf, sizeof buf, &found) != 0 || !found) return false;
  uid = found->pw_uid;
  gid = found->pw_gid;
  return true;
}

// A list file made by this daemon belongs to the administrator, who runs
// the program that edits it.
void ownedByAdministrator(int fd) {
  uid_t uid;
  gid_t gid;
  struct stat st{};
  if (::geteuid() != 0 || !administratorIds(uid, gid) || ::fstat(fd, &st) != 0) return;
  if (st.st_uid != uid || st.st_gid != gid) (void)::fchown(fd, uid, gid);
}

bool hasControlCharacter(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

class SemWrite {
 public:
  SemWrite(Semaphore& s, const char* who) : s_(s) {
    dprintfx(D_LOCKS, "ckpt_cleanup_lock in %s\n", who);
    s_.p();
  }
  ~SemWrite() { s_.v(); }

 private:
  Semaphore& s_;
};

}  // namespace

std::string VxDaemon::ckptFileList() const {
  std::string spool = settings.spool_dir;
  return spool.empty() ? std::string() : spool + kListName;
}

void VxDaemon::recordCkptFileName(Step* step) {
  if (!step || !step->step_vars || step->step_vars->checkpoint == StepVars::CHECKPOINT_NO) return;
  if (cluster::ckptCleanupInterval() <= 0) return;
  const std::string list = ckptFileList();
  if (list.empty()) return;
  const std::string sid = step->id().c_str();
  std::string dir = step->step_vars->ckpt_dir().c_str();
  // Without a folder of its own the step left nothing to clean up (its
  // initial folder is not a checkpoint folder).
  if (dir.empty()) return;
  if (dir[0] != '/') dir = std::string(step->step_vars->iwd.c_str()) + "/" + dir;
  // A folder name that would read as more than one line is not recorded:
  // the program would take each line for a folder to clean.
  if (hasControlCharacter(dir)) {
    dprintfx(D_ALWAYS, "%s: The checkpoint folder %s holds a control character and is not recorded in %s.\n",
             escapeForLog(sid).c_str(), escapeForLog(dir).c_str(), list.c_str());
    return;
  }
  const std::string line = dir + "\n";
  SemWrite hold(ckpt_cleanup_lock, "VxDaemon::recordCkptFileName");
  int fd = ::open(list.c_str(), kListFlags, 0644);
  if (fd < 0) {
    int e = errno;
    dprintfx(D_ALWAYS, "%s: Cannot open file %s in mode %o. errno=%d [%s]\n", escapeForLog(sid).c_str(),
             list.c_str(), unsigned(kListFlags & 07777), e, std::strerror(e));
    return;
  }
  ownedByAdministrator(fd);
  ssize_t n = ::write(fd, line.data(), line.size());
  if (n == ssize_t(line.size())) {
    dprintfx(D_CKPT, "%s: Wrote checkpoint basename, %s, to file %s.\n", escapeForLog(sid).c_str(), dir.c_str(),
             list.c_str());
  } else {
    int e = errno;
    dprintfx(D_ALWAYS, "%s: Cannot write checkpoint basename, %s, to file %s. errno=%d [%s]\n",
             escapeForLog(sid).c_str(), dir.c_str(), list.c_str(), e, std::strerror(e));
  }
  ::close(fd);
}

bool CkptCleanupTimer::copyList(const std::string& list, const std::string& swap) {
  SemWrite hold(daemon_->ckpt_cleanup_lock, "CkptCleanupTimer::copyList");
  int in = ::open(swap.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st{};
  // Only a file of its own name: no link, and no second name of another
  // file.
  if (in < 0 || ::fstat(in, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    int e = in < 0 ? errno : EINVAL;
    dprintfx(D_ALWAYS, "CkptFileCleanup: Cannot open file %s in mode %o. errno=%d [%s]\n", swap.c_str(), 0u, e,
             std::strerror(e));
    if (in >= 0) ::close(in);
    return false;
  }
  int out = ::open(list.c_str(), kListFlags, 0644);
  if (out < 0) {
    int e = errno;
    dprintfx(D_ALWAYS, "CkptFileCleanup: Cannot open file %s in mode %o. errno=%d [%s]\n", list.c_str(),
             unsigned(kListFlags & 07777), e, std::strerror(e));
    ::close(in);
    return false;
  }
  ownedByAdministrator(out);
  bool ok = true;
  char buf[256];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      dprintfx(D_ALWAYS, "Error reading data from file %s. errno=%d [%s]\n", swap.c_str(), e, std::strerror(e));
      ok = false;
      break;
    }
    if (n == 0) break;
    if (::write(out, buf, size_t(n)) != n) {
      int e = errno;
      dprintfx(D_ALWAYS, "Error writing data to file %s. errno=%d [%s]\n", list.c_str(), e, std::strerror(e));
      ok = false;
      break;
    }
  }
  ::close(in);
  ::close(out);
  return ok;
}

void CkptCleanupTimer::IntervalAction() {
  if (!daemon_) return;
  const std::string program = cluster::ckptCleanupProgram();
  if (program.find('/') == std::string::npos) return;
  const std::string list = daemon_->ckptFileList();
  if (list.empty()) return;
  // Without the administrator the program would run as this daemon's
  // user: no pass.
  ProcessIdentity admin;
  uid_t uid;
  gid_t gid;
  if (!administratorIds(uid, gid) || admin.getCredentials(cluster::administratorUser().c_str()) !=
                                         ProcessIdentity::CRED_OK) {
    dprintfx(D_ALWAYS, "CkptFileCleanup: The administrator user %s is not known; no clean-up pass.\n",
             escapeForLog(cluster::administratorUser()).c_str());
    return;
  }
  // Swap files of a pass that did not end go back into the list first.
  const std::string folder = list.substr(0, list.rfind('/'));
  const std::string prefix = std::string(kListName + 1) + "_";
  if (DIR* d = ::opendir(folder.c_str())) {
    std::vector<std::string> left;
    while (dirent* e = ::readdir(d))
      if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) left.push_back(folder + "/" + e->d_name);
    ::closedir(d);
    for (const std::string& f : left)
      if (copyList(list, f)) ::unlink(f.c_str());
  }
  std::string swap = list + "_XXXXXX";
  int sfd = ::mkstemp(swap.data());
  if (sfd < 0) {
    int e = errno;
    dprintfx(D_ALWAYS, "CkptFileCleanup: cannot rename %s to %s, errno = %d [%s].\n", list.c_str(), swap.c_str(),
             e, std::strerror(e));
    return;
  }
  ::close(sfd);
  {
    SemWrite hold(daemon_->ckpt_cleanup_lock, "CkptCleanupTimer::IntervalAction");
    if (::rename(list.c_str(), swap.c_str()) != 0) {
      int e = errno;
      ::unlink(swap.c_str());
      // No list yet: nothing to hand over.
      if (e != ENOENT)
        dprintfx(D_ALWAYS, "CkptFileCleanup: cannot rename %s to %s, errno = %d [%s].\n", list.c_str(),
                 swap.c_str(), e, std::strerror(e));
      return;
    }
  }
  const std::string interval = std::to_string(cluster::ckptCleanupInterval());
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), swap.data(), const_cast<char*>(interval.c_str()),
                             nullptr};
  Process child;
  child.setCredential(admin);
  Event ended;
  int fds[3] = {-1, -1, -1};
  if (child.open(&ended, fds, program.c_str(), argv.data()) < 0) {
    int e = errno;
    dprintfx(D_ALWAYS, "CkptFileCleanup: Error starting checkpoint cleanup program %s, errno=%d [%s]\n",
             program.c_str(), e, std::strerror(e));
    if (copyList(list, swap)) ::unlink(swap.c_str());
    return;
  }
  dprintfx(D_CKPT, "CkptFileCleanup: Invoked checkpoint cleanup program %s.\n", program.c_str());
  ::close(fds[0]);
  ::close(fds[1]);
  bool first = true;
  char chunk[133];
  for (;;) {
    ssize_t n = ::read(fds[2], chunk, 132);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    chunk[n] = 0;
    if (first) dprintfx(D_CKPT, "Output from checkpoint cleanup program:\n");
    first = false;
    dprintfx(D_CKPT | D_FULLDEBUG, "\t%s", escapeForLog(chunk).c_str());
  }
  ::close(fds[2]);
  int status = child.wait();
  dprintfx(D_ALWAYS,
           "CkptFileCleanup: Checkpoint cleanup program %s completed, termsig = %d, coredump = %d, retcode = %d\n",
           program.c_str(), status & 0x7f, status & 0x80, (status >> 8) & 0xff);
  if (copyList(list, swap)) ::unlink(swap.c_str());
}

}  // namespace schedd
