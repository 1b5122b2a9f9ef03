// Varn_startd's reconfiguration end to end: a prolog or epilog that can no
// longer be run drains the node and mails the administrators instead of
// stopping the daemon.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/harness/StartdProgramFixture.h"

namespace fs = std::filesystem;
using namespace startd_program;

namespace {

TEST(StartdReconfigProgram, UnusablePrologAndEpilogDrainAndMailAtReconfiguration) {
  char t[] = "/tmp/varn_prolog_XXXXXX";
  const std::string scripts = mkdtemp(t);
  const std::string prolog = scripts + "/prolog", epilog = scripts + "/epilog";
  for (const std::string& p : {prolog, epilog}) {
    std::ofstream(p) << "#!/bin/sh\nexit 0\n";
    chmod(p.c_str(), 0755);
  }
  Cluster c({"STARTD_DEBUG=D_DAEMON", "POLLING_FREQUENCY=300", "JOB_PROLOG=" + prolog,
             "JOB_EPILOG=" + epilog});
  Daemon d(c, "VarnTestUnused");
  ASSERT_TRUE(waitFor([&] { return c.started(); })) << slurp(c.dir + "/stderr");
  EXPECT_FALSE(contains(slurp(c.log()), "Access error"));

  // The prolog loses its execute permission, the epilog goes away.
  chmod(prolog.c_str(), 0644);
  fs::remove(epilog);
  kill(d.pid, SIGHUP);
  ASSERT_TRUE(waitFor([&] { return c.mails().size() >= 2; })) << slurp(c.log());
  const std::string log = slurp(c.log());
  // As root the file is still found executable when any execute bit is set;
  // mode 0644 has none, so both fail for root too.
  EXPECT_TRUE(contains(log, "Access error for prolog program, " + prolog + ". errno = 13: " +
                                "Permission denied, draining node."))
      << log;
  EXPECT_TRUE(contains(log, "Access error for epilog program, " + epilog + ". errno = 2: " +
                                "No such file or directory, draining node."))
      << log;
  EXPECT_TRUE(contains(log, "Reporting job_prolog access error to administrators."));
  EXPECT_TRUE(contains(log, "Reporting job_epilog access error to administrators."));
  EXPECT_TRUE(waitFor([&] { return contains(slurp(c.log()), "Got DRAIN command."); })) << log;

  std::vector<std::string> mails = c.mails();
  ASSERT_EQ(mails.size(), 2u);
  const std::string host = hostName();
  struct Want {
    std::string type, path;
  } want[] = {{"job_prolog", prolog}, {"job_epilog", epilog}};
  for (const Want& w : want) {
    const std::string* m = nullptr;
    for (const std::string& x : mails)
      if (contains(x, "Error accessing " + w.type + " file")) m = &x;
    ASSERT_NE(m, nullptr) << w.type;
    EXPECT_TRUE(contains(*m, "\nSubject: Varnock Reconfig Problem\n")) << *m;
    EXPECT_TRUE(contains(*m, "Error accessing " + w.type + " file: \"" + w.path + "\" on \"" +
                                 host + "\"\n"))
        << *m;
    EXPECT_TRUE(contains(*m, "The Varn_startd daemon on \"" + host + "\" is being drained.\n\n"));
    EXPECT_TRUE(contains(*m, "remove the specification in the the Varn_config file.\n\n\n"));
    EXPECT_TRUE(contains(*m, "\texec:  vnrctl -h <host> reconfig.\n"));
    EXPECT_TRUE(contains(*m, "\texec:  vnrctl -h <host> resume.\n"));
    // mkcluster makes the calling user the administrator.
    EXPECT_EQ(m->rfind("To: " + std::string(getpwuid(geteuid())->pw_name) + "\n", 0), 0u) << *m;
  }
  // The daemon goes on and still ends in order.
  EXPECT_FALSE(d.ended(200ms));
  EXPECT_TRUE(d.stop());
  fs::remove_all(scripts);
}

}  // namespace
