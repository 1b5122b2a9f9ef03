// The MPICH manager's decisions: the answer to a launcher's task request,
// how the master counts a task's end by its wait status, and which
// manager pid the launcher may name.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "starter/MpichMgr.h"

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
