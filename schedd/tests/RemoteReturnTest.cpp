// The inbound daemon's own texts for the submitter: beta's reason for
// refusing a job reaches the submitter at alpha before the outcome alpha
// builds from beta's acknowledgement.  Alpha takes such texts only for a
// job it is sending right now, only from the inbound daemon it sends the
// job to, escaped, cut and at most a handful per job.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "lib/net/ConnectionStart.h"
#include "lib/net/VN_RouteDaemon.h"
#include "lib/net/VnSocket.h"
#include "lib/net/VnStream.h"
#include "lib/process/SslSecurity.h"
#include "lib/trans/AllCommands.h"
#include "schedd/tests/TwoClusters.h"
#include "tests/harness/Harness.h"

namespace {

using harness::fileContains;
using harness::waitFor;

const char kJob[] = "#!/bin/sh\n#VNR cluster_list = beta\necho here\n";

// One text for the submitter of `job`, sent to alpha's TLS port as the
// daemon `host` of cluster beta with beta's keys: alpha's answer (-2: none).
int textAsBeta(TwoClusters& t, const std::string& host, const std::string& job, const std::string& words) {
  SslSecurity tls;
  std::unique_ptr<VnStream> stream = connectAsBeta(t, tls, RemoteReturnCmd, host);
  if (!stream) return -2;
  VnStream& s = *stream;
  string id(job.c_str()), text(words.c_str());
  int kind = 0, command = RemoteJobCmd, rc = 0, answer = -2;
  if (!s.route(id) || !s.route(kind) || !s.route(command) || !s.route(rc) || !s.route(text) || !s.endofrecord(1))
    return -2;
  s.decode();
  return s.route(answer) ? answer : -2;
}

TEST(RemoteReturn, BetasReasonForARefusalReachesTheSubmitterBeforeTheOutcome) {
  std::string why;
  if (!usable(why)) GTEST_SKIP() << why;
  harness::TempDir exits;
  ::chmod(exits.path().c_str(), 0755);
  const std::string mapper = exits.file("mapper");
  struct Row {
    const char* what;
    const char* mapper;  // the user mapper's body (null: none)
    const char* lines;   // beta's own stanza gets these
    std::string reason;  // beta's text
    std::string outcome;
  } rows[] = {
      {"a mapped user unknown at beta", "echo nosuchuser9\n", "",
       "6317-829 The mapped user name nosuchuser9 for job ", "received an invalid copy of Job "},
      {"an excluded user", nullptr, "    exclude_users = varnuser1\n",
       "its user \"varnuser1\" is in exclude_users of cluster beta", "received an invalid copy of Job "},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    TwoClusters t;
    ASSERT_TRUE(t.ok) << t.why;
    ASSERT_TRUE(TwoClusters::insertAfter(t.beta, "\nbeta: type = cluster\n", r.lines));
    if (r.mapper) {
      std::ofstream(mapper, std::ios::trunc) << "#!/bin/sh\n" << r.mapper;
      ::chmod(mapper.c_str(), 0755);
      ASSERT_TRUE(TwoClusters::insertAfter(t.beta, "\nSCHEDD_INTERVAL = 5\n", "CLUSTER_USER_MAPPER = " + mapper + "\n"));
    }
    ASSERT_TRUE(t.start()) << t.everything() << t.alpha.c.output();
    std::string out;
    EXPECT_EQ(t.submit(kJob, out), 3) << out << t.everything();
    const size_t reason = out.find(r.reason), outcome = out.find(r.outcome);
    ASSERT_NE(reason, std::string::npos) << out << t.everything();
    ASSERT_NE(outcome, std::string::npos) << out;
    EXPECT_LT(reason, outcome) << out;
    EXPECT_EQ(out.find("has been submitted"), std::string::npos) << out;
  }
}

// A peer at beta's address sends texts of its own while alpha waits for
// beta's first acknowledgement: the first few are taken (escaped, cut),
// the rest are not; a text from another address, or for a job that is not
// being sent, is not taken either.
TEST(RemoteReturn, TextsFromThePeerAreBoundedAndTakenOnlyFromTheDaemonTheJobGoesTo) {
  std::string why;
  if (!usable(why)) GTEST_SKIP() << why;
  TwoClusters t;
  ASSERT_TRUE(t.ok) << t.why;
  // beta's stanza at alpha: a plain inbound daemon played by a script that
  // keeps the job a while, then refuses it; beta's texts come over TLS.
  const int port = harness::freePort(kBetaHost);
  ASSERT_TRUE(TwoClusters::insertAfter(t.alpha, "\nbeta: type = cluster\n", "    inbound_schedd_port = " + std::to_string(port) +
                                                                   "\n    ssl = false\n"));
  {
    std::string cfg = harness::readFile(t.alpha.c.var("CONFIG"));
    const std::string tls = "    ssl = false\n    ssl = true\n";
    const size_t at = cfg.find(tls);
    ASSERT_NE(at, std::string::npos);
    cfg.replace(at, tls.size(), "    ssl = false\n");
    std::ofstream(t.alpha.c.var("CONFIG")) << cfg;
  }
  const std::string script = t.beta.c.file("beta.script"), log = t.beta.c.file("beta.log");
  std::ofstream(script) << "137: ?raw sleep:25000 i:6 eor\n";
  harness::Process beta({harness::program("vnpeer"), "listen", "-a", kBetaHost, "-p", std::to_string(port), "-l", log,
                         "-s", script},
                        t.beta.c.file("beta.out"));
  ASSERT_TRUE(harness::waitForPort(kBetaHost, port));
  ASSERT_TRUE(t.start(false)) << t.alpha.c.output();

  std::string out;
  int rc = -1;
  std::thread submitter([&] { rc = t.submit(kJob, out); });
  // The job's id, once alpha sends it.
  std::string job;
  const std::string sending = "Sending job ";
  EXPECT_TRUE(waitFor([&] {
    const std::string l = harness::readFile(t.alpha.c.log());
    const size_t at = l.find(sending);
    const size_t end = at == std::string::npos ? at : l.find(" to remote Schedd", at);
    if (end == std::string::npos) return false;
    job = l.substr(at + sending.size(), end - at - sending.size());
    return t.alpha.c.peerConnections(log, 137) == 1;
  })) << t.everything();
  // Not a gateway of beta: not even started.
  EXPECT_EQ(textAsBeta(t, "127.0.0.8", job, "from elsewhere"), -2);
  EXPECT_EQ(textAsBeta(t, kBetaHost, "nosuch.host.7", "for another job"), 0);
  EXPECT_EQ(textAsBeta(t, kBetaHost, job, "first " + std::string(10000, 'x')), 1);
  EXPECT_EQ(textAsBeta(t, kBetaHost, job, "second\x1b[2J"), 1);
  for (int i = 3; i <= 8; ++i) EXPECT_EQ(textAsBeta(t, kBetaHost, job, "text " + std::to_string(i)), 1) << i;
  EXPECT_EQ(textAsBeta(t, kBetaHost, job, "text 9"), 0);
  submitter.join();
  EXPECT_EQ(rc, 3) << out << t.everything();
  EXPECT_EQ(out.find("from elsewhere"), std::string::npos) << out;
  EXPECT_EQ(out.find("for another job"), std::string::npos) << out;
  EXPECT_EQ(out.find("text 9"), std::string::npos) << out;
  EXPECT_NE(out.find("text 8"), std::string::npos) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  EXPECT_NE(out.find("second"), std::string::npos) << out;
  const size_t first = out.find("first ");
  ASSERT_NE(first, std::string::npos) << out;
  const size_t eol = out.find('\n', first);
  EXPECT_LE(eol - first, 4096u + 16u);
  EXPECT_LT(out.find("text 8"), out.find("is in the drained state.")) << out;
  EXPECT_TRUE(fileContains(t.alpha.c.log(), "for job nosuch.host.7 is not taken: no job of that id is being sent"))
      << t.everything();
  EXPECT_TRUE(fileContains(t.alpha.c.log(), "is not taken: it sent 8 texts for the job already")) << t.everything();
}

}  // namespace
