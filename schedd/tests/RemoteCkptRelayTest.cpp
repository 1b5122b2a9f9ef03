// A checkpoint request from cluster beta at alpha's inbound daemon (142),
// with the test as beta's outbound daemon over TLS: alpha's hub maps the
// user, stamps the request with alpha's command key and relays it to the
// job-queue daemon of the host it names (94), which serves it as the mapped
// user.  A request that does not wait hears "has been sent to the Schedd";
// one that names no host hears 6317-846; a host whose daemon never answers
// gives 6381-839 with code -9 after four attempts.  A relayed order that
// does not come from a daemon of the cluster with a good stamp is refused.
// A request that waits hears the checkpoint's result through the hub (146);
// an update that no request waits for, or that does not come from the
// daemon the order went to, is refused and logged.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "lib/model/CkptParms.h"
#include "lib/model/CkptUpdateData.h"
#include "tests/harness/ArrivalClient.h"
#include "schedd/tests/InboundGateway.h"

namespace {

using harness::countLines;
using harness::waitFor;
using hubtest::InboundGateway;

// Beta's varnuser1 asks for a checkpoint of `step` on `host` at alpha,
// stamped with the key of `stamp_with`.
CkptParms* ckptRequest(InboundGateway& g, const std::string& host, const std::string& step,
                       CkptParms::wait_option_t wait, const std::string& stamp_with = "beta") {
  auto* p = hubtest::request<CkptParms>("varnuser1", g.beta.release.path(), "");
  p->step_id = step.c_str();
  p->wait_option = wait;
  p->api_host = "sub01.beta.example";
  p->api_port = 40999;
  p->remote_cmd_parms->target_host = host.c_str();
  std::string why;
  const std::string release = stamp_with == "alpha" ? g.release.path() : g.beta.release.path();
  EXPECT_EQ(commandstamp::stamp(*p, release, stamp_with, why), 0) << why;
  return p;
}

std::string log(InboundGateway& g) { return harness::readFile(g.c.log()); }

TEST(RemoteCkptRelay, ACheckpointFromBetaReachesTheJobsDaemonAsTheMappedUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "the gateway's keys and users need root";
  InboundGateway g(true, "");
  ASSERT_TRUE(g.made);
  // A machine of alpha whose job-queue daemon never answers.
  std::ofstream(g.c.var("CONFIG"), std::ios::app) << "\nsilent.invalid: type = machine\n";
  ASSERT_TRUE(g.start()) << log(g);
  const std::string host = g.c.var("HOST");
  const std::string step = host + ".77.0";
  struct Case {
    const char* what;
    std::string host;
    int rc;
    const char* text;
    const char* served;  // what the job's daemon logs, if it gets the order
  };
  const Case cases[] = {
      {"sent", host, 0, "The remote command has been sent to the Schedd in cluster alpha.",
       "A checkpoint order of varnuser1 (user varnuser1 of cluster beta) relayed by"},
      {"no host", "", -9, "RemoteCmd: 6317-846 A host name is missing from the remote checkpoint request in cluster "
                          "alpha.", nullptr},
      {"silent host", "silent.invalid", -9,
       "CkptCmd: 6381-839 Request to checkpoint job step ", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int served_before = c.served ? countLines(g.c.log(), c.served) : 0;
    CkptParms* p = ckptRequest(g, c.host, step, CkptParms::NO_WAIT);
    std::string reply;
    SubmitReturn::Record r;
    EXPECT_EQ(g.send(*p, &reply, &r), 0) << log(g);
    p->rel_ref("test");
    EXPECT_EQ(r.return_code, c.rc) << reply << "\n" << log(g);
    EXPECT_NE(reply.find(c.text), std::string::npos) << reply << "\n" << log(g);
    if (c.served) {
      // The order was served as beta's user mapped to alpha's varnuser1:
      // the step is unknown, and the answer went nowhere near the port the
      // other cluster named.
      EXPECT_TRUE(waitFor([&] { return countLines(g.c.log(), c.served) == served_before + 1; })) << log(g);
      EXPECT_TRUE(waitFor([&] { return countLines(g.c.log(), "Step " + step + " not found") >= 1; })) << log(g);
    }
  }
  EXPECT_EQ(countLines(g.c.log(), "CkptCmdOutboundTransaction::reInit: " + step + " Tried to send remote request to "
                                  "Schedd 4 times. Giving up."),
            1)
      << log(g);
  EXPECT_EQ(countLines(g.c.log(), "is refused"), 0) << log(g);
}

// A relayed order straight to the job's daemon: refused and logged unless
// it carries a good stamp of alpha's own key, and then served as the mapped
// user, never as the sender.  A result for an inbound daemon that is no
// machine here is logged and not sent.
TEST(RemoteCkptRelay, ARelayedOrderWithoutAGoodStampIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "the gateway's keys and users need root";
  InboundGateway g(true, "");
  ASSERT_TRUE(g.made);
  ASSERT_TRUE(g.start()) << log(g);
  const std::string step = g.c.var("HOST") + ".78.0";
  struct Case {
    const char* what;
    const char* key;
    bool tamper;
    int ack;
    const char* logged;
  };
  const Case cases[] = {
      {"stamped by beta", "beta", false, -1, "is refused: its stamp is not good"},
      {"changed after stamping", "alpha", true, -1, "is refused: its stamp is not good"},
      {"good", "alpha", false, 0, "A checkpoint order of varnuser1 (user varnuser1 of cluster beta) relayed by"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int before = countLines(g.c.log(), c.logged);
    CkptParms* p = ckptRequest(g, g.c.var("HOST"), step, CkptParms::WAIT, c.key);
    // The inbound daemon it names is no machine of alpha's.
    p->remote_cmd_parms->remote_inbound_schedd = "nowhere.invalid";
    const struct passwd* pw = ::getpwnam("varnuser1");
    ASSERT_NE(pw, nullptr);
    p->uid = static_cast<int>(pw->pw_uid);
    p->command = CkptOrderCmd;
    std::string why;
    if (c.key == std::string("alpha")) {
      ASSERT_EQ(commandstamp::stamp(*p, g.release.path(), "alpha", why), 0) << why;
    }
    if (c.tamper) p->step_id = (g.c.var("HOST") + ".79.0").c_str();
    std::unique_ptr<VnStream> s(arrivaltest::connect(g.c.streamPort(), CkptOrderCmd));
    ASSERT_TRUE(s);
    s->encode();
    s->routeFlag(VN_XactSchedd, VN_XactSchedd, CkptOrderCmd);
    Element* e = p;
    ASSERT_TRUE(Element::route_encode(*s, e) && s->endofrecord(1));
    s->decode();
    int ack = -3;
    EXPECT_TRUE(s->routeInt(ack));
    EXPECT_EQ(ack, c.ack) << log(g);
    p->rel_ref("test");
    EXPECT_TRUE(waitFor([&] { return countLines(g.c.log(), c.logged) == before + 1; })) << log(g);
  }
  // The order served could not start (no such step); its result has no
  // machine to go to, and nothing is sent.
  EXPECT_TRUE(waitFor([&] {
    return countLines(g.c.log(), step + " Unable to send CkptUpdate transaction to host nowhere.invalid, machine object "
                                        "not found.") == 1;
  })) << log(g);
}

// A request that waits, for a step the job's daemon does not know: the
// order cannot start there, and the result comes back through the hub to
// the waiting command, after the note that the update is on its way.
TEST(RemoteCkptRelay, ARequestThatWaitsHearsTheResultThroughTheHub) {
  if (::geteuid() != 0) GTEST_SKIP() << "the gateway's keys and users need root";
  InboundGateway g(true, "");
  ASSERT_TRUE(g.made);
  ASSERT_TRUE(g.start()) << log(g);
  const std::string step = g.c.var("HOST") + ".80.0";
  CkptParms* p = ckptRequest(g, g.c.var("HOST"), step, CkptParms::WAIT);
  std::string reply;
  SubmitReturn::Record r;
  EXPECT_EQ(g.send(*p, &reply, &r), 0) << log(g);
  p->rel_ref("test");
  EXPECT_EQ(r.return_code, 0) << reply << "\n" << log(g);
  EXPECT_EQ(reply.rfind("The checkpoint of job step " + step + " did not start. ", 0), 0u) << reply;
  EXPECT_NE(reply.find("6381-836"), std::string::npos) << reply;
  EXPECT_TRUE(waitFor([&] { return countLines(g.c.log(), step + " Received CkptUpdate, event = ") == 1; })) << log(g);
  EXPECT_EQ(countLines(g.c.log(), "is returning a CkptUpdate"), 1) << log(g);
  EXPECT_EQ(countLines(g.c.log(), "is refused"), 0) << log(g);
}

// Sends `u` as 146 to the daemon at `port`, as this process (root, a
// daemon of the cluster) or, with `user`, from a child process running as
// that user; the ack, or -3 when none came.
int sendUpdate(int port, CkptUpdateData& u, const std::string& user = "") {
  auto exchange = [&] {
    std::unique_ptr<VnStream> s(arrivaltest::connect(port, RemoteCkptUpdateCmd));
    if (!s) return -3;
    s->encode();
    s->routeFlag(VN_XactSchedd, VN_XactSchedd, RemoteCkptUpdateCmd);
    Element* e = &u;
    if (!Element::route_encode(*s, e) || !s->endofrecord(1)) return -3;
    s->decode();
    int ack = -3;
    return s->routeInt(ack) ? ack : -3;
  };
  if (user.empty()) return exchange();
  const struct passwd* pw = ::getpwnam(user.c_str());
  if (!pw) return -3;
  const pid_t pid = ::fork();
  if (pid < 0) return -3;
  if (pid == 0) {
    if (::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0) _exit(0);
    _exit(exchange() + 10);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) - 10 : -3;
}

// An update of beta's request's relay fields for `step`.
CkptUpdateData* updateFor(const std::string& step, bool relay_fields = true) {
  auto* u = new CkptUpdateData();
  u->get_ref("test");
  u->step_id = step.c_str();
  u->event = CkptUpdateData::CKPT_END;
  if (relay_fields) {
    auto* rp = new RemoteCmdParms();
    rp->orig_cluster_name = "beta";
    rp->remote_cluster = "alpha";
    rp->orig_host_name = "sub01.beta.example";
    u->setRemoteCmdParms(rp);
  }
  return u;
}

// Updates that no request waits for, one without relay fields, one from a
// user: refused and logged, nothing sent on.  An update for a request that
// waits, from a daemon other than the one on the host the order went to:
// refused too, and the request still waits.
TEST(RemoteCkptRelay, AnUpdateNoRequestWaitsForOrFromAnotherHostIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "the gateway's keys and users need root";
  InboundGateway g(true, "");
  ASSERT_TRUE(g.made);
  // A machine of alpha whose job-queue daemon is the gateway itself (every
  // loopback address reaches it), under another name.
  std::ofstream(g.c.var("CONFIG"), std::ios::app) << "\n127.0.0.2: type = machine\n";
  ASSERT_TRUE(g.start()) << log(g);
  const std::string step = g.c.var("HOST") + ".81.0";
  struct Case {
    const char* what;
    bool relay_fields;
    const char* user;
    int ack;
    const char* logged;
  };
  const Case cases[] = {
      {"no request waits", true, "", 1, "is refused: no request waits for it"},
      {"no relay fields", false, "", 1, "is refused: it carries no relay fields"},
      {"from a user", true, "varnuser1", -3, "(RemoteCkptUpdate) from user varnuser1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int before = countLines(g.c.log(), c.logged);
    CkptUpdateData* u = updateFor(step, c.relay_fields);
    EXPECT_EQ(sendUpdate(g.c.streamPort(), *u, c.user), c.ack) << log(g);
    u->rel_ref("test");
    EXPECT_TRUE(waitFor([&] { return countLines(g.c.log(), c.logged) == before + 1; })) << log(g);
  }
  EXPECT_EQ(countLines(g.c.log(), "is returning a CkptUpdate"), 0) << log(g);

  // The order goes to 127.0.0.2, whose result comes from the gateway's own
  // name: refused while the request waits.
  const std::string other = g.c.var("HOST") + ".82.0";
  CkptParms* p = ckptRequest(g, "127.0.0.2", other, CkptParms::WAIT);
  const int ack = g.send(*p, nullptr, nullptr, [&] {
    EXPECT_TRUE(waitFor([&] {
      return countLines(g.c.log(), "The checkpoint update for step " + other + " from root on") == 1 &&
             countLines(g.c.log(), "is refused: it does not come from the job-queue daemon on 127.0.0.2") == 1;
    })) << log(g);
  });
  p->rel_ref("test");
  EXPECT_EQ(ack, 0) << log(g);
  EXPECT_EQ(countLines(g.c.log(), "is returning a CkptUpdate"), 0) << log(g);
}

}  // namespace
