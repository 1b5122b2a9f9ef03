// The pure pieces of the prologs: the user environment prolog's lines, the
// thread placement of a step's environment, and the message a privilege
// check's exit ends the step with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "starter/JobMgr.h"
#include "starter/PrologProcess.h"
#include "starter/StepEnvironment.h"

using namespace starter;

namespace {

using Lines = std::vector<std::string>;

TEST(PrologLinesTest, OnlyEnvLinesWithANameDirectlyBeforeTheEqualsSignSetAVariable) {
  struct Case {
    const char* line;
    PrologLines::line_kind kind;
    const char* entry;
  } cases[] = {
      {"env FOO=bar", PrologLines::ENV_OK, "FOO=bar"},
      {"env\tA_1=x y = z", PrologLines::ENV_OK, "A_1=x y = z"},  // the value is the rest of the line
      {"env EMPTY=", PrologLines::ENV_OK, "EMPTY="},
      {"environment X=1", PrologLines::ENV_OK, "X=1"},  // the command word is one run of letters
      {"env FOO = bar", PrologLines::SYNTAX_ERROR, ""},  // blanks around '='
      {"env FOO =bar", PrologLines::SYNTAX_ERROR, ""},
      {"env =bar", PrologLines::SYNTAX_ERROR, ""},  // no name
      {"env FOO-BAR=1", PrologLines::SYNTAX_ERROR, ""},
      {"env FOO", PrologLines::SYNTAX_ERROR, ""},
      {"env", PrologLines::SYNTAX_ERROR, ""},
      {"setenv FOO=bar", PrologLines::UNKNOWN_COMMAND, ""},
      {" env FOO=bar", PrologLines::UNKNOWN_COMMAND, ""},
      {"", PrologLines::UNKNOWN_COMMAND, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string entry;
    EXPECT_EQ(PrologLines::parse(c.line, entry), c.kind);
    if (c.kind == PrologLines::ENV_OK) {
      EXPECT_EQ(entry, c.entry);
    }
  }
}

TEST(PrologLinesTest, LinesAreCutAtNewlinesAndTheLastOneIsKeptAtTheEnd) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    Lines before_end, after_end;
  } cases[] = {
      {"whole lines", {"env A=1\nenv B=2\n"}, {"env A=1", "env B=2"}, {}},
      {"split across reads", {"env A", "=1\nen", "v B=2\n"}, {"env A=1", "env B=2"}, {}},
      {"no newline at the end", {"env A=1\nenv LAST=x"}, {"env A=1"}, {"env LAST=x"}},
      {"empty lines", {"\n\nenv A=1\n"}, {"", "", "env A=1"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrologLines l;
    Lines out;
    for (const std::string& p : c.pieces) l.feed(p.data(), p.size(), out);
    EXPECT_EQ(out, c.before_end);
    out.clear();
    l.finish(out);
    EXPECT_EQ(out, c.after_end);
  }
}

// A line longer than the limit is dropped whole, up to its newline, in
// however many pieces it comes; the lines around it are kept.
TEST(PrologLinesTest, AnOverLongLineIsDroppedWholeAndTheNextOnesKept) {
  for (size_t piece : {size_t(4096), size_t(100000)}) {
    SCOPED_TRACE(piece);
    std::string data = "env A=1\nenv LONG=" + std::string(PrologLines::kMaxLine + 10, 'x') + "\nenv B=2\n";
    PrologLines l;
    Lines out;
    for (size_t i = 0; i < data.size(); i += piece)
      l.feed(data.data() + i, std::min(piece, data.size() - i), out);
    l.finish(out);
    EXPECT_EQ(out, (Lines{"env A=1", "env B=2"}));
  }
  // Just below the limit the line is kept; an unfinished over-long line at
  // the end is dropped too.
  std::string fits = "env F=" + std::string(PrologLines::kMaxLine - 7, 'y');
  std::string data = fits + "\n" + std::string(PrologLines::kMaxLine + 1, 'z');
  PrologLines l;
  Lines out;
  l.feed(data.data(), data.size(), out);
  l.finish(out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], fits);
}

TEST(PrologLinesTest, ThreadsArePlacedOnePerGroupOfCpus) {
  struct Case {
    std::vector<int> ids;
    int threads;
    const char* list;
  } cases[] = {
      {{8, 9, 10, 11}, 3, "8,10,9"},  // G = 2
      {{0, 1, 2, 3, 4}, 2, "0,3"},    // G = 3
      {{0, 1}, 4, "0,1"},             // fewer CPUs than threads: G = 1
      {{0, 1, 2, 3, 4, 5, 6, 7}, 4, "0,2,4,6"},
      {{0, 1, 2, 3, 4, 5, 6, 7}, 8, "0,1,2,3,4,5,6,7"},
      {{5}, 1, "5"},
      {{}, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    EXPECT_EQ(Environment::threadPlacement(c.ids, c.threads), c.list);
  }
  using E = std::vector<std::string>;
  EXPECT_EQ(Environment::threadEntries(true, 2, {{4, 5, 6}}),
            (E{"OMP_NUM_THREADS=2", "GOMP_CPU_AFFINITY=4,5,6", "KMP_AFFINITY=proclist=[4,5,6],explicit"}));
  EXPECT_EQ(Environment::threadEntries(true, 2, {}), (E{"OMP_NUM_THREADS=2"}));
  // Every instance counts, those without CPUs get no entry of their own.
  EXPECT_EQ(Environment::threadEntries(false, 3, {{8, 9, 10, 11}, {}, {0, 1}}),
            (E{"OMP_NUM_THREADS=3", "SMPOPTSTASK1=parthds=3:procs=8,10,9", "SMPOPTSTASK3=parthds=3:procs=0,1",
               "SMPOPTSCOUNT=3"}));
  EXPECT_EQ(Environment::threadEntries(false, 0, {{1}}), E{});
}

TEST(PrologLinesTest, ThePrivilegeChecksExitCodeGivesTheStepsMessage) {
  struct Case {
    int wait_status;
    const char* message;
  } cases[] = {
      {0 << 8, ""},
      {1 << 8, "Varn_starter: Cannot set user credentials.\n"},
      {2 << 8, "Varn_starter: Unable to validate privileges for stdio.\n"},
      {255 << 8, "Varn_starter: Cannot open stdin file. /w/in: No such file (2)\n+extra"},
      {254 << 8, "Varn_starter: Cannot open stdout file. /w/in: No such file (2)\n+extra"},
      {253 << 8, "Varn_starter: Cannot open stderr file. /w/in: No such file (2)\n+extra"},
      {3 << 8, "Varn_starter: Unable to validate privileges for stdio.\n+extra"},
      {9, "Varn_starter: Unable to validate privileges for stdio.\n"},  // killed
      {11 | 0x80, "Varn_starter: Unable to validate privileges for stdio.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wait_status);
    EXPECT_EQ(JobMgr::checkPrivMessage(c.wait_status, "Varn_starter", "/w/in: No such file (2)", "+extra"),
              c.message);
  }
}

// The owner's account may run work until the day it expires (the shadow
// database's expiry day; 0 and -1: never).
TEST(PrologLinesTest, AnAccountRunsWorkUntilItsExpiryDay) {
  struct Case {
    long expire, today;
    bool expired;
  } cases[] = {
      {-1, 20000, false}, {0, 20000, false}, {20001, 20000, false}, {20000, 20000, true}, {19999, 20000, true},
      {1, 20000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expire);
    EXPECT_EQ(JobMgr::accountExpired(c.expire, c.today), c.expired);
  }
}

}  // namespace
