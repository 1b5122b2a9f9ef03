// Process: child start-up on both sides of the fork.
#include "lib/process/Process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "lib/process/ProcessMgr.h"

// Prepares a child in the parent, starts it through ProcessMgr and finishes its set-up between
// fork and exec. The spawn and open variants meet in start(), which either lets ProcessMgr spawn
// the program directly or forks and runs childSide() up to execIt(). mtx_ guards the state shared
// with the reaper: start() claims the object, and ProcessMgr::post() marks the end and wakes
// wait(). An object runs one child at a time and can be started again once that one has ended.
extern char** environ;

namespace {

// Writes a fixed text and a number to standard error without allocating
// (the child of a threaded program may not use the heap or stdio).
void childSay(const char* what, int err) {
  char buf[256];
  size_t n = 0;
  auto put = [&](const char* s) {
    while (*s && n < sizeof buf - 1) buf[n++] = *s++;
  };
  put("Process: ");
  put(what);
  put(", errno = ");
  char num[16];
  int k = 0;
  unsigned v = static_cast<unsigned>(err < 0 ? -err : err);
  // The digits come out last first and are copied back in reverse: 13 is stored as '3', '1' and
  // printed as 13. The do loop makes 0 print as one digit.
  do {
    num[k++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v && k < 15);
  while (k && n < sizeof buf - 2) buf[n++] = num[--k];
  put("\n");
  ssize_t ignored = ::write(2, buf, n);
  (void)ignored;
}

// Marks the descriptors instead of closing them, so they still work in initialize() and go away
// only when exec succeeds. The loop below runs when the system call is missing or fails.
void markCloexecFrom(int first) {
#ifdef SYS_close_range
  if (syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 4 /* CLOSE_RANGE_CLOEXEC */) == 0) return;
#endif
  long max = sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536) max = 65536;
  for (int fd = first; fd < max; ++fd) {
    int fl = fcntl(fd, F_GETFD);
    if (fl >= 0) fcntl(fd, F_SETFD, fl | FD_CLOEXEC);
  }
}

}  // namespace

Process::Process() { ProcessMgr::instance().init(); }

Process::~Process() { stopDelivery(); }

// forget() must come first: reap() sets delivering_ while it holds the table lock, so afterwards
// either the child is out of the table and no delivery will start, or delivering_ is already true
// and the wait sees it. Must not run inside terminated(), since delivering_ stays true until that
// call returns.
void Process::stopDelivery() {
  ProcessMgr::instance().forget(this);
  std::unique_lock<std::mutex> g(mtx_);
  cv_.wait(g, [this] { return !delivering_; });
}

int Process::execIt() {
  std::vector<char*>& v = argv_ptrs_;
  ::execv(path.c_str(), v.data());
  return -1;
}

void Process::keepBlocked(int sig) { kept_blocked_.push_back(sig); }

void Process::setCredential(const ProcessIdentity& c) {
  credential_ = c;
  has_credential_ = true;
}

int Process::spawnv(Event* event, int nfds, const int* fds, const char* p, char* const* argv) {
  std::vector<std::string> a;
  for (int i = 0; argv && argv[i]; ++i) a.emplace_back(argv[i]);
  return start(event, nfds, fds, p ? p : "", a, nullptr, nullptr);
}

int Process::spawnve(Event* event, int nfds, const int* fds, const char* p, char* const* argv, char* const* envp) {
  std::vector<std::string> a, e;
  for (int i = 0; argv && argv[i]; ++i) a.emplace_back(argv[i]);
  for (int i = 0; envp && envp[i]; ++i) e.emplace_back(envp[i]);
  return start(event, nfds, fds, p ? p : "", a, &e, nullptr);
}

int Process::spawnv(const char* p, char* const* argv) { return spawnv(nullptr, -1, nullptr, p, argv); }

int Process::spawnl(Event* event, int nfds, const int* fds, const char* p, const char* arg0, ...) {
  std::vector<std::string> a;
  va_list ap;
  va_start(ap, arg0);
  for (const char* s = arg0; s; s = va_arg(ap, const char*)) a.emplace_back(s);
  va_end(ap);
  return start(event, nfds, fds, p ? p : "", a, nullptr, nullptr);
}

int Process::spawn(Event* event, int nfds, const int* fds, const std::string& p, const std::vector<std::string>& argv) {
  return start(event, nfds, fds, p, argv, nullptr, nullptr);
}

int Process::open(Event* event, int fds[3], const char* p, char* const* argv) {
  std::vector<std::string> a;
  for (int i = 0; argv && argv[i]; ++i) a.emplace_back(argv[i]);
  return start(event, -1, nullptr, p ? p : "", a, nullptr, fds);
}

int Process::open(Event* event, int fds[3], const char* p, const char* cmdline) {
  return start(event, -1, nullptr, p ? p : "", splitWords(cmdline), nullptr, fds);
}

int Process::spawnShell(Event* event, int nfds, const int* fds, const char* command) {
  return start(event, nfds, fds, "/bin/sh", {"sh", "-c", command ? command : ""}, nullptr, nullptr);
}

int Process::start(Event* event, int nfds, const int* fds, const std::string& p, const std::vector<std::string>& argv,
                   const std::vector<std::string>* env, int pipes[3]) {
  {
    std::lock_guard<std::mutex> g(mtx_);
    // Checked and claimed under one lock, so of two concurrent starts one gets EBUSY. A start from
    // inside terminated() gets it too, because post() sets ended_ later.
    if (started_ && !ended_) {
      errno = EBUSY;
      return -1;
    }
    started_ = true;
    ended_ = false;
    // Stored before the child exists, since the reaper may deliver its end before start() returns.
    event_ = event;
  }
  path = p;
  args = argv;
  if (nfds > 0 && !fds) nfds = -1;
  // Everything the child needs is built here: the child allocates nothing.
  argv_ptrs_.clear();
  // The pointers go into the strings of args, so args must stay unchanged until exec; execv needs
  // the closing null.
  for (std::string& s : args) argv_ptrs_.push_back(s.data());
  argv_ptrs_.push_back(nullptr);
  std::vector<std::string> env_copy;
  std::vector<char*> envp;
  if (env) {
    env_copy = *env;
    for (std::string& s : env_copy) envp.push_back(s.data());
    envp.push_back(nullptr);
  }
  int child_fds[3] = {-1, -1, -1};
  int parent_fds[3] = {-1, -1, -1};
  // nfds = 0 does not qualify: it asks for /dev/null on 0 to 2, which childSide() has to arrange.
  if (spawn_without_copy_ && nfds < 0 && !pipes && !has_credential_) {
    pid_t pid = ProcessMgr::instance().spawn(this, path.c_str(), argv_ptrs_.data(), env ? envp.data() : environ,
                                             kept_blocked_);
    if (pid < 0) goto fail;
    return pid;
  }
  if (pipes) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0) goto fail;
    if (pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      goto fail;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      ::close(out[0]);
      ::close(out[1]);
      goto fail;
    }
    child_fds[0] = in[0];
    parent_fds[0] = in[1];
    child_fds[1] = out[1];
    parent_fds[1] = out[0];
    child_fds[2] = err[1];
    parent_fds[2] = err[0];
    nfds = 3;
    fds = child_fds;
  }
  {
    pid_t pid = ProcessMgr::instance().fork(this);
    if (pid == 0) childSide(nfds, fds, env ? envp.data() : environ);
    int saved = errno;
    // The parent must drop its copies of the child's ends: while it held the writing end of an
    // output pipe, reading that pipe would never reach the end.
    for (int fd : child_fds) {
      if (fd >= 0) ::close(fd);
    }
    if (pid < 0) {
      for (int fd : parent_fds) {
        if (fd >= 0) ::close(fd);
      }
      errno = saved;
      goto fail;
    }
    if (pipes) {
      for (int i = 0; i < 3; ++i) pipes[i] = parent_fds[i];
    }
    return pid;
  }
fail: {
  int saved = errno;
  std::lock_guard<std::mutex> g(mtx_);
  // Undoes the claim, so a later start is accepted and wait() answers -1 at once instead of
  // waiting for a child that does not exist.
  started_ = false;
  event_ = nullptr;
  errno = saved;
}
  return -1;
}

void Process::childSide(int nfds, const int* fds, char* const* envp) {
  // The program's own environment goes on as it is then, changes that
  // initialize() makes included (setenv may move `environ`).
  const bool own_environment = envp == environ;
  // Signals back to their defaults, none blocked (but those a daemon keeps).
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    signal(sig, SIG_DFL);
  }
  sigset_t mask;
  sigemptyset(&mask);
  for (int sig : kept_blocked_) sigaddset(&mask, sig);
  // The mask is replaced only after the handlers are gone, so a signal held back until here meets
  // the default action, not a handler inherited from the parent.
  sigprocmask(SIG_SETMASK, &mask, nullptr);

  if (nfds >= 0) {
    // Move the given descriptors out of the way first, then into place.
    int n = nfds < 3 ? 3 : nfds;
    int high[256];
    if (n > 256) n = 256;
    for (int i = 0; i < n; ++i) {
      int src = i < nfds ? fds[i] : -1;
      if (src < 0) {
        src = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (src < 0) {
          childSay("cannot open /dev/null", errno);
          _exit(INIT_FAILURE_EXIT);
        }
      }
      // Copies start at 256 and n is at most 256, so no copy lies among the targets. With fds =
      // {1, 0}, a direct dup2(1, 0) would overwrite descriptor 0 before it had been copied to 1.
      high[i] = fcntl(src, F_DUPFD_CLOEXEC, 256);
      if (high[i] < 0) {
        childSay("cannot arrange the descriptors", errno);
        _exit(INIT_FAILURE_EXIT);
      }
    }
    for (int i = 0; i < n; ++i) {
      // dup2 leaves close-on-exec off on the target, so 0 to n - 1 survive exec while the high
      // copies do not.
      if (dup2(high[i], i) < 0) {
        childSay("cannot arrange the descriptors", errno);
        _exit(INIT_FAILURE_EXIT);
      }
    }
    markCloexecFrom(n);
  } else {
    markCloexecFrom(3);
  }

  if (initialize() != 0) {
    init_failure();
    _exit(INIT_FAILURE_EXIT);
  }
  if (has_credential_) {
    int rc = credential_.setProcessCredentials();
    if (rc != ProcessIdentity::CRED_OK) {
      int e = errno;
      childSay(ProcessIdentity::errorMsg(rc), e);
      init_failure();
      _exit(INIT_FAILURE_EXIT);
    }
  }
  // execv in the base execIt() takes its environment from environ, so a list given by the caller
  // has to be installed here.
  if (!own_environment) environ = const_cast<char**>(envp);
  execIt();
  int e = errno;
  exec_failure();
  errno = e;
  _exit(EXEC_FAILURE_EXIT);
}

int Process::kill(int sig) { return ProcessMgr::instance().signal(this, sig); }

// Wakes only after post() has run terminated() and posted the Event, so an unlimited wait() inside
// terminated() would not end. Once the child has ended, further calls answer the stored status at
// once.
int Process::wait(int timeout_ms) {
  std::unique_lock<std::mutex> g(mtx_);
  if (!started_) return -1;
  if (timeout_ms < 0) {
    cv_.wait(g, [this] { return ended_; });
  } else if (!cv_.wait_for(g, std::chrono::milliseconds(timeout_ms), [this] { return ended_; })) {
    return -1;
  }
  return exit_status;
}

bool Process::ended() {
  std::lock_guard<std::mutex> g(mtx_);
  return ended_;
}

int Process::reap() { return ProcessMgr::instance().reap(); }

void Process::handle(int) { ProcessMgr::instance().reap(); }

// The deadline covers the whole call, not each read: with 1000 ms allowed and 300 spent, the next
// poll waits at most 700. A limit of 0 answers an empty string without reading. On a timeout or an
// error the text read so far is returned.
std::string Process::readAll(int fd, int timeout_ms) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  char buf[4096];
  for (;;) {
    int wait_ms = -1;
    if (timeout_ms >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      wait_ms = static_cast<int>(left.count());
    }
    struct pollfd pfd {fd, POLLIN, 0};
    int r = poll(&pfd, 1, wait_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::vector<std::string> Process::splitWords(const char* cmdline) {
  std::vector<std::string> words;
  if (!cmdline) return words;
  const char* p = cmdline;
  while (*p) {
    while (*p == ' ' || *p == '\t' || *p == '\n') ++p;
    // Without this check trailing blanks would add an empty word. Quotes are ordinary characters:
    // sh -c 'a b' gives the four words sh, -c, 'a and b'.
    if (!*p) break;
    const char* s = p;
    while (*p && *p != ' ' && *p != '\t' && *p != '\n') ++p;
    words.emplace_back(s, p);
  }
  return words;
}
