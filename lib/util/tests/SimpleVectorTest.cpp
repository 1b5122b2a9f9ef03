// Tests of the growable arrays: growth and index-past-end rules, copying,
// moving, searching and clearing.
#include <gtest/gtest.h>

#include "lib/util/SimpleVector.h"
#include "lib/util/String.h"

// Checks the growable array through its public fields: `max` is the number of slots, `count` the
// number in use, `rep` the storage and `increment` the growth setting. Indexing is more than a
// read: it can raise `count` and replace the storage, so the tests compare these fields after each
// step. Later cases cover copying, moving, searching, clearing and equality.
TEST(SimpleVector, GrowthByIndexing) {
  struct Case {
    int start_slots;  // grow an empty (0, 5) array to this many slots first
    int index;
    int want_max;
    int want_count;
  } cases[] = {
      {0, 0, 1, 1},     // empty array indexed at 0: exactly one slot
      {0, 7, 8, 8},     // empty array indexed at 7: exactly eight slots
      {8, 8, 16, 9},    // eight slots indexed at 8: doubled
      {8, 40, 41, 41},  // eight slots indexed at 40: index + 1
      {8, 15, 16, 16},  // just inside the doubled capacity
      {8, 16, 17, 17},  // at twice the capacity: index + 1
  };
  for (const auto& c : cases) {
    SimpleVector<int> v(0, 5);
    // Indexing an empty array at n - 1 gives exactly n slots, which sets up the start size.
    if (c.start_slots > 0) v[c.start_slots - 1] = 1;
    ASSERT_EQ(v.max, c.start_slots);
    v[c.index] = 42;
    // All rows fit one rule: the larger of index + 1 and twice the old `max`. From 8 slots, index
    // 8 gives 16 and index 40 gives 41; the increment of 5 does not enter.
    EXPECT_EQ(v.max, c.want_max) << "start " << c.start_slots << " index " << c.index;
    EXPECT_EQ(v.count, c.want_count) << "start " << c.start_slots << " index " << c.index;
    EXPECT_EQ(v[c.index], 42);
  }
}

TEST(SimpleVector, IndexWithinCapacityRaisesCountWithoutAllocating) {
  SimpleVector<int> v(10, 5);
  int* storage = v.rep;
  v[6] = 3;
  EXPECT_EQ(v.count, 7);
  EXPECT_EQ(v.max, 10);
  EXPECT_EQ(v.rep, storage);
  v[2] = 1;  // below count: count unchanged
  EXPECT_EQ(v.count, 7);
}

TEST(SimpleVector, GrowthForbiddenAnswersLastSlot) {
  // An increment of 0 turns growth off, so an index past the end refers to the last slot, and a
  // write through it would replace the 9.
  SimpleVector<int> v(4, 0);
  v[3] = 9;
  int& r = v[10];
  EXPECT_EQ(&r, &v.rep[3]);
  EXPECT_EQ(v.count, 4);
  EXPECT_EQ(v.max, 4);
  // Refused although 4 only equals the capacity.
  EXPECT_EQ(v.resize(4), -1);
  SimpleVector<int> none(0, 0);
  // With no slots there is nothing to refer to, so indexing throws.
  EXPECT_THROW(none[0], std::out_of_range);
  EXPECT_THROW(none[-1], std::out_of_range);
}

TEST(SimpleVector, NegativeIndexAnswersSlotZero) {
  SimpleVector<int> v(0, 5);
  v[2] = 5;
  v[0] = 7;
  int& r = v[-3];
  EXPECT_EQ(&r, &v.rep[0]);
  EXPECT_EQ(v.count, 3);
  EXPECT_EQ(v.max, 3);
  SimpleVector<int> fresh(2, 5);
  (void)fresh[-1];
  // A negative index refers to slot 0 but does not raise `count`, as `fresh[0]` would.
  EXPECT_EQ(fresh.count, 0);
}

TEST(SimpleVector, ClassElementsCarryOverAndConstructNewSlots) {
  SimpleVector<string> v(0, 5);
  v[0] = "first element that lives on the heap";
  v[1] = "second";
  // Index 5 is past twice the old `max` of 2, so there are 6 slots; 2 to 4 were never assigned and
  // must be empty strings.
  v[5] = "sixth";
  EXPECT_EQ(v.count, 6);
  EXPECT_EQ(v.max, 6);
  EXPECT_STREQ(v[0].rep, "first element that lives on the heap");
  EXPECT_STREQ(v[3].rep, "");
  // insert returns the index it used. The array was full at 6, so it doubled to 12.
  EXPECT_EQ(v.insert(string("seventh")), 6);
  EXPECT_EQ(v.max, 12);
  EXPECT_EQ(v.resize(2), 2);  // lowering count keeps the storage
  EXPECT_EQ(v.max, 12);
  EXPECT_EQ(v.size(), 2);
  EXPECT_EQ(v.resize(-1), -1);

  SimpleVector<SimpleVector<string>> nested(0, 5);
  // Outer slot 0 is made only because slot 1 was asked for, yet it must be a working empty array
  // with the increment of 5.
  nested[1][0] = "inner";
  EXPECT_EQ(nested[0].increment, 5);
  EXPECT_EQ(nested[0].max, 0);
  EXPECT_STREQ(nested[1][0].rep, "inner");
}

TEST(SimpleVector, InsertArrayGrowsOnce) {
  SimpleVector<int> a(0, 5), b(0, 5);
  a.insert(1);
  for (int i = 0; i < 5; ++i) b.insert(10 + i);
  a.insert(b);
  EXPECT_EQ(a.count, 6);
  // Adding the five one by one would have gone 1, 2, 4, 8.
  EXPECT_EQ(a.max, 6);  // one growth straight to index + 1
  for (int i = 0; i < 5; ++i) EXPECT_EQ(a[i + 1], 10 + i);
  // The source is also the array that grows, so its elements must survive the change of storage
  // while being copied. The last one is the old a[5], 14.
  a.insert(a);
  EXPECT_EQ(a.count, 12);
  EXPECT_EQ(a[11], 14);
}

TEST(SimpleVector, CopyAndSelfAssignment) {
  SimpleVector<string> a(0, 5);
  a[0] = "one";
  a[1] = "a second text longer than twenty-three";
  a[3] = "four";
  // Differs from `a` in slots, count and increment, so the checks show that assignment replaces
  // all three.
  SimpleVector<string> b(7, 3);
  b[0] = "old";
  b = a;
  EXPECT_EQ(b.max, a.max);
  EXPECT_EQ(b.count, 4);
  EXPECT_EQ(b.increment, 5);
  EXPECT_NE(b.rep, a.rep);
  EXPECT_STREQ(b[1].rep, "a second text longer than twenty-three");
  // Self-assignment must keep the same storage and not free it before copying.
  string* before = a.rep;
  a = a;
  EXPECT_EQ(a.rep, before);
  EXPECT_EQ(a.count, 4);
  SimpleVector<string> c(a);
  EXPECT_STREQ(c[3].rep, "four");
  SimpleVector<int> empty(0, 5);
  SimpleVector<int> e2(empty);
  // Copying an array without storage allocates none.
  EXPECT_EQ(e2.rep, nullptr);
}

TEST(SimpleVector, AssignMovesIntoDestination) {
  SimpleVector<string> src(0, 5), dst(0, 9);
  src[0] = "moved";
  src[1] = "moved too, and long enough for the heap";
  dst[0] = "destroyed";
  // The data goes from the object called to the argument: `src` is emptied and `dst` loses its old
  // contents and its increment of 9. The storage has one owner afterwards, and `src` keeps its own
  // increment.
  src.assign(&dst);
  EXPECT_EQ(src.count, 0);
  EXPECT_EQ(src.max, 0);
  EXPECT_EQ(src.rep, nullptr);
  EXPECT_EQ(src.increment, 5);
  EXPECT_EQ(dst.count, 2);
  EXPECT_EQ(dst.increment, 5);
  EXPECT_STREQ(dst[1].rep, "moved too, and long enough for the heap");
}

TEST(SimpleVector, FindAndLocate) {
  SimpleVector<string> v(0, 5);
  EXPECT_EQ(v.find(string("x")), 0);
  v.insert(string("alpha"));
  v.insert(string("Beta"));
  v.insert(string("beta"));
  // find answers only 1 or 0, while locate gives the index or -1.
  EXPECT_EQ(v.find(string("beta")), 1);
  EXPECT_EQ(v.locate(string("beta"), 0), 2);
  EXPECT_EQ(v.locate(string("gamma"), 0), -1);
  // The comparison returns 0 for equal, so "BETA" stops at "Beta" in slot 1, ahead of "beta".
  auto nocase = [](const string& a, const string& b) { return stricmp(a.rep, b.rep); };
  EXPECT_EQ(v.locate(string("BETA"), 0, nocase), 1);
  SimpleVector<int> n(0, 5);
  n.insert(3);
  n.insert(4);
  EXPECT_EQ(n.locate(4), 1);
  EXPECT_EQ(n.find(5), 0);
}

TEST(SimpleVector, ClearKeepsIncrementAndRouteSizeIsExact) {
  SimpleVector<int> v(0, 5);
  v[20] = 1;
  v.clear();
  EXPECT_EQ(v.max, 0);
  EXPECT_EQ(v.count, 0);
  EXPECT_EQ(v.rep, nullptr);
  EXPECT_EQ(v.increment, 5);
  // route_size sets slots and count to exactly the number given; 0 leaves no slots, and a negative
  // number is refused with 0.
  EXPECT_EQ(v.route_size(3), 1);
  EXPECT_EQ(v.max, 3);
  EXPECT_EQ(v.count, 3);
  EXPECT_EQ(v.route_size(0), 1);
  EXPECT_EQ(v.max, 0);
  EXPECT_EQ(v.route_size(-1), 0);
  GenericVector& g = v;
  EXPECT_EQ(g.size(), 0);
}

TEST(SimpleVector, EqualityIsSizeAndOrder) {
  SimpleVector<int> a(0, 5), b(0, 5);
  EXPECT_EQ(a == b, 1);  // two empty vectors
  a.insert(1);
  a.insert(2);
  b.insert(2);
  b.insert(1);
  EXPECT_EQ(a == b, 0);  // same elements, another order
  // Ten slots against two in `a`, with the same two elements.
  SimpleVector<int> c(10, 5);
  c.insert(1);
  c.insert(2);
  EXPECT_EQ(a == c, 1);  // capacity does not count
  c.insert(3);
  EXPECT_EQ(a == c, 0);
  // Host-name location: the first of several equal names; empty gives -1.
  SimpleVector<string> hosts(0, 5);
  EXPECT_EQ(hosts.locate(string("node01")), -1);
  hosts.insert(string("node02"));
  hosts.insert(string("node01"));
  hosts.insert(string("node01"));
  EXPECT_EQ(hosts.locate(string("node01")), 1);
}
