// vnrq's output byte for byte the same whether another resource manager
// program (VARN_OLD_RESMGR, a build of an earlier version) or this build's
// answers it: every form (plain, long, selections by user, host and job,
// summaries, the formatted and raw listings) as root and as two users, of
// the same jobs of one job-queue daemon.  Each manager rebuilds its cache
// from the daemon's list after a restart; the earlier one runs before and
// after this build's, and this build's output must equal the later run's.
// Skipped without VARN_OLD_RESMGR.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "resmgr/tests/ResMgrCluster.h"

using rmtest::ResMgrCluster;

namespace {

TEST(ListingSideBySide, VnrqPrintsTheSameForAnEarlierManagerAndThisOne) {
  const char* old_bin = std::getenv("VARN_OLD_RESMGR");
  if (!old_bin || !*old_bin) GTEST_SKIP() << "VARN_OLD_RESMGR names no earlier resource manager";
  if (!harness::mungeRunning()) GTEST_SKIP() << "munged is not running";
  ResMgrCluster c({"VARN_ADMIN=varn", "SCHEDD_DEBUG=D_DAEMON"});
  ASSERT_TRUE(c.ok());
  c.start("resmgr", {old_bin, "-f", "-c", c.var("COMM")});
  ASSERT_TRUE(c.resmgrListening()) << c.output();
  c.startSchedd();
  ASSERT_TRUE(harness::waitForPort("127.0.0.1", c.port("SCHEDD_PORT"), 60000));
  ::chmod(c.file("").c_str(), 0755);
  const std::string work = c.file("work");
  ::mkdir(work.c_str(), 0777);
  ::chmod(work.c_str(), 0777);
  std::vector<std::string> ids;
  auto submit = [&](const std::string& user, const std::string& name, const std::string& extra) {
    {
      std::ofstream f(work + "/" + name + ".cmd");
      f << "#!/bin/sh\n#VNR job_name = " << name << "\n#VNR executable = /bin/true\n" << extra;
    }
    ::chmod((work + "/" + name + ".cmd").c_str(), 0755);
    std::string id;
    EXPECT_EQ(harness::run({"/usr/sbin/runuser", "-u", user, "--", "/usr/bin/env", c.env(), "/bin/sh", "-c",
                            "cd \"$1\" && exec \"$2\" -q \"$3\"", "sh", work,
                            rmtest::built("platform/submit/vnrsubmit"), name + ".cmd"},
                           id, 60000),
              0)
        << id;
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    ids.push_back(id);
  };
  submit("varnuser1", "one", "#VNR environment = SECRET_TOKEN=tok-1\n");
  submit("varnuser1", "two", "#VNR step\n#VNR hold = user\n#VNR step\n");
  submit("varnuser2", "three", "");
  submit("varnuser2", "four", "#VNR step\n#VNR step\n#VNR step\n");
  for (auto& id : ids) ASSERT_TRUE(c.logHas("Job " + id + " added to jobpath", 60000)) << c.output();
  const std::string host = ids[0].substr(0, ids[0].rfind('.'));
  std::vector<std::vector<std::string>> forms = {
      {}, {"-l"}, {"-m"}, {"-u", "varnuser1"}, {"-u", "varnuser2", "varnuser1"}, {"-l", "-u", "varnuser2"},
      {"-h", host}, {"-h", "nohost"}, {"-j", ids[1]}, {"-j", ids[1] + ".1", ids[3] + ".2"}, {"-l", "-j", ids[0]},
      {"-S", "total"}, {"-S", "user"}, {"-S", "class"}, {"-S", "group"},
      {"-r", "%id", "%o", "%st", "%dq", "%jn", "%sn", "%cc", "%jt", "%nh", "%gl", "%gu", "%a", "%h"},
      {"-f", "%id", "%o", "%jn", "%st", "%dd", "%is"}};
  // Each form's output as each user, in order.
  auto dump = [&] {
    std::vector<std::string> outputs;
    for (const char* user : {"root", "varnuser1", "varnuser2"})
      for (size_t i = 0; i < forms.size(); ++i) {
        std::vector<std::string> argv;
        if (std::string(user) != "root") argv = {"/usr/sbin/runuser", "-u", user, "--"};
        argv.push_back("/usr/bin/env");
        argv.push_back(c.env());
        argv.push_back(rmtest::built("commands/vnrq"));
        for (auto& a : forms[i]) argv.push_back(a);
        std::string out;
        int rc = harness::run(argv, out, 60000);
        outputs.push_back(std::string(user) + " vnrq form " + std::to_string(i) + ": rc " + std::to_string(rc) +
                          "\n" + out);
      }
    return outputs;
  };
  // Restarted as `bin`: listening, and each job back in its cache.
  auto restartAs = [&](const std::string& bin) {
    std::vector<int> before;
    for (const std::string& id : ids)
      before.push_back(harness::countLines(c.rmLog(), "Job " + id + " added to jobpath"));
    c.stop("resmgr");
    c.start("resmgr", {bin, "-f", "-c", c.var("COMM")});
    ASSERT_TRUE(c.resmgrListening()) << c.output();
    for (size_t i = 0; i < ids.size(); ++i)
      ASSERT_TRUE(harness::waitFor(
          [&] { return harness::countLines(c.rmLog(), "Job " + ids[i] + " added to jobpath") > before[i]; }, 60000))
          << c.output();
  };
  restartAs(rmtest::built("resmgr/Varn_resource_mgr"));
  if (HasFatalFailure()) return;
  const std::vector<std::string> ours = dump();
  restartAs(old_bin);
  if (HasFatalFailure()) return;
  const std::vector<std::string> earlier = dump();
  ASSERT_EQ(ours.size(), earlier.size());
  for (size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], earlier[i]);
  // The jobs were all there: the plain listing names each.
  for (const std::string& id : ids) EXPECT_NE(ours[0].find(id + ".0"), std::string::npos) << ours[0];
}

}  // namespace
