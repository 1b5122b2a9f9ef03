// The sending at alpha against an inbound daemon of beta played by a
// script (a plain connection, beta's stanza without TLS): the first
// acknowledgements the real daemon seldom gives (3: cannot insert, 4: not
// found after arrival) reach the submitter with their reason and leave
// nothing here; a peer known to speak version 179 gets no distributing
// flag and is not asked for a third acknowledgement, while a current peer
// that does not give it leaves the job unsubmitted (6381-374).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "schedd/tests/TwoClusters.h"
#include "tests/harness/Harness.h"

namespace {

using harness::fileContains;
using harness::waitFor;

// beta's stanza at alpha: a plain inbound daemon at 127.0.0.9:`port`.
bool plainBeta(TwoClusters& t, int port) {
  std::string cfg = harness::readFile(t.alpha.c.var("CONFIG"));
  const std::string head = "\nbeta: type = cluster\n    ssl = true\n";
  const size_t at = cfg.find(head);
  if (at == std::string::npos) return false;
  cfg.replace(at, head.size(), "\nbeta: type = cluster\n    inbound_schedd_port = " + std::to_string(port) +
                                   "\n    ssl = false\n");
  std::ofstream(t.alpha.c.var("CONFIG")) << cfg;
  return true;
}

const char kJob[] = "#!/bin/sh\n#VNR cluster_list = beta\necho here\n";

TEST(RemoteSending, TheInboundDaemonsAcknowledgementsAndVersionDecideTheSubmittersOutcome) {
  std::string why;
  if (!usable(why)) GTEST_SKIP() << why;
  // The fake beta: the job's record, then its answers; the executable and
  // the job command file each come in a record of their own.
  const std::string taken = "?raw i:1 eor skip ?raw skip ?raw i:1 eor";
  struct Row {
    const char* what;
    std::string script;  // beta's answer to 137
    int version;         // beta's version as alpha knows it (-1: current)
    int exit_code;
    std::string said;    // at the submitter
    std::string logged;  // in alpha's log ("" none)
  } rows[] = {
      {"ack 3", "?raw i:3 eor", -1, 3, "Remote Schedd 127.0.0.9 was unable to insert Job ",
       "(VODEVA) virtual void SubmitRemoteJobOutboundTransaction::do_command(): Remote Schedd 127.0.0.9 was unable "
       "to insert Job "},
      {"ack 4", "?raw i:4 eor", -1, 3, "Remote Schedd 127.0.0.9 was unable to find recently arrived job ",
       "in its job tree."},
      {"version 179, no third ack asked", taken, 179, 0, "has been submitted to cluster \"beta\"", ""},
      {"current version, no third ack given", taken, -1, 3, "6381-374 Error occured processing remote job ",
       "SA: virtual void SubmitRemoteJobOutboundTransaction::do_command(): Cannot receive acknowledgement for job "},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    TwoClusters t;
    ASSERT_TRUE(t.ok) << t.why;
    const int port = harness::freePort(kBetaHost);
    ASSERT_TRUE(plainBeta(t, port));
    const std::string script = t.beta.c.file("beta.script"), log = t.beta.c.file("beta.log");
    std::ofstream(script) << "137: " << r.script << "\n";
    harness::Process beta({harness::program("vnpeer"), "listen", "-a", kBetaHost, "-p", std::to_string(port), "-l",
                           log, "-s", script},
                          t.beta.c.file("beta.out"));
    ASSERT_TRUE(harness::waitForPort(kBetaHost, port));
    ASSERT_TRUE(t.start(false)) << t.alpha.c.output();
    if (r.version >= 0) {
      // beta's daemon has spoken to alpha at that version (whatever
      // alpha answers: the version is known from the connection's start).
      std::string out;
      harness::run({harness::program("vnpeer"), "send", "-h", "127.0.0.1", "-b", kBetaHost, "-p",
                    t.alpha.c.var("SCHEDD_PORT"), "-V", std::to_string(r.version), "137", "?i"},
                   out);
    }
    std::string out;
    EXPECT_EQ(t.submit(kJob, out), r.exit_code) << out << harness::readFile(log) << t.everything();
    EXPECT_NE(out.find("assigned to local outbound Schedd"), std::string::npos) << out;
    EXPECT_NE(out.find(r.said), std::string::npos) << out << harness::readFile(log);
    if (!r.logged.empty()) {
      EXPECT_TRUE(fileContains(t.alpha.c.log(), r.logged)) << t.everything();
    }
    EXPECT_EQ(t.alpha.c.peerConnections(log, 137), 1) << harness::readFile(log);
    EXPECT_TRUE(waitFor([&] { return spoolJobFiles(t.alpha.c.spool()).empty(); })) << t.everything();
    EXPECT_EQ(t.alpha.c.peerConnections(t.alpha.c.cmLog(), 7), 0);
  }
}

}  // namespace
