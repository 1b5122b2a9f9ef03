// The command rows' sender rules: a row without a rule never runs its
// command, and each kind of sender is decided from the proven identity.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "lib/net/VnSocket.h"
#include "lib/net/VnStream.h"
#include "lib/process/SenderRules.h"
#include "lib/process/VnNetProcess.h"
#include "lib/thread/ControlLock.h"
#include "lib/trans/AllCommands.h"
#include "lib/trans/CommandDriver.h"
#include "lib/trans/CommandRow.h"
#include "lib/trans/CommandTable.h"
#include "lib/trans/PeerMachine.h"

namespace {

int g_ran = 0;

class Counted : public InboundTransAction {
 public:
  Counted(VnStream* s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override { ++g_ran; }
};

PeerIdentity who(unsigned uid, const char* user, const std::string& host) {
  PeerIdentity id;
  id.authenticated = true;
  id.uid = uid;
  id.user = user;
  id.host = host;
  return id;
}

struct Pair {
  int fds[2];
  VnStream* s;
  Pair() {
    socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    s = VnStream::connected(fds[0]);
  }
  ~Pair() {
    delete s;
    ::close(fds[1]);
  }
};

// Runs command `number` of `table` as `id` from machine `host`; answers
// whether the transaction ran.
bool ranAs(CommandTable& table, int number, const PeerIdentity& id, const std::string& host) {
  Pair p;
  g_ran = 0;
  const PeerIdentity* prev = fwork::setCurrentIdentity(&id);
  table.execute(number, *p.s, fwork::peerMachine(host));
  fwork::setCurrentIdentity(prev);
  return g_ran == 1;
}

}  // namespace

// A planted row without a sender rule is refused for every sender, root
// included, and so is a driver run outside any table; the same class under
// a row with a rule runs.
TEST(CommandRows, ARowWithoutASenderRuleNeverRuns) {
  VnNetProcess daemon(1);
  const std::string here = VnSocket::localHostName();
  const PeerIdentity root = who(0, "root", here);
#define VN_COMMAND(command, name, cls, rule, lock) VN_COMMAND_ROW(command, name, cls, rule, lock)
  const CommandRow rows[] = {
      VN_COMMAND(JobStatusCmd, "Planted", Counted, sender::None, command_lock::Control)
      VN_COMMAND(PingCmd, "", Counted, sender::AnyUser, command_lock::Control)
  };
#undef VN_COMMAND
  CommandTable table(VN_COMMAND_COUNT);
  table.fill(rows);
  ASSERT_TRUE(table.is_valid(JobStatusCmd));
  EXPECT_STREQ(table.name(JobStatusCmd), "Planted");
  EXPECT_STREQ(table.name(PingCmd), "PingCmd");  // "" is the command's own name
  EXPECT_FALSE(ranAs(table, JobStatusCmd, root, here));
  EXPECT_TRUE(ranAs(table, PingCmd, root, here));
  // An entry made without a rule is refused too.
  table.initCmd(ConfigStatsCmd, "NoRule", CommandDriver<Counted>::run);
  EXPECT_FALSE(ranAs(table, ConfigStatsCmd, root, here));
  // Outside a table there is no row: refused.
  Pair p;
  g_ran = 0;
  const PeerIdentity* prev = fwork::setCurrentIdentity(&root);
  CommandDriver<Counted>::run(*p.s, fwork::peerMachine(here), nullptr);
  fwork::setCurrentIdentity(prev);
  EXPECT_EQ(g_ran, 0);
}

// Each kind against each sender.  The daemon user is "varn" (no master
// configuration read); the central manager is cm1.example.org; the local
// machine is this host.
TEST(CommandRows, EachKindFromTheProvenIdentity) {
  VnNetProcess daemon(1);
  daemon.cmChange("cm1.example.org");
  const std::string here = VnSocket::localHostName();
  const std::string far = "far.example.org";
  struct Sender {
    const char* what;
    PeerIdentity id;
  };
  const Sender senders[] = {
      {"root here", who(0, "root", here)},
      {"daemon user here", who(4321, "varn", here)},
      {"ordinary user here", who(4242, "varnuser2", here)},
      {"root elsewhere", who(0, "root", far)},
      {"daemon user on the central manager", who(4321, "varn", "cm1.example.org")},
      {"ordinary user on the central manager", who(4242, "varnuser2", "cm1.example.org")},
  };
  struct Kind {
    unsigned rule;
    bool passes[6];
  };
  const Kind kinds[] = {
      {sender::AnyUser, {true, true, true, true, true, true}},
      {sender::Root, {true, false, false, false, false, false}},
      {sender::DaemonUser, {true, true, false, false, false, false}},
      {sender::LocalMaster, {true, true, false, false, false, false}},
      {sender::CentralManager, {false, false, false, false, true, false}},
      {sender::Root | sender::CentralManager, {true, false, false, false, true, false}},
      // No cluster is configured here: no machine is one of its machines,
      // no user an administrator.
      {sender::ClusterDaemon, {false, false, false, false, false, false}},
      {sender::NodeDaemon | sender::QueueDaemon, {false, false, false, false, false, false}},
      {sender::Administrator, {false, false, false, false, false, false}},
      {sender::None, {false, false, false, false, false, false}},
  };
  for (const Kind& k : kinds) {
    char name[160];
    SCOPED_TRACE(sender::describe(k.rule, name, sizeof name));
    CommandTable table(VN_COMMAND_COUNT);
    table.initCmd(JobStatusCmd, "Probe", CommandDriver<Counted>::run, nullptr, k.rule);
    for (int i = 0; i < 6; ++i) {
      SCOPED_TRACE(senders[i].what);
      EXPECT_EQ(ranAs(table, JobStatusCmd, senders[i].id, senders[i].id.host), k.passes[i]);
    }
  }
  // Without an authenticated identity nothing passes, not even any user.
  PeerIdentity none;
  none.host = here;
  CommandTable table(VN_COMMAND_COUNT);
  table.initCmd(JobStatusCmd, "Probe", CommandDriver<Counted>::run, nullptr, sender::AnyUser);
  EXPECT_FALSE(ranAs(table, JobStatusCmd, none, here));
}

// The daemon of another cluster (proven by TLS) is no user of this one:
// only a row that names a peer cluster runs its command; and without a
// multicluster no local sender is a peer cluster.
TEST(CommandRows, APeerClustersDaemonSendsOnlyAPeerClustersCommands) {
  VnNetProcess daemon(1);
  daemon.cmChange("cm1.example.org");
  const std::string here = VnSocket::localHostName();
  PeerIdentity beta;
  beta.authenticated = true;
  beta.cluster = "beta";
  beta.host = "gw.beta.example.org";
  const unsigned others = sender::kAllKinds & ~sender::PeerCluster;
  struct Case {
    unsigned rule;
    bool beta_passes, root_here_passes;
  } cases[] = {
      {sender::PeerCluster, true, false},
      {sender::AnyUser | sender::PeerCluster, true, true},
      {sender::AnyUser, false, true},
      {sender::Root | sender::DaemonUser | sender::LocalMaster, false, true},
      {sender::OtherClusterDaemon, false, false},
      {others, false, true},
  };
  for (const Case& k : cases) {
    char name[256];
    SCOPED_TRACE(sender::describe(k.rule, name, sizeof name));
    CommandTable table(VN_COMMAND_COUNT);
    table.initCmd(JobStatusCmd, "Probe", CommandDriver<Counted>::run, nullptr, k.rule);
    EXPECT_EQ(ranAs(table, JobStatusCmd, beta, beta.host), k.beta_passes);
    EXPECT_EQ(ranAs(table, JobStatusCmd, who(0, "root", here), here), k.root_here_passes);
  }
  // Nor does a class's own check take it for a user of this cluster.
  EXPECT_FALSE(sender::isDaemonUser(beta));
  EXPECT_FALSE(sender::isAdministrator(beta));
  EXPECT_FALSE(sender::isJobOwner(beta, -1, ""));
  char buf[160];
  EXPECT_STREQ(sender::describe(sender::PeerCluster, buf, sizeof buf), "peer cluster's daemon");
}

TEST(CommandRows, RuleNames) {
  char buf[160];
  EXPECT_STREQ(sender::describe(sender::None, buf, sizeof buf), "none");
  EXPECT_STREQ(sender::describe(sender::Root | sender::Administrator, buf, sizeof buf), "root|administrator");
  EXPECT_STREQ(sender::describe(sender::QueueDaemon, buf, sizeof buf), "job-queue daemon");
}
