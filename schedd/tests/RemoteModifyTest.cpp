// A job modify request from cluster alpha at beta's inbound daemon (142),
// with the test as alpha's outbound daemon over TLS: beta's hub maps the
// user, stamps the request with beta's command key and relays it to beta's
// central manager (35).  An acknowledgement of 0 tells the waiting command
// that the request has been sent; a refusal passes on the central manager's
// messages with code -2; a central manager that never answers gives 6317-849
// with code -1 after four attempts.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>

#include "lib/model/Elements.h"
#include "lib/model/RemoteCmdParms.h"
#include "lib/model/VnModifyParms.h"
#include "lib/net/ConnectionStart.h"
#include "lib/net/VN_RouteDaemon.h"
#include "lib/net/VnSocket.h"
#include "lib/net/VnStream.h"
#include "lib/process/CommandStamp.h"
#include "lib/process/SslSecurity.h"
#include "lib/process/SubmitReturn.h"
#include "lib/trans/AllCommands.h"
#include "schedd/tests/CommandKeys.h"
#include "schedd/tests/TwoClusters.h"

namespace {

using harness::countLines;
using harness::waitFor;

struct Outcome {
  int ack = -2;
  int rc = 0;
  std::string text;
};

// Alpha's varnuser1 asks beta to change the class of a job there, stamped
// with alpha's command key.
VnModifyParms* modifyRequest(TwoClusters& t) {
  auto* p = new VnModifyParms(CmdParms::CMD_FROM_USER);
  p->get_ref("test");
  p->user_name = "varnuser1";
  p->addOp(JOB_CLASS, Element::allocate_string("small"));
  p->joblist.insert(string((std::string(kBetaHost) + ".1").c_str()));
  auto* rp = new RemoteCmdParms();
  rp->orig_cluster_name = "alpha";
  rp->remote_cluster = "beta";
  rp->orig_host_name = t.alpha.c.var("HOST").c_str();
  rp->orig_user_name = "varnuser1";
  rp->socket_port = 40123;
  rp->local_outbound_schedd = t.alpha.c.var("HOST").c_str();
  p->setRemoteCmdParms(rp);
  std::string why;
  EXPECT_EQ(commandstamp::stamp(*p, t.alpha.release.path(), "alpha", why), 0) << why;
  return p;
}

// Sends `p` as 142 to beta's TLS port as alpha's daemon and reads the
// outcome that the hub sends back on the connection.
Outcome sendAsAlpha(TwoClusters& t, CmdParms& p) {
  Outcome o;
  ::signal(SIGPIPE, SIG_IGN);
  SslSecurity tls;
  std::string why, peer;
  if (tls.initializeSsl(t.alpha.release.path(), why) != 0) return o;
  const int fd = VnSocket::connectTcp("127.0.0.1", t.beta.ssl_port, 10000, why);
  if (fd < 0) return o;
  VnStream s(fd);
  s.setTimeout(20000);
  if (tls.secureStream(s, false, 20000, peer, why) != 0) return o;
  if (!connstart::sendCluster(s, ScheddRemoteCmd, "alpha", t.alpha.c.var("HOST"), why)) return o;
  s.routeFlag(VnStream::makeRouteFlag(VN_XactSchedd, VN_XactSchedd, ScheddRemoteCmd));
  s.encode();
  if (!Element::route_encode(s, &p) || !s.endofrecord(1)) return o;
  s.decode();
  if (!s.routeInt(o.ack) || !s.skiprecord()) return o;
  s.setTimeout(300000);
  for (int n = 0; n < SubmitReturn::kMaxRecords; ++n) {
    SubmitReturn::Record r;
    if (!SubmitReturn::read(s, r)) break;
    if (r.data_type != SubmitReturn::FINAL_DATA) continue;
    o.rc = r.return_code;
    o.text = r.text;
    break;
  }
  return o;
}

void keys(TwoClusters& t) {
  t.writeCommandKeys();
}

// By what beta's central manager answers: the outcome the command gets.
TEST(RemoteModify, AModifyFromAlphaReachesBetasCentralManagerAndItsAnswerTheWaitingCommand) {
  std::string why;
  if (!usable(why)) GTEST_SKIP() << why;
  struct Case {
    const char* what;
    const char* cm;  // beta's central manager's answer to 35
    int rc;
    const char* text;
    int requests;  // how many 35 it gets
  };
  const Case cases[] = {
      {"taken", "35: ?raw i:0 eor\n", 0, "The remote command has been sent to the central manager in cluster beta.", 1},
      {"refused with its messages", "35: ?raw i:1 eor eia:3;4 esa:No%20class%20small.;Job%20not%20found. eor\n",
       -2, "No class small.\\x0aJob not found.", 1},  // line ends travel escaped
      {"lists unreadable", "35: ?raw i:1 eor s:garbled eor\n", -1,
       "RemoteCmd: 6317-849 The Schedd failed to send the remote command to the central manager in cluster beta.", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TwoClusters t;
    ASSERT_TRUE(t.ok) << t.why;
    keys(t);
    ASSERT_TRUE(t.startBeta(c.cm)) << t.everything();
    VnModifyParms* p = modifyRequest(t);
    const Outcome o = sendAsAlpha(t, *p);
    p->rel_ref("test");
    EXPECT_EQ(o.ack, 0) << t.everything();
    EXPECT_EQ(o.rc, c.rc) << t.everything();
    EXPECT_EQ(o.text, c.text) << t.everything();
    EXPECT_TRUE(waitFor([&] { return t.beta.c.peerConnections(t.beta.c.cmLog(), JobModifyCmd) == c.requests; }))
        << t.everything();
    // The central manager got the request stamped with beta's key, as
    // beta's varnuser1.
    EXPECT_EQ(countLines(t.beta.c.log(), "is refused"), 0) << t.everything();
  }
}

// Beta's daemon takes the central manager for one of version 150 or later
// once told so (a protocol reset, as a master sends): the refusal's second
// text list is then read and passed on; before, only the first one.
TEST(RemoteModify, ACentralManagerOfVersion150OrLaterHasItsSecondListRead) {
  std::string why;
  if (!usable(why)) GTEST_SKIP() << why;
  TwoClusters t;
  ASSERT_TRUE(t.ok) << t.why;
  keys(t);
  ASSERT_TRUE(t.startBeta("35: ?raw i:1 eor eia:3 esa:First. esa:Second. eor\n")) << t.everything();
  const auto modify = [&] {
    VnModifyParms* p = modifyRequest(t);
    const Outcome o = sendAsAlpha(t, *p);
    p->rel_ref("test");
    EXPECT_EQ(o.ack, 0) << t.everything();
    EXPECT_EQ(o.rc, -2) << t.everything();
    return o.text;
  };
  EXPECT_EQ(modify(), "First.") << t.everything();

  // The reset, as root on this machine.
  const std::string cm = t.beta.c.var("HOST");  // its central manager runs here
  std::unique_ptr<VnStream> s(connstart::open("127.0.0.1", t.beta.c.streamPort(), ProtocolResetCmd, 10000, 20000, why));
  ASSERT_TRUE(s) << why;
  string name(cm.c_str());
  int version = 150;
  s->encode();
  ASSERT_TRUE(s->route(name) && s->route(version) && s->endofrecord(1));
  ASSERT_TRUE(waitFor([&] { return countLines(t.beta.c.log(), "is reset to 150.") == 1; })) << t.everything();

  EXPECT_EQ(modify(), "First.\\x0aSecond.") << t.everything();  // line ends travel escaped
}

// A modify whose stamp does not hold relays nothing.
TEST(RemoteModify, AForgedModifyIsRefusedAndReachesNoCentralManager) {
  std::string why;
  if (!usable(why)) GTEST_SKIP() << why;
  TwoClusters t;
  ASSERT_TRUE(t.ok) << t.why;
  keys(t);
  ASSERT_TRUE(t.startBeta("35: ?raw i:0 eor\n")) << t.everything();
  VnModifyParms* p = modifyRequest(t);
  p->joblist.insert(string("another.job"));  // changed after stamping
  const Outcome o = sendAsAlpha(t, *p);
  p->rel_ref("test");
  EXPECT_EQ(o.ack, -1) << t.everything();
  EXPECT_TRUE(waitFor([&] { return countLines(t.beta.c.log(), "is refused") == 1; })) << t.everything();
  EXPECT_EQ(t.beta.c.peerConnections(t.beta.c.cmLog(), JobModifyCmd), 0);
}

}  // namespace
