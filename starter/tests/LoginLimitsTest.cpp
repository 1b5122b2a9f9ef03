// The owner's login limits: which lines of the login configuration name
// the owner and which one wins, their units, and a task of a real step
// starting from them.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "starter/LoginLimits.h"
#include "tests/harness/Harness.h"

using starter::LoginLimits;

namespace {

const std::vector<std::string> kGroups = {"staff", "users"};

TEST(LoginLimits, EachLineNamesItsDomainTypeItemAndValue) {
  struct Case {
    const char* line;
    bool taken;
    int rank, resource;
    bool soft, hard;
    rlim_t value;
  } cases[] = {
      {"alice hard nofile 512", true, 3, RLIMIT_NOFILE, false, true, 512},
      {"@staff soft core 4", true, 2, RLIMIT_CORE, true, false, 4096},
      {"* - cpu 2   # two minutes", true, 1, RLIMIT_CPU, true, true, 120},
      {"alice - stack unlimited", true, 3, RLIMIT_STACK, true, true, RLIM_INFINITY},
      {"alice - as 99999999999999999", true, 3, RLIMIT_AS, true, true, RLIM_INFINITY},
      {"bob hard nofile 512", false, 0, 0, false, false, 0},
      {"@wheel hard nofile 512", false, 0, 0, false, false, 0},
      {"# alice hard nofile 512", false, 0, 0, false, false, 0},
      {"alice hard maxlogins 2", false, 0, 0, false, false, 0},
      {"alice both nofile 512", false, 0, 0, false, false, 0},
      {"alice hard nofile 5x", false, 0, 0, false, false, 0},
      {"alice hard nofile 512 extra", false, 0, 0, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    LoginLimits::Limit l;
    int rank = 0;
    ASSERT_EQ(LoginLimits::parseLine(c.line, "alice", kGroups, l, rank), c.taken);
    if (!c.taken) continue;
    EXPECT_EQ(rank, c.rank);
    EXPECT_EQ(l.resource, c.resource);
    EXPECT_EQ(l.soft, c.soft);
    EXPECT_EQ(l.hard, c.hard);
    EXPECT_EQ(l.value, c.value);
  }
}

// The user's line wins over a group's, a group's over everyone's whatever
// their order; of one rank the later line wins; limits.d comes after
// limits.conf, in name order.
TEST(LoginLimits, TheMostSpecificAndThenTheLastLineWins) {
  harness::TempDir dir;
  std::filesystem::create_directories(dir.path() + "/limits.d");
  std::ofstream(dir.path() + "/limits.conf") << "alice hard nofile 100\n@staff hard nofile 200\n* - nproc 10\n";
  std::ofstream(dir.path() + "/limits.d/20-b.conf") << "* hard nofile 300\n@users - nproc 30\n";
  std::ofstream(dir.path() + "/limits.d/10-a.conf") << "@staff - nproc 20\nalice soft nofile 50\n";
  std::ofstream(dir.path() + "/limits.d/notes.txt") << "alice hard nofile 1\n";
  LoginLimits ll;
  ASSERT_TRUE(ll.read("alice", kGroups, dir.path()));
  auto find = [&](int resource, bool soft) -> rlim_t {
    for (const LoginLimits::Limit& l : ll.limits())
      if (l.resource == resource && l.soft == soft) return l.value;
    return 0;
  };
  EXPECT_EQ(find(RLIMIT_NOFILE, false), 100u);
  EXPECT_EQ(find(RLIMIT_NOFILE, true), 50u);
  EXPECT_EQ(find(RLIMIT_NPROC, false), 30u);
  EXPECT_EQ(find(RLIMIT_NPROC, true), 30u);
  EXPECT_EQ(ll.limits().size(), 4u);
  LoginLimits none;
  EXPECT_FALSE(none.read("alice", kGroups, dir.path() + "/missing"));
  EXPECT_TRUE(none.limits().empty());
}

// Applied in a child: the values are there, a soft one above the hard one
// comes down to it.
TEST(LoginLimits, AChildStartsFromThem) {
  harness::TempDir dir;
  std::ofstream(dir.path() + "/limits.conf") << "alice hard locks 4321\nalice soft locks 9999\nalice - core 8\n";
  LoginLimits ll;
  ASSERT_TRUE(ll.read("alice", kGroups, dir.path()));
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  pid_t pid = fork();
  if (pid == 0) {
    ll.apply();
    struct rlimit locks, core;
    getrlimit(RLIMIT_LOCKS, &locks);
    getrlimit(RLIMIT_CORE, &core);
    unsigned long long v[4] = {locks.rlim_cur, locks.rlim_max, core.rlim_cur, core.rlim_max};
    (void)!write(pipefd[1], v, sizeof v);
    _exit(0);
  }
  close(pipefd[1]);
  unsigned long long v[4] = {};
  ASSERT_EQ(read(pipefd[0], v, sizeof v), static_cast<ssize_t>(sizeof v));
  close(pipefd[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_EQ(v[0], 4321u);
  EXPECT_EQ(v[1], 4321u);
  EXPECT_EQ(v[2], 8192u);
  EXPECT_EQ(v[3], 8192u);
}

}  // namespace
