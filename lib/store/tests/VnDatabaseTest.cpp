// Tests of the configuration database: hostile names stay data, the file's
// mode, roll-back unless committed, the change count, no password in any
// error, refused texts, an unreachable database and the connection pool.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/store/VnDatabase.h"
#include "tests/harness/Harness.h"
#include "tests/harness/TestDatabase.h"

using harness::TempDir;
using vndb::KeywordRow;
using vndb::PooledConnection;
using vndb::Transaction;
using vndb::VnDatabase;

namespace {

const char* const kSecret = "s3cret-Pa55";

}  // namespace

TEST(VnDatabase, HostileHostNamesAreDataAndTheListKeepsItsOrder) {
  TempDir dir;
  auto db = harness::openTestDatabase(dir, kSecret);
  ASSERT_TRUE(db);
  // Underscores stand where SQL would want spaces, because a name with a space is refused, as the
  // loop at the end shows.
  const std::string hostile = "x');DROP_TABLE_vnr_registered_host;--";
  ASSERT_EQ(db->registerHost("node1", "node1"), 0);
  ASSERT_EQ(db->registerHost(hostile, "node1"), 0);
  ASSERT_EQ(db->registerHost("node3", "node1"), 0);
  ASSERT_EQ(db->registerHost("node1", "node3"), 0);  // again: keeps its place
  std::vector<std::string> hosts;
  ASSERT_EQ(db->getRegisteredHostList(hosts), 0);
  EXPECT_EQ(hosts, (std::vector<std::string>{"node1", hostile, "node3"}));

  // Pasted into the SQL text, this name would make the condition true for each row and empty the
  // list; as data it is an unknown host, and removing one still answers 0.
  ASSERT_EQ(db->deregisterHost("' OR '1'='1"), 0);  // matches nothing
  ASSERT_EQ(db->deregisterHost(hostile), 0);
  hosts.clear();
  ASSERT_EQ(db->getRegisteredHostList(hosts), 0);
  EXPECT_EQ(hosts, (std::vector<std::string>{"node1", "node3"}));

  // Names that would change the rebuilt configuration text are refused.
  for (const char* bad : {"", "a b", "a:b", "a=b", "a#b", "a\nb"})
    EXPECT_EQ(db->registerHost(bad, "node1"), -1) << bad;
}

TEST(VnDatabase, FileIsPrivateAndHoldsNoPassword) {
  TempDir dir;
  {
    auto db = harness::openTestDatabase(dir, kSecret);
    ASSERT_TRUE(db);
    ASSERT_EQ(db->setKeyword({"cluster", "", "MAX_STARTERS", "4"}), 0);
  }
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("cfg.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(dir.file("cfg.db"), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  // An empty read would pass this check as well, so the next one looks for a stored keyword to
  // show that the bytes searched really hold the rows.
  EXPECT_EQ(bytes.find(kSecret), std::string::npos);
  EXPECT_NE(bytes.find("MAX_STARTERS"), std::string::npos);
}

TEST(VnDatabase, KeywordsChangeCountAndRollBack) {
  TempDir dir;
  auto db = harness::openTestDatabase(dir, kSecret);
  ASSERT_TRUE(db);
  EXPECT_EQ(db->changeCount(), 0);
  ASSERT_EQ(db->setKeywords({{"cluster", "", "MAX_STARTERS", "4"},
                             {"machine", "node1", "LOADAVG", "2"},
                             {"machine", "node1", "adapter", "en0 ib0"}}),
            0);
  ASSERT_EQ(db->setKeyword({"machine", "node1", "LOADAVG", "3"}), 0);
  // The count goes up per successful call, not per row: the batch of three rows adds one and the
  // single update another.
  EXPECT_EQ(db->changeCount(), 2);

  // A refused row fails the whole batch: nothing of it is kept.
  EXPECT_EQ(db->setKeywords({{"machine", "node2", "LOADAVG", "1"},
                             {"machine", "node2", "x", "1\nMAX_STARTERS = 99"}}),
            -1);
  EXPECT_EQ(db->setKeyword({"machine", "node2", "x", "1 # trailing"}), -1);
  EXPECT_EQ(db->changeCount(), 2);

  std::vector<KeywordRow> rows;
  // The first node2 row was valid by itself, so its absence here shows that the refused batch is
  // undone as a whole.
  ASSERT_EQ(db->keywords(rows), 0);
  EXPECT_EQ(rows, (std::vector<KeywordRow>{{"cluster", "", "MAX_STARTERS", "4"},
                                           {"machine", "node1", "LOADAVG", "3"},
                                           {"machine", "node1", "adapter", "en0 ib0"}}));

  // A transaction not committed leaves no trace.
  {
    PooledConnection conn = db->acquire();
    ASSERT_TRUE(conn);
    // Declared after the connection, so it is destroyed first and can roll back while the
    // connection is still held.
    Transaction tx(conn);
    ASSERT_TRUE(tx.ok());
    ASSERT_EQ(sqlite3_exec(conn.get(), "DELETE FROM vnr_keyword", nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  rows.clear();
  ASSERT_EQ(db->keywords(rows), 0);
  EXPECT_EQ(rows.size(), 3u);

  ASSERT_EQ(db->removeKeyword("machine", "node1", "LOADAVG"), 0);
  ASSERT_EQ(db->removeStanza("cluster", ""), 0);
  rows.clear();
  ASSERT_EQ(db->keywords(rows), 0);
  EXPECT_EQ(rows, (std::vector<KeywordRow>{{"machine", "node1", "adapter", "en0 ib0"}}));
  ASSERT_EQ(db->replaceAll({{"cluster", "", "A", "B=1"}}), 0);
  rows.clear();
  ASSERT_EQ(db->keywords(rows), 0);
  EXPECT_EQ(rows, (std::vector<KeywordRow>{{"cluster", "", "A", "B=1"}}));
  // Two from before plus removeKeyword, removeStanza and replaceAll make 5; the refused calls and
  // the rolled-back delete add nothing.
  EXPECT_EQ(db->changeCount(), 5);
}

TEST(VnDatabase, UnreachableDatabasesFailWithoutThePassword) {
  TempDir dir;
  // The unnamed stream is destroyed at the end of the statement, so the text is in the file before
  // open looks at it.
  std::ofstream(dir.file("junk.db")) << "this is not a database, just text that is long enough";
  // A missing file with creation off, a missing folder even with creation on, content that is no
  // database, and a directory in place of a file.
  struct Case {
    std::string path;
    bool create;
  } cases[] = {{dir.file("missing.db"), false},
               {dir.file("no/such/folder/cfg.db"), true},
               {dir.file("junk.db"), false},
               {dir.path(), false}};
  for (const Case& c : cases) {
    std::string error;
    auto db = VnDatabase::open(c.path, "admin", kSecret, c.create, 2, &error);
    EXPECT_FALSE(db) << c.path;
    EXPECT_FALSE(error.empty()) << c.path;
    EXPECT_EQ(error.find(kSecret), std::string::npos) << error;
  }
  std::string error;
  EXPECT_FALSE(VnDatabase::open(dir.file("p.db"), "admin", "a\nb", true, 2, &error));
  EXPECT_EQ(error.find("a\nb"), std::string::npos);
}

TEST(VnDatabase, PoolIsBoundedAndSharedByThreads) {
  TempDir dir;
  auto db = harness::openTestDatabase(dir, kSecret, 2);
  ASSERT_TRUE(db);
  {
    PooledConnection a = db->acquire();
    PooledConnection b = db->acquire();
    ASSERT_TRUE(a && b);
    // Both connections are held until the end of this block, so a third request waits out its 50
    // ms and gets an object that tests false. Leaving the block gives them back for the threads
    // below.
    EXPECT_FALSE(db->acquire(std::chrono::milliseconds(50)));
    EXPECT_EQ(db->lastError(), "Could not get connection from the connection pool!");
  }
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i)
        if (db->setKeyword({"machine", "node" + std::to_string(t), "K" + std::to_string(i), "1"}) != 0)
          ++failures;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Four threads, sharing two connections, each store ten keywords of their own, which makes 40
  // successful calls; a lost increment would show here.
  EXPECT_EQ(db->changeCount(), 40);
}

// A user's command reads a configuration database it may not write (the
// administrator's file, readable by all): it opens without setting
// anything up, reads the keywords and the change count, and writes nothing.
TEST(VnDatabase, AReadOnlyDatabaseIsReadWithoutBeingSetUp) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to read the file as another user";
  passwd* pw = ::getpwnam("varnuser1");
  if (!pw) GTEST_SKIP() << "no user varnuser1";
  TempDir dir;
  {
    // The inner scope destroys this object before the fork below, since an SQLite connection must
    // not be carried into a child process.
    auto db = harness::openTestDatabase(dir, kSecret);
    ASSERT_TRUE(db);
    ASSERT_EQ(db->setKeyword({"cluster", "", "MAX_STARTERS", "4"}), 0);
  }
  // The other user needs search permission on the directory to reach the file and read permission
  // on the file itself. Neither mode lets that user write, so the child cannot create files beside
  // the database either.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir.file("cfg.db").c_str(), 0644), 0);
  const pid_t child = ::fork();
  // A failed assertion in the child would be recorded only in its own copy of the test state, so
  // each step reports through a distinct exit code, and _exit skips the exit handlers inherited
  // from the parent.
  if (child == 0) {
    // The group has to change first: once the user is no longer root, setgid to another group
    // would be refused.
    if (::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0) ::_exit(10);
    std::string error;
    auto db = VnDatabase::open(dir.file("cfg.db"), "", "", false, 1, &error);
    if (!db) ::_exit(11);
    std::vector<KeywordRow> rows;
    if (db->keywords(rows) != 0 || rows != std::vector<KeywordRow>{{"cluster", "", "MAX_STARTERS", "4"}}) ::_exit(12);
    if (db->changeCount() != 1) ::_exit(13);
    if (db->setKeyword({"cluster", "", "MAX_STARTERS", "9"}) != -1) ::_exit(14);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10 identity, 11 open, 12 keywords, 13 count, 14 a write went through";
}
