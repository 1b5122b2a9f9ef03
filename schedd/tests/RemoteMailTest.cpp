// Mail between the two real job-queue daemons of TwoClusters.  A mail that a
// daemon of beta passes on (149) for varnuser1 of alpha goes over TLS to
// alpha's daemon (139), which delivers it there; a mail whose headers would
// break is refused; 139 comes only from another cluster's daemon and 149
// only from a daemon of this one; and a mail for a cluster that cannot be
// reached ends in one mail to beta's administrators with the first 4095
// bytes of the mail that was lost.
#include <gtest/gtest.h>
#include <signal.h>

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

namespace {

using harness::countLines;
using harness::fileContains;
using harness::waitFor;

// The five texts of a mail, in the order of the wire.
struct MailTexts {
  std::string cluster, user, host, subject, message;
};

// Sends `m` as 139 to alpha's TLS port as beta's daemon: the answer, or -2
// when it could not be sent.
int sendAsBeta(TwoClusters& t, const MailTexts& m) {
  ::signal(SIGPIPE, SIG_IGN);
  SslSecurity tls;
  std::string why, peer;
  if (tls.initializeSsl(t.beta.release.path(), why) != 0) return -2;
  const int fd = VnSocket::connectTcp("127.0.0.1", t.alpha.ssl_port, 10000, why);
  if (fd < 0) return -2;
  VnStream s(fd);
  s.setTimeout(20000);
  if (tls.secureStream(s, false, 20000, peer, why) != 0) return -2;
  if (!connstart::sendCluster(s, RemoteMailCmd, "beta", kBetaHost, why)) return -2;
  s.routeFlag(VnStream::makeRouteFlag(VN_XactSchedd, VN_XactSchedd, RemoteMailCmd));
  s.encode();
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

// The mails in `c`'s mail folder that hold `text`.
int mailsWith(ScheddTestCluster& c, const std::string& text) {
  int n = 0;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(c.var("LOG") + "/mail", ec))
    if (fileContains(e.path().string(), text)) ++n;
  return n;
}

std::string mailWith(ScheddTestCluster& c, const std::string& text) {
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(c.var("LOG") + "/mail", ec))
    if (fileContains(e.path().string(), text)) return harness::readFile(e.path().string());
  return "";
}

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

}  // namespace
