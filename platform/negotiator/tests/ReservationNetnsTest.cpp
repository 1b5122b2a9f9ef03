// Advance reservations on a cluster of several machines, each a network
// namespace of its own (harness::NodeTreeCluster): the real job-queue
// daemon and central manager on the first, node daemons on three more.
// vnrres makes a reservation of the third node (numbered by the job-queue
// daemon, made by the central manager, stored through 124); a job bound
// to it (126) runs there only; the reservation survives a kill -9 of the
// job-queue daemon, and a restarted central manager gets it back (131);
// vnrres -r removes it and the reservation history has its record.  Other
// users may neither bind to it nor remove it, and a request numbered on
// another host is refused.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "lib/model/Elements.h"
#include "lib/model/Reservation.h"
#include "lib/model/VN_Type.h"
#include "lib/trans/AllCommands.h"
#include "tests/harness/Harness.h"
#include "tests/harness/NetNamespaces.h"
#include "tests/harness/NodeTreeCluster.h"

namespace {

using harness::has;

using harness::NodeTreeCluster;
using harness::readFile;
using harness::waitFor;

std::string program(const std::string& rel) { return std::string(VARN_BUILD_DIR) + "/" + rel; }

// A command on machine 0 as `user`; its exit code, its output in `out`.
int as(const NodeTreeCluster& t, const std::string& user, std::vector<std::string> argv, std::string& out) {
  std::vector<std::string> cmd = {"/usr/sbin/runuser", "-u", user, "--"};
  cmd.insert(cmd.end(), argv.begin(), argv.end());
  return harness::run(t.on(0, t.c->v.at("VARN_CONFIG_FILE"), cmd), out, 300000);
}

std::string negotiatorLog(const NodeTreeCluster& t) { return readFile(t.c->v.at("LOG") + "/NegotiatorLog"); }

// Submits a serial job on user hold as varnuser1; its step id.
std::string submitHeld(NodeTreeCluster& t) {
  std::string jcf = t.work + "/held.cmd";
  std::ofstream(jcf) << "#!/bin/sh\n#VNR job_type = serial\n#VNR hold = user\n#VNR executable = /bin/true\n";
  if (struct passwd* pw = ::getpwnam("varnuser1"))
    if (::chown(jcf.c_str(), pw->pw_uid, pw->pw_gid) != 0) return "";
  std::string out;
  if (as(t, "varnuser1", {"/bin/sh", "-c", "cd '" + t.work + "' && exec '" + program("platform/submit/vnrsubmit") +
                                               "' -q held.cmd 2>&1"},
         out) != 0)
    return "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  t.submitted.push_back(out + ".0");
  return t.submitted.back();
}

TEST(ReservationNetns, MadeBoundKeptAcrossRestartsAndRemoved) {
  std::string why;
  if (!harness::NetNamespaces::usableWith({"varnuser1", "varnuser2"}, why)) GTEST_SKIP() << why;
  NodeTreeCluster t(3);
  t.keywords = {"ACCT = A_ON A_DETAIL A_RES", "SCHEDD_DEBUG=D_DAEMON D_FULLDEBUG D_HIERARCHY D_RESERVATION"};
  ASSERT_TRUE(t.net.ok()) << t.net.error();
  ASSERT_TRUE(t.start()) << t.everything();
  const std::string vnrres = program("platform/submit/vnrres");
  std::string out;

  // Made: numbered by the job-queue daemon, made by the central manager
  // and stored in the daemon through 124.
  ASSERT_EQ(as(t, "varnuser1", {vnrres, "-d", "3600", "-h", t.host(3)}, out), 0) << out << t.everything();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("reservation \"([^\"]+)\" made"))) << out;
  const std::string rid = m[1];
  EXPECT_EQ(rid, makeReservationId(t.host(0), 1)) << out;
  ASSERT_TRUE(waitFor([&] { return has(negotiatorLog(t), "Reservation " + rid + " stored by " + t.host(0)); }, 60000))
      << t.everything();
  EXPECT_TRUE(has(readFile(t.scheddLog()), "RES: ChangeReservationCmd: Store Reservation " + rid +
                                               " in ReservationQueue, rc=0."))
      << t.everything();
  EXPECT_TRUE(has(negotiatorLog(t), "Reservation " + rid + " made for varnuser1: " + t.host(3)));

  // Wrong use and refusals: a machine not known, no duration.
  EXPECT_EQ(as(t, "varnuser1", {vnrres, "-d", "60", "-h", "no-such-host"}, out), 1) << out;
  EXPECT_TRUE(has(negotiatorLog(t), "refused: no machine no-such-host is known")) << negotiatorLog(t);
  EXPECT_EQ(as(t, "varnuser1", {vnrres, "-d", "60", "-t", "1000", "-h", t.host(1)}, out), 1) << out;
  EXPECT_TRUE(has(negotiatorLog(t), "refused: it would be over before it is made")) << negotiatorLog(t);
  EXPECT_EQ(as(t, "varnuser1", {vnrres, "-h", t.host(1)}, out), 2) << out;

  // A request numbered on another host, sent by machine 0's daemon user,
  // is refused by the central manager.
  const std::string forged = "o:" + std::to_string(VN_MakeReservationParmsType) + "{" +
                             std::to_string(VN_VarMakeReservationParmsHost) + "=s:" + t.host(1) + "," +
                             std::to_string(VN_VarMakeReservationParmsNumber) + "=i:7," +
                             std::to_string(VN_VarCmdParmsUserName) + "=s:varnuser1," +
                             std::to_string(VN_VarMakeReservationParmsDuration) + "=i:60," +
                             std::to_string(VN_VarMakeReservationParmsMachines) + "=sa:" + t.host(2) + "}";
  ASSERT_EQ(harness::run(t.on(0, t.c->v.at("VARN_CONFIG_FILE"),
                              {harness::program("vnpeer"), "send", "-h", t.net[0].address, "-p",
                               t.c->v.at("NEGOTIATOR_PORT"), std::to_string(MakeReservationCmd), forged, "eor", "?i"}),
                         out, 30000),
            0)
      << out;
  EXPECT_EQ(out, "int -1\n");
  EXPECT_TRUE(has(negotiatorLog(t), "numbered on " + t.host(1) + " but sent from " + t.host(0))) << negotiatorLog(t);
  // A user may not send it to the central manager himself.
  EXPECT_NE(as(t, "varnuser1", {harness::program("vnpeer"), "send", "-h", t.net[0].address, "-p",
                                t.c->v.at("NEGOTIATOR_PORT"), std::to_string(MakeReservationCmd),
                                std::regex_replace(forged, std::regex(t.host(1)), t.host(0)), "eor", "?i"},
               out),
            0)
      << out;
  EXPECT_FALSE(has(negotiatorLog(t), "Reservation " + makeReservationId(t.host(0), 7))) << negotiatorLog(t);

  // A held job bound to it: another user may not bind it; its owner does
  // (126 to the daemon), and once released it runs on the reserved
  // machine only.
  const std::string sid = submitHeld(t);
  ASSERT_FALSE(sid.empty()) << t.everything();
  ASSERT_TRUE(waitFor([&] { return has(negotiatorLog(t), "Step " + sid + " of " + t.host(0) + " queued as idle."); },
                      60000))
      << t.everything();
  EXPECT_EQ(as(t, "varnuser2", {vnrres, "-B", rid, sid}, out), 1) << out;
  EXPECT_TRUE(has(out, "you may not")) << out;
  ASSERT_EQ(as(t, "varnuser1", {vnrres, "-B", rid, sid}, out), 0) << out << t.everything();
  ASSERT_TRUE(waitFor([&] {
    return has(readFile(t.scheddLog()), "RES: JobBindCmd: step " + sid + ": change reservation_id from () to (" +
                                            rid + ").");
  }, 60000)) << t.everything();
  ASSERT_EQ(as(t, "varnuser1", {program("platform/submit/vnrhold"), "-r", sid}, out), 0) << out;
  ASSERT_TRUE(waitFor([&] { return t.starterPids(sid).size() == 1u; }, 60000)) << t.everything();
  EXPECT_TRUE(has(negotiatorLog(t), "Step " + sid + " matched to " + t.host(3) + ";")) << negotiatorLog(t);
  EXPECT_TRUE(waitFor([&] {
    return has(readFile(t.scheddLog()), "status(RUNNING) for step(" + sid + ") from Startd(" + t.host(3) + ")");
  }, 60000)) << t.everything();
  // An unbound job goes to another machine.
  const std::string free_sid = t.submit("serial", 1);
  ASSERT_FALSE(free_sid.empty());
  ASSERT_TRUE(waitFor([&] { return has(negotiatorLog(t), "Step " + free_sid + " matched to "); }, 60000))
      << t.everything();
  EXPECT_FALSE(has(negotiatorLog(t), "Step " + free_sid + " matched to " + t.host(3))) << negotiatorLog(t);

  // kill -9 of the job-queue daemon, then a restart of both: the daemon
  // kept the reservation, the new central manager gets it back (131).
  t.schedd.signal(SIGKILL);
  ASSERT_NE(t.schedd.wait(30000), -1);
  ASSERT_TRUE(t.startSchedd()) << t.everything();
  ASSERT_TRUE(t.startNegotiator()) << t.everything();
  ASSERT_TRUE(waitFor([&] {
    return has(negotiatorLog(t), "Reservation " + rid + " of varnuser1 received again from " + t.host(0) + ".");
  }, 120000)) << t.everything();
  EXPECT_TRUE(waitFor([&] {
    return has(readFile(t.scheddLog()), "RES_SYNC: Sent 1 reservations to CM, received 1 reservations from CM.");
  }, 60000)) << t.everything();

  // Removed: not by another user; by its owner, with a history record.
  EXPECT_EQ(as(t, "varnuser2", {vnrres, "-r", rid}, out), 1) << out;
  EXPECT_EQ(as(t, "varnuser1", {vnrres, "-r", rid, "-c", "2"}, out), 1) << out;  // it does not recur
  ASSERT_EQ(as(t, "varnuser1", {vnrres, "-r", rid}, out), 0) << out << t.everything();
  ASSERT_TRUE(waitFor([&] {
    return has(negotiatorLog(t), "Removal of reservation " + rid + " answered 0 by " + t.host(0) + ".");
  }, 60000)) << t.everything();
  EXPECT_TRUE(has(readFile(t.c->v.at("SPOOL") + "/reservation_history"), rid)) << t.everything();
  EXPECT_EQ(as(t, "varnuser1", {vnrres, "-r", rid}, out), 1) << out;
  EXPECT_TRUE(has(out, "is not known")) << out;

  // A recurring reservation: occurrences 3, then 3 and 5 cancelled (5 is
  // recorded, 3 only once), then the whole of it removed (the occurrence
  // under way, 0, recorded).
  ASSERT_EQ(as(t, "varnuser1", {vnrres, "-d", "600", "-R", "7200,10", "-h", t.host(2)}, out), 0) << out;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("reservation \"([^\"]+)\" made"))) << out;
  const std::string every = m[1];
  ASSERT_TRUE(waitFor([&] { return has(negotiatorLog(t), "Reservation " + every + " stored by "); }, 60000))
      << t.everything();
  const std::string history = t.c->v.at("SPOOL") + "/reservation_history";
  auto recorded = [&](int k) { return harness::countLines(history, every + "." + std::to_string(k) + "!"); };
  ASSERT_EQ(as(t, "varnuser1", {vnrres, "-r", every, "-c", "3"}, out), 0) << out;
  ASSERT_TRUE(waitFor([&] { return recorded(3) == 1; }, 60000)) << readFile(history) << t.everything();
  ASSERT_EQ(as(t, "varnuser1", {vnrres, "-r", every, "-c", "3,5"}, out), 0) << out;
  ASSERT_TRUE(waitFor([&] { return recorded(5) == 1; }, 60000)) << readFile(history) << t.everything();
  EXPECT_EQ(recorded(3), 1) << readFile(history);
  ASSERT_EQ(as(t, "varnuser1", {vnrres, "-r", every}, out), 0) << out;
  ASSERT_TRUE(waitFor([&] { return recorded(0) == 1; }, 60000)) << readFile(history) << t.everything();
  EXPECT_EQ(as(t, "varnuser1", {vnrres, "-r", every}, out), 1) << out;

  // By job step: another user may not; the owner's reservation takes a
  // machine for the step and binds the steps of its job (126).
  EXPECT_EQ(as(t, "varnuser2", {vnrres, "-d", "600", "-j", free_sid, "-b"}, out), 1) << out;
  ASSERT_EQ(as(t, "varnuser1", {vnrres, "-d", "600", "-j", free_sid, "-b"}, out), 0) << out << t.everything();
  ASSERT_TRUE(std::regex_search(out, m, std::regex("reservation \"([^\"]+)\" made"))) << out;
  const std::string by_step = m[1];
  ASSERT_TRUE(waitFor([&] {
    return has(readFile(t.scheddLog()), "RES: JobBindCmd: step " + free_sid + ": change reservation_id from");
  }, 60000)) << t.everything();
  EXPECT_TRUE(has(negotiatorLog(t), "Step " + free_sid + " bound to reservation " + by_step + " (firm).")) << negotiatorLog(t);
}

}  // namespace
