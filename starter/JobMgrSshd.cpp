// JobMgrSshd: the SSH daemon of a running step (see JobMgr.h, runSSHD).
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/model/Task.h"
#include "lib/model/VnCluster.h"
#include "lib/net/VnStream.h"
#include "lib/process/NetProcess.h"
#include "starter/JobMgr.h"
#include "starter/Starter.h"
#include "starter/StarterProcess.h"
#include "starter/TextFormat.h"

namespace starter {

namespace {

using starter_text::fmt;

const char* sid() { return Starter::step_id.c_str(); }

constexpr int kNoneReady = -7;
constexpr int kNoPort = -8;
constexpr int kTerminated = -9;
constexpr int kPidFileChecks = 10;
constexpr auto kPidFilePause = std::chrono::microseconds(100000);
constexpr int kReplySeconds = 30;

// Letters, digits, '.', '-' and '_', not beginning with '.' or '-': a name
// that can stand in a file name and in the daemon's user list as it is.
bool plainName(const std::string& name) {
  if (name.empty() || name[0] == '.' || name[0] == '-' || name.size() > 255) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

int JobMgr::firstFreePort(const std::vector<std::string>& ports, const std::function<int(int)>& running) {
  for (const std::string& w : ports) {
    char* end = nullptr;
    errno = 0;
    long port = std::strtol(w.c_str(), &end, 10);
    if (w.empty() || errno != 0 || *end != '\0' || port < 1 || port > 65535) continue;
    if (running(int(port)) == 0) return int(port);
  }
  return kNoPort;
}

int JobMgr::findSSHDportToUse() {
  std::vector<std::string> ports;
  Starter* st = Starter::theStarter;
  if (st && st->my_cluster)
    for (int i = 0; i < st->my_cluster->sshd_ports.size(); ++i) ports.push_back(st->my_cluster->sshd_ports[i].c_str());
  return firstFreePort(ports, [](int port) { return NetProcess::daemon_running(port); });
}

std::string JobMgr::sshdPidFile(const std::string& id) {
  return plainName(id) ? "/var/run/sshd.Varn." + id + ".pid" : "";
}

std::vector<std::string> JobMgr::sshdArguments(int port, const std::string& pid_file, const std::string& user) {
  if (!plainName(user)) return {};
  return {"/usr/sbin/sshd", "-p", std::to_string(port), "-o", "PidFile=" + pid_file, "-o", "AllowUsers=" + user, "-D"};
}

std::vector<std::string> JobMgr::sshdEnvironment() { return {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}; }

void JobMgr::runSSHD(int fd) {
  static const char* fn = "virtual void JobMgr::runSSHD(int)";
  Starter* st = Starter::theStarter;
  std::unique_ptr<VnStream> s(VnStream::connected(fd));
  s->setTimeout(kReplySeconds * 1000);
  auto reply = [&](int v) {
    s->encode();
    if (!s->route(v) || !s->endofrecord(1))
      dprintfx(D_ALWAYS, "%s The answer %d to the sshd request could not be sent.\n", sid(), v);
  };
  auto terminated = [&] {
    Status* r = status_mgr->statusRec();
    return r && r->isTerminated();
  };
  auto stepEnded = [&] {
    dprintfx(D_ALWAYS, "%s Request to start task failed, step is already terminated.\n", sid());
    reply(kTerminated);
  };
  auto noneReady = [&] {
    dprintfx(D_ALWAYS, "%s Request to start task failed, no tasks are in ready state.\n", sid());
    reply(kNoneReady);
  };
  TaskInstance* ti = nullptr;
  {
    std::lock_guard<DispatchLock> g(st->dispatch_lock);
    if (terminated()) return stepEnded();
    ti = readyInstance();
  }
  if (!ti) return noneReady();
  // The pid file is named by the step id: only a plain name makes one.
  const std::string pid_file = sshdPidFile(Starter::step_id);
  if (pid_file.empty()) {
    dprintfx(D_ALWAYS, "%s The step id %s names no sshd pid file; no sshd is started.\n", sid(),
             escapeForLog(Starter::step_id).c_str());
    reply(kNoPort);
    return;
  }
  // Each port is tried by connecting to it: no lock is held meanwhile.
  const int port = findSSHDportToUse();
  if (port < 0) {
    dprintfx(D_ALWAYS, "%s: No port was available to use for the sshd process.\n", fn);
    reply(kNoPort);
    return;
  }
  // The daemon lets in the step's owner alone.
  const std::vector<std::string> argv = sshdArguments(port, pid_file, owner.user_name);
  if (argv.empty()) {
    dprintfx(D_ALWAYS, "%s The owner's name %s cannot name the sshd's one user; no sshd is started.\n", sid(),
             escapeForLog(owner.user_name).c_str());
    reply(kNoPort);
    return;
  }
  std::string command;
  for (const std::string& a : argv) command += (command.empty() ? "" : " ") + a;
  {
    std::lock_guard<DispatchLock> g(st->dispatch_lock);
    if (terminated()) return stepEnded();
    if (readyInstance() != ti) {
      ti = nullptr;
    } else {
      // A pid file left by an earlier daemon of this id would answer for
      // one that has not written its own yet.
      NetProcess::setEuid(0);
      ::unlink(pid_file.c_str());
      NetProcess::unsetEuid();
      auto* p = new TaskProcess(StarterProcess::SSHD, this, ti);
      p->task_cmd = command;
      const int fds[3] = {-1, -1, -1};
      if (p->setpenv(sshdEnvironment(), argv, 3, fds) != 0) {
        int e = errno;
        delete p;
        stepError(fmt("%s: Cannot fork process for %s. errno=%d [%s]\n", comp_name.c_str(), "parallel task", e,
                      std::strerror(e)),
                  Status::STATE_REJECTED);
        return;
      }
      process_list.insert(process_list.begin(), p);
      recordTaskProcess(p);
      dprintfx(D_ALWAYS, "%s sshd process started, command = %s (pid=%d process count=%d).\n", sid(),
               command.c_str(), int(p->pid), int(process_list.size()));
      status_mgr->mpichTaskStarted(ti);
    }
  }
  if (!ti) return noneReady();
  int answer = kNoPort;
  for (int check = 0; check < kPidFileChecks; ++check) {
    struct stat sb;
    if (::stat(pid_file.c_str(), &sb) == 0) {
      answer = port;
      break;
    }
    if (errno != ENOENT) continue;
    dprintfx(D_FULLDEBUG, "%1$s: 6381-034 File %2$s not found.\n", comp_name.c_str(), pid_file.c_str());
    std::this_thread::sleep_for(kPidFilePause);
  }
  if (answer < 0)
    dprintfx(D_ALWAYS, "%s The sshd on port %d wrote no pid file %s; it keeps running.\n", sid(), port,
             pid_file.c_str());
  reply(answer);
}

void JobMgr::initSSHD(StarterProcess*) {
  // Root for good: the daemon takes each user's identity itself.  Its
  // descriptors 0 to 2 are /dev/null and no other is inherited.
  if (::setresuid(0, 0, 0) != 0) _exit(-1);
  ::setpgid(0, ::getpid());
}

}  // namespace starter
