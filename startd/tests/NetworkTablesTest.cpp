// A parallel step's network tables on one node, against this machine's
// switch adapters: the shapes the build gives the local tables, the status
// file records they are saved in and restored from (per kind and layout
// version, and records that are cut short or lie about their size), the
// traversal rules of the table operations, the loading of a final table
// without its local table, and the polling of a table's preemption state.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <cstring>

#include "lib/model/Job.h"
#include "lib/model/StatusFile.h"
#include "lib/model/SwitchServices.h"
#include "lib/model/Task.h"
#include "startd/core/StartdStep.h"
#include "startd/machine/StartdMachine.h"
#include "startd/start/StepSwitchTableFunctor.h"
#include "tests/harness/Harness.h"

using namespace startd;

namespace {

// Rows are filled by position: {"sw0", 7, 11, 32, 8} is an adapter named sw0 on network 7, with
// logical id 11, type 32 and eight windows. The type decides which kind of table the tests expect:
// 32 gives VnSwitchTableIB, 1 gives VnSwitchTableGZV, 0 gives VnSwitchTableIP.
struct AdapterSpec {
  std::string name;
  long network_id;
  int logical_id;
  int type;
  int windows;
};

VnSwitchAdapter* switchAdapter(const AdapterSpec& a) {
  auto* sw = new VnSwitchAdapter();
  sw->adapter_name = a.name.c_str();
  sw->network_type = "switch";
  sw->switch_network_id = a.network_id;
  sw->logical_id = a.logical_id;
  sw->adapter_type = a.type;
  sw->window_count = a.windows;
  return sw;
}

VnNetworkUsage* usage(long network_id, int instances, int context_id) {
  auto* u = new VnNetworkUsage();
  u->network_id = network_id;
  u->instances = instances;
  u->context_id = context_id;
  return u;
}

// A node with its adapters, the step's status file and the switch
// services' log in a folder of the test's own.
class NetworkTables : public ::testing::Test {
 protected:
  // The hooks set here are static members of StartdStep, so they outlive the fixture object and
  // TearDown has to clear them. The status hook is an empty function: a step that changes state
  // during a test reports to nobody.
  void SetUp() override {
    SwitchServices::reset();
    SwitchServices::setLog(dir.file("SwitchLog"));
    StartdStep::test_network_machine = &machine;
    StartdStep::statusSender = [](StartdStep&) {};
  }
  void TearDown() override {
    // Steps go first, while the test machine and the status hook are still installed. preemptSleep
    // is cleared for every test although one sets it, because that lambda refers to a local
    // variable of its test body.
    for (StartdStep* s : steps) s->rel_ref("test");
    StartdStep::test_network_machine = nullptr;
    StartdStep::statusSender = nullptr;
    StartdStep::preemptSleep = nullptr;
    SwitchServices::setLog("");
    SwitchServices::reset();
  }
  void adapters(const std::vector<AdapterSpec>& specs) {
    std::vector<VnAdapter*> list;
    for (const AdapterSpec& a : specs) {
      list.push_back(switchAdapter(a));
      // Each adapter is made known to the switch services as well as to the machine. Tests that
      // call this once per case reset the services first, so windows taken in one case do not
      // count in the next.
      SwitchServices::remember(*list.back());
    }
    machine.setAdapters(list);
  }
  // A step of `instances` task instances, the parallel ones of which
  // (`here`, task ids from 0) run on this node.
  StartdStep* step(int instances, int here, int version = -1) {
    auto* s = new StartdStep(0);
    // This reference is the one TearDown gives back through `steps`; a test must not release it
    // itself.
    s->get_ref("test");
    steps.push_back(s);
    s->step_id = "node1.7.0";
    s->job_key = 42;
    // The step's total may exceed what runs here: step(4, 3) has four instances and places three
    // parallel ones, task ids 0 to 2, on this node.
    s->task_instance_count = instances;
    s->oldest_vn_version = version;
    s->status_state = Status::STATE_PENDING;
    auto* node = new Node();
    auto* task = new Task();
    task->_task_type = Task::PARALLEL;
    for (int i = 0; i < here; ++i) {
      auto* ti = new TaskInstance();
      ti->task_id = i;
      task->task_instances.add(ti);
    }
    node->tasks.add(task);
    s->nodes.add(node);
    // Every step has the same step id, so the file name takes its number from the list, which
    // already holds this step: the first gets job_status.1, the second job_status.2.
    s->_status_file = new StatusFile(dir.file("job_status." + std::to_string(steps.size())).c_str());
    s->_status_file->create();
    return s;
  }
  std::string log() const {
    // A log that does not exist yet, or was removed by a test, reads as an empty string, so
    // searches for calls that must not have happened work without a file.
    std::ifstream in(dir.file("SwitchLog"));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The calls of the log without their windows and results.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::istringstream in(log());
    // A line such as "free adapter=sw0 step=node1.7.0 table=(0,0) windows=0,1 rc=0" is cut to
    // "free adapter=sw0 step=node1.7.0 table=(0,0)"; one without " windows=" is kept whole. Lines
    // that start with clearpreempted are dropped, so expected lists do not name them.
    for (std::string line; std::getline(in, line);)
      if (line.rfind("clearpreempted", 0) != 0) out.push_back(line.substr(0, line.find(" windows=")));
    return out;
  }

  harness::TempDir dir;
  StartdMachine machine{"node1"};
  // Plain pointers, each backed by a "test" reference. TearDown releases them before the members
  // above are destroyed.
  std::vector<StartdStep*> steps;
};

// What one built table must look like. `total` is compared with totalTasks() and `entries` with
// tasksUpdated(); they differ for the plain table of version 219, which has a total of 0 and yet
// two entries.
struct TableShape {
  std::string kind;
  uint64_t network_id;
  int context_id, table_id, total, entries;
};

struct BuildCase {
  const char* name;
  bool interactive;
  int instances, here, version;
  std::vector<AdapterSpec> adapters;
  std::vector<std::tuple<long, int, int>> usages;  // network id, instances, context id
  std::vector<TableShape> tables;
  // Last and defaulted, so that a row may leave it out; 0 is a case of its own, in which no table
  // is made.
  int endpoints = 1;  // of every usage
};

// Batch rows expect one entry fewer than the step has instances, times the end points: 4 instances
// with 2 end points give 3 * 2 = 6. Interactive rows count every instance: 4 * 2 = 8. With network
// id 0 there is one table per adapter, not per distinct network: adapters on 7, 3 and 3 give
// tables on 3, 3 and 7.
TEST_F(NetworkTables, BuildGivesEachUsageInstanceAndNetworkATableOfTheStepsShape) {
  const std::vector<AdapterSpec> ib = {{"sw0", 7, 11, 32, 8}};
  const std::vector<BuildCase> cases = {
      {"batch of 4: 3 entries", false, 4, 3, -1, ib, {{7, 1, 0}}, {{"VnSwitchTableIB", 7, 0, 0, 3, 3}}},
      {"interactive of 4: 4 entries", true, 4, 4, -1, ib, {{7, 1, 0}}, {{"VnSwitchTableIB", 7, 0, 0, 4, 4}}},
      {"batch of 4 with 2 end points: 6 entries", false, 4, 3, -1, ib, {{7, 1, 0}},
       {{"VnSwitchTableIB", 7, 0, 0, 6, 6}}, 2},
      {"interactive of 4 with 2 end points: 8 entries", true, 4, 4, -1, ib, {{7, 1, 0}},
       {{"VnSwitchTableIB", 7, 0, 0, 8, 8}}, 2},
      {"no end points: no entry, no table", false, 4, 3, -1, ib, {{7, 1, 0}}, {}, 0},
      {"shared context ids number the tables in creation order",
       false, 3, 2, -1, ib, {{7, 2, 5}, {7, 1, 5}, {7, 1, 6}},
       {{"VnSwitchTableIB", 7, 5, 0, 2, 2}, {"VnSwitchTableIB", 7, 5, 1, 2, 2},
        {"VnSwitchTableIB", 7, 5, 2, 2, 2}, {"VnSwitchTableIB", 7, 6, 0, 2, 2}}},
      {"network id 0: every aggregate adapter's network, lowest first",
       false, 2, 1, -1, {{"swa", 7, 1, 0, 4}, {"swb", 3, 2, 0, 4}, {"swc", 3, 3, 0, 4}}, {{0, 1, 0}},
       {{"VnSwitchTableIP", 3, 0, 0, 1, 1}, {"VnSwitchTableIP", 3, 0, 1, 1, 1}, {"VnSwitchTableIP", 7, 0, 2, 1, 1}}},
      {"a usage of no instances makes no table", false, 3, 2, -1, ib, {{7, 0, 0}}, {}},
      {"oldest version 219: plain tables, not sized", false, 3, 2, 219, ib, {{7, 1, 0}},
       {{"VnSwitchTable", 7, 0, 0, 0, 2}}},
      {"user space on adapter type 1", false, 3, 2, -1, {{"sw0", 7, 11, 1, 8}}, {{7, 1, 0}},
       {{"VnSwitchTableGZV", 7, 0, 0, 2, 2}}},
  };
  for (const BuildCase& c : cases) {
    SCOPED_TRACE(c.name);
    SwitchServices::reset();
    adapters(c.adapters);
    StartdStep* s = step(c.instances, c.here, c.version);
    if (c.interactive) {
      // The job is reached later through the step, since `j` ends with this block.
      auto* j = new Job();
      j->get_ref("test");
      j->job_type = Job::INTERACTIVE;
      s->job(j);
    }
    for (const auto& [nid, inst, ctx] : c.usages) {
      s->network_usages.add(usage(nid, inst, ctx));
      // The end points are set on the usage just added, the last of the list, and before the
      // build, which sizes the tables by them.
      s->network_usages[s->network_usages.size() - 1]->endpoints = c.endpoints;
    }
    s->buildLocalNetworks();
    // Stops the test on a wrong count, because the loop below indexes the built tables by the
    // expected ones.
    ASSERT_EQ(s->_local_network_tables.size(), int(c.tables.size()));
    EXPECT_EQ(s->switchTableCount(), int(c.tables.size()));
    // Tables are compared by position, so the order of creation is part of the expectation.
    for (size_t i = 0; i < c.tables.size(); ++i) {
      VnSwitchTable* t = s->_local_network_tables.getSwitchTable(int(i));
      EXPECT_STREQ(t->type_name(), c.tables[i].kind.c_str()) << i;
      EXPECT_EQ(t->network_id, c.tables[i].network_id) << i;
      EXPECT_EQ(t->context_id, c.tables[i].context_id) << i;
      // Table ids count up within one context id, across usages: two instances and then one on
      // context 5 get 0, 1 and 2, while the first table on context 6 starts again at 0.
      EXPECT_EQ(t->table_id, c.tables[i].table_id) << i;
      EXPECT_EQ(t->totalTasks(), c.tables[i].total) << i;
      EXPECT_EQ(t->tasksUpdated(), c.tables[i].entries) << i;
      EXPECT_EQ(t->job_key, 42);
    }
    int32_t rows = 0;
    if (c.tables.empty()) {
      // Nothing to save: the step is rejected, nothing is written.
      EXPECT_EQ(s->status_state, Status::STATE_REJECTED);
      EXPECT_NE(s->_status_file->restore(StatusFile::NETWORK_TABLES_SIZE, rows), StatusFile::STATUS_FILE_OK);
    } else {
      ASSERT_EQ(s->_status_file->restore(StatusFile::NETWORK_TABLES_SIZE, rows), StatusFile::STATUS_FILE_OK);
      int expected = 0;
      // Each table is saved as one header row plus the larger of its total and its entries. Three
      // entries make 1 + 3 = 4 rows; the unsized plain table makes 1 + max(0, 2) = 3.
      for (const TableShape& t : c.tables) expected += 1 + std::max(t.total, t.entries);
      EXPECT_EQ(rows, expected);
    }
    if (c.interactive) {
      // The test's reference is dropped through the step's pointer, so this has to come before the
      // pointer is cleared.
      s->job()->rel_ref("test");
      s->job(nullptr);
    }
  }
}

// The three steps share one adapter and one log. The two that must be refused before any window is
// asked for come first, because their checks need a log without a single "allocate"; the step that
// does take windows comes last.
TEST_F(NetworkTables, ContextIdWithoutACounterTooManyTablesOrWindowsRunningOutRejectTheStepHoldingNoWindow) {
  adapters({{"sw0", 7, 11, 32, 2}});
  StartdStep* bad = step(3, 2);
  // Context id 1024 is the one without a counter: the step is rejected with no table left in its
  // list.
  bad->network_usages.add(usage(7, 1, 1024));
  bad->buildLocalNetworks();
  EXPECT_EQ(bad->status_state, Status::STATE_REJECTED);
  EXPECT_EQ(bad->_local_network_tables.size(), 0);
  EXPECT_EQ(log().find("allocate"), std::string::npos) << log();
  // More tables than one step may have here.
  StartdStep* many = step(3, 2);
  many->network_usages.add(usage(7, 4097, 0));
  many->buildLocalNetworks();
  EXPECT_EQ(many->status_state, Status::STATE_REJECTED);
  EXPECT_EQ(many->_local_network_tables.size(), 0);
  EXPECT_EQ(log().find("allocate"), std::string::npos) << log();

  // Two usages of two entries each on an adapter of two windows: the
  // second usage finds none left; the first usage's windows go back.
  StartdStep* big = step(3, 2);
  big->network_usages.add(usage(7, 1, 0));
  big->network_usages.add(usage(7, 1, 0));
  big->buildLocalNetworks();
  EXPECT_EQ(big->status_state, Status::STATE_REJECTED);
  EXPECT_EQ(SwitchServices::windowsInUse("sw0"), 0) << log();
  EXPECT_EQ(big->switchTableCount(), 0);
  // Windows 0 and 1 are those of the first usage's table; the line shows they were freed through
  // the adapter and not merely forgotten.
  EXPECT_NE(log().find("free adapter=sw0 step=node1.7.0 table=(0,0) windows=0,1 rc=0"), std::string::npos) << log();
  // The text also occurs inside "unload adapter", so this rules out both calls: a table that was
  // never loaded must not be unloaded either.
  EXPECT_EQ(log().find("load adapter"), std::string::npos) << log();
}

// Tables put straight into a step's local list.
VnSwitchTable* table(VnSwitchTable* t, uint64_t nid, int ctx, int id, const std::vector<int>& lids, bool us = true) {
  t->network_id = nid;
  t->context_id = ctx;
  t->table_id = id;
  t->job_key = 42;
  t->user_space = us;
  t->subsystem = us ? VnSwitchTable::US : VnSwitchTable::IP;
  t->setTotalTasks(int(lids.size()));
  // Entry values follow from the index so that a mix-up shows: entry 0 has window 1 and switch
  // node 100, entry 1 has window 2 and switch node 101. Port, lmc and lpar id are the same for all
  // entries. An empty `lids` gives a table with a total of 0 and no entry.
  for (size_t i = 0; i < lids.size(); ++i) {
    VnAdapterUsage u;
    u.window_id = int(i) + 1;
    u.logical_id = lids[i];
    u.switch_node = 100 + int(i);
    u.port = 2;
    u.lmc = 3;
    u.lpar_id = 9;
    t->setEntry(int(i), int(i) + 10, u);
  }
  return t;
}

void put(StartdStep* s, VnSwitchTable* t) {
  // The reference is held only around the insert; afterwards the table is reached through the
  // step's list.
  t->get_ref("test");
  s->_local_network_tables.insertNetworkTable(t);
  t->rel_ref("test");
  // These tables bypass buildLocalNetworks(), so the step's count is brought in line with its list
  // by hand.
  s->_switch_table_count = s->_local_network_tables.size();
}

TEST_F(NetworkTables, SavedTablesComeBackPerKindAndLayoutAndTheirWindowsAreConsumed) {
  struct Case {
    const char* kind;
    int version;
    int type;  // the adapter's type, which picks the restored kind
    bool windows_kept;
  };
  const std::vector<Case> cases = {{"VnSwitchTable", 219, 32, true},
                                   {"VnSwitchTableIP", 300, 0, false},
                                   {"VnSwitchTableIB", 300, 32, true},
                                   {"VnSwitchTableGZV", 300, 1, true}};
  // Each case saves three tables from one step and restores them into a second step that reads the
  // same file. The layout version and the adapter's type must match the case on both sides, as
  // they pick the restored kind.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    SwitchServices::reset();
    adapters({{"sw0", 7, 11, c.type, 8}});
    // No task instance is placed here: the tables are made by hand, with 3, 2 and 0 entries, all
    // on logical id 11, which is sw0.
    StartdStep* s = step(3, 0, c.version);
    auto make = [&]() -> VnSwitchTable* {
      std::string k = c.kind;
      if (k == "VnSwitchTableIP") return new VnSwitchTableIP();
      if (k == "VnSwitchTableIB") return new VnSwitchTableIB();
      if (k == "VnSwitchTableGZV") return new VnSwitchTableGZV();
      return new VnSwitchTable();
    };
    put(s, table(make(), 7, 0, 0, {11, 11, 11}));
    put(s, table(make(), 7, 0, 1, {11, 11}));
    put(s, table(make(), 7, 0, 2, {}));
    ASSERT_EQ(s->saveLocalNetworkTables(), 1);
    int32_t rows = 0;
    std::string raw;
    ASSERT_EQ(s->_status_file->restore(StatusFile::NETWORK_TABLES_SIZE, rows), StatusFile::STATUS_FILE_OK);
    ASSERT_EQ(s->_status_file->restore(StatusFile::NETWORK_TABLES, raw), StatusFile::STATUS_FILE_OK);
    EXPECT_EQ(rows, 8);  // three headers, 3 + 2 + 0 entries
    // Every row, header or entry, takes 40 bytes, so the record is 8 * 40 = 320 bytes long.
    EXPECT_EQ(raw.size(), 8u * 40u);

    StartdStep* back = step(3, 0, c.version);
    // The second step's own status file object is replaced by one with the first step's file name,
    // so what comes back can only have come from the file.
    delete back->_status_file;
    back->_status_file = new StatusFile(s->_status_file->fileName().c_str());
    back->restoreLocalNetworkTables();
    ASSERT_EQ(back->switchTableCount(), 3);
    for (int i = 0; i < 3; ++i) {
      VnSwitchTable* a = s->_local_network_tables.getSwitchTable(i);
      VnSwitchTable* b = back->_local_network_tables.getSwitchTable(i);
      EXPECT_STREQ(b->type_name(), c.kind);
      EXPECT_EQ(b->isSameTable(*a), 1);
      EXPECT_EQ(b->job_key, 42);
      EXPECT_EQ(b->network_id, 7u);
      EXPECT_EQ(b->task_ids, a->task_ids);
      EXPECT_EQ(b->logical_ids, a->logical_ids);
      // Every array holds one value per entry.
      for (auto* v : {&b->node_numbers, &b->window_ids, &b->port_numbers, &b->lmcs, &b->extra1, &b->extra2})
        EXPECT_EQ(v->size(), a->task_ids.size());
      if (c.windows_kept) {
        EXPECT_EQ(b->window_ids, a->window_ids);
      }
      // Only the plain kind is checked for node, port and lmc in these arrays. For the other kinds
      // just the array sizes are checked here, and two of them are looked at through taskInfo()
      // below.
      if (std::string(c.kind) == "VnSwitchTable") {
        EXPECT_EQ(b->node_numbers, a->node_numbers);
        EXPECT_EQ(b->port_numbers, a->port_numbers);
        EXPECT_EQ(b->lmcs, a->lmcs);
      }
    }
    if (std::string(c.kind) == "VnSwitchTableIB") {
      // The element type behind taskInfo() depends on the table's kind, so the cast is valid only
      // under this check of the kind. Entry 1 was made with switch node 100 + 1 and window 1 + 1.
      auto* info = static_cast<std::vector<ymk_ib_task_info_t>*>(back->_local_network_tables.getSwitchTable(0)->taskInfo());
      EXPECT_EQ((*info)[1].node_number, 101);
      EXPECT_EQ((*info)[1].port_id, 2);
      EXPECT_EQ((*info)[1].lmc, 3);
      EXPECT_EQ((*info)[1].win_id, 2);
    }
    if (std::string(c.kind) == "VnSwitchTableGZV") {
      auto* info = static_cast<std::vector<ymk_gzv_task_info_t>*>(back->_local_network_tables.getSwitchTable(1)->taskInfo());
      EXPECT_EQ((*info)[0].lpar_id, 9u);
    }
    // One consume per table that an adapter serves (the empty one has none).
    EXPECT_EQ(calls(), (std::vector<std::string>{"consume adapter=sw0 step=node1.7.0 table=(0,0)",
                                                 "consume adapter=sw0 step=node1.7.0 table=(0,1)"}));
    // The tables name windows 1, 2, 3 and 1, 2. They overlap, so three distinct windows are in
    // use, not five. The IP kind does not keep its windows and holds none.
    EXPECT_EQ(SwitchServices::windowsInUse("sw0"), c.windows_kept ? 3 : 0);
    // calls() is compared as a whole, so the next case must start without this one's lines.
    std::remove(dir.file("SwitchLog").c_str());
  }
}

TEST_F(NetworkTables, RestoreStopsAtAHeaderThatOverrunsOrARecordOfTheWrongSize) {
  adapters({{"sw0", 7, 11, 32, 8}});
  // Builds a raw record: each row is padded with zeros to ten 32-bit words, the 40 bytes of a
  // saved row, so a case spells out only its leading words.
  auto rowsOf = [](std::vector<std::vector<int32_t>> rows) {
    std::string raw;
    for (auto& r : rows) {
      r.resize(10, 0);
      raw.append(reinterpret_cast<const char*>(r.data()), 40);
    }
    return raw;
  };
  const uint64_t nid = 7;
  int32_t nid_words[2];
  // The 64-bit network id fills two words of the header. Copying its bytes keeps them in the
  // machine's own order, whichever half comes first.
  std::memcpy(nid_words, &nid, sizeof nid);
  // Word 0 is the job key, words 2 and 3 the network id, word 5 the table id and word 9 the number
  // of entry rows that follow.
  auto header = [&](int table_id, int count) {
    return std::vector<int32_t>{42, 0, nid_words[0], nid_words[1], 0, table_id, 0, 1, 0, count};
  };
  struct Case {
    const char* name;
    int32_t rows;
    std::string raw;
    int tables;
  };
  // In the first case four rows are present, but the second header asks for five entries with one
  // row left, so the table before it is kept. The second case claims 3 * 40 = 120 bytes and has
  // 80; the third claims 80 and has 79. A size that does not match yields no table, not even the
  // complete first one.
  const std::vector<Case> cases = {
      {"a good table, then a header naming more entries than are left", 4,
       rowsOf({header(0, 1), {10, 0, 1, 0, 11}, header(1, 5), {11}}), 1},
      {"a record shorter than its rows", 3, rowsOf({header(0, 1), {10, 0, 1, 0, 11}}), 0},
      {"a record that is not whole rows", 2, rowsOf({header(0, 1), {10, 0, 1, 0, 11}}).substr(0, 79), 0},
      {"a negative entry count", 2, rowsOf({header(0, -1), {}}), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartdStep* s = step(3, 0);
    // The row count and the bytes are saved as separate records, which is what lets a case make
    // them disagree.
    s->_status_file->save(StatusFile::NETWORK_TABLES_SIZE, c.rows);
    s->_status_file->save(StatusFile::NETWORK_TABLES, c.raw.data(), uint32_t(c.raw.size()));
    s->restoreLocalNetworkTables();
    EXPECT_EQ(s->switchTableCount(), c.tables);
  }
}

// A switch adapter whose enable, disable and check answers are scripted.
class ScriptedAdapter : public VnSwitchAdapter {
 public:
  std::vector<int> answers;  // taken in order; the last one repeats
  std::vector<std::string>* seen = nullptr;
  int actSwitchTable(VnSwitchTable&, DWQ_ACTION a) override {
    // Noted as name and action number, for example "sw2:5"; in the test below 5 is a disable and 3
    // an enable.
    if (seen) seen->push_back(std::string(adapterName()) + ":" + std::to_string(int(a)));
    int r = answers.empty() ? 0 : answers.front();
    // Only answers that have a successor are used up: {A, B} gives A, B, B and so on. With no
    // answers at all the result is 0.
    if (answers.size() > 1) answers.erase(answers.begin());
    return r;
  }
};

TEST_F(NetworkTables, DisableStopsAtTheFailingAdapterEnableGoesOnPastIt) {
  std::vector<std::string> seen;
  std::vector<VnAdapter*> list;
  std::vector<ScriptedAdapter*> sw;
  for (int i = 1; i <= 3; ++i) {
    auto* a = new ScriptedAdapter();
    a->adapter_name = ("sw" + std::to_string(i)).c_str();
    a->switch_network_id = 7;
    a->logical_id = i;
    a->window_count = 4;
    a->seen = &seen;
    SwitchServices::remember(*a);
    sw.push_back(a);
    list.push_back(a);
  }
  machine.setAdapters(list);
  StartdStep* s = step(3, 0);
  // Three entries on logical ids 1, 2 and 3 bring all three adapters into play for one table.
  put(s, table(new VnSwitchTableIP(), 7, 0, 0, {1, 2, 3}));
  put(s, table(new VnSwitchTableIP(), 9, 0, 1, {1}));  // no adapter on network 9

  sw[1]->answers = {1};
  DisableSWT disable("test: Disable");
  EXPECT_EQ(s->traverseSwitchTables(disable), sw[1]);
  // sw2 answers 1, so it is returned as the failing adapter and sw3 is not asked. The table on
  // network 9 leaves no trace.
  EXPECT_EQ(seen, (std::vector<std::string>{"sw1:5", "sw2:5"}));

  seen.clear();
  sw[1]->answers = {1};
  EnableSWT enable("test: Enable");
  // The same failure does not stop an enable: sw3 is still asked, and the result names no failing
  // adapter.
  EXPECT_EQ(s->traverseSwitchTables(enable), nullptr);
  EXPECT_EQ(seen, (std::vector<std::string>{"sw1:3", "sw2:3", "sw3:3"}));

  // A check for disable fails only on a failed preemption state.
  seen.clear();
  sw[1]->answers = {YMK_JOB_PREEMPTED};
  sw[2]->answers = {YMK_PREEMPT_FAILED};
  CheckForDisableSWT check("test: Check");
  // sw2's answer, already preempted, is passed over; the traversal ends at sw3, whose preemption
  // failed.
  EXPECT_EQ(s->traverseSwitchTables(check), sw[2]);
}

TEST_F(NetworkTables, StopDisablesResumeEnablesAndTheWindowsStayTheSteps) {
  adapters({{"sw0", 7, 11, 0, 4}, {"sw1", 9, 12, 0, 4}});
  StartdStep* s = step(3, 2);
  s->network_usages.add(usage(7, 1, 0));
  s->network_usages.add(usage(9, 1, 0));
  s->buildLocalNetworks();
  ASSERT_EQ(s->switchTableCount(), 2);
  // A copy, to compare with after the stop and the resume.
  const std::vector<int> before = s->_local_network_tables.getSwitchTable(0)->window_ids;
  // Drops the calls made while building, so the lists below start with the first disable.
  std::remove(dir.file("SwitchLog").c_str());

  // Both tables are disabled before either is polled, as the order of the expected calls shows.
  ASSERT_TRUE(s->stopWindows());
  EnableSWT enable("test: Enable");
  EXPECT_EQ(s->traverseSwitchTables(enable), nullptr);
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "disable adapter=sw0 step=node1.7.0 table=(0,0)",
                         "disable adapter=sw1 step=node1.7.0 table=(0,1)",
                         "checkfordisable adapter=sw0 step=node1.7.0 table=(0,0)",
                         "checkfordisable adapter=sw1 step=node1.7.0 table=(0,1)",
                         "enable adapter=sw0 step=node1.7.0 table=(0,0)",
                         "enable adapter=sw1 step=node1.7.0 table=(0,1)",
                     }));
  EXPECT_EQ(s->_local_network_tables.getSwitchTable(0)->window_ids, before);
  // Two entries per table, one window each: neither stopping nor resuming gives a window back.
  EXPECT_EQ(SwitchServices::windowsInUse("sw0"), 2);
  EXPECT_EQ(SwitchServices::windowsInUse("sw1"), 2);

  // The end: unloaded, then freed; the windows go back.
  s->dismantleNetworkTables();
  EXPECT_EQ(SwitchServices::windowsInUse("sw0"), 0);
  EXPECT_EQ(s->switchTableCount(), 0);
  EXPECT_EQ(s->_migration_ntbl_flag, 0);
  std::vector<std::string> c = calls();
  // Six calls from the stop and resume, then two unloads and two frees. The count is asserted
  // because positions 6 and 8 are read next: the first unload and the first free.
  ASSERT_EQ(c.size(), 10u);
  EXPECT_EQ(c[6].substr(0, 6), "unload");
  EXPECT_EQ(c[8].substr(0, 4), "free");
}

TEST_F(NetworkTables, FinalTableWithoutItsLocalTableIsRefusedAndLoadsNothing) {
  adapters({{"sw0", 7, 11, 32, 4}});
  StartdStep* s = step(3, 0);
  put(s, table(new VnSwitchTableIB(), 7, 0, 0, {11}));
  // The table lies on network 7, which sw0 serves, but no local table has context 3 and table id
  // 9. The refusal therefore comes from the missing local table and not from a missing adapter.
  VnSwitchTable* stranger = table(new VnSwitchTableIB(), 7, 3, 9, {11});
  // Held by the test so that the table can still be examined after the call.
  stranger->get_ref("test");
  std::string msg;
  EXPECT_EQ(s->loadSwitchTable(stranger, msg), 10);
  EXPECT_FALSE(msg.empty());
  EXPECT_FALSE(stranger->isLoaded());
  // Matches "unload" too, so neither call may have reached the adapter.
  EXPECT_EQ(log().find("load"), std::string::npos) << log();
  stranger->rel_ref("test");

  // A final table whose network no adapter here serves loads nothing: 0.
  put(s, table(new VnSwitchTableIB(), 5, 0, 1, {11}));
  VnSwitchTable* other = table(new VnSwitchTableIB(), 5, 0, 1, {11});
  other->get_ref("test");
  EXPECT_EQ(s->loadSwitchTable(other, msg), 0);
  EXPECT_FALSE(other->isLoaded());
  other->rel_ref("test");
}

TEST_F(NetworkTables, PreemptStatePollingDoublesItsWaitUpToEightSecondsUntilTheTimeLimit) {
  std::vector<int> slept;
  // Waits are recorded in microseconds and not slept, so the half-minute case runs at once.
  StartdStep::preemptSleep = [&](int usec) { slept.push_back(usec); };
  ScriptedAdapter a;
  // The adapter lives on the stack; this reference, which is not given back, keeps the count from
  // dropping to zero and the object from being deleted.
  a.get_ref("test");
  VnSwitchTable* t = table(new VnSwitchTableIB(), 7, 0, 0, {1});
  t->get_ref("test");
  StartdStep* s = step(3, 0);
  struct Case {
    const char* name;
    std::vector<int> states;
    ymk_cmd_type_t request;
    int result;
    std::vector<int> sleeps;
  };
  // The client time-out is 30 seconds here.
  const std::vector<Case> cases = {
      {"never fits", {YMK_PREEMPT_IN_PROGRESS}, YMK_CMD_PREEMPT_JOB, -2,
       {500000, 1000000, 2000000, 4000000, 8000000, 8000000, 8000000}},
      {"preempted answers a preempt", {YMK_PREEMPT_IN_PROGRESS, YMK_JOB_PREEMPTED}, YMK_CMD_PREEMPT_JOB, 0, {500000}},
      {"preempted does not answer a resume", {YMK_JOB_PREEMPTED, YMK_RESUME_IN_PROGRESS, YMK_JOB_RUNNING},
       YMK_CMD_RESUME_JOB, 0, {500000, 1000000}},
      {"a failed resume", {YMK_RESUME_FAILED}, YMK_CMD_RESUME_JOB, -1, {}},
      {"a failed preemption", {YMK_PREEMPT_FAILED}, YMK_CMD_PREEMPT_JOB, -1, {}},
  };
  // Results are 0 when the state answers the request, -1 when it is a failure and -2 when time
  // runs out. In the first case the waits add up to 23.5 seconds after six polls, still under 30,
  // so a seventh wait follows and brings the sum to 31.5.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    slept.clear();
    a.answers = c.states;
    EXPECT_EQ(s->queryPreemptState(&a, t, c.request), c.result);
    EXPECT_EQ(slept, c.sleeps);
  }
  // A table that is not user space is not asked.
  t->user_space = false;
  std::vector<std::string> seen;
  // The adapter still holds the last case's failure answer, so asking it would show both in `seen`
  // and in the result.
  a.seen = &seen;
  EXPECT_EQ(s->queryPreemptState(&a, t, YMK_CMD_PREEMPT_JOB), 0);
  EXPECT_TRUE(seen.empty());
  t->rel_ref("test");
}

}  // namespace
