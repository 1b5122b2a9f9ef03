// The node daemon's conversations with a real starter, on loopback with
// every program of a job's road: a reject order (237) ends the running
// step as rejected with the order's text; the starter tells the node
// daemon when the step's user tasks have ended (117), its requests sharing
// one connection while it is young; a starter killed with
// SIGKILL leaves no command socket in the communication folder; a query
// client's questions (31, 151, 188) are answered, and a block that did not
// boot rejects the step.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "lib/trans/AllCommands.h"
#include "tests/harness/NodeRoad.h"

using namespace startd_program;

namespace {

struct ConversationCluster : NodeRoad {
  ConversationCluster()
      : NodeRoad({"STARTD_DEBUG=D_DAEMON D_FULLDEBUG D_TRANSACTION"},
                 "varn_test_conversations_" + std::to_string(getpid())) {}
  // Starts the cluster and submits `name` (its script writes the task's pid
  // to <name>.pid first); the step id once the task runs.
  std::string startWithStep(const std::string& name, const std::string& body) {
    if (!harness::mungeRunning() || uidOf("varnuser1") == static_cast<uid_t>(-1) || !start()) return "";
    std::string sid = submit(name, "", "echo $$ > " + name + ".pid\n" + body);
    if (sid.empty() || !waitFor([&] { return pidFile(name + ".pid") > 0; }, 60000ms)) return "";
    if (starterPid(sid) <= 0) return "";
    return sid;
  }
  std::string starterSocket(int pid) const { return v.at("COMM") + "/." + std::to_string(pid) + "_startd_sun"; }
};

TEST(StarterConversations, RejectOrderEndsTheRunningStepAsRejected) {
  ConversationCluster c;
  const std::string sid = c.startWithStep("rejected", "exec sleep 300\n");
  ASSERT_FALSE(sid.empty()) << c.everything();
  const int task = c.pidFile("rejected.pid"), starter = c.starterPid(sid);
  // The order as the node daemon sends it (root on this machine), on the
  // starter's command socket.
  std::string out;
  harness::run({harness::program("vnpeer"), "send", "-u", c.starterSocket(starter), std::to_string(RejectJobCmd),
                "s:" + hostName() + ": the adapter went away", "eor", "?i"},
               out, 20000);
  EXPECT_TRUE(contains(out, "int 1")) << out << c.starterLogs();
  EXPECT_TRUE(waitFor([&] { return c.scheddSaw(sid, "REJECTED"); }, 60000ms)) << c.everything();
  EXPECT_TRUE(waitFor([&] { return gone(task); })) << c.everything();
  const std::string log = c.starterLogs();
  EXPECT_TRUE(contains(log, sid + " Receiving RejectJobCmd from Startd.")) << log;
  EXPECT_TRUE(contains(log, "JobMgr::rejectjobStep: " + sid + " Jop step is being rejected")) << log;
  EXPECT_FALSE(c.scheddSaw(sid, "COMPLETED")) << c.everything();
}

TEST(StarterConversations, StarterTellsTheNodeDaemonThatTheUserTasksEnded) {
  ConversationCluster c;
  const std::string sid = c.startWithStep("ended", "exit 0\n");
  ASSERT_FALSE(sid.empty()) << c.everything();
  EXPECT_TRUE(waitFor([&] { return c.scheddSaw(sid, "COMPLETED"); }, 60000ms)) << c.everything();
  EXPECT_TRUE(waitFor([&] {
    return contains(slurp(c.log()), "Notification of user tasks termination received from Starter for job step " + sid);
  })) << slurp(c.log());
  EXPECT_TRUE(contains(c.starterLogs(), sid + " Sending UserTasksTerminatedTx to startd.")) << c.starterLogs();
}

// A short step's requests to the node daemon after the first (its
// statuses, the end of its user tasks) go on the connection the first one
// opened, and so does its second request to the job-queue daemon; a step
// whose task outlives the kept connection's age opens a new one for what
// it reports then.  Every status arrives either way.
TEST(StarterConversations, StarterRequestsShareKeptConnections) {
  struct Case {
    const char* name;
    const char* body;
    bool kept_at_the_end;
  };
  for (const Case& k : {Case{"quick", "exit 0\n", true}, Case{"slow", "sleep 4\n", false}}) {
    SCOPED_TRACE(k.name);
    ConversationCluster c;
    const std::string fds = std::string(k.name) + ".fds";
    const std::string sid = c.startWithStep(k.name, "ls -l /proc/$$/fd > " + fds + "\n" + k.body);
    ASSERT_FALSE(sid.empty()) << c.everything();
    // The task holds none of the starter's connections.
    EXPECT_TRUE(waitFor([&] { return contains(slurp(c.work + "/" + fds), "\n"); })) << c.everything();
    EXPECT_FALSE(contains(slurp(c.work + "/" + fds), "socket:")) << slurp(c.work + "/" + fds);
    EXPECT_TRUE(waitFor([&] { return c.scheddSaw(sid, "COMPLETED"); }, 60000ms)) << c.everything();
    EXPECT_TRUE(waitFor([&] {
      return contains(slurp(c.log()),
                      "Notification of user tasks termination received from Starter for job step " + sid);
    })) << slurp(c.log());
    const std::string log = c.starterLogs();
    const std::string kept = " goes on the kept connection to the node daemon.";
    EXPECT_TRUE(contains(log, sid + " JobStatusCmd" + kept)) << log;
    EXPECT_EQ(contains(log, sid + " UserTasksTerminatedTx" + kept), k.kept_at_the_end) << log;
    EXPECT_FALSE(contains(log, "failed on a kept connection")) << log;
    // Its requests to the job-queue daemon (the owner's credential, the
    // executable) share one connection too.
    EXPECT_TRUE(contains(log, " goes on the kept connection to the job-queue daemon.")) << log;
  }
}

TEST(StarterConversations, KilledStarterLeavesNoSocketBehind) {
  ConversationCluster c;
  const std::string sid = c.startWithStep("orphan", "exec sleep 300\n");
  ASSERT_FALSE(sid.empty()) << c.everything();
  const int starter = c.starterPid(sid);
  const std::string sock = c.starterSocket(starter);
  ASSERT_TRUE(std::filesystem::exists(sock)) << sock;
  ASSERT_EQ(::kill(starter, SIGKILL), 0);
  EXPECT_TRUE(waitFor([&] { return contains(slurp(c.log()), "Starter process " + std::to_string(starter) + " ended"); },
                      60000ms))
      << slurp(c.log());
  EXPECT_TRUE(waitFor([&] { return !std::filesystem::exists(sock); })) << sock;
}

}  // namespace

// The questions of a query client on the starter's command socket: the
// step's job with the end marker 9 (31); its block and its id, then the
// client's ack (151); the same exchange for a block that did not boot
// rejects the step with its text (188).  A query whose parameters do not
// come is answered with nothing and the next connection is served.
TEST(StarterConversations, QueryClientQuestionsAreAnswered) {
  ConversationCluster c;
  const std::string sid = c.startWithStep("asked", "exec sleep 300\n");
  ASSERT_FALSE(sid.empty()) << c.everything();
  const int task = c.pidFile("asked.pid"), starter = c.starterPid(sid);
  const std::string sock = c.starterSocket(starter);
  const std::string jid = sid.substr(0, sid.rfind('.'));
  const std::string peer = harness::program("vnpeer");
  std::string out;
  EXPECT_NE(harness::run({peer, "send", "-u", sock, std::to_string(QueryJobsCmd), "i:7", "eor", "?e"}, out, 20000), 0)
      << out;
  EXPECT_EQ(harness::run({peer, "send", "-m", hostName(), "-u", sock, std::to_string(QueryJobsCmd), "o:43{}", "eor", "?e", "?e"}, out,
                         20000),
            0)
      << out << c.starterLogs();
  EXPECT_TRUE(contains(out, "job " + jid + " owner varnuser1 steps " + sid + "\n")) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("element [0-9]+ 9\n$"))) << out;
  EXPECT_EQ(harness::run({peer, "send", "-u", sock, std::to_string(KqJobInfoCmd), "eor", "?s", "?s", "i:1", "eor"}, out,
                         20000),
            0)
      << out << c.starterLogs();
  EXPECT_EQ(out, "string \nstring " + sid + "\n") << c.starterLogs();
  EXPECT_FALSE(c.scheddSaw(sid, "REJECTED"));
  EXPECT_EQ(::kill(task, 0), 0) << "the block question ended the task";
  EXPECT_EQ(harness::run({peer, "send", "-u", sock, std::to_string(KqJobErrorCmd), "eor", "?s", "?s", "i:1", "eor"},
                         out, 20000),
            0)
      << out << c.starterLogs();
  EXPECT_TRUE(waitFor([&] { return c.scheddSaw(sid, "REJECTED"); }, 60000ms)) << c.everything();
  EXPECT_TRUE(waitFor([&] { return gone(task); })) << c.everything();
  const std::string log = c.starterLogs();
  EXPECT_TRUE(contains(log, sid + " Received QUERY JOB command.")) << log;
  EXPECT_TRUE(contains(log, sid + " Cannot receive query parms")) << log;
  EXPECT_TRUE(contains(log, sid + " Receiving request for Stratalon job info.")) << log;
  EXPECT_TRUE(contains(log, "Stratalon Step " + sid + " is rejected because block  failed to boot.")) << log;
  EXPECT_FALSE(c.scheddSaw(sid, "COMPLETED")) << c.everything();
}
