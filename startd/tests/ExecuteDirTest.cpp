// Execute-directory recovery: active steps come back from their status
// files, leftovers go (a core file stays), ended steps in "terminated" have
// their final state sent again, and step ids that could leave the directory
// are refused.  The daemon's switch to the administrator stays on its
// thread.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/model/Job.h"
#include "startd/core/Startd.h"
#include "startd/core/StartdEuid.h"
#include "startd/core/StartdStep.h"
#include "startd/starters/StarterTable.h"
#include "startd/core/StatusFile.h"
#include "tests/harness/Harness.h"

using namespace startd;

namespace fs = std::filesystem;

namespace {

using harness::TempDir;

void touch(const std::string& p) { std::ofstream(p).close(); }

// A status file as the node daemon and the starter write it.
void writeStatus(const std::string& path, int state, const std::string& schedd,
                 bool complete = true) {
  StatusFile sf(path.c_str());
  ASSERT_EQ(sf.create(), StatusFile::STATUS_FILE_OK);
  sf.save(StatusFile::CLASS_NAME, std::string("small"));
  sf.save(StatusFile::SCHEDD_HOST, schedd);
  sf.save(StatusFile::PARENT_NODE_NAME, std::string(""));
  sf.save(StatusFile::USERID, int32_t(1000));
  sf.save(StatusFile::STEP_SOFT_CPU_LIMIT, int64_t(-1));
  sf.save(StatusFile::STEP_HARD_CPU_LIMIT, int64_t(-1));
  sf.save(StatusFile::TASKCOUNT, int32_t(1));
  sf.save(StatusFile::JOB_KEY, int32_t(7));
  // A starter that runs: the test process stands in for it.
  sf.save(StatusFile::STARTER_PID, int32_t(getpid()));
  sf.save(StatusFile::DISPATCH_TIME, int64_t(1700000000));
  sf.save(StatusFile::STATE, int32_t(1));
  sf.save(StatusFile::STATE, int32_t(state));  // the later record wins
  if (complete) sf.save(StatusFile::CHILDREN_LIST, std::string(""));
}

void ageFile(const std::string& p, int seconds) {
  struct timeval tv[2];
  gettimeofday(&tv[0], nullptr);
  tv[0].tv_sec -= seconds;
  tv[1] = tv[0];
  utimes(p.c_str(), tv);
}

struct Sent {
  std::string id;
  int state;
  std::string host;
};

class ExecuteDir : public ::testing::Test {
 protected:
  void SetUp() override {
    sd.execute_dir = dir.path();
    StartdStep::statusSender = [this](StartdStep& s) {
      sent.push_back({s.stepId(), s.status_state, s.schedd_host});
    };
  }
  void TearDown() override { StartdStep::statusSender = nullptr; }
  // The daemon's directory of ended steps, made.
  std::string terminatedDir() {
    const std::string t = dir.path() + "/terminated";
    fs::create_directories(t);
    sd.terminated_dir = t;
    return t;
  }
  TempDir dir;
  Startd sd;
  std::vector<Sent> sent;
};

}  // namespace

TEST(StatusFileFormat, RecordsRoundTripAndEnvelopeIsChecked) {
  TempDir dir;
  std::string p = dir.path() + "/job_status.h.1.0";
  StatusFile sf(p.c_str());
  EXPECT_EQ(sf.create(), StatusFile::STATUS_FILE_OK);
  EXPECT_EQ(sf.create(), StatusFile::STATUS_FILE_EXISTS);
  EXPECT_EQ(sf.save(StatusFile::JOB_KEY, int32_t(-7)), StatusFile::STATUS_FILE_OK);
  EXPECT_EQ(sf.save(StatusFile::DISPATCH_TIME, int64_t(1) << 40), StatusFile::STATUS_FILE_OK);
  EXPECT_EQ(sf.save(StatusFile::MESSAGE, std::string("hello")), StatusFile::STATUS_FILE_OK);
  int32_t i = 0;
  int64_t l = 0;
  std::string m;
  EXPECT_EQ(sf.restore(StatusFile::JOB_KEY, i), StatusFile::STATUS_FILE_OK);
  EXPECT_EQ(i, -7);
  EXPECT_EQ(sf.restore(StatusFile::DISPATCH_TIME, l), StatusFile::STATUS_FILE_OK);
  EXPECT_EQ(l, int64_t(1) << 40);
  EXPECT_EQ(sf.restore(StatusFile::MESSAGE, m), StatusFile::STATUS_FILE_OK);
  EXPECT_EQ(m, "hello");
  EXPECT_EQ(sf.restore(StatusFile::STATE, i), StatusFile::STATUS_FILE_NONE);
  // A wrong size for the type is a failure, not a misread.
  EXPECT_EQ(sf.restore(StatusFile::MESSAGE, i), StatusFile::STATUS_FILE_FAILURE);
  // A file from a newer format that this reader cannot read is refused.
  std::string q = dir.path() + "/job_status.h.2.0";
  {
    std::ofstream o(q, std::ios::binary);
    const unsigned char hdr[] = {'V', 'N', 'S', 'F', 0, 0, 0, 9, 0, 0, 0, 9};
    o.write(reinterpret_cast<const char*>(hdr), sizeof hdr);
  }
  StatusFile nf(q.c_str());
  EXPECT_EQ(nf.restore(StatusFile::STATE, i), StatusFile::STATUS_FILE_FAILURE);
}

TEST_F(ExecuteDir, StartUpRecoveryKeepsStepsRemovesLeftoversAndResendsEndedSteps) {
  const std::string& e = dir.path();
  // An active step with its usage file and working directory.
  writeStatus(e + "/job_status.hostA.12.0", 4, "hostA");
  touch(e + "/job_usage.hostA.12.0");
  fs::create_directories(e + "/hostA.12.0/sub");
  // Leftovers.
  touch(e + "/core");
  touch(e + "/job_usage.hostA.13.0");  // no status file
  fs::create_directories(e + "/hostA.14.0/deep");
  touch(e + "/hostA.14.0/deep/file");
  touch(e + "/stray.txt");
  touch(e + "/job_status..");  // an id that names the directory above
  // Ended steps: one to send again, one whose file cannot be read.
  fs::create_directories(e + "/terminated");
  writeStatus(e + "/terminated/job_status.hostB.20.1", 11, "hostB");
  touch(e + "/terminated/job_usage.hostB.20.1");
  writeStatus(e + "/terminated/job_status.hostB.21.0", 11, "hostB", false);
  touch(e + "/terminated/job_usage.hostB.21.0");
  touch(e + "/terminated/job_usage.hostB.22.0");  // without status file
  ageFile(e + "/terminated/job_status.hostB.20.1", 10);  // any age at start-up

  sd.cleanup_execute_dir();

  EXPECT_EQ(sd.terminated_dir, e + "/terminated");
  EXPECT_TRUE(fs::exists(e + "/job_status.hostA.12.0"));
  EXPECT_TRUE(fs::exists(e + "/job_usage.hostA.12.0"));
  EXPECT_TRUE(fs::exists(e + "/hostA.12.0/sub"));
  EXPECT_TRUE(fs::exists(e + "/core"));
  EXPECT_FALSE(fs::exists(e + "/job_usage.hostA.13.0"));
  EXPECT_FALSE(fs::exists(e + "/hostA.14.0"));
  EXPECT_FALSE(fs::exists(e + "/stray.txt"));
  EXPECT_FALSE(fs::exists(e + "/job_status.."));
  EXPECT_EQ(sd.Starters.activeSteps(), 1);
  EXPECT_TRUE(sd.Starters.hasStarterPid(getpid()));

  // The ended step is sent again and keeps its files; the unreadable one is
  // given up (VACATED, a failed recovery) and its files go; a lone usage
  // file goes.
  std::map<std::string, Sent> by_id;
  for (const Sent& s : sent) by_id[s.id] = s;
  ASSERT_EQ(by_id.count("hostB.20.1"), 1u);
  EXPECT_EQ(by_id["hostB.20.1"].state, 11);
  EXPECT_EQ(by_id["hostB.20.1"].host, "hostB");
  ASSERT_EQ(by_id.count("hostB.21.0"), 1u);
  EXPECT_EQ(by_id["hostB.21.0"].state, 15);
  EXPECT_EQ(by_id.count("hostA.12.0"), 0u);
  EXPECT_TRUE(fs::exists(e + "/terminated/job_status.hostB.20.1"));
  EXPECT_TRUE(fs::exists(e + "/terminated/job_usage.hostB.20.1"));
  EXPECT_FALSE(fs::exists(e + "/terminated/job_status.hostB.21.0"));
  EXPECT_FALSE(fs::exists(e + "/terminated/job_usage.hostB.21.0"));
  EXPECT_FALSE(fs::exists(e + "/terminated/job_usage.hostB.22.0"));

  // Without the folder, the daemon makes it, writable by itself only.
  fs::remove_all(e + "/terminated");
  mode_t old_mask = ::umask(022);
  sd.cleanup_execute_dir();
  ::umask(old_mask);
  struct stat st;
  ASSERT_EQ(stat((e + "/terminated").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(ExecuteDir, HourlySweepResendsOnlyOldEnoughStatusFiles) {
  const std::string t = terminatedDir();
  writeStatus(t + "/job_status.h.1.0", 11, "h");
  writeStatus(t + "/job_status.h.2.0", 13, "h");
  ageFile(t + "/job_status.h.2.0", 2 * 3600);
  sd.check_terminated_dir(60);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].id, "h.2.0");
  EXPECT_EQ(sent[0].state, 13);
}

TEST_F(ExecuteDir, ResendFromHierarchyKeepsStepAndTakesNewScheddHost) {
  const std::string t = terminatedDir();
  std::string f = t + "/job_status.h.5.0";
  writeStatus(f, 11, "old");
  char host[] = "newhost";
  EXPECT_EQ(sd.reconstruct_terminated_step(f.data(), 1, host), 1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].host, "newhost");
  EXPECT_EQ(sd.Starters.hicSteps(), 1);
  // A step still running is no ended step: given up, files removed.
  std::string g = t + "/job_status.h.6.0";
  writeStatus(g, 4, "h");
  EXPECT_EQ(sd.reconstruct_terminated_step(g.data(), 0, nullptr), 0);
  EXPECT_FALSE(fs::exists(g));
}

// A step rebuilt for its node tree leaves the tree's table once its status
// went up, and the table's reference goes with it: only the test's own is
// left on the step once the call that sent it has dropped the step's locks.
TEST_F(ExecuteDir, ARebuiltTreeStepIsReleasedOnceItsStatusWentUp) {
  const std::string t = terminatedDir();
  std::string f = t + "/job_status.h.8.0";
  writeStatus(f, 11, "h");
  {
    // A step one level down the tree with no children of its own.
    StatusFile sf(f.c_str());
    ASSERT_EQ(sf.save(StatusFile::PARENT_NODE_NAME, std::string("parent")), StatusFile::STATUS_FILE_OK);
    ASSERT_EQ(sf.save(StatusFile::STEP_HLEVEL, int32_t(1)), StatusFile::STATUS_FILE_OK);
    ASSERT_EQ(sf.save(StatusFile::STEP_CHILDREN, int32_t(0)), StatusFile::STATUS_FILE_OK);
  }
  StartdStep::statusSender = nullptr;
  Context* held = nullptr;  // what the step's references are on
  int ups = 0;
  StartdStep::treeSender = [&](StartdStep& s, bool, const std::vector<std::pair<std::string, Status*>>&) {
    ++ups;
    if (!held) {
      held = s.job() ? static_cast<Context*>(s.job()) : static_cast<Context*>(&s);
      held->get_ref("test");
    }
  };
  StartdStep::treeAcctSender = [](StartdStep&, bool, const std::vector<std::pair<std::string, Status*>>&) {};
  char host[] = "h";
  EXPECT_EQ(sd.reconstruct_terminated_step(f.data(), 1, host), 1);
  StartdStep::treeSender = nullptr;
  StartdStep::treeAcctSender = nullptr;
  ASSERT_EQ(ups, 1);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(sd.Starters.hicSteps(), 0);
  EXPECT_EQ(held->get_ref("test"), 2) << "the node-tree table still holds the step";
  held->rel_ref("test");
  held->rel_ref("test");
}

TEST_F(ExecuteDir, StepIdsThatLeaveTheDirectoryAreRefused) {
  const std::string t = terminatedDir();
  // A file beside the terminated directory that "../x" would name.
  touch(dir.path() + "/job_status.x");
  fs::create_directories(t + "/job_status.");
  for (std::string id : {std::string("../x"), std::string(".."), std::string(""),
                         std::string("a/b"), std::string(300, 'a')}) {
    sd.delete_status_files(id);
  }
  EXPECT_TRUE(fs::exists(dir.path() + "/job_status.x"));
  EXPECT_FALSE(validStepId("../x"));
  EXPECT_TRUE(validStepId("host.1.0"));
  // Removing the files of a step that has none is harmless.
  std::string none = "h.99.0";
  sd.delete_status_files(none);
}

TEST_F(ExecuteDir, CleanupNeverFollowsLinks) {
  TempDir outside;
  touch(outside.path() + "/precious");
  fs::create_directories(dir.path() + "/h.7.0");
  fs::create_symlink(outside.path(), dir.path() + "/h.7.0/link");
  fs::create_symlink(outside.path() + "/precious", dir.path() + "/stray_link");
  fs::create_directories(dir.path() + "/terminated");
  sd.cleanup_execute_dir();
  EXPECT_FALSE(fs::exists(dir.path() + "/h.7.0"));
  EXPECT_FALSE(fs::is_symlink(dir.path() + "/stray_link"));
  EXPECT_TRUE(fs::exists(outside.path() + "/precious"));
}

TEST_F(ExecuteDir, StarterLogsAreMergedIntoTheStarterLog) {
  sd.starter_log = dir.path() + "/StarterLog";
  {
    std::ofstream(sd.starter_log) << "first\n";
    std::ofstream(sd.starter_log + ".77") << "from starter 77\n";
  }
  sd.clean_starter_log(77);
  std::ifstream in(sd.starter_log);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all, "first\nfrom starter 77\n");
}

// A status file whose state is no machine state (a damaged file) does not
// make a step: the number never becomes the step's state.
TEST_F(ExecuteDir, AStatusFileWithAStateOutOfRangeMakesNoStep) {
  struct Case {
    int state;
    bool step;
  } cases[] = {{Status::STATE_RUNNING, true}, {Status::STATE_MIGRATE_TERMINATING, true},
               {Status::STATE_MIGRATE_TERMINATING + 1, false}, {-1, false}, {32774, false}};
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.state);
    std::string p = dir.path() + "/job_status.h." + std::to_string(++n) + ".0";
    writeStatus(p, k.state, "schedd.example");
    StartdStep* st = new StartdStep(0);
    StarterTable::stepRef(st, "test");
    EXPECT_EQ(st->reconstruct(p.c_str(), nullptr), k.step);
    if (k.step) {
      EXPECT_EQ(st->status_state, k.state);
    }
    StarterTable::stepUnref(st, "test");
  }
}

// The daemon's switch to the administrator is its calling thread's alone:
// while one thread removes files as the administrator, another still
// writes a status file into a folder only root may write, and the first
// comes back to root.
TEST(StartdEuid, AnotherThreadKeepsRootWhileOneWorksAsTheAdministrator) {
  struct passwd* pw = ::getpwnam("varn");
  if (::geteuid() != 0 || !pw) GTEST_SKIP() << "needs root and the user varn";
  const uid_t admin = pw->pw_uid;
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  std::mutex m;
  std::condition_variable cv;
  bool switched = false, written = false;
  uid_t inside = 0;
  std::thread other([&] {
    ASSERT_EQ(StartdEuid::setEuid(admin), 0);
    inside = ::geteuid();
    std::unique_lock<std::mutex> l(m);
    switched = true;
    cv.notify_all();
    cv.wait(l, [&] { return written; });
    l.unlock();
    // The administrator may not write there.
    int fd = ::open(dir.file("by_admin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, EACCES);
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(StartdEuid::unsetEuid(), 0);
    EXPECT_EQ(::geteuid(), 0u);
  });
  {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return switched; });
    EXPECT_EQ(::geteuid(), 0u);
    StatusFile sf(dir.file("job_status.vm.1.0").c_str());
    EXPECT_EQ(sf.create(), StatusFile::STATUS_FILE_OK) << strerror(errno);
    written = true;
    cv.notify_all();
  }
  other.join();
  EXPECT_EQ(inside, admin);
  EXPECT_EQ(::geteuid(), 0u);
}
