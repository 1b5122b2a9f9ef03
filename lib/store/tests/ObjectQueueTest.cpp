// Tests of the SQLite object queue: durability across kill -9, scan order,
// next identifiers, the row envelope, unreadable files, a spool that turns
// read-only and back, a queue closed for good while others store, and the
// old-format dump.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/store/ObjectQueue.h"
#include "lib/store/OldSpoolFile.h"
#include "lib/store/RowEnvelope.h"
#include "tests/harness/Harness.h"

using objectq::ObjectQueue;
using objectq::OldSpoolFile;
using objectq::RowEnvelope;

namespace {

std::atomic<int> g_errors{0};
std::string g_last_function;
void onError(const char* function) {
  g_last_function = function;
  ++g_errors;
}

using harness::TempDir;

class ObjectQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { g_errors = 0; }
  TempDir dir;
  std::unique_ptr<ObjectQueue> open() {
    auto q = std::make_unique<ObjectQueue>(dir.path(), "job_queue", O_RDWR | O_CREAT, 0660, onError);
    q->setNextIDKey("VnObject.Job.next");
    return q;
  }
  std::vector<std::pair<std::string, std::string>> scanAll(ObjectQueue& q, int* rc = nullptr) {
    std::vector<std::pair<std::string, std::string>> out;
    int n = q.scanRecords([&](const std::string& k, std::string_view v) {
      out.emplace_back(k, std::string(v));
      return 0;
    });
    if (rc) *rc = n;
    return out;
  }
};

TEST_F(ObjectQueueTest, AcknowledgedRecordSurvivesKill9) {
  // The child stores, tells the parent (the "acknowledgement"), then is killed
  // with SIGKILL while still holding the database open.
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(pipefd[0]);
    auto q = open();
    int id = q->getNextID();
    std::string payload(3000, 'x');
    int rc = q->storeRecord(std::to_string(id), payload);
    char ack = rc == 0 ? '1' : '0';
    if (write(pipefd[1], &ack, 1) != 1) _exit(3);
    for (;;) pause();
  }
  close(pipefd[1]);
  char ack = 0;
  ASSERT_EQ(read(pipefd[0], &ack, 1), 1);
  close(pipefd[0]);
  EXPECT_EQ(ack, '1');
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));

  auto q = open();
  auto rows = scanAll(*q);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].first, "1");
  EXPECT_EQ(rows[0].second, std::string(3000, 'x'));
  EXPECT_EQ(q->getNextID(), 2);  // the identifier taken before the kill stays taken
  EXPECT_EQ(g_errors, 0);
}

TEST_F(ObjectQueueTest, ScanKeepsFirstStoreOrderThroughUpdatesAndRemovals) {
  auto q = open();
  ASSERT_EQ(q->storeRecord("10", "a"), 0);
  ASSERT_EQ(q->storeRecord("2", "b"), 0);
  ASSERT_EQ(q->storeRecord("7", "c"), 0);
  ASSERT_EQ(q->updateRecord("10", "a2"), 0);
  ASSERT_EQ(q->storeRecord("2", "b2"), 0);  // store over an existing record replaces it
  ASSERT_EQ(q->removeRecord("7"), 0);
  ASSERT_EQ(q->removeRecord("missing"), 0);
  EXPECT_EQ(q->updateRecord("missing", "z"), -1);  // update needs the record
  ASSERT_EQ(q->storeRecords({{"30", "d"}, {"31", "e"}}), 0);

  q.reset();
  q = open();
  int n = 0;
  auto rows = scanAll(*q, &n);
  EXPECT_EQ(n, 4);
  std::vector<std::pair<std::string, std::string>> want = {
      {"10", "a2"}, {"2", "b2"}, {"30", "d"}, {"31", "e"}};
  EXPECT_EQ(rows, want);
  std::string one;
  EXPECT_EQ(q->fetchRecord("30", one), 1);
  EXPECT_EQ(one, "d");
  EXPECT_EQ(q->fetchRecord("7", one), 0);
  EXPECT_EQ(q->count(), 4);
  EXPECT_EQ(g_errors, 0);
}

TEST_F(ObjectQueueTest, NextIdentifiersPersistAndCanBeSet) {
  {
    auto q = open();
    EXPECT_EQ(q->getNextID(), 1);
    EXPECT_EQ(q->getNextID(), 2);
  }
  {
    auto q = open();
    EXPECT_EQ(q->getNextID(), 3);
    EXPECT_EQ(q->setNextID(100), 0);
  }
  {
    // A block of identifiers is kept whole: the next single one follows it,
    // after a reopen too; counts out of range take none.
    auto q = open();
    EXPECT_EQ(q->getNextID(), 100);
    EXPECT_EQ(q->getNextIDs(64), 101);
    EXPECT_EQ(q->getNextIDs(0), -1);
    EXPECT_EQ(q->getNextIDs(65537), -1);
    EXPECT_EQ(q->getNextID(), 165);
  }
  auto q = open();
  EXPECT_EQ(q->getNextID(), 166);
  // A second queue in the same directory keeps its own counter.
  ObjectQueue res(dir.path(), "reservation_queue", O_RDWR | O_CREAT, 0660, onError);
  res.setNextIDKey("VnObject.Reservation.next");
  EXPECT_EQ(res.getNextID(), 1);
}

TEST_F(ObjectQueueTest, FilesGetTheQueueModeWhateverTheUmask) {
  mode_t old = umask(0);
  { auto q = open(); ASSERT_EQ(q->storeRecord("1", "x"), 0); }
  umask(old);
  struct stat st;
  ASSERT_EQ(stat((dir.path() + "/job_queue.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
}

TEST(RowEnvelope, RoundTripAndRefusals) {
  std::string row = RowEnvelope::wrap("hello");
  std::string_view body;
  uint16_t version = 0;
  ASSERT_EQ(RowEnvelope::unwrap(row, body, version), RowEnvelope::Result::Ok);
  EXPECT_EQ(body, "hello");
  EXPECT_EQ(version, RowEnvelope::kVersion);

  struct Case {
    std::string row;
    RowEnvelope::Result want;
  } cases[] = {
      {row.substr(0, 5), RowEnvelope::Result::Truncated},
      {row.substr(0, row.size() - 1), RowEnvelope::Result::BadLength},
      {row + "!", RowEnvelope::Result::BadLength},
      {RowEnvelope::wrap("x", 9, 9), RowEnvelope::Result::Newer},
  };
  for (const auto& c : cases) EXPECT_EQ(RowEnvelope::unwrap(c.row, body, version), c.want);
  // A newer version that stays readable by this one is read.
  EXPECT_EQ(RowEnvelope::unwrap(RowEnvelope::wrap("y", 5, 1), body, version),
            RowEnvelope::Result::Ok);
  EXPECT_EQ(version, 5);
}

TEST_F(ObjectQueueTest, RowsOfANewerVersionOrCorruptRowsFailTheScan) {
  {
    auto q = open();
    ASSERT_EQ(q->storeRecord("1", "ok"), 0);
  }
  // Put rows in with the database library directly, as a newer daemon would.
  for (const std::string& bad : {RowEnvelope::wrap("new", 2, 2), std::string("\x00\x01", 2)}) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir.path() + "/job_queue.db").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO objects(key, data) VALUES('2', ?)",
                                 -1, &st, nullptr),
              SQLITE_OK);
    sqlite3_bind_blob(st, 1, bad.data(), static_cast<int>(bad.size()), SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
    sqlite3_close(db);

    g_errors = 0;
    auto q = open();
    int rc = 0;
    scanAll(*q, &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(g_errors, 1);
    EXPECT_EQ(g_last_function, "ObjectQueue::scan");
    // The failed scan dropped the connection with its statements; the same
    // queue opens a new one and goes on storing and reading.
    EXPECT_EQ(q->storeRecord("3", "more"), 0);
    std::string got;
    EXPECT_EQ(q->fetchRecord("3", got), 1);
    EXPECT_EQ(got, "more");
    EXPECT_EQ(q->fetchRecord("1", got), 1);
    EXPECT_EQ(got, "ok");
    EXPECT_EQ(g_errors, 1);
  }
}

TEST_F(ObjectQueueTest, GarbageDatabaseFileCannotBeScanned) {
  {
    std::ofstream f(dir.path() + "/job_queue.db", std::ios::binary);
    f << std::string(8192, '\x5a');
  }
  auto q = open();
  int rc = 0;
  scanAll(*q, &rc);
  EXPECT_EQ(rc, -1);
  EXPECT_GE(g_errors, 1);
  EXPECT_EQ(q->storeRecord("1", "x"), -1);
  EXPECT_EQ(q->getNextID(), -1);
}

TEST_F(ObjectQueueTest, ScanCallbackRefusalStopsTheScan) {
  auto q = open();
  ASSERT_EQ(q->storeRecord("1", "a"), 0);
  ASSERT_EQ(q->storeRecord("2", "b"), 0);
  int calls = 0;
  EXPECT_EQ(q->scanRecords([&](const std::string&, std::string_view) { return ++calls == 1 ? 0 : -1; }),
            -1);
  EXPECT_EQ(calls, 2);
}

// A spool that turns read-only under a running queue (a read-only mount put
// over it): writes fail through the error handler, and work again once it is
// writable.  Runs in a child with a private mount namespace so that no other
// process sees the mounts.
TEST_F(ObjectQueueTest, ReadOnlySpoolReportsAndRecovers) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) != 0) _exit(10);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(11);
    if (mount(dir.path().c_str(), dir.path().c_str(), nullptr, MS_BIND, nullptr) != 0) _exit(12);
    g_errors = 0;
    auto q = open();
    if (q->storeRecord("1", "before") != 0) _exit(13);
    if (mount(dir.path().c_str(), dir.path().c_str(), nullptr, MS_BIND, nullptr) != 0) _exit(14);
    if (mount(nullptr, dir.path().c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
      _exit(14);
    if (q->storeRecord("2", "during") != -1) _exit(15);
    if (g_errors < 1 || g_last_function != "ObjectQueue::store") _exit(16);
    if (q->getNextID() != -1) _exit(17);
    if (umount2(dir.path().c_str(), MNT_DETACH) != 0) _exit(18);
    if (q->storeRecord("3", "after") != 0) _exit(19);
    int n = q->scanRecords(nullptr);
    _exit(n == 2 ? 0 : 20);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A store that fails for a full disk gives its space back: the write-ahead
// log of the failed transaction does not stay behind holding the disk, and
// the next store of a small record, and the one after, succeed.  Runs in a
// child with a private mount namespace (a small tmpfs over the spool).
TEST_F(ObjectQueueTest, StoreThatFillsTheDiskGivesItsSpaceBack) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) != 0) _exit(10);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(11);
    if (mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=2m") != 0) _exit(12);
    g_errors = 0;
    auto q = open();
    if (q->storeRecord("1", "before") != 0) _exit(13);
    // Not compressible into the disk: random bytes, more than it holds.
    std::string big(3 << 20, '\0');
    unsigned x = 12345;
    for (char& c : big) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    if (q->storeRecord("2", big) != -1) _exit(14);
    if (g_errors < 1) _exit(15);
    struct stat wal;
    const std::string wal_path = dir.path() + "/job_queue.db-wal";
    if (::stat(wal_path.c_str(), &wal) == 0 && wal.st_size > (256 << 10)) _exit(16);
    // The disk has room again for the spool's other files.
    {
      std::ofstream other(dir.path() + "/other");
      other << std::string(1 << 20, 'y');
      other.flush();
      if (!other) _exit(17);
    }
    ::unlink((dir.path() + "/other").c_str());
    for (int i = 3; i < 40; ++i)
      if (q->storeRecord(std::to_string(i), std::string(20000, 'x')) != 0) _exit(18);
    int n = q->scanRecords(nullptr);
    _exit(n == 38 ? 0 : 19);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A removal that fails on a full disk is not forgotten: once there is room
// again the next removal that succeeds, or retryRemovals, removes that
// record too, so it is not read back at the next start; a record stored
// again after its failed removal stays.
TEST_F(ObjectQueueTest, RemovalThatFailsOnAFullDiskIsDoneOnceThereIsRoom) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) != 0) _exit(10);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(11);
    if (mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=2m") != 0) _exit(12);
    auto q = open();
    for (const char* k : {"a", "b", "c", "d", "e"})
      if (q->storeRecord(k, std::string(2000, *k)) != 0) _exit(13);
    const std::string filler = dir.path() + "/filler";
    auto fill = [&] {
      int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      std::string block(4096, 'z');
      while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) {
      }
      if (fd >= 0) ::close(fd);
    };
    fill();
    // Removals and the retry fail while the disk is full.
    if (q->removeRecord("b") != -1 || q->removeRecord("c") != -1 || q->removeRecord("d") != -1) _exit(14);
    if (q->retryRemovals() != 3) _exit(15);
    ::unlink(filler.c_str());
    // "c" is wanted again; the next removal that succeeds takes "b" along.
    if (q->storeRecord("c", "again") != 0) _exit(16);
    if (q->removeRecord("e") != 0) _exit(17);
    std::set<std::string> keys;
    for (const auto& [k, v] : scanAll(*q)) keys.insert(k);
    if (keys != std::set<std::string>{"a", "c"}) _exit(18);
    if (q->retryRemovals() != 0) _exit(19);
    // And the retry on its own, after another full disk.
    fill();
    if (q->removeRecord("a") != -1) _exit(20);
    ::unlink(filler.c_str());
    if (q->retryRemovals() != 0) _exit(21);
    keys.clear();
    for (const auto& [k, v] : scanAll(*q)) keys.insert(k);
    _exit(keys == std::set<std::string>{"c"} ? 0 : 22);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A queue closed for good while other threads still store (a daemon
// shutting down): each store answers 0 (its record is in the file) or -1;
// after the close every operation answers -1 without the error handler,
// and the database is not opened again although the spool is fine.
TEST_F(ObjectQueueTest, ClosedForGoodWhileOthersStoreAnswersMinusOne) {
  auto q = open();
  ASSERT_EQ(q->storeRecord("first", "kept"), 0);
  constexpr int kThreads = 4, kEach = 40;
  std::vector<std::vector<int>> answers(kThreads);
  std::atomic<int> stored{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        answers[size_t(t)].push_back(q->storeRecord(std::to_string(t) + "." + std::to_string(i), "x"));
        if (answers[size_t(t)].back() == 0) ++stored;
      }
    });
  ASSERT_TRUE(harness::waitFor([&] { return stored.load() >= kThreads; }, 30000));
  q->closeForGood();
  for (auto& w : writers) w.join();
  EXPECT_EQ(g_errors.load(), 0);

  std::string payload;
  EXPECT_EQ(q->storeRecord("later", "y"), -1);
  EXPECT_EQ(q->updateRecord("first", "changed"), -1);
  EXPECT_EQ(q->removeRecord("first"), -1);
  EXPECT_EQ(q->fetchRecord("first", payload), -1);
  EXPECT_EQ(q->getNextID(), -1);
  EXPECT_EQ(q->setNextID(7), -1);
  EXPECT_EQ(q->count(), -1);
  EXPECT_EQ(q->scanRecords(nullptr), -1);
  EXPECT_EQ(g_errors.load(), 0);

  // What was answered 0 is there, what was answered -1 is not.
  auto again = open();
  int rc = 0;
  auto rows = scanAll(*again, &rc);
  std::set<std::string> keys;
  for (auto& r : rows) keys.insert(r.first);
  EXPECT_EQ(keys.count("first"), 1u);
  EXPECT_EQ(keys.count("later"), 0u);
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i) {
      const std::string key = std::to_string(t) + "." + std::to_string(i);
      EXPECT_EQ(keys.count(key), answers[size_t(t)][size_t(i)] == 0 ? 1u : 0u) << key;
    }
  EXPECT_EQ(rc, 1 + stored.load());
}

TEST(OldSpoolFile, ReadsTheFixtureDump) {
  std::vector<OldSpoolFile::Entry> entries;
  ASSERT_TRUE(OldSpoolFile::exists(OBJECTQ_FIXTURES, "old_records"));
  ASSERT_EQ(OldSpoolFile::read(OBJECTQ_FIXTURES, "old_records", entries), 0);
  ASSERT_EQ(entries.size(), 3u);
  int next = 0;
  EXPECT_EQ(entries[0].first, "VnObject.Job.next");
  ASSERT_TRUE(OldSpoolFile::decodeInt(entries[0].second, next));
  EXPECT_EQ(next, 7);
  EXPECT_EQ(entries[1], (OldSpoolFile::Entry{"3", "payload-three"}));
  EXPECT_EQ(entries[2], (OldSpoolFile::Entry{"5", "payload-five"}));
}

TEST(OldSpoolFile, WriteReadRemoveAndTruncation) {
  TempDir dir;
  std::vector<OldSpoolFile::Entry> in = {{"VnObject.Reservation.next", OldSpoolFile::encodeInt(4)},
                                         {"r1", std::string("\0\1\2", 3)}};
  ASSERT_EQ(OldSpoolFile::write(dir.path(), "reservation_queue", in), 0);
  std::vector<OldSpoolFile::Entry> out;
  ASSERT_EQ(OldSpoolFile::read(dir.path(), "reservation_queue", out), 0);
  EXPECT_EQ(out, in);

  // Cut the dump short: the complete records are still delivered.
  std::string pag = OldSpoolFile::pagPath(dir.path(), "reservation_queue");
  std::filesystem::resize_file(pag, std::filesystem::file_size(pag) - 2);
  out.clear();
  EXPECT_EQ(OldSpoolFile::read(dir.path(), "reservation_queue", out), -1);
  EXPECT_EQ(out.size(), 1u);

  // Only the index file left: still an old spool, with nothing to read.
  std::filesystem::remove(pag);
  EXPECT_TRUE(OldSpoolFile::exists(dir.path(), "reservation_queue"));
  out.clear();
  EXPECT_EQ(OldSpoolFile::read(dir.path(), "reservation_queue", out), 0);
  EXPECT_TRUE(out.empty());
  OldSpoolFile::remove(dir.path(), "reservation_queue");
  EXPECT_FALSE(OldSpoolFile::exists(dir.path(), "reservation_queue"));
}

}  // namespace
