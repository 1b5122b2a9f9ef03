// The run-policy merge at reconfiguration: the configuration reader gives
// the node daemon's machine a new run policy and keeps the old one beside
// it; the merge carries the running steps' counts, step lists and drain
// states over, keeps classes removed from the configuration while steps run
// in them, drops the old policy, and the next report carries what changed.
#include <gtest/gtest.h>

#include "lib/config/VnConfig.h"
#include "startd/machine/StartdMachine.h"
#include "startd/tests/FakeManager.h"

using namespace startd;

namespace {

// A cluster file whose one machine takes the classes given ("a a b": two
// starters of class a, one of b).
std::string clusterText(const std::string& host, const std::string& classes, int max_starters = 4) {
  std::string t = "default: type = class\n";
  for (const char* c : {"a", "b", "c", "data_stage"}) t += std::string(c) + ": type = class\n";
  t += host + ": type = machine\n    max_starters = " + std::to_string(max_starters) + "\n";
  if (!classes.empty()) t += "    class = " + classes + "\n";
  return t;
}

// The configuration reader makes the test's machine a StartdMachine, as the
// node daemon's factory does.
struct Node {
  std::string host;
  VnConfig first, second;
  StartdMachine* m = nullptr;
  Machine::AllocFcn saved = Machine::_allocFcn;
  explicit Node(const std::string& h, const std::string& classes) : host(h) {
    Machine::_allocFcn = StartdMachine::createStartdMachine;
    auto err = first.readClusterText(clusterText(host, classes), "first.cfg");
    EXPECT_EQ(err, nullptr) << (err ? err->message() : "");
    m = dynamic_cast<StartdMachine*>(Machine::get_machine(host.c_str()));
  }
  ~Node() { Machine::_allocFcn = saved; }
  // Counts of running steps in a class of the current policy.
  void run(const char* cls, int used, std::vector<const char*> steps = {}) {
    VnRunclass* rc = m->runpolicy->get_runclass(string(cls));
    ASSERT_NE(rc, nullptr) << cls;
    rc->set_used_starters(used);
    for (const char* s : steps) rc->append_step(string(s));
  }
  void reconfigure(const std::string& classes, int max_starters = 4) {
    auto err = second.readClusterText(clusterText(host, classes, max_starters), "second.cfg");
    ASSERT_EQ(err, nullptr) << err->message();
  }
  VnRunclass* cls(const char* name) { return m->runpolicy->get_runclass(string(name)); }
};

TEST(RunpolicyMerge, ReconfigurationKeepsTheOldPolicyUntilTheMerge) {
  Node n("merge-keep.example", "a a b");
  ASSERT_NE(n.m, nullptr);
  VnRunpolicy* old = n.m->runpolicy;
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(old->previous_runpolicy, nullptr);
  n.m->setStartersInUse(2);
  n.run("a", 2, {"s.1.0", "s.2.0"});
  n.reconfigure("a a a b");
  ASSERT_NE(n.m->runpolicy, old) << "a new policy from the new configuration";
  EXPECT_EQ(n.m->runpolicy->previous_runpolicy, old);
  EXPECT_EQ(n.cls("a")->used_starters, 0) << "not merged yet";

  n.m->mergeRunpolicy();
  VnRunpolicy* p = n.m->runpolicy;
  EXPECT_EQ(p->previous_runpolicy, nullptr) << "the old policy is let go";
  EXPECT_EQ(p->starters_in_use, 2);
  EXPECT_EQ(n.cls("a")->max_jobs_per_class, 3);
  EXPECT_EQ(n.cls("a")->used_starters, 2);
  ASSERT_EQ(n.cls("a")->step_list.count, 2);
  EXPECT_STREQ(n.cls("a")->step_list.rep[1].c_str(), "s.2.0");
  EXPECT_EQ(n.cls("a")->flags, 0);
  EXPECT_EQ(n.cls("b")->used_starters, 0);

  // A second merge finds nothing to do.
  n.m->mergeRunpolicy();
  EXPECT_EQ(n.cls("a")->step_list.count, 2);
}

TEST(RunpolicyMerge, DrainPartialDrainAndDefunctClasses) {
  const struct {
    const char* name;
    const char* before;  // classes before
    const char* cls;     // the class with running steps
    int used;
    bool drained;
    const char* after;   // classes after
    int flags;           // of cls after the merge
    int max;             // of cls after the merge; -2: gone
  } cases[] = {
      {"drained class stays drained", "a a", "a", 1, true, "a a a a", VnRunclass::RunclassDrain, 4},
      {"more in use than the new maximum", "a a a", "a", 3, false, "a a", VnRunclass::RunclassDrainPartially, 2},
      {"as many in use as the new maximum", "a a a", "a", 3, false, "a a a", 0, 3},
      {"data staging class", "data_stage data_stage", "data_stage", 2, false, "data_stage",
       VnRunclass::RunclassDrainPartially, 1},
      {"removed with a running step", "a b", "b", 1, false, "a", VnRunclass::RunclassDefunct, 0},
      {"removed while idle", "a b", "b", 0, false, "a", 0, -2},
  };
  int n_case = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node n("merge-case" + std::to_string(n_case++) + ".example", c.before);
    ASSERT_NE(n.m, nullptr);
    n.run(c.cls, c.used, c.used ? std::vector<const char*>{"s.7.0"} : std::vector<const char*>{});
    if (c.drained) n.cls(c.cls)->add_flag(VnRunclass::RunclassDrain);
    n.reconfigure(c.after);
    n.m->mergeRunpolicy();
    VnRunclass* rc = n.cls(c.cls);
    if (c.max == -2) {
      EXPECT_EQ(rc, nullptr);
      continue;
    }
    ASSERT_NE(rc, nullptr);
    EXPECT_EQ(rc->flags, c.flags);
    EXPECT_EQ(rc->max_jobs_per_class, c.max);
    EXPECT_EQ(rc->used_starters, c.used);
    EXPECT_EQ(rc->step_list.count, c.used ? 1 : 0);
    EXPECT_EQ(rc->runpolicy, n.m->runpolicy);
  }
}

TEST(RunpolicyMerge, WithoutAPreviousPolicyNothingChanges) {
  StartdMachine m("merge-none.example");
  m.mergeRunpolicy();
  EXPECT_EQ(m.runpolicy, nullptr);
  m.setMaxStarters(3);
  m.setStartersInUse(1);
  m.resetChangeBits();
  m.mergeRunpolicy();
  EXPECT_EQ(m.runpolicy->starters_in_use, 1);
  EXPECT_FALSE(m.runpolicy->anyChanged());
}

// What the merge changes goes with the next report: the policy's starters in
// use and the classes' own marked values, each class named.
TEST(RunpolicyMerge, TheNextReportCarriesTheMergedValues) {
  Node n("merge-report.example", "a b");
  ASSERT_NE(n.m, nullptr);
  n.m->setStartersInUse(1);
  n.run("b", 1, {"s.3.0"});
  n.reconfigure("a");
  n.m->mergeRunpolicy();
  DecodedReport r;
  datum d;
  {
    VnStream s(d, XDR_ENCODE);
    s.routeFlag(0x4C000014u);
    ASSERT_TRUE(n.m->buildReport(s));
    s.xdrbuf_flush();
  }
  // Decode the machine's run policy as a manager would.
  VnStream in(d, XDR_DECODE);
  int type = -1;
  ASSERT_TRUE(in.route(type));
  ASSERT_EQ(type, VN_MachineType);
  VnRunpolicy* got = nullptr;
  for (int k = 0; k < 200; ++k) {
    int spec = -1;
    ASSERT_TRUE(in.route(spec));
    if (spec == 0) break;
    Element* e = nullptr;
    ASSERT_TRUE(routeElement(in, e));
    if (spec == VN_VarMachineRunpolicy) got = dynamic_cast<VnRunpolicy*>(e);
    else Element::discard(e);
  }
  ASSERT_NE(got, nullptr) << "the merged policy goes with the report";
  EXPECT_EQ(got->starters_in_use, 1);
  VnRunclass* b = got->get_runclass(string("b"));
  ASSERT_NE(b, nullptr) << "the defunct class goes, named";
  EXPECT_EQ(b->flags, VnRunclass::RunclassDefunct);
  EXPECT_EQ(b->max_jobs_per_class, 0);
  ASSERT_EQ(b->step_list.count, 1);
  Element::discard(got);
}

}  // namespace
