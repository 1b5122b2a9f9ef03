// Ref<T>: a reference taken for a scope goes back on every way out, once.
#include <gtest/gtest.h>

#include "lib/model/Job.h"
#include "lib/model/Ref.h"

namespace {

int countOf(Job* j) {
  j->get_ref("count");
  int n = j->rel_ref("count");
  return n;
}

int earlyReturn(Job* j, bool leave_early) {
  Ref<Job> hold(j, "earlyReturn");
  if (leave_early) return countOf(j);
  return countOf(j) + 100;
}

}  // namespace

TEST(Ref, EveryWayOutGivesTheReferenceBackOnce) {
  auto* j = new Job();
  j->get_ref("test");
  const int base = countOf(j);
  EXPECT_EQ(earlyReturn(j, true), base + 1);
  EXPECT_EQ(countOf(j), base);
  EXPECT_EQ(earlyReturn(j, false), base + 101);
  EXPECT_EQ(countOf(j), base);

  {
    Ref<Job> a(j, "a");
    Ref<Job> b = std::move(a);  // moved: one reference, given back once
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), j);
    EXPECT_EQ(countOf(j), base + 1);
  }
  EXPECT_EQ(countOf(j), base);

  Job* kept = nullptr;
  {
    Ref<Job> c(j, "kept");
    kept = c.release();  // the caller holds it now
  }
  EXPECT_EQ(countOf(j), base + 1);
  { Ref<Job> back = Ref<Job>::adopt(kept, "kept"); }  // and gives it back
  EXPECT_EQ(countOf(j), base);

  Ref<Job> none(nullptr, "none");
  EXPECT_FALSE(none);
  j->rel_ref("test");
}
