// Tests of JcfPlan: settled step fields, executables listed once, the
// script as executable, and the rules between keywords.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/submit/JcfPlan.h"

namespace {

// Gives each test a temporary folder holding a small program, a subfolder and the job command
// file, then plans the file against that folder and a fixed environment. The tests check settled
// paths, shared executables and the rules that span several keywords. A parse failure is recorded
// in the helper itself, so a test that expects a refusal knows it came from the plan. The folder
// is removed after each test.
class JcfPlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X letters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/varn-jcfplan-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    write("prog", "#!/bin/sh\necho prog\n");
    mkdir((dir_ + "/folder").c_str(), 0700);
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  // The stream is a temporary, closed at the end of the statement, so the text is on disk before a
  // reader opens the file.
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ + "/" + name) << text;
  }

  // Parses `text` as the file dir/job.cmd and makes its plan.
  bool plan(const std::string& text, JcfPlan& p, bool from_stdin = false) {
    // The file is written in both modes, but with from_stdin the text is parsed directly and the
    // plan is not told of the path.
    write("job.cmd", text);
    JobCommandFile f;
    bool ok = from_stdin ? f.parse(text, JobCommandFile::kStdinName) : f.read(dir_ + "/job.cmd");
    EXPECT_TRUE(ok) << f.error().message();
    if (!ok) return false;
    return p.make(f, dir_, env_);
  }

  std::string dir_;
  // Fixed values keep the results independent of the environment the tests run in.
  std::map<std::string, std::string> env_{{"HOME", "/home/u"}, {"PATH", "/bin"}};
};

// Three steps show the ways a step gets its executable: by a relative path, by an absolute path to
// the same file, and by naming none.
TEST_F(JcfPlanTest, StepsSettleTheirFieldsAndShareExecutables) {
  JcfPlan p;
  ASSERT_TRUE(plan("#!/bin/sh\n"
                   "#VNR job_name = demo\n"
                   "#VNR step_name = build\n"
                   "#VNR executable = ./folder/../prog\n"
                   "#VNR arguments = -v 2\n"
                   "#VNR initialdir = ./folder/\n"
                   "#VNR output = build.out\n"
                   "#VNR class = short\n"
                   "#VNR job_type = parallel\n"
                   "#VNR node = 2,3\n"
                   "#VNR tasks_per_node = 4\n"
                   "#VNR wall_clock_limit = 1:00:00,50:00\n"
                   "#VNR notification = error\n"
                   "#VNR notify_user = ops\n"
                   "#VNR environment = A=1; HOME\n"
                   "#VNR requirements = Memory >= 1024\n"
                   "#VNR checkpoint = yes\n"
                   "#VNR hold = user\n"
                   "#VNR step\n"
                   "#VNR step_name = run\n"
                   "#VNR executable = " + dir_ + "/prog\n"
                   "#VNR dependency = build == 0\n"
                   "#VNR step\n"
                   "#VNR dependency = (run == 0) && (build >= 0)\n"
                   "#VNR step\n",
                   p))
      << p.error().message();
  EXPECT_EQ(p.job_name, "demo");
  ASSERT_EQ(p.steps.size(), 3u);
  const JcfStepPlan& a = p.steps[0];
  EXPECT_EQ(a.name, "build");
  // ./folder/../prog is joined to the submit folder and its dot parts are resolved. That makes it
  // equal to the absolute path of the second step, so both share one entry.
  EXPECT_EQ(a.executable, dir_ + "/prog");
  EXPECT_EQ(a.arguments, "-v 2");
  // The leading ./ goes but the closing slash stays as written.
  EXPECT_EQ(a.initialdir, dir_ + "/folder/");
  EXPECT_EQ(a.output, "build.out");
  EXPECT_EQ(a.job_class, "short");
  EXPECT_EQ(a.job_type, JcfStepPlan::PARALLEL);
  EXPECT_EQ(a.node_min, 2);
  EXPECT_EQ(a.node_max, 3);
  EXPECT_EQ(a.tasks_per_node, 4);
  // 1:00:00 is 3600 seconds and 50:00 is 3000, the hard limit first.
  EXPECT_EQ(a.wall_clock_hard, 3600);
  EXPECT_EQ(a.wall_clock_soft, 3000);
  EXPECT_EQ(a.notification, JcfStepPlan::ERROR);
  EXPECT_EQ(a.notify_user, "ops");
  // A=1 is taken as written, while the bare HOME takes its value from the fixture's environment.
  EXPECT_EQ(a.environment, (std::vector<std::string>{"A=1", "HOME=/home/u"}));
  EXPECT_EQ(a.requirements, "Memory >= 1024");
  EXPECT_TRUE(a.checkpoint);
  EXPECT_TRUE(a.user_hold);

  const JcfStepPlan& b = p.steps[1];
  // The folder set by the first step is not inherited; without initialdir a step uses the submit
  // folder.
  EXPECT_EQ(b.initialdir, dir_);
  EXPECT_EQ(b.job_type, JcfStepPlan::SERIAL);
  EXPECT_FALSE(b.user_hold);
  EXPECT_EQ(b.dependency, "build == 0");
  // The same file named twice is sent once.
  EXPECT_EQ(a.executable_index, 0);
  EXPECT_EQ(b.executable_index, 0);

  // The last step has no executable: it runs the job command file.
  const JcfStepPlan& c = p.steps[2];
  // The third step has no step_name, so its zero-based number is its name.
  EXPECT_EQ(c.name, "2");
  EXPECT_EQ(c.executable, dir_ + "/job.cmd");
  EXPECT_EQ(c.executable_index, 1);
  ASSERT_EQ(p.executables.size(), 2u);
  EXPECT_FALSE(p.executables[0].is_script);
  EXPECT_TRUE(p.executables[1].is_script);
  EXPECT_EQ(p.executables[1].path, dir_ + "/job.cmd");
}

TEST_F(JcfPlanTest, ScriptFromStandardInputIsItsOwnExecutable) {
  JcfPlan p;
  ASSERT_TRUE(plan("#!/bin/sh\n#VNR class = a\n#VNR step\n#VNR class = b\n#VNR step\n", p, true))
      << p.error().message();
  ASSERT_EQ(p.executables.size(), 1u);
  EXPECT_TRUE(p.executables[0].is_script);
  // A script from standard input has no path, so its entry is known by is_script alone. Both steps
  // point to that single entry.
  EXPECT_EQ(p.executables[0].path, "");
  EXPECT_EQ(p.steps[0].executable_index, 0);
  EXPECT_EQ(p.steps[1].executable_index, 0);
}

// One refused file: a label for the failure trace, the text, the line and keyword the error must
// name, and a part of its message.
struct RuleCase {
  const char* what;
  const char* text;
  int line;
  const char* keyword;
  const char* says;
};

// Each text parses without error, so the refusals come from the plan, which compares keywords,
// steps and files on disk.
TEST_F(JcfPlanTest, RulesBetweenKeywordsAndMissingFiles) {
  const RuleCase cases[] = {
      {"missing executable", "#VNR executable = nothere\n", 1, "executable", "cannot be found"},
      {"executable is a folder", "#VNR executable = folder\n", 1, "executable", "not a regular file"},
      {"serial step on several nodes", "#VNR node = 2\n", 1, "node", "serial step"},
      {"serial step with tasks", "#VNR job_type = serial\n#VNR tasks_per_node = 3\n", 2, "tasks_per_node",
       "serial step"},
      {"unset environment variable", "#VNR environment = NOT_SET_ANYWHERE\n", 1, "environment",
       "not set in the submitting environment"},
      {"step name twice", "#VNR step_name = a\n#VNR step\n#VNR step_name = a\n#VNR step\n", 3, "step_name",
       "earlier step"},
      {"cluster input file without a remote path", "#VNR cluster_input_file = a.in\n", 1, "cluster_input_file",
       "LOCAL_FILE, REMOTE_FILE"},
      {"cluster input file with a relative remote path", "#VNR cluster_input_file = a.in, b.in\n", 1,
       "cluster_input_file", "absolute REMOTE_FILE"},
      {"dependency on a later step", "#VNR dependency = b == 0\n#VNR step\n#VNR step_name = b\n#VNR step\n", 1,
       "dependency", "\"b\" names no earlier step"},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.what);
    JcfPlan p;
    EXPECT_FALSE(plan(c.text, p));
    EXPECT_TRUE(p.steps.empty());
    // The error gives the path the file was read by, folder included.
    EXPECT_EQ(p.error().file(), dir_ + "/job.cmd");
    EXPECT_EQ(p.error().line(), c.line);
    EXPECT_EQ(p.error().keyword(), c.keyword);
    EXPECT_NE(p.error().text().find(c.says), std::string::npos) << p.error().text();
  }
}

TEST_F(JcfPlanTest, SerialCountsOfOneAreAllowed) {
  JcfPlan p;
  // Without job_type the step is serial, and counts of one agree with that. The plan refuses
  // larger counts, not the keywords themselves.
  EXPECT_TRUE(plan("#VNR node = 1\n#VNR tasks_per_node = 1\n", p)) << p.error().message();
}

}  // namespace
