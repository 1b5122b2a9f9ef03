// Switch adapters in the machine state: evaluateSwitch marks the adapter
// list when an adapter's recorded status changed its connectivity, window
// sizes, memory or available windows, and not when the status could not be
// recorded; the machine report then carries each adapter's changed values
// only (named), and the machine group instance likewise.
#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "startd/machine/StartdMachine.h"
#include "startd/tests/FakeManager.h"

using namespace startd;

namespace {

// A switch adapter whose device answers from a script: each record_status
// applies the next step (or fails with a message).
struct ScriptedAdapter : VnSwitchAdapter {
  // Consumed front to back, one entry per record_status call. Once it is empty, calls fall through
  // to the base class's record_status.
  std::deque<std::function<int(ScriptedAdapter&, string&)>> steps;
  int record_status(string& message) override {
    if (steps.empty()) return VnSwitchAdapter::record_status(message);
    auto step = steps.front();
    // The step was copied out first because pop_front destroys the queued function; the call below
    // runs on the copy.
    steps.pop_front();
    return step(*this, message);
  }
};

// An empty list inserts nothing, which is how a test gets an adapter with no windows.
Vector<int> ints(std::initializer_list<int> l) {
  Vector<int> v(0, 5);
  for (int x : l) v.insert(x);
  return v;
}

// A machine with one plain and one switch adapter whose starting values are the baseline the tests
// compare against.
struct SwitchMachine {
  StartdMachine m{"node3.example"};
  ScriptedAdapter* sw = new ScriptedAdapter();
  VnAdapter* eth = new VnAdapter();
  SwitchMachine() {
    sw->adapter_name = "ib0";
    sw->fabric_connectivity = ints({1, 1});
    sw->min_window_size = 4096;
    sw->max_window_size = 65536;
    sw->adapter_memory = 1 << 20;
    sw->window_ids = ints({0, 1, 2, 3});
    eth->adapter_name = "eth0";
    // The order matters: the report tests expect eth0 at index 0 and ib0 at index 1.
    m.setAdapters({eth, sw});
    // Has to come last, so that a mark seen later stems from the test's own step and not from this
    // setup.
    m.resetChangeBits();
  }
};

TEST(SwitchAdapterEvaluation, MarksTheAdapterListWhenTheStatusChangedIt) {
  using Step = std::function<int(ScriptedAdapter&, string&)>;
  // Each step acts on the baseline of SwitchMachine. Setting windows {0, 1, 2, 3} again must leave
  // the list unmarked, while {0, 1, 3} marks it; memory goes from 1 << 20 (1048576) to 2 << 20
  // (2097152).
  const struct {
    const char* name;
    Step step;
    bool marked;
  } cases[] = {
      {"nothing changed", [](ScriptedAdapter&, string&) { return 0; }, false},
      {"a window taken", [](ScriptedAdapter& a, string&) { a.set_window_ids(ints({0, 1, 3})); return 0; }, true},
      {"same windows, set again", [](ScriptedAdapter& a, string&) { a.set_window_ids(ints({0, 1, 2, 3})); return 0; },
       false},
      {"a fabric lost", [](ScriptedAdapter& a, string&) { a.set_fabric_connectivity(ints({1, 0})); return 0; }, true},
      {"minimum window size", [](ScriptedAdapter& a, string&) { a.set_min_window_size(8192); return 0; }, true},
      {"maximum window size", [](ScriptedAdapter& a, string&) { a.set_max_window_size(1024); return 0; }, true},
      {"adapter memory", [](ScriptedAdapter& a, string&) { a.set_adapter_memory(2 << 20); return 0; }, true},
      {"status not recorded", [](ScriptedAdapter& a, string& msg) {
         // The windows really change before the failure is returned, so the case shows that the -1
         // decides and not the values.
         a.set_window_ids(ints({}));
         msg = "ib0: device does not answer";
         return -1;
       }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so neither marks nor adapter values carry over to the next one.
    SwitchMachine f;
    f.sw->steps.push_back(c.step);
    f.m.evaluateSwitch();
    EXPECT_EQ(f.m.isChanged(VN_VarAdapterList), c.marked);
    // Without this, the cases that expect no mark would also pass if evaluateSwitch never reached
    // the adapter.
    EXPECT_TRUE(f.sw->steps.empty()) << "the switch adapter was asked";
  }
}

TEST(SwitchAdapterEvaluation, PlainAdaptersAreNotAsked) {
  StartdMachine m("node4.example");
  auto* eth = new VnAdapter();
  eth->adapter_name = "eth0";
  m.setAdapters({eth});
  m.resetChangeBits();
  m.evaluateSwitch();
  EXPECT_FALSE(m.isChanged(VN_VarAdapterList));
  EXPECT_FALSE(eth->isKindOf(VN_SwitchAdapterType));
  EXPECT_TRUE(VnSwitchAdapter().isKindOf(VN_AdapterType));
}

// Decodes the adapters of a machine report.
std::vector<VnAdapter*> reportAdapters(StartdMachine& m, VnMachineGroupInstance** gi_out = nullptr) {
  datum d;
  {
    // The inner scope ends the encoding stream, after its flush, before the same datum is read
    // back.
    VnStream s(d, XDR_ENCODE);
    s.routeFlag(0x4C000014u);
    EXPECT_TRUE(m.buildReport(s));
    s.xdrbuf_flush();
  }
  VnStream in(d, XDR_DECODE);
  in.routeFlag(0x4C000014u);
  std::vector<VnAdapter*> out;
  Element* e = nullptr;
  EXPECT_TRUE(Element::route_decode(in, e));
  // A machine group instance, if there is one, comes ahead of the machine. It passes to the caller
  // through gi_out, who must discard it; with no gi_out it is discarded here.
  if (auto* gi = dynamic_cast<VnMachineGroupInstance*>(e)) {
    if (gi_out) *gi_out = gi;
    else Element::discard(gi);
    // Otherwise e would still point at the instance just handed over or discarded when the machine
    // is decoded.
    e = nullptr;
    EXPECT_TRUE(Element::route_decode(in, e));
  }
  auto* machine = dynamic_cast<VnMachine*>(e);
  EXPECT_NE(machine, nullptr);
  if (!machine) return out;
  machine->get_ref("test");
  for (int i = 0; i < machine->adapter_list.size(); ++i) {
    // Each adapter gets its own reference so that it outlives the machine released below; callers
    // drop it with rel_ref("test").
    machine->adapter_list[i]->get_ref("test");
    out.push_back(machine->adapter_list[i]);
  }
  machine->rel_ref("test");
  return out;
}

TEST(SwitchAdapterEvaluation, TheReportCarriesOnlyTheChangedAdapterValues) {
  SwitchMachine f;
  f.sw->steps.push_back([](ScriptedAdapter& a, string&) {
    a.set_window_ids(ints({2, 3}));
    return 0;
  });
  f.m.evaluateSwitch();
  std::vector<VnAdapter*> got = reportAdapters(f.m);
  ASSERT_EQ(got.size(), 2u) << "the list, every adapter named";
  EXPECT_STREQ(got[0]->adapter_name.c_str(), "eth0");
  auto* ib = dynamic_cast<VnSwitchAdapter*>(got[1]);
  ASSERT_NE(ib, nullptr);
  EXPECT_STREQ(ib->adapter_name.c_str(), "ib0");
  EXPECT_EQ(ib->window_ids.count, 2) << "the changed windows";
  // The sender still holds 65536; 0 means the value was not in the report.
  EXPECT_EQ(ib->max_window_size, 0) << "unchanged values stay home";
  EXPECT_EQ(ib->fabric_connectivity.count, 0);
  for (VnAdapter* a : got) a->rel_ref("test");

  // After a refresh the adapters go complete.
  f.m.set_refresh_adapter_list(1);
  // Marked by hand, since no evaluateSwitch runs between the two reports.
  f.m.setChangebit(VN_VarAdapterList);
  got = reportAdapters(f.m);
  ASSERT_EQ(got.size(), 2u);
  ib = dynamic_cast<VnSwitchAdapter*>(got[1]);
  ASSERT_NE(ib, nullptr);
  EXPECT_EQ(ib->max_window_size, 65536);
  EXPECT_EQ(ib->fabric_connectivity.count, 2);
  EXPECT_EQ(ib->adapter_memory, 1 << 20);
  for (VnAdapter* a : got) a->rel_ref("test");
}

TEST(SwitchAdapterEvaluation, MachineGroupInstanceSendsItsChangedValues) {
  StartdMachine m("node5.example");
  auto* gi = new VnMachineGroupInstance();
  gi->_name = "group1";
  gi->set_level("rack");
  gi->set_swap_space(4096);
  gi->add_machine(string("node5.example"));
  m.set_machine_group_instance(gi);
  m.settings.machine_group = "group1";
  m.setChangeBits();  // a complete marking: all but the swap space
  VnMachineGroupInstance* got = nullptr;
  // The call runs once, before the first iteration, so got is filled even if the loop has no
  // adapters to release.
  for (VnAdapter* a : reportAdapters(m, &got)) a->rel_ref("test");
  ASSERT_NE(got, nullptr);
  EXPECT_STREQ(got->_name.c_str(), "group1");
  EXPECT_STREQ(got->level.c_str(), "rack");
  EXPECT_EQ(got->swap_space, 0) << "the swap space is not part of a complete marking";
  EXPECT_EQ(got->machines.count, 1);
  Element::discard(got);

  gi->set_subnet(string("10.1.2"));
  // Cleared because the old instance is gone; a report without an instance then fails the null
  // check instead of leaving a stale pointer.
  got = nullptr;
  for (VnAdapter* a : reportAdapters(m, &got)) a->rel_ref("test");
  ASSERT_NE(got, nullptr);
  EXPECT_STREQ(got->_name.c_str(), "group1") << "named always";
  EXPECT_STREQ(got->subnet.c_str(), "10.1.2");
  EXPECT_STREQ(got->level.c_str(), "") << "sent before, unchanged since";
  EXPECT_EQ(got->machines.count, 0);
  Element::discard(got);
}

}  // namespace
