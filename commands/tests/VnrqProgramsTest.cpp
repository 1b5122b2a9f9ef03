// The job query command against the real daemons of a one-machine cluster:
// the resource manager and the job-queue daemon, jobs of varnuser1 handed in
// with the submit command, and every listing form of vnrq reading them from
// the resource manager's cache.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "commands/tests/VnrqFixture.h"
#include "tests/harness/Harness.h"

namespace {

using vnrqtest::vnrq;

using harness::built;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The words of a line.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

class VnrqPrograms : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!harness::mungeRunning()) GTEST_SKIP() << "munged is not running";
    std::vector<std::string> sets = {"RESOURCE_MGR_DEBUG=D_FULLDEBUG", "STARTER=" + built("starter/Varn_starter"),
                                     "SCHEDD_DEBUG=D_DAEMON", "STARTD_DEBUG=D_DAEMON",
                                     "NEGOTIATOR_LOG=$(LOG)/NegotiatorLog"};
    for (const std::string& k : extraSettings()) sets.push_back(k);
    c_ = std::make_unique<harness::Cluster>(sets);
    ASSERT_FALSE(c_->var("VARN_CONFIG_FILE").empty());
    chmod(c_->dir.c_str(), 0755);  // the submit command runs as varnuser1
    setenv("VARN_CONFIG_FILE", c_->var("VARN_CONFIG_FILE").c_str(), 1);
    start("resmgr", "resmgr/Varn_resource_mgr");
    ASSERT_TRUE(harness::waitForPort("127.0.0.1", std::atoi(c_->var("RESMGR_PORT").c_str()), 30000)) << output();
  }
  void TearDown() override {
    for (auto& p : procs_) p->stop(5000);
  }
  virtual std::vector<std::string> extraSettings() { return {}; }
  void start(const std::string& name, const std::string& program, const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv = {"/usr/bin/env", "VARN_CONFIG_FILE=" + c_->var("VARN_CONFIG_FILE")};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(built(program));
    if (name == "negotiator") {
      argv.insert(argv.end(), {"-f", "-L", c_->var("LOG") + "/NegotiatorLog"});
    } else {
      argv.insert(argv.end(), {"-f", "-c", c_->var("COMM")});
    }
    procs_.push_back(std::make_unique<harness::Process>(argv, c_->file(name + ".out")));
  }
  bool listening(const std::string& port_key) {
    return harness::waitForPort("127.0.0.1", std::atoi(c_->var(port_key).c_str()), 60000);
  }
  // Submits a job command file as varnuser1; the job id, or "" on failure.
  std::string submit(const std::string& name, const std::string& body) {
    std::string dir = c_->file("work");
    mkdir(dir.c_str(), 0777);
    chmod(dir.c_str(), 0777);
    std::string jcf = dir + "/" + name + ".cmd";
    std::ofstream(jcf) << "#!/bin/sh\n#VNR job_name = " << name << "\n" << body;
    // The script is the step's executable: its owner's, and runnable.
    struct passwd* pw = getpwnam("varnuser1");
    if (pw) chown(jcf.c_str(), pw->pw_uid, pw->pw_gid);
    chmod(jcf.c_str(), 0755);
    std::string out;
    int rc = harness::run({"/usr/sbin/runuser", "-u", "varnuser1", "--", "/usr/bin/env",
                           "VARN_CONFIG_FILE=" + c_->var("VARN_CONFIG_FILE"), "/bin/sh", "-c",
                           "cd '" + dir + "' && exec '" + built("platform/submit/vnrsubmit") + "' -q " + name +
                               ".cmd"},
                          out, 60000);
    if (rc != 0) {
      ADD_FAILURE() << "vnrsubmit: " << out << output();
      return "";
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }
  std::string output() {
    std::string log = c_->var("LOG");
    return "--- resmgr\n" + harness::readFile(c_->file("resmgr.out")) + harness::readFile(log + "/ResourceMgrLog") +
           "\n--- schedd\n" + harness::readFile(c_->file("schedd.out")) + harness::readFile(log + "/SchedLog") +
           "\n--- startd\n" + harness::readFile(c_->file("startd.out")) + harness::readFile(log + "/StartLog") +
           "\n--- negotiator\n" + harness::readFile(log + "/NegotiatorLog");
  }

  std::unique_ptr<harness::Cluster> c_;
  std::vector<std::unique_ptr<harness::Process>> procs_;
};

TEST_F(VnrqPrograms, ListsTheJobsOfTheRealDaemonsInEveryForm) {
  // Nothing queued yet.
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"-S", "total"}}) {
    vnrqtest::Run r = vnrq(args);
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, "vnrq: There is currently no job status to report.\n");
  }

  // No central manager runs: the jobs stay as submitted, one waiting, one
  // held by its user.
  start("schedd", "schedd/Varn_schedd");
  ASSERT_TRUE(listening("SCHEDD_PORT")) << output();
  const std::string waiting = submit("waiting", "#VNR executable = /bin/true\n");
  const std::string held = submit("held", "#VNR executable = /bin/true\n#VNR hold = user\n");
  ASSERT_FALSE(waiting.empty());
  ASSERT_FALSE(held.empty());
  const std::string ws = waiting + ".0", hs = held + ".0";
  // The events reach the resource manager after the submit command ends.
  vnrqtest::Run raw;
  ASSERT_TRUE(harness::waitFor([&] {
    raw = vnrq({"-r", "%id", "%jn", "%o", "%st", "%jt"});
    return raw.rc == 0 && lines(raw.out).size() == 2;
  }, 60000)) << raw.out << raw.err << output();
  const std::string host = c_->var("HOST");
  EXPECT_EQ(raw.out, ws + "@" + host + "!waiting!varnuser1!I!Serial\n" + hs + "@" + host + "!held!varnuser1!H!Serial\n")
      << raw.err;

  // The standard table: heading, rule, waiting before held, the summary.
  vnrqtest::Run std_table = vnrq({});
  EXPECT_EQ(std_table.rc, 0) << std_table.err;
  std::vector<std::string> t = lines(std_table.out);
  ASSERT_EQ(t.size(), 6u) << std_table.out;
  EXPECT_EQ(words(t[0]), (std::vector<std::string>{"Id", "Owner", "Submitted", "ST", "Class", "Running", "On"}));
  EXPECT_EQ(t[1].find_first_not_of("- "), std::string::npos) << t[1];
  std::vector<std::string> w = words(t[2]), h = words(t[3]);
  ASSERT_GE(w.size(), 5u) << t[2];
  ASSERT_GE(h.size(), 5u) << t[3];
  EXPECT_EQ(w[0], ws + "@" + host);
  EXPECT_EQ(w[1], "varnuser1");
  EXPECT_EQ(w[4], "I");
  EXPECT_EQ(h[0], hs + "@" + host);
  EXPECT_EQ(h[4], "H");
  // Columns are aligned: the state starts at the same place on every line.
  EXPECT_EQ(t[2].find(" I "), t[3].find(" H ")) << std_table.out;
  EXPECT_EQ(t[4], "");
  EXPECT_EQ(t[5], "2 job step(s) in queue, 1 waiting, 0 pending, 0 running, 1 held, 0 preempted");

  // The long listing: one block per step, with its status.
  vnrqtest::Run l = vnrq({"-l"});
  EXPECT_EQ(l.rc, 0) << l.err;
  EXPECT_NE(l.out.find("=============== Job Step " + ws + "@" + host + " ==============="), std::string::npos)
      << l.out;
  EXPECT_NE(l.out.find("        Job Step Id: " + hs + "@" + host + "\n"), std::string::npos);
  EXPECT_NE(l.out.find("           Job Name: held\n"), std::string::npos);
  EXPECT_NE(l.out.find("              Owner: varnuser1\n"), std::string::npos);
  EXPECT_NE(l.out.find("             Status: Idle\n"), std::string::npos);
  EXPECT_NE(l.out.find("             Status: User Hold\n"), std::string::npos);
  EXPECT_NE(l.out.find("        Schedd Host: " + host + "\n"), std::string::npos);

  // The chosen columns, aligned under their headings.
  vnrqtest::Run f = vnrq({"-f", "%jn", "%o", "%st"});
  EXPECT_EQ(f.rc, 0) << f.err;
  std::vector<std::string> fl = lines(f.out);
  ASSERT_GE(fl.size(), 4u) << f.out;
  EXPECT_EQ(words(fl[0]), (std::vector<std::string>{"Job", "Name", "Owner", "ST"}));
  EXPECT_EQ(words(fl[2]), (std::vector<std::string>{"waiting", "varnuser1", "I"}));
  EXPECT_EQ(words(fl[3]), (std::vector<std::string>{"held", "varnuser1", "H"}));

  // The summaries.
  vnrqtest::Run total = vnrq({"-S", "total"});
  EXPECT_EQ(total.rc, 0) << total.err;
  EXPECT_EQ(total.out, "Total: 2 job steps in queue, 1 waiting, 0 pending, 0 running, 1 held, 0 preempted.\n");
  vnrqtest::Run user = vnrq({"-S", "user"});
  EXPECT_EQ(user.rc, 0) << user.err;
  EXPECT_EQ(user.out,
            "varnuser1: 2 job steps in queue, 1 waiting, 0 pending, 0 running, 1 held, 0 preempted.\n"
            "Total: 2 job steps in queue, 1 waiting, 0 pending, 0 running, 1 held, 0 preempted.\n");

  // Selections.
  vnrqtest::Run mine = vnrq({"-u", "varnuser1"});
  EXPECT_EQ(mine.rc, 0) << mine.err;
  EXPECT_NE(mine.out.find("\n2 job step(s) in query, 1 waiting, 0 pending, 0 running, 1 held, 0 preempted\n"),
            std::string::npos)
      << mine.out;
  vnrqtest::Run other = vnrq({"-u", "varnuser2"});
  EXPECT_EQ(other.rc, 0) << other.err;
  EXPECT_EQ(other.out, "vnrq: There is currently no job status to report.\n");
  vnrqtest::Run one = vnrq({"-r", "%id", "%st", "-j", held});
  EXPECT_EQ(one.rc, 0) << one.err;
  EXPECT_EQ(one.out, hs + "@" + host + "!H\n");
  vnrqtest::Run step = vnrq({"-r", "%id", "%st", ws});
  EXPECT_EQ(step.rc, 0) << step.err;
  EXPECT_EQ(step.out, ws + "@" + host + "!I\n");
}

// With the central manager and the node daemon running, one job of
// varnuser1 runs while another waits (it asks for more machines than the
// cluster has): the running step is listed first, on its machine; once the
// running job ends it leaves the listing.
TEST_F(VnrqPrograms, ARunningJobIsListedBeforeAWaitingOneAndLeavesWhenItEnds) {
  start("negotiator", "platform/negotiator/Varn_negotiator");
  ASSERT_TRUE(listening("NEGOTIATOR_PORT")) << output();
  start("startd", "startd/Varn_startd", {"VARN_FREEZER_GROUP=varn_test_vnrq_" + std::to_string(getpid())});
  ASSERT_TRUE(listening("STARTD_PORT")) << output();
  start("schedd", "schedd/Varn_schedd");
  ASSERT_TRUE(listening("SCHEDD_PORT")) << output();

  const std::string release = c_->file("work/release");
  const std::string waiting = submit("wide", "#VNR job_type = parallel\n#VNR node = 2\n#VNR executable = /bin/true\n");
  const std::string running =
      submit("long", "#VNR output = long.out\n#VNR error = long.err\nwhile [ ! -e '" + release +
                         "' ]; do sleep 0.2; done\nexit 0\n");
  ASSERT_FALSE(waiting.empty());
  ASSERT_FALSE(running.empty());
  const std::string host = c_->var("HOST");
  const std::string ws = waiting + ".0@" + host, rs = running + ".0@" + host;

  vnrqtest::Run raw;
  ASSERT_TRUE(harness::waitFor([&] {
    raw = vnrq({"-r", "%id", "%o", "%st", "%jt", "%nh", "%h"});
    return raw.rc == 0 && raw.out.find("!R!") != std::string::npos && lines(raw.out).size() == 2;
  }, 120000)) << raw.out << raw.err << output();
  // The raw lines come in the resource manager's order (by job id); the
  // running step names its machine.
  std::vector<std::string> r = lines(raw.out);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], ws + "!varnuser1!I!General Parallel!0!") << raw.out;
  EXPECT_EQ(r[1], rs + "!varnuser1!R!Serial!1!" + host) << raw.out;

  // The standard table: running before waiting.
  vnrqtest::Run table = vnrq({});
  EXPECT_EQ(table.rc, 0) << table.err;
  std::vector<std::string> t = lines(table.out);
  ASSERT_EQ(t.size(), 6u) << table.out;
  EXPECT_EQ(words(t[2]).at(0), rs) << table.out;
  EXPECT_EQ(words(t[2]).at(4), "R") << table.out;
  EXPECT_EQ(words(t[2]).back(), host) << table.out;
  EXPECT_EQ(words(t[3]).at(0), ws) << table.out;
  EXPECT_EQ(words(t[3]).at(4), "I") << table.out;
  EXPECT_EQ(t[5], "2 job step(s) in queue, 1 waiting, 0 pending, 1 running, 0 held, 0 preempted");
  vnrqtest::Run l = vnrq({"-l", running});
  EXPECT_EQ(l.rc, 0) << l.err;
  EXPECT_NE(l.out.find("             Status: Running\n"), std::string::npos) << l.out;
  vnrqtest::Run total = vnrq({"-S", "total"});
  EXPECT_EQ(total.out, "Total: 2 job steps in queue, 1 waiting, 0 pending, 1 running, 0 held, 0 preempted.\n");

  // The running job ends and leaves; the waiting one stays.
  std::ofstream(release) << "";
  vnrqtest::Run after;
  EXPECT_TRUE(harness::waitFor([&] {
    after = vnrq({"-r", "%id", "%st"});
    return after.rc == 0 && after.out == ws + "!I\n";
  }, 120000)) << after.out << after.err << output();
}

// The resource manager restarts while jobs are queued and the job-queue
// daemon is stopped: the queries after the restart wait a few seconds for
// the daemon's jobs, then say that the list may be incomplete; they never
// show an empty queue.  Once the daemon goes on, its next report brings the
// jobs back.
class VnrqResmgrRestart : public VnrqPrograms {
 protected:
  std::vector<std::string> extraSettings() override { return {"RESOURCE_MGR_JOBS_WAIT=3", "SCHEDD_INTERVAL=5"}; }
};

TEST_F(VnrqResmgrRestart, NeverShowsAnEmptyQueueWhileJobsAreQueued) {
  const std::string empty = "There is currently no job status to report.";
  const std::string incomplete = "the list may be incomplete.";
  start("schedd", "schedd/Varn_schedd");
  ASSERT_TRUE(listening("SCHEDD_PORT")) << output();
  ASSERT_FALSE(submit("first", "#VNR executable = /bin/true\n").empty());
  ASSERT_FALSE(submit("second", "#VNR executable = /bin/true\n#VNR hold = user\n").empty());
  vnrqtest::Run r;
  ASSERT_TRUE(harness::waitFor([&] {
    r = vnrq({"-r", "%id", "%st"});
    return r.rc == 0 && lines(r.out).size() == 2;
  }, 60000)) << r.out << r.err << output();

  // The resource manager ends while the job-queue daemon is stopped, and
  // starts again.
  harness::Process& schedd = *procs_[1];
  procs_[0]->stop(10000);
  schedd.signal(SIGSTOP);
  start("resmgr-again", "resmgr/Varn_resource_mgr");
  ASSERT_TRUE(listening("RESMGR_PORT")) << output();
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"-S", "total"}, {"-u", "varnuser1"}}) {
    SCOPED_TRACE(args.empty() ? "vnrq" : args[0]);
    vnrqtest::Run q = vnrq(args);
    EXPECT_EQ(q.out.find(empty), std::string::npos) << q.out;
    EXPECT_EQ(q.rc, 1) << q.out << q.err;
    EXPECT_NE(q.err.find(incomplete), std::string::npos) << q.err;
  }
  EXPECT_TRUE(harness::fileContains(c_->var("LOG") + "/ResourceMgrLog", "The answer may be incomplete"));

  // The job-queue daemon goes on: every answer is the whole queue or says
  // that it may not be, until the whole queue is back.
  schedd.signal(SIGCONT);
  int answers = 0;
  bool whole = harness::waitFor([&] {
    r = vnrq({"-r", "%id", "%st"});
    ++answers;
    EXPECT_EQ(r.out.find(empty), std::string::npos) << r.out;
    if (r.rc != 0) {
      EXPECT_NE(r.err.find(incomplete), std::string::npos) << r.err;
    }
    return r.rc == 0 && lines(r.out).size() == 2;
  }, 120000);
  EXPECT_TRUE(whole) << r.out << r.err << output();
  EXPECT_GE(answers, 1);
  vnrqtest::Run total = vnrq({"-S", "total"});
  EXPECT_EQ(total.rc, 0) << total.err;
  EXPECT_EQ(total.out, "Total: 2 job steps in queue, 1 waiting, 0 pending, 0 running, 1 held, 0 preempted.\n");
}

}  // namespace
