// Tests of the configuration kept in the database: the sample files load
// and read back as the same configuration, a file that does not parse
// changes nothing, and keyword changes and displays per machine.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "lib/config/ConfigFile.h"
#include "lib/config/VnrConfig.h"
#include "tests/harness/Harness.h"
#include "tests/harness/TestDatabase.h"

using harness::TempDir;

TEST(VnrConfig, FilesLoadAndReadBackAsTheSameConfiguration) {
  TempDir dir;
  auto db = harness::openTestDatabase(dir);
  ASSERT_TRUE(db);
  const std::string sample = std::string(VARN_SOURCE_DIR) + "/etc/Varn_config";
  const std::string extra = dir.file("extra");
  std::ofstream(extra) << "node2: type = machine\n   MAX_STARTERS = 4\n   adapter = a b\n";
  std::string error;
  ASSERT_EQ(vnrcfg::loadFiles(*db, {sample, extra}, &error), 0) << error;
  std::string text;
  ASSERT_EQ(vnrcfg::configText(*db, text, &error), 0) << error;

  ConfigFile original, rebuilt;
  original.parse(sample);
  rebuilt.parseText(text, "database");
  ASSERT_EQ(rebuilt.globals().size(), original.globals().size()) << text;
  for (const auto& [key, entry] : original.globals())
    EXPECT_EQ(rebuilt.value(key), original.value(key)) << key;
  const ConfigStanza* node2 = nullptr;
  for (const ConfigStanza& s : rebuilt.stanzas())
    if (s.name == "node2") node2 = &s;
  ASSERT_NE(node2, nullptr) << text;
  EXPECT_EQ(node2->type, "machine");
  ASSERT_NE(node2->find("MAX_STARTERS"), nullptr);
  EXPECT_EQ(node2->find("adapter")->value, "a b");

  // A file that does not parse leaves the database as it was.
  const std::string bad = dir.file("bad");
  std::ofstream(bad) << "node3: kind machine\n";
  const int64_t count = db->changeCount();
  EXPECT_EQ(vnrcfg::loadFiles(*db, {extra, bad}, &error), -3);
  EXPECT_EQ(db->changeCount(), count);
}

TEST(VnrConfig, ChangesAndDisplaysKeywordsPerMachine) {
  TempDir dir;
  auto db = harness::openTestDatabase(dir);
  ASSERT_TRUE(db);
  std::string error;
  ASSERT_EQ(vnrcfg::changeKeywords(*db, {"MAX_STARTERS = 4", "LOADAVG=2 "}, {"default"}, &error), 0);
  ASSERT_EQ(vnrcfg::changeKeywords(*db, {"MAX_STARTERS = 6"}, {"hostA"}, &error), 0);
  std::vector<std::string> results;
  ASSERT_EQ(vnrcfg::displayKeywords(*db, {"MAX_STARTERS", "LOADAVG", "NOPE"}, {"default", "hostA"},
                                    results, &error),
            0);
  EXPECT_EQ(results, (std::vector<std::string>{"default:MAX_STARTERS=4", "default:LOADAVG=2",
                                               "default:NOPE=NULL", "hostA:MAX_STARTERS=6",
                                               "hostA:LOADAVG=#default#2", "hostA:NOPE=NULL"}));
  // A value that would add a line to the rebuilt text is refused.
  EXPECT_EQ(vnrcfg::changeKeywords(*db, {"A = 1 # B = 2"}, {"hostA"}, &error), -2);
  std::string text;
  ASSERT_EQ(vnrcfg::configText(*db, text, &error), 0);
  EXPECT_EQ(text, "LOADAVG = 2\nMAX_STARTERS = 4\n\nhostA: type = machine\n   MAX_STARTERS = 6\n");
}
