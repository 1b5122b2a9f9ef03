// MasterMigrateTest: what the master makes of its migration programs: the
// status line and progress found in the migrate program's output however
// it is cut into reads, the final update from the status line and the way
// the program ended, and the programs' argv per order type.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "master/MasterMigrate.h"

namespace {

// Builds a raw wait status as waitpid gives it on Linux: the exit code sits in the second byte and
// the low seven bits stay zero, which marks a normal exit. exitedWith(3) is 0x300.
int exitedWith(int code) { return code << 8; }
// The signal number fills the low seven bits of the wait status, so WIFSIGNALED holds and WTERMSIG
// gives the signal back; the core-dump bit stays clear.
int killedBy(int sig) { return sig; }

struct Pieces {
  const char* name;
  std::vector<std::string> reads;
  // An empty string is still an entry: it stands for a read that reported a piece with no text in
  // it. The last entry can come from finish() instead of a read.
  std::vector<std::string> progress;  // what is passed on, read by read
  // Starts with one dollar, since the first of the marker's two is dropped; empty means that the
  // marker never came.
  std::string status;
};

TEST(MasterMigrate, OutputPiecesGiveProgressAndStatusLine) {
  // A tail that could begin the marker is held back. "a$" passes on only "a"; the next read
  // completes the marker and passes on "". With no marker, the held "$" comes out of finish().
  const Pieces cases[] = {
      {"one read", {"moving tasks\n$$vn_vexa-migrate:ok|0|0|5\n"}, {"moving tasks\n"}, "$vn_vexa-migrate:ok|0|0|5\n"},
      {"marker first", {"$$vn_vexa-migrate:ok|0", "|1\n", "more\n"}, {""}, "$vn_vexa-migrate:ok|0|1\nmore\n"},
      {"marker cut across reads", {"step 1\n$$vn_ve", "xa-migrate:ok|0|7"}, {"step 1\n", ""}, "$vn_vexa-migrate:ok|0|7"},
      {"marker cut after one dollar", {"a$", "$vn_vexa-migrate:x|3"}, {"a", ""}, "$vn_vexa-migrate:x|3"},
      {"no marker", {"just ", "talking $"}, {"just ", "talking ", "$"}, ""},
      {"two progress reads", {"first\n", "second\n$$vn_vexa-migrate:ok|2|4"}, {"first\n", "second\n"},
       "$vn_vexa-migrate:ok|2|4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MigrateToolOutput out;
    std::vector<std::string> sent;
    for (const auto& r : c.reads) {
      // The flag, not the text, decides whether a piece counts, because a piece may be empty.
      bool any = false;
      std::string text = out.feed(r, &any);
      if (any) sent.push_back(text);
    }
    bool any = false;
    // Has to follow the last read: only then is it certain that held-back text is not the start of
    // a marker.
    std::string rest = out.finish(&any);
    if (any) sent.push_back(rest);
    EXPECT_EQ(sent, c.progress);
    EXPECT_EQ(out.statusSeen(), !c.status.empty());
    EXPECT_EQ(out.statusLine(), c.status);
  }
}

struct Ending {
  const char* name;
  int type;
  // How many statuses the line must carry after its return code. With 2, "ok|0|0|5" gives rc 0 and
  // statuses {0, 5}; with 3, "ok|0|0" lacks two, and the vacated message stands there twice.
  size_t from_count;
  bool seen;
  std::string line;
  int ws;
  // When false, the fields below are fillers that the test does not compare.
  bool send;
  MigrateUpdateData::event_code event;
  int rc;
  std::vector<int> status;
  const char* text;  // a part of the message, or "" for an empty one
  int texts;         // how many times it stands there
};

TEST(MasterMigrate, FinalUpdateFromTheStatusLineAndTheEnd) {
  using U = MigrateUpdateData;
  // A complete status line wins over the way the program ended: a start killed by SIGINT after
  // printing it is still paused, while one killed before it ends with 6381-841.
  const Ending cases[] = {
      {"paused with statuses", MigrateParms::MIGRATE_START, 2, true, "$vn_vexa-migrate:ok|0|0|5\n", exitedWith(0), true,
       U::MIGRATE_PAUSED, 0, {0, 5}, "", 0},
      {"extra fields ignored", MigrateParms::MIGRATE_START, 1, true, "$vn_vexa-migrate:ok|4|1|9", exitedWith(0), true,
       U::MIGRATE_PAUSED, 4, {1}, "", 0},
      {"a status missing", MigrateParms::MIGRATE_START, 2, true, "$vn_vexa-migrate:ok|0|0", exitedWith(0), true,
       U::MIGRATE_END, U::MIGRATE_FAILED_VACATE_JOB, {0}, "6381-768 Step s1 was vacated", 1},
      {"two statuses missing", MigrateParms::MIGRATE_START, 3, true, "$vn_vexa-migrate:ok|0|0", exitedWith(0), true,
       U::MIGRATE_END, U::MIGRATE_FAILED_VACATE_JOB, {0}, "6381-768 Step s1 was vacated", 2},
      {"no bar", MigrateParms::MIGRATE_START, 1, true, "$vn_vexa-migrate:garbage", exitedWith(0), true, U::MIGRATE_END,
       U::MIGRATE_FAILED_VACATE_JOB, {}, "6381-768 Job step s1 was vacated", 1},
      {"nothing said", MigrateParms::MIGRATE_START, 1, false, "", exitedWith(0), true, U::MIGRATE_END,
       U::MIGRATE_FAILED_VACATE_JOB, {}, "6381-768 Job step s1 was vacated", 1},
      {"aborted", MigrateParms::MIGRATE_START, 1, false, "", killedBy(SIGINT), true, U::MIGRATE_END, U::MIGRATE_FAILED,
       {}, "6381-841", 1},
      {"aborted after the status", MigrateParms::MIGRATE_START, 1, true, "$vn_vexa-migrate:ok|0|0", killedBy(SIGINT),
       true, U::MIGRATE_PAUSED, 0, {0}, "", 0},
      {"tool's own failure", MigrateParms::MIGRATE_START, 1, false, "", exitedWith(3), true, U::MIGRATE_END,
       U::MIGRATE_FAILED, {}, "no space left", 1},
      {"resume ok", MigrateParms::MIGRATE_RESUME, 0, false, "", exitedWith(0), false, U::MIGRATE_END, U::MIGRATE_FAILED,
       {}, "", 0},
      {"resume failed", MigrateParms::MIGRATE_RESUME, 0, false, "", exitedWith(1), true, U::MIGRATE_END,
       U::MIGRATE_FAILED_VACATE_JOB, {}, "no space left", 1},
      {"resume killed", MigrateParms::MIGRATE_RESUME, 0, false, "", killedBy(SIGKILL), true, U::MIGRATE_END,
       U::MIGRATE_FAILED_VACATE_JOB, {}, "no space left", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets the same error text, so the paused cases also show that it stays out of
    // their message.
    MigrateOutcome o = migrateOutcome(c.type, "s1", c.from_count, c.seen, c.line, c.ws, "no space left\n");
    EXPECT_EQ(o.send, c.send);
    if (!c.send) continue;
    EXPECT_EQ(o.event, c.event);
    EXPECT_EQ(o.rc, c.rc);
    EXPECT_EQ(o.status, c.status);
    int n = 0;
    // An empty text needs its own branch, as find("") matches at every position and would spoil
    // the count.
    if (*c.text)
      for (size_t at = o.message.find(c.text); at != std::string::npos; at = o.message.find(c.text, at + 1)) ++n;
    else
      EXPECT_EQ(o.message, "");
    EXPECT_EQ(n, c.texts) << o.message;
  }
}

TEST(MasterMigrate, ArgvPerOrderType) {
  MigrateParms p;
  p.vexalon_job_id = "42";
  p.from_list[0] = "nodeB";
  p.from_list[1] = "nodeD";
  p.to_list[0] = "nodeC";
  p.to_list[1] = "nodeE";
  p.migrate_type = MigrateParms::MIGRATE_START;
  EXPECT_EQ(vexaMigrateArgs("/opt/varn/bin", p),
            (std::vector<std::string>{"/opt/varn/bin/vn_vexa-migrate", "-F", "nodeB", "nodeD", "-T", "nodeC", "nodeE",
                                      "-j", "42"}));
  // Only the type changes; the node lists stay filled, which shows that a resume leaves them out
  // of its argv.
  p.migrate_type = MigrateParms::MIGRATE_RESUME;
  EXPECT_EQ(vexaMigrateArgs("/opt/varn/bin", p),
            (std::vector<std::string>{"/opt/varn/bin/vn_vexa-resume", "-j", "42"}));
  p.migrate_type = MigrateParms::MIGRATE_ABORT;
  EXPECT_TRUE(vexaMigrateArgs("/opt/varn/bin", p).empty());

  for (const char* ok : {"nodeA", "n-1.example.org", "a_b"}) EXPECT_TRUE(plainMachineName(ok)) << ok;
  // The names end up as separate argv entries after -F and -T, where one with a leading hyphen
  // could be read as an option.
  for (const char* bad : {"", "-F", "a b", "a;b", "$(id)", "a/b", "a\nb"}) EXPECT_FALSE(plainMachineName(bad)) << bad;
}

}  // namespace
