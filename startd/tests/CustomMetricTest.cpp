// The custom metric command's exit code becomes the machine's custom metric.
#include "startd/machine/CustomMetric.h"

#include <gtest/gtest.h>

using namespace startd;

namespace {

TEST(CustomMetric, ExitCodeOfTheCommand) {
  const struct {
    const char* command;
    int value;
  } cases[] = {
      {"/bin/sh -c \"exit 7\"", 7},
      {"true", 0},
      {"  /bin/sh   -c   \"exit 250\"  ", 250},
      {"/bin/sh -c \"kill -9 $$\"", 1},      // killed by a signal
      {"/nonexistent/metric --flag", 1},     // cannot be started
      {"", 1},                               // nothing to run
      {"/bin/sh -c \"exit 3", 1},            // cannot be split
      {"/bin/sh -c \"exit $#\" a b c", 2},   // arguments reach the program, no shell in between
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(CustomMetric::forkCustomMetric(c.command, 30), c.value);
  }
  EXPECT_EQ(CustomMetric::forkCustomMetric(nullptr), 1);
}

TEST(CustomMetric, HangingCommandIsKilledAtTheTimeLimit) {
  EXPECT_EQ(CustomMetric::forkCustomMetric("/bin/sleep 600", 1), 1);
}

TEST(CustomMetric, SplitsWordsAndQuotes) {
  std::vector<std::string> a;
  ASSERT_TRUE(CustomMetric::makeArgs("prog  one \"two words\" three", a));
  EXPECT_EQ(a, (std::vector<std::string>{"prog", "one", "two words", "three"}));
  EXPECT_FALSE(CustomMetric::makeArgs("   ", a));
  EXPECT_FALSE(CustomMetric::makeArgs("prog \"open", a));
}

}  // namespace
