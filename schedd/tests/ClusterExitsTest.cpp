// The multicluster exits as the job-queue daemon runs them: what the metric
// exit's output and exit code decide, what the user mapper's exit codes
// mean, that names holding shell characters reach an exit as one argument,
// that an exit runs as the administrator (and not at all for an unknown
// one), that an exit writing much on its error output does not stall the
// daemon, that one that does not end is killed at the time limit, and the
// job query's identifiers, order of output and size.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "schedd/mcluster/ClusterExits.h"
#include "tests/harness/Harness.h"

namespace {

using harness::has;

// Fixture for tests that run real shell scripts as exits. Each test writes its script into the
// temporary directory and checks the result through the call's return value, its output strings
// and, where the script itself must testify, the file `seen`.
class ClusterExits : public ::testing::Test {
 protected:
  // The directory is opened to 0755 and `seen` to 0666 because the test runs as root while the
  // scripts run as the administrator, who must reach the scripts and append to `seen`. The skip
  // returns before either step, and gtest then leaves the test body out.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the exits run as the administrator: needs root";
    ::chmod(dir.path().c_str(), 0755);
    seen = dir.file("seen");
    std::ofstream(seen) << "";
    ::chmod(seen.c_str(), 0666);
  }

  // The unnamed stream is closed at the end of its statement, so the script is fully written and
  // no longer open for writing when it is run; an open one could fail with "text file busy".
  // Reusing a name replaces the earlier script, which the row loops rely on.
  std::string exitScript(const std::string& name, const std::string& body) {
    std::string path = dir.file(name);
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
    return path;
  }

  harness::TempDir dir;
  std::string seen;
  // This account must exist on the test machine: the scripts print `id -un`, and the expected text
  // is compared with "varn".
  const std::string admin = "varn";
};

TEST_F(ClusterExits, TheMetricExitsOutputAndExitCodeDecide) {
  // `what` labels a failing row. An empty `message` demands that the call leave no message at all;
  // any other value need only occur within it.
  struct Row {
    const char* what;
    const char* body;
    int rc;
    std::string chosen;
    std::string message;
  };
  const Row rows[] = {
      {"one name", "echo beta\n", 0, "beta", ""},
      {"two lines: the first counts", "printf 'beta\\ngamma\\n'\n", 0, "beta", ""},
      {"a name without a newline", "printf beta\n", 0, "beta", ""},
      {"nothing", "exit 0\n", -1, "",
       "vnsubmit:  The cluster_metric installation exit returned NULL cluster name.\n"},
      {"an empty first line", "printf '\\nbeta\\n'\n", -1, "", "returned NULL cluster name."},
      {"exit 1 after a name", "echo beta; exit 1\n", -1, "",
       "vnsubmit: 6317-827 The job h.1 requested cluster_metric decision, but an error occurred invoking the "
       "cluster_metric installation exit.\n"},
      // Killed at the time limit; the sleep it leaves holding its output
      // holds nobody.
      {"a name, then no end", "echo beta\nsleep 30\n", -1, "", "vnsubmit: 6317-827 The job h.1"},
  };
  // Set before the loop because the last row sleeps for 30 seconds after printing its name. The
  // name alone doesn't count: that row still expects -1 and an empty choice.
  setenv("VARN_TEST_EXIT_TIME_LIMIT", "3", 1);
  for (const Row& r : rows) {
    std::string path = exitScript("metric", r.body);
    std::string chosen, message;
    EXPECT_EQ(mcluster::runClusterMetric(admin, path, "h.1", {"beta", "gamma"}, chosen, message), r.rc) << r.what;
    EXPECT_EQ(chosen, r.chosen) << r.what;
    EXPECT_TRUE(r.message.empty() ? message.empty() : has(message, r.message)) << r.what << ": " << message;
  }
  // The variable belongs to the whole test process, so later tests would inherit it. The loop uses
  // EXPECT, not ASSERT, so a failing row doesn't return before this line.
  unsetenv("VARN_TEST_EXIT_TIME_LIMIT");
}

TEST_F(ClusterExits, TheMetricExitGetsTheJobAndClustersAsTheAdministrator) {
  // The script records its user, then one bracketed line per argument, so a split name would show
  // as extra lines. Its arguments are the job, the number of clusters and the clusters: with two
  // clusters, `$4` is the second one, `odd`.
  std::string path = exitScript("metric", "id -un >> " + seen + "\nfor a; do echo \"[$a]\" >> " + seen +
                                              "; done\necho \"$4\"\n");
  std::string chosen, message;
  // Holds a space, a semicolon, a command substitution and both kinds of quote. If a shell parsed
  // the name again, `touch` would create `pwned`, whose absence is checked below.
  const std::string odd = "b c;$(touch " + dir.file("pwned") + ")'\"";
  ASSERT_EQ(mcluster::runClusterMetric(admin, path, "h.7", {"alpha", odd}, chosen, message), 0) << message;
  EXPECT_EQ(chosen, odd);
  EXPECT_EQ(harness::readFile(seen), "varn\n[h.7]\n[2]\n[alpha]\n[" + odd + "]\n");
  EXPECT_FALSE(::access(dir.file("pwned").c_str(), F_OK) == 0);

  // The set-up check: no exit configured, an exit that cannot be run.
  EXPECT_EQ(mcluster::checkClusterMetric("", "h.7", message), 3);
  EXPECT_TRUE(has(message, "vnsubmit: 6317-828 The job h.7 requested cluster_metric decision, but the cluster is "
                           "not configured for CLUSTER_METRIC.\n"))
      << message;
  ::chmod(path.c_str(), 0644);
  // Mode 0644 has no execute bit for anyone, so even root gets errno 13 (EACCES).
  EXPECT_EQ(mcluster::checkClusterMetric(path, "h.7", message), 3);
  EXPECT_TRUE(has(message, "vnsubmit: 6317-826 The Schedd cannot access the cluster_metric installation exit " + path +
                               ". errno=13 ["))
      << message;
  EXPECT_EQ(mcluster::checkClusterMetric(dir.file("none"), "h.7", message), 3);
  EXPECT_TRUE(has(message, "errno=2 [No such file or directory]")) << message;
}

TEST_F(ClusterExits, TheUserMappersExitCodes) {
  struct Row {
    const char* what;
    const char* body;
    int rc;
    std::string mapped;
    std::string message;
  };
  // A name with exit code 3 or 128 is accepted, while 200 fails yet still hands back the name,
  // unlike the metric exit, whose choice is emptied on failure.
  const Row rows[] = {
      {"a name", "echo varnuser2\n", 0, "varnuser2", ""},
      {"exit 3 after a name", "echo varnuser2; exit 3\n", 0, "varnuser2", ""},
      {"exit 128 after a name", "echo varnuser2; exit 128\n", 0, "varnuser2", ""},
      {"exit 200 after a name", "echo varnuser2; exit 200\n", -1, "varnuser2", "6317-832 The user mapper program "},
      {"nothing", "exit 0\n", -1, "", "6317-831 The Schedd did not receive the mapped user name from the user mapper "
                                      "program "},
  };
  for (const Row& r : rows) {
    std::string path = exitScript("mapper", r.body);
    std::string mapped, message;
    EXPECT_EQ(mcluster::userMapperProcess(admin, path, "remote1", "beta", mapped, message), r.rc) << r.what;
    EXPECT_EQ(mapped, r.mapped) << r.what;
    EXPECT_TRUE(r.message.empty() ? message.empty() : has(message, r.message)) << r.what << ": " << message;
    // The exit code is reported as a signed 8-bit number: 200 - 256 = -56.
    if (std::string(r.what) == "exit 200 after a name") {
      EXPECT_TRUE(has(message, " failed with rc = -56.\n")) << message;
    }
  }
}

TEST_F(ClusterExits, TheUserMapperTakesNamesAsOneArgumentAndDrainsItsErrorOutput) {
  // 256 KiB on the error output before the answer: a daemon that read the
  // output first would wait for ever on a full pipe.
  std::string path = exitScript("mapper", "for a; do echo \"[$a]\" >> " + seen +
                                              "; done\nhead -c 262144 /dev/zero | tr '\\0' x >&2\necho \"$1\"\n");
  const std::string odd = "u`touch " + dir.file("pwned") + "` v";
  std::string mapped, message;
  // The script echoes `$1`, so the mapped name must equal `odd` unchanged, backquotes and space
  // included.
  ASSERT_EQ(mcluster::userMapperProcess(admin, path, odd, "be ta", mapped, message), 0) << message;
  EXPECT_EQ(mapped, odd);
  EXPECT_EQ(harness::readFile(seen), "[" + odd + "]\n[be ta]\n[1]\n");
  EXPECT_FALSE(::access(dir.file("pwned").c_str(), F_OK) == 0);

  // An exit that cannot be used, and an administrator this machine lacks.
  ::chmod(path.c_str(), 0600);
  EXPECT_EQ(mcluster::userMapperProcess(admin, path, "u", "beta", mapped, message), -1);
  EXPECT_TRUE(has(message, "6317-826 The Schedd cannot access the cluster_user_mapper installation exit " + path))
      << message;
  ::chmod(path.c_str(), 0755);
  // Empties what the first run recorded; otherwise the final check could not show that nothing
  // ran. The script is executable again by now, so the failure comes from the unknown
  // administrator.
  std::ofstream(seen, std::ios::trunc) << "";
  EXPECT_EQ(mcluster::userMapperProcess("no-such-admin-user", path, "u", "beta", mapped, message), -1);
  EXPECT_TRUE(has(message, "6317-830 User mapping was requested for user name u on cluster beta, but an error "
                           "occurred invoking the user mapper installation exit.\n"))
      << message;
  EXPECT_EQ(harness::readFile(seen), "") << "nothing ran";
}

TEST_F(ClusterExits, TheJobQueryTakesOnlyIdentifiersAndKeepsAllItsOutput) {
  std::string bin = dir.file("bin");
  ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
  std::string vnq = bin + "/vnq";
  // Stands in for the real command: it prints its arguments and user, then 20000 characters and a
  // newline, and last a line on the error output.
  std::ofstream(vnq) << "#!/bin/sh\necho \"args: $*\"\nid -un\nhead -c 20000 /dev/zero | tr '\\0' o\necho\n"
                        "echo problem >&2\n";
  ::chmod(vnq.c_str(), 0755);
  std::string out;
  ASSERT_EQ(mcluster::vnqsProcess(admin, bin, "hostb.4.0 hostb.5", "alpha", out), 0) << out;
  // The `--` keeps identifiers from being read as options. The error output is returned too, after
  // the standard output.
  EXPECT_EQ(out, "args: -s -- hostb.4.0 hostb.5\nvarn\n" + std::string(20000, 'o') + "\nproblem\n");

  // In turn: an option, an option after a valid identifier, a host without a job number, a shell
  // character, and an empty list. One bad word refuses the whole list with EINVAL (22), and `out`
  // then carries the error text instead of query output.
  for (const char* bad : {"-x", "hostb.4 --help", "hostb", "host;rm.4", ""}) {
    EXPECT_EQ(mcluster::vnqsProcess(admin, bin, bad, "alpha", out), EINVAL) << bad;
    EXPECT_TRUE(has(out, "vnq: 6317-833 The ArgList creation returned the error 22 while creating the argument list "
                         "to process the remote vnq command: " + bin + "/vnq -s " + bad +
                         ". The vnq -s command failed for the remote node in cluster alpha.\n"))
        << out;
  }
  // A missing binary gives -1, distinct from the EINVAL of a bad list; errno 2 is ENOENT.
  EXPECT_EQ(mcluster::vnqsProcess(admin, dir.file("nobin"), "hostb.4", "alpha", out), -1);
  EXPECT_TRUE(has(out, "6317-834 The Schedd cannot access the Varnock vnq binary " + dir.file("nobin") +
                           "/vnq. The vnq -s command failed for the remote node in cluster alpha, errno=2 ["))
      << out;
}

}  // namespace
