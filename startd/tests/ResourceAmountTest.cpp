// Resource amounts over the planning time line.
#include "startd/machine/ResourceAmount.h"

#include <gtest/gtest.h>

using namespace startd;

namespace {

using Amount = ResourceAmount<int>;

// n virtual spaces stored at positions 0..n-1, the amount holding `values`.
struct Line {
  VirtualSpaces vs;
  Amount a{vs};
  Line(std::vector<int> values, int cur, int last, Amount::_amount_connotation c = Amount::FREE_CONNOTATION) {
    vs.numberVirtualSpaces = static_cast<int>(values.size());
    for (int i = 0; i < vs.numberVirtualSpaces; ++i) vs.setMap(i, i);
    vs.currentVirtualSpace = 0;
    vs.lastInterferingVirtualSpace = static_cast<int>(values.size()) - 1;
    a.setAmountConnotation(c);
    for (int i = 0; i < vs.numberVirtualSpaces; ++i) {
      a.increaseVirtual(values[i], i, i);
    }
    vs.currentVirtualSpace = cur;
    vs.lastInterferingVirtualSpace = last;
  }
  std::vector<int> values() const {
    std::vector<int> v;
    for (int i = 0; i < vs.numberVirtualSpaces; ++i) v.push_back(a.getVirtual(i));
    return v;
  }
};

TEST(ResourceAmount, TestVirtualOverTheRange) {
  const struct {
    const char* name;
    std::vector<int> values;
    int cur, last;
    Amount::_amount_connotation c;
    int required, limit, fits, interrupted;
  } cases[] = {
      {"free: 2 does not fit at vs 1", {3, 1, 2}, 0, 2, Amount::FREE_CONNOTATION, 2, 0, 0, 1},
      {"free: 1 fits everywhere", {3, 1, 2}, 0, 2, Amount::FREE_CONNOTATION, 1, 0, 1, -1},
      {"free: fails at the first space", {0, 5}, 0, 1, Amount::FREE_CONNOTATION, 1, 0, 0, 0},
      {"used: 1 fits under 4", {1, 3}, 0, 1, Amount::USED_CONNOTATION, 1, 4, 1, -1},
      {"used: 2 fails at vs 1", {1, 3}, 0, 1, Amount::USED_CONNOTATION, 2, 4, 0, 1},
      {"one space only is examined", {5, 0}, 0, 0, Amount::FREE_CONNOTATION, 3, 0, 1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Line l(c.values, c.cur, c.last, c.c);
    int interrupted = 99;
    EXPECT_EQ(l.a.testVirtual(c.required, c.limit, interrupted), c.fits);
    EXPECT_EQ(interrupted, c.interrupted);
    EXPECT_EQ(l.a.testVirtual(c.required, c.limit), c.fits);
  }
}

TEST(ResourceAmount, BoundedAmountOverTheRange) {
  Line f({3, 1, 2}, 0, 2);
  EXPECT_EQ(f.a.getVirtual(), 1) << "least free amount";
  EXPECT_EQ(f.a.getVirtual(2, 1), 2) << "a range that ends before it starts gives the first space";
  f.vs.currentVirtualSpace = f.vs.lastInterferingVirtualSpace = 2;
  EXPECT_EQ(f.a.getVirtual(), 2);
  Line u({1, 3, 2}, 0, 2, Amount::USED_CONNOTATION);
  EXPECT_EQ(u.a.getVirtual(), 3) << "greatest used amount";
}

TEST(ResourceAmount, RealChangesReachTheLastInterferingSpace) {
  Line l({4, 4, 4}, 1, 1);
  l.a.setReal(4, -1);
  EXPECT_EQ(l.a.getReal(), 4);
  l.a.increaseReal(2);  // spaces 0..1
  EXPECT_EQ(l.a.getReal(), 6);
  EXPECT_EQ(l.values(), (std::vector<int>{6, 6, 4}));
  l.a.decreaseReal(1, 2);
  EXPECT_EQ(l.values(), (std::vector<int>{5, 5, 3}));
  l.a.increaseReal(10, -1);
  EXPECT_EQ(l.a.getReal(), 15);
  EXPECT_EQ(l.values(), (std::vector<int>{5, 5, 3})) << "last space -1 changes only the real amount";
  l.a.setReal(7, 0);
  EXPECT_EQ(l.values(), (std::vector<int>{7, 5, 3}));
}

TEST(ResourceAmount, VirtualChangesAndReset) {
  Line l({4, 4, 4}, 1, 2);
  l.a.setReal(4, -1);
  l.a.decreaseVirtual(1);
  EXPECT_EQ(l.values(), (std::vector<int>{4, 3, 3}));
  l.a.increaseVirtual(5, 2, 1);
  EXPECT_EQ(l.values(), (std::vector<int>{4, 3, 3})) << "first after last changes nothing";
  EXPECT_EQ(l.a.getReal(), 4);
  l.a.decreaseVirtual(2, 0, 0);
  EXPECT_EQ(l.values(), (std::vector<int>{2, 3, 3}));
  l.a.resetVirtual(0);
  EXPECT_EQ(l.values(), (std::vector<int>{4, 3, 3})) << "space 0 takes the real amount";
  l.a.resetVirtual(2);
  l.a.decreaseVirtual(1, 1, 1);
  l.a.resetVirtual(2);
  EXPECT_EQ(l.values(), (std::vector<int>{4, 2, 2})) << "space k takes space k-1";
}

TEST(ResourceAmount, RequirementsMoveByConnotation) {
  Line f({4, 4}, 0, 1);
  f.a.setReal(4, -1);
  f.a.increaseRequirement(3);
  f.a.decreaseRequirement(1);
  EXPECT_EQ(f.a.getAmountRequirement(), 2);
  f.a.decreaseVirtualResourcesByRequirements();
  EXPECT_EQ(f.values(), (std::vector<int>{2, 2}));
  f.a.increaseVirtualResourcesByRequirements();
  EXPECT_EQ(f.values(), (std::vector<int>{4, 4}));
  f.a.decreaseRealResourcesByRequirements();
  EXPECT_EQ(f.a.getReal(), 2);
  f.a.increaseRealResourcesByRequirements();
  EXPECT_EQ(f.a.getReal(), 4);

  Line u({1, 1}, 0, 1, Amount::USED_CONNOTATION);
  u.a.increaseRequirement(2);
  u.a.decreaseVirtualResourcesByRequirements();
  EXPECT_EQ(u.values(), (std::vector<int>{3, 3})) << "less available means more used";
  u.a.increaseRealResourcesByRequirements();
  EXPECT_EQ(u.a.getReal(), -2);

  // A negative requirement is bounded to 0: nothing moves.
  f.a.resetRequirement();
  f.a.decreaseRequirement(5);
  EXPECT_EQ(f.a.getAmountRequirement(), -5);
  EXPECT_EQ(f.a.getBoundedAmountRequirement(), 0);
  f.a.decreaseVirtualResourcesByRequirements();
  f.a.decreaseRealResourcesByRequirements();
  EXPECT_EQ(f.values(), (std::vector<int>{4, 4}));
  EXPECT_EQ(f.a.getReal(), 4);
}

TEST(ResourceAmount, TextFormAndOutOfRangeReads) {
  VirtualSpaces vs;
  vs.numberVirtualSpaces = 2;
  vs.setMap(0, 0);
  vs.setMap(1, 1);
  Amount a(vs);
  a.setReal(4, 1);
  a.decreaseVirtual(1, 1, 1);
  a.increaseRequirement(1);
  EXPECT_EQ(static_cast<std::string>(a), "cVS:0 Real:4 Req:1 V0:4 V1:3");

  // Virtual space 5 has no map entry yet: the read grows the map (position
  // 0) and reads position 0; a map entry past the amounts reads position 0.
  EXPECT_EQ(a.getVirtual(5), 4);
  EXPECT_EQ(vs.mapSize(), 6u);
  vs.setMap(3, 40);
  EXPECT_EQ(a.getVirtual(3), 4);
  Amount empty(vs);
  EXPECT_EQ(empty.getVirtual(1), 0);
}

// Overriding the longer form changes the shorter one.
TEST(ResourceAmount, ShorterFormsCallTheLongerOnesVirtually) {
  struct Counting : Amount {
    using Amount::Amount;
    using Amount::increaseVirtual;
    int calls = 0;
    void increaseVirtual(const int& d, const int& c, const int& l) override {
      ++calls;
      Amount::increaseVirtual(d, c, l);
    }
  };
  VirtualSpaces vs;
  vs.numberVirtualSpaces = 1;
  Counting c(vs);
  c.increaseRequirement(1);
  c.increaseVirtualResourcesByRequirements();
  c.increaseVirtual(1);
  EXPECT_EQ(c.calls, 2);
  EXPECT_EQ(c.getVirtual(0), 2);
}

}  // namespace
