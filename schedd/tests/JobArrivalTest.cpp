// End-to-end tests of job arrival in Varn_schedd: the real submit command
// run as an ordinary user, the spool files, the announcements to fake
// central and resource managers, queries, restart after kill -9, the
// refusals of the arrival, job checks, the central manager's full list and
// the history file with its transfer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/model/Credential.h"
#include "lib/model/Job.h"
#include "lib/model/Step.h"
#include "lib/model/VnMachine.h"
#include "lib/model/QueryParms.h"
#include "lib/net/VnStream.h"
#include "lib/store/JobQueue.h"
#include "tests/harness/ArrivalClient.h"
#include "schedd/tests/ScheddTestCluster.h"
#include "tests/harness/Harness.h"

using namespace schedd;

using harness::fileContains;
using harness::waitFor;
using testutil::ScheddTestCluster;

namespace {

using arrivaltest::kCmAnswers;
using arrivaltest::kRmAnswers;

int uidOf(const std::string& user) {
  struct passwd* pw = getpwnam(user.c_str());
  return pw ? static_cast<int>(pw->pw_uid) : -1;
}

std::vector<std::string> spoolJobFiles(const std::string& spool) {
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(spool)) {
    std::string n = e.path().filename().string();
    if (n.rfind("job", 0) == 0 && n.rfind("job_queue", 0) != 0) names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A cluster whose folder ordinary users can read (for the submit command).
struct Cluster {
  explicit Cluster(std::vector<std::string> extra = {}) : c(extra) {
    chmod(c.file("").c_str(), 0755);
  }
  bool start() { return c.startPeers(kCmAnswers, kRmAnswers) && c.startSchedd(); }
  std::string host() const { return c.var("HOST"); }
  int port() const { return c.streamPort(); }
  ScheddTestCluster c;
};

// Submits the job command file `jcf` as varnuser1 from `dir` with the real
// vnrsubmit; its exit code, and what it said in `out`.
int submitAsUser1(Cluster& k, const std::string& dir, const std::string& jcf, std::string& out) {
  std::ofstream(dir + "/job.cmd") << jcf;
  chmod((dir + "/job.cmd").c_str(), 0644);
  return harness::run({"/usr/sbin/runuser", "-u", "varnuser1", "--", "/usr/bin/env",
                       "VARN_CONFIG_FILE=" + k.c.var("VARN_CONFIG_FILE"), "/bin/sh", "-c",
                       "cd '" + dir + "' && exec '" + std::string(VARN_BUILD_DIR) +
                           "/platform/submit/vnrsubmit' job.cmd 2>&1"},
                      out);
}

// vnpeer's query request: flags, uid and user name.
std::string queryParms(int flags, int uid, const std::string& user) {
  return "o:43{51001=i:" + std::to_string(flags) + ",37002=i:" + std::to_string(uid) + ",37004=s:" + user + "}";
}

TEST(JobArrival, OrdinaryUserSubmitsAndTheJobIsSpooledAnnouncedQueriedAndKept) {
  ASSERT_TRUE(harness::mungeRunning());
  Cluster k;
  ASSERT_TRUE(k.start()) << k.c.output();
  std::string dir = k.c.file("work");
  std::filesystem::create_directories(dir);
  chmod(dir.c_str(), 0777);
  std::ofstream(dir + "/job.cmd") << "#!/bin/sh\n#VNR executable = /bin/true\n#VNR step\n#VNR step\necho two\n";
  chmod((dir + "/job.cmd").c_str(), 0644);

  std::string out;
  int rc = harness::run({"/usr/sbin/runuser", "-u", "varnuser1", "--", "/usr/bin/env",
                         "VARN_CONFIG_FILE=" + k.c.var("VARN_CONFIG_FILE"), "/bin/sh", "-c",
                         "cd '" + dir + "' && exec '" + std::string(VARN_BUILD_DIR) +
                             "/platform/submit/vnrsubmit' job.cmd 2>&1"},
                        out);
  ASSERT_EQ(rc, 0) << out << k.c.output();
  std::string job = k.host() + ".1";
  EXPECT_NE(out.find("job \"" + job + "\" submitted with 2 steps."), std::string::npos) << out;

  // The spool holds the two executables and the job command file.
  EXPECT_EQ(spoolJobFiles(k.c.spool()),
            (std::vector<std::string>{"job000001.ickpt.0", "job000001.ickpt.1", "job000001.jcf"}));
  EXPECT_EQ(harness::readFile(k.c.spool() + "/job000001.ickpt.0"), harness::readFile("/bin/true"));

  // JobNew reached the central manager with the ending integer; the resource
  // manager got the job-added event (type 187, event 0).
  ASSERT_TRUE(waitFor([&] { return k.c.peerConnections(k.c.cmLog(), 7) >= 1; })) << k.c.output();
  ASSERT_TRUE(waitFor([&] { return harness::countLines(k.c.cmLog(), "END command=7") >= 1; }));
  std::string cm = harness::readFile(k.c.cmLog());
  size_t recv = cm.find("RECV raw", cm.find("CONNECTION command=7 "));
  ASSERT_NE(recv, std::string::npos) << cm;
  std::string raw = cm.substr(recv, cm.find('\n', recv) - recv);
  EXPECT_EQ(raw.substr(raw.size() - 17), "0000001d 00000009") << raw;
  EXPECT_EQ(harness::countLines(k.c.cmLog(), "CONNECTION command=7 "), 1);
  ASSERT_TRUE(waitFor([&] { return fileContains(k.c.rmLog(), "RECV raw 000000bb 00000000"); }))
      << harness::readFile(k.c.rmLog());

  // Query 31 through vnpeer: the job with its steps, then the ending integer.
  int uid1 = uidOf("varnuser1");
  std::vector<std::string> q = {queryParms(QueryParms::QUERY_ALL, uid1, "varnuser1"), "eor", "?e", "?e"};
  ASSERT_EQ(k.c.sendAs("varnuser1", 31, q, out), 0) << out;
  EXPECT_EQ(out, "element 30 job " + job + " owner varnuser1 steps " + job + ".0," + job + ".1\nelement 29 9\n");
  // Refusals answer the ending integer alone: a sender that is not the user
  // it names, a uid that names another user, no known query flag.
  struct Refused {
    const char* as;
    std::string parms;
  } refused[] = {
      {"varnuser2", queryParms(QueryParms::QUERY_ALL, uid1, "varnuser1")},
      {"varnuser1", queryParms(QueryParms::QUERY_ALL, uidOf("varnuser2"), "varnuser1")},
      {"varnuser1", queryParms(0, uid1, "varnuser1")},
      {"varnuser1", queryParms(QueryParms::QUERY_CLASS, uid1, "varnuser1")},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.parms);
    ASSERT_EQ(k.c.sendAs(r.as, 31, {r.parms, "eor", "?e"}, out), 0) << out;
    EXPECT_EQ(out, "element 29 9\n");
  }

  // After kill -9 and a restart the job is there, and the next job number
  // is above the last one (numbers are kept on disk in blocks: the rest of
  // the block before the kill is skipped), the one after it follows it.
  k.c.schedd().signal(SIGKILL);
  k.c.schedd().wait(10000);
  // The stored owner is the one this machine's databases describe, groups
  // and all (the submit command sends the user without its groups).
  {
    stepaccess::installFactories();
    JobQueue stored(k.c.spool(), O_RDWR, 0660, nullptr);
    struct Owner {
      std::string user;
      int uid, gid;
      bool in_own_group;
    };
    static std::vector<Owner> owners;
    owners.clear();
    ASSERT_EQ(stored.scan([](Job* j) {
      if (Credential* c = j->credential())
        owners.push_back({c->user_name.c_str(), c->uid, c->gid, c->groups.find(c->gid) == 1});
      j->rel_ref("JobQueue::scan");
      return 0;
    }), 1);
    ASSERT_EQ(owners.size(), 1u);
    struct passwd* pw = getpwnam("varnuser1");
    ASSERT_TRUE(pw);
    EXPECT_EQ(owners[0].user, "varnuser1");
    EXPECT_EQ(owners[0].uid, static_cast<int>(pw->pw_uid));
    EXPECT_EQ(owners[0].gid, static_cast<int>(pw->pw_gid));
    EXPECT_TRUE(owners[0].in_own_group);
  }
  ASSERT_TRUE(k.c.startSchedd()) << k.c.output();
  ASSERT_EQ(k.c.sendAs("varnuser1", 31, q, out), 0) << out;
  EXPECT_EQ(out, "element 30 job " + job + " owner varnuser1 steps " + job + ".0," + job + ".1\nelement 29 9\n");
  ASSERT_EQ(k.c.send(30, {"?s", "?i"}, out), 0) << out;
  const std::string prefix = "string " + k.host() + "\nint ";
  ASSERT_EQ(out.rfind(prefix, 0), 0u) << out;
  const int next = std::atoi(out.c_str() + prefix.size());
  EXPECT_GT(next, 1) << out;
  ASSERT_EQ(k.c.send(30, {"?s", "?i"}, out), 0) << out;
  EXPECT_EQ(out, prefix + std::to_string(next + 1) + "\n");
}

// A job beyond MAX_JOB_STEPS or MAX_JOB_SIZE is refused before anything of
// it is kept, and the submit command says which bound it crossed; a job
// within both goes in after them.
TEST(JobArrival, AJobBeyondItsBoundsIsRefusedNamingTheBound) {
  ASSERT_TRUE(harness::mungeRunning());
  Cluster k({"MAX_JOB_STEPS=3", "MAX_JOB_SIZE=32K"});
  ASSERT_TRUE(k.start()) << k.c.output();
  std::string dir = k.c.file("work");
  std::filesystem::create_directories(dir);
  chmod(dir.c_str(), 0777);
  auto submit = [&](const std::string& jcf, std::string& out) { return submitAsUser1(k, dir, jcf, out); };
  struct Case {
    const char* what;
    std::string jcf;
    const char* said;
    const char* logged;
  } cases[] = {
      {"four steps", "#VNR executable = /bin/true\n#VNR step\n#VNR step\n#VNR step\n#VNR step\n",
       "refused the job: the job has 4 steps, more than MAX_JOB_STEPS allows (3)",
       "has 4 steps, more than MAX_JOB_STEPS (3); refused."},
      {"60 kB of arguments",
       "#VNR executable = /bin/echo\n#VNR arguments = " + std::string(60000, 'a') + "\n#VNR step\n",
       "refused the job: the job is larger than MAX_JOB_SIZE allows (32768 bytes)",
       "A job larger than MAX_JOB_SIZE (32768 bytes) was refused."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out;
    EXPECT_EQ(submit(c.jcf, out), 3) << out;
    EXPECT_NE(out.find(c.said), std::string::npos) << out;
    EXPECT_TRUE(waitFor([&] { return fileContains(k.c.log(), c.logged); })) << k.c.output();
  }
  EXPECT_TRUE(spoolJobFiles(k.c.spool()).empty());
  std::string out;
  ASSERT_EQ(submit("#VNR executable = /bin/true\n#VNR step\n#VNR step\n#VNR step\n", out), 0)
      << out << k.c.output();
  EXPECT_NE(out.find("submitted with 3 steps."), std::string::npos) << out;
  EXPECT_TRUE(k.c.schedd().running());
}

// A job whose cluster list sends it to another cluster that no daemon of
// this cluster sends to is refused at its arrival with the reason (one for the metric exit of a cluster without
// one, once it is taken), and nothing of it is kept; one whose list names
// this cluster first is an ordinary job here.
TEST(JobArrival, AJobForAnotherClusterIsRefusedWithItsReasonAndOneForThisClusterStays) {
  ASSERT_TRUE(harness::mungeRunning());
  Cluster k;
  std::string cfg = harness::readFile(k.c.var("CONFIG"));
  cfg += "\nalpha: type = cluster\n    local = true\n"
         "beta: type = cluster\n    inbound_hosts = 127.0.0.9\n"
         "gamma: type = cluster\n";
  std::ofstream(k.c.var("CONFIG")) << cfg;
  ASSERT_TRUE(k.start()) << k.c.output();
  std::string dir = k.c.file("work");
  std::filesystem::create_directories(dir);
  chmod(dir.c_str(), 0777);
  auto submit = [&](const std::string& list, std::string& out) {
    return submitAsUser1(k, dir, "#VNR executable = /bin/true\n#VNR cluster_list = " + list + "\n", out);
  };
  struct Case {
    const char* list;
    const char* said;
  } cases[] = {
      // No outbound daemon of this cluster to forward it to.
      {"beta alpha", "refused the job: 6381-256 An outbound schedd for cluster \"beta\" is not configured."},
      {"gamma", "refused the job: Cluster \"gamma\" has no inbound_hosts."},
      // Taken, then removed again: this cluster has no metric exit.
      {"any", " requested cluster_metric decision, but the cluster is not configured for CLUSTER_METRIC."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    std::string out;
    EXPECT_EQ(submit(c.list, out), 3) << out;
    EXPECT_NE(out.find(c.said), std::string::npos) << out;
    EXPECT_EQ(out.find("submitted"), std::string::npos) << out;
  }
  EXPECT_TRUE(fileContains(k.c.log(), "; refused.")) << k.c.output();
  EXPECT_TRUE(spoolJobFiles(k.c.spool()).empty());
  EXPECT_EQ(k.c.peerConnections(k.c.cmLog(), 7), 0);

  std::string out;
  ASSERT_EQ(submit("alpha beta", out), 0) << out << k.c.output();
  EXPECT_NE(out.find("submitted with 1 step."), std::string::npos) << out;
  EXPECT_FALSE(spoolJobFiles(k.c.spool()).empty());
  EXPECT_TRUE(waitFor([&] { return k.c.peerConnections(k.c.cmLog(), 7) >= 1; })) << k.c.output();
  EXPECT_TRUE(k.c.schedd().running());

  // Crafted records: one for beta that claims another submitter and a way
  // through other daemons is refused all the same; one that names this
  // cluster first is taken as a local job, without its record.
  for (const char* list : {"beta", "alpha beta"}) {
    SCOPED_TRACE(list);
    static int number = 100;
    Job* forged = arrivaltest::makeJob(dir, std::string("#VNR executable = /bin/true\n#VNR cluster_list = ") + list + "\n",
                                       k.host(), number++, "root");
    ASSERT_NE(forged, nullptr);
    ASSERT_NE(forged->cluster_info, nullptr);
    forged->cluster_info->submitting_user = "varnuser2";
    forged->cluster_info->submitting_cluster = forged->cluster_info->sending_cluster = "beta";
    forged->cluster_info->schedd_history.insert(string("elsewhere"));
    arrivaltest::Acks a = arrivaltest::submit(k.port(), *forged, {"x"});
    forged->rel_ref("JcfJobBuilder::build");
    EXPECT_EQ(a.a1, std::string(list) == "beta" ? 2 : 1) << k.c.output();
    if (a.a1 == 1) {
      EXPECT_EQ(a.a2, 1) << k.c.output();
    }
  }
  k.c.schedd().signal(SIGKILL);
  k.c.schedd().wait(10000);
  stepaccess::installFactories();
  JobQueue stored(k.c.spool(), O_RDWR, 0660, nullptr);
  static int records;
  records = 0;
  EXPECT_EQ(stored.scan([](Job* j) {
    if (j->cluster_info) ++records;
    j->rel_ref("JobQueue::scan");
    return 0;
  }), 2);
  EXPECT_EQ(records, 0);
}

// Ids and names with control bytes or "/" are refused at arrival with the
// reason, shown escaped by the submit command (and logged escaped): they
// name files and reach other users' terminals in every listing.
TEST(JobArrival, IdsAndNamesWithControlBytesOrSlashesAreRefused) {
  ASSERT_TRUE(harness::mungeRunning());
  Cluster k;
  ASSERT_TRUE(k.start()) << k.c.output();
  std::string dir = k.c.file("work");
  std::filesystem::create_directories(dir);
  chmod(dir.c_str(), 0777);
  std::ofstream(dir + "/job.cmd") << "#VNR job_name = red\x1b[31mjob\x07\n#VNR executable = /bin/true\n#VNR step\n";
  chmod((dir + "/job.cmd").c_str(), 0644);
  std::string out;
  int rc = harness::run({"/usr/sbin/runuser", "-u", "varnuser1", "--", "/usr/bin/env",
                         "VARN_CONFIG_FILE=" + k.c.var("VARN_CONFIG_FILE"), "/bin/sh", "-c",
                         "cd '" + dir + "' && exec '" + std::string(VARN_BUILD_DIR) +
                             "/platform/submit/vnrsubmit' job.cmd 2>&1"},
                        out);
  EXPECT_EQ(rc, 3) << out;
  EXPECT_NE(out.find("refused the job: the job name \"red\\x1b[31mjob\\x07\" holds a control byte or \"/\""),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos);

  // Step ids and step names, as a crafted peer sends them.
  struct Case {
    const char* what;
    void (*edit)(Job&);
    const char* said;
  } cases[] = {
      {"step id with a slash", [](Job& j) { j.steps[0]->step_id = j.steps[0]->step_id + "/../x"; },
       "/../x\" holds a control byte or \"/\"; refused."},
      {"step id with a newline", [](Job& j) { j.steps[0]->step_id = j.steps[0]->step_id + "\nfake"; },
       "\\x0afake\" holds a control byte or \"/\"; refused."},
      {"step name with an escape", [](Job& j) { j.steps[0]->_name = "a\x1b]0;t\x07"; },
       "the step name \"a\\x1b]0;t\\x07\" holds a control byte or \"/\"; refused."},
  };
  int number = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Job* job = arrivaltest::makeJob(k.c.file(""), "#VNR executable = /bin/true\n", k.host(), number++, "root");
    ASSERT_TRUE(job);
    c.edit(*job);
    arrivaltest::Acks a = arrivaltest::submit(k.port(), *job, {"x"});
    job->rel_ref("JcfJobBuilder::build");
    EXPECT_EQ(a.a1, 2);
    EXPECT_TRUE(waitFor([&] { return fileContains(k.c.log(), c.said); })) << k.c.output();
  }
  bool ended = false;
  EXPECT_TRUE(arrivaltest::query(k.port(), QueryParms::QUERY_ALL, 0, "root", {}, {}, ended).empty());
  EXPECT_TRUE(ended);
  EXPECT_TRUE(spoolJobFiles(k.c.spool()).empty());
}

// A refused arrival ends its connection once the reason is out, even on a
// connection that offered further transactions: what the daemon dropped of
// the job would leave the next transaction's records out of step.
TEST(JobArrival, ARefusedArrivalEndsItsConnectionAfterTheReason) {
  ASSERT_TRUE(harness::mungeRunning());
  Cluster k({"MAX_JOB_STEPS=3", "MAX_JOB_SIZE=32K"});
  ASSERT_TRUE(k.start()) << k.c.output();
  const std::string dir = k.c.file("");
  struct Case {
    const char* what;
    std::string jcf;
    const char* reason;
  } cases[] = {
      {"four steps", "#VNR executable = /bin/true\n#VNR step\n#VNR step\n#VNR step\n#VNR step\n",
       "the job has 4 steps, more than MAX_JOB_STEPS allows (3)"},
      {"60 kB of arguments",
       "#VNR executable = /bin/echo\n#VNR arguments = " + std::string(60000, 'a') + "\n#VNR step\n",
       "the job is larger than MAX_JOB_SIZE allows (32768 bytes)"},
  };
  int number = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Job* job = arrivaltest::makeJob(dir, c.jcf, k.host(), number++, "root");
    ASSERT_TRUE(job);
    std::string why;
    VnStream* s = connstart::open("127.0.0.1", k.port(), 34, 10000, 20000, why, "", true);
    ASSERT_TRUE(s) << why;
    s->routeFlag(1, 2, 34);
    s->encode();
    Element* e = job;
    ASSERT_TRUE(routeElement(*s, e) && s->endofrecord(1));
    job->rel_ref("JcfJobBuilder::build");
    int ack = -9;
    EXPECT_TRUE(arrivaltest::readInt(*s, ack));
    EXPECT_EQ(ack, 2);
    s->decode();
    string text;
    EXPECT_TRUE(s->route(text, 64 * 1024) && s->skiprecord());
    EXPECT_STREQ(text.c_str(), c.reason);
    // A job number asked on the same connection gets no answer.
    string host;
    int next = -9;
    const bool answered = connstart::sendNext(*s, 30, why) && (s->decode(), s->route(host, 1024)) &&
                          s->route(next);
    EXPECT_FALSE(answered) << host.c_str() << " " << next;
    delete s;
  }
  // The daemon goes on answering new connections.
  std::string out;
  ASSERT_EQ(k.c.send(30, {"?s", "?i"}, out), 0) << out;
  EXPECT_EQ(out.rfind("string " + k.host() + "\nint ", 0), 0u) << out;
  EXPECT_TRUE(k.c.schedd().running());
}

// A job whose store fails for a full spool disk is refused and gives the
// space back: the next job, with a file of its own to spool, goes in whole.
// (The spool is a small tmpfs in a mount namespace of the daemon's own.)
TEST(JobArrival, AStoreThatFillsTheSpoolDoesNotBlockTheNextJob) {
  ASSERT_TRUE(harness::mungeRunning());
  Cluster k({"MAX_JOB_SIZE=64M"});
  ASSERT_TRUE(k.c.startPeers(kCmAnswers, kRmAnswers));
  ASSERT_TRUE(k.c.startScheddInPrivateMount("4m")) << k.c.output();
  const std::string dir = k.c.file("");
  // 6 MB: a hundred steps of 60 kB of arguments each.
  std::string jcf;
  for (int i = 0; i < 100; ++i)
    jcf += "#VNR executable = /bin/echo\n#VNR arguments = " + std::string(60000, 'a') + "\n#VNR step\n";
  std::vector<JcfExecutable> executables;
  Job* big = arrivaltest::makeJob(dir, jcf, k.host(), 1, "root", &executables);
  ASSERT_TRUE(big);
  arrivaltest::Acks a =
      arrivaltest::submit(k.port(), *big, std::vector<std::string>(executables.size(), "#!/bin/sh\n"));
  big->rel_ref("JcfJobBuilder::build");
  // The job is stored once its files are in: taken at first, then refused.
  EXPECT_EQ(a.a1, 1) << k.c.output();
  EXPECT_EQ(a.a2, 0) << k.c.output();
  EXPECT_TRUE(waitFor([&] { return fileContains(k.c.log(), "Cannot store job"); })) << k.c.output();

  Job* next = arrivaltest::makeJob(dir, "#VNR executable = /bin/true\n", k.host(), 2, "root");
  ASSERT_TRUE(next);
  a = arrivaltest::submit(k.port(), *next, {std::string(1 << 20, 'x')});
  next->rel_ref("JcfJobBuilder::build");
  EXPECT_EQ(a.a1, 1) << k.c.output();
  EXPECT_EQ(a.a2, 1) << k.c.output();
  bool ended = false;
  std::vector<arrivaltest::QueriedJob> jobs =
      arrivaltest::query(k.port(), QueryParms::QUERY_ALL, 0, "root", {}, {}, ended);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].id, k.host() + ".2");
}

// A job is kept only once it and its files are stored together, and only
// then acknowledged: while the queue cannot commit (its write lock held
// here), a job whose files are in gets no second acknowledgement.  The
// daemon killed at that point comes back with the acknowledged job whole,
// without the other one or its files, and numbers past both.
TEST(JobArrival, AJobKilledBetweenItsFilesAndItsCommitIsNeitherAcknowledgedNorHalfKept) {
  ASSERT_TRUE(harness::mungeRunning());
  Cluster k({"SCHEDD_DEBUG=D_SPOOL"});
  ASSERT_TRUE(k.start()) << k.c.output();
  const std::string dir = k.c.file("");
  Job* first = arrivaltest::makeJob(dir, "#VNR executable = /bin/true\n", k.host(), 1, "root");
  Job* second = arrivaltest::makeJob(dir, "#VNR executable = /bin/true\n", k.host(), 2, "root");
  ASSERT_TRUE(first && second);
  arrivaltest::Acks a = arrivaltest::submit(k.port(), *first, {"first"});
  ASSERT_EQ(a.a1, 1) << k.c.output();
  ASSERT_EQ(a.a2, 1) << k.c.output();

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((k.c.spool() + "/job_queue.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK);
  arrivaltest::Acks b;
  std::thread submitter([&] { b = arrivaltest::submit(k.port(), *second, {"second"}); });
  const std::string id = k.host() + ".2";
  const bool filesIn =
      waitFor([&] { return fileContains(k.c.log(), "The files of job " + id + " are in; storing the job."); });
  const std::vector<std::string> spooled = spoolJobFiles(k.c.spool());
  k.c.schedd().signal(SIGKILL);
  k.c.schedd().wait(10000);
  submitter.join();
  sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  first->rel_ref("JcfJobBuilder::build");
  second->rel_ref("JcfJobBuilder::build");
  ASSERT_TRUE(filesIn) << k.c.output();
  EXPECT_EQ(spooled, (std::vector<std::string>{"job000001.ickpt.0", "job000001.jcf", "job000002.ickpt.0",
                                               "job000002.jcf"}));
  EXPECT_EQ(b.a1, 1);
  EXPECT_EQ(b.a2, -9) << "acknowledged before it was stored";

  // Old spool files go on a thread of their own once the daemon serves.
  const char* kCleanedUp = "The spool files of jobs no longer queued are removed.";
  const int cleanups = harness::countLines(k.c.log(), kCleanedUp);
  ASSERT_TRUE(k.c.startSchedd()) << k.c.output();
  bool ended = false;
  std::vector<arrivaltest::QueriedJob> jobs =
      arrivaltest::query(k.port(), QueryParms::QUERY_ALL, 0, "root", {}, {}, ended);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].id, k.host() + ".1");
  EXPECT_EQ(jobs[0].steps, std::vector<std::string>{k.host() + ".1.0"});
  ASSERT_TRUE(waitFor([&] { return harness::countLines(k.c.log(), kCleanedUp) > cleanups; })) << k.c.output();
  EXPECT_EQ(spoolJobFiles(k.c.spool()), (std::vector<std::string>{"job000001.ickpt.0", "job000001.jcf"}));
  EXPECT_EQ(harness::readFile(k.c.spool() + "/job000001.ickpt.0"), "first");
  std::string out;
  ASSERT_EQ(k.c.send(30, {"?s", "?i"}, out), 0) << out;
  const std::string prefix = "string " + k.host() + "\nint ";
  ASSERT_EQ(out.rfind(prefix, 0), 0u) << out;
  EXPECT_GT(std::atoi(out.c_str() + prefix.size()), 2) << out;
}

// The owner is the user the connection proved: a job that names another
// user is refused, whoever sends it; a query by user only shows a user's own.
TEST(JobArrival, AJobCannotCarryAnotherUsersIdentity) {
  ASSERT_TRUE(harness::mungeRunning());
  Cluster k;
  ASSERT_TRUE(k.start()) << k.c.output();
  std::string dir = k.c.file("u2");
  std::filesystem::create_directories(dir);
  chmod(dir.c_str(), 0777);
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  pid_t pid = fork();
  if (pid == 0) {
    struct passwd* pw = getpwnam("varnuser2");
    if (!pw || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0) _exit(9);
    Job* job = arrivaltest::makeJob(dir, "#VNR executable = /bin/true\n", k.host(), 1, "varnuser1");
    if (!job) _exit(8);
    arrivaltest::Acks a = arrivaltest::submit(k.port(), *job, {"x"});
    int r[2] = {a.a1, a.a2};
    ssize_t w = write(pipefd[1], r, sizeof r);
    _exit(w == sizeof r ? 0 : 7);
  }
  close(pipefd[1]);
  int r[2] = {0, 0};
  ASSERT_EQ(read(pipefd[0], r, sizeof r), static_cast<ssize_t>(sizeof r));
  close(pipefd[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_EQ(r[0], 0) << k.c.output();
  EXPECT_TRUE(fileContains(k.c.log(), "names the owner varnuser1 but was sent by varnuser2; refused."));
  bool ended = false;
  EXPECT_TRUE(arrivaltest::query(k.port(), QueryParms::QUERY_ALL, 0, "root", {}, {}, ended).empty());
  EXPECT_TRUE(ended);
  EXPECT_TRUE(spoolJobFiles(k.c.spool()).empty());
}

// A machine that is sent under one key and names itself otherwise (an
// ordinary user's crafted job: no submit command sends one).
class MisnamedMachine : public VnMachine {
 public:
  std::string sent_key;
  Element* key() override { return Element::allocate_string(sent_key.c_str()); }
};

// An ordinary user's job whose step names the daemon's own machine in its
// machine set, with an empty machine name: the arrival is refused, the
// daemon's machine is left as it was, and the daemon goes on answering
// queries and taking jobs.
TEST(JobArrival, AStepsMachineSetCannotRenameTheDaemonsMachine) {
  ASSERT_TRUE(harness::mungeRunning());
  Cluster k;
  ASSERT_TRUE(k.start()) << k.c.output();
  std::string dir = k.c.file("u2");
  std::filesystem::create_directories(dir);
  chmod(dir.c_str(), 0777);
  auto asVarnuser2 = [&](int number, bool misnamed) {
    int pipefd[2];
    if (pipe(pipefd) != 0) return std::pair<int, int>(-8, -8);
    pid_t pid = fork();
    if (pid == 0) {
      struct passwd* pw = getpwnam("varnuser2");
      if (!pw || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0) _exit(9);
      Job* job = arrivaltest::makeJob(dir, "#VNR executable = /bin/true\n", k.host(), number, "varnuser2");
      if (!job) _exit(8);
      if (misnamed) {
        auto* m = new MisnamedMachine();
        m->sent_key = k.host();
        m->name = "";
        UiLink<VnMachine>* c = nullptr;
        job->steps[0]->machine_status.insert_last(*m, c);
      }
      arrivaltest::Acks a = arrivaltest::submit(k.port(), *job, {"x"});
      int r[2] = {a.a1, a.a2};
      ssize_t w = write(pipefd[1], r, sizeof r);
      _exit(w == sizeof r ? 0 : 7);
    }
    close(pipefd[1]);
    int r[2] = {-7, -7};
    if (read(pipefd[0], r, sizeof r) != static_cast<ssize_t>(sizeof r)) r[0] = r[1] = -6;
    close(pipefd[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    return std::pair<int, int>(r[0], r[1]);
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::pair<int, int> acks = asVarnuser2(1 + round, true);
    EXPECT_NE(acks.first, 1) << k.c.output();
    bool ended = false;
    EXPECT_TRUE(arrivaltest::query(k.port(), QueryParms::QUERY_ALL, 0, "root", {}, {}, ended).empty());
    EXPECT_TRUE(ended) << k.c.output();
    ASSERT_TRUE(k.c.schedd().running()) << k.c.output();
  }
  EXPECT_TRUE(fileContains(k.c.log(), "names itself \"\"; refused.")) << k.c.output();
  EXPECT_FALSE(fileContains(k.c.log(), "Calling abort()"));
  // The daemon's machine still answers to its name: a job of the same user
  // arrives and is queried as before.
  std::pair<int, int> acks = asVarnuser2(3, false);
  EXPECT_EQ(acks, std::make_pair(1, 1)) << k.c.output();
  bool ended = false;
  std::vector<arrivaltest::QueriedJob> jobs =
      arrivaltest::query(k.port(), QueryParms::QUERY_ALL, 0, "root", {}, {}, ended);
  ASSERT_EQ(jobs.size(), 1u) << k.c.output();
  EXPECT_EQ(jobs[0].id, k.host() + ".3");
  EXPECT_TRUE(ended);
  EXPECT_FALSE(fileContains(k.c.log(), "Calling abort()"));
}

// The refusals and failures of an arrival: the job is in neither the queue
// nor the spool afterwards, and the daemon goes on.
TEST(JobArrival, FailuresLeaveNothingBehindAndDuplicatesAreRefusedWithoutAnAbort) {
  ASSERT_TRUE(harness::mungeRunning());
  Cluster k({"ACCT=A_ON"});
  ASSERT_TRUE(k.start()) << k.c.output();
  const std::string dir = k.c.file("");
  const std::string three = "#VNR executable = /bin/true\n#VNR step\n#VNR executable = /bin/echo\n#VNR step\n"
                            "#VNR executable = /bin/ls\n#VNR step\n";
  Job* good = arrivaltest::makeJob(dir, "#VNR executable = /bin/true\n", k.host(), 1, "root");
  ASSERT_TRUE(good);
  arrivaltest::Acks a = arrivaltest::submit(k.port(), *good, {"good"});
  EXPECT_EQ(a.a1, 1);
  EXPECT_EQ(a.a2, 1);

  struct Case {
    const char* what;
    int number;
    std::string jcf;
    arrivaltest::Fault fault;
    int a1, a2;
    const char* log;
    void (*edit)(Job&);
  } cases[] = {
      {"second executable short", 2, three, arrivaltest::Fault::BrokenSecondExecutable, 1, 0,
       "JOB_ARRIVED: Cannot receive executables from request.", nullptr},
      {"no job command file flag", 3, three, arrivaltest::Fault::NoJcfFlag, 1, -9,
       "JOB_ARRIVED: Cannot receive JCF flag from request.", nullptr},
      {"no executables", 4, "#VNR executable = /bin/true\n", arrivaltest::Fault::None, 1, 0,
       "JOB_ARRIVED: Cannot receive executables from request.",
       [](Job& j) { j.executable_count = 0; }},
      {"duplicate job id", 1, "#VNR executable = /bin/true\n", arrivaltest::Fault::None, 0, -9,
       "JOB_ARRIVED: InsertJob failed for Job", nullptr},
      {"step id of a queued job", 5, "#VNR executable = /bin/true\n", arrivaltest::Fault::None, 0, -9,
       "insertJob: Cannot insert Step",
       [](Job& j) { j.steps[0]->step_id = j.schedd_host + ".1.0"; }},
      {"one step id twice", 6, three, arrivaltest::Fault::None, 0, -9, "twice or empty; refused.",
       [](Job& j) { j.steps[1]->step_id = j.steps[0]->step_id; }},
      {"another daemon's job", 7, "#VNR executable = /bin/true\n", arrivaltest::Fault::None, 0, -9,
       "was not numbered by this job-queue daemon; refused.",
       [](Job& j) { j.schedd_host = "elsewhere.invalid"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Job* job = arrivaltest::makeJob(dir, c.jcf, k.host(), c.number, "root");
    ASSERT_TRUE(job);
    if (c.edit) c.edit(*job);
    std::vector<std::string> files(static_cast<size_t>(job->executable_count), "#!/bin/sh\n");
    arrivaltest::Acks got = arrivaltest::submit(k.port(), *job, files, c.fault);
    job->rel_ref("JcfJobBuilder::build");
    EXPECT_EQ(got.a1, c.a1);
    if (c.a2 != -9) {
      EXPECT_EQ(got.a2, c.a2);
    }
    EXPECT_TRUE(waitFor([&] { return fileContains(k.c.log(), c.log); }, 10000)) << k.c.output();
    // Only the good job's files are in the spool, and no ".tmp" file.
    EXPECT_TRUE(waitFor([&] {
      return spoolJobFiles(k.c.spool()) == std::vector<std::string>{"job000001.ickpt.0", "job000001.jcf"};
    }, 10000));
  }
  EXPECT_FALSE(fileContains(k.c.log(), "Aborting"));
  ASSERT_TRUE(k.c.schedd().running());
  bool ended = false;
  std::vector<arrivaltest::QueriedJob> jobs =
      arrivaltest::query(k.port(), QueryParms::QUERY_ALL, 0, "root", {}, {}, ended);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].id, k.host() + ".1");
  EXPECT_TRUE(ended);

  // JobCheck answers 0 for the queued job with its submission time, else -1.
  std::string out;
  ASSERT_EQ(k.c.send(72, {"s:" + k.host() + ".1", "i:1700000001", "eor", "?i"}, out), 0) << out;
  EXPECT_EQ(out, "int 0\n");
  ASSERT_EQ(k.c.send(72, {"s:" + k.host() + ".1", "i:5", "eor", "?i"}, out), 0) << out;
  EXPECT_EQ(out, "int -1\n");
  ASSERT_EQ(k.c.send(72, {"s:" + k.host() + ".2", "i:1700000002", "eor", "?i"}, out), 0) << out;
  EXPECT_EQ(out, "int -1\n");
  good->rel_ref("JcfJobBuilder::build");
}

// A query by step id carries only the steps asked for; by job id the whole
// job, once, even when one of its steps is asked for as well; by user only
// that user's jobs (host names with dots are cut at the step's last dot).
TEST(JobArrival, QueriesByStepJobAndUser) {
  ASSERT_TRUE(harness::mungeRunning());
  Cluster k;
  ASSERT_TRUE(k.start()) << k.c.output();
  const std::string dir = k.c.file("");
  const std::string three = "#VNR executable = /bin/true\n#VNR step\n#VNR step\n#VNR step\n";
  for (int n = 1; n <= 2; ++n) {
    Job* job = arrivaltest::makeJob(dir, three, k.host(), n, "root");
    ASSERT_TRUE(job);
    std::vector<std::string> files(static_cast<size_t>(job->executable_count), "x");
    arrivaltest::Acks a = arrivaltest::submit(k.port(), *job, files);
    ASSERT_EQ(a.a2, 1) << k.c.output();
    job->rel_ref("JcfJobBuilder::build");
  }
  const std::string j1 = k.host() + ".1", j2 = k.host() + ".2";
  using J = std::vector<std::string>;
  struct Case {
    const char* what;
    int flags;
    J jobs, steps;
    std::vector<std::pair<std::string, J>> want;
    std::string user = "root";
  } cases[] = {
      {"two steps of one job", QueryParms::QUERY_STEPID, {}, {j2 + ".0", j2 + ".2"}, {{j2, {j2 + ".0", j2 + ".2"}}}},
      {"job and one of its steps", QueryParms::QUERY_JOBID | QueryParms::QUERY_STEPID, {j1}, {j1 + ".1"},
       {{j1, {j1 + ".0", j1 + ".1", j1 + ".2"}}}},
      {"all wins over steps", QueryParms::QUERY_ALL | QueryParms::QUERY_STEPID, {}, {j1 + ".1"},
       {{j1, {j1 + ".0", j1 + ".1", j1 + ".2"}}, {j2, {j2 + ".0", j2 + ".1", j2 + ".2"}}}},
      {"user without jobs", QueryParms::QUERY_USER, {}, {}, {}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool ended = false;
    std::vector<arrivaltest::QueriedJob> got;
    if (c.flags == QueryParms::QUERY_USER) {
      // The user list travels in the request: ask for varnuser1's jobs.
      VnStream* s = arrivaltest::connect(k.port(), 31);
      ASSERT_TRUE(s);
      QueryParms* q = new QueryParms();
      q->get_ref("test");
      q->query_flags = c.flags;
      q->uid = 0;
      q->user_name = "root";
      q->user_list.insert(string("varnuser1"));
      s->routeFlag(1, 2, 31);
      s->encode();
      Element* e = q;
      ASSERT_TRUE(Element::route_encode(*s, e) && s->endofrecord(1));
      s->decode();
      Element* r = nullptr;
      ASSERT_TRUE(Element::route_decode(*s, r) && r);
      int v = 0;
      ended = r->to_int(v) && v == 9;
      Element::discard(r);
      delete s;
      q->rel_ref("test");
    } else {
      got = arrivaltest::query(k.port(), c.flags, 0, "root", c.jobs, c.steps, ended);
    }
    EXPECT_TRUE(ended);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].id, c.want[i].first);
      EXPECT_EQ(got[i].steps, c.want[i].second);
    }
  }
}

// Each record of the job history file: the job with one step.
std::vector<std::vector<std::string>> historyRecords(const std::string& path) {
  std::vector<std::vector<std::string>> out;
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return out;
  VnStream s(fd, true);
  s.decode();
  s.routeFlag(0x27000000u);
  for (int n = 0; n < 100; ++n) {
    Element* e = nullptr;
    if (!Element::route_decode(s, e) || !e) break;
    Job* j = dynamic_cast<Job*>(e);
    if (!j) {
      Element::discard(e);
      break;
    }
    std::vector<std::string> steps;
    for (int i = 0; i < j->steps.size(); ++i) steps.push_back(j->steps[i]->id().c_str());
    out.push_back(steps);
    Element::discard(e);
    if (!s.skiprecord()) break;
  }
  return out;
}

// With accounting on, a terminated three-step job leaves three records, one
// step each; GetHistory sends the file to an administrator and empties it
// only when the collector acknowledges it; others are refused.
TEST(JobArrival, HistoryRecordsAndTheirTransfer) {
  ASSERT_TRUE(harness::mungeRunning());
  Cluster k({"ACCT=A_ON"});
  ASSERT_TRUE(k.start()) << k.c.output();
  std::string history = k.c.spool() + "/history";
  std::string out;
  // An empty file answers -1 and stays as it is.
  ASSERT_EQ(k.c.send(49, {"i:0", "eor", "?i"}, out), 0) << out;
  EXPECT_EQ(out, "int -1\n");

  const std::string three = "#VNR executable = /bin/true\n#VNR step\n#VNR executable = /bin/echo\n#VNR step\n"
                            "#VNR executable = /bin/ls\n#VNR step\n";
  Job* job = arrivaltest::makeJob(k.c.file(""), three, k.host(), 1, "root");
  ASSERT_TRUE(job);
  // The job ends when its files cannot be received: it is terminated with
  // accounting.
  arrivaltest::Acks a =
      arrivaltest::submit(k.port(), *job, {"a", "b", "c"}, arrivaltest::Fault::BrokenSecondExecutable);
  job->rel_ref("JcfJobBuilder::build");
  EXPECT_EQ(a.a2, 0);
  ASSERT_TRUE(waitFor([&] { return fileContains(k.c.log(), "TERMINATE_JOB") || historyRecords(history).size() == 3; }));
  const std::string j = k.host() + ".1";
  std::vector<std::vector<std::string>> want = {{j + ".0"}, {j + ".1"}, {j + ".2"}};
  ASSERT_EQ(historyRecords(history), want) << k.c.output();
  long size = static_cast<long>(std::filesystem::file_size(history));
  ASSERT_GT(size, 0);

  // Not an administrator: refused, the file untouched.
  ASSERT_EQ(k.c.sendAs("varnuser1", 49, {"i:0", "eor", "?i"}, out), 0) << out;
  EXPECT_EQ(out, "int -3\n");
  // Sent, answered 0: kept; answered 1: emptied.
  for (int answer : {0, 1}) {
    SCOPED_TRACE(answer);
    ASSERT_EQ(k.c.send(49, {"i:0", "eor", "?i", "?l", "skip", "i:" + std::to_string(answer), "eor", "sleep:200"}, out),
              0)
        << out;
    EXPECT_EQ(out, "int 1\nint64 " + std::to_string(size) + "\n");
    EXPECT_TRUE(waitFor([&] {
      return static_cast<long>(std::filesystem::file_size(history)) == (answer ? 0 : size);
    }, 10000));
  }
  // The reservation history is not kept here (accounting of reservations off).
  ASSERT_EQ(k.c.send(49, {"i:1", "eor", "?i"}, out), 0) << out;
  EXPECT_EQ(out, "int -2\n");
}

// A history file on a full disk: a record that does not fit leaves no
// part of itself behind, each failure is logged, the administrators get
// one mail for the run of failures, and records go in again once there is
// room.  (The history file is on a small tmpfs in a mount namespace of the
// test's own, which the daemon inherits.)
TEST(JobArrival, AFullDiskLeavesTheHistoryFileWholeAndMailsOnce) {
  ASSERT_TRUE(harness::mungeRunning());
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a tmpfs";
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "no mount namespace of our own";
  harness::TempDir disk;
  ASSERT_EQ(mount("tmpfs", disk.path().c_str(), "tmpfs", 0, "size=256k"), 0);
  const std::string history = disk.path() + "/history";
  Cluster k({"ACCT=A_ON", "HISTORY=" + history});
  ASSERT_TRUE(k.start()) << k.c.output();
  const std::string three = "#VNR executable = /bin/true\n#VNR step\n#VNR executable = /bin/echo\n#VNR step\n"
                            "#VNR executable = /bin/ls\n#VNR step\n";
  const std::string failed = "to history file FAILED";
  // A job whose files cannot be received ends with its three records; then
  // the file holds `records` whole ones and `failures` writes failed.
  auto endWithRecords = [&](int number, size_t records, int failures) {
    Job* job = arrivaltest::makeJob(k.c.file(""), three, k.host(), number, "root");
    if (!job) return false;
    arrivaltest::Acks a =
        arrivaltest::submit(k.port(), *job, {"a", "b", "c"}, arrivaltest::Fault::BrokenSecondExecutable);
    job->rel_ref("JcfJobBuilder::build");
    return a.a2 == 0 && waitFor([&] {
             return historyRecords(history).size() == records && harness::countLines(k.c.log(), failed) == failures;
           });
  };
  ASSERT_TRUE(endWithRecords(1, 3, 0)) << k.c.output();
  const auto whole = std::filesystem::file_size(history);

  // The rest of the disk taken.
  const std::string filler = disk.path() + "/filler";
  {
    int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    while (::write(fd, block.data(), 1) > 0) {
    }
    ::close(fd);
  }
  ASSERT_TRUE(endWithRecords(2, 3, 3)) << k.c.output();
  EXPECT_EQ(std::filesystem::file_size(history), whole);
  ASSERT_TRUE(endWithRecords(3, 3, 6)) << k.c.output();
  EXPECT_EQ(std::filesystem::file_size(history), whole);
  EXPECT_TRUE(waitFor([&] { return k.c.mailWithSubject("Varn_schedd: Problem with history file.") == 1; }))
      << k.c.output();

  // Room again: the next job's records go in after the first job's.
  std::filesystem::remove(filler);
  ASSERT_TRUE(endWithRecords(4, 6, 6)) << k.c.output();
  const std::string j1 = k.host() + ".1", j4 = k.host() + ".4";
  std::vector<std::vector<std::string>> want = {{j1 + ".0"}, {j1 + ".1"}, {j1 + ".2"},
                                                {j4 + ".0"}, {j4 + ".1"}, {j4 + ".2"}};
  EXPECT_EQ(historyRecords(history), want) << k.c.output();
  EXPECT_TRUE(fileContains(k.c.log(), "takes records again."));
  EXPECT_EQ(harness::countLines(k.c.log(), failed), 6);
  EXPECT_EQ(k.c.mailWithSubject("Varn_schedd: Problem with history file."), 1);
  umount2(disk.path().c_str(), MNT_DETACH);
}

// The central manager's full list: the jobs of the built-in scheduler, then
// their number as an integer element.
TEST(JobArrival, SendAllJobsGivesTheCentralManagerEveryJob) {
  ASSERT_TRUE(harness::mungeRunning());
  Cluster k;
  ASSERT_TRUE(k.start()) << k.c.output();
  Job* job = arrivaltest::makeJob(k.c.file(""), "#VNR executable = /bin/true\n", k.host(), 1, "root");
  ASSERT_TRUE(job);
  ASSERT_EQ(arrivaltest::submit(k.port(), *job, {"x"}).a2, 1);
  job->rel_ref("JcfJobBuilder::build");
  std::string out;
  ASSERT_EQ(k.c.send(25, {"eor", "?e", "?e"}, out), 0) << out;
  EXPECT_EQ(out, "element 30 job " + k.host() + ".1 owner root steps " + k.host() + ".1.0\nelement 29 1\n")
      << k.c.output();
}

// An interactive job sends no files: it is queued with its steps' start
// time set, and announced like any other job.
TEST(JobArrival, AnInteractiveJobSendsNoFiles) {
  ASSERT_TRUE(harness::mungeRunning());
  Cluster k;
  ASSERT_TRUE(k.start()) << k.c.output();
  Job* job = arrivaltest::makeJob(k.c.file(""), "#VNR executable = /bin/true\n", k.host(), 1, "root");
  ASSERT_TRUE(job);
  job->job_type = Job::INTERACTIVE;
  arrivaltest::Acks a = arrivaltest::submit(k.port(), *job, {}, arrivaltest::Fault::NoFiles);
  job->rel_ref("JcfJobBuilder::build");
  EXPECT_EQ(a.a1, 1);
  EXPECT_EQ(a.a2, 1) << k.c.output();
  EXPECT_TRUE(spoolJobFiles(k.c.spool()).empty());
  bool ended = false;
  EXPECT_EQ(arrivaltest::query(k.port(), QueryParms::QUERY_ALL, 0, "root", {}, {}, ended).size(), 1u);
  EXPECT_TRUE(waitFor([&] { return harness::countLines(k.c.cmLog(), "END command=7") >= 1; }));
}

// A central manager that never acknowledges the announcement: six attempts
// (a budget of five retries), then one ScheddReset makes it ask for every
// job again.
TEST(JobArrival, AnUnacknowledgedAnnouncementEndsInOneReset) {
  ASSERT_TRUE(harness::mungeRunning());
  ScheddTestCluster c;
  ASSERT_TRUE(c.startPeers("7: ?raw close\n", kRmAnswers) && c.startSchedd()) << c.output();
  ASSERT_TRUE(waitFor([&] { return c.peerConnections(c.cmLog(), 22) >= 1; }));
  Job* job = arrivaltest::makeJob(c.file(""), "#VNR executable = /bin/true\n", c.var("HOST"), 1, "root");
  ASSERT_TRUE(job);
  ASSERT_EQ(arrivaltest::submit(c.streamPort(), *job, {"x"}).a2, 1) << c.output();
  job->rel_ref("JcfJobBuilder::build");
  ASSERT_TRUE(waitFor([&] { return fileContains(c.log(), "tried to send to central manager 6 times. Giving up."); },
                      40000))
      << c.output();
  ASSERT_TRUE(waitFor([&] { return c.peerConnections(c.cmLog(), 22) >= 2; }, 20000));
  EXPECT_EQ(c.peerConnections(c.cmLog(), 7), 6);
  EXPECT_EQ(c.peerConnections(c.cmLog(), 22), 2);
}

// The stand-in central manager reads the announcement (7) and, after the
// daemon's reset at its restart, the full job list (25).
TEST(JobArrival, TheStandInCentralManagerReadsTheAnnouncementAndTheFullList) {
  ASSERT_TRUE(harness::mungeRunning());
  ScheddTestCluster c;
  std::string neglog = c.file("negotiator.log");
  setenv("VARN_CONFIG_FILE", c.var("VARN_CONFIG_FILE").c_str(), 1);
  harness::Process rm({harness::program("vnpeer"), "listen", "-a", "127.0.0.1", "-p", c.var("RESMGR_PORT"), "-l",
                       c.file("rm2.log")},
                      c.file("rm2.out"));
  harness::Process neg({std::string(VARN_BUILD_DIR) + "/platform/negotiator/Varn_negotiator", "-f", "-p",
                        c.var("NEGOTIATOR_PORT"), "-L", neglog, "-D", "D_ALWAYS"},
                       c.file("negotiator.out"));
  ASSERT_TRUE(harness::waitForPort("127.0.0.1", std::atoi(c.var("NEGOTIATOR_PORT").c_str()), 20000));
  ASSERT_TRUE(c.startSchedd()) << c.output();
  const std::string host = c.var("HOST");
  // Each step asks for two machines and the cluster has one, so the stand-in
  // keeps both steps idle: what it holds before and after the restart is the
  // announcement and the full list alone, with no start order in between.
  const std::string two_machines = "#VNR executable = /bin/true\n#VNR job_type = parallel\n#VNR node = 2\n#VNR step\n";
  Job* job = arrivaltest::makeJob(c.file(""), two_machines + two_machines, host, 1, "root");
  ASSERT_TRUE(job);
  std::vector<std::string> files(static_cast<size_t>(job->executable_count), "x");
  ASSERT_EQ(arrivaltest::submit(c.streamPort(), *job, files).a2, 1) << c.output();
  job->rel_ref("JcfJobBuilder::build");
  ASSERT_TRUE(waitFor([&] {
    return fileContains(neglog, "NEGOTIATOR: Job " + host + ".1 with 2 steps received from");
  })) << harness::readFile(neglog) << c.output();
  EXPECT_FALSE(fileContains(c.log(), "JOB_NEW: Cannot receive acknowledgement"));
  c.schedd().signal(SIGKILL);
  c.schedd().wait(10000);
  ASSERT_TRUE(c.startSchedd()) << c.output();
  ASSERT_TRUE(waitFor([&] { return fileContains(neglog, "NEGOTIATOR: 1 jobs (2 steps) received again from"); }))
      << harness::readFile(neglog) << c.output();
  EXPECT_FALSE(fileContains(neglog, "start order to"));
}

}  // namespace
