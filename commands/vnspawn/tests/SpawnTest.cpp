// vnspawn's names, how it finds the host among a remote shell's options,
// the command text it builds, its no-op and its messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/vnspawn/Spawn.h"

using namespace vnspawn;

TEST(Spawn, NamesGiveTheMode) {
  EXPECT_EQ(modeOf("/usr/bin/vnspawn"), RUN);
  EXPECT_EQ(modeOf("vnspawn.stdio"), STDIO);
  EXPECT_EQ(modeOf("./vnspawn.sshd"), SSHD);
  EXPECT_EQ(modeOf("rsh"), BAD_NAME);
  EXPECT_EQ(modeOf("vnspawn.other"), BAD_NAME);
}

TEST(Spawn, HostAndCommandFromTheOptions) {
  struct Case {
    std::vector<std::string> args;
    bool no_host, wrong;
    const char* host;
    const char* command;
  } cases[] = {
      {{"-l", "ann", "-n", "node2", "a.out", "x"}, false, false, "node2", "a.out x "},
      {{"node2", "a.out"}, false, false, "node2", "a.out "},
      {{"-n", "node2"}, false, false, "node2", ""},
      {{"-q", "-x", "node3", "ls", "-l"}, false, false, "node3", "ls -l "},
      // The command's own options stay the command's.
      {{"node3", "-n", "ls"}, false, false, "node3", "ls "},
      {{"-l", "ann", "-n", "-q", "node2", "id"}, true, false, "", ""},
      {{"-n", "-q"}, true, false, "", ""},
      {{"node2", "-z", "id"}, false, true, "node2", ""},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    Line l = findHost(c.args);
    EXPECT_EQ(l.no_host, c.no_host) << shown;
    if (c.no_host) continue;
    EXPECT_EQ(l.host, c.host) << shown;
    Parsed p = parseRest(l.rest);
    EXPECT_EQ(p.wrong, c.wrong) << shown;
    if (!c.wrong) {
      EXPECT_EQ(p.command, c.command) << shown;
    }
  }
}

TEST(Spawn, OnlyAFirstWordKillIsTheNoOp) {
  EXPECT_TRUE(isKill("kill "));
  EXPECT_TRUE(isKill("kill -9 4242 "));
  EXPECT_FALSE(isKill("skill "));
  EXPECT_FALSE(isKill("killall x "));
  EXPECT_FALSE(isKill("./a.out --kill "));
  EXPECT_FALSE(isKill(""));
}

TEST(Spawn, Messages) {
  struct Case {
    int code;
    const char* text;
  } cases[] = {
      {-2, "vnspawn: 6381-942 A communication error occurred while trying to connect to Varn_startd on n2.\n"},
      {-7, "vnspawn: 6381-943 All tasks have already started on n2.\n"},
      {-8, "vnspawn: 6381-944 The step to start was not found on n2.\n"},
      {-9, "vnspawn: 6381-945 The step running on n2 has already terminated.\n"},
      {-14, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(spawnMessage("vnspawn", c.code, "n2"), c.text) << c.code;
}
