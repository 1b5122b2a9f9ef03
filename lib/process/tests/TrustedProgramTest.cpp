// Which programs may run as root: the program, every folder above it and
// where its links lead, owned by root or a given owner and writable by
// nobody else (a sticky folder of root's further up is no way in).
#include "lib/process/TrustedProgram.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/harness/Harness.h"

namespace {

uid_t userUid(const char* name) {
  struct passwd* pw = getpwnam(name);
  return pw ? pw->pw_uid : static_cast<uid_t>(-1);
}

TEST(TrustedProgram, OwnersAndModesOfTheProgramAndItsFolders) {
  if (geteuid() != 0) GTEST_SKIP() << "the cases give files to other users";
  const uid_t user = userUid("varnuser1");
  ASSERT_NE(user, static_cast<uid_t>(-1));
  harness::TempDir t;
  const std::string top = t.path() + "/top", dir = top + "/bin", prog = dir + "/prog";
  auto reset = [&] {
    std::filesystem::create_directories(dir);
    std::ofstream(prog) << "#!/bin/sh\nexit 0\n";
    chmod(t.path().c_str(), 01777);  // like /tmp
    chmod(top.c_str(), 0755);
    chmod(dir.c_str(), 0755);
    chmod(prog.c_str(), 0755);
    chown(prog.c_str(), 0, 0);
    unlink((top + "/link").c_str());
  };
  struct Case {
    const char* what;
    std::function<void()> change;
    std::string path;
    std::vector<uid_t> owners;
    bool trusted;
    std::string why;  // part of the reason given
  } cases[] = {
      {"root's, nobody else may write, a sticky folder of root's above", [] {}, prog, {}, true, ""},
      {"the program's folder open to all", [&] { chmod(dir.c_str(), 0777); }, prog, {}, false,
       dir + " (mode 0777) is writable by others"},
      {"a folder above writable by its group", [&] { chmod(top.c_str(), 0775); }, prog, {}, false,
       top + " (mode 0775) is writable by its group"},
      {"the program writable by its group", [&] { chmod(prog.c_str(), 0775); }, prog, {}, false,
       prog + " (mode 0775) is writable by its group"},
      {"the program of another user", [&] { chown(prog.c_str(), user, static_cast<gid_t>(-1)); }, prog, {}, false,
       prog + " is owned by uid " + std::to_string(user)},
      {"the program of a given owner", [&] { chown(prog.c_str(), user, static_cast<gid_t>(-1)); }, prog, {user},
       true, ""},
      {"a link to an open folder's program",
       [&] {
         chmod(dir.c_str(), 0777);
         symlink(prog.c_str(), (top + "/link").c_str());
       },
       top + "/link", {}, false, dir + " (mode 0777) is writable by others"},
      {"a link to a good program", [&] { symlink(prog.c_str(), (top + "/link").c_str()); }, top + "/link", {}, true,
       ""},
      {"a relative path", [] {}, "bin/prog", {}, false, "is not an absolute path"},
      {"a folder as the program", [] {}, dir, {}, false, dir + " is not a regular file"},
      {"no such program", [] {}, dir + "/none", {}, false, "cannot be examined"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    reset();
    k.change();
    std::string why;
    EXPECT_EQ(trusted::programIsTrusted(k.path, k.owners, why), k.trusted) << why;
    if (!k.trusted) {
      EXPECT_NE(why.find(k.why), std::string::npos) << why;
    }
  }
  reset();
}

}  // namespace

// A program named without a folder is the file PATH finds, which is what
// the check then examines and what runs.
TEST(TrustedProgram, NamesWithoutAFolderAreFoundOnPath) {
  const std::string sh = trusted::onPath("sh");
  ASSERT_FALSE(sh.empty());
  EXPECT_EQ(sh[0], '/');
  EXPECT_EQ(trusted::onPath("/bin/true"), "/bin/true");
  EXPECT_EQ(trusted::onPath("varn-no-such-program"), "");
  EXPECT_EQ(trusted::onPath(""), "");
}
