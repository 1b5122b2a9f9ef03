// A step's network table list: the same table is stored once, the list's
// references, the loaded test over the list, copying, merging partial
// tables into a fresh table of their kind, and index bounds.
#include <gtest/gtest.h>

#include "lib/model/VnSwitchTable.h"

namespace {

VnSwitchTable* made(VnSwitchTable* t, int ctx, int id, int total) {
  t->context_id = ctx;
  t->table_id = id;
  t->network_id = 7;
  t->setTotalTasks(total);
  t->get_ref("test");
  return t;
}

TEST(VnSwitchTableList, StoresATableOnceAndHoldsOneReferenceOnEach) {
  VnSwitchTable* a = made(new VnSwitchTableIB(), 1, 0, 2);
  VnSwitchTable* same = made(new VnSwitchTableIB(), 1, 0, 2);
  VnSwitchTable* b = made(new VnSwitchTableIP(), 1, 1, 2);
  {
    VnSwitchTableList list;
    EXPECT_TRUE(list.allTablesLoaded());
    EXPECT_FALSE(list.insertNetworkTable(nullptr));
    EXPECT_TRUE(list.insertNetworkTable(a));
    EXPECT_FALSE(list.insertNetworkTable(same));
    EXPECT_EQ(same->refCount(), 1);
    EXPECT_TRUE(list.insertNetworkTable(b));
    EXPECT_EQ(list.size(), 2);
    EXPECT_EQ(a->refCount(), 2);
    EXPECT_EQ(list.getSwitchTable(-1), nullptr);
    EXPECT_EQ(list.getSwitchTable(2), nullptr);
    EXPECT_EQ(list.getSwitchTable(1), b);

    // One table not loaded makes the list not loaded; marking goes by
    // identity, not by object.
    a->isLoaded(true);
    EXPECT_FALSE(list.areAllTablesLoaded());
    VnSwitchTable* final_b = made(new VnSwitchTableIP(), 1, 1, 2);
    list.markLoaded(final_b);
    EXPECT_TRUE(list.areAllTablesLoaded());
    final_b->rel_ref("test");

    {
      VnSwitchTableList copy(list);
      EXPECT_EQ(copy.size(), 2);
      EXPECT_EQ(a->refCount(), 3);
      std::vector<VnSwitchTable*> got;
      copy.getNetworkTables(got);
      EXPECT_EQ(got.size(), 2u);
      EXPECT_EQ(a->refCount(), 4);
      for (VnSwitchTable* t : got) t->rel_ref("test");
    }
    EXPECT_EQ(a->refCount(), 2);
    list.clearNetworkTableList();
    EXPECT_EQ(list.size(), 0);
    EXPECT_EQ(a->refCount(), 1);
  }
  for (VnSwitchTable* t : {a, same, b}) t->rel_ref("test");
}

TEST(VnSwitchTableList, PartialTablesMergeIntoOneTableOfTheirKind) {
  VnSwitchTableList list;
  VnSwitchTable* mine = made(new VnSwitchTableIB(), 2, 0, 4);
  VnSwitchTable* theirs = made(new VnSwitchTableIB(), 2, 0, 4);
  VnAdapterUsage u;
  u.window_id = 3;
  u.logical_id = 11;
  mine->setEntry(0, 0, u);
  mine->setEntry(1, 1, u);
  u.logical_id = 12;
  theirs->setEntry(2, 2, u);
  theirs->setEntry(1, 1, u);  // an entry already filled counts once

  int filled = 0;
  VnSwitchTable* merged = list.addNetworkTable(mine, 4, filled);
  ASSERT_NE(merged, nullptr);
  EXPECT_NE(merged, mine);
  EXPECT_STREQ(merged->type_name(), "VnSwitchTableIB");
  EXPECT_EQ(filled, 2);
  merged->rel_ref("test");
  merged = list.addNetworkTable(theirs, 4, filled);
  EXPECT_EQ(filled, 3);
  EXPECT_EQ(list.size(), 1);
  EXPECT_TRUE(merged->hasLogicalId(12));
  EXPECT_EQ(merged->totalTasks(), 4);
  merged->rel_ref("test");

  // Merging by node counts each contributing node once.
  int nodes = 0;
  std::string n1 = "node1", n2 = "node2";
  VnSwitchTableList by_node;
  by_node.addNetworkTable(mine, n1, &nodes)->rel_ref("test");
  by_node.addNetworkTable(theirs, n2, &nodes)->rel_ref("test");
  by_node.addNetworkTable(theirs, n2, &nodes)->rel_ref("test");
  EXPECT_EQ(nodes, 2);
  mine->rel_ref("test");
  theirs->rel_ref("test");
}

}  // namespace

#include "lib/model/ModelFactories.h"
#include "lib/model/VnNetworkUsage.h"
#include "lib/net/VnStream.h"
#include "lib/net/datum.h"

namespace {

// A step's network usage from a peer: its values come back; a protocol
// that is not one printable word, an instance count past 65535 or end
// points outside 1 to 65535 fail the decoding.
TEST(VnNetworkUsage, RoutesItsValuesAndRefusesWhatItCannotHold) {
  register_job_factories();
  struct Case {
    const char* protocol;
    int instances;
    bool ok;
    int endpoints = 1;
  };
  for (const Case& c : {Case{"MPI", 3, true}, Case{"a\x1b[2Jb", 1, false}, Case{"two words", 1, false},
                        Case{"MPI", 65536, false}, Case{"MPI", 1, true, 65535}, Case{"MPI", 1, false, 0},
                        Case{"MPI", 1, false, 65536}, Case{"MPI", 1, false, -2}}) {
    SCOPED_TRACE(c.protocol);
    VnNetworkUsage u;
    u.protocol = c.protocol;
    u.network_id = 7;
    u.instances = c.instances;
    u.endpoints = c.endpoints;
    u.context_id = 5;
    datum buf;
    {
      VnStream out(buf, XDR_ENCODE);
      ASSERT_TRUE(routeElement(out, static_cast<Element*>(&u)));
      out.xdrbuf_flush();
    }
    datum back(buf.dptr, buf.dsize);
    VnStream in(back, XDR_DECODE);
    Element* e = nullptr;
    EXPECT_EQ(routeElement(in, e) != 0, c.ok);
    auto* got = dynamic_cast<VnNetworkUsage*>(e);
    if (c.ok) {
      ASSERT_NE(got, nullptr);
      EXPECT_TRUE(u.fieldsEqual(*got));
    }
    if (e) Element::discard(e);
  }
}

}  // namespace
