// The recipients of a manager name's spread over cluster layouts, the
// version choice between forwarding and direct notices, the retry of a
// notice and the rotation of the public submission hosts.
#include <gtest/gtest.h>

#include "master/ManagerSpread.h"

namespace master {
namespace {

using Names = std::vector<std::string>;

// cm1, cm2 central managers; rs the resource manager; regions r1 (rm1, n1)
// and r2 (rm2, n2).
SpreadLayout twoRegions() {
  SpreadLayout l;
  l.machines = {{"cm1", "r1"}, {"cm2", "r2"}, {"rs", "r1"}, {"rm1", "r1"},
                {"n1", "r1"},  {"rm2", "r2"}, {"n2", "r2"}};
  l.cm_list = {"cm1", "cm2"};
  l.resd_list = {"rs"};
  l.regions = {{"r1", {"rm1"}}, {"r2", {"rm2"}}};
  return l;
}

SpreadLayout noRegions() {
  SpreadLayout l;
  l.machines = {{"cm1", ""}, {"cm2", ""}, {"rs", ""}, {"n1", ""}, {"n2", ""}};
  l.cm_list = {"cm1", "cm2"};
  l.resd_list = {"rs"};
  return l;
}

TEST(ManagerSpread, CentralManagerSpreadByLayout) {
  struct Case {
    const char* what;
    SpreadLayout layout;
    std::string local;
    int my_index;
    Names resd, later, exclude, direct_when_old;
  };
  SpreadLayout only = noRegions();
  only.resd_list = {"cm1"};
  const Case cases[] = {
      // The primary: the alternate after it is told, the resource manager
      // asked for its version; an old one makes the primary tell the rest.
      {"primary", twoRegions(), "cm1", 0, {"rs"}, {"cm2"}, {"cm1"}, {"rm1", "n1", "rm2", "n2"}},
      // The alternate that took over: nobody after it.
      {"alternate", twoRegions(), "cm2", 1, {"rs"}, {}, {"cm1", "cm2"}, {"rm1", "n1", "rm2", "n2"}},
      // The central manager's machine is the only resource manager machine.
      {"only resource manager", only, "cm1", 0, {}, {"cm2"}, {"cm1"}, {"rs", "n1", "n2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SpreadLayout l = c.layout;
    l.local = c.local;
    l.my_cm_index = c.my_index;
    CMSpreadPlan p = planCMSpread(l);
    EXPECT_EQ(p.resd_machines, c.resd);
    EXPECT_EQ(p.later_cms, c.later);
    EXPECT_EQ(p.exclude, c.exclude);
    NameSet all = unite(unite(p.exclude, p.resd_machines), p.later_cms);
    EXPECT_EQ(directRecipients(l, all, ""), c.direct_when_old);
  }
}

TEST(ManagerSpread, ForwardingFromTheResourceManagerAndTheRegionManagers) {
  SpreadLayout l = twoRegions();
  const NameSet managers = unite(resdMachines(l), cmMachines(l));
  // Without regions the resource manager's master tells every machine but
  // the managers' ones.
  SpreadLayout flat = noRegions();
  EXPECT_EQ(directRecipients(flat, unite(resdMachines(flat), cmMachines(flat)), ""), (Names{"n1", "n2"}));
  // With regions each region's managers are asked, and a region manager's
  // master tells its region but the managers.
  RegionPlan r1 = planRegion(l, "r1", managers);
  EXPECT_EQ(r1.ask, (Names{"rm1"}));
  EXPECT_EQ(directRecipients(l, unite(managers, r1.managers), "r1"), (Names{"n1"}));
  EXPECT_EQ(directRecipients(l, unite(managers, planRegion(l, "r2", managers).managers), "r2"), (Names{"n2"}));
  // A region whose managers are all manager machines: nobody to ask.
  l.regions[1].managers = {"cm2", "rs"};
  EXPECT_TRUE(planRegion(l, "r2", managers).ask.empty());
  EXPECT_TRUE(planRegion(l, "no such region", managers).ask.empty());
}

TEST(ManagerSpread, ResourceManagerSpread) {
  SpreadLayout l = noRegions();
  l.resd_list = {"rs", "n1"};
  l.local = "rs";
  l.my_resd_index = 0;
  RESDSpreadPlan p = planRESDSpread(l);
  EXPECT_EQ(p.later_resds, (Names{"n1"}));
  EXPECT_EQ(p.exclude, (Names{"rs"}));
  // Without regions: every machine but the candidates; the central
  // managers are told too.
  EXPECT_EQ(directRecipients(l, unite(p.exclude, p.later_resds), ""), (Names{"cm1", "cm2", "n2"}));
  l.local = "n1";
  l.my_resd_index = 1;
  p = planRESDSpread(l);
  EXPECT_TRUE(p.later_resds.empty());
  EXPECT_EQ(p.exclude, (Names{"n1", "rs"}));
}

TEST(ManagerSpread, VersionsChooseForwardingOrDirectNotices) {
  struct Case {
    int oldest;
    bool forwards;
  } const cases[] = {{-1, true}, {219, false}, {220, true}, {231, true}, {0, false}};
  for (const Case& c : cases) EXPECT_EQ(forwards(c.oldest), c.forwards) << c.oldest;
  EXPECT_EQ(lowerVersion(-1, 231), 231);
  EXPECT_EQ(lowerVersion(231, 219), 219);
  EXPECT_EQ(lowerVersion(219, 231), 219);
  EXPECT_EQ(lowerVersion(219, -1), 219);
}

TEST(ManagerSpread, ANoticeIsRetriedOnceAndNeverDuringShutdown) {
  int left = 1;
  EXPECT_TRUE(retryNotice(left, false));
  EXPECT_FALSE(retryNotice(left, false));
  left = 1;
  EXPECT_FALSE(retryNotice(left, true));
  EXPECT_EQ(left, 1);
}

TEST(ManagerSpread, PublicHostsRotate) {
  auto names = [](const std::vector<int>& at, const Names& hosts) {
    Names out;
    for (int i : at) out.push_back(hosts[size_t(i)]);
    return out;
  };
  const Names xyz = {"X", "Y", "Z"};
  int cursor = -1;
  EXPECT_EQ(names(rotatePublic({true, true, true}, cursor), xyz), (Names{"X", "Y", "Z"}));
  EXPECT_EQ(names(rotatePublic({true, true, true}, cursor), xyz), (Names{"Y", "Z", "X"}));
  EXPECT_EQ(names(rotatePublic({true, true, true}, cursor), xyz), (Names{"Z", "X", "Y"}));
  EXPECT_EQ(names(rotatePublic({true, true, true}, cursor), xyz), (Names{"X", "Y", "Z"}));
  // Public hosts at positions 1 and 3 of four: 1, 3, 1, 3.
  cursor = -1;
  std::vector<int> firsts;
  for (int k = 0; k < 4; ++k) firsts.push_back(rotatePublic({false, true, false, true}, cursor).front());
  EXPECT_EQ(firsts, (std::vector<int>{1, 3, 1, 3}));
  // No public host: nothing, and the cursor starts over.
  EXPECT_TRUE(rotatePublic({false, false}, cursor).empty());
  EXPECT_EQ(cursor, -1);
  EXPECT_TRUE(rotatePublic({}, cursor).empty());
  // A shorter list: the search starts again at the first host.
  cursor = 2;
  EXPECT_EQ(rotatePublic({true, true}, cursor), (std::vector<int>{0, 1}));
}

TEST(ManagerSpread, ScheddHostPeriodDoublesUpToTenMinutes) {
  std::vector<int> seen;
  int ms = 5000;
  for (int k = 0; k < 8; ++k) seen.push_back(ms = nextScheddHostPeriod(ms));
  EXPECT_EQ(seen, (std::vector<int>{10000, 20000, 40000, 80000, 160000, 320000, 600000, 600000}));
}

}  // namespace
}  // namespace master
