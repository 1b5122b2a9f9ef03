// The printer objects behind the logs: a file printer writes each text whole
// and owns the text it is handed, with or without its write lock; the
// standard-output printer opens nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "lib/model/ConfigContext.h"
#include "lib/log/Printer.h"

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

TEST(PrinterObj, FilePrinterWritesWholeTextsLockedOrNot) {
  char dir[] = "/tmp/varn_printer_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  for (bool locked : {true, false}) {
    std::string path = std::string(dir) + (locked ? "/locked.log" : "/plain.log");
    PrinterToFile p(path.c_str(), "a", locked);
    ASSERT_EQ(p.open(nullptr), 0);
    EXPECT_EQ(p.dprintfx(new string("")), 0);  // empty: nothing written, text freed
    EXPECT_EQ(p.dprintfx(new string("first line\n")), 11);
    EXPECT_EQ(p.dprintfx(new string("100% sure\n")), 10);  // no format expansion
    EXPECT_EQ(p.dcopy(nullptr), -1);
    EXPECT_STREQ(p.getName(), path.c_str());
    // Flushed after each text: readable before the printer goes.
    EXPECT_EQ(slurp(path), "first line\n100% sure\n") << locked;
    std::remove(path.c_str());
  }
  rmdir(dir);
  PrinterToStdout out;
  EXPECT_EQ(out.open(nullptr), 0);
  EXPECT_EQ(out.get_fp(), stdout);
}

TEST(ConfigContextBase, KeyIsTheNameAndInitRenames) {
  ConfigContext c;
  Element* k = c.key();
  ASSERT_NE(k, nullptr);
  string t("x");
  k->to_string(t);
  EXPECT_STREQ(t.c_str(), "");  // empty name: empty text element
  Element::discard(k);
  c.init(string("short"));
  k = c.key();
  k->to_string(t);
  EXPECT_STREQ(t.c_str(), "short");
  EXPECT_EQ(c.matches(k), 0);  // stanzas are found by name, not by matches()
  Element::discard(k);
  EXPECT_EQ(c.enableRoute(), 1);
  EXPECT_EQ(c.fetch(static_cast<VN_Specification>(1)), nullptr);
}
