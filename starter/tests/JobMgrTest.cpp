// The job manager's pure pieces: the step's umask text, and the login
// entries of a task's environment filled for its owner.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "starter/JobMgr.h"

using namespace starter;

namespace {

TEST(JobMgrTest, UmaskTextSetsTheBitsOfItsLettersInTheirPlaces) {
  struct Case {
    const char* text;
    mode_t mask;
  } cases[] = {
      {"----W--W-", 022},
      {"abcdWxyWz", 022},  // other characters leave their bits clear
      {"RWXRWXRWX", 0777},
      {"XWR------", 0200},  // a letter counts only in its own place
      {"", 0},
      {"------RWXRWX", 07},  // only nine characters are read
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(JobMgr::umaskFromText(c.text), c.mask);
  }
}

TEST(JobMgrTest, LoginEntriesAreFilledForTheOwner) {
  ProcessIdentity who;
  who.user_name = "varnuser1";
  who.home_dir = "/home/varnuser1";
  std::vector<std::string> in = {"USER=", "HOME=", "PATH=/bin", "SHELL=", "VARN_STEP_ID=h.1.0", "USER=kept"};
  std::vector<std::string> out = JobMgr::loginEnvironment(in, who, "/bin/sh");
  std::vector<std::string> want = {"USER=varnuser1", "HOME=/home/varnuser1", "PATH=/bin", "SHELL=/bin/sh",
                                   "VARN_STEP_ID=h.1.0", "USER=kept", "LOGNAME=varnuser1"};
  EXPECT_EQ(out, want);
  // A LOGNAME of the step's own stays the only one.
  out = JobMgr::loginEnvironment({"LOGNAME=other"}, who, "/bin/sh");
  EXPECT_EQ(out, std::vector<std::string>{"LOGNAME=other"});
}

}  // namespace
