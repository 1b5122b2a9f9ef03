// Fair-share data through the real daemons: steps of two users complete
// while the stand-in central manager has fair share on; each step's usage
// reaches the manager (153) after it is in the spool's fair-share queue; a
// daemon killed with SIGKILL has the same table after its restart; the
// manager's clear order (155) empties it, on disk too, and the next full
// table says so.  Reconfiguration (SIGHUP) and shutdown write the whole
// table through the queue; a restore order replaces it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <map>
#include <string>
#include <vector>

#include "lib/model/FairShareData.h"
#include "lib/model/FairShareHashtable.h"
#include "lib/net/VnStream.h"
#include "lib/net/datum.h"
#include "lib/store/ReservationQueue.h"
#include "schedd/tests/DispatchCluster.h"
#include "schedd/tests/ScheddTestCluster.h"
#include "tests/harness/Harness.h"

using namespace schedd;

using harness::countLines;
using harness::fileContains;
using harness::waitFor;
using testutil::DispatchCluster;
using testutil::kNodes;
using testutil::ScheddTestCluster;

namespace {

using S = Status;
const char* kTable = "globalScheddFairShareHashtable";

// key -> CPU seconds of the entries in the daemon's fair-share queue (read
// beside the running daemon), or {"unreadable": -1}.
std::map<std::string, double> spooled(const std::string& spool) {
  FairShareQueue q(spool, O_RDWR, 0660, nullptr);
  std::map<std::string, double> out;
  int n = q.readFairShare([&](FairShareData* d) {
    out[d->tableKey().c_str()] = d->fs_cpu;
    d->rel_ref("spooled");
    return 0;
  });
  if (n < 0) return {{"unreadable", -1}};
  return out;
}

bool setSpool(const std::string& spool, const std::vector<FairShareData*>& entries) {
  FairShareQueue q(spool, O_RDWR | O_CREAT, 0660, nullptr);
  return q.storeFairShare(entries, {}, true) == 0;
}

std::string fullTable(int entries) {
  return std::string("Fair-share data (153) from ") + "%HOST%" + ": table " + kTable + ", " +
         std::to_string(entries) + " entries.";
}

TEST(FairShareEndToEnd, UsageOfTwoUsersReachesTheManagerSurvivesKill9AndIsCleared) {
  DispatchCluster c({"SCHEDD_INTERVAL=1", "SCHEDD_DEBUG=D_FAIRSHARE D_DAEMON"});
  const int dispatch = 1700000000;
  ASSERT_TRUE(c.storeRunningStep({kNodes[0]}, dispatch, false, "nobody", 1, Step::ACCTING_ON));
  ASSERT_TRUE(c.storeRunningStep({kNodes[1]}, dispatch, false, "daemon", 2, Step::ACCTING_ON));
  ASSERT_TRUE(c.startNodes("103: ?raw i:0 eor\n"));
  ASSERT_TRUE(c.startNegotiator({"-F", "60"})) << c.everything();
  ASSERT_TRUE(c.startResourceManager());
  ASSERT_TRUE(c.startSchedd()) << c.everything();
  const std::string host = c.var("HOST");
  auto table = [&](int n) {
    std::string t = fullTable(n);
    return t.replace(t.find("%HOST%"), 6, host);
  };
  auto entryLine = [&](const std::string& key, const char* cpu) {
    return "Fair-share entry " + key + " from " + host + ": " + cpu + " CPU seconds";
  };
  ASSERT_TRUE(waitFor([&] {
    return fileContains(c.log(), "Turn on Fair Share Scheduling on this Schedd.");
  })) << c.everything();

  // Each completed step (2 CPU seconds, as the nodes report) is charged to
  // its owner: in the spool, then at the manager.
  // (Asked for the number of networks, the first report answers 99.)
  for (int job : {1, 2}) {
    std::string ack = c.report(kNodes[job - 1], c.stepId(job, 0), 0, S::STATE_COMPLETED);
    EXPECT_TRUE(ack == "int 1\n" || ack == "int 99\n") << ack << c.everything();
  }
  ASSERT_TRUE(waitFor([&] {
    return fileContains(c.cmLog(), entryLine("USER:nobody", "2.00")) &&
           fileContains(c.cmLog(), entryLine("USER:daemon", "2.00"));
  })) << c.everything();
  std::map<std::string, double> want = {{"USER:nobody", 2}, {"USER:daemon", 2}};
  EXPECT_EQ(spooled(c.spool()), want);

  // Killed and started again, the daemon has the same table: the full
  // table it sends when asked for every job holds both users.
  c.schedd().signal(SIGKILL);
  ASSERT_NE(c.schedd().wait(20000), -1);
  ASSERT_TRUE(c.startSchedd()) << c.everything();
  std::string out;
  ASSERT_TRUE(waitFor([&] {
    return fileContains(c.log(), "FairShareData objects read from the spool into globalScheddFairShareHashtable");
  })) << c.everything();
  ASSERT_EQ(c.send(25, {"eor", "?e"}, out), 0) << out;
  ASSERT_TRUE(waitFor([&] { return fileContains(c.cmLog(), table(2)); })) << c.everything();
  EXPECT_EQ(spooled(c.spool()), want);

  // The manager's clear order empties the table and its queue before it is
  // answered; the next full table is empty.
  int empty_before = countLines(c.cmLog(), table(0));
  ASSERT_EQ(c.send(155, {"i:0", "eor", "?i"}, out), 0) << out;
  EXPECT_EQ(out, "int 0\n");
  EXPECT_TRUE(spooled(c.spool()).empty());
  ASSERT_EQ(c.send(25, {"eor", "?e"}, out), 0) << out;
  EXPECT_TRUE(waitFor([&] { return countLines(c.cmLog(), table(0)) > empty_before; })) << c.everything();
}

// The table's stream form as vnpeer words.
std::vector<std::string> tableWords(const char* name, const std::vector<FairShareData*>& entries) {
  FairShareHashtable t(name);
  t.write_lock("tableWords", __func__, __LINE__);
  for (FairShareData* d : entries) t.do_insert(d);
  t.release("tableWords", __func__, __LINE__);
  datum buf;
  {
    VnStream out(buf, XDR_ENCODE);
    string n(name);
    EXPECT_TRUE(FairShareHashtable::routeTableName(out, n, "tableWords") && t.route(out) && out.xdrbuf_flush());
  }
  std::vector<std::string> w;
  for (int i = 0; i + 4 <= buf.dsize; i += 4) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(buf.dptr + i);
    unsigned v = (unsigned(p[0]) << 24) | (unsigned(p[1]) << 16) | (unsigned(p[2]) << 8) | p[3];
    w.push_back("u:" + std::to_string(v));
  }
  return w;
}

TEST(FairShareEndToEnd, ReconfigurationAndShutdownWriteTheTableThroughTheQueue) {
  ScheddTestCluster c({"SCHEDD_INTERVAL=1", "SCHEDD_DEBUG=D_FAIRSHARE"});
  FairShareData alice("alice", FairShareData::FS_USER, 5, 1700000000);
  FairShareData staff("staff", FairShareData::FS_GROUP, 8, 1700000000);
  ASSERT_TRUE(setSpool(c.spool(), {&alice, &staff}));
  ASSERT_TRUE(c.startPeers());
  ASSERT_TRUE(c.startCm("i:60 eor", c.file("cm60.log"), "i:60 eor"));
  ASSERT_TRUE(c.startSchedd()) << c.output();
  ASSERT_TRUE(waitFor([&] { return fileContains(c.log(), "Turn on Fair Share Scheduling on this Schedd."); }))
      << c.output();
  const std::map<std::string, double> want = {{"USER:alice", 5}, {"GROUP:staff", 8}};

  // The queue emptied behind the daemon's back gets the table again at a
  // reconfiguration...
  ASSERT_TRUE(setSpool(c.spool(), {}));
  c.schedd().signal(SIGHUP);
  EXPECT_TRUE(waitFor([&] { return spooled(c.spool()) == want; })) << c.output();

  // ... and a restore order replaces the table, on disk before its answer.
  FairShareData bob("bob", FairShareData::FS_USER, 1.5, 1700000001);
  bob.get_ref("test");
  std::vector<std::string> words = {"i:1"};
  for (auto& w : tableWords("restored", {&bob})) words.push_back(w);
  words.insert(words.end(), {"eor", "?i"});
  std::string out;
  ASSERT_EQ(c.send(155, words, out), 0) << out << c.output();
  EXPECT_EQ(out, "int 0\n");
  const std::map<std::string, double> restored = {{"USER:bob", 1.5}};
  EXPECT_EQ(spooled(c.spool()), restored);

  // ... and at shutdown.
  ASSERT_TRUE(setSpool(c.spool(), {}));
  c.schedd().signal(SIGTERM);
  ASSERT_NE(c.schedd().wait(20000), -1) << c.output();
  EXPECT_EQ(spooled(c.spool()), restored);
}

}  // namespace

namespace {

// A fair-share queue with a row that is no entry cannot be read: the daemon
// ends with status 28 and leaves the queue as it was (the part of the
// table it had read does not replace it at shutdown).
TEST(FairShareEndToEnd, AnUnreadableQueueEndsTheDaemonAndIsLeftAsItWas) {
  ScheddTestCluster c({"SCHEDD_DEBUG=D_FAIRSHARE"});
  FairShareData alice("alice", FairShareData::FS_USER, 5, 1700000000);
  ASSERT_TRUE(setSpool(c.spool(), {&alice}));
  {
    FairShareQueue q(c.spool(), O_RDWR, 0660, nullptr);
    ASSERT_EQ(q.storeRecord("USER:mallory", "not an entry"), 0);
  }
  ASSERT_TRUE(c.startPeers());
  ASSERT_TRUE(c.startSchedd(false));
  int st = c.schedd().wait(30000);
  ASSERT_TRUE(st != -1 && WIFEXITED(st)) << st << c.output();
  EXPECT_EQ(WEXITSTATUS(st), 28) << c.output();
  EXPECT_TRUE(fileContains(c.log(), "SPOOL ERROR: failed to read fairshare data from spool due to spool error."))
      << c.output();
  FairShareQueue q(c.spool(), O_RDWR, 0660, nullptr);
  EXPECT_EQ(q.count(), 2);
}

}  // namespace
