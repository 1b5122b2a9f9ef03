// The fair-share queue: the table's entries in the spool, written in one
// commit (stored, removed or replacing everything) and read back by a new
// queue on the same spool.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "lib/model/FairShareData.h"
#include "lib/store/ReservationQueue.h"

namespace {

// Each test writes fair-share entries through one queue, lets it go out of scope, then reads the
// spool through a new one, so the results come from what was stored. The reading helper reduces
// the entries to a map from table key to cpu and can also hand back the read's own result, which
// is the entry count or -1.
class FairShareQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fsq-test-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // key -> cpu of every entry a new queue on the spool reads.
  std::map<std::string, double> stored(int* n = nullptr) {
    FairShareQueue q(dir, O_RDWR | O_CREAT, 0660, nullptr);
    std::map<std::string, double> out;
    int rc = q.readFairShare([&](FairShareData* d) {
      out[d->tableKey().c_str()] = d->fs_cpu;
      // The reader hands over a reference with each entry, so it is released once key and cpu are
      // copied out.
      d->rel_ref("stored");
      return 0;
    });
    if (n) *n = rc;
    return out;
  }
  std::string dir;
};

TEST_F(FairShareQueueTest, EntriesAreStoredRemovedAndReplacedInOneCommit) {
  FairShareData alice("alice", FairShareData::FS_USER, 2.5, 10);
  FairShareData staff("staff", FairShareData::FS_GROUP, 7, 11);
  FairShareData bob("bob", FairShareData::FS_USER, 1, 12);
  {
    FairShareQueue q(dir, O_RDWR | O_CREAT, 0660, nullptr);
    // With false as the last argument, entries not mentioned stay in the spool.
    ASSERT_EQ(q.storeFairShare({&alice, &staff}, {}, false), 0);
  }
  int n = 0;
  EXPECT_EQ(stored(&n), (std::map<std::string, double>{{"USER:alice", 2.5}, {"GROUP:staff", 7}}));
  EXPECT_EQ(n, 2);
  {
    FairShareQueue q(dir, O_RDWR | O_CREAT, 0660, nullptr);
    alice.fs_cpu = 5;
    // Alice is overwritten with 5, bob added and staff removed. "USER:nobody" was never stored,
    // and removing it is no error.
    ASSERT_EQ(q.storeFairShare({&alice, &bob}, {"GROUP:staff", "USER:nobody"}, false), 0);
  }
  EXPECT_EQ(stored(), (std::map<std::string, double>{{"USER:alice", 5}, {"USER:bob", 1}}));
  {
    FairShareQueue q(dir, O_RDWR | O_CREAT, 0660, nullptr);
    // With true, alice and bob go without being named.
    ASSERT_EQ(q.storeFairShare({&staff}, {}, true), 0);
  }
  EXPECT_EQ(stored(), (std::map<std::string, double>{{"GROUP:staff", 7}}));
  {
    FairShareQueue q(dir, O_RDWR | O_CREAT, 0660, nullptr);
    ASSERT_EQ(q.storeFairShare({}, {}, true), 0);
  }
  EXPECT_EQ(stored(&n).size(), 0u);
  // n still held 2 from the first read, so 0 here comes from this one.
  EXPECT_EQ(n, 0);
}

TEST_F(FairShareQueueTest, ARowThatIsNoEntryFailsTheRead) {
  {
    FairShareQueue q(dir, O_RDWR | O_CREAT, 0660, nullptr);
    FairShareData alice("alice", FairShareData::FS_USER, 2.5, 10);
    ASSERT_EQ(q.storeFairShare({&alice}, {}, false), 0);
    ASSERT_EQ(q.storeRecord("USER:mallory", "not an object"), 0);
  }
  int n = 0;
  // The map is ignored, as only the result in n matters.
  stored(&n);
  EXPECT_EQ(n, -1);
}

}  // namespace
