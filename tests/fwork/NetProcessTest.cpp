// Pieces of the net process that need no peer: the central-manager filter,
// the effective-user switch.
#include <gtest/gtest.h>
#include <unistd.h>

#include "lib/model/VnCluster.h"
#include "lib/config/VnConfig.h"
#include "lib/process/InboundCmTransAction.h"
#include "lib/thread/ControlLock.h"
#include "lib/trans/PeerMachine.h"
#include "lib/process/VnNetProcess.h"

namespace {
class CmOrder : public InboundCmTransAction {
 public:
  explicit CmOrder(Machine* m) : InboundCmTransAction(nullptr, m) {}
  void do_command() override {}
};

PeerIdentity user(unsigned uid, const char* name) {
  PeerIdentity id;
  id.authenticated = true;
  id.uid = uid;
  id.user = name;
  return id;
}

const PeerIdentity kRoot = user(0, "root");

// The filter's answer for an order from `peer` sent by `who` (null: no
// authenticated sender).
int filter_for(const char* peer, const PeerIdentity* who = &kRoot) {
  const PeerIdentity* prev = fwork::setCurrentIdentity(who);
  auto* t = new CmOrder(fwork::peerMachine(peer));
  fwork::setCurrentIdentity(prev);
  t->get_ref(nullptr);
  int rc = t->commandFilter();
  t->rel_ref(nullptr);
  return rc;
}
}  // namespace

// The central manager is its host and the cluster's daemon user: root or
// VarnUserid ("varn" without a master configuration), by name or uid.
TEST(InboundCmTransAction, OnlyTheDaemonUserOfTheCentralManagersHostPasses) {
  VnNetProcess daemon(1);
  daemon.cmChange("cm1.example.org");
  PeerIdentity varn = user(4321, "varn"), ordinary = user(4242, "alice");
  struct Case {
    const PeerIdentity* who;
    bool passes;
  } cases[] = {{&kRoot, true}, {&varn, true}, {&ordinary, false}, {nullptr, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who ? c.who->user : "(none)");
    EXPECT_EQ(filter_for("cm1.example.org", c.who) == 0, c.passes);
  }
}

TEST(InboundCmTransAction, OnlyTheCurrentCentralManagerPasses) {
  VnNetProcess daemon(1);
  EXPECT_NE(filter_for("cm1.example.org"), 0) << "no central manager known yet";
  daemon.cmChange("cm1.example.org");
  EXPECT_EQ(filter_for("cm1.example.org"), 0);
  EXPECT_EQ(filter_for("CM1"), 0);  // the same host, short and in capitals
  EXPECT_NE(filter_for("cm2.example.org"), 0);
  daemon.cmChange("cm2.example.org");
  EXPECT_NE(filter_for("cm1.example.org"), 0);
}

TEST(NetProcess, EffectiveUserIsSwitchedAndPutBack) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  ASSERT_EQ(NetProcess::setEuid(65534), 0);
  EXPECT_EQ(geteuid(), 65534u);
  ASSERT_EQ(NetProcess::setEuid(0), 0);  // nested
  EXPECT_EQ(geteuid(), 0u);
  EXPECT_EQ(NetProcess::unsetEuid(), 0);
  EXPECT_EQ(geteuid(), 65534u);
  EXPECT_EQ(NetProcess::unsetEuid(), 0);
  EXPECT_EQ(geteuid(), 0u);
  EXPECT_EQ(NetProcess::unsetEuid(), -1) << "nothing left to put back";
}

TEST(VnNetProcess, CommDirectoryComesFromTheClusterOnce) {
  VnCluster cluster;
  cluster.comm_dir = "/var/varn/comm";
  VnCluster* saved = VnConfig::this_cluster;
  VnConfig::this_cluster = &cluster;
  {
    VnNetProcess daemon(1);
    EXPECT_STREQ(daemon.commDirectory().c_str(), "/var/varn/comm");
    cluster.comm_dir = "/elsewhere";
    EXPECT_STREQ(daemon.commDirectory().c_str(), "/var/varn/comm");
  }
  {
    VnNetProcess daemon(1);
    daemon.comm_directory = "/from/option";  // -c
    EXPECT_STREQ(daemon.commDirectory().c_str(), "/from/option");
  }
  VnConfig::this_cluster = saved;
}
