// Child processes: exit status to waiters and the Event, pipes, descriptor
// hygiene, child-side hooks, signals, and reaping only our own children.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "lib/process/Process.h"

#include "lib/thread/Event.h"
#include "tests/harness/Harness.h"

namespace {

constexpr int kWait = 20000;  // bound on every wait, in milliseconds

struct ExitCase {
  std::vector<std::string> argv;
  bool shell;
  int code;
};

TEST(Process, ExitStatusReachesTheWaiter) {
  const ExitCase cases[] = {
      {{"/bin/true", "true"}, false, 0},
      {{"/bin/false", "false"}, false, 1},
      {{"exit 7"}, true, 7},
      {{"/nonexistent/program", "x"}, false, Process::EXEC_FAILURE_EXIT},
  };
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(c.argv[0]);
    Process p;
    int pid;
    if (c.shell) {
      pid = p.spawnShell(nullptr, -1, nullptr, c.argv[0].c_str());
    } else {
      std::vector<std::string> args(c.argv.begin() + 1, c.argv.end());
      pid = p.spawn(nullptr, -1, nullptr, c.argv[0], args);
    }
    ASSERT_GT(pid, 0);
    EXPECT_EQ(p.getpid(), pid);
    int st = p.wait(kWait);
    ASSERT_NE(st, -1) << "child did not end";
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), c.code);
    EXPECT_TRUE(p.ended());
    EXPECT_EQ(p.exit_status, st);
  }
}

TEST(Process, ExitStatusIsPostedOnTheEvent) {
  Event ev;
  Process p;
  ASSERT_GT(p.spawnl(&ev, -1, nullptr, "/bin/sh", "sh", "-c", "exit 3", nullptr), 0);
  int code = 0;
  ASSERT_EQ(ev.timed_wait(kWait, &code), 0);
  ASSERT_TRUE(WIFEXITED(code));
  EXPECT_EQ(WEXITSTATUS(code), 3);
}

// The usual owner pattern: wait on the event, then delete the process at
// once, while the reaper may still be finishing its delivery.
TEST(Process, DeletingRightAfterTheEventIsSafe) {
  for (int i = 0; i < 50; ++i) {
    auto* ev = new Event;
    auto* p = new Process;
    ASSERT_GT(p->spawnl(ev, -1, nullptr, "/bin/true", "true", nullptr), 0);
    int code = -1;
    ASSERT_EQ(ev->timed_wait(kWait, &code), 0);
    EXPECT_EQ(code, 0);
    delete p;
    delete ev;
  }
}

// Records, on the child's standard error, which hooks ran.
class HookedProcess : public Process {
 public:
  explicit HookedProcess(int init_rc) : init_rc_(init_rc) {}
  ~HookedProcess() override { stopDelivery(); }
  int initialize() override {
    say("initialize\n");
    return init_rc_;
  }
  void init_failure() override { say("init_failure\n"); }
  void exec_failure() override { say("exec_failure\n"); }
  void terminated() override { terminated_calls++; }
  int terminated_calls = 0;

 private:
  static void say(const char* s) {
    ssize_t n = write(2, s, strlen(s));
    (void)n;
  }
  int init_rc_;
};

TEST(Process, ChildHooksRunInOrder) {
  struct HookCase {
    int init_rc;
    const char* path;
    const char* stderr_text;
    int code;
  } cases[] = {
      {0, "/bin/true", "initialize\n", 0},
      {1, "/bin/true", "initialize\ninit_failure\n", Process::INIT_FAILURE_EXIT},
      {0, "/nonexistent/x", "initialize\nexec_failure\n", Process::EXEC_FAILURE_EXIT},
  };
  for (const HookCase& c : cases) {
    SCOPED_TRACE(c.path);
    HookedProcess p(c.init_rc);
    int fds[3];
    char* argv[] = {const_cast<char*>("x"), nullptr};
    ASSERT_GT(p.open(nullptr, fds, c.path, argv), 0);
    close(fds[0]);
    std::string err = Process::readAll(fds[2], kWait);
    close(fds[1]);
    close(fds[2]);
    int st = p.wait(kWait);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), c.code);
    EXPECT_EQ(err, c.stderr_text);
    EXPECT_EQ(p.terminated_calls, 1);
  }
}

TEST(Process, OpenGivesThreePipes) {
  Process p;
  int fds[3];
  ASSERT_GT(p.open(nullptr, fds, "/bin/sh", "sh -c cat;echo${IFS}oops>&2"), 0);
  for (int fd : fds) EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  const char msg[] = "through the pipe\n";
  ASSERT_EQ(write(fds[0], msg, sizeof msg - 1), static_cast<ssize_t>(sizeof msg - 1));
  close(fds[0]);
  EXPECT_EQ(Process::readAll(fds[1], kWait), msg);
  EXPECT_EQ(Process::readAll(fds[2], kWait), "oops\n");
  close(fds[1]);
  close(fds[2]);
  int st = p.wait(kWait);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

// What initialize() puts into the environment reaches the program, even
// when setenv has to move the environment to make room.
class EnvironmentProcess : public Process {
 public:
  ~EnvironmentProcess() override { stopDelivery(); }
  int initialize() override {
    for (int i = 0; i < 64; ++i) setenv(("VARN_TEST_FILLER_" + std::to_string(i)).c_str(), "x", 1);
    return setenv("VARN_TEST_FROM_INITIALIZE", "yes", 1);
  }
};

TEST(Process, EnvironmentSetByInitializeReachesTheProgram) {
  EnvironmentProcess p;
  int fds[3];
  ASSERT_GT(p.open(nullptr, fds, "/usr/bin/env", "env"), 0);
  close(fds[0]);
  std::string out = Process::readAll(fds[1], kWait);
  close(fds[1]);
  close(fds[2]);
  p.wait(kWait);
  EXPECT_NE(out.find("VARN_TEST_FROM_INITIALIZE=yes"), std::string::npos);
  EXPECT_EQ(getenv("VARN_TEST_FROM_INITIALIZE"), nullptr);
}

TEST(Process, CommandLineWordsAreArgumentsNotShell) {
  // A shell would expand the variable and run the second command.
  Process p;
  int fds[3];
  ASSERT_GT(p.open(nullptr, fds, "/bin/echo", "echo $HOME ;touch /tmp/varn-should-not-exist"), 0);
  close(fds[0]);
  EXPECT_EQ(Process::readAll(fds[1], kWait), "$HOME ;touch /tmp/varn-should-not-exist\n");
  close(fds[1]);
  close(fds[2]);
  p.wait(kWait);
  EXPECT_NE(access("/tmp/varn-should-not-exist", F_OK), 0);
  EXPECT_EQ(Process::splitWords("  a\tb  c "), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(Process, ChildGetsOnlyTheDescriptorsItIsGiven) {
  int leak[2];
  ASSERT_EQ(pipe(leak), 0);  // not close-on-exec, on purpose
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  Process p;
  int fds[2] = {-1, out[1]};  // stdin /dev/null, stdout our pipe, stderr /dev/null
  ASSERT_GT(p.spawnl(nullptr, 2, fds, "/bin/sh", "sh", "-c", "ls /proc/self/fd; cat", nullptr), 0);
  close(out[1]);
  std::string listing = Process::readAll(out[0], kWait);
  close(out[0]);
  int st = p.wait(kWait);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);  // cat read /dev/null, not a terminal or our stdin
  std::vector<std::string> open = Process::splitWords(listing.c_str());
  for (const std::string& fd : open) {
    EXPECT_NE(fd, std::to_string(leak[0]));
    EXPECT_NE(fd, std::to_string(leak[1]));
  }
  EXPECT_LE(open.size(), 4u) << listing;  // 0, 1, 2 and ls's own directory
  close(leak[0]);
  close(leak[1]);
}

TEST(Process, EnvironmentIsTheOneGiven) {
  Process p;
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  int fds[2] = {-1, out[1]};
  char* argv[] = {const_cast<char*>("env"), nullptr};
  char* envp[] = {const_cast<char*>("VARN_STEP_ID=host.1.0"), nullptr};
  ASSERT_GT(p.spawnve(nullptr, 2, fds, "/usr/bin/env", argv, envp), 0);
  close(out[1]);
  EXPECT_EQ(Process::readAll(out[0], kWait), "VARN_STEP_ID=host.1.0\n");
  close(out[0]);
  p.wait(kWait);
}

// Started without a copy of this program (as the node daemon starts its
// starters): the environment given, and nothing else, reaches the program,
// with the kept signals blocked and no descriptor past 2 open.
TEST(Process, WithoutACopyTheProgramGetsTheGivenEnvironmentAndMask) {
  harness::TempDir dir;
  const int leak = 100;  // open, not close-on-exec
  ASSERT_EQ(::dup2(0, leak), leak);
  auto run = [&](std::vector<const char*> args) {
    Process p;
    p.spawnWithoutCopy(true);
    for (int sig : {SIGHUP, SIGTERM}) p.keepBlocked(sig);
    std::vector<char*> argv;
    for (const char* a : args) argv.push_back(const_cast<char*>(a));
    argv.push_back(nullptr);
    char* envp[] = {const_cast<char*>("MP_CHECKPOINT=yes"), const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
    EXPECT_GT(p.spawnve(nullptr, -1, nullptr, argv[0], argv.data(), envp), 0);
    int st = p.wait(kWait);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  };
  const std::string env = dir.file("env"), status = dir.file("status");
  const std::string script = "env > " + env + "; ls /proc/self/fd >> " + env;
  run({"/bin/sh", "-c", script.c_str()});
  run({"/bin/cp", "/proc/self/status", status.c_str()});
  ::close(leak);
  const std::string text = harness::readFile(env);
  EXPECT_NE(text.find("MP_CHECKPOINT=yes\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("HOME="), std::string::npos) << text;  // only what was given
  EXPECT_EQ(text.find("\n" + std::to_string(leak) + "\n"), std::string::npos) << text;
  EXPECT_NE(harness::readFile(status).find("SigBlk:\t0000000000004001\n"), std::string::npos)
      << harness::readFile(status);
}

TEST(Process, KillSignalsOnlyARunningChild) {
  Process p;
  ASSERT_GT(p.spawnl(nullptr, -1, nullptr, "/bin/sleep", "sleep", "60", nullptr), 0);
  EXPECT_EQ(p.wait(50), -1);  // still running
  EXPECT_EQ(p.kill(SIGTERM), 0);
  int st = p.wait(kWait);
  ASSERT_TRUE(WIFSIGNALED(st));
  EXPECT_EQ(WTERMSIG(st), SIGTERM);
  errno = 0;
  EXPECT_EQ(p.kill(SIGTERM), -1);
  EXPECT_EQ(errno, ESRCH);
  Process never;
  EXPECT_EQ(never.kill(SIGTERM), -1);
  EXPECT_EQ(never.wait(0), -1);
}

TEST(Process, OtherChildrenOfTheProgramAreNotReaped) {
  pid_t own = fork();
  ASSERT_GE(own, 0);
  if (own == 0) _exit(42);
  Process p;
  ASSERT_GT(p.spawnl(nullptr, -1, nullptr, "/bin/true", "true", nullptr), 0);
  ASSERT_NE(p.wait(kWait), -1);
  Process::handle(SIGCHLD);  // an explicit reaping pass too
  int st = 0;
  ASSERT_EQ(waitpid(own, &st, 0), own);
  EXPECT_EQ(WEXITSTATUS(st), 42);
}

TEST(Process, ManyChildrenAtOnce) {
  const int n = 24;
  std::vector<std::unique_ptr<Process>> ps;
  for (int i = 0; i < n; ++i) {
    ps.push_back(std::make_unique<Process>());
    std::string cmd = "exit " + std::to_string(i);
    ASSERT_GT(ps.back()->spawnShell(nullptr, -1, nullptr, cmd.c_str()), 0);
  }
  for (int i = 0; i < n; ++i) {
    int st = ps[i]->wait(kWait);
    ASSERT_TRUE(WIFEXITED(st)) << i;
    EXPECT_EQ(WEXITSTATUS(st), i);
  }
}

TEST(Process, ARunningProcessCannotBeStartedTwice) {
  Process p;
  ASSERT_GT(p.spawnl(nullptr, -1, nullptr, "/bin/sleep", "sleep", "60", nullptr), 0);
  EXPECT_EQ(p.spawnl(nullptr, -1, nullptr, "/bin/true", "true", nullptr), -1);
  EXPECT_EQ(errno, EBUSY);
  p.kill(SIGKILL);
  ASSERT_NE(p.wait(kWait), -1);
  // Once ended it may run again.
  ASSERT_GT(p.spawnl(nullptr, -1, nullptr, "/bin/true", "true", nullptr), 0);
  EXPECT_EQ(p.wait(kWait), 0);
}

}  // namespace

// A child starts with nothing blocked, whatever this program blocks; a
// daemon child with the signals it is to keep blocked (SIGHUP for the
// master's daemons; a starter also SIGTSTP and the rest it takes on its
// signal thread), so a signal sent while it starts waits for it.
TEST(Process, ChildStartsWithOnlyTheMaskItIsGiven) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  struct Case {
    const char* name;
    std::vector<int> kept;
    bool hangup;  // through keepHangupBlocked
    const char* mask;
  };
  const Case cases[] = {
      {"plain", {}, false, "0000000000000000"},
      {"master's daemon", {}, true, "0000000000000001"},
      {"starter", {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGTSTP}, false, "0000000000084a07"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Process p;
    if (c.hangup) p.keepHangupBlocked();
    for (int sig : c.kept) p.keepBlocked(sig);
    int fds[3];
    ASSERT_GT(p.open(nullptr, fds, "/bin/grep", "grep ^SigBlk: /proc/self/status"), 0);
    close(fds[0]);
    std::string out = Process::readAll(fds[1], kWait);
    close(fds[1]);
    close(fds[2]);
    p.wait(kWait);
    EXPECT_EQ(out, std::string("SigBlk:\t") + c.mask + "\n");
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}
