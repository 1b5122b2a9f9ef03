// Tests of writing energy policy tags: a tag is stored whole or not at
// all, a name holding quotes is stored and found exactly, the last used
// time of one user's tag, and the two orders of a tag's rows.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "lib/store/EnergyTables.h"
#include "tests/harness/Harness.h"
#include "tests/harness/TestDatabase.h"

using harness::TempDir;
using vndb::EnergyTagQuery;
using vndb::EnergyTagRow;
using vndb::EnergyTagSelection;

namespace {

// Writes energy policy tags of five rows each to a fresh test database and reads them back by
// cluster, user and name. The rows made here step the frequency down from 2400000 to 1600000 by
// 200000, while savings and degradations are deliberately out of step with it: sorting by either
// one visits indexes 0, 2, 3, 1, 4. The tests rely on these values, both to make one chosen row
// fail and to tell the sort orders apart.
std::vector<EnergyTagRow> fiveRows(const std::string& name, int uid) {
  std::vector<EnergyTagRow> rows;
  const double savings[] = {0.0, 0.20, 0.05, 0.12, 0.30};
  const double degradations[] = {0.0, 0.15, 0.02, 0.08, 0.25};
  for (int i = 0; i < 5; ++i) {
    EnergyTagRow r;
    r.tag_name = name;
    r.user_id = uid;
    r.job_id = "hostA.1.0";
    r.user_name = "varnuser1";
    r.last_used = 100;
    r.frequency = 2400000 - i * 200000;
    r.estimated_energy = 100 - i;
    r.energy_saving_pct = savings[i];
    r.estimated_time = 60 + i;
    r.perf_degrad_pct = degradations[i];
    rows.push_back(r);
  }
  return rows;
}

// Selects one user's tag and collects rows until fetch answers something other than 0, so a tag
// with no rows gives an empty vector.
std::vector<EnergyTagRow> readTag(vndb::VnDatabase& db, int cluster, const std::string& name, int uid,
                                  vndb::EnergyTagOrder order = vndb::EnergyTagOrder::ByFrequency) {
  EnergyTagSelection sel;
  sel.cluster_id = cluster;
  sel.by_user = true;
  sel.user_id = uid;
  sel.tag_name = name;
  sel.order = order;
  EnergyTagQuery q(db, sel);
  std::vector<EnergyTagRow> rows;
  EnergyTagRow r;
  while (q.fetch(r) == 0) rows.push_back(r);
  return rows;
}

}  // namespace

TEST(EnergyTagWrite, AFailingInsertLeavesNoRowOfTheTag) {
  TempDir dir;
  auto db = harness::openTestDatabase(dir);
  ASSERT_TRUE(db);
  const int cluster = vndb::addCluster(*db, "varn");
  ASSERT_GE(cluster, 1);
  {
    // The third of the five frequencies cannot be stored.
    vndb::PooledConnection c = db->acquire();
    ASSERT_TRUE(c);
    // The trigger belongs to the database, not to this connection, so it also acts on whichever
    // pooled connection the writer gets. Frequency 2000000 is index 2 of fiveRows: 2400000 - 2 *
    // 200000.
    ASSERT_EQ(sqlite3_exec(c.get(),
                           "CREATE TRIGGER refuse_third BEFORE INSERT ON TVNR_EnergyPolicyTag"
                           " WHEN NEW.frequency = 2000000 BEGIN SELECT RAISE(ABORT, 'refused'); END;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  vndb::EnergyTagWriteFailure failure;
  EXPECT_EQ(vndb::writeEnergyTag(*db, cluster, fiveRows("t1", 1001), &failure), -1);
  // The index counts from zero, so 2 is the third row.
  EXPECT_EQ(failure.index, 2);
  EXPECT_NE(failure.sql_status, 0);
  // RAISE(ABORT) undoes only the failing insert. The two rows before it disappear only if the
  // writer rolls back its whole transaction.
  EXPECT_TRUE(readTag(*db, cluster, "t1", 1001).empty());

  {
    vndb::PooledConnection c = db->acquire();
    ASSERT_EQ(sqlite3_exec(c.get(), "DROP TRIGGER refuse_third", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  // With the trigger gone the same rows go in, and the result is the number of rows written.
  EXPECT_EQ(vndb::writeEnergyTag(*db, cluster, fiveRows("t1", 1001)), 5);
  EXPECT_EQ(readTag(*db, cluster, "t1", 1001).size(), 5u);
  EXPECT_EQ(vndb::writeEnergyTag(*db, cluster, {}), -1);  // a tag without entries
}

TEST(EnergyTagWrite, QuotedNamesAreStoredAndFoundExactly) {
  TempDir dir;
  auto db = harness::openTestDatabase(dir);
  ASSERT_TRUE(db);
  const int cluster = vndb::addCluster(*db, "varn");
  // Pasted into SQL text, the last name would turn the condition into one that is true for every
  // row, and the others would break the quoting.
  const std::string names[] = {"it's", "a\"b", "x' OR '1'='1"};
  // All three tags are stored before any is read, so a lookup that matched too much would return
  // more than five rows.
  for (const auto& n : names) ASSERT_EQ(vndb::writeEnergyTag(*db, cluster, fiveRows(n, 1001)), 5) << n;
  for (const auto& n : names) {
    const auto rows = readTag(*db, cluster, n, 1001);
    ASSERT_EQ(rows.size(), 5u) << n;
    for (const auto& r : rows) EXPECT_EQ(r.tag_name, n);
  }
  // "it" is what would remain if the name were cut at its quote.
  EXPECT_TRUE(readTag(*db, cluster, "it", 1001).empty());
  EXPECT_TRUE(readTag(*db, cluster, "it's", 1002).empty());  // another user's

  // The last use of one user's tag, and only that tag.
  ASSERT_EQ(vndb::updateEnergyTagLastUsed(*db, cluster, "it's", 1001, 5000), 0);
  for (const auto& r : readTag(*db, cluster, "it's", 1001)) EXPECT_EQ(r.last_used, 5000);
  // 100 is the last_used value from fiveRows, still there on the same user's other tag.
  for (const auto& r : readTag(*db, cluster, "a\"b", 1001)) EXPECT_EQ(r.last_used, 100);
}

TEST(EnergyTagWrite, RowsComeBySavingOrByDegradation) {
  TempDir dir;
  auto db = harness::openTestDatabase(dir);
  ASSERT_TRUE(db);
  const int cluster = vndb::addCluster(*db, "varn");
  ASSERT_EQ(vndb::writeEnergyTag(*db, cluster, fiveRows("t1", 1001)), 5);
  std::vector<double> got;
  for (const auto& r : readTag(*db, cluster, "t1", 1001, vndb::EnergyTagOrder::BySaving))
    got.push_back(r.energy_saving_pct);
  // Frequency order would give 0.0, 0.20, 0.05, 0.12, 0.30 or its reverse, so only a real sort by
  // saving passes.
  EXPECT_EQ(got, (std::vector<double>{0.0, 0.05, 0.12, 0.20, 0.30}));
  got.clear();
  for (const auto& r : readTag(*db, cluster, "t1", 1001, vndb::EnergyTagOrder::ByDegradation))
    got.push_back(r.perf_degrad_pct);
  EXPECT_EQ(got, (std::vector<double>{0.0, 0.02, 0.08, 0.15, 0.25}));
}
