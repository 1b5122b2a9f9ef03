// The step's executable as the job-queue daemon spooled it, through the
// real programs on loopback (vnrsubmit as varnuser1, Varn_schedd, the
// stand-in central manager, Varn_startd, Varn_starter): a job command file
// without the execute bit, as most users write them, runs; the task runs
// the staged copy in the step's run folder (the owner's, mode 0775), not
// the file the job names; the owner's credential is asked of the job-queue
// daemon too; a file of the copy's name left in the run folder is
// replaced whole.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/harness/NodeRoad.h"

using namespace startd_program;

namespace {

TEST(StagedExecutableEndToEnd, JobCommandFileWithoutTheExecuteBitRunsFromItsStagedCopy) {
  ASSERT_TRUE(harness::mungeRunning());
  ASSERT_NE(uidOf("varnuser1"), static_cast<uid_t>(-1));
  NodeRoad c({"STARTD_DEBUG=D_DAEMON D_FULLDEBUG"}, "varn_test_staged_" + std::to_string(getpid()));
  ASSERT_TRUE(c.start()) << c.everything();
  const std::string id = c.submitFile("plain.cmd",
                                      "#!/bin/sh\n#VNR job_name = plain\n#VNR output = plain.out\n"
                                      "#VNR error = plain.err\necho $$ > plain.pid\necho \"$0\" > plain.where\n"
                                      "while [ ! -e plain.go ]; do sleep 0.2; done\necho ran once\n",
                                      0644);
  ASSERT_FALSE(id.empty()) << c.everything();
  const std::string sid = id + ".0";
  ASSERT_TRUE(waitFor([&] { return !slurp(c.work + "/plain.where").empty(); }, 60000ms)) << c.everything();
  std::string where = slurp(c.work + "/plain.where");
  while (!where.empty() && where.back() == '\n') where.pop_back();
  EXPECT_EQ(where, c.v.at("EXECUTE") + "/" + sid + "/plain.cmd") << c.everything();
  struct stat st;
  ASSERT_EQ(::stat(where.c_str(), &st), 0) << where;
  EXPECT_EQ(st.st_uid, uidOf("varnuser1"));
  EXPECT_EQ(st.st_mode & 07777, 0775u);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  std::ofstream(c.work + "/plain.go") << "go\n";
  EXPECT_TRUE(waitFor([&] { return c.scheddSaw(sid, "COMPLETED"); }, 60000ms)) << c.everything();
  EXPECT_EQ(slurp(c.work + "/plain.out"), "ran once\n");
  EXPECT_TRUE(contains(c.starterLog(sid), sid + " Sending request for executable to Schedd")) << c.starterLog(sid);
  // The owner's credential came from the job-queue daemon as well.
  EXPECT_TRUE(contains(c.starterLog(sid), sid + " Sending request for credentials to Schedd")) << c.starterLog(sid);
  EXPECT_FALSE(c.scheddSaw(sid, "REJECTED")) << c.everything();

  // The next job's run folder already holds a longer file of the name the
  // copy takes (left by an earlier run): the copy replaces it whole.
  const std::string prefix = id.substr(0, id.rfind('.') + 1);
  const std::string next = prefix + std::to_string(std::atoi(id.substr(id.rfind('.') + 1).c_str()) + 1) + ".0";
  const std::string dir = c.v.at("EXECUTE") + "/" + next;
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0) << dir;
  ASSERT_EQ(::chown(dir.c_str(), uidOf("varnuser1"), static_cast<gid_t>(-1)), 0);
  const std::string stale = dir + "/again.cmd";
  std::ofstream(stale) << "#!/bin/sh\necho stale\n" << std::string(100000, '#') << "\n";
  ASSERT_EQ(::chown(stale.c_str(), uidOf("varnuser1"), static_cast<gid_t>(-1)), 0);
  const std::string jcf = "#!/bin/sh\n#VNR job_name = again\n#VNR output = again.out\n#VNR error = again.err\n"
                          "echo fresh\necho $$ > again.pid\nwhile [ ! -e again.go ]; do sleep 0.2; done\n";
  const std::string id2 = c.submitFile("again.cmd", jcf, 0644);
  ASSERT_EQ(id2 + ".0", next) << c.everything();
  ASSERT_TRUE(waitFor([&] { return c.pidFile("again.pid") > 0; }, 60000ms)) << c.everything();
  EXPECT_EQ(slurp(stale), jcf);
  std::ofstream(c.work + "/again.go") << "go\n";
  EXPECT_TRUE(waitFor([&] { return c.scheddSaw(next, "COMPLETED"); }, 60000ms)) << c.everything();
  EXPECT_EQ(slurp(c.work + "/again.out"), "fresh\n") << c.everything();
}

}  // namespace
