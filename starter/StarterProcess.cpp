// StarterProcess: see StarterProcess.h.
#include "starter/StarterProcess.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lib/log/dprintfx.h"
#include "lib/model/Task.h"
#include "lib/process/NetProcess.h"
#include "starter/CpuSets.h"
#include "starter/JobMgr.h"
#include "starter/Starter.h"
#include "starter/StartupFailure.h"

namespace starter {

namespace {
// name() indexes this table by process_type, so the order must follow the enum: value 3
// (MASTER_TASK) gives "program" and 4 (TASK) gives "task".
const char* const kNames[] = {"prolog", "user environment prolog", "check privilege program", "program",
                              "task", "epilog", "user environment epilog", "sshd"};

// The child's message for the one who started it, with its errno.
std::string errText(int e) { return std::strerror(e); }

// A start-up failure report that hangs: the alarm puts the message on the
// start-up pipe and ends the child.
constexpr unsigned kFailureReportSeconds = 30;
// Plain static storage, because the signal handler reads it: a handler can be given no message and
// must not allocate one. reportStartupFailure fills all three before it arms the alarm.
char g_failure_text[16384];
size_t g_failure_len = 0;
int g_failure_fd = -1;

// Keeps to write and _exit, which a signal handler may call. With the initial values (-1 and 0) it
// skips the write and just ends the process.
void onFailureAlarm(int) {
  if (g_failure_fd >= 0 && g_failure_len > 0) {
    ssize_t n = ::write(g_failure_fd, g_failure_text, g_failure_len);
    (void)n;
  }
  _exit(Process::INIT_FAILURE_EXIT);
}
}  // namespace

StarterProcess::~StarterProcess() {
  stopDelivery();
  // An end that setpenv or collectStartupMessage has closed already holds -1. Without that mark
  // this loop could close a descriptor number that was given out again meanwhile.
  for (int& fd : failure_pipe)
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
}

TaskProcess::TaskProcess(process_type t, JobMgr* m, TaskInstance* ti) : StarterProcess(t, m), task_inst(ti) {
  CPU_ZERO(&cpus);
  if (!ti) return;
  for (int i = 0; i < ti->cpu_usage.size(); ++i) {
    const int cpu = ti->cpu_usage[i];
    // Numbers that do not fit the fixed-size mask are left out. If none remains, bind_cpus stays
    // false and initialize() leaves the affinity alone instead of asking for an empty mask.
    if (cpu < 0 || cpu >= CPU_SETSIZE) continue;
    CPU_SET(cpu, &cpus);
    bind_cpus = true;
  }
  if (m) cpuset_join = VnCpuSet::joinFile(m->cpuSetOf(ti));
}

// The base destructor makes the same call, but by then the members of TaskProcess are gone;
// delivery has to stop while the object is still whole.
TaskProcess::~TaskProcess() { stopDelivery(); }

int TaskProcess::initialize() {
  // Pid 0 means the caller, so the child binds itself; the mask survives the exec and the program
  // inherits it.
  if (bind_cpus && ::sched_setaffinity(0, sizeof cpus, &cpus) != 0) {
    int e = errno;
    reportStartupFailure("The task cannot be bound to the CPUs the node gave it. errno=" + std::to_string(e) +
                         " [" + std::strerror(e) + "]\n");
  }
  if (!cpuset_join.empty()) {
    char pid[16];
    int n = 0;
    // Writes the digits lowest first and the next loop turns them round: pid 4071 gives "1704",
    // then "4071". The n == 0 test yields a digit even for 0, and a 32-bit value needs at most 10
    // of the 16 bytes.
    for (unsigned v = static_cast<unsigned>(::getpid()); n == 0 || v > 0; v /= 10) pid[n++] = char('0' + v % 10);
    for (int i = 0; i < n / 2; ++i) std::swap(pid[i], pid[n - 1 - i]);
    int fd = ::open(cpuset_join.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    // A short write counts as a failure too. The report does not return, so the code after this
    // block runs only when the join was written.
    if (fd < 0 || ::write(fd, pid, static_cast<size_t>(n)) != n) {
      int e = errno;
      reportStartupFailure("The task cannot join the CPU set " + cpuset_join + ". errno=" + std::to_string(e) + " [" +
                           std::strerror(e) + "]\n");
    }
    if (fd >= 0) ::close(fd);
  }
  // Comes last, so a task that could not be bound or could not join its CPU set never reaches the
  // job manager's set-up.
  return StarterProcess::initialize();
}

const std::string& StarterProcess::name() {
  if (_name.empty()) {
    int t = static_cast<int>(_type);
    _name = (t >= 0 && t <= SSHD) ? kNames[t] : "";
  }
  return _name;
}

int StarterProcess::setpenv(const std::vector<std::string>& env, const std::vector<std::string>& argv) {
  return setpenv(env, argv, -1, nullptr);
}

int StarterProcess::setpenv(const std::vector<std::string>& env, const std::vector<std::string>& argv, int nfds,
                            const int* fds) {
  if (argv.empty()) {
    errno = EINVAL;
    return -1;
  }
  // Called for its effect: _name is filled before the fork, as command is below, so exec_failure
  // finds both ready in the child.
  name();
  command.clear();
  for (const std::string& a : argv) command += a + " ";
  // Close-on-exec keeps the started program from holding the write end. The parent closes its own
  // copy after the spawn, so the reader meets the end of the file once the child is gone.
  if (pipe2(failure_pipe, O_CLOEXEC) != 0) return -1;
  std::vector<char*> av, ev;
  // The pointers borrow the strings' own buffers, so env and argv must stay unchanged until
  // spawnve returns.
  for (const std::string& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  for (const std::string& e : env) ev.push_back(const_cast<char*>(e.c_str()));
  ev.push_back(nullptr);
  // The child starts as root so that it can take the user's identity for
  // good; the starter itself keeps its identity.
  int rc = spawnve(nullptr, nfds, fds, argv[0].c_str(), av.data(), ev.data());
  ::close(failure_pipe[1]);
  failure_pipe[1] = -1;
  if (rc < 0) {
    int e = errno;
    ::close(failure_pipe[0]);
    failure_pipe[0] = -1;
    errno = e;
    return -1;
  }
  return 0;
}

void StarterProcess::reportStartupFailure(const std::string& msg) {
  // First to the starter's socket (StartupFailure, 87), within an alarm;
  // when that cannot be done the start-up pipe carries the message.
  Starter* st = Starter::theStarter;
  std::string path = st ? (_type == PROLOG ? st->startd_unix_path : st->child_unix_path) : std::string();
  if (!path.empty()) {
    g_failure_fd = failure_pipe[1];
    // The alarm's copy is cut to the buffer: of a 20000-byte message the handler would write the
    // first 16384, while the loop below sends all of it.
    g_failure_len = msg.size() < sizeof g_failure_text ? msg.size() : sizeof g_failure_text;
    std::memcpy(g_failure_text, msg.data(), g_failure_len);
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = onFailureAlarm;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, nullptr);
    alarm(kFailureReportSeconds);
    if (StartupFailureOutboundTransaction::deliver(path, msg)) _exit(255);
    // Stops the handler before the pipe is written here; otherwise the message could go into it
    // twice.
    alarm(0);
  }
  if (failure_pipe[1] >= 0) {
    const char* p = msg.data();
    size_t left = msg.size();
    while (left > 0) {
      ssize_t n = ::write(failure_pipe[1], p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  _exit(Process::INIT_FAILURE_EXIT);
}

int StarterProcess::pwd_check(const std::vector<std::string>& env, const std::string& cmd, std::string& msg) {
  // The loop overwrites the pointer, so the last entry wins: with PWD=/a and then PWD=/b, /b is
  // checked. An environment without PWD passes.
  const std::string* pwd = nullptr;
  for (const std::string& e : env)
    if (e.rfind("PWD=", 0) == 0) pwd = &e;
  if (!pwd) return 0;
  std::string dir = pwd->substr(4);
  int e = 0;
  // Only a failing stat is tried again, three times in all; a path that is no directory or may not
  // be searched ends the loop at once.
  for (int i = 0; i < 3; ++i) {
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        e = ENOTDIR;
        break;
      }
      if (::access(dir.c_str(), X_OK) == 0) return 0;
      e = errno;
      break;
    }
    e = errno;
  }
  char buf[8192];
  std::snprintf(buf, sizeof buf,
                "stat check of directory \"%s\" when setting up the execution environment for command \"%s\" "
                "returned errno=%ld [%s]\n",
                dir.c_str(), cmd.c_str(), long(e), errText(e).c_str());
  msg = buf;
  return 1;
}

void StarterProcess::exec_failure(const std::string& cmd, const std::string& extra) {
  // Saved first, since the calls below may change errno and the message must show why the exec
  // failed.
  int e = errno;
  if (_type == CHECK_PRIV) _exit(4);
  char buf[8192];
  std::snprintf(buf, sizeof buf, "%s: Cannot exec process for %s. errno=%ld [%s]\nFailing command: %s\n",
                dprintf_command(), name().c_str(), long(e), errText(e).c_str(), cmd.c_str());
  std::string msg = buf;
  msg += extra;
  // The first word of the command: is it there at all?
  size_t b = cmd.find_first_not_of(' ');
  std::string first = b == std::string::npos ? "" : cmd.substr(b, cmd.find(' ', b) - b);
  struct stat st;
  if (!first.empty() && ::stat(first.c_str(), &st) != 0) {
    int se = errno;
    std::snprintf(buf, sizeof buf, "stat check of command \"%s\" returned errno=%ld [%s]\n", first.c_str(),
                  long(se), errText(se).c_str());
    msg += buf;
  }
  reportStartupFailure(msg);
}

int StarterProcess::initialize() {
  // A child of the starter: its own process group (tasks set it again).
  if (job_mgr) job_mgr->initializeChild(this);
  return 0;
}

void StarterProcess::exec_failure() { exec_failure(command, job_mgr ? job_mgr->childPwdMessage() : ""); }

void StarterProcess::collectStartupMessage() {
  // The child has ended: anything it reported before is in the pipe.  The
  // reaper reads it; the job manager reads the message under the dispatch
  // lock, so it is stored under that lock.
  std::string reported;
  if (failure_pipe[0] >= 0) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(failure_pipe[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // Goes on reading past the limit but drops the text, so the pipe is drained. The last chunk
      // may overshoot: 65535 bytes plus 4096 make 69631 at most.
      if (reported.size() < 65536) reported.append(buf, static_cast<size_t>(n));
    }
    ::close(failure_pipe[0]);
    failure_pipe[0] = -1;
  }
  Starter* st = Starter::theStarter;
  // Stays an empty lock when there is no Starter, and the message is then stored without one.
  std::unique_lock<DispatchLock> g;
  if (st) g = std::unique_lock<DispatchLock>(st->dispatch_lock);
  if (startup_message.size() < 65536) startup_message += reported;
  // Taken from the whole message, so text that was there before this read marks the start-up as
  // failed too.
  startup_failed = !startup_message.empty();
}

void StarterProcess::terminated() {
  // Must come before childEnded, so that the message is in place when the job manager handles the
  // end. It takes and releases the dispatch lock itself, hence the second lock below.
  collectStartupMessage();
  Starter* st = Starter::theStarter;
  if (!st || !job_mgr) return;
  std::lock_guard<DispatchLock> g(st->dispatch_lock);
  job_mgr->childEnded(this);
}

std::string StarterProcess::trackingGroup() {
  Starter* st = Starter::theStarter;
  if (!st || st->vn_freezer_dir.empty()) return "";
  return st->vn_freezer_dir + "/" + st->startd_pid + "/" + st->starter_pid;
}

void StarterProcess::process_tracking_resume_for_sig() {
  const std::string group = trackingGroup();
  if (group.empty()) return;
  const std::string file = group + "/freezer.state";
  NetProcess::setEuid(0);
  int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    // Kept before the identity is switched back, which may change errno.
    int e = errno;
    NetProcess::unsetEuid();
    // A step without a group (a checkpointable one) has nothing to thaw.
    if (e != ENOENT)
      dprintfx(D_ALWAYS, "%s: Failed to open %s, errno=%d [%s]\n", dprintf_command(), file.c_str(), e,
               std::strerror(e));
    return;
  }
  static const char kThawed[] = "THAWED\n";
  ssize_t w = ::write(fd, kThawed, sizeof kThawed - 1);
  int e = errno;
  int rc = ::close(fd);
  NetProcess::unsetEuid();
  if (w != static_cast<ssize_t>(sizeof kThawed - 1) || rc != 0)
    dprintfx(D_ALWAYS, "%s: Can not write THAWED to file %s, rc = %d, errno=%d [%s]\n", dprintf_command(),
             file.c_str(), int(w), e, std::strerror(e));
  dprintfx(D_FULLDEBUG, "%s: write THAWED to file %s, return code %d\n", dprintf_command(), file.c_str(), int(w));
}

std::vector<int> StarterProcess::trackedPids() {
  std::vector<int> out;
  const std::string group = trackingGroup();
  if (group.empty()) return out;
  const std::string file = group + "/cgroup.procs";
  NetProcess::setEuid(0);
  // Root is needed for the open alone; reading goes on under the former identity.
  FILE* f = std::fopen(file.c_str(), "re");
  NetProcess::unsetEuid();
  if (!f) return out;
  const int self = static_cast<int>(::getpid());
  long v = 0;
  // Leaves out the starter itself and values up to 1, since a caller may signal what it gets here
  // and kill treats 0 and negative numbers as groups.
  while (out.size() < 65536 && std::fscanf(f, "%ld", &v) == 1)
    if (v > 1 && v <= 0x7fffffff && v != self) out.push_back(static_cast<int>(v));
  std::fclose(f);
  return out;
}

int StarterProcess::signalProcess(int sig) {
  // Without a child there is nothing to signal, and kill with 0 or a negative pid would reach
  // whole groups.
  if (pid <= 0) return -1;
  process_tracking_resume_for_sig();
  NetProcess::setEuid(0);
  // A stopped process would not act on most signals until continued. The result returned is that
  // of the requested signal, not of this one.
  if (sig != SIGCONT) ::kill(pid, SIGCONT);
  int rc = ::kill(pid, sig);
  NetProcess::unsetEuid();
  return rc;
}

int StarterProcess::signalProcessGroup(int sig) {
  if (pid <= 0) return -1;
  process_tracking_resume_for_sig();
  // The group is signalled only when the child leads it. Otherwise, also when getpgid fails, -pid
  // would not name the child's group, so the child alone gets the signal.
  if (getpgid(pid) != pid) return signalProcess(sig);
  NetProcess::setEuid(0);
  if (sig != SIGCONT) ::kill(-pid, SIGCONT);
  int rc = ::kill(-pid, sig);
  NetProcess::unsetEuid();
  return rc;
}

}  // namespace starter
