// The checkpoint folder and the product job-id file of a starting step:
// see VxStep.h.  The folder and the copy into it are made by a child that
// runs as the job's owner (mkdir and cp with argument lists, no shell); the
// daemon's own work on the temporary file never follows a link, and the
// file read back on a restart is read only when it is a regular file of
// the owner.
#include <fcntl.h>
#include <signal.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/model/Credential.h"
#include "lib/model/Job.h"
#include "lib/model/StepVars.h"
#include "lib/process/Process.h"
#include "lib/process/ProcessIdentity.h"
#include "lib/thread/Event.h"
#include "schedd/core/VxStep.h"

namespace schedd {

namespace {

const char* kIdFile = ".vexalon_job_id.dat";
constexpr int kChildSeconds = 60;

// Runs `argv` as `user` and waits; the exit status (wait status), or -1
// when it could not start (errno kept).  Its standard error in `err`.
int runAsUser(const std::string& user, const std::vector<std::string>& argv, std::string& err) {
  ProcessIdentity id;
  if (id.getCredentials(user.c_str()) != ProcessIdentity::CRED_OK || id.uid == 0) {
    errno = EPERM;
    return -1;
  }
  std::vector<char*> a;
  for (const std::string& w : argv) a.push_back(const_cast<char*>(w.c_str()));
  a.push_back(nullptr);
  Process child;
  child.setCredential(id);
  Event ended;
  int fds[3] = {-1, -1, -1};
  if (child.open(&ended, fds, argv[0].c_str(), a.data()) < 0) return -1;
  ::close(fds[0]);
  ::close(fds[1]);
  // A child that hangs (a folder on a file system that does not answer)
  // does not hold the start for ever.
  err = Process::readAll(fds[2], kChildSeconds * 1000);
  ::close(fds[2]);
  int status = child.wait(kChildSeconds * 1000);
  if (status == -1) {
    child.kill(SIGKILL);
    status = child.wait();
  }
  return status;
}

int exitCode(int status) { return status < 0 ? status : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (status & 0x7f); }

void reportStdErr(const char* label, const std::string& err) {
  if (!err.empty()) dprintfx(D_ALWAYS, "%s: %s\n", label, escapeForLog(err, 1024).c_str());
}

// A step id names a file under /tmp: no folder separators, no "..".
bool plainStepId(const std::string& id) {
  return !id.empty() && id.find('/') == std::string::npos && id.find("..") == std::string::npos;
}

}  // namespace

std::string VxStep::ckptDirectory() const {
  if (!step_vars) return "";
  std::string dir = step_vars->ckpt_dir().c_str();
  if (!dir.empty() && dir[0] != '/') dir = std::string(step_vars->iwd.c_str()) + "/" + dir;
  return dir;
}

int VxStep::createCkptSubdir(const std::string& directory, const std::string& user_name, std::string& error) {
  dprintfx(D_CKPT, "CKPT: Creating ckpt_subdir %s.\n", escapeForLog(directory).c_str());
  std::string err;
  int status = runAsUser(user_name, {"/bin/mkdir", "-p", "--", directory}, err);
  if (status < 0) {
    dprintfToBuf(error, D_ALWAYS, "CKPT: Unable to create ckpt_subdir, %s.\n", escapeForLog(directory).c_str());
    dprintfx(D_ALWAYS, "%s", error.c_str());
    return status;
  }
  int rc = exitCode(status);
  if (rc != 0) {
    reportStdErr("Create ckpt_subdir", err);
    dprintfToBuf(error, D_ALWAYS, "CKPT: Unable to create ckpt_subdir, %s, rc=%d.\n", escapeForLog(directory).c_str(),
                 rc);
    dprintfx(D_ALWAYS, "%s", error.c_str());
  }
  return rc;
}

int VxStep::createVexalonJobIdFile(std::string& file_name, std::string& error) {
  const std::string sid = step_id.c_str();
  file_name = std::string("/tmp/") + kIdFile + sid;
  int fd = -1;
  if (plainStepId(sid)) {
    ::unlink(file_name.c_str());
    // Made afresh, never through a link someone left there.
    fd = ::open(file_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  }
  bool ok = fd >= 0;
  if (ok) {
    std::string text = vexalon_job_id().c_str();
    ok = ::fchmod(fd, 0644) == 0 && ::write(fd, text.c_str(), text.size() + 1) == ssize_t(text.size() + 1);
    ok = ::close(fd) == 0 && ok;
  }
  if (!ok) {
    dprintfToBuf(error, D_ALWAYS, "Cannot open checkpoint vexalon job id file, %s.\n",
                 escapeForLog(file_name).c_str());
    dprintfx(D_ALWAYS, "%s", error.c_str());
    return -1;
  }
  return 0;
}

int VxStep::writeVexalonJobIdFile(const std::string& temporary_file, const std::string& directory,
                                  const std::string& user_name, std::string& error) {
  if (temporary_file.empty()) {
    dprintfToBuf(error, D_ALWAYS, "CKPT: %s: received an empty file name.\n", "VxStep::writeVexalonJobIdFile");
    return -1;
  }
  const std::string target = directory + "/" + kIdFile;
  dprintfx(D_CKPT, "CKPT: copying .vexalon_job_id.dat to user's ckpt_subdir.\n");
  std::string err;
  // A link planted as the file is replaced, never written through.
  int status = runAsUser(user_name, {"/bin/cp", "--remove-destination", "--", temporary_file, target}, err);
  if (status < 0) {
    dprintfToBuf(error, D_ALWAYS, "CKPT: Unable to copy %s to %s.\n", temporary_file.c_str(),
                 escapeForLog(target).c_str());
    return -1;
  }
  int rc = exitCode(status);
  if (rc != 0) {
    reportStdErr("Copy .vexalon_job_id.dat", err);
    dprintfToBuf(error, D_ALWAYS, "CKPT: Unable to copy %s to %s, rc=%d.\n", temporary_file.c_str(),
                 escapeForLog(target).c_str(), rc);
  }
  return rc;
}

int VxStep::addVexalonJobIdInfo(std::string& error) {
  const std::string file = ckptDirectory() + "/" + kIdFile;
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st{};
  Job* j = job();
  Credential* cred = j ? j->credential() : nullptr;
  bool own = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && cred && st.st_uid == uid_t(cred->uid);
  if (!own) {
    if (fd >= 0) ::close(fd);
    dprintfToBuf(error, D_ALWAYS, "Cannot open checkpoint vexalon job id file, %s.\n", escapeForLog(file).c_str());
    dprintfx(D_ALWAYS, "%s", error.c_str());
    return -1;
  }
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  buf[n > 0 ? n : 0] = 0;
  vexalon_job_id_w() = string(buf);
  dprintfx(D_CKPT, "RESTART, set vexalon job id to %s\n", escapeForLog(buf).c_str());
  return 0;
}

}  // namespace schedd
