// Job key sets over real spool files: assignment, persistence, the file's
// record, a file locked by another process, a full key space and a save
// that fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/model/Context.h"
#include "lib/net/VnStream.h"
#include "resmgr/JobKeySet.h"
#include "tests/harness/Harness.h"

using namespace resmgr;

namespace {

// Runs JobKeySetManager against temporary spool directories. A test sets the directory, loads the
// key sets, then asks for names with getJobKeySet and compares the range starts, which are handed
// out as multiples of 0x10000. The static object registers the JobKeySet creator with the context
// factory before any test runs. Persistence is checked through reload, which reads the file with a
// separate manager, and contention through ForeignLock, which locks it from a child process.
struct KeyFactory {
  KeyFactory() { context_factory()->add_context_allocator(VN_JobKeySetType, JobKeySet::createNew); }
};
const KeyFactory kFactory;

// A refused request (null) becomes -1, so a table row or EXPECT_EQ reports it as a mismatch
// instead of crashing on a null pointer.
int startOf(JobKeySet* k) { return k ? k->_job_key_range_start : -1; }

// The names and starts a fresh manager reads from `dir`.
std::vector<std::pair<std::string, int>> reload(const std::string& dir) {
  // A new manager has nothing in memory, so what it lists can only have come from the file.
  JobKeySetManager m;
  m.setSpoolDirectory(dir);
  EXPECT_TRUE(m.loadJobKeySets());
  std::vector<std::pair<std::string, int>> out;
  // The cursor starts null to begin at the head of the list; next() advances it and returns null
  // at the end.
  UiLink<JobKeySet>* c = nullptr;
  for (JobKeySet* k = m.jobKeySets().next(c); k; k = m.jobKeySets().next(c))
    out.emplace_back(k->_name.c_str(), k->_job_key_range_start);
  return out;
}

// Holds an fcntl lock on `path` in a child process until destroyed.
class ForeignLock {
 public:
  // The lock has to come from another process, because fcntl locks held by the same process never
  // conflict with each other. The pipe makes the constructor wait until the child really holds the
  // lock.
  explicit ForeignLock(const std::string& path) {
    int ready[2];
    EXPECT_EQ(pipe(ready), 0);
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(path.c_str(), O_RDWR);
      struct flock fl {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      // F_SETLK fails at once instead of waiting. _exit keeps the child from running the test
      // program's exit handlers.
      if (fd < 0 || fcntl(fd, F_SETLK, &fl) != 0) _exit(1);
      char b = 1;
      (void)!write(ready[1], &b, 1);
      pause();
      _exit(0);
    }
    // With the parent's write end closed, a child that exits without writing gives read() an end
    // of file (0) instead of blocking it forever.
    close(ready[1]);
    char b = 0;
    EXPECT_EQ(read(ready[0], &b, 1), 1) << "the child could not lock " << path;
    close(ready[0]);
  }
  ~ForeignLock() {
    // The kernel drops the lock when the child dies; waiting for it means the file is free once
    // the destructor returns.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

TEST(JobKeySetManager, MissingFileIsCreatedHoldingTheVersionAndAnEmptyList) {
  harness::TempDir dir;
  JobKeySetManager m;
  m.setSpoolDirectory(dir.path());
  ASSERT_TRUE(m.loadJobKeySets());
  struct stat st {};
  ASSERT_EQ(stat(dir.file("keys").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_FALSE(m.isOpen());
  // One record: 231, the list words 0 0 1, the end-of-list element.
  int fd = open(dir.file("keys").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  VnStream s(fd, true);
  s.decode();
  int version = 0, locate = -1, owner = -1, mode = -1;
  ASSERT_TRUE(s.route(version) && s.route(locate) && s.route(owner) && s.route(mode));
  EXPECT_EQ(version, 231);
  EXPECT_EQ(locate, 0);
  EXPECT_EQ(owner, 0);
  EXPECT_EQ(mode, 1);
  Element* end = nullptr;
  ASSERT_TRUE(Element::route_decode(s, end));
  string text;
  ASSERT_NE(end, nullptr);
  end->to_string(text);
  EXPECT_STREQ(text.c_str(), ".end of context list.");
  Element::discard(end);
}

// Each row runs up to three managers in turn: one saves the preloaded sets, one answers the
// requests, and reload reads the result. In the gap row 0x10000 and 0x30000 are taken, so "b" gets
// 0x20000 and "d" the next free start, 0x40000.
TEST(JobKeySetManager, AssignmentsTable) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, int>> preloaded;
    std::vector<std::string> asks;
    std::vector<int> starts;
  };
  const std::vector<Case> cases = {
      {"first and second name", {}, {"nodeA", "nodeB"}, {0x10000, 0x20000}},
      {"the same name again", {}, {"nodeA", "nodeA"}, {0x10000, 0x10000}},
      {"names differing in case", {}, {"nodeA", "NODEA"}, {0x10000, 0x20000}},
      {"a gap is filled first", {{"a", 0x10000}, {"c", 0x30000}}, {"b", "d"}, {0x20000, 0x40000}},
      {"an odd start blocks only itself", {{"a", 0x10001}}, {"b"}, {0x10000}},
      {"a loaded name keeps its range", {{"a", 0x50000}}, {"a"}, {0x50000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    harness::TempDir dir;
    {
      JobKeySetManager m;
      m.setSpoolDirectory(dir.path());
      ASSERT_TRUE(m.loadJobKeySets());
      if (!c.preloaded.empty()) {
        ContextList<JobKeySet> l;
        l.notOwner();
        l.donotLocate();
        for (auto& [n, s] : c.preloaded) l.insert_last(new JobKeySet(n.c_str(), s));
        m.replaceJobKeySets(l);
        // Saving directly needs the file opened and closed around it here, unlike getJobKeySet,
        // after which the tests find it closed.
        m.openFile();
        ASSERT_TRUE(m.doSaveJobKeySets(m.jobKeySets()));
        m.closeFile();
      }
    }
    JobKeySetManager m;
    m.setSpoolDirectory(dir.path());
    ASSERT_TRUE(m.loadJobKeySets());
    for (size_t i = 0; i < c.asks.size(); ++i)
      EXPECT_EQ(startOf(m.getJobKeySet(c.asks[i].c_str())), c.starts[i]) << c.asks[i];
    EXPECT_FALSE(m.isOpen());
    // What was handed out is on disk: a restarted manager answers the same.
    auto saved = reload(dir.path());
    // The file may also hold preloaded names that were not asked for, so each name is searched for
    // rather than the lists compared.
    for (size_t i = 0; i < c.asks.size(); ++i) {
      bool found = false;
      for (auto& [n, s] : saved)
        if (n == c.asks[i]) found = s == c.starts[i];
      EXPECT_TRUE(found) << c.asks[i] << " is not saved with its range";
    }
  }
}

TEST(JobKeySetManager, FileLockedByAnotherProcessGivesNoRangeAndChangesNothing) {
  harness::TempDir dir;
  JobKeySetManager m;
  m.setSpoolDirectory(dir.path());
  ASSERT_TRUE(m.loadJobKeySets());
  ASSERT_EQ(startOf(m.getJobKeySet("nodeA")), 0x10000);
  {
    ForeignLock lock(dir.file("keys"));
    EXPECT_EQ(m.getJobKeySet("nodeB"), nullptr);
    EXPECT_FALSE(m.isOpen());
    // The refused name must not stay in the list, or a later request would find it there without
    // its range ever being saved.
    EXPECT_EQ(m.jobKeySets().size(), 1);
    // A known name needs no file.
    EXPECT_EQ(startOf(m.getJobKeySet("nodeA")), 0x10000);
    JobKeySetManager other;
    other.setSpoolDirectory(dir.path());
    EXPECT_FALSE(other.loadJobKeySets());
  }
  // The refusal used up no range: nodeB now gets the one right after nodeA's.
  EXPECT_EQ(startOf(m.getJobKeySet("nodeB")), 0x20000);
}

TEST(JobKeySetManager, FullKeySpaceGivesNoRangeAndUnlocksTheFile) {
  harness::TempDir dir;
  JobKeySetManager m;
  m.setSpoolDirectory(dir.path());
  ASSERT_TRUE(m.loadJobKeySets());
  ContextList<JobKeySet> l;
  l.notOwner();
  l.donotLocate();
  // The last start is 0x7FFF * 0x10000 = 0x7FFF0000; one step further would overflow a signed
  // 32-bit int. These sets exist in memory only.
  for (int i = 1; i <= 0x7FFF; ++i)
    l.insert_last(new JobKeySet(("n" + std::to_string(i)).c_str(), i * 0x10000));
  m.replaceJobKeySets(l);
  EXPECT_EQ(m.getJobKeySet("one more"), nullptr);
  EXPECT_FALSE(m.isOpen());
  EXPECT_EQ(m.jobKeySets().size(), 0x7FFF);
  // A known name is still answered when no range is left.
  EXPECT_EQ(startOf(m.getJobKeySet("n7")), 7 * 0x10000);
}

TEST(JobKeySetManager, FailedSaveHandsOutNothingAndKeepsTheFile) {
  harness::TempDir dir;
  JobKeySetManager m;
  m.setSpoolDirectory(dir.path());
  ASSERT_TRUE(m.loadJobKeySets());
  ASSERT_EQ(startOf(m.getJobKeySet("nodeA")), 0x10000);
  // The new content cannot be written (even by root): its name is taken by
  // a directory.
  ASSERT_EQ(mkdir(dir.file("keys.new").c_str(), 0700), 0);
  EXPECT_EQ(m.getJobKeySet("nodeB"), nullptr);
  EXPECT_EQ(m.jobKeySets().size(), 1);
  // Read from disk, to show that the failed save left the earlier content intact.
  auto saved = reload(dir.path());
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].first, "nodeA");
  // Once it can be written again, the range not given is the next one given.
  ASSERT_EQ(rmdir(dir.file("keys.new").c_str()), 0);
  EXPECT_EQ(startOf(m.getJobKeySet("nodeC")), 0x20000);
}

TEST(JobKeySetManager, UndecodableFileKeepsWhatWasReadAndIsRewrittenByTheNextAssignment) {
  harness::TempDir dir;
  {
    int fd = open(dir.file("keys").c_str(), O_RDWR | O_CREAT, 0660);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "garbage!", 8), 8);
    close(fd);
  }
  JobKeySetManager m;
  m.setSpoolDirectory(dir.path());
  // Loading succeeds although the eight bytes are no valid record; the list just stays empty.
  ASSERT_TRUE(m.loadJobKeySets());
  EXPECT_EQ(m.jobKeySets().size(), 0);
  EXPECT_EQ(startOf(m.getJobKeySet("nodeA")), 0x10000);
  // A reload that finds exactly one set shows that the garbage was replaced, not appended to.
  auto saved = reload(dir.path());
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].second, 0x10000);
}

}  // namespace
