// Small routable classes for the routing tests and fixtures.
#pragma once

#include "lib/model/FieldTable.h"

// Numbers of the test classes: outside every range the system uses.
enum TestSpec : int {
  TS_Number = 990001,
  TS_Flags = 990002,
  TS_Big = 990003,
  TS_Ratio = 990004,
  TS_Name = 990005,
  TS_Values = 990006,
  TS_Names = 990007,
  TS_Mode = 990008,
  TS_Inner = 990009,
  TS_Link = 990010,
  TS_Blob = 990011,
  TS_Extra = 990012,
  TI_Id = 991001,
  TI_Host = 991002,
};
constexpr int kTestThingType = 9900;
constexpr int kTestInnerType = 9910;
constexpr int kTestThingV2Type = 9900;  // the same class, one version later

enum class TestMode { Off = 0, On = 1, Drained = 2 };
VN_ENUM_RANGE_NS(TestMode, TestMode::Off, TestMode::Drained)

class TestInner : public Context {
 public:
  int id = 0;
  string host;
  using Fields = FieldTable<Field<TI_Id, &TestInner::id>, Field<TI_Host, &TestInner::host>>;
  VN_ROUTABLE(TestInner, Context, kTestInnerType)

  static int live;
  TestInner() { ++live; }
  TestInner(const TestInner& o) : Context(o), id(o.id), host(o.host) { ++live; }
  ~TestInner() override { --live; }
  int routeFastPath(VnStream& s) override { return Fields::routeFast(*this, s); }
};

class TestThing : public Context {
 public:
  int number = 0;
  unsigned flags = 0;
  long big = 0;
  double ratio = 0;
  string name;
  Vector<int> values{0, 5};
  Vector<string> names{0, 5};
  TestMode mode = TestMode::Off;
  TestInner inner;
  TestInner* link = nullptr;
  datum blob;

  using Fields = FieldTable<
      Field<TS_Number, &TestThing::number>, Field<TS_Flags, &TestThing::flags>,
      Field<TS_Big, &TestThing::big>, Field<TS_Ratio, &TestThing::ratio>,
      Field<TS_Name, &TestThing::name>, Field<TS_Values, &TestThing::values>,
      Field<TS_Names, &TestThing::names>, Field<TS_Mode, &TestThing::mode>,
      Field<TS_Inner, &TestThing::inner>, Field<TS_Link, &TestThing::link>,
      Field<TS_Blob, &TestThing::blob>>;
  VN_ROUTABLE(TestThing, Context, kTestThingType)

  ~TestThing() override {
    if (link) link->rel_ref("~TestThing");
  }
  // Leaves the 64-bit value out for peers below version 200.
  bool routeField(int spec, VnStream& s) { return spec != TS_Big || s.peerVersion() >= 200; }
};

// A later version of TestThing with one value more.
class TestThingV2 : public TestThing {
 public:
  int extra = 0;
  using Fields = FieldTable<Field<TS_Extra, &TestThingV2::extra>>;
  VN_ROUTABLE(TestThingV2, TestThing, kTestThingV2Type)
};

// Fills a TestThing with one value of every kind.
inline void fill(TestThing& t) {
  t.number = -5;
  t.flags = 0x80000001u;
  t.big = 0x100000002L;
  t.ratio = 0.5;
  t.name = "node01.example";
  t.values[0] = 1;
  t.values[1] = 2;
  t.names[0] = "x";
  t.mode = TestMode::Drained;
  t.inner.id = 7;
  t.inner.host = "h";
  t.blob.assign("\xde\xad", 2);
}
