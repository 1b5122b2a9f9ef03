// An idle job of alpha moved to beta (MoveJobCmd 143 from alpha's central
// manager, as the move command reaches the job's daemon): alpha's daemon
// puts it on move hold, sends it to beta's inbound daemon, and on beta's
// acknowledgement cancels it at alpha and mails its owner; beta queues it
// without the hold.  A move alpha cannot make (an unknown job, a step that
// is not idle, a job being moved already, a cluster without an outbound
// daemon) is refused with its code and releases the hold, except the hold
// of the move under way.  The cancel order of a move (144) is taken only
// from a job-queue daemon and only for a job on move hold; the removal of a
// duplicate (148) only from a daemon, and it mails the owner too.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <ctime>

#include <filesystem>
#include <fstream>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/model/Credential.h"
#include "lib/model/Job.h"
#include "lib/model/MoveJobParms.h"
#include "lib/model/RemoteCmdParms.h"
#include "lib/model/StepVars.h"
#include "lib/net/ConnectionStart.h"
#include "lib/net/VN_RouteDaemon.h"
#include "lib/net/VnSocket.h"
#include "lib/net/VnStream.h"
#include "lib/process/CommandReturn.h"
#include "lib/process/SenderRules.h"
#include "lib/store/JobQueue.h"
#include "lib/trans/AllCommands.h"
#include "schedd/core/StepAccess.h"
#include "schedd/core/VxJob.h"
#include "schedd/core/VxStep.h"
#include "schedd/tests/QueriedJobs.h"
#include "schedd/tests/TwoClusters.h"
#include "tests/harness/Harness.h"

namespace {

using harness::fileContains;
using harness::waitFor;

using JobMove = TwoClustersTest;

// The move command waiting for its outcome: a port of the test's own, on
// which alpha's daemons reply.
class WaitingCommand {
 public:
  WaitingCommand() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof a;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
  }
  ~WaitingCommand() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The replies heard until one for `job` is final (or none came for two
  // minutes), each as "final|progress CODE: TEXT [for SUBJECT]"; a reply
  // that is not command 136 from the daemon user is "refused".
  std::vector<std::string> hear(const std::string& job) {
    std::vector<std::string> heard;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 120000) <= 0) return heard;
      const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const std::string peer_host = VnSocket::peerHost(fd);
      std::unique_ptr<VnStream> s(VnStream::connected(fd));
      s->setTimeout(30000);
      s->decode();
      int got = 0;
      PeerIdentity id;
      std::string why, subject;
      SubmitReturn::Record r;
      if (!connstart::receive(*s, peer_host, got, id, why) || got != RemoteReturnCmd || !sender::isDaemonUser(id)) {
        heard.push_back("refused");
        continue;
      }
      if (!cmdreturn::read(*s, subject, r)) {
        heard.push_back("unreadable");
        continue;
      }
      const bool final = r.data_type == SubmitReturn::FINAL_DATA;
      heard.push_back(std::string(final ? "final " : "progress ") + std::to_string(r.return_code) + ": " + r.text +
                      (subject == job ? "" : " for " + subject));
      if (final && subject == job) return heard;
    }
  }
  int port = -1;

 private:
  int fd_ = -1;
};

// Whether one of `heard` starts with `start` and holds `text`.
bool heardOne(const std::vector<std::string>& heard, const std::string& start, const std::string& text) {
  for (const std::string& h : heard)
    if (h.rfind(start, 0) == 0 && h.find(text) != std::string::npos) return true;
  return false;
}

std::string joined(const std::vector<std::string>& heard) {
  std::string all;
  for (const std::string& h : heard) all += h + "\n";
  return all;
}

// Sends 143 for `job` and `cluster` to alpha's daemon on `daemon` as its
// central manager (root on alpha's manager machine), the move command
// waiting at `port`; the acknowledgement (-1), or -2 when none came.
int moveJob(ScheddTestCluster& a, const std::string& job, const std::string& cluster, int port,
            const std::string& daemon = "127.0.0.1") {
  auto* p = new MoveJobParms();
  p->get_ref("test");
  p->job_id = job.c_str();
  p->cluster_name = cluster.c_str();
  auto* rp = new RemoteCmdParms();
  rp->orig_cluster_name = "alpha";
  rp->remote_cluster = cluster.c_str();
  rp->orig_host_name = a.var("HOST").c_str();
  rp->socket_port = port;
  p->setRemoteCmdParms(rp);
  int ack = -2;
  std::string why;
  std::unique_ptr<VnStream> s(connstart::open(daemon, a.streamPort(), MoveJobCmd, 10000, 20000, why));
  if (s) {
    s->routeFlag(VnStream::makeRouteFlag(VN_XactCM, VN_XactSchedd, MoveJobCmd));
    s->encode();
    Element* e = p;
    if (Element::route_encode(*s, e) && s->endofrecord(1)) {
      s->decode();
      if (!s->routeInt(ack)) ack = -2;
    }
  }
  p->rel_ref("test");
  return ack;
}

// The reply alpha's daemon gives the waiting move command for `code`.
std::string replyLine(ScheddTestCluster& a, int code, int port) {
  return "Reply to the command on " + a.var("HOST") + " port " + std::to_string(port) +
         " of cluster alpha (from the local outbound daemon): command 143, code " + std::to_string(code) + ": ";
}

// The step flags of the jobs of a stopped daemon's queue: step id -> flags.
std::map<std::string, int> storedStepFlags(const std::string& spool) {
  stepaccess::installFactories();
  JobQueue stored(spool, O_RDWR, 0660, nullptr);
  static std::map<std::string, int> seen;
  seen.clear();
  stored.scan([](Job* q) {
    for (int i = 0; i < q->steps.size(); ++i)
      if (Step* st = q->steps[i]) seen[st->step_id.c_str()] = st->flags;
    q->rel_ref("JobQueue::scan");
    return 0;
  });
  return seen;
}

// Stores job `number` of varnuser1 before alpha's daemon starts: one step
// per entry of `states` (its state and flags), named "stored".
bool storeJob(TwoClusters& t, int number, const std::vector<std::pair<int, int>>& states) {
  ScheddTestCluster& c = t.alpha.c;
  return c.storeOneStep(number, {}, [](size_t) { return 0; }, [&](VxJob* job, VxStep* last) {
    job->job_name = "stored";
    job->submit_time = 1700000000;
    auto* cred = new Credential();
    cred->initFromUser("varnuser1");
    job->credential(*cred);
    auto fill = [&](VxStep* st, size_t i) {
      st->step_id = c.stepId(number, static_cast<int>(i)).c_str();
      st->_name = std::to_string(i).c_str();
      st->_number = static_cast<int>(i);
      st->state = static_cast<Step::state_code>(states[i].first);
      st->flags = states[i].second;
      auto* vars = new StepVars();
      vars->notification = StepVars::NOTIFY_NEVER;
      st->setStepVars(vars);
    };
    // The steps before the last are added here; the last one after.
    for (size_t i = 0; i + 1 < states.size(); ++i) {
      auto* st = static_cast<VxStep*>(VxStep::createVxStep());
      st->oldest_vn_version = 231;
      fill(st, i);
      job->steps.add(st);
      st->job(job);
    }
    fill(last, states.size() - 1);
  });
}

TEST_F(JobMove, AnIdleJobMovedToBetaIsQueuedThereCancelledAtAlphaAndItsOwnerIsMailed) {
  TwoClusters t;
  ASSERT_TRUE(t.ready()) << t.why;
  std::string out;
  ASSERT_EQ(t.submit("#!/bin/sh\n#VNR executable = /bin/true\n#VNR job_name = moving\n", out), 0)
      << out << t.everything();
  const std::string job = t.alpha.c.var("HOST") + ".1";
  ASSERT_TRUE(waitFor([&] { return fileContains(t.alpha.c.log(), job); })) << t.everything();

  WaitingCommand command;
  ASSERT_GT(command.port, 0);
  EXPECT_EQ(moveJob(t.alpha.c, job, "beta", command.port), -1);
  // The waiting command hears beta's acceptance from alpha's daemon.
  const std::vector<std::string> heard = command.hear(job);
  EXPECT_TRUE(heardOne(heard, "final 0: ", "Job " + job + " has been submitted to cluster \"beta\".")) << joined(heard);
  EXPECT_FALSE(heardOne(heard, "refused", "")) << joined(heard);
  EXPECT_TRUE(waitFor([&] {
    return fileContains(t.alpha.c.log(), "Job " + job + " moved to beta. The job will be cancelled on this cluster.");
  })) << t.everything();
  EXPECT_TRUE(fileContains(t.beta.c.log(), "Job " + job + " has been submitted to cluster \"beta\"")) << t.everything();
  EXPECT_TRUE(waitFor([&] { return mailsWith(t.alpha.c, "Your job has been moved to cluster beta.") == 1; }))
      << t.everything();
  const std::string mail = mailWith(t.alpha.c, "Your job has been moved to cluster beta.");
  EXPECT_NE(mail.find("Varnock Job step: " + job), std::string::npos) << mail;
  EXPECT_NE(mail.find("The job will be cancelled on cluster alpha."), std::string::npos) << mail;
  EXPECT_NE(mail.find("moving"), std::string::npos) << mail;
  EXPECT_TRUE(waitFor([&] { return spoolJobFiles(t.alpha.c.spool()).empty(); })) << t.everything();

  // beta holds it as varnuser1's, not on move hold; alpha holds nothing.
  t.beta_schedd->signal(SIGKILL);
  t.beta_schedd->wait(10000);
  EXPECT_EQ(storedJobs(t.beta.c.spool()),
            std::vector<std::string>{job + " varnuser1 " + std::to_string(getpwnam("varnuser1")->pw_uid) +
                                     " from alpha"});
  const std::map<std::string, int> flags = storedStepFlags(t.beta.c.spool());
  ASSERT_EQ(flags.count(job + ".0"), 1u);
  EXPECT_EQ(flags.at(job + ".0") & Step::FLAG_MOVE_JOB_HOLD, 0);
  t.alpha.c.schedd().signal(SIGKILL);
  t.alpha.c.schedd().wait(10000);
  EXPECT_TRUE(storedJobs(t.alpha.c.spool()).empty());
}

TEST_F(JobMove, AMoveAlphaCannotMakeIsRefusedWithItsCodeAndReleasesTheHoldButNotAMoveUnderWay) {
  TwoClusters t;
  ASSERT_TRUE(t.ok) << t.why;
  const int idle = Step::STATE_IDLE, held = Step::STATE_HOLD, moving = Step::FLAG_MOVE_JOB_HOLD;
  // 1: its second step is not idle (the first was marked already); 2: on
  // move hold already; 3: idle, for a cluster alpha has no way to.
  ASSERT_TRUE(storeJob(t, 1, {{idle, 0}, {held, 0}}));
  ASSERT_TRUE(storeJob(t, 2, {{idle, moving}}));
  ASSERT_TRUE(storeJob(t, 3, {{idle, 0}}));
  ASSERT_TRUE(t.ready(false)) << t.why;
  ScheddTestCluster& a = t.alpha.c;
  const std::string host = a.var("HOST");
  struct Case {
    const char* what;
    std::string job, cluster;
    int code;
    std::string message;
    bool released;
  };
  const std::vector<Case> cases = {
      {"unknown job", host + ".9", "beta", -33, "Cannot move job " + host + ".9 because the job was not found.", false},
      {"a step not idle", host + ".1", "beta", -32,
       "6381-383 Cannot move job " + host + ".1 because step " + a.stepId(1, 1) +
           " is not in an idle state. Current state is ",
       true},
      {"already moving", host + ".2", "beta", -32,
       "6381-388 Cannot move job " + host + ".2 because the job is already in the process of being moved.", false},
      {"no outbound daemon", host + ".3", "gamma", -4, "6381-256 An outbound schedd for cluster gamma is not configured.",
       true},
  };
  WaitingCommand command;
  ASSERT_GT(command.port, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int holds = a.peerConnections(a.cmLog(), 40);
    EXPECT_EQ(moveJob(t.alpha.c, c.job, c.cluster, command.port), -1);
    EXPECT_TRUE(waitFor([&] {
      return fileContains(a.log(), replyLine(a, c.code, command.port) + "Varn_schedd: " + c.message);
    })) << harness::readFile(a.log());
    // The waiting command hears the refusal, and nothing for another job.
    const std::vector<std::string> heard = command.hear(c.job);
    EXPECT_EQ(heard.size(), 1u) << joined(heard);
    EXPECT_TRUE(heardOne(heard, "final " + std::to_string(c.code) + ": ", c.message)) << joined(heard);
    // A released hold reaches the central manager too.
    if (c.released)
      EXPECT_TRUE(waitFor([&] { return a.peerConnections(a.cmLog(), 40) == holds + 1; })) << t.everything();
    else
      EXPECT_EQ(a.peerConnections(a.cmLog(), 40), holds);
  }
  a.schedd().signal(SIGKILL);
  a.schedd().wait(10000);
  const std::map<std::string, int> flags = storedStepFlags(a.spool());
  ASSERT_EQ(flags.size(), 4u);
  EXPECT_EQ(flags.at(a.stepId(1, 0)) & moving, 0) << "the hold of the step marked first stays";
  EXPECT_EQ(flags.at(a.stepId(1, 1)) & moving, 0);
  EXPECT_EQ(flags.at(a.stepId(2, 0)) & moving, moving) << "the move under way lost its hold";
  EXPECT_EQ(flags.at(a.stepId(3, 0)) & moving, 0);
}

TEST_F(JobMove, TheCancelOrderAndADuplicatesRemovalComeOnlyFromDaemonsAndOnlyForAJobBeingMoved) {
  TwoClusters t;
  ASSERT_TRUE(t.ok) << t.why;
  const int idle = Step::STATE_IDLE, moving = Step::FLAG_MOVE_JOB_HOLD;
  ASSERT_TRUE(storeJob(t, 1, {{idle, 0}}));       // not being moved
  ASSERT_TRUE(storeJob(t, 2, {{idle, moving}}));  // its move failed
  ASSERT_TRUE(storeJob(t, 3, {{idle, moving}}));  // its move succeeded
  ASSERT_TRUE(storeJob(t, 4, {{idle, 0}}));       // a duplicate
  ASSERT_TRUE(t.ready(false)) << t.why;
  ScheddTestCluster& a = t.alpha.c;
  const std::string host = a.var("HOST");
  auto order = [&](const std::string& user, int cmd, const std::vector<std::string>& steps) {
    std::string out;
    if (user == "root") a.send(cmd, steps, out);
    else a.sendAs(user, cmd, steps, out);
    return out;
  };
  // An ordinary user is refused by the command table.
  EXPECT_EQ(order("varnuser1", RemoveMovedJobCmd, {"s:" + host + ".3", "i:0", "eor", "?i"}).find("int 1"),
            std::string::npos);
  EXPECT_EQ(order("varnuser1", RemoveDuplicateRemoteJobCmd, {"s:" + host + ".4", "eor", "?i"}).find("int 1"),
            std::string::npos);
  // A daemon's order for a job not being moved, or no longer there, only logs.
  EXPECT_NE(order("root", RemoveMovedJobCmd, {"s:" + host + ".1", "i:0", "eor", "?i"}).find("int 1"),
            std::string::npos);
  EXPECT_TRUE(fileContains(a.log(), "The cancel order for job " + host + ".1 from ")) << harness::readFile(a.log());
  EXPECT_NE(order("root", RemoveMovedJobCmd, {"s:" + host + ".8", "i:0", "eor", "?i"}).find("int 1"),
            std::string::npos);
  EXPECT_TRUE(waitFor([&] { return fileContains(a.log(), "Job " + host + ".8 not found."); }));
  // A failed move releases its hold; a move made cancels the job here.
  const int holds = a.peerConnections(a.cmLog(), 40);
  EXPECT_NE(order("root", RemoveMovedJobCmd, {"s:" + host + ".2", "i:-1", "eor", "?i"}).find("int 1"),
            std::string::npos);
  EXPECT_TRUE(waitFor([&] { return a.peerConnections(a.cmLog(), 40) == holds + 1; })) << t.everything();
  // The order for job 3 comes several times at once (a sender that did not
  // hear the answers sends it again): it is carried out once.
  std::atomic<int> answered{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < 6; ++i)
    senders.emplace_back([&] {
      if (order("root", RemoveMovedJobCmd, {"s:" + host + ".3", "i:0", "eor", "?i"}).find("int 1") != std::string::npos)
        ++answered;
    });
  for (std::thread& s : senders) s.join();
  EXPECT_EQ(answered, 6);
  const std::string moved = "Job " + host + ".3 moved to . The job will be cancelled on this cluster.";
  EXPECT_TRUE(waitFor([&] { return fileContains(a.log(), moved); })) << harness::readFile(a.log());
  EXPECT_NE(order("root", RemoveDuplicateRemoteJobCmd, {"s:" + host + ".4", "eor", "?i"}).find("int 1"),
            std::string::npos);
  EXPECT_TRUE(waitFor([&] {
    return mailsWith(a, "there is already a job with the same name on that cluster.") == 1 &&
           mailsWith(a, "Varnock Job step: " + host + ".3") == 1;
  })) << t.everything();
  EXPECT_TRUE(waitFor([&] { return fileContains(a.log(), "@@@ RemoveDuplicateRemoteJobCmd jobid " + host + ".4"); }));

  // Jobs 3 and 4 are gone; 1 is as it was, 2 is released.  The order after
  // the others is served once they are.
  for (const char* n : {".3", ".4"})
    EXPECT_TRUE(waitFor([&] { return fileContains(a.log(), "TERMINATE_JOB: Job " + host + n + " is terminating."); }))
        << harness::readFile(a.log());
  EXPECT_NE(order("root", RemoveMovedJobCmd, {"s:" + host + ".7", "i:0", "eor", "?i"}).find("int 1"),
            std::string::npos);
  EXPECT_TRUE(waitFor([&] { return fileContains(a.log(), "Job " + host + ".7 not found."); }));
  EXPECT_EQ(harness::countLines(a.log(), moved), 1) << harness::readFile(a.log());
  EXPECT_EQ(mailsWith(a, "Varnock Job step: " + host + ".3"), 1) << t.everything();
  a.schedd().signal(SIGKILL);
  a.schedd().wait(10000);
  const std::map<std::string, int> flags = storedStepFlags(a.spool());
  EXPECT_EQ(flags.count(a.stepId(3, 0)) + flags.count(a.stepId(4, 0)), 0u);
  ASSERT_EQ(flags.count(a.stepId(2, 0)), 1u);
  EXPECT_EQ(flags.at(a.stepId(2, 0)) & moving, 0);
  EXPECT_EQ(flags.at(a.stepId(1, 0)), 0);
}

// A move ordered at alpha's second daemon, which is no outbound daemon: it
// forwards the job (138) to the outbound daemon, which sends it to beta
// and tells the forwarder the outcome (144).  Taken by beta, the job is
// cancelled at both of alpha's daemons and its owner mailed from the
// forwarder; refused by beta, the hold is released at the forwarder and
// the job stays there, idle, its own again.
struct ForwardedMove {
  explicit ForwardedMove(bool beta_refuses) : t(true, 0, Beta::QueueOnly, Alpha::WithForwarder) {
    if (!t.ok) return;
    if (beta_refuses)
      TwoClusters::insertAfter(t.beta, "\nbeta: type = cluster\n", "    exclude_users = varnuser1\n");
  }
  // Both clusters and the forwarder, and an idle job of varnuser1 there.
  ::testing::AssertionResult start() {
    if (!t.ok) return ::testing::AssertionFailure() << t.why;
    if (!t.start() || !t.startForwarder()) return ::testing::AssertionFailure() << t.everything() << t.alpha.c.output();
    std::string out;
    if (t.submitAtForwarder("#!/bin/sh\n#VNR executable = /bin/true\n#VNR job_name = moving\n", out) != 0)
      return ::testing::AssertionFailure() << out << t.everything();
    job = t.forwarder_host + ".1";
    return ::testing::AssertionSuccess();
  }
  int forwarderMails(const std::string& text) const {
    int n = 0;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(t.forwarderDir() + "/log/mail", ec))
      if (fileContains(e.path().string(), text)) ++n;
    return n;
  }
  TwoClusters t;
  std::string job;
};

TEST_F(JobMove, AMoveAtADaemonThatIsNotOutboundIsForwardedAndOnBetasAcceptanceCancelledAtBothDaemons) {
  ForwardedMove f(false);
  ASSERT_TRUE(f.start());
  TwoClusters& t = f.t;
  WaitingCommand command;
  ASSERT_GT(command.port, 0);
  EXPECT_EQ(moveJob(t.alpha.c, f.job, "beta", command.port, t.forwarder_host), -1);
  const std::vector<std::string> heard = command.hear(f.job);
  EXPECT_TRUE(heardOne(heard, "progress 0: ", "Job " + f.job + " assigned to local outbound Schedd " + t.forwarder_host))
      << joined(heard);
  EXPECT_TRUE(heardOne(heard, "final 0: ", "Job " + f.job + " has been submitted to cluster \"beta\".")) << joined(heard);
  EXPECT_FALSE(heardOne(heard, "refused", "")) << joined(heard);
  // The outcome reached the forwarder, which cancels the job and mails its
  // owner; the outbound daemon keeps nothing of it either.
  EXPECT_TRUE(waitFor([&] {
    return fileContains(t.forwarderLog(), "Job " + f.job + " moved to beta. The job will be cancelled on this cluster.");
  })) << t.everything();
  EXPECT_TRUE(waitFor([&] { return f.forwarderMails("Your job has been moved to cluster beta.") == 1; }))
      << t.everything();
  EXPECT_EQ(f.forwarderMails("Varnock Job step: " + f.job), 1);
  EXPECT_EQ(mailsWith(t.alpha.c, "Your job has been moved"), 0);
  EXPECT_TRUE(waitFor([&] { return spoolJobFiles(t.forwarderSpool()).empty(); })) << t.everything();
  EXPECT_TRUE(waitFor([&] { return spoolJobFiles(t.alpha.c.spool()).empty(); })) << t.everything();
  for (harness::Process* p : {t.forwarder.get(), &t.alpha.c.schedd(), t.beta_schedd.get()}) {
    p->signal(SIGKILL);
    p->wait(10000);
  }
  EXPECT_TRUE(storedJobs(t.forwarderSpool()).empty());
  EXPECT_TRUE(storedJobs(t.alpha.c.spool()).empty());
  EXPECT_EQ(storedJobs(t.beta.c.spool()),
            std::vector<std::string>{f.job + " varnuser1 " + std::to_string(getpwnam("varnuser1")->pw_uid) +
                                     " from alpha"});
  const std::map<std::string, int> flags = storedStepFlags(t.beta.c.spool());
  ASSERT_EQ(flags.count(f.job + ".0"), 1u);
  EXPECT_EQ(flags.at(f.job + ".0") & Step::FLAG_MOVE_JOB_HOLD, 0);
}

TEST_F(JobMove, AForwardedMoveBetaRefusesReleasesTheHoldAtTheForwarderAndTheJobStaysThere) {
  ForwardedMove f(true);
  ASSERT_TRUE(f.start());
  TwoClusters& t = f.t;
  WaitingCommand command;
  ASSERT_GT(command.port, 0);
  EXPECT_EQ(moveJob(t.alpha.c, f.job, "beta", command.port, t.forwarder_host), -1);
  const std::vector<std::string> heard = command.hear(f.job);
  ASSERT_FALSE(heard.empty());
  EXPECT_EQ(heard.back().rfind("final ", 0), 0u) << joined(heard);
  EXPECT_FALSE(heardOne(heard, "final 0: ", "")) << joined(heard);
  EXPECT_FALSE(heardOne(heard, "", "has been submitted")) << joined(heard);
  // The forwarder hears the failure and releases the hold; nothing is
  // mailed, the job is not cancelled.
  EXPECT_TRUE(waitFor([&] {
    return fileContains(t.forwarderLog(), "Remove job failed for job " + f.job + ". The job will be released from hold.");
  })) << t.everything();
  EXPECT_EQ(f.forwarderMails("Your job has been moved"), 0);
  EXPECT_FALSE(fileContains(t.forwarderLog(), "The job will be cancelled on this cluster.")) << t.everything();
  EXPECT_TRUE(waitFor([&] { return spoolJobFiles(t.alpha.c.spool()).empty(); })) << t.everything();
  EXPECT_TRUE(spoolJobFiles(t.beta.c.spool()).empty());
  t.forwarder->signal(SIGKILL);
  t.forwarder->wait(10000);
  const std::map<std::string, int> flags = storedStepFlags(t.forwarderSpool());
  ASSERT_EQ(flags.count(f.job + ".0"), 1u) << "the job left the forwarder";
  EXPECT_EQ(flags.at(f.job + ".0") & Step::FLAG_MOVE_JOB_HOLD, 0);
  EXPECT_EQ(storedJobs(t.forwarderSpool()),
            std::vector<std::string>{f.job + " varnuser1 " + std::to_string(getpwnam("varnuser1")->pw_uid) +
                                     " from alpha"});
}

// The forwarder is stopped while the outbound daemon tells it that beta
// took the job (144): the outbound daemon's read of the answer ends at its
// bound and the order is sent again, while the daemon goes on answering
// submissions and queries.  Once the forwarder goes on it finds both
// orders waiting; the job is cancelled there once and its owner mailed
// once, and the job stays in beta only.
TEST_F(JobMove, AForwarderThatStopsWhileToldTheOutcomeCancelsTheJobOnceWhenItGoesOn) {
  ForwardedMove f(false);
  ASSERT_TRUE(f.start());
  TwoClusters& t = f.t;
  WaitingCommand command;
  ASSERT_GT(command.port, 0);
  std::thread waiting([&] { command.hear(f.job); });
  // beta is held until the forwarder has handed the job on, so that the
  // forwarder can be stopped before the outcome comes.
  t.beta_schedd->signal(SIGSTOP);
  EXPECT_EQ(moveJob(t.alpha.c, f.job, "beta", command.port, t.forwarder_host), -1);
  EXPECT_TRUE(waitFor([&] { return fileContains(t.forwarderLog(), "ForwardRemoteJobOutboundTransaction: Schedd "); }))
      << t.everything();
  EXPECT_TRUE(waitFor([&] { return fileContains(t.alpha.c.log(), "Job " + f.job + " queued to remote Schedd"); }))
      << t.everything();
  t.forwarder->signal(SIGSTOP);
  t.beta_schedd->signal(SIGCONT);
  std::string out;
  EXPECT_EQ(t.submit("#!/bin/sh\n#VNR executable = /bin/true\n#VNR job_name = local\n", out), 0) << out;
  int jobs = 0;
  EXPECT_TRUE(testutil::forEachQueriedJob(t.alpha.c.streamPort(), [&](Job*) { return ++jobs, false; }));
  EXPECT_GE(jobs, 1);
  EXPECT_TRUE(waitFor([&] { return fileContains(t.alpha.c.log(), "Error receiving ack from " + t.forwarder_host); },
                      180000))
      << t.everything();
  t.forwarder->signal(SIGCONT);
  const std::string moved = "Job " + f.job + " moved to beta. The job will be cancelled on this cluster.";
  EXPECT_TRUE(waitFor([&] { return fileContains(t.forwarderLog(), moved); }, 120000)) << t.everything();
  EXPECT_TRUE(waitFor([&] { return harness::countLines(t.forwarderLog(), "@@@ RemoveMovedJobCmd jobid " + f.job) >= 2; },
                      120000))
      << t.everything();
  EXPECT_TRUE(waitFor([&] { return spoolJobFiles(t.forwarderSpool()).empty(); })) << t.everything();
  EXPECT_EQ(harness::countLines(t.forwarderLog(), moved), 1) << t.everything();
  EXPECT_EQ(f.forwarderMails("Your job has been moved to cluster beta."), 1) << t.everything();
  waiting.join();
  for (harness::Process* p : {t.forwarder.get(), t.beta_schedd.get()}) {
    p->signal(SIGKILL);
    p->wait(10000);
  }
  EXPECT_TRUE(storedJobs(t.forwarderSpool()).empty());
  EXPECT_EQ(storedJobs(t.beta.c.spool()),
            std::vector<std::string>{f.job + " varnuser1 " + std::to_string(getpwnam("varnuser1")->pw_uid) +
                                     " from alpha"});
}

}  // namespace

namespace {

// The job's daemon alone, its spool in a mount of its own, which the test
// makes read-only under it.
TEST(JobMoveStore, AMoveWhoseHoldCannotBeStoredIsRefusedWith34AndTheJobStaysAsItWas) {
  ASSERT_EQ(::geteuid(), 0u) << "needs root (a mount namespace of the daemon's own)";
  ScheddTestCluster a({"SCHEDD_INTERVAL=1"});
  ASSERT_TRUE(a.storeJobs(1, {{"0", Step::STATE_IDLE}}, [](VxStep* s) {
    auto* cred = new Credential();
    cred->initFromUser("varnuser1");
    s->job()->credential(*cred);
  }));
  // Alpha of a multicluster with beta: the move command is of this cluster.
  std::string cfg = harness::readFile(a.var("CONFIG"));
  cfg += "\nalpha: type = cluster\n    local = true\n    outbound_hosts = " + a.var("HOST") +
         "\nbeta: type = cluster\n    inbound_hosts = 127.0.0.9\n    outbound_hosts = 127.0.0.9\n";
  std::ofstream(a.var("CONFIG")) << cfg;
  ASSERT_TRUE(a.startPeers("40: ?raw i:0 eor\n"));
  ASSERT_TRUE(a.startScheddInPrivateMount()) << a.output();
  const std::string job = a.var("HOST") + ".1";
  ASSERT_TRUE(testutil::PrivateMount::setReadOnly(a.privatePid(), a.spool(), true));
  WaitingCommand command;
  ASSERT_GT(command.port, 0);
  EXPECT_EQ(moveJob(a, job, "beta", command.port), -1);
  const std::string message =
      "Cannot move job " + job + " because update of job queue on " + a.var("HOST") + " failed.";
  const std::vector<std::string> heard = command.hear(job);
  EXPECT_TRUE(heardOne(heard, "final -34: ", message)) << joined(heard) << harness::readFile(a.log());
  // The hold is taken back here and at the central manager.
  EXPECT_TRUE(waitFor([&] { return a.peerConnections(a.cmLog(), 40) == 1; })) << a.output();
  ASSERT_TRUE(testutil::PrivateMount::setReadOnly(a.privatePid(), a.spool(), false));
  a.schedd().signal(SIGKILL);
  a.schedd().wait(10000);
  const std::map<std::string, int> flags = storedStepFlags(a.spool());
  ASSERT_EQ(flags.count(a.stepId(1, 0)), 1u);
  EXPECT_EQ(flags.at(a.stepId(1, 0)) & Step::FLAG_MOVE_JOB_HOLD, 0);
}

}  // namespace

