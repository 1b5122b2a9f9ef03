// Who the starter answers on its Unix socket when a request is not the node
// daemon's: the step's query clients' questions (31, 151, 188), the task
// manager's pids (122) and a child starter's start-up failure come only
// from the step's owner, as the connection's credential proved it, or
// from a daemon of the cluster; anyone else's request never runs.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "lib/model/Credential.h"
#include "lib/model/Job.h"
#include "lib/model/VnMachine.h"
#include "lib/net/VnStream.h"
#include "lib/thread/ControlLock.h"
#include "starter/Starter.h"
#include "starter/StarterTransactions.h"
#include "starter/StartupFailure.h"

namespace {

constexpr unsigned kOwner = 4242;

PeerIdentity who(bool proven, unsigned uid, const char* user) {
  PeerIdentity id;
  id.authenticated = proven;
  id.uid = uid;
  id.user = user;
  id.host = "localhost";
  return id;
}

// The filter's answer for a transaction made by `make` while `id` is the
// connection's sender.
template <class T>
int filterFor(const PeerIdentity& id) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  std::unique_ptr<VnStream> s(VnStream::connected(fds[0]));
  const PeerIdentity* prev = fwork::setCurrentIdentity(&id);
  auto* t = new T(s.get(), Machine::add_machine("localhost"));
  fwork::setCurrentIdentity(prev);
  t->get_ref("StarterSendersTest");
  int rc = t->commandFilter();
  t->rel_ref("StarterSendersTest");
  ::close(fds[1]);
  return rc;
}

}  // namespace

TEST(StarterSenders, OnlyTheOwnerOrADaemonIsAnswered) {
  starter::Starter process;
  auto* job = new Job();
  job->get_ref("StarterSendersTest");  // the starter's, given back by it
  auto* cred = new Credential();
  cred->user_name = "varnuser1";
  cred->uid = int(kOwner);
  job->credential(*cred);
  process.job = job;
  struct Case {
    const char* name;
    PeerIdentity sender;
    bool answered;
  } cases[] = {
      {"the owner, proven", who(true, kOwner, "varnuser1"), true},
      {"the owner's uid, not proven", who(false, kOwner, "varnuser1"), false},
      {"another user", who(true, kOwner + 1, "varnuser2"), false},
      {"another user naming the owner", who(true, kOwner + 1, "varnuser1"), false},
      {"root", who(true, 0, "root"), true},
      {"root, not proven", who(false, 0, "root"), false},
      {"the daemon user", who(true, kOwner + 7, "varn"), true},
  };
  const std::pair<const char*, std::function<int(const PeerIdentity&)>> commands[] = {
      {"31", filterFor<starter::QueryJobInboundTransaction>},
      {"151", filterFor<starter::KqJobInfoInboundTransaction>},
      {"188", filterFor<starter::KqJobErrorInboundTransaction>},
      {"122", filterFor<starter::TaskPidsInboundTransaction>},
      {"start-up failure", filterFor<starter::StartupFailureInboundTransaction>},
  };
  for (const Case& c : cases)
    for (const auto& [command, filter] : commands)
      EXPECT_EQ(filter(c.sender), c.answered ? 0 : 1) << c.name << ", " << command;
  // With no step held, only a daemon is answered.
  process.job = nullptr;
  job->rel_ref("StarterSendersTest");
  EXPECT_EQ(filterFor<starter::QueryJobInboundTransaction>(who(true, kOwner, "varnuser1")), 1);
  EXPECT_EQ(filterFor<starter::QueryJobInboundTransaction>(who(true, 0, "root")), 0);
}
