// Tests of the hash table: hash values, rehash points, node order after a
// rehash, host-name keys, and the fair-share table.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "lib/model/FairShareHashtable.h"
#include "lib/util/Hashtable.h"
#include "lib/log/dprintfx.h"

using NameTable = Hashtable<string, int, hashfunction<string>, std::equal_to<string>>;

// Checks the hash table by filling it and then looking straight at its bucket array, limits and
// stored hashes, so the exact layout is part of what is tested. The cases go from single hash
// values through growth and node order to host-name keys and iteration. The last one merges two
// fair-share tables and compares the captured debug output. Keys are mostly a word with a number
// appended, which makes the entry count easy to follow against the growth limits.
TEST(Hashtable, HashValuesAndBuckets) {
  hashfunction<string> h;
  EXPECT_EQ(h(string("")), 0u);
  EXPECT_EQ(h(string("a")), 97u);
  // The value fits multiplying by 5 and adding each byte: (97 * 5 + 98) * 5 + 99 = 3014.
  EXPECT_EQ(h(string("abc")), 3014u);
  EXPECT_EQ(h(string("\xff")), 255u);  // bytes count as unsigned
  NameTable t;
  EXPECT_EQ(t.bucket_count(), 47u);
  // Three quarters of 47 is 35.25, cut to 35.
  EXPECT_EQ(t._max_count, 35u);
  // 3014 = 64 * 47 + 6.
  EXPECT_EQ(t.bucket_of(string("abc")), 6u);
  ASSERT_EQ(t.insert(string("abc"), 1), 1);
  ASSERT_NE(t._buckets[6], nullptr);
  EXPECT_EQ(t._buckets[6]->front()->_hash, 3014u);
  // Stops before the last bucket, which is not null: `_end` refers to it, as checked below.
  for (uint64_t b = 0; b + 1 < t.bucket_count(); ++b)
    if (b != 6) {
      EXPECT_EQ(t._buckets[b], nullptr) << b;  // buckets stay null until needed
    }
  EXPECT_NE(t._end, nullptr);
  EXPECT_EQ(t._end, t._buckets[46]);
}

// A table that stays empty holds no bucket array; every read works on it
// and the first insert makes the planned array.
TEST(Hashtable, EmptyTableHoldsNoBuckets) {
  NameTable t;
  EXPECT_TRUE(t._buckets.empty());
  // These reads must work with no array to index, and must not create one.
  EXPECT_EQ(t.find(string("a")), t.end());
  EXPECT_EQ(t.lookup(string("a")), nullptr);
  EXPECT_EQ(t.remove(string("a")), 0);
  EXPECT_EQ(t.begin(), t.end());
  t.clear();
  EXPECT_TRUE(t._buckets.empty());
  NameTable big(200);  // planned at the first prime above 200
  EXPECT_EQ(big.bucket_count(), 383u);
  big.rehash();  // before the first insert: only the plan grows
  EXPECT_TRUE(big._buckets.empty());
  EXPECT_EQ(big.bucket_count(), 743u);
  ASSERT_EQ(big.insert(string("a"), 1), 1);
  // The array takes the size planned by the rehash, 743, and not the 383 planned at construction.
  EXPECT_EQ(big._buckets.size(), 743u);
  EXPECT_EQ(*big.lookup(string("a")), 1);
  int n = 0;
  for (auto it = big.begin(); it != big.end(); ++it) ++n;
  EXPECT_EQ(n, 1);
}

TEST(Hashtable, RehashPoints) {
  NameTable t;
  // The table grows when size + 1 reaches `_max_count`. The last insert here makes 33 + 1 = 34,
  // still below 35, so 47 buckets stay.
  for (int i = 0; i < 34; ++i) ASSERT_EQ(t.insert(string("key") + i, i), 1);
  EXPECT_EQ(t.bucket_count(), 47u);
  EXPECT_EQ(t.size(), 34u);
  // 34 + 1 = 35 reaches the limit, so the table grows before the entry goes in.
  ASSERT_EQ(t.insert(string("key34"), 34), 1);
  EXPECT_EQ(t.bucket_count(), 113u);
  EXPECT_EQ(t._max_count, 84u);
  // Brings the size to 83, one insert short of the new limit of 84.
  for (int i = 35; i < 83; ++i) t.insert(string("key") + i, i);
  EXPECT_EQ(t.bucket_count(), 113u);
  t.insert(string("key83"), 83);
  EXPECT_EQ(t.bucket_count(), 383u);
  // Every entry must still be found with its own value after two rehashes.
  for (int i = 0; i < 84; ++i) {
    int* v = t.lookup(string("key") + i);
    ASSERT_NE(v, nullptr) << i;
    EXPECT_EQ(*v, i);
  }
}

// The growth check comes before the search for the key, so even a refused insert can change the
// bucket count while the size stays 34.
TEST(Hashtable, PresentKeyKeepsValueButRehashRunsFirst) {
  NameTable t;
  for (int i = 0; i < 34; ++i) t.insert(string("k") + i, i);
  EXPECT_EQ(t.insert(string("k3"), 99), 0);  // 34 + 1 reaches 35: rehash first
  EXPECT_EQ(t.bucket_count(), 113u);
  EXPECT_EQ(*t.lookup(string("k3")), 3);
  EXPECT_EQ(t.size(), 34u);
}

TEST(Hashtable, RehashKeepsHashAndBucketOrder) {
  NameTable t;
  // Record, per old bucket and in order, which keys it held.
  std::vector<std::string> keys;
  // 34 keys, host0 to host231, are the most that fit before the table would grow by itself and
  // spoil the recorded order.
  for (int i = 0; i < 34; ++i) keys.push_back("host" + std::to_string(i * 7));
  for (auto& k : keys) t.insert(string(k.c_str()), 0);
  std::vector<std::string> old_order;
  for (uint64_t b = 0; b < t.bucket_count(); ++b)
    if (t._buckets[b])
      for (auto* n : *t._buckets[b]) old_order.push_back(n->_key.rep);
  t.rehash();
  ASSERT_EQ(t.bucket_count(), 113u);
  hashfunction<string> h;
  std::map<uint64_t, std::vector<std::string>> want;
  // Keys are added in the old bucket order, so each list holds the order that a rehash must give
  // when it walks the old buckets from first to last and appends each node.
  for (auto& k : old_order) want[h(string(k.c_str())) % 113].push_back(k);
  for (uint64_t b = 0; b < t.bucket_count(); ++b) {
    std::vector<std::string> got;
    if (t._buckets[b])
      for (auto* n : *t._buckets[b]) {
        // The hash kept in the node must still match its key after the move.
        EXPECT_EQ(n->_hash, h(n->_key));
        got.push_back(n->_key.rep);
      }
    // `want[b]` makes an empty list for a bucket without keys, which matches a null or an empty
    // bucket.
    EXPECT_EQ(got, want[b]) << "bucket " << b;
  }
  int n = 0;
  for (auto it = t.begin(); it != t.end(); ++it) ++n;
  EXPECT_EQ(n, 34);
}

TEST(Hashtable, HostNameKeys) {
  using HostTable = Hashtable<string, int, hashfunction<string>, keyNameEquals<string>>;
  HostTable t;
  EXPECT_EQ(t.insert(string("node1"), 1), 1);
  EXPECT_EQ(t.insert(string("node1"), 2), 0);
  // Find a full name of node1 that shares its bucket: then nameCompare's
  // equality makes it the same key.
  std::string full;
  // A search looks in one bucket only, so a full name can match "node1" only if it hashes to the
  // same bucket. bucket_of adds nothing, so the bucket count stays fixed during the hunt.
  for (int i = 0; i < 10000 && full.empty(); ++i) {
    std::string cand = "node1.d" + std::to_string(i);
    if (t.bucket_of(string(cand.c_str())) == t.bucket_of(string("node1"))) full = cand;
  }
  ASSERT_FALSE(full.empty());
  EXPECT_EQ(t.insert(string(full.c_str()), 3), 0);
  // Still the first value: the refused inserts of 2 and 3 changed nothing.
  EXPECT_EQ(*t.lookup(string(full.c_str())), 1);
  EXPECT_EQ(t.insert(string("node2"), 4), 1);
  EXPECT_EQ(t.remove(string("node2")), 1);
  EXPECT_EQ(t.remove(string("node2")), 0);
  EXPECT_EQ(t.size(), 1u);
}

TEST(Hashtable, IterationVisitsEveryEntryOnce) {
  NameTable t;
  int sum = 0;
  for (auto it = t.begin(); it != t.end(); ++it) ++sum;
  EXPECT_EQ(sum, 0);
  // 100 entries pass the limits at 35 and 84, so the walk below runs over a table that has grown
  // twice.
  for (int i = 1; i <= 100; ++i) t.insert(string("n") + i, i);
  for (auto it = t.begin(); it != t.end(); ++it) sum += it.value();
  // 1 + 2 + ... + 100 = 5050; skipping or repeating one entry would change the sum.
  EXPECT_EQ(sum, 5050);
  t.clear();
  EXPECT_EQ(t.size(), 0u);
  EXPECT_EQ(t.begin(), t.end());
}

TEST(FairShareHashtable, NameLockTracesAndMerge) {
  // The flags are global to the process, so they are put back at the end. The checks in between
  // are EXPECT, which carry on after a failure, so the restore is still reached.
  unsigned long long saved = dprintf_debug_flags();
  dprintf_set_debug_flags(D_LOCKS | D_FAIRSHARE);
  dprintf_capture_begin();
  std::string out;
  {
    // Both tables end with this block, before the capture does, so their destructor lines are in
    // the captured text.
    FairShareHashtable unnamed;
    EXPECT_STREQ(unnamed.name.rep, "NewTable");
    FairShareHashtable other("users");
    auto* d1 = new FairShareData("alice", FairShareData::FS_USER, 1, 10);
    auto* d2 = new FairShareData("bob", FairShareData::FS_USER, 2, 20);
    auto* d3 = new FairShareData("bob", FairShareData::FS_USER, 4, 5);
    other.do_insert(d1);
    other.do_insert(d2);
    unnamed.do_insert(d3);
    // Merges `other` into `unnamed`; the second argument is the label that starts the lock lines.
    unnamed.add(&other, "merge");
    EXPECT_EQ(unnamed.table.size(), 2u);
    // A new name gets a copy; a present name sums the usage.
    FairShareData* alice = *unnamed.table.lookup(string("USER:alice"));
    EXPECT_NE(alice, d1);
    EXPECT_EQ(alice->fs_cpu, 1);
    // The entry already present is updated in place: usage 4 + 2 = 6, and the time stamp goes from
    // 5 to the 20 of the other bob.
    EXPECT_EQ(*unnamed.table.lookup(string("USER:bob")), d3);
    EXPECT_EQ(d3->fs_cpu, 6);
    EXPECT_EQ(d3->fs_time_stamp, 20);
  }
  out = dprintf_capture_end();
  dprintf_set_debug_flags(saved);
  EXPECT_NE(out.find("FAIRSHARE: FairShareHashtable NewTable has been created.\n"), std::string::npos);
  EXPECT_NE(out.find("FAIRSHARE: FairShareHashtable users has been created.\n"), std::string::npos);
  // The three lines are searched for as one string, so they must follow each other with nothing
  // between. The value is 1 before the lock is taken and 0 while it is held; the release line is
  // printed with it still held.
  EXPECT_NE(out.find("FAIRSHARE: merge: Attempting to lock FairShareHashtable NewTable for write, value = 1\n"
                     "FAIRSHARE: merge: Got FairShareHashtable write lock, value = 0\n"
                     "FAIRSHARE: merge: Releasing lock on FairShareHashtable NewTable , value = 0\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("FAIRSHARE: users Destructor: Attempting to lock FairShareHashtable users for write, value = 1\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("FAIRSHARE: NewTable Destructor: Releasing lock on FairShareHashtable NewTable , value = 0\n"),
            std::string::npos)
      << out;
}
