// A job command of another cluster's daemon is taken only for a
// scale-across step, and only from that step's job-queue daemon.
#include <gtest/gtest.h>
#include <pwd.h>

#include <string>
#include <vector>

#include "lib/thread/ControlLock.h"
#include "startd/jobcontrol/ScaleAcrossSender.h"

namespace {

// Builds the identity by hand, so the checks run without a connection. The cluster member keeps
// its default here; the one case that needs it sets it afterwards.
PeerIdentity peer(unsigned uid, const std::string& user, const std::string& host, bool authenticated = true) {
  PeerIdentity id;
  id.authenticated = authenticated;
  id.uid = uid;
  id.user = user;
  id.host = host;
  return id;
}

TEST(ScaleAcrossSender, OnlyTheStepsQueueDaemonDrivesAScaleAcrossStep) {
  struct passwd* pw = getpwnam("varnuser1");
  // getpwnam gives null where the account does not exist; 4711 then stands in as a uid that is not
  // root's, and the case is refused either way.
  const unsigned user_uid = pw ? pw->pw_uid : 4711;
  const std::string schedd = "alpha.example";
  // Same uid, user and host as the first accepted case, so the cluster name alone must cause the
  // refusal.
  PeerIdentity tls = peer(0, "root", schedd);
  tls.cluster = "alpha";
  struct Case {
    const char* what;
    PeerIdentity id;
    bool scale_across;
    std::string schedd_host;
    bool taken;
  };
  // The first row is the accepted baseline. Each refused row departs from it in one respect (the
  // ordinary user in uid and name together), so a failing row points at the rule that broke. The
  // daemon user's uid, 4242, is not 0, so being root cannot be what admits that row.
  const std::vector<Case> cases = {
      {"the step's job-queue daemon as root", peer(0, "root", schedd), true, schedd, true},
      {"the step's job-queue daemon as the daemon user", peer(4242, "varn", schedd), true, schedd, true},
      {"the host's name in other letters", peer(0, "root", "ALPHA.example"), true, schedd, true},
      {"another step's daemon (a machine of no step)", peer(0, "root", "gamma.example"), true, schedd, false},
      {"a plain step", peer(0, "root", schedd), false, schedd, false},
      {"an ordinary user on the daemon's host", peer(user_uid, "varnuser1", schedd), true, schedd, false},
      {"not authenticated", peer(0, "root", schedd, false), true, schedd, false},
      {"a peer cluster's connection", tls, true, schedd, false},
      {"a step without a job-queue daemon", peer(0, "root", schedd), true, "", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // This form takes the step's facts as plain values, so no step has to be built; the call after
    // the loop passes null instead.
    EXPECT_EQ(startd::isScaleAcrossQueueDaemon(k.id, nullptr, k.scale_across, k.schedd_host), k.taken);
  }
  // No step held here: refused whoever sends.
  EXPECT_FALSE(startd::isScaleAcrossQueueDaemon(peer(0, "root", schedd), nullptr, nullptr));
}

// The tree messages of another cluster's node daemon (75, 158, 233): taken
// only from a machine of a scale-across step held here.
TEST(ScaleAcrossSender, OnlyAScaleAcrossStepsMachineSendsItsTreeMessages) {
  struct passwd* pw = getpwnam("varnuser1");
  const unsigned user_uid = pw ? pw->pw_uid : 4711;
  // Two hosts, with senders accepted from both, show that the match is not limited to the first
  // entry.
  const std::vector<std::string> hosts = {"beta1.example", "gamma1.example"};
  struct Case {
    const char* what;
    PeerIdentity id;
    bool scale_across;
    bool taken;
  };
  // The plain-step row sends from a listed host with scale_across false: being in the list is not
  // enough by itself.
  const std::vector<Case> cases = {
      {"the other member's machine as root", peer(0, "root", "gamma1.example"), true, true},
      {"the root machine as the daemon user", peer(4242, "varn", "beta1.example"), true, true},
      {"the machine's name in other letters", peer(0, "root", "GAMMA1.Example"), true, true},
      {"a machine of no step", peer(0, "root", "delta.example"), true, false},
      {"a machine of a plain step", peer(0, "root", "gamma1.example"), false, false},
      {"an ordinary user on a step's machine", peer(user_uid, "varnuser1", "gamma1.example"), true, false},
      {"not authenticated", peer(0, "root", "gamma1.example", false), true, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(startd::isScaleAcrossStepMachine(k.id, nullptr, k.scale_across, hosts), k.taken);
  }
  // No step held here: refused whoever sends.
  EXPECT_FALSE(startd::isScaleAcrossStepMachine(peer(0, "root", "gamma1.example"), nullptr, nullptr));
  EXPECT_FALSE(startd::isMachineOfHeldScaleAcrossStep(peer(0, "root", "gamma1.example"), nullptr));
}

}  // namespace
