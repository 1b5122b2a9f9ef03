// The job query command against the real daemons of a one-machine cluster:
// the resource manager and the job-queue daemon, jobs of varnuser1 handed in
// with the submit command, and every listing form of vnrq reading them from
// the resource manager's cache.
#include <gtest/gtest.h>
#include <sys/stat.h>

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

std::string built(const std::string& rel) { return std::string(VARN_BUILD_DIR) + "/" + rel; }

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
    c_ = std::make_unique<harness::Cluster>(std::vector<std::string>{"RESOURCE_MGR_DEBUG=D_FULLDEBUG"});
    ASSERT_FALSE(c_->var("VARN_CONFIG_FILE").empty());
    chmod(c_->dir.c_str(), 0755);  // the submit command runs as varnuser1
    setenv("VARN_CONFIG_FILE", c_->var("VARN_CONFIG_FILE").c_str(), 1);
    start("resmgr", "resmgr/Varn_resource_mgr");
    ASSERT_TRUE(harness::waitForPort("127.0.0.1", std::atoi(c_->var("RESMGR_PORT").c_str()), 30000)) << output();
  }
  void TearDown() override {
    for (auto& p : procs_) p->stop(5000);
  }
  void start(const std::string& name, const std::string& program) {
    procs_.push_back(std::make_unique<harness::Process>(
        std::vector<std::string>{"/usr/bin/env", "VARN_CONFIG_FILE=" + c_->var("VARN_CONFIG_FILE"), built(program),
                                 "-f", "-c", c_->var("COMM")},
        c_->file(name + ".out")));
  }
  // Submits a job command file as varnuser1; the job id, or "" on failure.
  std::string submit(const std::string& name, const std::string& body) {
    std::string dir = c_->file("work");
    mkdir(dir.c_str(), 0777);
    chmod(dir.c_str(), 0777);
    std::string jcf = dir + "/" + name + ".cmd";
    std::ofstream(jcf) << "#!/bin/sh\n#VNR job_name = " << name << "\n" << body;
    chmod(jcf.c_str(), 0644);
    std::string out;
    int rc = harness::run({"/usr/sbin/runuser", "-u", "varnuser1", "--", "/usr/bin/env",
                           "VARN_CONFIG_FILE=" + c_->var("VARN_CONFIG_FILE"), built("platform/submit/vnrsubmit"),
                           "-q", jcf},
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
           "\n--- schedd\n" + harness::readFile(c_->file("schedd.out")) + harness::readFile(log + "/SchedLog");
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
  ASSERT_TRUE(harness::waitForPort("127.0.0.1", std::atoi(c_->var("SCHEDD_PORT").c_str()), 60000)) << output();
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

}  // namespace
