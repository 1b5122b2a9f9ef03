// The job-queue daemon's reservations over real sockets, with a fake central
// manager (vnpeer): the central manager's changes (124) kept in the
// reservation queue before they are answered and kept across a kill -9, its
// removals (125) written to the reservation history, its bindings (126)
// kept with the steps, the full exchange (131), and a user's request (123)
// numbered here and forwarded as the user the connection proved.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>

#include <map>
#include <string>
#include <vector>

#include "lib/model/Credential.h"
#include "lib/model/Job.h"
#include "lib/model/Reservation.h"
#include "lib/model/Step.h"
#include "lib/store/JobQueue.h"
#include "schedd/dispatch/ReservationTransactions.h"
#include "schedd/tests/ScheddTestCluster.h"
#include "tests/harness/Harness.h"

using harness::fileContains;
using harness::waitFor;
using testutil::ScheddTestCluster;

namespace {

const long kStart = 1700000000;

// A 124 record for reservation `id` (type, machines, recurrence).
std::vector<std::string> change(const std::string& id, int type, const std::string& machines,
                                const std::string& extra = "") {
  std::string o = "o:" + std::to_string(VN_ReservationType) + "{" + std::to_string(VN_VarReservationId) + "=s:" + id +
                  "," + std::to_string(VN_VarReservationType) + "=i:" + std::to_string(type) + "," +
                  std::to_string(VN_VarReservationOwner) + "=s:varnuser1," + std::to_string(VN_VarReservationStartTime) +
                  "=i:" + std::to_string(kStart) + "," + std::to_string(VN_VarReservationDuration) + "=i:600," +
                  std::to_string(VN_VarReservationMachines) + "=sa:" + machines + "," +
                  std::to_string(VN_VarReservationRecurrenceInterval) + "=i:3600," +
                  std::to_string(VN_VarReservationRecurrenceCount) + "=i:10" + extra + "}";
  return {o, "eor", "?i"};
}

class ResCluster : public ScheddTestCluster {
 public:
  explicit ResCluster(const std::vector<std::string>& extra = {})
      : ScheddTestCluster(testutil_cat(extra)) {}
  static std::vector<std::string> testutil_cat(std::vector<std::string> extra) {
    extra.push_back("SCHEDD_DEBUG=D_RESERVATION D_DAEMON D_FULLDEBUG");
    return extra;
  }
  std::string rid(int n, int k = -1) const { return makeReservationId(var("HOST"), n, k); }
  std::string history() const { return spool() + "/reservation_history"; }
  // From another machine of the loopback net.
  int sendFrom(const std::string& source, int cmd, const std::vector<std::string>& steps, std::string& out) {
    std::vector<std::string> argv = {harness::program("vnpeer"), "send", "-h", "127.0.0.1", "-p",
                                     std::to_string(streamPort()), "-b", source, std::to_string(cmd)};
    argv.insert(argv.end(), steps.begin(), steps.end());
    return harness::run(argv, out, 20000);
  }
};

// The steps of the job queue, read once the daemon has ended.
std::map<std::string, Step*>* g_steps = nullptr;
int keepSteps(Job* j) {
  for (int i = 0; i < j->steps.size(); ++i) {
    Step* s = j->steps[i];
    s->get_ref("test");
    (*g_steps)[s->id().c_str()] = s;
  }
  j->rel_ref("scan");
  return 0;
}

}  // namespace

TEST(ReservationOrders, BindingMethods) {
  EXPECT_EQ(bindMethodFor(8), Step::RESERVATION_BIND_SOFT);
  for (int m : {4, 0, 1, 12, -8}) EXPECT_EQ(bindMethodFor(m), Step::RESERVATION_BIND_FIRM) << m;
}

// Changes and removals of the central manager: each answer and what stays
// in the queue, the history and the steps, across a kill -9 and a restart.
TEST(ReservationOrders, ChangesRemovalsAndBindingsAreKept) {
  ResCluster c({"ACCT=A_RES"});
  ASSERT_TRUE(c.storeOneStep(1, {}, [](size_t) { return 0; }, [](VxJob*, VxStep* s) { s->state = Step::STATE_IDLE; }));
  ASSERT_TRUE(c.storeOneStep(2, {}, [](size_t) { return 0; }, [](VxJob*, VxStep* s) { s->state = Step::STATE_IDLE; }));
  ASSERT_TRUE(c.storeOneStep(3, {}, [](size_t) { return 0; }, [](VxJob*, VxStep* s) {
    s->state = Step::STATE_IDLE;
    s->container = 1;
  }));
  ASSERT_TRUE(c.startPeers());
  ASSERT_TRUE(c.startSchedd()) << c.output();
  std::string out;
  const std::string r1 = c.rid(1), r2 = c.rid(2), r3 = c.rid(3);
  struct Row {
    const char* what;
    int cmd;
    std::vector<std::string> steps;
    std::string answer;
    std::string logged;
  };
  const Row rows[] = {
      {"store a recurring reservation", ChangeReservationCmd, change(r1, Reservation::RECURRING, "node1;node2",
                                                                      "," + std::to_string(VN_VarReservationCanceledOccurrences) + "=ia:3"),
       "int 0\n", "RES: ChangeReservationCmd: Store Reservation " + r1 + " in ReservationQueue, rc=0."},
      {"store a one-time reservation", ChangeReservationCmd, change(r2, Reservation::ONE_TIME, "node1"), "int 0\n",
       "RES: ChangeReservationCmd: Store Reservation " + r2 + " in ReservationQueue, rc=0."},
      {"store a third", ChangeReservationCmd, change(r3, Reservation::ONE_TIME, "node2"), "int 0\n",
       "RES: ChangeReservationCmd: Store Reservation " + r3 + " in ReservationQueue, rc=0."},
      {"replace the third", ChangeReservationCmd, change(r3, Reservation::ONE_TIME, "node3"), "int 0\n",
       "RES: ChangeReservationCmd: Update Reservation " + r3 + " in ReservationQueue, rc=0."},
      {"one occurrence of an unknown reservation", ChangeReservationCmd,
       change(c.rid(40, 2), Reservation::RECURRING, "node1", "," + std::to_string(VN_VarReservationOccurrenceId) + "=i:2"),
       "int 0\n", "failed to find reservation  " + c.rid(40) + " in globalScheddReservationTreePath."},
      {"a damaged reservation is refused", ChangeReservationCmd, change(c.rid(41), Reservation::ONE_TIME, "../etc"),
       "", "RES: ChangeReservationCmd: failed to receive a Reservation object from the CM."},
      {"remove occurrences 3 and 5 (3 cancelled already)", RemoveReservationCmd,
       {"s:" + r1, "i:1700000100", "i:1", "eia:3;5", "eor", "?i"}, "int 0\n",
       "RES: RemoveReservationCmd: Update Reservation " + r1 + " in ReservationQueue, rc=0."},
      {"remove the one-time reservation", RemoveReservationCmd, {"s:" + r2, "i:1700000700", "i:0", "eia:", "eor", "?i"},
       "int 0\n", "RES: RemoveReservationCmd: Removed Reservation " + r2 + " from ReservationQueue, rc=0."},
      {"remove an unknown reservation", RemoveReservationCmd, {"s:" + c.rid(77), "i:0", "i:0", "eia:", "eor", "?i"},
       "int -1\n", "RES: RemoveReservationCmd: Cannot locate reservation with id: " + c.rid(77) + "."},
      {"a removal without its cancelled list", RemoveReservationCmd, {"s:" + r1, "i:0", "i:1", "eor", "?i"}, "int -1\n",
       "RES: RemoveReservationCmd: Cannot receive _canceled_occurrences from CM."},
      {"bind softly", JobBindCmd, {"s:" + c.stepId(1, 0), "s:" + r1, "i:8", "eor", "?i"}, "int 0\n",
       "RES: JobBindCmd: step " + c.stepId(1, 0) + ": change reservation_id from () to (" + r1 + ")."},
      {"bind firmly", JobBindCmd, {"s:" + c.stepId(2, 0), "s:" + r3, "i:2", "eor", "?i"}, "int 0\n",
       "RES: JobBindCmd: step " + c.stepId(2, 0) + ": change reservation_id from () to (" + r3 + ")."},
      {"bind the container step", JobBindCmd, {"s:" + c.stepId(3, 0), "s:" + r3, "i:8", "eor", "?i"}, "int 0\n",
       "RES: JobBindCmd: step " + c.stepId(3, 0) + ": change reservation_id from () to (" + r3 + ")."},
      {"bind an unknown step", JobBindCmd, {"s:" + c.stepId(9, 0), "s:" + r3, "i:8", "eor", "?i"}, "int 0\n",
       "RES: JobBindCmd: Cannot find step " + c.stepId(9, 0) + "."},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    int rc = c.send(r.cmd, r.steps, out);
    if (r.answer.empty()) {
      EXPECT_EQ(rc, 3) << out;
    } else {
      EXPECT_EQ(rc, 0) << out;
      EXPECT_EQ(out, r.answer);
    }
    EXPECT_TRUE(waitFor([&] { return fileContains(c.log(), r.logged); })) << c.output();
  }
  // The history: occurrence 5 of the recurring one, the one-time one.
  std::string h = harness::readFile(c.history());
  EXPECT_NE(h.find(c.rid(1, 5) + "!varnuser1!1!" + std::to_string(kStart + 5 * 3600) + "!600!1700000100!node1+node2\n"),
            std::string::npos)
      << h;
  EXPECT_NE(h.find(r2 + "!varnuser1!0!" + std::to_string(kStart) + "!600!1700000700!node1\n"), std::string::npos) << h;
  EXPECT_EQ(h.find(c.rid(1, 3)), std::string::npos) << h;

  // Orders from others than the central manager change nothing.
  const std::string refused = "refused: the sender is not central manager.";
  int before = harness::countLines(c.log(), refused);
  EXPECT_EQ(c.sendFrom("127.0.0.9", ChangeReservationCmd, change(c.rid(50), 0, "node1"), out), 3) << out;
  EXPECT_EQ(c.sendAs("varnuser1", RemoveReservationCmd, {"s:" + r1, "i:0", "i:0", "eia:", "eor", "?i"}, out), 3);
  EXPECT_EQ(c.sendAs("varnuser1", JobBindCmd, {"s:" + c.stepId(1, 0), "s:" + r2, "i:8", "eor", "?i"}, out), 3);
  EXPECT_TRUE(waitFor([&] { return harness::countLines(c.log(), refused) >= before + 3; })) << c.output();

  // A kill -9: the reservations kept come back from the queue.
  c.schedd().signal(SIGKILL);
  c.schedd().wait(10000);
  ASSERT_TRUE(c.startSchedd()) << c.output();
  // The central manager asks for all and sends one of its own.
  std::string mine = "o:" + std::to_string(VN_ReservationType) + "{" + std::to_string(VN_VarReservationId) + "=s:" +
                     c.rid(9) + "," + std::to_string(VN_VarReservationOwner) + "=s:varnuser2," +
                     std::to_string(VN_VarReservationDuration) + "=i:60," + std::to_string(VN_VarReservationMachines) +
                     "=sa:node4}";
  ASSERT_EQ(c.send(SendAllReservationsCmd, {"eor", "?o", "?o", "?e", mine, "ei:-1", "eor"}, out), 0) << out << c.output();
  EXPECT_NE(out.find("=" + r1), std::string::npos) << out;
  EXPECT_NE(out.find("=" + r3), std::string::npos) << out;
  EXPECT_EQ(out.find("=" + r2), std::string::npos) << out;
  EXPECT_NE(out.find("element " + std::to_string(VN_IntegerType) + " -1"), std::string::npos) << out;
  EXPECT_TRUE(waitFor([&] {
    return fileContains(c.log(), "RES_SYNC: Sent 2 reservations to CM, received 1 reservations from CM.");
  })) << c.output();
  // Occurrence 5 stays cancelled across the restart: removing it again
  // records nothing more.
  ASSERT_EQ(c.send(RemoveReservationCmd, {"s:" + r1, "i:1700000100", "i:1", "eia:5", "eor", "?i"}, out), 0);
  EXPECT_EQ(out, "int 0\n");
  EXPECT_EQ(harness::countLines(c.history(), c.rid(1, 5) + "!"), 1);

  // The bindings were kept with the steps.
  c.schedd().stop(10000);
  std::map<std::string, Step*> steps;
  g_steps = &steps;
  {
    JobQueue q(c.spool(), O_RDWR, 0660, nullptr);
    q.scan(&keepSteps);
  }
  g_steps = nullptr;
  ASSERT_EQ(steps.size(), 3u);
  Step* s1 = steps[c.stepId(1, 0)];
  Step* s2 = steps[c.stepId(2, 0)];
  Step* s3 = steps[c.stepId(3, 0)];
  EXPECT_STREQ(s1->reservation_id().c_str(), r1.c_str());
  EXPECT_EQ(s1->reservation_binding_method, Step::RESERVATION_BIND_SOFT);
  EXPECT_STREQ(s2->reservation_id().c_str(), r3.c_str());
  EXPECT_EQ(s2->reservation_binding_method, Step::RESERVATION_BIND_FIRM);
  EXPECT_TRUE(s3->reservation_id().empty());
  EXPECT_STREQ(s3->flexible_reservation_id().c_str(), r3.c_str());
  EXPECT_EQ(s3->reservation_binding_method, 0);
  for (auto& [id, s] : steps) s->rel_ref("test");
}

// A user's request: numbered here (the next number after those the central
// manager brought back), forwarded as the user the connection proved, with
// the central manager's answer; without reservation accounting a removal
// writes no history.
TEST(ReservationOrders, AUsersRequestIsNumberedAndForwardedAsTheProvenUser) {
  ResCluster c;
  // A job of two steps whose first is to run in the reservation it asks for.
  ASSERT_TRUE(c.storeJobs(1, {{"a", Step::STATE_IDLE}, {"b", Step::STATE_IDLE}}, [](VxStep* s) {
    if (s->_number != 0) return;
    s->reservation_bound = 1;
    auto* cred = new Credential();
    cred->initFromUser("varnuser1");
    s->job()->credential(*cred);
  }));
  ASSERT_TRUE(c.startPeers("123: ?o i:0 eor\n"));
  ASSERT_TRUE(c.startSchedd()) << c.output();
  std::string out;
  ASSERT_EQ(c.send(ChangeReservationCmd, change(c.rid(1), 0, "node1"), out), 0) << out;
  // Another user's request naming varnuser1 and claiming to be an
  // administrator: made as the sender, numbered after the reservation this
  // daemon's host already has.
  std::string req = "o:" + std::to_string(VN_MakeReservationParmsType) + "{" +
                    std::to_string(VN_VarCmdParmsUserName) + "=s:varnuser1," +
                    std::to_string(VN_VarMakeReservationParmsAdministrator) + "=i:1," +
                    std::to_string(VN_VarMakeReservationParmsNumber) + "=i:77," +
                    std::to_string(VN_VarMakeReservationParmsDuration) + "=i:600," +
                    std::to_string(VN_VarMakeReservationParmsMachines) + "=sa:node1}";
  ASSERT_EQ(c.sendAs("varnuser2", MakeReservationCmd, {req, "eor", "?i", "skip", "?i", "?s"}, out), 0) << out << c.output();
  EXPECT_EQ(out, "int 0\nint 2\nstring " + c.var("HOST") + "\n") << c.output();
  std::string cm = harness::readFile(c.cmLog());
  EXPECT_NE(cm.find("=varnuser2"), std::string::npos) << cm;
  EXPECT_EQ(cm.find("=varnuser1"), std::string::npos) << cm;
  EXPECT_TRUE(fileContains(c.log(), "request " + c.rid(2) + " by varnuser2 (administrator 0)")) << c.output();
  // The next request gets the next number.
  ASSERT_EQ(c.sendAs("varnuser1", MakeReservationCmd, {req, "eor", "?i", "skip", "?i", "?s"}, out), 0) << out;
  EXPECT_EQ(out, "int 0\nint 3\nstring " + c.var("HOST") + "\n");
  // A request by job step binding the job: every step of the job gets the
  // new reservation's id.
  std::string by_step = "o:" + std::to_string(VN_MakeReservationParmsType) + "{" +
                        std::to_string(VN_VarCmdParmsStepId) + "=s:" + c.stepId(1, 0) + "," +
                        std::to_string(VN_VarMakeReservationParmsDataKind) + "=i:9," +
                        std::to_string(VN_VarMakeReservationParmsBindSteps) + "=i:1}";
  // Another user may not bind the job.
  ASSERT_EQ(c.sendAs("varnuser2", MakeReservationCmd, {by_step, "eor", "?i", "skip", "?i", "?s"}, out), 0) << out;
  EXPECT_EQ(out, "int -3\nint 4\nstring " + c.var("HOST") + "\n") << c.output();
  EXPECT_EQ(c.peerConnections(c.cmLog(), MakeReservationCmd), 2);
  ASSERT_EQ(c.sendAs("varnuser1", MakeReservationCmd, {by_step, "eor", "?i", "skip", "?i", "?s"}, out), 0) << out;
  EXPECT_EQ(out, "int 0\nint 5\nstring " + c.var("HOST") + "\n") << c.output();
  // Accounting off: the removal changes the queue, writes no history.
  ASSERT_EQ(c.send(RemoveReservationCmd, {"s:" + c.rid(1), "i:0", "i:0", "eia:", "eor", "?i"}, out), 0);
  EXPECT_EQ(out, "int 0\n");
  EXPECT_TRUE(waitFor([&] {
    return fileContains(c.log(), "RES: RemoveReservationCmd: Removed Reservation " + c.rid(1) + " from ReservationQueue, rc=0.");
  }));
  EXPECT_FALSE(fileContains(c.log(), "Appending reservation"));
  EXPECT_TRUE(harness::readFile(c.history()).empty());
  c.schedd().stop(10000);
  std::map<std::string, Step*> steps;
  g_steps = &steps;
  {
    JobQueue q(c.spool(), O_RDWR, 0660, nullptr);
    q.scan(&keepSteps);
  }
  g_steps = nullptr;
  ASSERT_EQ(steps.size(), 2u);
  for (auto& [id, s] : steps) {
    EXPECT_STREQ(s->reservation_id().c_str(), c.rid(5).c_str()) << id;
    s->rel_ref("test");
  }
}

// A request by job step that the central manager keeps answering -15 is
// tried again after 0.5 s, 1 s, ... 9.5 s (nineteen retries, about 95 s in
// all) and answered -15; the daemon serves other requests meanwhile.
TEST(ReservationOrders, ARequestByStepIsRetriedWhileTheCentralManagerIsBusy) {
  ResCluster c;
  ASSERT_TRUE(c.startPeers("123: ?o i:-15 eor\n"));
  ASSERT_TRUE(c.startSchedd()) << c.output();
  std::string req = "o:" + std::to_string(VN_MakeReservationParmsType) + "{" +
                    std::to_string(VN_VarCmdParmsStepId) + "=s:" + c.stepId(5, 0) + "," +
                    std::to_string(VN_VarMakeReservationParmsDataKind) + "=i:9}";
  std::string out;
  harness::Process asking({"/usr/sbin/runuser", "-u", "varnuser1", "--", harness::program("vnpeer"), "send", "-t",
                           "400000", "-h", "127.0.0.1", "-p", std::to_string(c.streamPort()),
                           std::to_string(MakeReservationCmd), req, "eor", "?i", "skip", "?i", "?s"},
                          c.file("asking.out"));
  // While the request waits, the control lock is free for other requests.
  ASSERT_TRUE(waitFor([&] { return c.peerConnections(c.cmLog(), MakeReservationCmd) >= 2; }, 60000)) << c.output();
  ASSERT_EQ(c.send(ChangeReservationCmd, change(c.rid(30), 0, "node1"), out), 0) << out;
  EXPECT_EQ(out, "int 0\n");
  int status = asking.wait(300000);
  ASSERT_TRUE(WIFEXITED(status)) << c.output();
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(harness::readFile(c.file("asking.out")), "int -15\nint 1\nstring " + c.var("HOST") + "\n") << c.output();
  EXPECT_EQ(c.peerConnections(c.cmLog(), MakeReservationCmd), 20) << harness::readFile(c.cmLog());
  EXPECT_TRUE(fileContains(c.log(), "for step (" + c.stepId(5, 0) + ") after  0.5 secs"));
  EXPECT_TRUE(fileContains(c.log(), "for step (" + c.stepId(5, 0) + ") after  9.5 secs"));
  EXPECT_FALSE(fileContains(c.log(), "after 10.0 secs"));
}

// A request that waits for the central manager's answer keeps no
// configuration hold: a reconfiguring command (193, which takes the
// configuration exclusively) and any other request are served meanwhile,
// and the request is answered once the manager takes connections again.
TEST(ReservationOrders, ARequestWaitingForTheCentralManagerHoldsUpNoReconfiguration) {
  ResCluster c;
  ASSERT_TRUE(c.startPeers("123: ?o i:0 eor\n"));
  ASSERT_TRUE(c.startSchedd()) << c.output();
  c.stopCm();
  harness::FullListener stalled(std::atoi(c.var("NEGOTIATOR_PORT").c_str()));
  ASSERT_TRUE(stalled.ok());
  std::string req = "o:" + std::to_string(VN_MakeReservationParmsType) + "{" +
                    std::to_string(VN_VarCmdParmsUserName) + "=s:varnuser1," +
                    std::to_string(VN_VarMakeReservationParmsDuration) + "=i:600," +
                    std::to_string(VN_VarMakeReservationParmsMachines) + "=sa:node1}";
  harness::Process asking({"/usr/sbin/runuser", "-u", "varnuser1", "--", harness::program("vnpeer"), "send", "-t",
                           "400000", "-h", "127.0.0.1", "-p", std::to_string(c.streamPort()),
                           std::to_string(MakeReservationCmd), req, "eor", "?i", "skip", "?i", "?s"},
                          c.file("asking.out"));
  ASSERT_TRUE(waitFor([&] { return fileContains(c.log(), "request " + c.rid(1) + " by varnuser1"); }, 60000))
      << c.output();
  std::string out;
  ASSERT_EQ(c.send(193, {"s:127.0.0.1", "eor"}, out), 0) << out;
  EXPECT_TRUE(waitFor([&] { return fileContains(c.log(), "RESD_NOTIFY: Received new resource manager 127.0.0.1."); },
                      60000))
      << c.output();
  ASSERT_EQ(c.send(30, {"?s", "?i"}, out), 0) << out << c.output();
  stalled.close();
  ASSERT_TRUE(c.startCm("i:0 eor", c.cmLog() + ".back", "i:0 eor", "123: ?o i:0 eor\n"));
  int status = asking.wait(300000);
  ASSERT_TRUE(WIFEXITED(status)) << c.output();
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(harness::readFile(c.file("asking.out")), "int 0\nint 1\nstring " + c.var("HOST") + "\n") << c.output();
}
