// Rules of dprintfx: which flag words are written, the catalog form, the
// debug text of the configuration, and the helpers around the log.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <unistd.h>

#include "lib/util/String.h"
#include "lib/log/DebugFlags.h"
#include "lib/log/Printer.h"
#include "lib/log/dprintfx.h"

using namespace debugflags;

namespace {

struct FlagCase {
  const char* debug;         // configured debug text
  unsigned long long flags;  // flag word of the call
  bool written;
};

TEST(Dprintfx, FlagTableDecidesWhatIsWritten) {
  const FlagCase cases[] = {
      {"", D_ALWAYS, true},
      {"", 0x81, true},                                 // catalog, always
      {"", 0x83, true},                                 // always with a category
      {"", D_LOCKS, false},                             // category off
      {"", 0, false},                                   // no bit at all
      {"", D_CATALOG, false},                           // the catalog bit is no category
      {"D_ALWAYS", D_LOCKS, false},                     // naming bit 1 enables nothing
      {"D_LOCKS", D_LOCKS, true},                       // category on
      {"D_LOCKS", D_STREAM, false},                     // another category
      {"D_STREAM D_LOCKS", 0x40, true},                 // two names
      {"d_locks", D_LOCKS, true},                       // case does not matter
      {"0x20", D_LOCKS, true},                          // hex number
      {"32", D_LOCKS, true},                            // decimal number
      {"D_FULLDEBUG", 0x20082, true},                      // catalog, any of 0x20000 and 0x2
      {"D_ERROR", 0x20082, true},
      {"D_TREE", 0x18000, true},                        // combined value: any bit
      {"D_MACHINE", 0x18000, true},
      {"D_USAGE", 0x8020000000, true},
      {"D_DAEMON", 0x20000100000, true},
      {"D_REFCOUNT", D_REFCOUNT | D_MACHINE, false},    // machine refs need both
      {"D_MACHINE", D_REFCOUNT | D_MACHINE, false},
      {"D_REFCOUNT D_MACHINE", D_REFCOUNT | D_MACHINE, true},
      {"D_REFCOUNT", D_REFCOUNT | D_MCLUSTER, false},   // cluster attribute refs need both
      {"D_REFCOUNT,D_MCLUSTER", D_REFCOUNT | D_MCLUSTER, true},
      {"D_REFCOUNT", 0x200000020, true},                // other combinations stay "any"
      {"D_TRACE", 0x20000000000, true},
      {"D_LOCKLOG", 0x100000000000, true},
      {"D_ALL", D_HIERARCHY, true},
  };
  for (const FlagCase& c : cases) {
    SCOPED_TRACE(std::string("debug=\"") + c.debug + "\" flags=" + std::to_string(c.flags));
    dprintf_set_debug(c.debug);
    dprintf_capture_begin();
    if (c.flags & D_CATALOG) {
      dprintfx(c.flags, 30, 1, "line %d\n", 7);
    } else {
      dprintfx(c.flags, "line %d\n", 7);
    }
    std::string out = dprintf_capture_end();
    EXPECT_EQ(out == "line 7\n", c.written) << out;
    EXPECT_EQ(dprintf_flag_is_set(c.flags) != 0, c.written);
  }
}

TEST(Dprintfx, CatalogFormUsesTheDefaultTextWithPositionalArguments) {
  dprintf_set_program("Varn_startd");
  dprintf_capture_begin();
  dprintfx(0x81, 28, 44, "%1$s: 6381-644 No region manager was defined for region %2$s. The region is ignored.\n",
           dprintf_command(), "east");
  dprintfx(0x83, 33, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", dprintf_command(), "locate", 5004L,
           "encode");
  std::string out = dprintf_capture_end();
  EXPECT_EQ(out,
            "Varn_startd: 6381-644 No region manager was defined for region east. The region is ignored.\n"
            "Varn_startd: Failed to route locate (5004) in encode\n");
}

TEST(Dprintfx, ToBufFormatsBothFormsWithoutTheLog) {
  std::string buf;
  dprintfToBuf(buf, 0x82, 22, 61, "%s: Problem with history file.", "Varn_schedd");
  EXPECT_EQ(buf, "Varn_schedd: Problem with history file.");
  std::string big(2000, 'x');
  dprintfToBuf(buf, D_LOCKS, "%s|%d", big.c_str(), 5);  // longer than the inline buffer
  EXPECT_EQ(buf, big + "|5");
  string lib_buf;
  dprintfToBuf(lib_buf, 0x83, 33, 2, "%1$s: Failed to route %2$s\n", "vnrq", "x");
  EXPECT_STREQ(lib_buf.c_str(), "vnrq: Failed to route x\n");
}

TEST(Dprintfx, DebugTextCountsWordsItDoesNotKnow) {
  dprintf_capture_begin();
  EXPECT_EQ(dprintf_set_debug("D_LOCKS D_NOSUCH 0xzz D_STREAM"), 2);
  std::string out = dprintf_capture_end();
  EXPECT_NE(out.find("D_NOSUCH"), std::string::npos);
  EXPECT_EQ(dprintf_debug_flags(), D_LOCKS | D_STREAM);
  EXPECT_EQ(dprintf_set_debug(""), 0);
  EXPECT_EQ(dprintf_debug_flags(), 0u);
}

TEST(Dprintfx, NamesTableRoundTrips) {
  for (const debugflags::Name& n : debugflags::names()) {
    if (n.bits == D_ALWAYS) continue;
    EXPECT_EQ(debugflags::parse(n.name), n.bits & ~D_ALWAYS) << n.name;
  }
  EXPECT_STREQ(debugflags::nameOf(D_LOCKS), "D_LOCKS");
  EXPECT_STREQ(debugflags::nameOf(0x40000000), "");  // a bit without a name
}

TEST(Dprintfx, ProgramNameAndPrinterFlag) {
  EXPECT_STRNE(dprintf_command(), "");  // the started name by default
  dprintf_set_program("Varn_master");
  EXPECT_STREQ(dprintf_command(), "Varn_master");
  dprintf_set_debug("");
  EXPECT_EQ(default_printer_flag_is_set(0x10), 0);
  dprintf_set_debug("D_THREAD");
  EXPECT_EQ(default_printer_flag_is_set(0x10), 1);
}

TEST(Dprintfx, KeepsErrnoForTheCaller) {
  errno = ENOENT;
  dprintfx(D_ALWAYS, "%s\n", "x");
  EXPECT_EQ(errno, ENOENT);
}

TEST(Dprintfx, DisabledPrinterWritesNothingButCaptures) {
  Printer::defPrinter()->disablePrint();
  dprintf_capture_begin();
  dprintfx(D_ALWAYS, "quiet\n");
  EXPECT_EQ(dprintf_capture_end(), "quiet\n");
  Printer::defPrinter()->enablePrint();
  EXPECT_EQ(Printer::defPrinter()->dumpLogsToFile(), -3);
}

}  // namespace

namespace {

TEST(Printers, DefaultCanBeReplacedAndRemoved) {
  auto* out = new Printer(new PrinterToStdout("stdout", 1));
  out->get_ref();
  out->setLabel(" vnuserproxy(-i) ");
  EXPECT_EQ(out->catalog("varn.cat", "vnuserproxy", 0), 0);
  EXPECT_STREQ(dprintf_command(), "vnuserproxy");
  Printer::setDefPrinter(out);
  EXPECT_EQ(Printer::defPrinter(), out);
  dprintf_capture_begin();
  dprintfx(D_ALWAYS, "to stdout\n");
  EXPECT_EQ(dprintf_capture_end(), "to stdout\n");

  // No default printer: nothing is written, nothing breaks.
  Printer::setDefPrinter(nullptr);
  EXPECT_EQ(Printer::defPrinter(), nullptr);
  dprintfx(D_ALWAYS, "lost on purpose\n");
  EXPECT_EQ(dprintf_flag_is_set(D_ALWAYS), 0);
  EXPECT_EQ(default_printer_flag_is_set(0x10), 0);
  EXPECT_EQ(dprintf_capture_end(), "");

  // Set back, several times: the printer is held once.
  for (int i = 0; i < 3; ++i) Printer::setDefPrinter(out);
  EXPECT_EQ(Printer::defPrinter(), out);
  EXPECT_EQ(out->rel_ref(), 1);  // the default's own reference remains
  Printer::setDefPrinter(new Printer());  // a plain default for what follows
}

TEST(Printers, LabelFollowsTheTimePrefix) {
  char tmpl[] = "/tmp/varn-label-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string path = std::string(tmpl) + "/log";
  VnPrinter p;
  p.get_ref();
  DaemonLog dl;
  dl._file_name = path.c_str();
  ASSERT_EQ(p.init(dl), 0);
  p.setLabel(" Varn_configurator ");
  p.print("configured\n");
  FILE* f = fopen(path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char line[256] = "";
  ASSERT_NE(fgets(line, sizeof line, f), nullptr);
  fclose(f);
  std::string l = line;
  EXPECT_NE(l.find("  Varn_configurator configured\n"), std::string::npos) << l;
  unlink(path.c_str());
  rmdir(tmpl);
}

TEST(PrintersDeathTest, ReleasingPastZeroEndsTheProgram) {
  EXPECT_DEATH(
      {
        auto* p = new Printer();
        p->get_ref();
        p->get_ref();
        p->rel_ref();
        p->rel_ref();  // deleted here
        Printer q;
        q.rel_ref();  // never referenced: below 0
      },
      "below 0");
}

// The texts a line carries are escaped, so a peer's text never starts a line
// of its own; the format's own text and every other conversion are as
// printf writes them (positional arguments, widths and precisions by "*",
// 64-bit values, floating point, pointers, "%%").
TEST(Dprintfx, ControlCharactersOfTextsAreEscaped) {
  dprintf_set_debug("");
  auto line = [](auto... args) {
    dprintf_capture_begin();
    dprintfx(D_ALWAYS, args...);
    return dprintf_capture_end();
  };
  EXPECT_EQ(line("Step %s not found.\n", "h.1.0\n12/27 00:00:00 FORGED"),
            "Step h.1.0\\n12/27 00:00:00 FORGED not found.\n");
  EXPECT_EQ(line("[%s]\n", "tab\there\rcr\x01\x7f\\"), "[tab\\there\\rcr\\x01\\x7f\\]\n");
  EXPECT_EQ(line("%2$s=%1$d\n", 7, "a\nb"), "a\\nb=7\n");
  EXPECT_EQ(line("%-6s|%5.2s|%.*s|%*d\n", "ab", "xyz", 2, "q\nr", -4, 3), "ab    |   xy|q\\|3   \n");
  EXPECT_EQ(line("%ld %lld %llx %zu %u %#.8x %03o %c %5.1f %%\n", -5L, 123456789012LL, 255ULL,
                 static_cast<size_t>(9), 4000000000u, 0x1fu, 8, 'z', 2.25),
            "-5 123456789012 ff 9 4000000000 0x0000001f 010 z   2.2 %\n");
  EXPECT_EQ(line("%s\n", static_cast<const char*>(nullptr)), "(null)\n");
  // A whole line through "%s" keeps its end.
  EXPECT_EQ(line("%s", "one line\n"), "one line\n");
  EXPECT_EQ(line("%s", "two\nlines\n"), "two\\nlines\n");
  char ptr[32];
  std::snprintf(ptr, sizeof ptr, "%p", static_cast<void*>(ptr));
  EXPECT_EQ(line("%p\n", static_cast<void*>(ptr)), std::string(ptr) + "\n");
  // Text built into a buffer (not the log) stays as it is.
  std::string buf;
  dprintfToBuf(buf, D_ALWAYS, "%s", "two\nlines");
  EXPECT_EQ(buf, "two\nlines");
}

}  // namespace
