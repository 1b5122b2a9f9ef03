// Table tests of the configuration database command: keyword regrouping,
// the display forms, the option conflicts with their texts and the
// operation codes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/vnrconfig/VnrConfigArgs.h"

using namespace vnrconfig;
using Words = std::vector<std::string>;

// Checks the parsing side of the command without a database: tables of argument words go through
// stringsConvert, displayLines and parseArguments, and the results are compared with exact
// expected values. The first two are tested alone; the later tests go through parseArguments,
// where regrouped words turn up again in Parsed. Spacing and message texts are compared character
// by character, so a changed blank in the output makes a row fail. The rows share no state and can
// be reordered freely.
TEST(VnrConfigArgs, RegroupsKeywordValueWords) {
  struct Case {
    Words words;
    bool ok;
    Words items;
  } cases[] = {
      {{"MAX_STARTERS", "=", "4", "LOADAVG=2"}, true, {"MAX_STARTERS = 4", "LOADAVG=2 "}},
      {{"=", "4"}, false, {}},
      {{"START", "=", "LoadAvg", "<=", "2"}, true, {"START = LoadAvg <= 2 "}},
      {{"LoadAvg", "<=", "2"}, false, {}},
      {{"A=B=1"}, true, {"A=", "B=1 "}},
      {{"A", "=", "=", "1"}, false, {}},
      {{"stray", "A=1"}, false, {}},
      {{"X=a", "b", "Y", "=", "c d"}, true, {"X=a b", "Y = c d "}},
      {{"K=v", "!=", "w"}, true, {"K=v != w "}},
      {{}, false, {}},
  };
  // A word followed by "=" starts a new item, other words join the value before it: "X=a", "b",
  // "Y", "=", "c d" gives "X=a b" and "Y = c d ". The last item ends with a blank and earlier ones
  // do not, which the expected items spell out.
  for (const Case& c : cases) {
    auto items = stringsConvert(c.words, '=');
    std::string name;
    for (const auto& w : c.words) name += "[" + w + "]";
    // A fatal check, because the next step dereferences the optional, which is undefined when it
    // is empty.
    ASSERT_EQ(items.has_value(), c.ok) << name;
    if (c.ok) {
      EXPECT_EQ(*items, c.items) << name;
    }
  }
}

// Results have the form host:keyword=value. A value of "#mgroup1#6" means the host has no value of
// its own and 6 comes from group mgroup1, hence two lines; text without "=" gives no lines.
TEST(VnrConfigArgs, DisplayForms) {
  struct Case {
    const char* result;
    Words lines;
  } cases[] = {
      {"default:MAX_STARTERS=NULL", {"No configured default value has been set for MAX_STARTERS.\n"}},
      {"DEFAULT:MAX_STARTERS=4", {"MAX_STARTERS = 4\n"}},
      {"hostA:MAX_STARTERS=NULL", {"No configured value has been set for MAX_STARTERS on hostA.\n"}},
      {"hostA:MAX_STARTERS=#mgroup1#6",
       {"No configured value has been set for MAX_STARTERS on hostA.\n",
        "The configured value from machine group mgroup1 6 is used.\n"}},
      {"hostA:MAX_STARTERS=#default#3",
       {"No configured value has been set for MAX_STARTERS on hostA.\n",
        "The configured default value: 3 is used.\n"}},
      {"hostA:LOADAVG=2", {"hostA:LOADAVG = 2\n"}},
      {"hostA:START=a <= b", {"hostA:START = a <= b\n"}},
      {"no equals sign", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(displayLines(c.result), c.lines) << c.result;
}

// The option named in a conflict is the one that comes later: "-f a -d K" blames -d, "-d K -f a"
// blames -f. Order matters for -t too: after -d it gets a text and 1, before -d just the usage and
// -1.
TEST(VnrConfigArgs, OptionConflictsAndUsage) {
  const std::string conflict = "vnrconfig: 6381-039 The ";
  struct Case {
    Words args;
    int exit_code;
    std::string text;  // the first text printed before the usage, if any
  } cases[] = {
      {{"-f", "a", "-d", "K"}, 1,
       conflict + "-d option is not compatible with any of the following options: -c, -i, -f, -a, -r.\n"},
      {{"-d", "K", "-f", "a"}, 1,
       conflict + "-f option is not compatible with any of the following options: -c, -d, -r.\n"},
      {{"-c", "A=1", "-i"}, 1,
       conflict + "-i option is not compatible with any of the following options: -c, -d, -s, -a, -r.\n"},
      {{"-i", "-s"}, 1,
       conflict + "-s option is not compatible with any of the following options: -i, -t.\n"},
      {{"-d", "K", "-c", "A=1"}, 1,
       conflict + "-c option is not compatible with any of the following options: -d, -i, -f, -a, -r.\n"},
      {{"-s", "-a", "x=y", "-r", "x=y"}, 1,
       conflict + "-r option is not compatible with any of the following options: -c, -i, -f, -d, -a.\n"},
      {{"-s", "-r", "x=y", "-a", "x=y"}, 1,
       conflict + "-a option is not compatible with any of the following options: -c, -i, -d, -r.\n"},
      {{"-s", "-a", "-f", "a", "b"}, 1, "the option -a -f can only accept one parameter.\n"},
      {{"-s", "-a"}, -1, ""},
      {{"-c", "=", "4"}, -1, ""},
      {{"-q", "-N"}, -1, ""},
      {{"-d"}, -1, ""},
      {{"-x"}, -1, ""},
      {{"-?"}, 1, ""},
      {{"-d", "K", "-t", "topo"}, 1,
       conflict + "-t option is not compatible with any of the following options: -c, -d, -s, -a, -r.\n"},
      {{"-t", "topo", "-d", "K"}, -1, ""},
      {{"-s", "-d", "x", "-h", "n1"}, -1, ""},
      {{"-c", "", "-h", "n1"}, -1, ""},
  };
  for (const Case& c : cases) {
    Parsed p = parseArguments("vnrconfig", c.args);
    std::string name;
    for (const auto& w : c.args) name += "[" + w + "]";
    ASSERT_TRUE(p.exit_code.has_value()) << name;
    EXPECT_EQ(*p.exit_code, c.exit_code) << name;
    EXPECT_TRUE(p.usage) << name;
    // front() on an empty vector is undefined, so rows without a message compare an empty string
    // instead.
    EXPECT_EQ(p.output.empty() ? std::string() : p.output.front(), c.text) << name;
  }
  EXPECT_NE(usageText("vnrconfig").find("vnrconfig: Usage: vnrconfig -? | -H | -v | -i [-q]"),
            std::string::npos);
}

// With -s the same letter selects another operation, so -c gives R_CONFIG_C alone and
// R_CONFIG_STANZA_C with -s. Without -h the host list is the single entry "default".
TEST(VnrConfigArgs, OperationCodesWordsAndHosts) {
  struct Case {
    Words args;
    int op;
    Words words;
    Words hosts;
  } cases[] = {
      {{"-i", "-q", "-f", "a.cfg", "b.cfg", "-t", "topo"}, R_CONFIG_I, {"a.cfg", "b.cfg"}, {"default"}},
      {{"-i"}, R_CONFIG_I, {}, {"default"}},
      {{"-h", "n1", "n2", "-N", "-c", "MAX_STARTERS", "=", "4", "LOADAVG=2"},
       R_CONFIG_C, {"MAX_STARTERS = 4", "LOADAVG=2 "}, {"n1", "n2"}},
      {{"-d", "MAX_STARTERS", "LOADAVG"}, R_CONFIG_D, {"MAX_STARTERS", "LOADAVG"}, {"default"}},
      {{"-s", "-c", "machine=n1", "LOADAVG=2"}, R_CONFIG_STANZA_C, {"machine=n1", "LOADAVG=2 "}, {"default"}},
      {{"-s", "-d", "class=short"}, R_CONFIG_STANZA_D, {"class=short"}, {"default"}},
      {{"-s", "-a", "class=short"}, R_CONFIG_STANZA_A, {"class=short"}, {"default"}},
      {{"-s", "-r", "class=short"}, R_CONFIG_STANZA_R, {"class=short"}, {"default"}},
      {{"-s", "-a", "-f", "stanzas"}, R_CONFIG_STANZA_F, {"stanzas"}, {"default"}},
  };
  for (const Case& c : cases) {
    Parsed p = parseArguments("vnrconfig", c.args);
    std::string name;
    for (const auto& w : c.args) name += "[" + w + "]";
    // An empty exit_code is what lets main go on to the operation; a set one ends the command
    // after its output.
    ASSERT_FALSE(p.exit_code.has_value()) << name;
    EXPECT_EQ(p.op, c.op) << name;
    EXPECT_EQ(p.words, c.words) << name;
    EXPECT_EQ(p.hosts, c.hosts) << name;
  }
  EXPECT_TRUE(parseArguments("vnrconfig", {"-i", "-N"}).no_reconfig);
  EXPECT_EQ(parseArguments("vnrconfig", {"-i", "-t", "topo"}).topology, "topo");
  // -H wins over a complete -d request and ends with 0, while -? ends with 1 in the table above.
  EXPECT_EQ(*parseArguments("vnrconfig", {"-d", "K", "-H"}).exit_code, 0);
  EXPECT_TRUE(parseArguments("vnrconfig", {"-v"}).version);
}
