// The run proxy's command line, the texts it hands the owner's shell, the
// step ids it accepts and its retries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/vnrunproxy/RunProxy.h"

using namespace runproxy;

namespace {

// argc leaves out the closing null pointer, as it does for main. The pointers lead into words,
// which ends with this call; that is fine because Args holds its own strings.
Args parse(std::vector<std::string> words) {
  std::vector<char*> av;
  static std::string name = "vnrunproxy";
  av.push_back(name.data());
  for (std::string& w : words) av.push_back(w.data());
  av.push_back(nullptr);
  return parseArgs(int(av.size()) - 1, av.data());
}

}  // namespace

TEST(RunProxy, CommandLinesAndTexts) {
  struct Case {
    std::vector<std::string> words;
    bool too_few, wrong;
    const char* step;
    const char* text;   // commandText
    const char* shell;  // shellText
  } cases[] = {
      {{"-s", "n1.4.0", "ls", "-l"}, false, false, "n1.4.0", "ls -l ", "ls -l "},
      {{"-s", "n1.4.0", "/bin/date"}, false, false, "n1.4.0", "/bin/date ", "exec /bin/date "},
      {{"-sn1.4.0", "id", "-un"}, false, false, "n1.4.0", "id -un ", "id -un "},
      // Without -s the step id is empty (the fetch then fails).
      {{"ls", "-l"}, false, false, "", "ls -l ", "ls -l "},
      // A step id and no command: the owner's shell alone.
      {{"-s", "n1.4.0"}, false, false, "n1.4.0", "", ""},
      {{"-x", "n1.4.0", "ls"}, false, true, "", "", ""},
      {{"-s"}, true, false, "", "", ""},
  };
  for (const Case& c : cases) {
    Args a = parse(c.words);
    const std::string shown = commandText(c.words);
    EXPECT_EQ(a.too_few, c.too_few) << shown;
    EXPECT_EQ(a.wrong, c.wrong) << shown;
    // After an error the remaining fields are not compared. A lone "-s" is reported as too few
    // words, not as wrong, because the length is tested before the options are read.
    if (c.too_few || c.wrong) continue;
    EXPECT_EQ(a.step_id, c.step) << shown;
    EXPECT_EQ(commandText(a.command), c.text) << shown;
    EXPECT_EQ(shellText(commandText(a.command)), c.shell) << shown;
  }
  EXPECT_TRUE(parse({"-v"}).version);
}

TEST(RunProxy, StepIdsThatNameASocket) {
  for (const char* ok : {"n1.4.0", "node-2.example.com.17.3", "a_b.1.0"}) EXPECT_TRUE(validStepId(ok)) << ok;
  // "../x" and "n1..4" fail on the double dot, ".hidden" and "-s" on their first character, and
  // the others that are not empty on a character outside the accepted set.
  for (const char* bad : {"", "../x", "a/b", ".hidden", "-s", "n1..4", "a b", "a\nb", "n1.4.0;rm"})
    EXPECT_FALSE(validStepId(bad)) << bad;
  EXPECT_FALSE(validStepId(std::string(256, 'a')));
}

// The last two cases both make four attempts and log three retries; the "Giving up" line is what
// tells success on the fourth attempt from failure. The real waits are used: 0, 1, 3 and 3 of
// them, about 1.4 seconds in all.
TEST(RunProxy, AtMostFourAttempts) {
  struct Case {
    int fail_first;  // attempts that fail before one succeeds
    int attempts;
    int retry_lines, give_up_lines;
  } cases[] = {{0, 1, 0, 0}, {1, 2, 1, 0}, {3, 4, 3, 0}, {10, 4, 3, 1}};
  for (const Case& c : cases) {
    int made = 0, retry = 0, give_up = 0;
    int n = withRetries([&] { return ++made > c.fail_first; },
                        [&](const std::string& line) {
                          if (line.find("Retrying.") != std::string::npos) ++retry;
                          if (line.find("Giving up.") != std::string::npos) ++give_up;
                        });
    EXPECT_EQ(n, c.attempts) << c.fail_first;
    EXPECT_EQ(made, c.attempts) << c.fail_first;
    EXPECT_EQ(retry, c.retry_lines) << c.fail_first;
    EXPECT_EQ(give_up, c.give_up_lines) << c.fail_first;
  }
}
