// Tests of the initialisation's pieces: the answers (y, Y, n, "x" then y,
// end of input), the master file's rewrites and their byte-exact roll-back,
// and the topology conversion.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "commands/vnrconfig/VnrInit.h"
#include "tests/harness/Harness.h"

using harness::TempDir;
using namespace vnrconfig;

namespace {

// Calls the initialisation's pieces directly, so neither a database nor root is needed. Answers
// travel through string streams, while MasterFile and genTmpConfigs work on files in a scratch
// folder that are read back as raw bytes. That lets the tests see a lost final newline or a
// changed blank.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(VnrInit, AnswersYesNoAndEndOfInput) {
  struct Case {
    const char* input;
    int answer;
    int asked_again;
  } cases[] = {{"y\n", 1, 0}, {"Y\n", 1, 0}, {"yes please\n", 1, 0}, {"n\n", 0, 0}, {"N\n", 0, 0},
               {"x\ny\n", 1, 1}, {"\nmaybe\nn\n", 0, 2}, {"", 0, 0}, {"x\n", 0, 1}};
  // The first letter decides, so "yes please" is a yes. For "\nmaybe\nn\n" the empty line and
  // "maybe" each bring the question back, giving two repeats before the answer 0.
  for (const Case& c : cases) {
    std::istringstream in(c.input);
    std::ostringstream out;
    EXPECT_EQ(askYesNo(in, out, "Continue? (y/n): "), c.answer) << c.input;
    std::string text = out.str();
    int again = 0;
    // Moving one past each match keeps find from returning the same place again.
    for (size_t at = 0; (at = text.find("Enter y or n: ", at)) != std::string::npos; ++at) ++again;
    EXPECT_EQ(again, c.asked_again) << c.input;
    EXPECT_EQ(text.rfind("Continue? (y/n): ", 0), 0u);
  }
}

TEST(VnrInit, MasterFileRewritesAndRollsBackByteForByte) {
  TempDir dir;
  const std::string path = dir.file("Varn.cfg");
  // No final newline, a comment naming VarnDB, the shared memory key.
  const std::string before =
      "VarnUserid = varn\n# VarnDB = old\nVarnDB = olddsn\nVarnConfigShmKey = 0x1234\n"
      "VarnConfig = /etc/varn/cluster.cfg";
  std::ofstream(path, std::ios::binary) << before;
  // 0640 differs from MasterFile's default of 0644, so a rewrite that lost the mode would show.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);

  MasterFile file(path);
  ASSERT_TRUE(file.load());
  // The lower-case name finds the active VarnDB line, and the commented one above it is passed
  // over.
  EXPECT_EQ(file.value("varndb"), "olddsn");
  EXPECT_EQ(file.value("VarnConfig"), "/etc/varn/cluster.cfg");
  ASSERT_TRUE(file.pointAt("newdsn"));
  ASSERT_TRUE(file.commentVarnConfig());
  // The last line had no newline; one is added so that the appended VarnDB stands on its own line.
  EXPECT_EQ(readFile(path),
            "VarnUserid = varn\n# VarnDB = old\n#VarnDB = olddsn\nVarnConfigShmKey = 0x1234\n"
            "#VarnConfig = /etc/varn/cluster.cfg\nVarnDB = newdsn\n");
  // A second object reads the file from disk, independent of the text the first one holds.
  MasterFile again(path);
  ASSERT_TRUE(again.load());
  EXPECT_EQ(again.value("VarnDB"), "newdsn");
  EXPECT_FALSE(again.value("VarnConfig").has_value());

  // Two rewrites have happened; the roll-back returns to the bytes before the first, not to the
  // state between them.
  file.rollback();
  EXPECT_EQ(readFile(path), before);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // A file the command created goes away on roll-back.
  const std::string made = dir.file("made.cfg");
  MasterFile fresh(made);
  EXPECT_FALSE(fresh.load());
  ASSERT_TRUE(fresh.create("dsn1"));
  EXPECT_EQ(readFile(made), "VarnUserid = varn\nVarnGroupid = varn\nVarnDB = dsn1\n");
  fresh.rollback();
  EXPECT_NE(::access(made.c_str(), F_OK), 0);
}

TEST(VnrInit, TopologyConversion) {
  TempDir dir;
  const std::string topo = dir.file("topo"), cfg = dir.file("cfg"), adm = dir.file("adm");
  std::ofstream(topo) << "# a comment: with a colon\n"
                         "vn-config: MAX_STARTERS = 4\n"
                         "LOADAVG = 2\n"
                         "other: ignored\n"
                         "not copied\n"
                         "vn-regions:\n"
                         "region1: type = region\n";
  std::string error;
  // Both known stanzas count, "other" does not, and its label ends the vn-config stanza, so "not
  // copied" is dropped. The text after "vn-config:" is kept with its leading blank.
  EXPECT_EQ(genTmpConfigs(topo, cfg, adm, &error), 2);
  EXPECT_EQ(readFile(cfg), "# Automatically generated from stanza vn-config of file " + topo +
                               ".\n# vn-config:\n MAX_STARTERS = 4\nLOADAVG = 2\nADMIN_FILE = " +
                               adm + "\n");
  EXPECT_EQ(readFile(adm), "\n# Automatically generated from stanza vn-regions of file " + topo +
                               ".\nvn-regions: \n");

  // "region1: ..." is a label line of its own and is passed over.  Only a
  // regions stanza: no ADMIN_FILE line.
  const std::string topo2 = dir.file("topo2"), cfg2 = dir.file("cfg2"), adm2 = dir.file("adm2");
  std::ofstream(topo2) << "vn-regions: r\n  line\n";
  EXPECT_EQ(genTmpConfigs(topo2, cfg2, adm2, &error), 1);
  EXPECT_EQ(readFile(cfg2).find("ADMIN_FILE"), std::string::npos);
  // A missing topology file gives 0, which initialise takes as nothing to add to its file list.
  EXPECT_EQ(genTmpConfigs(dir.file("missing"), cfg2, adm2, &error), 0);
}
