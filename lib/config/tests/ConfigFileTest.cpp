// Tests of the configuration file parser and the master configuration file.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "lib/config/ConfigFile.h"
#include "lib/config/MasterConfigData.h"

namespace {

// mkdtemp overwrites the XXXXXX in place, so the template has to be a writable array and not a
// pointer to a literal. If no folder can be made, the tests fall back to /tmp itself.
std::string tempDir() {
  char tmpl[] = "/tmp/varn-cfgtest-XXXXXX";
  const char* d = mkdtemp(tmpl);
  return d ? d : "/tmp";
}

void writeFile(const std::string& path, const std::string& text) {
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before a test reads it.
  std::ofstream(path) << text;
}

TEST(ConfigFile, KeywordsStanzasCommentsAndReferences) {
  ConfigFile f;
  f.parseText(
      "# comment line\n"
      "LOG = $(HOME_DIR)/log   # trailing comment\n"
      "home_dir = /var/varn\n"
      "VARN_ADMIN = alice bob\n"
      "\n"
      "node1: type = machine\n"
      "   schedd_runs_here = true\n"
      "   Machine_Group = g1\n"
      "SPOOL = $(LOG)/../spool\n"
      "small: type = CLASS\n"
      "\tmax_jobs = 3\n",
      "test.cfg");
  // LOG uses HOME_DIR, which the text defines one line later and in lower case, so references can
  // point forward and names ignore case. The trailing comment and the blanks before it are not
  // part of the value.
  EXPECT_EQ(f.value("LOG"), "/var/varn/log");
  EXPECT_EQ(f.value("spool"), "/var/varn/log/../spool");
  EXPECT_EQ(f.value("VARN_ADMIN"), "alice bob");
  EXPECT_EQ(f.value("UNSET", "dflt"), "dflt");
  ASSERT_EQ(f.stanzas().size(), 2u);
  const ConfigStanza& m = f.stanzas()[0];
  EXPECT_EQ(m.name, "node1");
  EXPECT_EQ(m.type, "machine");
  EXPECT_EQ(m.line, 6);
  ASSERT_EQ(m.entries.size(), 2u);  // SPOOL is global: it is not indented
  ASSERT_NE(m.find("machine_group"), nullptr);
  EXPECT_EQ(m.find("MACHINE_GROUP")->value, "g1");
  EXPECT_EQ(f.stanzas()[1].type, "class");
  EXPECT_EQ(f.stanzas()[1].entries.at(0).line, 11);
}

TEST(ConfigFile, LaterDefinitionWinsAndDefaultsFillReferences) {
  std::map<std::string, std::string> defaults{{"LOG", "/default/log"}};
  ConfigFile f;
  f.setDefaults(&defaults);
  f.parseText("A = 1\nA = 2\nB = $(LOG)/x\n", "t.cfg");
  EXPECT_EQ(f.value("A"), "2");
  EXPECT_EQ(f.value("B"), "/default/log/x");
  EXPECT_EQ(f.value("LOG"), "/default/log");
}

struct BadCase {
  const char* text;
  int line;
  const char* keyword;
  const char* fragment;
};

TEST(ConfigFile, ErrorsNameFileLineAndKeyword) {
  const BadCase cases[] = {
      {"A = 1\njust words\n", 2, "", "syntax error"},
      {"A = $(NOPE)\n", 1, "A", "undefined reference $(NOPE)"},
      {"A = $(B)\nB = $(A)\n", 1, "A", "recursive reference"},
      {"A = $(B\n", 1, "A", "unterminated reference"},
      {"bad key = 1\n", 1, "bad key", "invalid keyword name"},
      {"n1: kind = machine\n", 1, "n1", "stanza header"},
      {"n1: type = machine\nn1: type = machine\n", 2, "n1", "already defined at line 1"},
      {"n1: type =\n", 1, "n1", "stanza type is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      ConfigFile f;
      f.parseText(c.text, "bad.cfg");
      f.value("A");
      FAIL() << "no error";
    } catch (const VnError& e) {
      EXPECT_EQ(e.file(), "bad.cfg");
      EXPECT_EQ(e.line(), c.line);
      EXPECT_EQ(e.keyword(), c.keyword);
      EXPECT_NE(e.message().find(c.fragment), std::string::npos) << e.message();
      EXPECT_EQ(e.exitCode(), 1);
    }
  }
}

TEST(ConfigFile, MissingFileIsAnError) {
  ConfigFile f;
  try {
    f.parse("/nonexistent/Varn_config");
    FAIL();
  } catch (const VnError& e) {
    EXPECT_EQ(e.message(), "/nonexistent/Varn_config: cannot open configuration file: No such file or directory");
  }
}

TEST(MasterConfigData, ReadsKeywordsAndResolvesRelativeConfigPath) {
  std::string d = tempDir();
  writeFile(d + "/Varn.cfg",
            "VarnUserid = admin1\nVarnGroupid = staff\nVarnConfig = Varn_config\nVarnDB = none\n");
  MasterConfigData m;
  m.read(d + "/Varn.cfg");
  EXPECT_EQ(m.varn_userid, "admin1");
  EXPECT_EQ(m.varn_groupid, "staff");
  // A relative VarnConfig is joined to the folder of the master file, not to the working
  // directory. No Varn_config is written here, so reading the master file does not need it to
  // exist.
  EXPECT_EQ(m.varn_config, d + "/Varn_config");
  EXPECT_EQ(m._flags, MasterConfigData::SOURCE_IS_FILES);
  EXPECT_EQ(m.master_config_file, d + "/Varn.cfg");

  writeFile(d + "/db.cfg", "VarnDB = varnds\nVarnConfigShmKey = 0x1234\n");
  MasterConfigData db;
  db.read(d + "/db.cfg");
  // The whole flag word is compared, so a database source with a configured key must set these two
  // bits and no other.
  EXPECT_EQ(db._flags, MasterConfigData::SOURCE_IS_DB | MasterConfigData::SHM_KEY_IS_CONFIGURED);
  EXPECT_EQ(db.odbc_stanza, "varnds");
  EXPECT_EQ(db.configured_shmkey, 0x1234);
  EXPECT_EQ(get_config_value(d + "/db.cfg", "varndb"), "varnds");

  writeFile(d + "/none.cfg", "VarnUserid = x\n");
  MasterConfigData none;
  EXPECT_THROW(none.read(d + "/none.cfg"), VnError);
}

TEST(MasterConfigData, EnvironmentNamesTheFileForOrdinaryPrograms) {
  ASSERT_TRUE(MasterConfigData::environmentTrusted());  // tests are not set-id
  setenv("VARN_CONFIG_FILE", "/some/where/Varn.cfg", 1);
  EXPECT_EQ(MasterConfigData::masterConfigPath(), "/some/where/Varn.cfg");
  // The path is worked out on each call, so removing the variable takes effect at once and the
  // built-in path comes back.
  unsetenv("VARN_CONFIG_FILE");
  EXPECT_EQ(MasterConfigData::masterConfigPath(), "/etc/Varn.cfg");
}

}  // namespace
