// The MPICH manager's decisions: the answer to a launcher's task request,
// how the master counts a task's end by its wait status, and which
// manager pid the launcher may name; the step's SSH daemon: its port, pid
// file and argument list.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "starter/MpichMgr.h"

using starter::JobMgr;
using starter::MpichMgr;

extern char** environ;

TEST(MpichMgr, TaskRequestAnswers) {
  struct Case {
    bool terminated, preempted, ready;
    int answer;
  } cases[] = {
      {false, false, true, MpichMgr::MPICH_STARTED},
      {false, false, false, MpichMgr::MPICH_NONE_READY},
      {true, false, true, MpichMgr::MPICH_TERMINATED},
      {true, true, false, MpichMgr::MPICH_TERMINATED},
      // A preempted step drops the request unanswered.
      {false, true, true, MpichMgr::MPICH_DROPPED},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MpichMgr::requestAnswer(c.terminated, c.preempted, c.ready), c.answer)
        << c.terminated << c.preempted << c.ready;
  EXPECT_EQ(MpichMgr::MPICH_NONE_READY, -7);
  EXPECT_EQ(MpichMgr::MPICH_TERMINATED, -9);
}

TEST(MpichMgr, TaskEndsBySignal) {
  struct Case {
    unsigned status;
    int soft_limit;
    bool counted;
    const char* message;
  } cases[] = {
      {0, 0, true, ""},
      {3 << 8, 0, true, ""},  // an exit code is a normal end
      {SIGXCPU, 0, true, ""},
      {SIGXCPU, 1, false, "starter: The Task, 4, on node (n2) is terminated due to Limits exceeded.\n"},
      {SIGXFSZ, 1, true, ""},
      {SIGSEGV, 0, false, "starter: The Task, 4,  on node (n2) is terminated with a signal 11.\n"},
      {SIGSEGV | 128, 0, false, "starter: The Task, 4,  on node (n2) core dumped.\n"},
      {SIGKILL, 1, false, "starter: The Task, 4,  on node (n2) is terminated with a signal 9.\n"},
  };
  for (const Case& c : cases) {
    MpichMgr::TaskEnd e = MpichMgr::taskEnd("starter", 4, c.status, "n2", c.soft_limit);
    EXPECT_EQ(e.counted, c.counted) << c.status << " " << c.soft_limit;
    EXPECT_EQ(e.message, c.message) << c.status << " " << c.soft_limit;
  }
}

// Only a descendant of the starter may be signalled as the manager.
TEST(MpichMgr, ManagerPidMustBeADescendant) {
  pid_t child = -1;
  char sleep[] = "/bin/sleep", seconds[] = "30";
  char* argv[] = {sleep, seconds, nullptr};
  ASSERT_EQ(posix_spawn(&child, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
  EXPECT_TRUE(MpichMgr::descendantOf(child, getpid()));
  EXPECT_FALSE(MpichMgr::descendantOf(getpid(), getpid()));
  EXPECT_FALSE(MpichMgr::descendantOf(getppid(), getpid()));
  EXPECT_FALSE(MpichMgr::descendantOf(1, getpid()));
  EXPECT_FALSE(MpichMgr::descendantOf(0, getpid()));
  EXPECT_FALSE(MpichMgr::descendantOf(-5, getpid()));
  EXPECT_FALSE(MpichMgr::descendantOf(999999999, getpid()));
  kill(child, SIGKILL);
  int st = 0;
  waitpid(child, &st, 0);
}

// A pid of the step's freezer group counts as the step's even when it is
// no descendant of the starter (a process that left its session); any
// other pid that is not a descendant does not.
TEST(MpichMgr, ManagerPidInTheStepsFreezerGroup) {
  const int outside = int(getppid());
  struct Case {
    int pid;
    std::vector<int> tracked;
    bool taken;
  } cases[] = {
      {outside, {}, false},
      {outside, {outside}, true},
      {outside, {12, outside, 40}, true},
      {outside, {12, 40}, false},
      {1, {1}, false},
      {0, {0}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MpichMgr::stepProcess(c.pid, int(getpid()), c.tracked), c.taken) << c.pid << " " << c.tracked.size();
}

TEST(MpichMgr, SshDaemonPortIsTheFirstFreeConfiguredOne) {
  struct Case {
    std::vector<std::string> ports;
    std::set<int> in_use;
    int port;
  } cases[] = {
      {{"2022", "2023"}, {}, 2022},
      {{"2022", "2023"}, {2022}, 2023},
      {{"2022", "2023"}, {2022, 2023}, -8},
      {{}, {}, -8},
      // Words that are no port are passed over.
      {{"ssh", "0", "70000", "-5", "22x", "", "2024"}, {}, 2024},
  };
  for (const Case& c : cases) {
    std::vector<int> asked;
    int got = JobMgr::firstFreePort(c.ports, [&](int port) {
      asked.push_back(port);
      return c.in_use.count(port) ? 1 : 0;
    });
    EXPECT_EQ(got, c.port) << c.ports.size();
    for (int a : asked) EXPECT_TRUE(a >= 1 && a <= 65535) << a;
  }
}

TEST(MpichMgr, SshDaemonPidFileAndArguments) {
  struct Case {
    const char* step_id;
    const char* pid_file;
  } cases[] = {
      {"n1.example.12.0", "/var/run/sshd.Varn.n1.example.12.0.pid"},
      {"host_a-b.3.1", "/var/run/sshd.Varn.host_a-b.3.1.pid"},
      {"", ""},
      {"..", ""},
      {".hidden", ""},
      {"a/../../etc/x", ""},
      {"a b", ""},
      {"a;rm -rf /", ""},
      {"a\nb", ""},
      {"-oProxyCommand=x", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(JobMgr::sshdPidFile(c.step_id), c.pid_file) << c.step_id;
  EXPECT_EQ(JobMgr::sshdPidFile(std::string(300, 'a')), "");
  // An argument list, no shell, the owner alone let in; only PATH in the
  // environment.
  EXPECT_EQ(JobMgr::sshdArguments(2023, "/var/run/sshd.Varn.s.pid", "varnuser1"),
            (std::vector<std::string>{"/usr/sbin/sshd", "-p", "2023", "-o", "PidFile=/var/run/sshd.Varn.s.pid", "-o",
                                      "AllowUsers=varnuser1", "-D"}));
  for (const char* user : {"", "*", "a,b", "a b", "u@host", "-oX", "r?ot"})
    EXPECT_TRUE(JobMgr::sshdArguments(2023, "/p", user).empty()) << user;
  EXPECT_EQ(JobMgr::sshdEnvironment(), (std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}));
}
