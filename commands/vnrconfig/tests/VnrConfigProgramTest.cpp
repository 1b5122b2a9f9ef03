// End-to-end tests of vnrconfig: -i fills a fresh database after its
// question and points the master file at it, keywords are then changed and
// shown; every failing -i leaves the master file byte for byte as before.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "lib/store/VnDatabase.h"
#include "tests/harness/Harness.h"

using harness::TempDir;

namespace {

// Runs the built command as a separate process against a scratch folder, then judges it by exit
// code, printed text and the bytes of the master file. Each test writes a location file naming the
// database, usually a master file too, and passes both paths through the environment, so the
// machine's own configuration is not used. Within a test the runs share one database unless a
// table gives each row its own, so later steps depend on earlier ones. Tests are skipped without
// root because -i refuses to run otherwise.
struct ProgramRun {
  int exit_code = -1;
  std::string out;
};

// Runs vnrconfig with the master file and location file of `dir`, `input`
// on its standard input.
ProgramRun vnrconfig(const TempDir& dir, const std::vector<std::string>& args, const std::string& input) {
  // The unnamed stream is closed at the end of this statement, so the input is on disk before the
  // shell opens it. Empty input still makes an empty file, which the command sees as immediate end
  // of input.
  std::ofstream(dir.file("stdin"), std::ios::binary) << input;
  // Single quotes keep an argument such as "class_comment=two words" in one piece; an argument
  // must therefore not contain a single quote itself.
  std::string cmd = "VARN_CONFIG_FILE='" + dir.file("Varn.cfg") + "' VARN_CFGLOC='" +
                    dir.file("cfgloc") + "' " + VARN_BUILD_DIR + "/commands/vnrconfig";
  for (const auto& a : args) cmd += " '" + a + "'";
  // Both streams are needed: a failed operation prints its cause on standard error and the general
  // message on standard output.
  cmd += " < '" + dir.file("stdin") + "' 2>&1";
  ProgramRun r;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int status = pclose(p);
  // An exit status holds eight bits, so a command returning -1 ends with 255; the cast to signed
  // char turns 255 back into -1. -100 marks a run that did not exit normally.
  r.exit_code = WIFEXITED(status) ? static_cast<signed char>(WEXITSTATUS(status)) : -100;
  return r;
}

// A missing file reads as an empty string, so this cannot tell a missing file from an empty one.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(VnrConfigProgram, InitialisesChangesAndDisplays) {
  if (geteuid() != 0) GTEST_SKIP() << "vnrconfig -i must run as root";
  TempDir dir;
  const std::string dsn = dir.file("cfg.db");
  // The password is a string unlikely to occur otherwise, so that the search for it in the output
  // below is meaningful.
  std::ofstream(dir.file("cfgloc")) << "DSN = " << dsn << "\nUser = admin\nPassword = pw-XYZ\n";
  std::ofstream(dir.file("Varn.cfg")) << "VarnUserid = varn\nVarnConfig = /nowhere/cfg\n";
  const std::string sample = std::string(VARN_SOURCE_DIR) + "/etc/Varn_config";

  // One answer is enough: a fresh database has no keyword rows, so the question about replacing
  // data is not asked and "y" goes to "Continue?".
  ProgramRun r = vnrconfig(dir, {"-i", "-f", sample}, "y\n");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("Varnock tables are being created in the " + dsn + " database.\n"),
            std::string::npos) << r.out;
  EXPECT_NE(r.out.find("vnrconfig: The database initialization has completed.\n"), std::string::npos);
  EXPECT_EQ(r.out.find("pw-XYZ"), std::string::npos);
  // The old VarnConfig line is commented out where it stands, while the VarnDB line, absent
  // before, is appended at the end.
  EXPECT_EQ(readFile(dir.file("Varn.cfg")),
            "VarnUserid = varn\n#VarnConfig = /nowhere/cfg\nVarnDB = " + dsn + "\n");

  // Without -N the command also tries to reach the masters. An unreachable one is just reported
  // and the exit code stays 0, so the output is not compared here.
  r = vnrconfig(dir, {"-h", "node1", "-c", "MAX_STARTERS", "=", "4", "LOADAVG=2"}, "");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  r = vnrconfig(dir, {"-h", "node1", "node9", "-d", "MAX_STARTERS", "VARN_ADMIN", "NOPE"}, "");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  // Results come host by host, and within a host in the order the keywords were given.
  // MAX_STARTERS was set for node1 alone, so node9 reports no value; VARN_ADMIN falls back to the
  // default for both.
  EXPECT_EQ(r.out,
            "node1:MAX_STARTERS = 4\n"
            "No configured value has been set for VARN_ADMIN on node1.\n"
            "The configured default value: varn is used.\n"
            "No configured value has been set for NOPE on node1.\n"
            "No configured value has been set for MAX_STARTERS on node9.\n"
            "No configured value has been set for VARN_ADMIN on node9.\n"
            "The configured default value: varn is used.\n"
            "No configured value has been set for NOPE on node9.\n");

  // A second -i asks before replacing; "n" keeps everything.
  const int64_t count = vndb::VnDatabase::open(dsn, "", "", false, 1, nullptr)->changeCount();
  r = vnrconfig(dir, {"-i", "-f", sample}, "n\n");
  // Declining is not an error, so the exit code is 0.
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("already contains Varnock configuration data.\nDo you want to replace"),
            std::string::npos) << r.out;
  // The change count was taken before the refused run; an equal count shows that the run wrote
  // nothing.
  EXPECT_EQ(vndb::VnDatabase::open(dsn, "", "", false, 1, nullptr)->changeCount(), count);
}

TEST(VnrConfigProgram, FailingInitialisationLeavesTheMasterFileAsItWas) {
  if (geteuid() != 0) GTEST_SKIP() << "vnrconfig -i must run as root";
  TempDir dir;
  const std::string sample = std::string(VARN_SOURCE_DIR) + "/etc/Varn_config";
  const std::string bad = dir.file("bad.cfg"), topo = dir.file("topo");
  // Neither this line nor the one in the topology file has an equals sign. The topology line is
  // copied into the generated configuration file, so both errors surface when the files are
  // loaded, after the questions.
  std::ofstream(bad) << "node3: kind machine\n";
  std::ofstream(topo) << "vn-config:\nno equals sign here\n";
  // No final newline: the roll-back must give back the very bytes.
  const std::string before = "VarnUserid = varn\nVarnDB = old\nVarnConfig = /x/cfg";
  // The rows stop at different stages: opening the database, the question, and the load. By then
  // the master file has been rewritten twice, for VarnDB and for VarnConfig, and both changes must
  // be undone. Each row has its own database, so no row finds data left by another.
  struct Case {
    const char* name;
    std::string dsn;
    std::vector<std::string> args;
    std::string input;
  } cases[] = {
      {"unreachable database", dir.file("no/such/folder/cfg.db"), {"-i", "-f", sample}, "y\n"},
      {"refused question", dir.file("a.db"), {"-i", "-f", sample}, "n\n"},
      {"end of input", dir.file("b.db"), {"-i", "-f", sample}, ""},
      {"other answers then end of input", dir.file("c.db"), {"-i", "-f", sample}, "x\nmaybe\n"},
      {"bad configuration file", dir.file("d.db"), {"-i", "-f", sample, bad}, "y\n"},
      {"bad topology file", dir.file("e.db"), {"-i", "-f", sample, "-t", topo}, "y\n"},
  };
  for (const Case& c : cases) {
    std::ofstream(dir.file("Varn.cfg"), std::ios::binary) << before;
    std::ofstream(dir.file("cfgloc")) << "DSN = " << c.dsn << "\nUser = u\nPassword = pw-XYZ\n";
    ProgramRun r = vnrconfig(dir, c.args, c.input);
    // The exit code is not checked, since it differs by row: a refusal ends with 0, a failed load
    // does not.
    EXPECT_NE(r.out.find("vnrconfig: The database was not initialized.\n"), std::string::npos)
        << c.name << ": " << r.out;
    EXPECT_EQ(r.out.find("pw-XYZ"), std::string::npos) << c.name;
    EXPECT_EQ(readFile(dir.file("Varn.cfg")), before) << c.name;
  }
  // A master file the command made is taken away again.
  unlink(dir.file("Varn.cfg").c_str());
  // With no master file present the command creates one from this DSN, so rolling back means
  // removing it, not restoring old bytes.
  std::ofstream(dir.file("cfgloc")) << "DSN = " << dir.file("f.db") << "\n";
  ProgramRun r = vnrconfig(dir, {"-i", "-f", bad}, "y\n");
  EXPECT_NE(r.exit_code, 0) << r.out;
  // Tests for existence directly, because readFile would return the same empty string for a file
  // left behind empty.
  EXPECT_NE(access(dir.file("Varn.cfg").c_str(), F_OK), 0);
}

TEST(VnrConfigProgram, StanzaOperations) {
  if (geteuid() != 0) GTEST_SKIP() << "vnrconfig -i must run as root";
  TempDir dir;
  const std::string dsn = dir.file("cfg.db");
  std::ofstream(dir.file("cfgloc")) << "DSN = " << dsn << "\n";
  std::ofstream(dir.file("Varn.cfg")) << "VarnUserid = varn\n";
  const std::string sample = std::string(VARN_SOURCE_DIR) + "/etc/Varn_config";
  // -q answers no questions but skips them, so empty input does not count as a refusal.
  ASSERT_EQ(vnrconfig(dir, {"-i", "-q", "-f", sample}, "").exit_code, 0);
  const std::string done = "vnrconfig: The database operation has completed.\n";
  const std::string failed = "vnrconfig: A database operation was not successful.\n";

  // The steps run in order on one database. The adapter eth0 gets its network_type through node1
  // and is then added to node2 as well. Removing it from node1 leaves node2's copy with that
  // value; removing it from node2, its last machine, deletes the adapter stanza itself.
  struct Step {
    std::vector<std::string> args;
    bool ok;
    std::string output;  // expected within the output
  } steps[] = {
      {{"-s", "-a", "class=big"}, true, done},
      {{"-s", "-a", "class=big"}, false, "the class stanza big is already there"},
      {{"-s", "-N", "-c", "class=big", "max_jobs", "=", "5", "class_comment=two words"}, true, done},
      {{"-s", "-d", "class=big"}, true, "big: type = class\n   class_comment = two words\n   max_jobs = 5\n"},
      {{"-s", "-c", "class=none", "max_jobs=1"}, false, "there is no class stanza none"},
      {{"-s", "-c", "class=big", "type=user"}, false, "the type of a stanza cannot be changed"},
      // Substanzas: a machine's adapters.
      {{"-s", "-a", "machine=node1:eth0"}, true, done},
      {{"-s", "-a", "machine=node1:eth0"}, false, "the adapter stanza eth0 is already a substanza of the machine stanza node1"},
      {{"-s", "-a", "machine=none:eth0"}, false, "there is no machine stanza none"},
      {{"-s", "-a", "class=big:eth0"}, false, "a class stanza has no substanzas"},
      {{"-s", "-a", "machine=node1:"}, false, "does not name a substanza"},
      {{"-s", "-N", "-c", "machine=node1:eth0", "network_type=ethernet"}, true, done},
      {{"-s", "-d", "machine=node1:eth0"}, true, "eth0: type = adapter\n   network_type = ethernet\n"},
      {{"-s", "-a", "machine=node1:ib0"}, true, done},
      {{"-s", "-d", "machine=node1"}, true, "   adapter_stanzas = eth0 ib0\n"},
      {{"-s", "-a", "machine=node2"}, true, done},
      {{"-s", "-a", "machine=node2:eth0"}, true, done},
      {{"-s", "-r", "machine=node1:eth0"}, true, done},
      {{"-s", "-d", "machine=node1"}, true, "   adapter_stanzas = ib0\n"},
      {{"-s", "-c", "machine=node1:eth0", "network_type=x"}, false, "the adapter stanza eth0 is no substanza of the machine stanza node1"},
      // Still node2's: kept.
      {{"-s", "-d", "machine=node2:eth0"}, true, "eth0: type = adapter\n   network_type = ethernet\n"},
      {{"-s", "-r", "machine=node2:eth0"}, true, done},
      {{"-s", "-d", "adapter=eth0"}, false, "there is no adapter stanza eth0"},
      {{"-s", "-r", "machine=node2:eth0"}, false, "is no substanza of the machine stanza node2"},
      {{"-s", "-r", "class=big"}, true, done},
      {{"-s", "-d", "class=big"}, false, failed},
      {{"-s", "-r", "class=big"}, false, "there is no class stanza big"},
  };
  for (const Step& s : steps) {
    ProgramRun r = vnrconfig(dir, s.args, "");
    std::string what = s.args[1] + " " + s.args.back();
    // Compared as success or failure, since the nonzero codes differ between causes.
    EXPECT_EQ(r.exit_code == 0, s.ok) << what << ": " << r.out;
    EXPECT_NE(r.out.find(s.output), std::string::npos) << what << ": " << r.out;
  }

  // A stanza file: all of its stanzas, or none when one is already there.
  std::ofstream(dir.file("st")) << "wilma: type = user\n   default_class = small\nbarney: type = user\n";
  ProgramRun r = vnrconfig(dir, {"-s", "-a", "-f", dir.file("st")}, "");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  r = vnrconfig(dir, {"-s", "-d", "user=wilma"}, "");
  EXPECT_EQ(r.out, "wilma: type = user\n   default_class = small\n");
  // betty is new and comes first, wilma exists already. If stanzas were stored one at a time,
  // betty would remain after the failure; the next query shows that she does not.
  std::ofstream(dir.file("st2")) << "betty: type = user\nwilma: type = user\n";
  r = vnrconfig(dir, {"-s", "-a", "-f", dir.file("st2")}, "");
  EXPECT_NE(r.exit_code, 0) << r.out;
  r = vnrconfig(dir, {"-s", "-d", "user=betty"}, "");
  EXPECT_NE(r.exit_code, 0) << r.out;
  // A keyword line outside a stanza is a configuration error: the load answers -3, which selects
  // message 6352-013 instead of the general failure text.
  std::ofstream(dir.file("st3")) << "GLOBAL = 1\n";
  r = vnrconfig(dir, {"-s", "-a", "-f", dir.file("st3")}, "");
  EXPECT_NE(r.out.find("6352-013"), std::string::npos) << r.out;
}

TEST(VnrConfigProgram, SignalAtTheQuestionLeavesTheMasterFileAndEndsWithOne) {
  if (geteuid() != 0) GTEST_SKIP() << "vnrconfig -i must run as root";
  TempDir dir;
  const std::string before = "VarnUserid = varn\nVarnConfig = /x/cfg\n";
  std::ofstream(dir.file("Varn.cfg"), std::ios::binary) << before;
  std::ofstream(dir.file("cfgloc")) << "DSN = " << dir.file("cfg.db") << "\n";
  const std::string sample = std::string(VARN_SOURCE_DIR) + "/etc/Varn_config";
  // Standard input that never ends (a pipe the test keeps open): the
  // command waits at its question.
  const std::string fifo = dir.file("in");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opening for both reading and writing does not block on Linux, and it keeps a writer on the
  // pipe. Without one the command would see end of input, take it as "n" and finish before the
  // signal.
  int keep = ::open(fifo.c_str(), O_RDWR);
  ASSERT_GE(keep, 0);
  // The paths are passed as positional parameters, with "sh" filling $0, so the shell does not
  // have to parse them as script text.
  harness::Process p({"/bin/sh", "-c", "exec env VARN_CONFIG_FILE=\"$1\" VARN_CFGLOC=\"$2\" \"$3\" -i -f \"$4\" < \"$5\"",
                      "sh", dir.file("Varn.cfg"), dir.file("cfgloc"),
                      std::string(VARN_BUILD_DIR) + "/commands/vnrconfig", sample, fifo},
                     dir.file("out"));
  // The question is printed after the signal handlers are installed; a signal sent earlier could
  // kill the process outright.
  ASSERT_TRUE(harness::waitFor([&] { return readFile(dir.file("out")).find("(y/n)") != std::string::npos; }, 30000))
      << readFile(dir.file("out"));
  // The shell and env became the command (exec).
  p.signal(SIGTERM);
  int status = p.wait(30000);
  ::close(keep);
  // A normal exit shows that the handler noted the signal. The interrupted read counts as "n", the
  // master file is rolled back, and main turns the result into 1 because a signal was noted.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(readFile(dir.file("out")).find("The database was not initialized."), std::string::npos)
      << readFile(dir.file("out"));
  EXPECT_EQ(readFile(dir.file("Varn.cfg")), before);
}
