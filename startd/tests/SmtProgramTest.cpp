// A not-shared parallel step that asks for SMT off, through the real
// Varn_startd on a fixture CPU tree of 8 CPUs in 4 cores (VARN_KERNEL_ROOT;
// the machine's own CPUs are never switched): the secondary threads are off
// line while the step runs, and all are back when it completes, when it is
// removed, and when it completes after the node daemon was killed with
// SIGKILL and started again while it ran.  The starter is a stand-in that
// reports RUNNING at once, COMPLETED when the test lets it (a file
// complete.<step>) and REMOVED when it is told to end (SIGINT).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/model/Job.h"
#include "lib/model/Status.h"
#include "lib/net/VnStream.h"
#include "lib/trans/AllCommands.h"
#include "startd/tests/MetricsFixture.h"
#include "tests/harness/NodeTreeCluster.h"
#include "tests/harness/StartOrder.h"
#include "tests/harness/StartdProgramFixture.h"

namespace fs = std::filesystem;
using harness::octalState;
using harness::statusWords;
using namespace startd_program;

namespace {

struct SmtCluster : Cluster {
  explicit SmtCluster(bool rsets = false) : Cluster({"STARTD_DEBUG=D_DAEMON D_FULLDEBUG"}) {
    starters = dir + "/starters";
    fs::create_directories(starters);
    script = dir + "/smt_starter";
    const std::string exec = v.at("EXECUTE");
    std::ofstream(script)
        << "#!/bin/sh\nd=" << starters << "\nme=$$\ntouch \"$d/$me.started\"\nstep=\nwhile [ $# -gt 0 ]; do [ \"$1\" = -s ] && step=$2; shift; "
        << "done\n[ -n \"$step\" ] || exec sleep 300\necho \"$step\" > \"$d/$me.step\"\n"
        // A restarted node daemon pings the starter on its socket.
        << harness::program("vnpeer") << " listen -u " << v.at("COMM") << "/.${me}_startd_sun -s " << dir
        << "/ping.script -l \"$d/$me.ping.log\" > /dev/null 2>&1 &\necho $! > \"$d/$me.listener\"\n"
        << "trap 'kill $(cat \"$d/$me.listener\")' EXIT\n"
        << "state() { f=" << exec << "/job_status.$step; [ -f \"$f\" ] && printf "
        << "\"\\000\\000\\000\\001\\000\\000\\000\\004\\000\\000\\000\\\\$1\" >> \"$f\"; }\n"
        << "report() { n=0; until " << harness::program("vnpeer")
        << " send -u \"$VARN_TEST_STARTD_SOCKET\" 63 \"s:$step\" $1 eor ?i >> \"$d/$me.reports\" 2>&1; do "
           "n=$((n+1)); [ $n -ge 30 ] && return 1; sleep 1; done; }\n"
        << "trap 'state " << octalState(Status::STATE_REMOVED) << "; report \"" << statusWords(Status::STATE_REMOVED)
        << "\"; exit 0' INT\n"
        << "report \"" << statusWords(Status::STATE_RUNNING) << "\"\n"
        << "while [ ! -e \"$d/complete.$step\" ]; do sleep 1 & wait $!; done\n"
        << "state " << octalState(Status::STATE_COMPLETED) << "\n"
        << "report \"" << statusWords(Status::STATE_COMPLETED) << "\"\n";
    ::chmod(script.c_str(), 0755);
    std::ofstream(dir + "/ping.script") << "75: ?raw i:1 eor\n";
    std::string cfg = slurp(v.at("CONFIG"));
    const std::string anchor = "    max_starters = 4\n";
    if (size_t at = cfg.find(anchor); rsets && at != std::string::npos)
      cfg.replace(at, anchor.size(), "    max_starters = 8\n    rset_support = RSET_MCM_AFFINITY\n");
    std::ofstream(v.at("CONFIG")) << "STARTER = " + script + "\n" + cfg;
    // The job-queue daemon's two ports take the node daemon's reports.
    const std::string peer_script = dir + "/schedd.script";
    std::ofstream(peer_script) << "63: ?raw i:1 eor\n";
    for (const char* p : {"SCHEDD_PORT", "SCHEDD_STATUS_PORT"})
      peers.emplace_back(std::vector<std::string>{harness::program("vnpeer"), "listen", "-p", v.at(p), "-l",
                                                  dir + "/schedd.peer.log." + p, "-s", peer_script},
                         dir + "/schedd.peer." + p + ".out");
  }
  ~SmtCluster() {
    std::error_code ec;
    for (auto& e : fs::directory_iterator(starters, ec)) {
      std::string n = e.path().filename();
      // Every stand-in (a prestarted one too) and its socket's listener.
      const bool ours = (n.size() > 8 && n.compare(n.size() - 8, 8, ".started") == 0);
      if (ours) ::kill(std::atoi(n.c_str()), SIGKILL);
      if (n.size() > 9 && n.compare(n.size() - 9, 9, ".listener") == 0)
        ::kill(std::atoi(slurp(e.path()).c_str()), SIGKILL);
    }
  }
  std::vector<std::pair<std::string, std::string>> env(const std::string& root) const {
    return {{"VARN_KERNEL_ROOT", root}, {"VARN_TEST_STARTD_SOCKET", v.at("COMM") + "/Varn_startd_unix_stream"}};
  }
  int port() const { return std::atoi(v.at("STARTD_PORT").c_str()); }
  std::string host() const { return v.at("HOST"); }
  std::string sid(int n) const { return host() + "." + std::to_string(n) + ".0"; }
  bool daemonUp() const {
    return waitFor([&] { return started(); }) && harness::waitForPort("127.0.0.1", port(), 20000);
  }
  // A not-shared parallel step asking for SMT off; with `instances`, a
  // task of that many instances asking for CPUs of their own.
  int order(int n, int instances = 0) const {
    Job* j = harness::makeStartJob({.host = host(), .number = n, .dispatch = 1700000000});
    Step* s = j->steps[0];
    s->parallel_type = Step::PARALLEL;
    s->node_usage = Step::NOT_SHARED;
    s->step_vars->smt_required = SMT_OFF;
    if (instances > 0) {
      s->rset_req.rset_type = RSetReq::RSET_MCM_AFFINITY;
      auto* node = new Node();
      auto* task = new Task();
      for (int i = 0; i < instances; ++i) {
        auto* ti = new TaskInstance();
        ti->task_id = i;
        ti->machine_name = host().c_str();
        task->task_instances.add(ti);
      }
      node->tasks.add(task);
      s->nodes.add(node);
    }
    int answer = harness::sendStartOrder(port(), j);
    j->rel_ref("makeJob");
    return answer;
  }
  bool ended(int n) const {
    return waitFor([&] { return fs::exists(v.at("EXECUTE") + "/terminated/job_status." + sid(n)); }, 60000ms);
  }
  std::string everything() const { return "--- StartLog\n" + slurp(log()) + "\n--- stderr\n" + slurp(dir + "/stderr"); }
  std::string starters, script;
  std::vector<harness::Process> peers;
};

std::string online(KernelTree& t) {
  std::string s;
  for (int i = 0; i < 8; ++i) s += t.read("/sys/devices/system/cpu/cpu" + std::to_string(i) + "/online").substr(0, 1);
  return s;
}

TEST(SmtProgram, SecondariesAreOffWhileTheStepRunsAndBackAfterItsEnd) {
  KernelTree t;
  t.machine(1, 4, 2);  // cores {0,4} {1,5} {2,6} {3,7}
  t.write("/proc/meminfo", "MemTotal: 16384000 kB\nMemFree: 8000512 kB\nSwapFree: 1024 kB\n");
  t.write("/proc/vmstat", "pswpin 1\npswpout 2\n");
  t.write("/proc/loadavg", "0.10 0.10 0.10 1/100 1\n");
  t.write("/proc/mounts", "");
  t.write("/var/run/utmp", "");
  SmtCluster c;
  const std::string group = "varn_test_smt_" + std::to_string(getpid());
  auto d = std::make_unique<Daemon>(c, group, std::vector<std::string>{}, c.env(t.root()));
  ASSERT_TRUE(c.daemonUp()) << c.everything();
  const std::string all_on = "11111111", secondaries_off = "11110000";

  // Completed.
  ASSERT_EQ(c.order(1), 1) << c.everything();
  EXPECT_TRUE(waitFor([&] { return online(t) == secondaries_off; })) << online(t) << "\n" << c.everything();
  std::ofstream(c.starters + "/complete." + c.sid(1)) << "";
  ASSERT_TRUE(c.ended(1)) << c.everything();
  EXPECT_TRUE(waitFor([&] { return online(t) == all_on; })) << online(t) << "\n" << c.everything();

  // Removed.
  ASSERT_EQ(c.order(2), 1) << c.everything();
  EXPECT_TRUE(waitFor([&] { return online(t) == secondaries_off; })) << online(t) << "\n" << c.everything();
  std::string out;
  harness::run({harness::program("vnpeer"), "send", "-h", "127.0.0.1", "-p", std::to_string(c.port()),
                std::to_string(KillJobCmd), "s:" + c.sid(2), "eor", "?i"},
               out, 20000);
  EXPECT_TRUE(contains(out, "int 1")) << out;
  ASSERT_TRUE(c.ended(2)) << c.everything();
  EXPECT_TRUE(waitFor([&] { return online(t) == all_on; })) << online(t) << "\n" << c.everything();

  // The node daemon killed and started again while the step runs: the
  // new one finds SMT off but puts back the machine's own state.
  ASSERT_EQ(c.order(3), 1) << c.everything();
  ASSERT_TRUE(waitFor([&] { return online(t) == secondaries_off; })) << online(t) << "\n" << c.everything();
  ASSERT_TRUE(waitFor([&] { return contains(slurp(c.log()), "Step " + c.sid(3) + " status RUNNING from its starter."); }))
      << c.everything();
  ::kill(d->pid, SIGKILL);
  ASSERT_TRUE(d->ended());
  d.reset();
  d = std::make_unique<Daemon>(c, group, std::vector<std::string>{}, c.env(t.root()));
  ASSERT_TRUE(harness::waitForPort("127.0.0.1", c.port(), 90000)) << c.everything();
  EXPECT_EQ(online(t), secondaries_off);
  std::ofstream(c.starters + "/complete." + c.sid(3)) << "";
  ASSERT_TRUE(c.ended(3)) << c.everything();
  EXPECT_TRUE(waitFor([&] { return online(t) == all_on; })) << online(t) << "\n" << c.everything();
  // The kept state goes just after the CPUs are back on.
  EXPECT_TRUE(waitFor([&] { return !fs::exists(c.v.at("EXECUTE") + "/.smt_original_state"); })) << c.everything();
  EXPECT_TRUE(d->stop()) << c.everything();
}

// More CPUs asked for than the machine has free: the step is rejected
// with reason 21 and its text, and SMT is back at once.
TEST(SmtProgram, TooFewCpusRejectTheStepWithReason21) {
  KernelTree t;
  t.machine(1, 4, 2);
  t.write("/proc/meminfo", "MemTotal: 16384000 kB\nMemFree: 8000512 kB\nSwapFree: 1024 kB\n");
  t.write("/proc/vmstat", "pswpin 1\npswpout 2\n");
  t.write("/proc/loadavg", "0.10 0.10 0.10 1/100 1\n");
  t.write("/proc/mounts", "");
  t.write("/var/run/utmp", "");
  SmtCluster c(true);
  Daemon d(c, "varn_test_smt21_" + std::to_string(getpid()), {}, c.env(t.root()));
  ASSERT_TRUE(c.daemonUp()) << c.everything();
  // With SMT off four CPUs are left for five instances.
  ASSERT_EQ(c.order(1, 5), 1) << c.everything();
  ASSERT_TRUE(c.ended(1)) << c.everything();
  const std::string log = slurp(c.log());
  EXPECT_TRUE(contains(log, "Not enough CpuUsages for the number of tasks (cpu_usages.size() is 4 and ti count is 5)."))
      << c.everything();
  EXPECT_TRUE(contains(log, c.host() + ": Startd could not assign CPUs to each task to meet the affinity requirements "
                                       "of the step."))
      << c.everything();
  EXPECT_EQ(online(t), "11111111");
  EXPECT_TRUE(d.stop()) << c.everything();
}

}  // namespace
