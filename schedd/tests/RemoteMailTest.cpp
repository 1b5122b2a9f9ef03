// Mail between the two real job-queue daemons of TwoClusters.  A mail that a
// daemon of beta passes on (149) for varnuser1 of alpha goes over TLS to
// alpha's daemon (139), which delivers it there; a mail whose headers would
// break is refused; 139 comes only from another cluster's daemon and 149
// only from a daemon of this one; and a mail for a cluster that cannot be
// reached ends in one mail to beta's administrators with the first 4095
// bytes of the mail that was lost.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "lib/net/ConnectionStart.h"
#include "lib/net/VN_RouteDaemon.h"
#include "lib/net/VnSocket.h"
#include "lib/net/VnStream.h"
#include "lib/process/SslSecurity.h"
#include "lib/trans/AllCommands.h"
#include "schedd/tests/TwoClusters.h"
#include "tests/harness/ClusterKeys.h"

namespace {

using harness::countLines;
using harness::fileContains;
using harness::waitFor;

// The five texts of a mail, in the order of the wire.
struct MailTexts {
  std::string cluster, user, host, subject, message;
};

// Sends `m` as 139 to alpha's TLS port as beta's daemon `host` (with beta's
// keys, or those of the release folder `keys`): the answer, or -2 when it
// could not be sent.
int sendAsBeta(TwoClusters& t, const MailTexts& m, const std::string& host = kBetaHost,
               const std::string& keys = "") {
  SslSecurity tls;
  std::unique_ptr<VnStream> stream = connectAsBeta(t, tls, RemoteMailCmd, host, keys);
  if (!stream) return -2;
  VnStream& s = *stream;
  for (const std::string* text : {&m.cluster, &m.user, &m.host, &m.subject, &m.message}) {
    string v(text->c_str());
    if (!s.route(v)) return -2;
  }
  if (!s.endofrecord(1)) return -2;
  s.decode();
  int ack = -3;
  return s.routeInt(ack) ? ack : -2;
}

// The vnpeer steps of a mail (blanks as %20).
std::vector<std::string> steps(const MailTexts& m) {
  auto word = [](std::string s) {
    for (size_t at; (at = s.find(' ')) != std::string::npos;) s.replace(at, 1, "%20");
    return "s:" + s;
  };
  return {word(m.cluster), word(m.user), word(m.host), word(m.subject), word(m.message), "eor", "?i"};
}

// vnpeer as root from beta's machine (127.0.0.9) to beta's daemon.
int sendAtBeta(TwoClusters& t, int command, const MailTexts& m, std::string& out) {
  std::vector<std::string> argv{harness::program("vnpeer"), "send", "-h", "127.0.0.1", "-b", kBetaHost, "-p",
                                std::to_string(t.beta.c.streamPort()), std::to_string(command)};
  const std::vector<std::string> s = steps(m);
  argv.insert(argv.end(), s.begin(), s.end());
  return harness::run(argv, out, 20000);
}

// The largest message a mail between clusters may carry.
size_t remotemailBound() { return 1u << 20; }

// A mail that beta's node passes to beta's daemon for alpha's varnuser1
// reaches him in alpha through alpha's daemon; every sender rule and header
// check holds on the way.
TEST(RemoteMail, AMailPassedOnAtBetaReachesItsUserInAlphaAndAHeaderBreakIsRefused) {
  std::string why;
  if (!usable(why)) GTEST_SKIP() << why;
  TwoClusters t;
  ASSERT_TRUE(t.ok) << t.why;
  ASSERT_TRUE(t.start()) << t.everything() << t.alpha.c.output();
  const std::string alpha_host = t.alpha.c.var("HOST");

  // The starter's road: 149 at beta, 139 over TLS to alpha, delivered there.
  std::string out;
  const MailTexts job{"alpha", "varnuser1", alpha_host, "Job beta.1 ended", "Your job ran in beta."};
  ASSERT_EQ(sendAtBeta(t, ForwardMailCmd, job, out), 0) << out << t.everything();
  EXPECT_NE(out.find("int 1"), std::string::npos) << out;
  ASSERT_TRUE(waitFor([&] { return t.alpha.c.mailWithSubject("Job beta.1 ended") == 1; })) << t.everything();
  const std::string mail = mailWith(t.alpha.c, "Subject: Job beta.1 ended");
  EXPECT_NE(mail.find("To: varnuser1@" + alpha_host), std::string::npos) << mail;
  EXPECT_NE(mail.find("Your job ran in beta."), std::string::npos) << mail;
  EXPECT_EQ(mailsWith(t.beta.c, "Job beta.1 ended"), 0);

  // Straight from beta's daemon over TLS: a mail delivered, and each text
  // that would start a header of its own refused.
  EXPECT_EQ(sendAsBeta(t, {"", "varnuser1", alpha_host, "Direct from beta", "hello"}), 1);
  ASSERT_TRUE(waitFor([&] { return t.alpha.c.mailWithSubject("Direct from beta") == 1; })) << t.everything();
  struct Bad {
    MailTexts m;
    const char* why;
  };
  const Bad bad[] = {
      {{"alpha", "varnuser1", alpha_host, "Hello\nBcc: root", "broken subject"}, "the subject holds a line end"},
      {{"alpha", "varnuser1", alpha_host, "Hello\r", "broken subject"}, "the subject holds a line end"},
      {{"alpha", "varnuser1\nroot", alpha_host, "Hello", "broken user"}, "the user holds a line end"},
      {{"alpha", "varnuser1", alpha_host + "\r\nBcc: root", "Hello", "broken host"},
       "the submit host holds a line end"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.why);
    const int before = countLines(t.alpha.c.log(), b.why);
    EXPECT_EQ(sendAsBeta(t, b.m), 1);
    EXPECT_TRUE(waitFor([&] { return countLines(t.alpha.c.log(), b.why) == before + 1; })) << t.everything();
    EXPECT_EQ(mailsWith(t.alpha.c, b.m.message), 0);
  }
  EXPECT_EQ(mailsWith(t.alpha.c, "Bcc"), 0);
  // A single line end that closes the subject is the daemons' own form.
  EXPECT_EQ(sendAsBeta(t, {"", "varnuser1", alpha_host, "Closed subject\n", "closed"}), 1);
  EXPECT_TRUE(waitFor([&] { return t.alpha.c.mailWithSubject("Closed subject") == 1; })) << t.everything();

  // 139 only from another cluster's daemon: root here is refused.
  const MailTexts forged{"alpha", "varnuser1", alpha_host, "Forged here", "forged"};
  EXPECT_NE(t.alpha.c.sendTo(t.alpha.c.streamPort(), RemoteMailCmd, steps(forged), out), 0) << out;
  // 149 only from a daemon of this cluster: a user of beta's machine is
  // refused.
  std::vector<std::string> argv{"/usr/sbin/runuser", "-u", "varnuser1", "--", harness::program("vnpeer"), "send",
                                "-h", "127.0.0.1", "-p", std::to_string(t.beta.c.streamPort()),
                                std::to_string(ForwardMailCmd)};
  const MailTexts relayed{"alpha", "root", alpha_host, "Relayed by a user", "relayed"};
  for (const std::string& s : steps(relayed)) argv.push_back(s);
  EXPECT_NE(harness::run(argv, out, 20000), 0) << out;
  EXPECT_TRUE(waitFor([&] { return fileContains(t.beta.c.log(), "Command 149 (ForwardMailCmd) from user varnuser1"); }))
      << t.everything();
  EXPECT_EQ(mailsWith(t.alpha.c, "Forged here"), 0);
  EXPECT_EQ(mailsWith(t.alpha.c, "Relayed by a user"), 0);
}

// A job of alpha's varnuser1 sent to beta ends there (its central manager
// finds it cannot run): beta's daemon mails its owner, and the mail reaches him in
// alpha through alpha's daemon.
TEST(RemoteMail, AJobOfAlphaEndingInBetaMailsItsOwnerInAlpha) {
  std::string why;
  if (!usable(why)) GTEST_SKIP() << why;
  TwoClusters t;
  ASSERT_TRUE(t.ok) << t.why;
  // beta's central manager is on beta's machine: the test orders as it.
  for (const std::string& file : {t.beta.c.var("CONFIG"), t.beta.c.var("VARN_CONFIG_FILE")}) {
    const std::string cfg = harness::readFile(file);
    std::ofstream(file) << std::regex_replace(cfg, std::regex("CENTRAL_MANAGER_LIST = .*"),
                                              std::string("CENTRAL_MANAGER_LIST = ") + kBetaHost);
  }
  ASSERT_TRUE(t.start()) << t.everything() << t.alpha.c.output();
  std::string out;
  ASSERT_EQ(t.submit("#!/bin/sh\n#VNR executable = /bin/true\n#VNR cluster_list = beta\n"
                     "#VNR notification = always\n",
                     out),
            0)
      << out << t.everything();
  const std::string alpha_host = t.alpha.c.var("HOST");
  const std::string step = alpha_host + ".1.0";
  ASSERT_TRUE(waitFor([&] { return fileContains(t.beta.c.log(), "Job " + alpha_host + ".1 has been submitted"); }))
      << t.everything();
  ASSERT_EQ(t.beta.c.send(JobNotRunCmd, {"s:" + step, "s:no%20machine%20fits", "eor", "?i"}, out), 0)
      << out << t.everything();
  ASSERT_TRUE(waitFor([&] { return mailsWith(t.alpha.c, "Varnock Job step: " + step) == 1; }))
      << t.everything() << t.alpha.c.output() << t.beta.c.output();
  const std::string mail = mailWith(t.alpha.c, "Varnock Job step: " + step);
  EXPECT_NE(mail.find("To: varnuser1"), std::string::npos) << mail;
  EXPECT_NE(mail.find("no machine fits"), std::string::npos) << mail;
  EXPECT_TRUE(fileContains(t.beta.c.log(), "creating RemoteMailer object for cluster alpha")) << t.everything();
  EXPECT_EQ(mailsWith(t.beta.c, "Varnock Job step: " + step), 0);
}

// Mail from outside the multicluster's gateways: beta's certificate for a
// host that is no gateway of beta, and a certificate of "beta" that alpha
// does not trust, are refused at the connection; a peer that
// stops in the middle of a mail holds no other mail up; a message beyond
// the bound is not taken (the rest of the mail is, as for any text that
// cannot be read); the daemon serves on after each.
TEST(RemoteMail, AMailFromNoGatewayAStalledPeerAndAnOversizedMessageLeaveAlphaServing) {
  std::string why;
  if (!usable(why)) GTEST_SKIP() << why;
  TwoClusters t;
  ASSERT_TRUE(t.ok) << t.why;
  ASSERT_TRUE(t.start(false)) << t.everything() << t.alpha.c.output();
  const std::string alpha_host = t.alpha.c.var("HOST");
  const std::string log = t.alpha.c.log();

  EXPECT_EQ(sendAsBeta(t, {"", "varnuser1", alpha_host, "From no gateway", "refused"}, "127.0.0.7"), -2);
  // A certificate that names cluster beta but is not the one alpha trusts.
  harness::ClusterKeys impostor("beta");
  ASSERT_TRUE(impostor.ok);
  EXPECT_EQ(sendAsBeta(t, {"", "varnuser1", alpha_host, "From an impostor", "refused"}, kBetaHost,
                       impostor.release.path()),
            -2);
  EXPECT_TRUE(waitFor([&] { return fileContains(log, "host 127.0.0.7 is not a gateway of cluster beta"); }))
      << t.everything();

  // Four texts and most of the message (what fills the stream's buffer goes
  // out), then silence with the connection open.
  SslSecurity stalled_tls;
  std::unique_ptr<VnStream> stalled = connectAsBeta(t, stalled_tls, RemoteMailCmd);
  ASSERT_NE(stalled, nullptr);
  const std::string most(512 * 1024, 'm');
  for (const std::string& text : {std::string(), std::string("varnuser1"), alpha_host, std::string("Stalled"), most}) {
    string v(text.c_str());
    ASSERT_TRUE(stalled->route(v));
  }
  EXPECT_TRUE(waitFor([&] { return fileContains(log, "Received subject Stalled"); })) << t.everything();
  EXPECT_EQ(sendAsBeta(t, {"", "varnuser1", alpha_host, "While one stalls", "served"}), 1);
  ASSERT_TRUE(waitFor([&] { return t.alpha.c.mailWithSubject("While one stalls") == 1; })) << t.everything();
  // The other mail was served while the stalled one still waited.
  EXPECT_FALSE(fileContains(log, "Error routing message")) << t.everything();
  stalled.reset();
  EXPECT_TRUE(waitFor([&] { return countLines(log, "Error routing message") == 1; })) << t.everything();

  const std::string big(remotemailBound() + 1, 'b');
  EXPECT_EQ(sendAsBeta(t, {"", "varnuser1", alpha_host, "Oversized", big}), 1);
  EXPECT_TRUE(waitFor([&] { return countLines(log, "Error routing message") == 2; })) << t.everything();
  EXPECT_TRUE(waitFor([&] { return t.alpha.c.mailWithSubject("Oversized") == 1; })) << t.everything();
  EXPECT_EQ(mailsWith(t.alpha.c, std::string(4096, 'b')), 0);
  EXPECT_EQ(sendAsBeta(t, {"", "varnuser1", alpha_host, "After all that", "served"}), 1);
  EXPECT_TRUE(waitFor([&] { return t.alpha.c.mailWithSubject("After all that") == 1; })) << t.everything();
  EXPECT_EQ(t.alpha.c.mailWithSubject("From no gateway"), 0);
  EXPECT_EQ(t.alpha.c.mailWithSubject("From an impostor"), 0);
}

// A job of alpha's varnuser1 that runs in beta and asks for mail at its
// start and end: beta's starter mails its start through beta's daemon (149)
// to alpha's (139), and the mail reaches him in alpha, none of it in beta.
TEST(RemoteMail, AJobOfAlphaRunningInBetaGetsItsStartersMailInAlpha) {
  std::string why;
  if (!usable(why)) GTEST_SKIP() << why;
  const std::string mailed =
      "#!/bin/sh\n#VNR job_name = mailed\n#VNR output = mailed.out\n#VNR error = mailed.err\n"
      "#VNR notification = always\n#VNR cluster_list = beta\necho ran\n";
  TwoClusters t(true, 0, Beta::Running);
  ASSERT_TRUE(t.ok) << t.why;
  ASSERT_TRUE(t.start()) << t.everything() << t.alpha.c.output();
  std::string out;
  ASSERT_EQ(t.submit(mailed, out), 0) << out << t.everything();
  const std::string step = t.alpha.c.var("HOST") + ".1.0";
  ASSERT_EQ(t.betaRecordsOf(step).size(), 1u) << t.everything();
  const std::string started = "Your job step, \"" + step + "\" has started.";
  ASSERT_TRUE(waitFor([&] { return mailsWith(t.alpha.c, started) == 1; }, 120000))
      << t.everything() << t.alpha.c.output();
  const std::string mail = mailWith(t.alpha.c, started);
  EXPECT_NE(mail.find("To: varnuser1"), std::string::npos) << mail;
  EXPECT_NE(mail.find("Starter Information:"), std::string::npos) << mail;
  EXPECT_NE(mail.find("Job Step Type:"), std::string::npos) << mail;
  EXPECT_TRUE(fileContains(t.beta.c.log(), "Receiving ForwardMailCmd")) << t.everything();
  // The end mail comes the daemons' way; beta keeps neither.
  const std::string ended = "This job step was dispatched to run 1 time(s).";
  EXPECT_TRUE(waitFor([&] { return mailsWith(t.alpha.c, ended) == 1; })) << t.everything();
  EXPECT_EQ(mailsWith(t.beta.c, started), 0);
  EXPECT_EQ(mailsWith(t.beta.c, ended), 0);
}

// A mail for alpha while alpha's daemon is down: four attempts, then beta's
// administrators are mailed once, with the first 4095 bytes of it.
TEST(RemoteMail, AClusterThatCannotBeContactedMailsTheAdministratorsOnceWithTheMailCut) {
  std::string why;
  if (!usable(why)) GTEST_SKIP() << why;
  TwoClusters t;
  ASSERT_TRUE(t.ok) << t.why;
  ASSERT_TRUE(t.startBeta()) << t.everything();
  const std::string kept(4095, 'k');
  const MailTexts lost{"alpha", "varnuser1", t.alpha.c.var("HOST"), "Never delivered", kept + std::string(905, 'c')};
  std::string out;
  ASSERT_EQ(sendAtBeta(t, ForwardMailCmd, lost, out), 0) << out << t.everything();
  const std::string subject = "An error occurred while trying to contact cluster alpha.";
  ASSERT_TRUE(waitFor([&] { return t.beta.c.mailWithSubject(subject) == 1; }, 120000)) << t.everything();
  EXPECT_EQ(countLines(t.beta.c.log(), "RemoteMailOutboundTransaction: Tried to send the mail to"), 1);
  const std::string mail = mailWith(t.beta.c, "Subject: " + subject);
  const size_t at = mail.find("\nOriginal message:\n");
  ASSERT_NE(at, std::string::npos) << mail;
  const std::string after = mail.substr(at + 19);
  EXPECT_EQ(after.substr(0, 4095), kept);
  EXPECT_EQ(after.find('c'), std::string::npos) << "the mail was not cut";
  EXPECT_NE(mail.find("could not deliver a mail for varnuser1 to cluster alpha"), std::string::npos) << mail;
  // A second lost mail gets its own notice; the first is not repeated.
  const MailTexts second{"alpha", "varnuser1", t.alpha.c.var("HOST"), "Also lost", "second"};
  ASSERT_EQ(sendAtBeta(t, ForwardMailCmd, second, out), 0) << out;
  ASSERT_TRUE(waitFor([&] { return t.beta.c.mailWithSubject(subject) == 2; }, 120000)) << t.everything();
  EXPECT_EQ(mailsWith(t.beta.c, kept), 1);
  EXPECT_EQ(t.beta.c.mailWithSubject("Never delivered"), 0);
}

// Alpha's TLS port takes connections but never answers: each attempt of
// beta's mail ends at its time-out, and after four the administrators get
// their one mail; beta's daemon serves meanwhile.
TEST(RemoteMail, AClusterThatTakesTheConnectionAndNeverAnswersEndsInTheAdministratorsMail) {
  std::string why;
  if (!usable(why)) GTEST_SKIP() << why;
  TwoClusters t;
  ASSERT_TRUE(t.ok) << t.why;
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(silent, 0);
  int on = 1;
  ::setsockopt(silent, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(t.alpha.ssl_port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(silent, 16), 0);
  ASSERT_TRUE(t.startBeta()) << t.everything();
  const MailTexts unanswered{"alpha", "varnuser1", t.alpha.c.var("HOST"), "Never answered", "silence"};
  std::string out;
  ASSERT_EQ(sendAtBeta(t, ForwardMailCmd, unanswered, out), 0) << out << t.everything();
  const std::string subject = "An error occurred while trying to contact cluster alpha.";
  ASSERT_TRUE(waitFor([&] { return t.beta.c.mailWithSubject(subject) == 1; }, 400000)) << t.everything();
  EXPECT_EQ(countLines(t.beta.c.log(), "RemoteMailOutboundTransaction: Tried to send the mail to"), 1);
  EXPECT_EQ(mailsWith(t.beta.c, "silence"), 1);
  ::close(silent);
}

}  // namespace
