// Fair-share data: entries summed by name in a table, the table's stream
// form with its bounds, a step's share of usage, and the table's spool
// writes (through a spool kept in memory).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "lib/model/FairShareData.h"
#include "lib/model/FairShareHashtable.h"
#include "lib/model/Job.h"
#include "lib/model/Step.h"
#include "lib/log/dprintfx.h"
#include "lib/net/VnStream.h"
#include "lib/net/datum.h"

namespace {

FairShareData* entry(const char* name, FairShareData::fs_kind kind, double cpu, int stamp) {
  auto* d = new FairShareData(name, kind, cpu, stamp);
  d->get_ref("test");
  return d;
}

void put(FairShareHashtable& t, FairShareData* d) {
  t.write_lock("test", __func__, __LINE__);
  t.do_insert(d);
  t.release("test", __func__, __LINE__);
  d->rel_ref("test");
}

// key -> "cpu/stamp"
std::map<std::string, std::string> contents(FairShareHashtable& t) {
  std::map<std::string, std::string> out;
  for (FairShareData* d : t.entries("contents")) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f/%d", d->fs_cpu, d->fs_time_stamp);
    out[d->tableKey().c_str()] = buf;
    d->rel_ref("contents");
  }
  return out;
}

// The table's entries through a memory stream into `into`.
bool roundTrip(FairShareHashtable& from, FairShareHashtable& into) {
  datum buf;
  {
    VnStream out(buf, XDR_ENCODE);
    if (!from.route(out) || !out.xdrbuf_flush()) return false;
  }
  VnStream in(buf, XDR_DECODE);
  return into.route(in);
}

TEST(FairShareData, EntriesOfOneNameAreSummedAndCopiedNeverShared) {
  FairShareHashtable daemon("daemon"), step("step");
  put(daemon, entry("alice", FairShareData::FS_USER, 1.5, 100));
  put(step, entry("alice", FairShareData::FS_USER, 2.0, 200));
  put(step, entry("alice", FairShareData::FS_GROUP, 4.0, 50));  // a group of the same name is another entry
  put(step, entry("bob", FairShareData::FS_USER, 0.25, 150));
  daemon.add(&step, "merge");
  std::map<std::string, std::string> want = {
      {"USER:alice", "3.50/200"}, {"GROUP:alice", "4.00/50"}, {"USER:bob", "0.25/150"}};
  EXPECT_EQ(contents(daemon), want);
  // The step's table is unchanged and owns its own entries.
  EXPECT_EQ(contents(step).at("USER:alice"), "2.00/200");
  daemon.add(&step, "merge");
  EXPECT_EQ(contents(daemon).at("USER:bob"), "0.50/150");
  EXPECT_EQ(contents(step).at("USER:bob"), "0.25/150");
  // A table merged into itself is unchanged.
  daemon.add(&daemon, "self");
  EXPECT_EQ(contents(daemon).at("USER:bob"), "0.50/150");

  daemon.write_lock("clear", __func__, __LINE__);
  daemon.do_clear("clear", 0);
  daemon.release("clear", __func__, __LINE__);
  EXPECT_EQ(daemon.count("test"), 0);
  EXPECT_EQ(contents(step).size(), 3u);
}

TEST(FairShareData, TheTableCrossesAStreamWhole) {
  FairShareHashtable from("from"), into("into");
  put(from, entry("alice", FairShareData::FS_USER, 12.75, 1700000000));
  put(from, entry("staff", FairShareData::FS_GROUP, 3, 1700000001));
  ASSERT_TRUE(roundTrip(from, into));
  EXPECT_EQ(contents(into), contents(from));
  // An empty table is a count of 0.
  FairShareHashtable empty("empty"), got("got");
  ASSERT_TRUE(roundTrip(empty, got));
  EXPECT_EQ(got.count("test"), 0);
}

// Encodes `n` as the count followed by `entries` (written as they are).
bool decodeForged(int n, const std::vector<FairShareData*>& entries, FairShareHashtable& into) {
  datum buf;
  {
    VnStream out(buf, XDR_ENCODE);
    if (!out.route(n)) return false;
    for (FairShareData* d : entries)
      if (!Element::route_encode(out, d)) return false;
    if (!out.xdrbuf_flush()) return false;
  }
  VnStream in(buf, XDR_DECODE);
  return into.route(in);
}

TEST(FairShareData, UnusableTablesAreRefused) {
  FairShareData good("alice", FairShareData::FS_USER, 1, 1);
  FairShareData negative("bob", FairShareData::FS_USER, -1, 1);
  FairShareData unnamed("", FairShareData::FS_USER, 1, 1);
  FairShareData kind("carol", FairShareData::FS_USER, 1, 1);
  kind.fs_type = 7;
  FairShareData nan("dave", FairShareData::FS_USER, std::numeric_limits<double>::quiet_NaN(), 1);
  FairShareData newline("eve\nNEGOTIATOR: forged", FairShareData::FS_USER, 1, 1);
  Rusage not_an_entry;
  struct Case {
    const char* what;
    int count;
    std::vector<FairShareData*> entries;
    bool ok;
  } cases[] = {
      {"one good entry", 1, {&good}, true},
      {"negative count", -1, {}, false},
      {"count past the bound", FairShareHashtable::kMaxEntries + 1, {}, false},
      {"fewer entries than counted", 2, {&good}, false},
      {"negative usage", 1, {&negative}, false},
      {"no name", 1, {&unnamed}, false},
      {"unknown kind", 1, {&kind}, false},
      {"usage not a number", 1, {&nan}, false},
      {"control character in the name", 1, {&newline}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FairShareHashtable into("into");
    EXPECT_EQ(decodeForged(c.count, c.entries, into), c.ok);
  }
  // Another object in place of an entry.
  datum buf;
  {
    VnStream out(buf, XDR_ENCODE);
    int one = 1;
    ASSERT_TRUE(out.route(one) && Element::route_encode(out, &not_an_entry) && out.xdrbuf_flush());
  }
  VnStream in(buf, XDR_DECODE);
  FairShareHashtable into("into");
  EXPECT_FALSE(into.route(in));
  EXPECT_EQ(into.count("test"), 0);
}

TEST(FairShareData, AStepsShareIsItsCpuTimeForItsOwnerAndGroup) {
  Job* job = new Job();
  job->get_ref("test");
  auto* cred = new Credential();
  cred->user_name = "alice";
  job->credential(*cred);
  Step* step = new Step();
  step->step_id = "host.1.0";
  auto* vars = new StepVars();
  vars->group = "staff";
  step->setStepVars(vars);
  job->addStep(step);
  step->step_rusage_w().ru_utime_sec = 2;
  step->step_rusage_w().ru_utime_usec = 500000;
  step->step_rusage_w().ru_stime_sec = 1;
  // The machines' records: what a vacated step has used.
  for (const char* host : {"node1", "node2"}) {
    Status* st = new Status();
    st->machine_name = host;
    st->step_rusage.ru_stime_sec = 3;
    st->step_rusage.ru_stime_usec = 250000;
    step->addMachineStatus(*static_cast<VnMachine*>(Machine::add_machine(host)), st);
  }

  FairShareHashtable* done = step->getFairShareData("completeStep", 0);
  ASSERT_NE(done, nullptr);
  auto got = contents(*done);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got.at("USER:alice").substr(0, 5), "3.50/");
  EXPECT_EQ(got.at("GROUP:staff").substr(0, 5), "3.50/");
  delete done;

  FairShareHashtable* vacated = step->getFairShareData("vacateStep", 1);
  ASSERT_NE(vacated, nullptr);
  EXPECT_EQ(contents(*vacated).at("USER:alice").substr(0, 5), "6.50/");
  delete vacated;

  // Without an owner and a group there is nobody to charge.
  vars->group = "";
  cred->user_name = "";
  EXPECT_EQ(step->getFairShareData("completeStep", 0), nullptr);
  job->rel_ref("test");
}

// A spool in memory that can be made to fail.
class MemorySpool : public FairShareSpool {
 public:
  std::map<std::string, std::string> rows;  // key -> "cpu"
  bool fail = false;
  int writes = 0;
  int storeFairShare(const std::vector<FairShareData*>& entries, const std::vector<std::string>& removed,
                     bool replace_all) override {
    if (fail) return -1;
    ++writes;
    if (replace_all) rows.clear();
    for (const auto& k : removed) rows.erase(k);
    for (FairShareData* d : entries) rows[d->tableKey().c_str()] = std::to_string(d->fs_cpu).substr(0, 4);
    return 0;
  }
  int readFairShare(const std::function<int(FairShareData*)>& fn) override {
    if (fail) return -1;
    int n = 0;
    for (const auto& [k, cpu] : rows) {
      auto colon = k.find(':');
      auto* d = entry(k.substr(colon + 1).c_str(),
                      k.substr(0, colon) == "GROUP" ? FairShareData::FS_GROUP : FairShareData::FS_USER,
                      std::atof(cpu.c_str()), 1);
      fn(d);
      ++n;
    }
    return n;
  }
};

TEST(FairShareData, TheSpoolFollowsTheTable) {
  MemorySpool spool;
  FairShareHashtable t("daemon");
  FairShareHashtable step("step");
  put(step, entry("alice", FairShareData::FS_USER, 2, 1));
  // Without a spool nothing is written and nothing fails.
  EXPECT_EQ(t.addAndUpdate(&step, "add"), 0);
  EXPECT_EQ(t.readFairShareQueue(), -1);
  t.setSpoolLocation([&]() -> FairShareSpool* { return &spool; });
  // Only the changed entries are written.
  EXPECT_EQ(t.addAndUpdate(&step, "add"), 0);
  EXPECT_EQ(spool.rows, (std::map<std::string, std::string>{{"USER:alice", "4.00"}}));
  // A failed write leaves the table as it is; update_all brings the spool
  // back to the table, with entries it had missed.
  spool.fail = true;
  FairShareHashtable bob("bob");
  put(bob, entry("bob", FairShareData::FS_USER, 1, 1));
  EXPECT_EQ(t.addAndUpdate(&bob, "add"), -1);
  EXPECT_EQ(t.count("test"), 2);
  spool.fail = false;
  spool.rows["USER:gone"] = "9.00";
  EXPECT_EQ(t.update_all("reconfig", 0), 0);
  EXPECT_EQ(spool.rows, (std::map<std::string, std::string>{{"USER:alice", "4.00"}, {"USER:bob", "1.00"}}));
  // A name the table no longer has leaves the spool when it is updated.
  t.write_lock("clear", __func__, __LINE__);
  t.do_clear("clear", 0);
  t.release("clear", __func__, __LINE__);
  EXPECT_EQ(t.update({"USER:alice"}, "clear"), 0);
  EXPECT_EQ(spool.rows, (std::map<std::string, std::string>{{"USER:bob", "1.00"}}));
  // The spool read back adds to the table.
  FairShareHashtable again("again");
  again.setSpoolLocation([&]() -> FairShareSpool* { return &spool; });
  EXPECT_EQ(again.readFairShareQueue(), 0);
  EXPECT_EQ(contents(again).at("USER:bob").substr(0, 5), "1.00/");
  spool.fail = true;
  EXPECT_EQ(again.readFairShareQueue(), -1);
}

}  // namespace
