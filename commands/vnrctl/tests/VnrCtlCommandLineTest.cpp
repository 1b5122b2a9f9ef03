// The daemon control command on one machine, with a stand-in master, remote
// shell and configurator that note how they were run: the option and
// keyword checks and their messages, who may start and stop, the lines run
// here and through the remote shell (never through a shell here, every
// remote word quoted), and the registered-host road of a cluster whose
// master file names a configuration database.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "commands/vnrctl/VnrCtl.h"
#include "lib/config/VnShmConfig.h"
#include "tests/harness/Harness.h"
#include "tests/harness/TestDatabase.h"

using harness::readFile;

namespace {

using harness::has;

void script(const std::string& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
}

class VnrCtlLine : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(dir.path().c_str(), 0755);
    calls = dir.file("calls");
    std::ofstream(calls) << "";
    ::chmod(calls.c_str(), 0666);
    master = dir.file("master");
    rsh = dir.file("rsh");
    configurator = dir.file("configurator");
    script(master, "echo \"master $*\" >> " + calls + "\n");
    script(rsh, "echo \"rsh $*\" >> " + calls + "\ncase \"$1\" in down) exit 1;; esac\n");
    script(configurator, "echo \"configurator $*\" >> " + calls + "\n");
    c = std::make_unique<harness::Cluster>(std::vector<std::string>{
        "MASTER=" + master, "VN_RSH_COMMAND=" + rsh, "BIN=" + std::string(VARN_BUILD_DIR) + "/commands"});
    ASSERT_FALSE(c->v.empty());
    ::chmod(c->dir.c_str(), 0755);
    master_file = c->v.at("VARN_CONFIG_FILE");
  }

  // vnrctl with `args` as `user` (root when empty); its output in `out`.
  int vnrctl(const std::vector<std::string>& args, std::string& out, const std::string& user = "",
             const std::string& master_path = "") {
    std::vector<std::string> argv;
    if (!user.empty()) argv = {"/usr/sbin/runuser", "-u", user, "--"};
    argv.insert(argv.end(), {"/usr/bin/env", "-u", "LANG", "VARN_CONFIG_FILE=" + (master_path.empty() ? master_file : master_path),
                             "VARN_CONFIGURATOR=" + configurator, harness::program("commands/vnrctl")});
    argv.insert(argv.end(), args.begin(), args.end());
    std::ofstream(calls, std::ios::trunc) << "";
    int rc = harness::run(argv, out, 60000);
    return rc;
  }

  harness::TempDir dir;
  std::unique_ptr<harness::Cluster> c;
  std::string calls, master, rsh, configurator, master_file;
};

struct LineCase {
  const char* name;
  std::vector<std::string> args;
  int exit_code;
  std::vector<std::string> said;   // in the output
  std::vector<std::string> run;    // lines in the calls file ("@" stands for the local host, "^" for the master)
  bool nothing_else_run;
};

TEST_F(VnrCtlLine, OptionsKeywordsAndTheLinesTheyRun) {
  const std::string bin = std::string(VARN_BUILD_DIR) + "/commands";
  const std::vector<LineCase> cases = {
      {"g then h", {"-g", "-h", "x", "stop"}, 1,
       {"vnrctl: 6381-039 The -h option is not compatible with any of the following options: -g.", "Usage: vnrctl"}, {}, true},
      {"h then g", {"-h", "x", "-g", "stop"}, 1,
       {"vnrctl: 6381-039 The -g option is not compatible with any of the following options: -h."}, {}, true},
      {"host that is an option", {"-h", "-n", "start"}, 1, {"6381-040 Invalid input specified: \"-n\" is not valid for \"-h\"."}, {}, true},
      {"host with shell text", {"-h", "a;touch${IFS}/tmp/x", "start"}, 1, {"is not valid for \"-h\""}, {}, true},
      {"unknown keyword", {"bogus"}, 1, {"vnrctl: 6381-182 The keyword bogus is not valid.", "\"rmshm\""}, {}, true},
      {"capture without event", {"capture"}, 1, {"6381-185 No event name specified for capture. Command was not sent."}, {}, true},
      {"dumplogs word", {"dumplogs", "x"}, 1, {"6381-040 Invalid input specified: \"x\" is not valid for \"dumplogs\"."}, {}, true},
      {"no keyword", {}, 1, {"Usage: vnrctl [-?] [-H] [-v] [-q] [-g | -h <hostname>] <keyword>", "\"capture <eventname>\""}, {}, true},
      {"option after keyword", {"stop", "-x"}, 1, {"Usage: vnrctl"}, {}, true},
      {"short usage", {"-?"}, 0, {"vnrctl: Usage: vnrctl [-?] [-H] [-v] [-q] [-g | -h <hostname>] <keyword>\n"}, {}, true},
      {"unknown option", {"-z", "stop"}, 0, {"vnrctl: Usage: vnrctl"}, {}, true},
      {"full usage", {"-H"}, 0, {"-g means send command to all machines in the cluster", "\"drain [jobmgr]\""}, {}, true},
      {"-a", {"-a", "stop"}, 1, {"Where <keyword> is one of"}, {}, true},
      {"version line", {"-v"}, 0, {"vnrctl           "}, {}, true},
      {"local start", {"start"}, 0, {"vnrctl: Attempting to start Varnock on host @"}, {"master "}, true},
      {"quiet start", {"-q", "start"}, 0, {}, {"master -q"}, true},
      {"drained start", {"start", "drained"}, 0, {}, {"master -d"}, true},
      {"remote start", {"-q", "-h", "far", "start"}, 0, {}, {"rsh far -n '" + bin + "/vnrctl' '-q' 'start'"}, true},
      {"remote start fails", {"-h", "down", "start"}, 0, {"vnrctl: Not starting Varnock on down."}, {"rsh down -n"}, true},
      {"local version", {"version"}, 0, {}, {"master -E"}, true},
      {"remote version, LANG unset", {"-h", "far", "version"}, 0, {}, {"rsh far -n LANG='' '^' -E"}, true},
      {"local check", {"ckconfig"}, 0, {}, {"master -c"}, true},
      {"check of every machine is local", {"-g", "ckconfig"}, 0,
       {"6381-040 Invalid input specified: \"-g\" is not valid for \"ckconfig\"."}, {"master -c"}, true},
      {"local removal", {"rmshm"}, 0, {}, {"configurator -d"}, true},
      {"remote removal", {"-h", "far", "rmshm"}, 0, {}, {"rsh far '" + std::string("%C") + "' -d"}, true},
      {"unreachable remote removal", {"-h", "down", "rmshm"}, 1, {"vnrctl: Unable to reach host down."}, {}, false},
      {"stop with no master listening", {"stop"}, 1, {"vnrctl: 6381-183 Error occurred sending stop command to @"}, {}, true},
  };
  for (const LineCase& k : cases) {
    SCOPED_TRACE(k.name);
    std::string out;
    int rc = vnrctl(k.args, out);
    EXPECT_EQ(rc, k.exit_code) << out;
    auto expand = [&](std::string t) {
      for (size_t at; (at = t.find('@')) != std::string::npos;) t.replace(at, 1, c->v.at("HOST"));
      for (size_t at; (at = t.find('^')) != std::string::npos;) t.replace(at, 1, master);
      for (size_t at; (at = t.find("%C")) != std::string::npos;) t.replace(at, 2, configurator);
      return t;
    };
    for (const std::string& s : k.said) EXPECT_TRUE(has(out, expand(s))) << expand(s) << "\n" << out;
    const std::string ran = readFile(calls);
    for (const std::string& r : k.run) EXPECT_TRUE(has(ran, expand(r))) << expand(r) << "\n" << ran;
    if (k.nothing_else_run) {
      EXPECT_EQ(harness::countLines(calls, " "), int(k.run.size())) << ran;
    }
  }
}

TEST_F(VnrCtlLine, AnOrdinaryUserMayStartButNotStop) {
  if (geteuid() != 0 || !getpwnam("varnuser1")) GTEST_SKIP() << "needs root and varnuser1";
  std::string out;
  EXPECT_EQ(vnrctl({"start"}, out, "varnuser1"), 0) << out;
  EXPECT_TRUE(has(out, "vnrctl: Attempting to start Varnock on host " + c->v.at("HOST"))) << out;
  EXPECT_FALSE(has(out, "6381-025")) << out;
  EXPECT_EQ(readFile(calls), "master \n");
  for (const char* keyword : {"stop", "drain", "reconfig", "version"}) {
    SCOPED_TRACE(keyword);
    EXPECT_EQ(vnrctl({keyword}, out, "varnuser1"), 1) << out;
    EXPECT_TRUE(has(out, "vnrctl: 6381-025 Only the Varnock administrator is permitted to issue this command.")) << out;
    EXPECT_EQ(readFile(calls), "");
  }
}

TEST_F(VnrCtlLine, ConfigurationChecksComeBeforeAnyHost) {
  struct Case {
    const char* name;
    std::vector<std::string> sets;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"remote shell missing", {"VN_RSH_COMMAND=/nonexistent/rsh"},
       "vnrctl: 6381-629 The configuration keyword VN_RSH_COMMAND is set to \"/nonexistent/rsh\".  However, "
       "\"/nonexistent/rsh\" is not found on the system."},
      {"master missing", {"MASTER=/nonexistent/Varn_master"}, "vnrctl: 6381-034 File /nonexistent/Varn_master not found."},
      {"no administrators", {"VARN_ADMIN="}, "vnrctl: 6381-007 VARN_ADMIN not specified in configuration file!"},
      {"security group missing", {"SEC_MECHANISM=ZORVEC"},
       "vnrctl: 6381-191 ZORVEC is enabled for this Varnock cluster. The SEC_ADMIN_GROUP keyword of the "
       "configuration file must be assigned a value."},
      {"services group missing", {"SEC_MECHANISM=zorvec", "SEC_ADMIN_GROUP=wheel"}, "The SEC_SERVICES_GROUP keyword"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::string cfg = readFile(c->v.at("CONFIG"));
    for (const std::string& s : k.sets) cfg += s.substr(0, s.find('=')) + " = " + s.substr(s.find('=') + 1) + "\n";
    const std::string file = dir.file(std::string("cfg.") + std::to_string(&k - cases.data()));
    std::ofstream(file) << cfg;
    std::string mf = readFile(master_file);
    mf = mf.substr(0, mf.find("VarnConfig")) + "VarnConfig = " + file + "\n";
    std::ofstream(file + ".master") << mf;
    std::string out;
    EXPECT_EQ(vnrctl({"-h", "far", "drain"}, out, "", file + ".master"), 1) << out;
    EXPECT_TRUE(has(out, k.said)) << out;
    EXPECT_EQ(readFile(calls), "");
  }
  // Without configuration only the local removal works.
  std::string out;
  EXPECT_EQ(vnrctl({"rmshm"}, out, "", dir.file("none")), 0) << out;
  EXPECT_EQ(readFile(calls), "configurator -d\n");
  EXPECT_EQ(vnrctl({"stop"}, out, "", dir.file("none")), 1) << out;
  EXPECT_TRUE(has(out, "vnrctl: 6381-023 Could not obtain configuration data.")) << out;
}

TEST_F(VnrCtlLine, ADatabaseClusterHasTheConfiguratorActOnEachRegisteredHost) {
  auto db = harness::openTestDatabase(dir);
  ASSERT_TRUE(db);
  const std::string self = c->v.at("HOST");
  ASSERT_EQ(db->registerHost("far", "far"), 0);
  ASSERT_EQ(db->registerHost(self, self), 0);
  ASSERT_EQ(db->registerHost("down", "down"), 0);
  db.reset();
  const std::string with_db = dir.file("Varn.cfg.db");
  std::ofstream(with_db) << readFile(master_file) << "VarnDB = " << dir.file("cfg.db") << "\n";
  struct Case {
    std::vector<std::string> args;
    std::string words;
  };
  for (const Case& k : std::vector<Case>{{{"-g", "reconfig"}, "'-u' 'reconfig'"},
                                         {{"-g", "recycle"}, "'-u' 'recycle'"},
                                         {{"-g", "stop"}, "'-u' 'stop'"},
                                         {{"-g", "rmshm"}, "'-d'"}}) {
    SCOPED_TRACE(k.args[1]);
    std::string out;
    // "down" cannot be reached: the others are still served, the exit code is 1.
    EXPECT_EQ(vnrctl(k.args, out, "", with_db), 1) << out;
    const std::string ran = readFile(calls);
    EXPECT_TRUE(has(ran, "rsh far -n '" + configurator + "' " + k.words)) << ran;
    EXPECT_TRUE(has(ran, "rsh down -n '" + configurator + "' " + k.words)) << ran;
    std::string local = k.words;
    for (size_t at; (at = local.find('\'')) != std::string::npos;) local.erase(at, 1);
    EXPECT_TRUE(has(ran, "configurator " + local + "\n")) << ran;
    EXPECT_TRUE(has(out, "vnrctl: Sent " + k.args[1] + " command to host far")) << out;
    EXPECT_TRUE(has(out, "vnrctl: Sent " + k.args[1] + " command to host " + self)) << out;
    EXPECT_TRUE(has(out, "vnrctl: Unable to reach host down.")) << out;
  }
  // Without -g only the target host.
  std::string out;
  EXPECT_EQ(vnrctl({"-h", "far", "reconfig"}, out, "", with_db), 0) << out;
  EXPECT_EQ(readFile(calls), "rsh far -n '" + configurator + "' '-u' 'reconfig'\n");
}

// In an IPC namespace of the test's own: the configurator fills this
// machine's segment, and rmshm (without -h, and with this host's name) has
// the configurator remove it.
TEST(VnrCtlSegments, RmshmRemovesTheConfigurationSegmentsThroughTheConfigurator) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  ASSERT_EQ(unshare(CLONE_NEWIPC), 0) << "unshare(CLONE_NEWIPC)";
  harness::Cluster c({"MASTER=" + harness::program("master/Varn_master")});
  ASSERT_FALSE(c.v.empty());
  const std::string configurator = harness::program("configurator/Varn_configurator");
  const std::string env = "VARN_CONFIG_FILE=" + c.v.at("VARN_CONFIG_FILE");
  for (const std::vector<std::string>& args : {std::vector<std::string>{"rmshm"}, {"-h", c.v.at("HOST"), "rmshm"}}) {
    SCOPED_TRACE(args.size());
    std::string out;
    ASSERT_EQ(harness::run({"/usr/bin/env", env, configurator}, out, 60000), 0) << out;
    ASSERT_EQ(VnShmConfig::listKeys().size(), 1u) << out;
    std::vector<std::string> argv = {"/usr/bin/env", env, "VARN_CONFIGURATOR=" + configurator,
                                     harness::program("commands/vnrctl")};
    argv.insert(argv.end(), args.begin(), args.end());
    EXPECT_EQ(harness::run(argv, out, 60000), 0) << out;
    EXPECT_TRUE(has(out, "vnctl: 1 Varnock configuration semaphores and 1 Varnock shared memory segments have been "
                         "removed from "))
        << out;
    EXPECT_TRUE(VnShmConfig::listKeys().empty());
  }
}

TEST(VnrCtlRemoteLine, WordsAreQuotedAndTheHostChoiceIsNotForwarded) {
  EXPECT_EQ(vnrctl::shellQuote("a b"), "'a b'");
  EXPECT_EQ(vnrctl::shellQuote("it's"), "'it'\\''s'");
  EXPECT_EQ(vnrctl::remoteLine({"/bin/vnrctl", "$(x)", ";"}), "'/bin/vnrctl' '$(x)' ';'");
  struct Case {
    std::vector<std::string> argv;
    std::vector<std::string> forwarded;
  };
  for (const Case& k : std::vector<Case>{{{"vnrctl", "-h", "far", "start"}, {"start"}},
                                         {{"vnrctl", "-q", "-hfar", "start"}, {"-q", "start"}},
                                         {{"vnrctl", "-g", "-q", "start", "drained"}, {"-q", "start", "drained"}},
                                         {{"vnrctl", "capture", "-g"}, {"capture", "-g"}}}) {
    std::vector<std::string> words = k.argv;
    std::vector<char*> argv;
    for (std::string& a : words) argv.push_back(const_cast<char*>(a.c_str()));
    EXPECT_EQ(vnrctl::forwardedArguments(int(argv.size()), argv.data()), k.forwarded) << k.argv[1];
  }
}

}  // namespace
