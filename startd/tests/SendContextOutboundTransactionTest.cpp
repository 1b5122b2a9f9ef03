// The machine report (20) over a real machine queue to a fake resource
// manager on loopback: the first report carries every marked attribute, the
// next only what changed; route words per destination; a report given up
// marks its attributes again.
#include "startd/machine/SendContextOutboundTransaction.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "lib/trans/MachineQueue.h"
#include "startd/tests/FakeManager.h"
#include "startd/tests/MetricsFixture.h"

using namespace startd;

namespace {

struct ReportMachine {
  KernelTree tree;
  MemoryInfo mem;
  StartdMachine m{"localhost"};
  ReportMachine() {
    tree.machine(1, 4, 2);
    tree.write("/proc/meminfo", "MemTotal: 16384000 kB\nMemFree: 8000512 kB\nSwapFree: 1024 kB\n");
    tree.write("/proc/vmstat", "pswpin 1\npswpout 2\n");
    tree.write("/proc/loadavg", "0.50 0.40 0.30 1/100 1\n");
    tree.write("/var/run/utmp", "");
    m.memory = &mem;
    m.pcore_manager.setCPUType(1);
    m.setMaxStarters(1);
    m.reset();
    m.initState();
    m.setChangeBits();
    m.evaluateLoad();
    m.memoryRealVirtual();
    m.evaluateConfig();
  }
};

TEST(SendContextOutboundTransaction, RouteWordsPerDestination) {
  ReportMachine r;
  const struct {
    int to_whom;
    unsigned word;
  } cases[] = {{0, 0x43000014u}, {1, 0x4C000014u}, {2, 0x4B000014u}};
  for (const auto& c : cases) {
    auto* t = new SendContextOutboundTransaction(c.to_whom, r.m);
    t->get_ref("test");
    EXPECT_EQ(t->routeFlag(), c.word);
    EXPECT_TRUE(t->built());
    EXPECT_EQ(t->buf_stream.routeFlag(), 0u) << "cleared once the buffer is complete";
    t->rel_ref("test");
  }
}

TEST(SendContextOutboundTransaction, FirstReportWholeThenOnlyChanges) {
  FakeManager rm;
  ASSERT_GT(rm.port(), 0);
  ReportMachine r;
  MachineQueue* q = new MachineQueue("127.0.0.1", rm.port(), SockStream);
  q->get_ref("test");

  ASSERT_EQ(q->enqueue(new SendContextOutboundTransaction(1, r.m)), 1);
  ASSERT_TRUE(rm.waitReports(1));
  DecodedReport first = rm.reports()[0];
  EXPECT_EQ(first.type, VN_MachineType);
  ASSERT_FALSE(first.values.empty());
  EXPECT_EQ(first.values[0].first, VN_VarStartdState);
  EXPECT_EQ(first.values[0].second, "Idle");
  ASSERT_NE(first.find(VN_VarCpus), nullptr);
  EXPECT_EQ(*first.find(VN_VarCpus), "8");
  ASSERT_NE(first.find(VN_VarRealMemory), nullptr);
  EXPECT_EQ(*first.find(VN_VarRealMemory), "16000");
  EXPECT_NE(first.find(VN_VarLoadAverage), nullptr);
  EXPECT_GE(first.values.size(), 30u);

  // Nothing changed: the state alone (clock-driven values aside).
  r.m.evaluateConfig();
  ASSERT_EQ(q->enqueue(new SendContextOutboundTransaction(1, r.m)), 1);
  ASSERT_TRUE(rm.waitReports(2));
  EXPECT_EQ(rm.reports()[1].specs(), std::vector<int>{VN_VarStartdState});

  // One processor goes off line.
  r.tree.write("/sys/devices/system/cpu/cpu6/online", "0\n");
  r.m.evaluateConfig();
  ASSERT_EQ(q->enqueue(new SendContextOutboundTransaction(1, r.m)), 1);
  ASSERT_TRUE(rm.waitReports(3));
  DecodedReport third = rm.reports()[2];
  ASSERT_NE(third.find(VN_VarCpus), nullptr);
  EXPECT_EQ(*third.find(VN_VarCpus), "7");
  EXPECT_EQ(third.find(VN_VarRealMemory), nullptr);
  for (int c : rm.commands()) EXPECT_EQ(c, 20);
  q->drain(5000);
  q->rel_ref("test");
}

// A machine with two adapters in a machine group: the first report after a
// complete marking carries the group instance, then the refresh flag and the
// whole adapter list; the next ones only what changed, without adapters
// unless they changed.
TEST(SendContextOutboundTransaction, FirstReportCarriesTheAdapterListThenOnlyChanges) {
  FakeManager rm;
  ASSERT_GT(rm.port(), 0);
  ReportMachine r;
  std::vector<VnAdapter*> ads;
  for (const char* n : {"eth0", "ib0"}) {
    auto* a = new VnAdapter();
    a->adapter_name = n;
    a->interface_address = "127.0.0.1";
    ads.push_back(a);
  }
  r.m.setAdapters(ads);
  auto* gi = new VnMachineGroupInstance();
  gi->_name = "group1";
  gi->add_machine("localhost");
  r.m.set_machine_group_instance(gi);
  r.m.setChangeBits();
  r.m.set_refresh_adapter_list(1);
  MachineQueue* q = new MachineQueue("127.0.0.1", rm.port(), SockStream);
  q->get_ref("test");

  ASSERT_EQ(q->enqueue(new SendContextOutboundTransaction(1, r.m)), 1);
  ASSERT_TRUE(rm.waitReports(1));
  DecodedReport first = rm.reports()[0];
  EXPECT_EQ(first.group_type, VN_MachineGroupInstanceType);
  EXPECT_EQ(first.group_name, "group1");
  EXPECT_EQ(first.adapters, (std::vector<std::string>{"eth0", "ib0"}));
  auto s = first.specs();
  auto at = std::find(s.begin(), s.end(), VN_VarAdapterList);
  ASSERT_NE(at, s.end());
  ASSERT_NE(at, s.begin());
  EXPECT_EQ(*(at - 1), VN_VarRefreshAdapterList) << "the refresh flag goes just before the list";
  EXPECT_EQ(*first.find(VN_VarRefreshAdapterList), "1");

  // Nothing changed: the state and the cleared refresh flag, no adapters.
  r.m.evaluateConfig();
  ASSERT_EQ(q->enqueue(new SendContextOutboundTransaction(1, r.m)), 1);
  ASSERT_TRUE(rm.waitReports(2));
  DecodedReport second = rm.reports()[1];
  EXPECT_EQ(second.specs(), (std::vector<int>{VN_VarStartdState, VN_VarRefreshAdapterList}));
  EXPECT_EQ(*second.find(VN_VarRefreshAdapterList), "0");
  EXPECT_TRUE(second.adapters.empty());
  EXPECT_EQ(second.group_name, "group1");

  // The adapters changed (their windows): the list goes again, without the
  // refresh flag.
  r.m.setChangebit(VN_VarAdapterList);
  ASSERT_EQ(q->enqueue(new SendContextOutboundTransaction(1, r.m)), 1);
  ASSERT_TRUE(rm.waitReports(3));
  DecodedReport third = rm.reports()[2];
  EXPECT_EQ(third.specs(), (std::vector<int>{VN_VarStartdState, VN_VarAdapterList}));
  EXPECT_EQ(third.adapters, (std::vector<std::string>{"eth0", "ib0"}));
  q->drain(5000);
  q->rel_ref("test");
}

TEST(SendContextOutboundTransaction, ReportGivenUpMarksItsAttributesAgain) {
  // A port where nobody listens.
  int port;
  {
    std::string error;
    VnSocket* s = VnSocket::listenTcp("127.0.0.1", 0, error);
    ASSERT_NE(s, nullptr);
    port = s->localPort();
    delete s;
  }
  MachineQueue::setRetryDelays(5, 20);
  ReportMachine r;
  auto carried_before = r.m.changedSpecs();
  MachineQueue* q = new MachineQueue("127.0.0.1", port, SockStream);
  q->get_ref("test");
  auto* t = new SendContextOutboundTransaction(1, r.m);
  EXPECT_TRUE(r.m.changedSpecs().empty()) << "bits are cleared when the buffer is complete";
  ASSERT_EQ(q->enqueue(t), 1);
  ASSERT_EQ(q->drain(20000), 1);
  for (int spec : carried_before) EXPECT_TRUE(r.m.isChanged(spec)) << machineSpecName(spec);
  q->rel_ref("test");
}

}  // namespace
