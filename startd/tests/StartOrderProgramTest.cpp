// Start orders reach a real Varn_startd and become starter processes: from
// the real Varn_schedd through the stand-in central manager (the node
// tree's start order), and directly (JobStart, 3) for the answers to a
// repeated order, another dispatch, a drained node, a resumed node and a
// status file that cannot be written; prestarted starters wait in the pool
// and a start order takes one of them.  The starter is the tests' stand-in
// (fixtures/starter/test_starter), which records its command line and
// parent and announces itself when it has no step.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "lib/model/Credential.h"
#include "lib/model/Element.h"
#include "lib/model/Job.h"
#include "lib/net/ConnectionStart.h"
#include "lib/net/VnSocket.h"
#include "lib/net/VnStream.h"
#include "lib/trans/AllCommands.h"
#include "tests/harness/StartdProgramFixture.h"
#include "tests/harness/StartOrder.h"

namespace fs = std::filesystem;
using namespace startd_program;

namespace {

const std::string kStarterScript = std::string(VARN_SOURCE_DIR) + "/startd/tests/fixtures/starter/test_starter";

// A one-machine cluster whose node daemon runs the stand-in starter.
struct NodeCluster : Cluster {
  explicit NodeCluster(int prestarted, const std::vector<std::string>& more = {})
      : Cluster(sets(more)) {
    std::string cfg = slurp(v.at("CONFIG"));
    std::string anchor = "    max_starters = 4\n";
    size_t at = cfg.find(anchor);
    if (at != std::string::npos)
      cfg.insert(at + anchor.size(), "    prestarted_starters = " + std::to_string(prestarted) + "\n");
    std::ofstream(v.at("CONFIG")) << cfg;
    starters = dir + "/starters";
    fs::create_directories(starters);
  }
  ~NodeCluster() {
    // The stand-in starters wait for a signal: end every one still there.
    for (int pid : starterPids()) kill(pid, SIGKILL);
  }
  static std::vector<std::string> sets(std::vector<std::string> more) {
    more.push_back("STARTER=" + kStarterScript);
    more.push_back("STARTD_DEBUG=D_DAEMON D_FULLDEBUG D_HIERARCHY");
    return more;
  }
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"VARN_TEST_STARTER_DIR", starters},
            {"VARN_TEST_VNPEER", harness::program("vnpeer")},
            {"VARN_TEST_STARTD_SOCKET", v.at("COMM") + "/Varn_startd_unix_stream"}};
  }
  std::vector<int> starterPids(const std::string& suffix = ".args") const {
    std::vector<int> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(starters, ec)) {
      std::string n = e.path().filename();
      if (n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
        out.push_back(std::atoi(n.c_str()));
    }
    return out;
  }
  std::string args(int pid) const {
    std::string a = slurp(starters + "/" + std::to_string(pid) + ".args");
    while (!a.empty() && a.back() == '\n') a.pop_back();
    return a;
  }
  int ppid(int pid) const { return std::atoi(slurp(starters + "/" + std::to_string(pid) + ".ppid").c_str()); }
  int port() const { return std::atoi(v.at("STARTD_PORT").c_str()); }
  std::string host() const { return v.at("HOST"); }
  std::string exec() const { return v.at("EXECUTE"); }
  // The pid the daemon logged for the step's starter, or 0.
  int startedPid(const std::string& sid) const {
    std::smatch m;
    std::string text = slurp(log());
    std::regex re("JOB_START: Step " + std::regex_replace(sid, std::regex("\\."), "\\.") +
                  ": Starting\\. Starter process id = ([0-9]+)");
    return std::regex_search(text, m, re) ? std::atoi(m[1].str().c_str()) : 0;
  }
  bool daemonUp() const {
    return waitFor([&] { return started(); }) && harness::waitForPort("127.0.0.1", port(), 20000);
  }
  std::string everything() const {
    std::string t = "--- StartLog\n" + slurp(log()) + "\n--- stderr\n" + slurp(dir + "/stderr");
    for (const char* f : {"/SchedLog", "/NegotiatorLog", "/schedd.log"}) t += "\n--- " + std::string(f) + "\n" + slurp(v.at("LOG") + f);
    return t;
  }
  std::string starters;
};

int order(NodeCluster& c, int number, int dispatch) {
  return harness::startOrder(c.port(), {.host = c.host(), .number = number, .dispatch = dispatch});
}

std::string sid(NodeCluster& c, int number) { return c.host() + "." + std::to_string(number) + ".0"; }

int control(NodeCluster& c, int command) {
  std::string out;
  return harness::run({harness::program("vnpeer"), "send", "-h", "127.0.0.1", "-p", std::to_string(c.port()),
                       std::to_string(command)},
                      out, 20000);
}

// A fake job-queue daemon on both of its ports that takes status reports.
struct FakeSchedd {
  FakeSchedd(const NodeCluster& c) : log(c.dir + "/schedd.peer.log") {
    std::string script = c.dir + "/schedd.script";
    std::ofstream(script) << "63: ?raw i:1 eor\n";
    for (const char* p : {"SCHEDD_PORT", "SCHEDD_STATUS_PORT"})
      peers.emplace_back(std::vector<std::string>{harness::program("vnpeer"), "listen", "-p", c.v.at(p), "-l",
                                                  log + "." + p, "-s", script},
                         log + "." + p + ".out");
  }
  int reports() const {
    return count(slurp(log + ".SCHEDD_PORT"), "CONNECTION command=63 ") +
           count(slurp(log + ".SCHEDD_STATUS_PORT"), "CONNECTION command=63 ");
  }
  std::string log;
  std::vector<harness::Process> peers;
};

// JobStart answers once per dispatch; a drained node refuses with its
// reason and reports the rejection; after a resume a new order starts; a
// status file that cannot be written answers 0 and drains the node.
TEST(StartOrderProgram, DirectOrdersAreAnsweredPerDispatchAndNodeState) {
  NodeCluster c(0);
  FakeSchedd schedd(c);
  Daemon d(c, "varn_test_startorder_" + std::to_string(getpid()), {}, c.env());
  ASSERT_TRUE(c.daemonUp()) << c.everything();

  ASSERT_EQ(order(c, 1, 1700000000), 1) << c.everything();
  ASSERT_TRUE(waitFor([&] { return c.startedPid(sid(c, 1)) > 0; })) << c.everything();
  int pid = c.startedPid(sid(c, 1));
  EXPECT_TRUE(fs::exists(c.exec() + "/job_status." + sid(c, 1)));
  ASSERT_TRUE(waitFor([&] { return fs::exists(c.starters + "/" + std::to_string(pid) + ".args"); }));
  EXPECT_EQ(c.args(pid), "Varn_starter -p 232 -s " + sid(c, 1) + " -c " + c.v.at("COMM"));
  EXPECT_EQ(c.ppid(pid), d.pid);

  // The same dispatch again, and another dispatch of the running step.
  EXPECT_EQ(order(c, 1, 1700000000), 2);
  EXPECT_EQ(order(c, 1, 1700000099), -1);
  EXPECT_TRUE(contains(slurp(c.log()), "Dispatch times for new request and already active step DO NOT match"));
  EXPECT_EQ(c.starterPids().size(), 1u);

  // Drained: the order is taken, the step rejected with the node's reason
  // and the rejection reported to the job-queue daemon.
  ASSERT_EQ(control(c, 45), 0);
  ASSERT_TRUE(waitFor([&] { return contains(slurp(c.log()), "Got DRAIN command."); }));
  int before = schedd.reports();
  EXPECT_EQ(order(c, 2, 1700000000), 1);
  EXPECT_TRUE(waitFor([&] {
    return contains(slurp(c.log()), c.host() + ": Startd machine suspended, drained or flushed.");
  })) << c.everything();
  EXPECT_TRUE(waitFor([&] { return schedd.reports() > before; })) << c.everything();
  EXPECT_TRUE(waitFor([&] { return fs::exists(c.exec() + "/terminated/job_status." + sid(c, 2)); }));
  EXPECT_EQ(c.startedPid(sid(c, 2)), 0);

  // Resumed: a new order starts; the first step still runs.
  ASSERT_EQ(control(c, 46), 0);
  ASSERT_TRUE(waitFor([&] { return contains(slurp(c.log()), "Got RESUME command."); }));
  EXPECT_EQ(order(c, 3, 1700000000), 1);
  EXPECT_TRUE(waitFor([&] { return c.startedPid(sid(c, 3)) > 0; })) << c.everything();
  EXPECT_EQ(kill(pid, 0), 0);

  // A status file that cannot be written: answered 0, nothing left, the
  // node drained and its administrators told.
  fs::create_directories(c.exec() + "/.job_status." + sid(c, 4) + ".new/x");
  EXPECT_EQ(order(c, 4, 1700000000), 0);
  EXPECT_FALSE(fs::exists(c.exec() + "/job_status." + sid(c, 4)));
  std::string io_mail;
  EXPECT_TRUE(waitFor([&] {
    for (const std::string& m : c.mails())
      if (contains(m, "Error attempting to write a status file on")) io_mail = m;
    return !io_mail.empty();
  })) << c.everything();
  // With the daemon's own log's last lines, the failure among them.
  EXPECT_TRUE(contains(io_mail, "StartLog Error attempting to write a status file on \"" + c.host() + "\"\n"))
      << io_mail;
  EXPECT_TRUE(contains(io_mail, "*** The last 20 lines of the \"StartLog\" logfile follow: ***\n\n")) << io_mail;
  EXPECT_TRUE(contains(io_mail, "JOB_START: " + sid(c, 4) + " cannot write to status file")) << io_mail;
  EXPECT_TRUE(contains(io_mail, "\n *** End of the last 20 lines of the \"StartLog\" logfile ***\n\n"));
  EXPECT_TRUE(waitFor([&] {
    order(c, 5, 1700000000);
    return contains(slurp(c.log()), "JOB_START: Machine is Drained. Job refused.");
  })) << c.everything();
  EXPECT_TRUE(d.stop());
}

// The node runs no more steps than its max_starters: a start beyond them is
// rejected with its reason and gets no starter, and gives back what it
// counted.
TEST(StartOrderProgram, AStartBeyondTheMachinesStartersIsRejected) {
  NodeCluster c(0);
  {
    std::string cfg = slurp(c.v.at("CONFIG"));
    size_t at = cfg.find("    max_starters = 4\n");
    ASSERT_NE(at, std::string::npos) << cfg;
    cfg.replace(at, std::strlen("    max_starters = 4\n"), "    max_starters = 2\n");
    std::ofstream(c.v.at("CONFIG")) << cfg;
  }
  FakeSchedd schedd(c);
  Daemon d(c, "varn_test_startorder_max_" + std::to_string(getpid()), {}, c.env());
  ASSERT_TRUE(c.daemonUp()) << c.everything();
  for (int n = 1; n <= 2; ++n) {
    ASSERT_EQ(order(c, n, 1700000000), 1) << c.everything();
    ASSERT_TRUE(waitFor([&] { return c.startedPid(sid(c, n)) > 0; })) << c.everything();
  }
  EXPECT_EQ(order(c, 3, 1700000000), 1);
  EXPECT_TRUE(waitFor([&] {
    return contains(slurp(c.log()), c.host() + ": Startd has reached maximum Starters for this machine.");
  })) << c.everything();
  EXPECT_TRUE(waitFor([&] { return fs::exists(c.exec() + "/terminated/job_status." + sid(c, 3)); }))
      << c.everything();
  EXPECT_EQ(c.startedPid(sid(c, 3)), 0);
  // (Each stand-in starter notes its arguments a moment after the node
  // daemon logs its start.)
  EXPECT_TRUE(waitFor([&] { return c.starterPids().size() == 2u; })) << c.starterPids().size();
  EXPECT_EQ(c.starterPids().size(), 2u);
  // The rejected step gave its starters back: the next order is refused
  // the same way, not counted on top of it.
  EXPECT_EQ(order(c, 4, 1700000000), 1);
  EXPECT_TRUE(waitFor([&] { return fs::exists(c.exec() + "/terminated/job_status." + sid(c, 4)); }))
      << c.everything();
  EXPECT_TRUE(contains(slurp(c.log()), "JOB_START: Step " + sid(c, 4) + " needs 1 starters; 3 of the machine's 2"))
      << c.everything();
  EXPECT_TRUE(d.stop());
}

// Prestarted starters wait in the pool (announced, without a step); a start
// order takes one of them and the pool is filled again.
TEST(StartOrderProgram, StartOrderTakesAPrestartedStarter) {
  NodeCluster c(2);
  FakeSchedd schedd(c);
  Daemon d(c, "varn_test_prestart_" + std::to_string(getpid()), {}, c.env());
  ASSERT_TRUE(c.daemonUp()) << c.everything();
  ASSERT_TRUE(waitFor([&] { return c.starterPids(".announced").size() == 2; })) << c.everything();
  std::vector<int> pool = c.starterPids(".announced");
  for (int p : pool) {
    EXPECT_EQ(c.args(p), "Varn_starter -p 232 -c " + c.v.at("COMM"));
    EXPECT_EQ(c.ppid(p), d.pid);
    EXPECT_TRUE(contains(slurp(c.starters + "/" + std::to_string(p) + ".env"), "MP_CHECKPOINT=yes"));
  }
  EXPECT_EQ(order(c, 1, 1700000000), 1) << c.everything();
  ASSERT_TRUE(waitFor([&] { return c.startedPid(sid(c, 1)) > 0; })) << c.everything();
  int taken = c.startedPid(sid(c, 1));
  EXPECT_TRUE(taken == pool[0] || taken == pool[1]) << taken;
  EXPECT_FALSE(contains(slurp(c.log()), "GETSTARTER: NO Pre Started Starter found."));
  // One more is spawned to keep two waiting.
  EXPECT_TRUE(waitFor([&] { return c.starterPids(".announced").size() == 3; })) << c.everything();
  // The stand-in does not listen: the step is offered four times (three
  // retries), no more.
  const std::string failed = "JobStep outbound transaction failed, retry_count=";
  EXPECT_TRUE(waitFor([&] { return count(slurp(c.log()), failed) == 4; })) << c.everything();
  EXPECT_TRUE(d.stop()) << d.status << c.everything();
  EXPECT_EQ(count(slurp(c.log()), failed), 4);
  // The daemon's end takes its idle prestarted starters with it.
  for (int p : c.starterPids(".announced"))
    if (p != taken) {
      EXPECT_TRUE(waitFor([&] { return kill(p, 0) != 0; })) << p;
    }
}

// A prestarted starter that ends before it told the daemon it is ready
// leaves the pool one short: another is spawned in its place.
TEST(StartOrderProgram, APrestartedStarterThatEndsBeforeItIsReadyIsReplaced) {
  NodeCluster c(1);
  std::ofstream(c.starters + "/hold").close();  // no starter announces itself
  Daemon d(c, "varn_test_prestart_end_" + std::to_string(getpid()), {}, c.env());
  ASSERT_TRUE(c.daemonUp()) << c.everything();
  ASSERT_TRUE(waitFor([&] { return c.starterPids().size() == 1; })) << c.everything();
  const int first = c.starterPids()[0];
  ASSERT_EQ(kill(first, SIGKILL), 0);
  ASSERT_TRUE(waitFor([&] { return c.starterPids().size() == 2; })) << c.everything();
  int second = 0;
  for (int p : c.starterPids())
    if (p != first) second = p;
  // The new one joins the pool once it is ready.
  fs::remove(c.starters + "/hold");
  EXPECT_TRUE(waitFor([&] { return c.starterPids(".announced") == std::vector<int>{second}; })) << c.everything();
  EXPECT_TRUE(d.stop()) << c.everything();
}

// A drain ends the idle prestarted starters and refuses new orders with
// the node's reason; a second drain is ignored; a resume fills the pool
// again.
TEST(StartOrderProgram, DrainEndsThePrestartedStartersAndASecondDrainIsIgnored) {
  NodeCluster c(2);
  FakeSchedd schedd(c);
  Daemon d(c, "varn_test_drain_" + std::to_string(getpid()), {}, c.env());
  ASSERT_TRUE(c.daemonUp()) << c.everything();
  ASSERT_TRUE(waitFor([&] { return c.starterPids(".announced").size() == 2; })) << c.everything();
  std::vector<int> pool = c.starterPids(".announced");

  ASSERT_EQ(control(c, DrainCmd), 0);
  for (int p : pool) EXPECT_TRUE(waitFor([&] { return kill(p, 0) != 0; })) << p << c.everything();
  ASSERT_EQ(control(c, DrainCmd), 0);
  EXPECT_TRUE(waitFor([&] { return contains(slurp(c.log()), "Already drained. DRAIN command ignored."); }))
      << c.everything();
  EXPECT_EQ(count(slurp(c.log()), "Got DRAIN command."), 2);

  EXPECT_EQ(order(c, 1, 1700000000), 1);
  EXPECT_TRUE(waitFor([&] {
    return contains(slurp(c.log()), c.host() + ": Startd machine suspended, drained or flushed.");
  })) << c.everything();
  EXPECT_EQ(c.startedPid(sid(c, 1)), 0);
  EXPECT_EQ(c.starterPids(".announced").size(), 2u) << "no starter is prestarted while drained";

  ASSERT_EQ(control(c, ResumeCmd), 0);
  EXPECT_TRUE(waitFor([&] { return c.starterPids(".announced").size() == 4; })) << c.everything();
  EXPECT_TRUE(d.stop()) << c.everything();
}

// The main road up to the starter: vnrsubmit, the real job-queue daemon,
// the stand-in central manager, the node tree's start order to the real
// node daemon, which writes the status file and runs the starter with the
// step's command line as its own child.
TEST(StartOrderProgram, SubmittedJobStartsThroughTheRealJobQueueDaemon) {
  NodeCluster c(0, {"SCHEDD_DEBUG=D_DAEMON D_FULLDEBUG D_HIERARCHY", "NEGOTIATOR_LOG=$(LOG)/NegotiatorLog"});
  std::string rms = c.dir + "/rm.script";
  std::ofstream(rms) << "22: ?raw i:196608 eor\n19: ?raw\n203: ?raw i:1 eor\n20: ?raw\n";
  harness::Process rm({harness::program("vnpeer"), "listen", "-a", "127.0.0.1", "-p", c.v.at("RESMGR_PORT"), "-l",
                       c.dir + "/rm.log", "-s", rms},
                      c.dir + "/rm.out");
  setenv("VARN_CONFIG_FILE", c.v.at("VARN_CONFIG_FILE").c_str(), 1);
  harness::Process negotiator({std::string(VARN_BUILD_DIR) + "/platform/negotiator/Varn_negotiator", "-f", "-L",
                               c.v.at("LOG") + "/NegotiatorLog"},
                              c.dir + "/negotiator.out");
  ASSERT_TRUE(harness::waitForPort("127.0.0.1", std::atoi(c.v.at("NEGOTIATOR_PORT").c_str())));
  Daemon d(c, "varn_test_schedd_start_" + std::to_string(getpid()), {}, c.env());
  ASSERT_TRUE(c.daemonUp()) << c.everything();
  harness::Process schedd({std::string(VARN_BUILD_DIR) + "/schedd/Varn_schedd", "-f", "-c", c.v.at("COMM")},
                          c.dir + "/schedd.out");
  ASSERT_TRUE(harness::waitForPort("127.0.0.1", std::atoi(c.v.at("SCHEDD_STATUS_PORT").c_str())))
      << c.everything();

  std::string jcf = c.dir + "/job.cmd";
  std::ofstream(jcf) << "#!/bin/sh\n#VNR job_name = first\n#VNR executable = /bin/true\n";
  std::string out;
  ASSERT_EQ(harness::run({std::string(VARN_BUILD_DIR) + "/platform/submit/vnrsubmit", "-q", jcf}, out), 0) << out;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  std::string step = out + ".0";
  ASSERT_TRUE(waitFor([&] { return c.startedPid(step) > 0; }, 60000ms)) << out << c.everything();
  int pid = c.startedPid(step);
  EXPECT_TRUE(contains(slurp(c.log()), "JOB_START: job buffer is enabled."));
  EXPECT_TRUE(fs::exists(c.exec() + "/job_status." + step));
  ASSERT_TRUE(waitFor([&] { return fs::exists(c.starters + "/" + std::to_string(pid) + ".args"); }));
  EXPECT_EQ(c.args(pid), "Varn_starter -p 232 -s " + step + " -c " + c.v.at("COMM"));
  EXPECT_EQ(c.ppid(pid), d.pid);
  schedd.stop(5000);
  negotiator.stop(3000);
}

}  // namespace
