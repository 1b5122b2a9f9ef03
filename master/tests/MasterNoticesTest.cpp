// The master's start-up notices and its care with files others can reach:
// the reliability log kept while a manager role is held, the notice to the
// central manager that the machine runs neither a node daemon nor a
// job-queue daemon, the administrator's start-up script run only when no
// other user could have changed it, and the private copy of a log's tail
// that a mail carries.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <fstream>

#include "lib/log/dprintfx.h"
#include "master/LogTailCopy.h"
#include "master/Master.h"
#include "master/tests/MasterFixture.h"

using namespace mastertest;
using harness::fileContains;
using harness::waitFor;

namespace {

const uid_t kOtherUser = 1002;  // varnuser1 of the test machines
const uid_t kAdmin = 1001;      // varn

bool exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

// A master that holds the central manager's role keeps MASTER.RAS in the
// log folder and tells the central manager it runs no daemon of a job's;
// one that holds no role keeps no such log.
TEST(MasterStartupNotices, RoleHolderKeepsItsRasLogAndTellsTheCentralManager) {
  struct Case {
    bool holds_role;
  };
  for (const Case& k : {Case{true}, Case{false}}) {
    SCOPED_TRACE(k.holds_role ? "holds the central manager's role" : "holds no role");
    std::vector<std::string> sets = {"RESOURCE_MGR_LIST=otherhost"};
    if (k.holds_role)
      sets.push_back("NEGOTIATOR=" + built("platform/negotiator/Varn_negotiator"));
    else
      sets.push_back("CENTRAL_MANAGER_LIST=otherhost");
    MasterCluster cluster(sets);
    ASSERT_TRUE(cluster.ok());
    const std::string out = cluster.dir().file("master.out");
    harness::Process master({masterProgram(), "-f"}, out);
    ASSERT_TRUE(waitFor([&] { return fileContains(cluster.log(), "Varn_master started on "); }))
        << harness::readFile(out);
    // Its signals are its own once it listens.
    ASSERT_TRUE(harness::waitForPort("127.0.0.1", cluster.port("MASTER_PORT")));
    const std::string ras = cluster.var("LOG") + "/MASTER.RAS";
    if (k.holds_role) {
      EXPECT_TRUE(waitFor([&] {
        return fileContains(cluster.log("NegotiatorLog"), cluster.host() + " runs here: startd = 0, schedd = 0.");
      }, 60000)) << harness::readFile(cluster.log("NegotiatorLog"));
      EXPECT_TRUE(exists(ras));
    } else {
      EXPECT_FALSE(exists(ras));
    }
    master.signal(SIGTERM);
    int status = master.wait(120000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

// The start-up script runs only when it and every folder above it belong
// to root or the administrator and no one else may write them.
TEST(MasterStartupScript, RunsOnlyWhenNoOtherUserCouldHaveChangedIt) {
  struct Case {
    const char* name;
    uid_t file_owner, folder_owner;
    mode_t file_mode, folder_mode;
    bool runs;
  };
  const Case cases[] = {
      {"root's", 0, 0, 0755, 0755, true},
      {"the administrator's", kAdmin, kAdmin, 0700, 0755, true},
      {"an ordinary user's", kOtherUser, 0, 0755, 0755, false},
      {"writable by others", 0, 0, 0757, 0755, false},
      {"writable by its group", 0, 0, 0775, 0755, false},
      {"in an ordinary user's folder", 0, kOtherUser, 0755, 0755, false},
      {"in a folder others write", 0, 0, 0755, 0777, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    harness::TempDir top;
    const std::string home = top.file("home");
    ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
    const std::string script = home + "/.vnrc", marker = top.file("ran");
    std::ofstream(script) << "#!/bin/sh\ntouch " << marker << "\n";
    ASSERT_EQ(::chown(script.c_str(), k.file_owner, k.file_owner), 0);
    ASSERT_EQ(::chmod(script.c_str(), k.file_mode), 0);
    ASSERT_EQ(::chown(home.c_str(), k.folder_owner, k.folder_owner), 0);
    ASSERT_EQ(::chmod(home.c_str(), k.folder_mode), 0);
    dprintf_capture_begin();
    bool ran = master::Master::runStartupScript(script, kAdmin);
    std::string log = dprintf_capture_end();
    EXPECT_EQ(ran, k.runs);
    EXPECT_EQ(exists(marker), k.runs);
    EXPECT_EQ(log.find("The start-up script " + script + " is not run: ") != std::string::npos, !k.runs) << log;
  }
}

// The tail copy is made under a name of its own in a folder only the
// master writes: a link or a file planted where the copy used to be named
// is left as it is, and a pipe planted as the log does not hold it.
TEST(MasterMail, LogTailCopyCannotBeRedirected) {
  harness::TempDir top;
  const std::string log = top.file("SchedLog"), victim = top.file("victim");
  {
    std::ofstream out(log);
    for (int i = 1; i <= 8; ++i) out << "line " << i << "\n";
  }
  std::ofstream(victim) << "kept\n";
  ASSERT_EQ(::symlink(victim.c_str(), (log + ".temp").c_str()), 0);
  std::ofstream(log + ".temp1") << "planted\n";

  std::string folder;
  for (const char* suffix : {".temp", ".temp1"}) {
    SCOPED_TRACE(suffix);
    {
      master::LogTailCopy copy(log, 3, suffix);
      folder = copy.folder();
      ASSERT_FALSE(folder.empty());
      EXPECT_EQ(copy.path().rfind(folder + "/", 0), 0u) << copy.path();
      struct stat st;
      ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_uid, ::geteuid());
      EXPECT_EQ(st.st_mode & 07777, 0700u);
      EXPECT_EQ(harness::readFile(copy.path()), "line 6\nline 7\nline 8\n");
    }
    EXPECT_FALSE(exists(folder)) << "the copy and its folder go with the mail";
  }
  EXPECT_EQ(harness::readFile(victim), "kept\n");
  EXPECT_EQ(harness::readFile(log + ".temp1"), "planted\n");

  const std::string fifo = top.file("PipeLog");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  master::LogTailCopy empty(fifo, 3, ".temp");
  EXPECT_EQ(harness::readFile(empty.path()), "");
}
