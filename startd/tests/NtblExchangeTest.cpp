// The network-table exchange of a parallel step over its node tree, in one
// process: the sequence marks per neighbour, the tables held for a node
// that does not know the step yet and released by its readiness notice,
// the bounds on what is held, the table's wire form with a scale factor,
// the retry budget of a table transaction, and the all-gather of a tree of
// four nodes whose transactions are carried by the test.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "lib/model/Task.h"
#include "lib/net/VnStream.h"
#include "lib/net/datum.h"
#include "startd/core/StartdStep.h"
#include "startd/machine/StartdMachine.h"
#include "startd/start/NetworkTableTransactions.h"

using namespace startd;

namespace {

// The sender hook hands over one reference on `tx` with each record. Whoever takes a record out of
// `sent` must release that reference once; TearDown does it for those still there.
struct Sent {
  StartdStep* from;
  std::string to;
  NetworkTableOutboundTransaction* tx;
};

// Stands in for the network. Nodes are real StartdStep objects, but what they send or report is
// only appended to `sent` and `statuses`, so a test decides if and when a table arrives.
class NtblExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    StartdStep::test_network_machine = &machine;
    // The hooks are static, shared by all nodes of the process, and they capture this fixture.
    // They have to be in place before a step sends or reports anything.
    StartdStep::statusSender = [this](StartdStep& s) { statuses.push_back({s.ntbl_local_name, s.status_state}); };
    StartdStep::ntblSender = [this](StartdStep& s, NetworkTableOutboundTransaction* tx, const std::string& to) {
      sent.push_back({&s, to, tx});
    };
  }
  void TearDown() override {
    // Transactions are released while the steps they were built on still hold the test's
    // reference.
    for (Sent& x : sent) x.tx->rel_ref("test");
    sent.clear();
    for (StartdStep* s : steps) {
      // A test may end with transactions still held, as the one on the bound does with 4096 of
      // them, so these are cleared before the step is let go.
      s->clearPendingTargets();
      s->rel_ref("test");
    }
    // Left set, the machine pointer and the lambdas would point into a destroyed fixture once the
    // next test runs.
    StartdStep::test_network_machine = nullptr;
    StartdStep::statusSender = nullptr;
    StartdStep::ntblSender = nullptr;
  }
  // A node of the step's tree; `kids` are its direct children.
  StartdStep* node(const std::string& name, const std::string& parent, int level,
                   const std::vector<std::string>& kids, int instances = 5) {
    auto* s = new StartdStep(0);
    s->get_ref("test");
    steps.push_back(s);
    s->step_id = "root.9.0";
    s->task_instance_count = instances;
    s->ntbl_local_name = name;
    s->_parent_node = parent;
    s->_level = level;
    s->_children = int(kids.size());
    s->fanout = int(kids.size());
    for (const std::string& k : kids) s->all_children.push_back(k.c_str());
    // Network 7 is also the network id that table() writes, so the step has a usage matching its
    // tables.
    s->network_usages.add(new VnNetworkUsage());
    s->network_usages[0]->instances = 2;
    s->network_usages[0]->network_id = 7;
    // Comes after the parent and the children are set, since the neighbours are taken from them:
    // parent "top" with children c1 and c2 gives top, c1, c2, and a root without children gives
    // none.
    s->initSequenceVectors();
    byName[name] = s;
    return s;
  }
  // A table of this node: `entry` filled among `total`.
  static VnSwitchTable* table(int context_id, int total, std::vector<int> entries) {
    // The caller owns the one reference taken here and has to release it, also after handing the
    // table to a step.
    VnSwitchTable* t = VnSwitchTableGZV::allocGZVSwitchTable();
    t->get_ref("test");
    t->setTotalTasks(total);
    t->step_id = "root.9.0";
    t->network_id = 7;
    t->context_id = context_id;
    for (int e : entries) {
      VnAdapterUsage u;
      // Window and logical id are derived from the entry number, so a misplaced entry shows: entry
      // 1 gets window 11 and id 101, entry 124 gets 134 and 224.
      u.window_id = 10 + e;
      u.logical_id = 100 + e;
      t->setEntry(e, e, u);
    }
    return t;
  }

  StartdMachine machine{"here"};
  std::vector<StartdStep*> steps;
  std::map<std::string, StartdStep*> byName;
  std::vector<Sent> sent;
  std::vector<std::pair<std::string, int>> statuses;
};

TEST_F(NtblExchange, SequenceMarksPerNeighbour) {
  StartdStep* lone = node("lone", "", 0, {});
  EXPECT_EQ(lone->checkAndMarkSequence("x", 0), -1) << "a tree of one node has no neighbours";
  EXPECT_EQ(lone->markSequence("x", 0, true), -1);

  StartdStep* s = node("mid", "top", 1, {"c1", "c2"});
  ASSERT_EQ(s->hierarchy_neighbors, (std::vector<std::string>{"top", "c1", "c2"}));
  // getSequence gives the number to use and moves on, so two calls for one neighbour yield 0 and
  // then 1. These outgoing numbers are separate from the marks of received ones checked below.
  EXPECT_EQ(s->getSequence("top"), 0);
  EXPECT_EQ(s->getSequence("top"), 1);
  EXPECT_EQ(s->getSequence("c2"), 0) << "each neighbour counts on its own";
  EXPECT_EQ(s->getSequence("stranger"), -1);

  // Results of the check: 0 for a new number, which is marked by the same call, 1 for a duplicate,
  // -2 for a sender that is no neighbour, -1 for a node without neighbours.
  EXPECT_EQ(s->checkAndMarkSequence("c1", 3), 0);
  EXPECT_EQ(s->checkAndMarkSequence("c1", 3), 1) << "the same number again is a duplicate";
  EXPECT_EQ(s->checkAndMarkSequence("c2", 3), 0) << "from another neighbour it is new";
  EXPECT_EQ(s->checkAndMarkSequence("stranger", 0), -2);
  EXPECT_LT(s->checkAndMarkSequence("c1", -4), 0) << "a negative number is refused";
  EXPECT_EQ(s->checkAndMarkSequence("c1", 5000), 0) << "past the sized bits the array grows";
  EXPECT_EQ(s->markSequence("c1", 3, false), 1);
  EXPECT_EQ(s->checkAndMarkSequence("c1", 3), 0) << "a cleared number is new again";
  EXPECT_EQ(s->markSequence("stranger", 3, true), -2);
  EXPECT_TRUE(s->isNeighbor("top"));
  EXPECT_FALSE(s->isNeighbor("stranger"));
}

TEST_F(NtblExchange, RefusedTablesAreHeldUntilTheTargetIsReadyThenSentInOrder) {
  StartdStep* s = node("kid", "top", 1, {});
  VnSwitchTable* t = table(0, 4, {1});
  std::vector<NetworkTableOutboundTransaction*> refused;
  // Three transactions share one table and differ only in the sequence number, which is what lets
  // the order of release be checked.
  for (int seq = 0; seq < 3; ++seq) {
    auto* tx = new NetworkTableOutboundTransaction(t, s, seq);
    tx->get_ref("test");
    refused.push_back(tx);
    s->reTryNTBLtx(tx, "top");
  }
  EXPECT_TRUE(sent.empty()) << "nothing goes to a target that does not know the step";
  EXPECT_EQ(s->heldForTarget("top"), 3);
  // The notice sends the held transactions from within this call, through the hook, so `sent` can
  // be checked right after it.
  s->markTargetReady("top");
  ASSERT_EQ(sent.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(sent[size_t(i)].tx->seqno, i) << "in the order they were held, with the same numbers";
    EXPECT_TRUE(sent[size_t(i)].tx->_target_notification_received) << "a further refusal rejects the step";
    EXPECT_EQ(sent[size_t(i)].to, "top");
    EXPECT_NE(sent[size_t(i)].tx, refused[size_t(i)]) << "a copy is sent, the refused one ends";
  }
  EXPECT_EQ(s->heldForTarget("top"), 0);
  // A refusal after the notice is sent again at once.
  s->reTryNTBLtx(refused[0], "top");
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_TRUE(sent.back().tx->_target_notification_received);
  // The refused originals still belong to the test; the copies in `sent` are released by TearDown.
  for (auto* tx : refused) tx->rel_ref("test");
  t->rel_ref("test");
}

TEST_F(NtblExchange, ANoticeBeforeAnyRefusalMakesAnEmptyReadyList) {
  StartdStep* s = node("kid", "top", 1, {});
  // The notice may overtake the refusal. It has to be remembered, or the table refused later would
  // wait for a notice that has already come.
  s->markTargetReady("top");
  EXPECT_EQ(s->heldForTarget("top"), 0);
  VnSwitchTable* t = table(0, 4, {1});
  auto* tx = new NetworkTableOutboundTransaction(t, s, 0);
  tx->get_ref("test");
  s->reTryNTBLtx(tx, "top");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].tx->_target_notification_received);
  tx->rel_ref("test");
  t->rel_ref("test");
}

TEST_F(NtblExchange, WhatIsHeldForATargetIsBoundedAndTheStepRejectedPastIt) {
  StartdStep* s = node("kid", "top", 1, {});
  // Starts from a state other than rejected, so the rejection seen below must come from the
  // retries.
  s->status_state = Status::STATE_PENDING;
  VnSwitchTable* t = table(0, 4, {1});
  auto* tx = new NetworkTableOutboundTransaction(t, s, 0);
  tx->get_ref("test");
  int held = 0;
  // One transaction can be offered again and again because a copy is held each time. The limit of
  // 10000 ends the loop should the step not be rejected, so the test fails instead of hanging.
  while (s->status_state != Status::STATE_REJECTED && held < 10000) {
    s->reTryNTBLtx(tx, "top");
    ++held;
  }
  EXPECT_EQ(s->status_state, Status::STATE_REJECTED);
  EXPECT_EQ(s->heldForTarget("top"), 4096) << "the bound, not one more";
  tx->rel_ref("test");
  t->rel_ref("test");
}

TEST_F(NtblExchange, ScaleFactorThreeSendsThreeCopiesAndTheReceiverKeepsOne) {
  // 125 entries of 8 bytes: 1,000 bytes of entry data.
  std::vector<int> all;
  for (int i = 0; i < 125; ++i) all.push_back(i);
  VnSwitchTable* t = table(4, 125, all);
  ASSERT_EQ(switchTableDataSize(*t), 1000);
  datum wire;
  {
    VnStream out(wire, XDR_ENCODE);
    // The header goes first and the entry data after it; both readers below follow the same order.
    ASSERT_TRUE(encodeSwitchTable(out, *t));
    ASSERT_TRUE(writeSwitchTableData(out, *t, 3));
    ASSERT_TRUE(out.xdrbuf_flush());
  }
  {
    // On the wire: 3,000 bytes of data.
    VnStream in(wire, XDR_DECODE);
    VnSwitchTable* r = VnSwitchTableGZV::allocGZVSwitchTable();
    r->get_ref("test");
    ASSERT_TRUE(decodeSwitchTable(in, *r));
    datum d;
    ASSERT_TRUE(in.route(d, 1 << 20));
    EXPECT_EQ(d.dsize, 3000);
    r->rel_ref("test");
  }
  // A new stream starts again at the beginning of the same bytes, so one encoding serves all the
  // readers.
  VnStream in(wire, XDR_DECODE);
  VnSwitchTable* r = VnSwitchTableGZV::allocGZVSwitchTable();
  r->get_ref("test");
  ASSERT_TRUE(decodeSwitchTable(in, *r));
  ASSERT_TRUE(readSwitchTableData(in, *r, 3));
  EXPECT_EQ(switchTableDataSize(*r), 1000) << "kept: one copy";
  EXPECT_EQ(r->tasksUpdated(), 125);
  EXPECT_EQ(r->context_id, 4);
  // The cast holds only for a table whose task info is this vector, which is why the receiving
  // table comes from allocGZVSwitchTable too.
  auto* info = static_cast<std::vector<ymk_gzv_task_info_t>*>(r->taskInfo());
  auto* want = static_cast<std::vector<ymk_gzv_task_info_t>*>(t->taskInfo());
  for (int i = 0; i < 125; ++i) {
    EXPECT_EQ((*info)[size_t(i)].lid, (*want)[size_t(i)].lid);
    EXPECT_EQ((*info)[size_t(i)].win_id, (*want)[size_t(i)].win_id);
  }
  EXPECT_EQ(r->window_ids[124], 134);
  // A receiver of another factor takes nothing.
  VnStream again(wire, XDR_DECODE);
  VnSwitchTable* other = VnSwitchTableGZV::allocGZVSwitchTable();
  other->get_ref("test");
  ASSERT_TRUE(decodeSwitchTable(again, *other));
  // The header still decodes with the other factor; it is the data that is refused, 3,000 bytes
  // where one copy makes 1,000.
  EXPECT_FALSE(readSwitchTableData(again, *other, 1));
  other->rel_ref("test");
  r->rel_ref("test");
  t->rel_ref("test");
}

TEST_F(NtblExchange, ADecodedTableIsBounded) {
  // Each case breaks one bound: five entries for a total of four, index 4 where 0 to 3 are valid,
  // and a total one past the maximum with no entries, so that the total alone must cause the
  // refusal.
  struct Case {
    const char* name;
    int total, entries, index;
  } cases[] = {
      {"more entries than the table holds", 4, 5, 0},
      {"an entry outside the table", 4, 1, 4},
      {"a table past the largest", kMaxNtblEntries + 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    datum wire;
    {
      VnStream out(wire, XDR_ENCODE);
      string sid("root.9.0"), proto("mpi");
      long long nid = 7;
      int z = 0, total = c.total, n = c.entries;
      // Written by hand in the order the decoder reads. A change of the wire layout has to be
      // repeated here, since a misplaced field could also make decoding fail and the bound would
      // no longer be what is tested.
      ASSERT_TRUE(out.route(sid) && out.route(nid) && out.route(z) && out.route(z) && out.route(z) &&
                  out.route(z) && out.route(proto) && out.route(z) && out.route(z) && out.route(z) &&
                  out.route(z) && out.route(total) && out.route(n));
      for (int k = 0; k < n; ++k) {
        // An entry is nine integers, the index first.
        int row[9] = {c.index, 0, 0, 0, 0, 0, 0, 0, 0};
        for (int& v : row) ASSERT_TRUE(out.route(v));
      }
      ASSERT_TRUE(out.xdrbuf_flush());
    }
    VnStream in(wire, XDR_DECODE);
    VnSwitchTable* r = new VnSwitchTable();
    r->get_ref("test");
    EXPECT_FALSE(decodeSwitchTable(in, *r));
    r->rel_ref("test");
  }
}

TEST_F(NtblExchange, ATableTransactionGetsTenAttemptsThenRejectsItsStep) {
  StartdStep* s = node("kid", "top", 1, {});
  s->status_state = Status::STATE_PENDING;
  VnSwitchTable* t = table(0, 4, {1});
  auto* tx = new NetworkTableOutboundTransaction(t, s, 0);
  tx->get_ref("test");
  // The first attempt is not counted here: reInit(1) to reInit(9) answer RETRY and reInit(10) does
  // not, which leaves `retries` at 9.
  int retries = 0;
  while (tx->reInit(retries + 1) == OutboundTransAction::RETRY && retries < 100) ++retries;
  EXPECT_EQ(retries, 9) << "ten attempts in all";
  EXPECT_EQ(s->status_state, Status::STATE_REJECTED);
  tx->rel_ref("test");
  t->rel_ref("test");
}

// A root with two children, the first with a child of its own; the test
// carries every table transaction to its target as the receiving daemon
// does (the sequence check, then the table into the step).
TEST_F(NtblExchange, FourNodesEachLoadEveryTableOnceAndOnlyThenLetReadyGo) {
  StartdStep* root = node("root", "", 0, {"a", "b"});
  StartdStep* a = node("a", "root", 1, {"g"});
  StartdStep* b = node("b", "root", 1, {});
  StartdStep* g = node("g", "a", 2, {});
  // Five task instances of a batch step: four entries, one per node.
  const std::vector<StartdStep*> order = {root, a, b, g};
  for (size_t i = 0; i < order.size(); ++i)
    for (int ctx = 0; ctx < 2; ++ctx) {
      // Node i fills only entry i of both tables, so "g" starts with entry 3 and must get 0, 1 and
      // 2 through "a".
      VnSwitchTable* t = table(ctx, 4, {int(i)});
      order[i]->_local_network_tables.insertNetworkTable(t);
      t->rel_ref("test");
    }
  for (StartdStep* s : order) {
    // Tells the step to expect two tables. It is set before READY is processed, because READY is
    // held back until the tables are loaded.
    s->_switch_table_count = s->_local_network_tables.size();
    s->status_state = Status::STATE_READY;
    s->processReadyStatus(true);  // the local starter's READY comes first
  }
  EXPECT_TRUE(statuses.empty()) << "READY waits for the tables";
  int delivered = 0, duplicates = 0;
  std::deque<Sent> wire;
  auto pump = [&] {
    // Moves the records and their references to the queue. Without the clear they would be queued
    // again at the next pump and released twice.
    for (Sent& x : sent) wire.push_back(x);
    sent.clear();
  };
  for (StartdStep* s : order) s->processLocalNetworkTables();
  pump();
  bool twice = false;
  while (!wire.empty()) {
    Sent x = wire.front();
    wire.pop_front();
    StartdStep* to = byName.at(x.to);
    const int rc = to->checkAndMarkSequence(x.from->ntbl_local_name, x.tx->seqno);
    if (rc == 0) {
      ++delivered;
      // Taking in a table can make the node send more. Those land in `sent` and are queued by the
      // pump at the end of the pass, so deliveries do not nest.
      to->receiveHierarchicalNTBL(x.from->ntbl_local_name, x.tx->network_table);
    } else if (rc == 1) {
      ++duplicates;
    }
    // The first table from "g" arrives twice (a reply that was lost).
    if (!twice && x.from == g) {
      twice = true;
      // Put at the front, the same transaction is the next one delivered. Its number is already
      // marked, so the check answers 1 and the table is not taken in again; the reference is
      // released after that second pass.
      wire.push_front(x);  // it keeps the reference it came with
    } else {
      x.tx->rel_ref("test");
    }
    pump();
  }
  EXPECT_EQ(duplicates, 1);
  EXPECT_GT(delivered, 0);
  for (StartdStep* s : order) {
    SCOPED_TRACE(s->ntbl_local_name);
    EXPECT_EQ(s->ntbl_loads.load(), 2) << "each of the two tables loaded once";
    EXPECT_TRUE(s->areNetworkTablesLoaded());
    ASSERT_EQ(s->_network_tables.size(), 2);
    // Four filled entries mean that the node's own part and those of the other three were merged
    // into one table.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(s->_network_tables.getSwitchTable(i)->tasksUpdated(), 4);
  }
  // READY went on once per node, after its last load.
  ASSERT_EQ(statuses.size(), 4u);
  for (auto& [who, state] : statuses) EXPECT_EQ(state, Status::STATE_READY) << who;
}

}  // namespace
