// The checkpoint/restart library loader: a library with the four entry
// points loads and unloads; a missing entry point gives the 6381-713 text
// naming it (and the entry points after it stay unresolved); a missing
// library gives the 6381-027 text.  The printers: standard error by
// default, VN_VEXA_LOG's file when it can be opened.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "lib/log/Printer.h"
#include "lib/log/VnError.h"
#include "starter/VexaLibrary.h"
#include "tests/harness/Harness.h"

TEST(VexaLibrary, LoadsTheFourEntryPointsOrNamesTheMissingOne) {
  struct Case {
    const char* what;
    const char* path;
    const char* expect;  // "" when it loads
  } cases[] = {
      {"all four", VEXA_STANDIN, ""},
      {"no vexa_resume", VEXA_STANDIN_PARTIAL, "6381-713 Dynamic symbol vexa_resume not found in library"},
      {"no library", "/nonexistent/libvexa5.so", "6381-027 Dynamic load of /nonexistent/libvexa5.so from  failed"},
  };
  for (const Case& k : cases) {
    vexa::vexa_checkpoint_p = vexa::vexa_migrate_p = vexa::vexa_resume_p = vexa::vexa_halt_p = nullptr;
    std::string text;
    try {
      vexa::loadVexaLibrary(k.path);
    } catch (const VnError& e) {
      text = e.text();
    }
    if (*k.expect == 0) {
      EXPECT_EQ(text, "") << k.what;
      EXPECT_TRUE(vexa::vexa_checkpoint_p && vexa::vexa_migrate_p && vexa::vexa_resume_p && vexa::vexa_halt_p)
          << k.what;
    } else {
      EXPECT_NE(text.find(k.expect), std::string::npos) << k.what << ": " << text;
    }
    if (std::string(k.path) == VEXA_STANDIN_PARTIAL) {
      // Resolved up to the missing one; the library stays open.
      EXPECT_TRUE(vexa::vexa_checkpoint_p && vexa::vexa_migrate_p) << k.what;
      EXPECT_EQ(vexa::vexa_halt_p, nullptr) << k.what;
      EXPECT_NE(vexa::libvexa_handle, nullptr) << k.what;
    }
    vexa::closeVexaLibrary();
    EXPECT_EQ(vexa::libvexa_handle, nullptr) << k.what;
  }
}

TEST(VexaLibrary, PrintersGoToTheNamedLogOrStandardError) {
  Printer* before = Printer::defPrinter();
  if (before) before->get_ref();
  harness::TempDir dir;
  ::setenv("VN_VEXA_LOG", dir.file("vexa.log").c_str(), 1);
  vexa::setupPrinters();
  EXPECT_NE(Printer::defPrinter(), vexa::errorPrinter);
  EXPECT_NE(Printer::defPrinter()->outputName().find("vexa.log"), std::string::npos);
  ::setenv("VN_VEXA_LOG", dir.file("no/such/folder/vexa.log").c_str(), 1);
  vexa::setupPrinters();
  EXPECT_EQ(Printer::defPrinter(), vexa::errorPrinter);
  ::unsetenv("VN_VEXA_LOG");
  Printer::setDefPrinter(before);
  if (before) before->rel_ref();
}
