// Routable objects through the reservation and fair-share queues: the spool
// encoding round trip, store order, old-format migration, and rows that do
// not hold an object.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lib/model/FieldTable.h"
#include "lib/store/ObjectCodec.h"
#include "lib/store/OldSpoolFile.h"
#include "lib/store/ReservationQueue.h"

namespace {

// Stores small routable objects through the queues in a temporary spool directory and reads them
// back through a callback. The fixture registers an allocator for the test type and points a
// global at its own result list, because the scan callback is a plain function with no other way
// to reach the fixture. Both must be in place before a scan runs. Expected results are key and
// "name/count" pairs, so order and content are checked together.
constexpr int kTestType = 9101;
constexpr VN_Specification kName = static_cast<VN_Specification>(9101001);
constexpr VN_Specification kCount = static_cast<VN_Specification>(9101002);

class SpoolThing : public Context {
 public:
  string name;
  int count = 0;
  using Fields = FieldTable<Field<kName, &SpoolThing::name>, Field<kCount, &SpoolThing::count>>;
  VN_ROUTABLE(SpoolThing, Context, kTestType)
};

Context* makeThing() { return new SpoolThing(); }

struct Collected {
  std::vector<std::pair<std::string, std::string>> items;  // key, name
};
Collected* g_out = nullptr;
// A null cast is recorded as "?", so an object of the wrong type shows up as a mismatch in the
// comparison. The callback drops the reference on each object it is handed.
int collect(Context* c, const std::string& key) {
  auto* t = dynamic_cast<SpoolThing*>(c);
  g_out->items.emplace_back(key, t ? std::string(t->name.c_str()) + "/" + std::to_string(t->count)
                                   : std::string("?"));
  c->rel_ref("collect");
  return 0;
}

class ContextQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_factory()->add_context_allocator(kTestType, makeThing);
    // mkdtemp replaces the X's in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/ctxq-test-XXXXXX";
    dir = mkdtemp(tmpl);
    g_out = &out;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string dir;
  Collected out;
};

TEST_F(ContextQueueTest, ObjectsComeBackAsTheyWereStored) {
  {
    // The inner scope destroys this queue before the next one opens, so the scan below reads what
    // reached the spool.
    ReservationQueue q(dir, O_RDWR | O_CREAT, 0660, nullptr);
    SpoolThing a, b;
    a.name = "alpha";
    a.count = 3;
    b.name = "beta";
    b.count = -7;
    // "host.r.2" goes in first, so store order and key order differ and a scan sorted by key would
    // fail.
    ASSERT_EQ(q.store(b, "host.r.2"), 0);
    ASSERT_EQ(q.store(a, "host.r.1"), 0);
    a.count = 4;
    ASSERT_EQ(q.store(a, "host.r.1"), 0);  // rewrite keeps the place
  }
  ReservationQueue q(dir, O_RDWR | O_CREAT, 0660, nullptr);
  EXPECT_EQ(q.scan(collect), 2);
  std::vector<std::pair<std::string, std::string>> want = {{"host.r.2", "beta/-7"},
                                                           {"host.r.1", "alpha/4"}};
  EXPECT_EQ(out.items, want);
}

TEST_F(ContextQueueTest, OldDumpIsMigratedWithItsNextIdentifier) {
  SpoolThing t;
  t.name = "old";
  t.count = 1;
  std::string bytes;
  ASSERT_TRUE(objectq::ObjectCodec::encode(&t, bytes));
  ASSERT_EQ(objectq::OldSpoolFile::write(
                dir, "fair_share_queue",
                {{"VnObject.FairShare.next", objectq::OldSpoolFile::encodeInt(12)},
                 {"user1", bytes},
                 {"bad", "not an object"}}),
            0);
  FairShareQueue q(dir, O_RDWR | O_CREAT, 0660, nullptr);
  q.setNextIDKey("VnObject.FairShare.next");
  ASSERT_TRUE(q.oldSpoolExists());
  int n = 0;
  EXPECT_EQ(q.scan_old_spool(collect, n), -1);  // one record could not be read
  // The stored next identifier 12 comes back as 13.
  EXPECT_EQ(n, 13);
  // The unreadable record makes the result -1, yet the good one is still delivered.
  ASSERT_EQ(out.items.size(), 1u);
  EXPECT_EQ(out.items[0], (std::pair<std::string, std::string>{"user1", "old/1"}));
}

TEST_F(ContextQueueTest, RowWithoutAnObjectFailsTheScan) {
  FairShareQueue q(dir, O_RDWR | O_CREAT, 0660, nullptr);
  // storeRecord takes raw bytes, which puts a row in the spool that no encoder produced.
  ASSERT_EQ(q.storeRecord("x", "garbage that is not an object"), 0);
  EXPECT_EQ(q.scan(collect), -1);
  // Two objects in one row are not a row of ours either.
  std::string one, two;
  SpoolThing t;
  ASSERT_TRUE(objectq::ObjectCodec::encode(&t, one));
  ASSERT_TRUE(objectq::ObjectCodec::encode(&t, two));
  EXPECT_EQ(objectq::ObjectCodec::decode(one + two), nullptr);
  Element* e = objectq::ObjectCodec::decode(one);
  ASSERT_NE(e, nullptr);
  Element::discard(e);
}

}  // namespace
