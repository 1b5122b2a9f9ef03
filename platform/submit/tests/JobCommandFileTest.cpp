// Tests of the job command file reader: good files into steps, bad files
// into one error naming the file, the line and the keyword.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/submit/JobCommandFile.h"

namespace {

// Feeds command-file text to the reader and checks the steps it yields or the single error it
// stops with. Lookups go through a helper that returns a marker for a missing keyword, so a wrong
// file gives a readable mismatch and not a null pointer. Good files show what is trimmed, kept and
// ignored; a table of bad ones pins the line and keyword of each error. The last tests cover the
// value converters and reading from a path or standard input.
std::string value_of(const JcfStep& s, const char* k) {
  const JcfValue* v = s.find(k);
  return v ? v->value : "<none>";
}

// Directives are mixed with a comment, a look-alike, blanks and a carriage return to show what the
// reader takes as its own.
TEST(JobCommandFile, OneStepFileWithDirectivesAndScript) {
  JobCommandFile f;
  ASSERT_TRUE(f.parse("#!/bin/sh\n"
                      "# an ordinary comment\n"
                      "#VNR executable = /bin/echo\n"
                      "  #VNR   Arguments =  hello   world  \n"
                      "#VNR output = out.$(jobid)\r\n"
                      "#VNRX = not a directive\n"
                      "#VNR job_type = MPICH\n"
                      "echo done\n",
                      "job.cmd"))
      << f.error().message();
  ASSERT_EQ(f.steps().size(), 1u);
  const JcfStep& s = f.steps()[0];
  // 0 means that no step line closed the step; it ended with the file.
  EXPECT_EQ(s.step_line, 0);
  EXPECT_EQ(s.first_line, 1);
  EXPECT_EQ(value_of(s, "executable"), "/bin/echo");
  // Blanks around the value are dropped, while the three between the words stay.
  EXPECT_EQ(value_of(s, "arguments"), "hello   world");
  // The lookup ignores the case of letters, and the spelling used in the file is kept beside the
  // value.
  EXPECT_EQ(s.find("ARGUMENTS")->line, 4);
  EXPECT_EQ(s.find("arguments")->written, "Arguments");
  // The carriage return at the line's end is gone. The variable is left unexpanded, as the reader
  // does not fill it in.
  EXPECT_EQ(value_of(s, "output"), "out.$(jobid)");
  EXPECT_EQ(value_of(s, "job_type"), "MPICH");
  // The ordinary comment and the #VNRX line add nothing: a directive needs #VNR as a whole word.
  EXPECT_EQ(s.values.size(), 4u);
  EXPECT_EQ(f.text().substr(0, 10), "#!/bin/sh\n");
}

TEST(JobCommandFile, PlainScriptIsOneEmptyStep) {
  JobCommandFile f;
  ASSERT_TRUE(f.parse("#!/bin/sh\necho hi\n", "plain.sh"));
  ASSERT_EQ(f.steps().size(), 1u);
  EXPECT_TRUE(f.steps()[0].values.empty());
  // The same reader is used again, so its steps are replaced and not added to. Even empty text
  // gives one step.
  ASSERT_TRUE(f.parse("", "empty"));
  EXPECT_EQ(f.steps().size(), 1u);
}

TEST(JobCommandFile, StepLinesCloseStepsWhichStartEmpty) {
  JobCommandFile f;
  ASSERT_TRUE(f.parse("#VNR job_name = pipeline\n"
                      "#VNR step_name = first\n"
                      "#VNR node = 2,4\n"
                      "#VNR STEP\n"
                      "#VNR step_name = second\n"
                      "#VNR dependency = first == 0\n"
                      "#VNR step\n"
                      "echo tail of the script\n",
                      "multi.cmd"))
      << f.error().message();
  // The script text after the last step line opens no third step; a directive there would be an
  // error.
  ASSERT_EQ(f.steps().size(), 2u);
  const JcfStep& a = f.steps()[0];
  const JcfStep& b = f.steps()[1];
  // Steps are numbered from 0 but lines from 1.
  EXPECT_EQ(a.number, 0);
  EXPECT_EQ(a.step_line, 4);
  EXPECT_EQ(value_of(a, "node"), "2,4");
  EXPECT_EQ(b.number, 1);
  EXPECT_EQ(b.first_line, 5);
  EXPECT_EQ(b.step_line, 7);
  EXPECT_EQ(value_of(b, "step_name"), "second");
  // Nothing is carried over from the step before.
  EXPECT_EQ(b.find("node"), nullptr);
  EXPECT_EQ(b.find("job_name"), nullptr);
}

// One bad file and the error it must give. An empty keyword means the line named none, and says is
// a part of the message, not the whole.
struct BadCase {
  const char* what;
  const char* text;
  int line;
  const char* keyword;
  const char* says;
};

// Each text has one mistake, from line syntax through value ranges to the placing of keywords.
// Limits are tested one past the edge: context_id 1024 where 1023 is allowed, endpoints 65536
// where 65535 is.
TEST(JobCommandFile, BadFilesNameFileLineAndKeyword) {
  const BadCase cases[] = {
      {"unknown keyword", "#!/bin/sh\n#VNR nodes = 2\n", 2, "nodes", "unknown keyword"},
      {"unknown without value", "#VNR frobnicate\n", 1, "frobnicate", "unknown keyword"},
      {"known keyword without =", "\n\n#VNR executable /bin/true\n", 3, "executable", "needs \"= value\""},
      {"empty value", "#VNR output =   \n", 1, "output", "has no value"},
      {"bare #VNR", "#VNR\n", 1, "", "without a keyword"},
      {"step line with more", "#VNR class = a\n#VNR step 2\n", 2, "step", "takes nothing after it"},
      {"= without keyword", "#VNR = 3\n", 1, "", "without a keyword"},
      {"bad number", "#VNR tasks_per_node = 4x\n", 1, "tasks_per_node", "not a whole number"},
      {"zero count", "#VNR tasks_per_node = 0\n", 1, "tasks_per_node", "not a whole number"},
      {"negative count", "#VNR tasks_per_node = -3\n", 1, "tasks_per_node", "not a whole number"},
      {"count overflow", "#VNR tasks_per_node = 99999999999\n", 1, "tasks_per_node", "not a whole number"},
      {"node range reversed", "#VNR node = 5,2\n", 1, "node", "node count"},
      {"node range garbage", "#VNR node = 1,,2\n", 1, "node", "node count"},
      {"bad time limit", "#VNR wall_clock_limit = 1:75\n", 1, "wall_clock_limit", "time limit"},
      {"soft above hard", "#VNR wall_clock_limit = 10,20\n", 1, "wall_clock_limit", "SOFT <= HARD"},
      {"bad choice", "#VNR job_type = vector\n", 1, "job_type", "serial, parallel, mpich"},
      {"bad notification", "#VNR notification = sometimes\n", 1, "notification", "always"},
      {"bad hold", "#VNR hold = system\n", 1, "hold", "user"},
      {"class with blank", "#VNR class = two words\n", 1, "class", "one word"},
      {"bad step name", "#VNR step_name = 1st\n", 1, "step_name", "not a step name"},
      {"bad environment", "#VNR environment = A=1; 2B=x\n", 1, "environment", "2B=x"},
      {"bad expression", "#VNR requirements = (Memory >= \n", 1, "requirements", "not an expression"},
      {"network without a mode", "#VNR network = MPI\n", 1, "network", "is not PROTOCOL,US|IP"},
      {"network of an unknown key", "#VNR network = MPI,US,speed=9\n", 1, "network", "MPI,US,speed=9"},
      {"network context id past 1023", "#VNR network = MPI,US; LAPI,IP,context_id=1024\n", 1, "network",
       "LAPI,IP,context_id=1024"},
      {"network of no windows", "#VNR network = MPI,US,windows=0\n", 1, "network", "is not PROTOCOL"},
      {"network of no end points", "#VNR network = MPI,US,endpoints=0\n", 1, "network", "is not PROTOCOL"},
      {"network of end points past 65535", "#VNR network = MPI,US,endpoints=65536\n", 1, "network",
       "MPI,US,endpoints=65536"},
      {"network of an unknown type", "#VNR network = MPI,IP,type=token\n", 1, "network", "is not PROTOCOL"},
      {"twice in a step", "#VNR class = a\n#VNR CLASS = b\n", 2, "CLASS", "first on line 1"},
      {"job keyword in a later step", "#VNR step\n#VNR job_name = x\n#VNR step\n", 2, "job_name",
       "first step"},
      {"after the last step line", "#VNR class = a\n#VNR step\n#VNR output = o\n", 3, "output",
       "belongs to no step"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.what);
    JobCommandFile f;
    EXPECT_FALSE(f.parse(c.text, "bad.cmd"));
    // A file with an error yields no steps at all, not even those closed before the bad line.
    EXPECT_TRUE(f.steps().empty());
    const VnError& e = f.error();
    EXPECT_EQ(e.file(), "bad.cmd");
    EXPECT_EQ(e.line(), c.line);
    // The keyword is reported as the file spells it, so the repeated one is CLASS although it
    // clashes with class.
    EXPECT_EQ(e.keyword(), c.keyword);
    EXPECT_NE(e.text().find(c.says), std::string::npos) << e.text();
    std::string prefix = "bad.cmd:" + std::to_string(c.line) + ": ";
    EXPECT_EQ(e.message().rfind(prefix, 0), 0u) << e.message();
  }
}

TEST(JobCommandFile, ValueConversions) {
  long hard, soft;
  // The hard limit is written first: one hour is 3600 seconds and 30:00 is 1800.
  ASSERT_TRUE(JcfKeyword::toTimeLimit("1:00:00,30:00", hard, soft));
  EXPECT_EQ(hard, 3600);
  EXPECT_EQ(soft, 1800);
  // A single value sets both limits, and a number without colons is in seconds.
  ASSERT_TRUE(JcfKeyword::toTimeLimit("90", hard, soft));
  EXPECT_EQ(hard, 90);
  EXPECT_EQ(soft, 90);
  // Unlimited is held as -1, so a plain comparison of soft with hard would wrongly refuse 120
  // here.
  ASSERT_TRUE(JcfKeyword::toTimeLimit("unlimited,2:00", hard, soft));
  EXPECT_EQ(hard, -1);
  EXPECT_EQ(soft, 120);
  // The reverse is refused, because an unlimited soft limit lies above a hard limit of 120
  // seconds.
  EXPECT_FALSE(JcfKeyword::toTimeLimit("2:00,unlimited", hard, soft));
  EXPECT_FALSE(JcfKeyword::toTimeLimit("1:2:3:4", hard, soft));
  EXPECT_FALSE(JcfKeyword::toTimeLimit("", hard, soft));

  int lo, hi;
  // A single count is both ends of the range, and blanks around it do not matter.
  ASSERT_TRUE(JcfKeyword::toNodeRange(" 3 ", lo, hi));
  EXPECT_EQ(lo, 3);
  EXPECT_EQ(hi, 3);
  ASSERT_TRUE(JcfKeyword::toNodeRange("2, 8", lo, hi));
  EXPECT_EQ(lo, 2);
  EXPECT_EQ(hi, 8);

  std::vector<JcfKeyword::EnvItem> env;
  std::string why;
  // The closing semicolon adds no fourth item. HOME without '=' is marked as having no value, so
  // that the plan can look it up, and the blanks around '=' are dropped.
  ASSERT_TRUE(JcfKeyword::toEnvironment("A=1; HOME ;B = two words;", env, why));
  ASSERT_EQ(env.size(), 3u);
  EXPECT_EQ(env[0].name, "A");
  EXPECT_EQ(env[0].value, "1");
  EXPECT_FALSE(env[1].has_value);
  EXPECT_EQ(env[2].value, "two words");
  // Separators without an item between them are refused, not read as an empty list.
  EXPECT_FALSE(JcfKeyword::toEnvironment(" ; ", env, why));

  // Both the keyword and the choice ignore case. The answer is the place in the list serial,
  // parallel, mpich, counted from 0.
  EXPECT_EQ(JcfKeyword::find("Job_Type")->toChoice("Parallel"), 1);
}

TEST(JobCommandFile, ReadsFilesAndStandardInput) {
  // mkstemp fills in the X letters in place, so the name must be in a writable array.
  char path[] = "/tmp/varn-jcftest-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string text = "#!/bin/sh\n#VNR class = short\n#VNR bogus = 1\n";
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);

  JobCommandFile f;
  EXPECT_FALSE(f.read(path));
  EXPECT_EQ(f.error().file(), path);
  EXPECT_EQ(f.error().line(), 3);
  EXPECT_EQ(f.error().keyword(), "bogus");

  // "-" is standard input, named so in messages.
  int saved = dup(0);
  // Descriptor 0 is pointed at the file while a copy of the real standard input is kept for later.
  int in = open(path, O_RDONLY);
  ASSERT_GE(in, 0);
  dup2(in, 0);
  close(in);
  JobCommandFile g;
  bool ok = g.read("-");
  // Standard input is put back before the result is checked, so tests that follow in this process
  // find it as it was.
  dup2(saved, 0);
  close(saved);
  EXPECT_FALSE(ok);
  EXPECT_EQ(g.error().message(), "standard input:3: bogus: unknown keyword");

  JobCommandFile h;
  EXPECT_FALSE(h.read(std::string(path) + ".missing"));
  // A file that cannot be opened has no line to blame, so the line is 0.
  EXPECT_EQ(h.error().line(), 0);
  EXPECT_NE(h.error().message().find("cannot open"), std::string::npos);
  unlink(path);
}

}  // namespace
