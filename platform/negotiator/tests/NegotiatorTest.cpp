// Varn_negotiator end to end: the real program on loopback, a fake
// job-queue daemon (vnpeer listen for the start orders, vnpeer send for its
// requests) and fake node daemons (machine reports sent with vnpeer).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/model/ClusterInfo.h"
#include "lib/model/VnMachineGroup.h"
#include "lib/model/VnRunpolicy.h"
#include "lib/model/VnHoldParms.h"
#include "lib/model/StepVars.h"
#include "lib/trans/AllCommands.h"
#include "lib/trans/CommandRow.h"
#include "lib/net/RouteDaemon.h"
#include "lib/model/FairShareData.h"
#include "lib/model/FairShareHashtable.h"
#include "lib/model/Job.h"
#include "lib/model/Step.h"
#include "lib/model/Task.h"
#include "lib/model/Elements.h"
#include "lib/net/VnStream.h"
#include "lib/net/datum.h"
#include "tests/harness/Harness.h"
#include "tests/harness/SenderTable.h"

using harness::Process;
using harness::TempDir;

namespace {

const std::string kNegotiator = std::string(VARN_BUILD_DIR) + "/platform/negotiator/Varn_negotiator";
const std::string kMkcluster = std::string(VARN_SOURCE_DIR) + "/scripts/mkcluster";

// The bytes of a memory stream.
std::string bytesOf(datum& d) { return std::string(d.dptr ? d.dptr : "", d.dsize); }

// The bytes of a memory stream as vnpeer's unsigned words.
std::vector<std::string> wordsOf(datum& d) {
  std::string b = bytesOf(d);
  std::vector<std::string> words;
  for (size_t i = 0; i + 4 <= b.size(); i += 4) {
    unsigned w = (static_cast<unsigned char>(b[i]) << 24) | (static_cast<unsigned char>(b[i + 1]) << 16) |
                 (static_cast<unsigned char>(b[i + 2]) << 8) | static_cast<unsigned char>(b[i + 3]);
    words.push_back("u:" + std::to_string(w));
  }
  return words;
}

// A job's announcement (7) as the words vnpeer writes: the job, the
// ending integer (unless `ending` is false); the job's reference is taken.
std::vector<std::string> announcementWords(Job* job, bool ending = true) {
  datum d;
  {
    VnStream buf(d, XDR_ENCODE);
    buf.routeFlag(VN_XactSchedd, VN_XactCM, JobNewCmd);
    Element* e = job;
    Element::route_encode(buf, e);
    IntegerElement end(9);
    if (ending) Element::route_encode(buf, &end);
    buf.xdrbuf_flush();
  }
  job->rel_ref("test");
  return wordsOf(d);
}

// A job of steps, each of `nodes` node instances with one task each, as
// the words vnpeer writes: the job object, the ending integer (unless
// `ending` is false). With `running_on`, its first step runs there.
std::vector<std::string> jobWords(const std::string& job_id, int steps, int nodes = 1,
                                  const std::string& running_on = "", bool ending = true, int tasks = 0,
                                  const std::string& cls = "", const std::string& requirements = "") {
  Job* job = new Job();
  job->get_ref("test");
  job->job_id = job_id.c_str();
  job->scheduler_id = "_Varnock_scheduler_ID_";
  for (int i = 0; i < steps; ++i) {
    Step* s = new Step();
    s->step_id = (job_id + "." + std::to_string(i)).c_str();
    if (!cls.empty()) {
      auto* vars = new StepVars();
      vars->job_class = cls.c_str();
      s->setStepVars(vars);
    }
    Node* n = new Node();
    n->min_instances = n->max_instances = nodes;
    n->requirements = requirements.c_str();
    Task* t = new Task();
    t->num_tasks = tasks > 0 ? tasks : nodes;
    n->tasks.add(t);
    s->nodes.add(n);
    if (i == 0 && !running_on.empty()) {
      s->state = Step::STATE_RUNNING;
      VnMachine* m = new VnMachine();
      m->name = running_on.c_str();
      s->addMachineStatus(*m, new Status());
    }
    job->addStep(s);
  }
  return announcementWords(job, ending);
}

// What a machine report says beyond its processors and state.
struct Reported {
  int starters = -1;  // -1: as many as its processors (none said for 0)
  std::map<std::string, int> slots;
  long memory = 0;
  std::string arch;
  std::vector<std::string> features;
};

// A node daemon's machine report: the machine inside a byte buffer, its
// run policy with its starters and class slots.  With `group`, the
// machine group instance goes first, as the node daemon sends it.
std::string machineHex(const std::string& name, int cpus, const std::string& state, const char* group = nullptr,
                       const Reported& r = {}) {
  VnMachine* m = new VnMachine();
  m->get_ref("test");
  m->name = name.c_str();
  m->cpus = cpus;
  m->startd_state = state.c_str();
  int starters = r.starters >= 0 ? r.starters : cpus;
  if (starters > 0) {
    auto* p = new VnRunpolicy();
    p->max_starters = starters;
    for (const auto& [cls, n] : r.slots) {
      auto* rc = new VnRunclass();
      rc->class_name = cls.c_str();
      rc->max_jobs_per_class = n;
      p->add_runclass(rc);
    }
    m->setCurrentRunpolicy(p);
  }
  m->real_memory = r.memory;
  m->architecture = r.arch.c_str();
  for (const std::string& f : r.features) m->feature_list.insert(string(f.c_str()));
  datum d;
  {
    VnStream buf(d, XDR_ENCODE);
    buf.routeFlag(VN_XactStartd, VN_XactCM, ScheddInfoTransaction);
    if (group) {
      auto* gi = new VnMachineGroupInstance();
      gi->get_ref("test");
      gi->_name = group;
      Element::route_encode(buf, gi);
      gi->rel_ref("test");
    }
    Element* e = m;
    Element::route_encode(buf, e);
    buf.xdrbuf_flush();
  }
  m->rel_ref("test");
  std::string b = bytesOf(d), hex;
  char h[3];
  for (unsigned char c : b) {
    std::snprintf(h, sizeof h, "%02x", c);
    hex += h;
  }
  return "d:" + hex;
}

// Hold parameters (40) as vnpeer words: `origin`'s hold of `type` for the
// steps.
std::vector<std::string> holdWords(CmdParms::CmdType origin, int type, const std::vector<std::string>& steps) {
  auto* p = new VnHoldParms(origin);
  p->get_ref("test");
  p->hold_type = type;
  for (const std::string& step : steps) p->step_list.insert(string(step.c_str()));
  datum d;
  {
    VnStream buf(d, XDR_ENCODE);
    buf.routeFlag(VN_XactSchedd, VN_XactCM, HoldCmd);
    Element* e = p;
    Element::route_encode(buf, e);
    buf.xdrbuf_flush();
  }
  p->rel_ref("test");
  return wordsOf(d);
}
std::vector<std::string> holdWords(CmdParms::CmdType origin, int type, const std::string& step) {
  return holdWords(origin, type, std::vector<std::string>{step});
}

// A job-queue daemon's machine report (19): the machine routed as itself,
// as vnpeer words.
std::vector<std::string> scheddMachineWords(const std::string& name) {
  VnMachine* m = new VnMachine();
  m->get_ref("test");
  m->name = name.c_str();
  datum d;
  {
    VnStream buf(d, XDR_ENCODE);
    buf.routeFlag(VN_XactSchedd, VN_XactCM, ScheddInfoTransaction);
    Element* e = m;
    Element::route_encode(buf, e);
    buf.xdrbuf_flush();
  }
  m->rel_ref("test");
  return wordsOf(d);
}

// A fair-share table (153) as vnpeer words: its name, then `count` (the
// number of entries it says it has) and the entries.
std::vector<std::string> fairShareWords(const char* name, int count, const std::vector<FairShareData*>& entries) {
  datum d;
  {
    VnStream buf(d, XDR_ENCODE);
    buf.routeFlag(VN_XactSchedd, VN_XactCM, SendFairShareDataCmd);
    string n(name);
    FairShareHashtable::routeTableName(buf, n, "test");
    buf.route(count);
    for (FairShareData* e : entries) Element::route_encode(buf, e);
    buf.xdrbuf_flush();
  }
  return wordsOf(d);
}

class Negotiator : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(harness::mungeRunning()) << "munged does not answer on this machine";
    std::string out;
    ASSERT_EQ(harness::run({kMkcluster, dir.file("c"), "--host", "127.0.0.1"}, out), 0) << out;
    for (size_t at = 0; at < out.size();) {
      size_t nl = out.find('\n', at);
      std::string l = out.substr(at, nl - at);
      at = nl == std::string::npos ? out.size() : nl + 1;
      size_t eq = l.find('=');
      if (eq != std::string::npos) v[l.substr(0, eq)] = l.substr(eq + 1);
    }
    port = std::stoi(v.at("NEGOTIATOR_PORT"));
    schedd_port = std::stoi(v.at("SCHEDD_PORT"));
    log = dir.file("negotiator.log");
    schedd_log = dir.file("schedd.log");
  }

  // The fake job-queue daemon: accepts start orders with `reply`; asked
  // for its jobs, it sends `jobs` (the words of `count` jobs).
  void startSchedd(int reply = 1, const std::vector<std::string>& jobs = {}, int count = 0) {
    std::string script = dir.file("schedd.script");
    FILE* f = std::fopen(script.c_str(), "w");
    std::fprintf(f, "3: ?s skip i:%d eor\n4: ?s skip i:1 eor\n205: ?s skip i:-3 eor\n25: skip", reply);
    for (const std::string& w : jobs) std::fprintf(f, " %s", w.c_str());
    std::fprintf(f, " i:29 i:%d eor\n", count);
    std::fclose(f);
    schedd = Process({harness::program("vnpeer"), "listen", "-p", std::to_string(schedd_port), "-s", script,
                      "-l", schedd_log},
                     schedd_log + ".out");
    ASSERT_TRUE(harness::waitForPort("127.0.0.1", schedd_port));
  }

  // The daemon ends cleanly on SIGTERM (and, in a sanitizer build,
  // without a leak or a memory error).
  void TearDown() override {
    if (neg.pid() <= 0 || !neg.running()) return;
    neg.signal(SIGTERM);
    int st = neg.wait(20000);
    EXPECT_TRUE(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0)
        << "status " << st << "\n" << harness::readFile(log + ".out");
  }

  void startNegotiator(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {"/usr/bin/env", "VARN_CONFIG_FILE=" + v.at("VARN_CONFIG_FILE"), kNegotiator,
                                     "-f", "-L", log};
    argv.insert(argv.end(), extra.begin(), extra.end());
    neg = Process(argv, log + ".out");
    ASSERT_TRUE(harness::waitForPort("127.0.0.1", port)) << harness::readFile(log + ".out");
  }

  // A job-queue daemon's reset, served before what is sent next: it has no
  // answer and comes on a connection of its own, so a job sent right after
  // it could be served first and then forgotten by it.
  void reset() {
    const int before = harness::countLines(log, "NEGOTIATOR: Reset from ");
    ASSERT_EQ(send(ScheddResetCmd, {"eor"}), 0);
    ASSERT_TRUE(harness::waitFor([&] { return harness::countLines(log, "NEGOTIATOR: Reset from ") > before; }))
        << harness::readFile(log);
  }

  // Sends one request; answers vnpeer's exit code.
  int send(int command, std::vector<std::string> steps, std::string* out = nullptr) {
    std::vector<std::string> args = {harness::program("vnpeer"), "send", "-h", "127.0.0.1", "-p",
                                     std::to_string(port), std::to_string(command)};
    args.insert(args.end(), steps.begin(), steps.end());
    std::string o;
    int rc = harness::run(args, o);
    if (out) *out = o;
    return rc;
  }
  int sendJob(const std::string& id, int steps = 1, int nodes = 1, int tasks = 0, const std::string& cls = "",
              const std::string& requirements = "") {
    std::vector<std::string> w = jobWords(id, steps, nodes, "", true, tasks, cls, requirements);
    w.push_back("eor");
    w.push_back("?i");
    std::string out;
    int rc = send(JobNewCmd, w, &out);
    EXPECT_EQ(out, "int 1\n");
    return rc;
  }
  // A step report with the field its kind carries after the dispatch time.
  int report(int command, const std::string& step, int completion = 0) {
    std::string out;
    std::vector<std::string> w = {"s:" + step, "i:0"};
    if (command == JobCompletedCmd) w.push_back("i:" + std::to_string(completion));
    if (command == JobRejectedCmd) w.push_back("s:");
    if (command == JobVacatedCmd) w.push_back("i:0");
    w.push_back("eor");
    w.push_back("?i");
    int rc = send(command, w, &out);
    EXPECT_EQ(out, "int 1\n");
    return rc;
  }
  int machineReport(const std::string& name, int cpus, const std::string& state = "Idle") {
    return send(StartdInfoTransaction, {machineHex(name, cpus, state), "eor"});
  }
  // Two machines of one processor each: the configured one and nodeb.
  void twoMachines() {
    ASSERT_EQ(machineReport("127.0.0.1", 1), 0);
    ASSERT_EQ(machineReport("nodeb", 1), 0);
    ASSERT_TRUE(harness::waitFor([&] { return harness::fileContains(log, "Machine nodeb known"); }))
        << harness::readFile(log);
  }
  bool ordered(const std::string& text, const std::string& a, const std::string& b) {
    size_t pa = text.find(a), pb = text.find(b);
    return pa != std::string::npos && pb != std::string::npos && pa < pb;
  }
  int startsFor(const std::string& step) { return harness::countLines(schedd_log, "RECV string " + step); }

  TempDir dir;
  std::map<std::string, std::string> v;
  int port = 0, schedd_port = 0;
  std::string log, schedd_log;
  Process schedd, neg;
};

}  // namespace

TEST_F(Negotiator, StartsStepsInOrderAndTheWaitingOneWhenAMachineIsFreed) {
  startSchedd();
  startNegotiator();
  twoMachines();
  reset();
  ASSERT_EQ(sendJob("h.1"), 0);
  ASSERT_TRUE(harness::waitFor([&] { return startsFor("h.1.0") == 1; })) << harness::readFile(log);
  std::string text = harness::readFile(schedd_log);
  EXPECT_NE(text.find("CONNECTION command=3 "), std::string::npos) << text;
  ASSERT_EQ(sendJob("h.2"), 0);
  ASSERT_TRUE(harness::waitFor([&] { return startsFor("h.2.0") == 1; })) << harness::readFile(log);
  // Both machines are busy: the third job waits.
  ASSERT_EQ(sendJob("h.3"), 0);
  ASSERT_TRUE(harness::waitFor([&] { return harness::fileContains(log, "Step h.3.0 of"); }));
  ASSERT_TRUE(harness::waitFor([&] { return harness::fileContains(log, "Start order for step h.2.0 accepted"); }));
  EXPECT_FALSE(harness::fileContains(log, "Step h.3.0 matched"));
  // The two started steps went to different machines.
  text = harness::readFile(log);
  bool first_on_a = text.find("Step h.1.0 matched to 127.0.0.1;") != std::string::npos;
  std::string freed = first_on_a ? "127.0.0.1" : "nodeb";
  EXPECT_NE(text.find(std::string("Step h.2.0 matched to ") + (first_on_a ? "nodeb" : "127.0.0.1") + ";"),
            std::string::npos)
      << text;
  // The first step's end starts the waiting one on the machine it freed.
  ASSERT_EQ(report(JobStartedCmd, "h.1.0"), 0);
  ASSERT_EQ(report(JobCompletedCmd, "h.1.0", 256), 0);
  ASSERT_TRUE(harness::waitFor([&] { return startsFor("h.3.0") == 1; })) << harness::readFile(log);
  text = harness::readFile(log);
  EXPECT_TRUE(ordered(text, "Report 10 (JobCompletedCmd) for step h.1.0", "Step h.3.0 matched to " + freed + ";"))
      << text;
  EXPECT_NE(text.find(", completion code 256."), std::string::npos) << text;
  EXPECT_EQ(startsFor("h.1.0"), 1);
  EXPECT_EQ(startsFor("h.2.0"), 1);
}

TEST_F(Negotiator, AStepLargerThanTheClusterIsNotStartedAndDoesNotBlockOthers) {
  startSchedd();
  startNegotiator();
  twoMachines();
  ASSERT_EQ(sendJob("big.1", 1, 3), 0);
  ASSERT_TRUE(harness::waitFor([&] {
    return harness::fileContains(log, "Step big.1.0 asks for 3 machines; the cluster has 2. Not started.");
  })) << harness::readFile(log);
  ASSERT_EQ(sendJob("small.1", 1, 2), 0);
  ASSERT_TRUE(harness::waitFor([&] { return startsFor("small.1.0") == 1; })) << harness::readFile(log);
  ASSERT_EQ(report(JobCompletedCmd, "small.1.0"), 0);
  ASSERT_TRUE(harness::waitFor([&] { return harness::fileContains(log, "Step small.1.0 completed"); }));
  EXPECT_EQ(startsFor("big.1.0"), 0);
  EXPECT_FALSE(harness::fileContains(log, "Step big.1.0 matched"));
}

TEST_F(Negotiator, ShutdownOfTheJobQueueDaemonForgetsItsJobs) {
  startSchedd();
  startNegotiator();
  twoMachines();
  ASSERT_EQ(sendJob("a.1", 3), 0);  // two start, one waits
  ASSERT_TRUE(harness::waitFor([&] { return startsFor("a.1.0") == 1 && startsFor("a.1.1") == 1; }))
      << harness::readFile(log);
  ASSERT_EQ(send(ScheddShutdownCmd, {"eor"}), 0);
  ASSERT_TRUE(harness::waitFor([&] { return harness::fileContains(log, "3 steps of that daemon forgotten"); }))
      << harness::readFile(log);
  // Its steps are gone, its machines free: a late end changes nothing, a
  // new job starts at once, and the waiting step never does.
  ASSERT_EQ(report(JobCompletedCmd, "a.1.0"), 0);
  ASSERT_TRUE(harness::waitFor([&] { return harness::fileContains(log, "step a.1.0, which is not known here"); }));
  ASSERT_EQ(sendJob("b.1", 2), 0);
  ASSERT_TRUE(harness::waitFor([&] { return startsFor("b.1.0") == 1 && startsFor("b.1.1") == 1; }))
      << harness::readFile(log);
  EXPECT_EQ(startsFor("a.1.2"), 0);
}

TEST_F(Negotiator, MalformedRecordsEndOnlyTheirOwnTransaction) {
  startSchedd();
  startNegotiator();
  twoMachines();
  struct Case {
    int command;
    std::vector<std::string> steps;
    std::string logged;
  };
  const Case cases[] = {
      {JobNewCmd, {"i:12345", "eor", "?i"}, "Cannot receive job from"},
      {JobNewCmd, {"i:-7", "i:1", "eor", "?i"}, "Cannot receive job from"},
      {JobCompletedCmd, {"s:x.1.0", "eor", "?i"}, "Cannot receive step report 10"},
      {JobCompletedCmd, {"s:x.1.0", "i:5", "eor", "?i"}, "Cannot receive step report 10 for step x.1.0"},
      {StartdInfoTransaction, {"i:3", "eor"}, "Cannot receive machine information (20) from"},
      {StartdInfoTransaction, {"d:0000000a00000001", "eor"}, "cannot be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    int before = harness::countLines(log, c.logged);
    send(c.command, c.steps);
    ASSERT_TRUE(harness::waitFor([&] { return harness::countLines(log, c.logged) > before; }))
        << harness::readFile(log);
  }
  // The daemon still serves, with what it knew.
  ASSERT_TRUE(neg.running());
  ASSERT_EQ(sendJob("ok.1", 2), 0);
  ASSERT_TRUE(harness::waitFor([&] { return startsFor("ok.1.0") == 1 && startsFor("ok.1.1") == 1; }))
      << harness::readFile(log);
}

// A daemon that has opened a connection and not yet sent its record (as a
// job-queue daemon does while it waits for its own control lock) holds up
// nothing: a job announced meanwhile is answered and its step started while
// that connection is still open.
TEST_F(Negotiator, ARecordStillOnItsWayHoldsUpNoOtherRequest) {
  startSchedd();
  startNegotiator();
  twoMachines();
  Process slow({harness::program("vnpeer"), "send", "-h", "127.0.0.1", "-p", std::to_string(port),
                std::to_string(JobStartedCmd), "sleep:15000"},
               dir.file("slow.out"));
  // Give the slow connection time to be taken first (if it is not, the
  // check below is met anyway).
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(sendJob("quick.1"), 0);
  ASSERT_TRUE(harness::waitFor([&] { return startsFor("quick.1.0") == 1; })) << harness::readFile(log);
  EXPECT_TRUE(slow.running()) << "the announcement waited for the slow connection to end";
  slow.stop(2000);
}

TEST_F(Negotiator, ARefusedStartFreesTheMachinesUntilTheDaemonReports) {
  startSchedd(-1);
  startNegotiator();
  twoMachines();
  ASSERT_EQ(sendJob("r.1"), 0);
  ASSERT_TRUE(harness::waitFor([&] { return harness::fileContains(log, "Start order for step r.1.0 refused (-1)"); }))
      << harness::readFile(log);
  // The rejection report makes it idle again; it is matched at the next event.
  ASSERT_EQ(report(JobRejectedCmd, "r.1.0"), 0);
  ASSERT_TRUE(harness::waitFor([&] { return harness::fileContains(log, "Step r.1.0 rejected; idle again"); }));
  EXPECT_EQ(startsFor("r.1.0"), 1);
  ASSERT_EQ(machineReport("nodeb", 1), 0);
  ASSERT_TRUE(harness::waitFor([&] { return startsFor("r.1.0") == 2; })) << harness::readFile(log);
}

// The daemon's first machine report has it asked for its jobs; its answer,
// made before a start order reached it, still lists the ordered step as
// idle.  The step keeps its order and is not ordered to start twice (the
// second order would be refused and the daemon would reset).
TEST_F(Negotiator, AnIdleAnnouncementOfAStepWhoseStartIsUnderWayGetsNoSecondOrder) {
  startSchedd(1, jobWords("dup.1", 1, 1, "", false), 1);
  startNegotiator();
  twoMachines();
  ASSERT_EQ(sendJob("dup.1"), 0);
  ASSERT_TRUE(harness::waitFor([&] { return harness::fileContains(log, "Start order for step dup.1.0 accepted"); }))
      << harness::readFile(log);
  std::vector<std::string> w = scheddMachineWords("schedhost");
  w.push_back("eor");
  w.push_back("?i");
  ASSERT_EQ(send(ScheddInfoTransaction, w), 0);
  ASSERT_TRUE(harness::waitFor([&] { return harness::fileContains(log, "1 jobs (1 steps) received again"); }))
      << harness::readFile(log);
  EXPECT_TRUE(harness::fileContains(
      log, "Step dup.1.0 announced again as idle while its start order is under way; kept as it is."))
      << harness::readFile(log);
  // A machine report is one more event at which a step is matched.
  ASSERT_EQ(machineReport("nodec", 1), 0);
  ASSERT_TRUE(harness::waitFor([&] { return harness::fileContains(log, "Machine nodec known"); }));
  EXPECT_EQ(startsFor("dup.1.0"), 1) << harness::readFile(log);
  EXPECT_EQ(harness::countLines(log, "Step dup.1.0 matched to "), 1) << harness::readFile(log);
}

TEST_F(Negotiator, AResetAsksForTheJobsAgainAndKeepsTheMachinesOfRunningSteps) {
  // The daemon answers with one job: its first step runs on nodeb, its
  // second is idle.
  startSchedd(1, jobWords("again.1", 2, 1, "nodeb", false), 1);
  startNegotiator();
  twoMachines();
  ASSERT_EQ(send(ScheddResetCmd, {"eor"}), 0);
  ASSERT_TRUE(harness::waitFor([&] { return harness::fileContains(log, "1 jobs (2 steps) received again"); }))
      << harness::readFile(log);
  ASSERT_TRUE(harness::waitFor([&] { return startsFor("again.1.1") == 1; })) << harness::readFile(log);
  std::string text = harness::readFile(log);
  EXPECT_NE(text.find("Step again.1.0 of"), std::string::npos) << text;
  EXPECT_NE(text.find("is RUNNING on nodeb."), std::string::npos) << text;
  EXPECT_NE(text.find("Step again.1.1 matched to 127.0.0.1;"), std::string::npos) << text;
  EXPECT_EQ(startsFor("again.1.0"), 0);
  // Both machines are taken: a new job waits for the running step's end.
  ASSERT_EQ(sendJob("late.1"), 0);
  ASSERT_TRUE(harness::waitFor([&] { return harness::fileContains(log, "Step late.1.0 of"); }));
  EXPECT_FALSE(harness::fileContains(log, "Step late.1.0 matched"));
  ASSERT_EQ(report(JobCompletedCmd, "again.1.0"), 0);
  ASSERT_TRUE(harness::waitFor([&] { return startsFor("late.1.0") == 1; })) << harness::readFile(log);
  EXPECT_TRUE(harness::fileContains(log, "Step late.1.0 matched to nodeb;"));
}

TEST_F(Negotiator, OnlyMachinesThatAreUpGetWork) {
  startSchedd();
  startNegotiator();
  twoMachines();
  ASSERT_EQ(machineReport("nodeb", 0, "Down"), 0);
  ASSERT_TRUE(harness::waitFor([&] { return harness::fileContains(log, "Machine nodeb is now not available"); }));
  ASSERT_EQ(sendJob("u.1", 2), 0);
  ASSERT_TRUE(harness::waitFor([&] { return startsFor("u.1.0") == 1; })) << harness::readFile(log);
  EXPECT_TRUE(harness::fileContains(log, "Step u.1.0 matched to 127.0.0.1;"));
  // A report without a state leaves the machine down.
  ASSERT_EQ(machineReport("nodeb", 1, ""), 0);
  ASSERT_TRUE(harness::waitFor([&] { return harness::countLines(log, "for nodeb from") == 3; }));
  EXPECT_FALSE(harness::fileContains(log, "Step u.1.1 matched"));
  // Back up: the waiting step starts there at once.
  ASSERT_EQ(machineReport("nodeb", 0, "Idle"), 0);
  ASSERT_TRUE(harness::waitFor([&] { return startsFor("u.1.1") == 1; })) << harness::readFile(log);
  EXPECT_TRUE(harness::fileContains(log, "Step u.1.1 matched to nodeb;"));
  // A node daemon's report names no machine: it is the sender's own.
  ASSERT_EQ(send(StartdInfoTransaction, {machineHex("", 2, "Idle"), "eor"}), 0);
  ASSERT_TRUE(harness::waitFor([&] { return harness::countLines(log, "Machine information (20) for ") == 6; }));
  EXPECT_EQ(harness::countLines(log, "Machine information (20) for  from"), 0) << harness::readFile(log);
  // The machine group instance the node daemon sends before its machine.
  ASSERT_EQ(send(StartdInfoTransaction, {machineHex("nodeb", 3, "Idle", "group1"), "eor"}), 0);
  ASSERT_TRUE(harness::waitFor([&] { return harness::countLines(log, "Machine information (20) for ") == 7; }));
  EXPECT_EQ(harness::countLines(log, "for nodeb from"), 5) << harness::readFile(log);
  EXPECT_TRUE(harness::fileContains(log, ": 3 processors, state \"Idle\"")) << harness::readFile(log);
}

TEST_F(Negotiator, ANodesTasksNeedFreeProcessorsOnEachOfItsMachines) {
  startSchedd();
  startNegotiator();
  twoMachines();
  ASSERT_EQ(machineReport("nodeb", 2), 0);
  // One machine with four tasks: no machine has four processors.
  ASSERT_EQ(sendJob("wide.1", 1, 1, 4), 0);
  // One machine with two tasks: only nodeb has two processors.
  ASSERT_EQ(sendJob("two.1", 1, 1, 2), 0);
  ASSERT_TRUE(harness::waitFor([&] { return startsFor("two.1.0") == 1; })) << harness::readFile(log);
  EXPECT_TRUE(harness::fileContains(log, "Step two.1.0 matched to nodeb;"));
  // Two machines sharing two tasks (one processor each): nodeb is busy,
  // so the step waits for it.
  ASSERT_EQ(sendJob("pair.1", 1, 2, 2), 0);
  ASSERT_TRUE(harness::waitFor([&] { return harness::fileContains(log, "Step pair.1.0 of"); }));
  EXPECT_FALSE(harness::fileContains(log, "Step pair.1.0 matched"));
  ASSERT_EQ(report(JobCompletedCmd, "two.1.0"), 0);
  ASSERT_TRUE(harness::waitFor([&] { return startsFor("pair.1.0") == 1; })) << harness::readFile(log);
  std::string text = harness::readFile(log);
  EXPECT_NE(text.find("Step pair.1.0 matched to 127.0.0.1 nodeb;"), std::string::npos) << text;
  EXPECT_EQ(startsFor("wide.1.0"), 0);
}

// With a fair-share interval (-F) the daemons' fair-share data is answered
// with it (as their machine reports are, which the job-queue daemon's own
// tests see), and every entry is logged; a table that cannot be read ends
// only its own transaction, unanswered.
// The machines' starters, class slots and values come from their reports
// (not from their processors); a class's max_jobs holds over the cluster;
// a step whose requirements no machine meets waits, and the log says which
// requirement, while the others run.
TEST_F(Negotiator, StepsGoWhereTheReportedStartersSlotsAndValuesAllow) {
  std::string config = harness::readFile(v.at("CONFIG"));
  auto at = config.find("max_jobs = 10");
  ASSERT_NE(at, std::string::npos) << config;
  config.replace(at, 13, "max_jobs = 2");
  FILE* f = std::fopen(v.at("CONFIG").c_str(), "w");
  std::fputs(config.c_str(), f);
  std::fclose(f);
  startSchedd();
  startNegotiator();
  Reported here;
  here.starters = 4;
  here.memory = 8192;
  here.arch = "x86_64";
  ASSERT_EQ(send(StartdInfoTransaction, {machineHex("127.0.0.1", 1, "Idle", nullptr, here), "eor"}), 0);
  Reported arm;
  arm.starters = 3;
  arm.memory = 512;
  arm.arch = "aarch64";
  arm.slots = {{"small", 1}};
  ASSERT_EQ(send(StartdInfoTransaction, {machineHex("nodeb", 8, "Idle", nullptr, arm), "eor"}), 0);
  ASSERT_TRUE(harness::waitFor([&] { return harness::fileContains(log, "Machine nodeb known with 3 starters"); }))
      << harness::readFile(log);

  ASSERT_EQ(sendJob("mem.1", 1, 1, 0, "", "Memory >= 99999999"), 0);
  ASSERT_TRUE(harness::waitFor([&] {
    return harness::fileContains(log, "Step mem.1.0 waits: no machine meets the requirement \"Memory >= 99999999\".");
  })) << harness::readFile(log);
  ASSERT_EQ(sendJob("arm.1", 1, 1, 0, "", "Arch == \"aarch64\" && Memory >= 256"), 0);
  ASSERT_TRUE(harness::waitFor([&] { return startsFor("arm.1.0") == 1; })) << harness::readFile(log);
  EXPECT_TRUE(harness::fileContains(log, "Step arm.1.0 matched to nodeb;"));
  // Class small: two at once over the cluster.
  ASSERT_EQ(sendJob("small.1", 4, 1, 0, "small"), 0);
  ASSERT_TRUE(harness::waitFor([&] { return startsFor("small.1.1") == 1; })) << harness::readFile(log);
  // Six more without a class: 127.0.0.1 has two starters left, nodeb two.
  ASSERT_EQ(sendJob("many.1", 6), 0);
  ASSERT_TRUE(harness::waitFor([&] { return harness::countLines(log, "Step many.1.") >= 6; }));
  ASSERT_TRUE(harness::waitFor([&] { return startsFor("many.1.3") == 1; })) << harness::readFile(log);
  std::string text = harness::readFile(log);
  EXPECT_EQ(harness::countLines(log, " matched to 127.0.0.1;"), 4) << text;
  EXPECT_EQ(harness::countLines(log, " matched to nodeb;"), 3) << text;
  for (const char* waiting : {"mem.1.0", "small.1.2", "small.1.3", "many.1.4", "many.1.5"})
    EXPECT_EQ(startsFor(waiting), 0) << waiting << "\n" << text;
  EXPECT_EQ(harness::countLines(log, "Step mem.1.0 waits:"), 1) << "said once\n" << text;
  // One small step ends: the next one starts; a rejection names its machine.
  ASSERT_EQ(report(JobCompletedCmd, "small.1.0"), 0);
  ASSERT_TRUE(harness::waitFor([&] { return startsFor("small.1.2") == 1; })) << harness::readFile(log);
  EXPECT_EQ(startsFor("small.1.3"), 0);
  std::string out;
  ASSERT_EQ(send(JobRejectedCmd, {"s:arm.1.0", "i:0", "s:nodeb", "eor", "?i"}, &out), 0);
  ASSERT_TRUE(harness::waitFor([&] {
    return harness::fileContains(log, "Step arm.1.0 was rejected by nodeb; other machines are tried first.");
  })) << harness::readFile(log);
}

// A job-queue daemon's hold (a step at its reject limit) keeps the step
// from being matched and orders its flags; its release lets it start.  Only
// a daemon of the cluster may send one: a user's is refused.
TEST_F(Negotiator, ADaemonsHoldKeepsTheStepAndOnlyADaemonMaySendOne) {
  startSchedd();
  startNegotiator();
  ASSERT_EQ(machineReport("127.0.0.1", 1, "Down"), 0);
  ASSERT_TRUE(harness::waitFor([&] { return harness::fileContains(log, "Machine 127.0.0.1 is now not available"); }));
  ASSERT_EQ(sendJob("h.1"), 0);
  auto hold = [&](int type, const std::string& user) {
    std::vector<std::string> args;
    if (!user.empty()) args = {"/usr/sbin/runuser", "-u", user, "--"};
    std::vector<std::string> peer = {harness::program("vnpeer"), "send", "-h", "127.0.0.1", "-p",
                                     std::to_string(port), std::to_string(HoldCmd)};
    args.insert(args.end(), peer.begin(), peer.end());
    for (const std::string& w : holdWords(CmdParms::CMD_FROM_SCHEDD, type, "h.1.0")) args.push_back(w);
    args.push_back("eor");
    args.push_back("?i");
    std::string out;
    harness::run(args, out);
    return out;
  };
  EXPECT_EQ(hold(VN_HOLD_USER, "varnuser1"), "int 0\n");
  EXPECT_TRUE(harness::fileContains(log, "not of a user and not from a daemon of the cluster; refused."));
  EXPECT_EQ(hold(VN_HOLD_USER, ""), "int 1\n");
  ASSERT_TRUE(harness::waitFor([&] {
    return harness::fileContains(log, "Step h.1.0 put on user hold for its job-queue daemon.");
  })) << harness::readFile(log);
  ASSERT_TRUE(harness::waitFor([&] { return harness::countLines(schedd_log, "RECV string h.1.0") == 1; }))
      << "the flags order\n" << harness::readFile(log);
  // The end of a move that failed takes off the move hold only: the user's
  // hold stays.
  EXPECT_EQ(hold(VN_HOLD_REL_MOVE_JOB, ""), "int 1\n");
  ASSERT_TRUE(harness::waitFor([&] {
    return harness::fileContains(log, "Step h.1.0 released from that hold; still held.");
  })) << harness::readFile(log);
  ASSERT_EQ(machineReport("127.0.0.1", 1, "Idle"), 0);
  ASSERT_TRUE(harness::waitFor([&] { return harness::fileContains(log, "Machine 127.0.0.1 is now up"); }));
  EXPECT_FALSE(harness::fileContains(log, "Step h.1.0 matched")) << harness::readFile(log);
  EXPECT_EQ(hold(VN_HOLD_RELEASE, ""), "int 1\n");
  ASSERT_TRUE(harness::waitFor([&] { return harness::fileContains(log, "Step h.1.0 matched to 127.0.0.1;"); }))
      << harness::readFile(log);
}

// A user's hold and release of many steps orders each of them (flags 4,
// then 205 on the release) on the connection the start orders use: the
// orders and the start orders after them come on one or two connections,
// not one each, and every step is started.
TEST_F(Negotiator, OrdersOfManyStepsShareTheStartOrdersConnection) {
  startSchedd();
  startNegotiator();
  ASSERT_EQ(machineReport("127.0.0.1", 1, "Down"), 0);
  ASSERT_TRUE(harness::waitFor([&] { return harness::fileContains(log, "Machine 127.0.0.1 is now not available"); }));
  const int n = 12;
  std::vector<std::string> steps;
  for (int k = 1; k <= n; ++k) {
    ASSERT_EQ(sendJob("h." + std::to_string(k)), 0);
    steps.push_back("h." + std::to_string(k) + ".0");
  }
  auto holdAll = [&](int type) {
    std::vector<std::string> args = {harness::program("vnpeer"), "send", "-h", "127.0.0.1", "-p",
                                     std::to_string(port), std::to_string(HoldCmd)};
    for (const std::string& w : holdWords(CmdParms::CMD_FROM_USER, type, steps)) args.push_back(w);
    args.push_back("eor");
    args.push_back("?raw");
    std::string out;
    return harness::run(args, out);
  };
  ASSERT_EQ(holdAll(VN_HOLD_USER), 0);
  ASSERT_EQ(holdAll(VN_HOLD_RELEASE), 0);
  ASSERT_EQ(machineReport("127.0.0.1", 2 * n), 0);
  for (const std::string& st : steps)
    ASSERT_TRUE(harness::waitFor([&] { return harness::fileContains(log, "Start order for step " + st + " accepted"); }))
        << st << "\n" << harness::readFile(log);
  ASSERT_TRUE(harness::waitFor([&] {
    return harness::countLines(log, "NEGOTIATOR: Order 205 (JobIdleCmd) for step h.") == n &&
           harness::countLines(log, "NEGOTIATOR: Order 4 (JobFlagsCmd) for step h.") == 2 * n;
  })) << harness::readFile(log);
  // 4 orders per step in all; each new connection is one start line
  // without "(kept connection)".
  int fresh = 0, kept = 0;
  std::istringstream lines(harness::readFile(schedd_log));
  for (std::string l; std::getline(lines, l);) {
    bool order = l.find("CONNECTION command=3 ") != std::string::npos ||
                 l.find("CONNECTION command=4 ") != std::string::npos ||
                 l.find("CONNECTION command=205 ") != std::string::npos;
    if (!order) continue;
    if (l.find("(kept connection)") != std::string::npos) ++kept;
    else ++fresh;
  }
  EXPECT_EQ(fresh + kept, 4 * n) << harness::readFile(schedd_log);
  // A quiet spell of two seconds on a loaded machine may close the kept
  // connection once or twice.
  EXPECT_LE(fresh, 3) << harness::readFile(schedd_log);
}

TEST_F(Negotiator, FairShareDataIsLoggedAndAnsweredWithTheInterval) {
  startSchedd();
  startNegotiator({"-F", "60"});
  std::string out;
  FairShareData alice("alice", FairShareData::FS_USER, 2.5, 1700000000);
  FairShareData staff("staff", FairShareData::FS_GROUP, 4, 1700000001);
  std::vector<std::string> w = fairShareWords("h.1.0", 2, {&alice, &staff});
  w.insert(w.end(), {"eor", "?i"});
  ASSERT_EQ(send(SendFairShareDataCmd, w, &out), 0);
  EXPECT_EQ(out, "int 60\n");
  EXPECT_TRUE(harness::fileContains(log, "Fair-share data (153) from ") &&
              harness::fileContains(log, ": table h.1.0, 2 entries."))
      << harness::readFile(log);
  EXPECT_TRUE(harness::fileContains(log, "Fair-share entry USER:alice from "));
  EXPECT_TRUE(harness::fileContains(log, ": 2.50 CPU seconds, last added at 1700000000."));
  EXPECT_TRUE(harness::fileContains(log, "Fair-share entry GROUP:staff from "));

  // Fewer entries than it says: no answer.
  w = fairShareWords("h.2.0", 3, {&alice});
  w.insert(w.end(), {"eor", "?i"});
  EXPECT_NE(send(SendFairShareDataCmd, w, &out), 0);
  ASSERT_TRUE(harness::waitFor([&] { return harness::fileContains(log, "Cannot receive fair-share data from"); }))
      << harness::readFile(log);
  ASSERT_TRUE(neg.running());
}

// A spool move: the job's steps now belong to the daemon that says so
// when the old daemon is fenced and the new one is not; an unknown job is
// answered 2, an old daemon that is not fenced 4, a fenced new one 5.
TEST_F(Negotiator, ASpoolMoveGivesTheJobToItsNewDaemon) {
  {
    std::ofstream cfg(v.at("CONFIG"), std::ios::app);
    cfg << "\nlost: type = machine\n    schedd_fenced = true\n";
  }
  startNegotiator();
  reset();
  ASSERT_EQ(sendJob("lost.1"), 0);
  struct Case {
    const char* job;
    const char* old_host;
    const char* new_host;
    const char* answer;
  } cases[] = {
      {"nosuch.1", "lost", "127.0.0.1", "int 2\n"},
      {"lost.1", "127.0.0.1", "127.0.0.1", "int 4\n"},
      {"lost.1", "lost", "lost", "int 5\n"},
      {"lost.1", "lost", "127.0.0.1", "int 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.job) + " from " + c.old_host + " to " + c.new_host);
    std::string out;
    ASSERT_EQ(send(MoveSpoolJobsCmd, {std::string("s:") + c.job, std::string("s:") + c.old_host,
                                      std::string("s:") + c.new_host, "eor", "?i"},
                   &out),
              0);
    EXPECT_EQ(out, c.answer) << harness::readFile(log);
  }
  EXPECT_TRUE(harness::fileContains(log, "NEGOTIATOR: Spool move of job lost.1 from lost to 127.0.0.1: answer 1."))
      << harness::readFile(log);
}

// Reservation requests that cannot be read end only their own
// transaction; an unknown reservation is answered "not known"; the
// central manager goes on serving.
TEST_F(Negotiator, DamagedReservationRequestsChangeNothing) {
  startSchedd();
  startNegotiator();
  twoMachines();
  struct Case {
    int command;
    std::vector<std::string> steps;
    std::string answer;  // "" none
    std::string logged;
  };
  const Case cases[] = {
      {MakeReservationCmd, {"i:5", "eor", "?i"}, "", "Cannot receive a reservation request from"},
      {RemoveReservationCmd, {"s:h.r.1", "i:99999", "eor", "?i"}, "", "Cannot receive a reservation removal from"},
      {RemoveReservationCmd, {"s:h.r.1", "i:1", "i:-2", "eor", "?i"}, "", "Cannot receive a reservation removal from"},
      {RemoveReservationCmd, {"s:nosuch.r.1", "i:0", "eor", "?i"}, "int 1\n", "Removal of reservation nosuch.r.1"},
      {JobBindCmd, {"s:x.1.0", "eor", "?i"}, "", "Cannot receive a binding from"},
      {JobBindCmd, {"s:x.1.0", "s:nosuch.r.1", "i:4", "eor", "?i"}, "int 1\n", "Binding of x.1.0 to reservation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    int before = harness::countLines(log, c.logged);
    std::string out;
    send(c.command, c.steps, &out);
    if (!c.answer.empty()) {
      EXPECT_EQ(out, c.answer);
    }
    ASSERT_TRUE(harness::waitFor([&] { return harness::countLines(log, c.logged) > before; }))
        << harness::readFile(log);
  }
  ASSERT_TRUE(neg.running());
  ASSERT_EQ(sendJob("ok.1"), 0);
  EXPECT_TRUE(harness::waitFor([&] { return startsFor("ok.1.0") == 1; })) << harness::readFile(log);
}

namespace {
const harness::SenderRow kNegotiatorRows[] = {
#define VN_COMMAND(command, name, cls, rule, lock) VN_SENDER_ROW(command, name, rule)
#include "platform/negotiator/NegotiatorCommands.def"
#undef VN_COMMAND
};
}  // namespace

// Every command of the stand-in's list from each kind of sender, against
// its row: the daemons' requests only from the daemon user here (or on a
// configured machine), a hold or a cancel from any user.
TEST_F(Negotiator, EveryCommandFromEveryKindOfSender) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (to send as other users)";
  startNegotiator({"-D", "D_FULLDEBUG"});
  const harness::Sender senders[] = {
      {"an ordinary user", "varnuser1", "", sender::AnyUser},
      // The cluster's administrator is the user who made it (root).
      {"a user who is no administrator", "varn", "", sender::AnyUser},
      {"the daemon user here", "", "",
       sender::AnyUser | sender::Administrator | sender::DaemonUser | sender::ClusterDaemon},
      {"the daemon user on an unconfigured machine", "", "127.0.0.3", sender::AnyUser | sender::Administrator},
  };
  EXPECT_EQ(sizeof kNegotiatorRows / sizeof kNegotiatorRows[0], 48u);
  harness::SenderTable table({"-h", "127.0.0.1", "-p", std::to_string(port)}, log);
  for (const harness::SenderRow& r : kNegotiatorRows) {
    for (const harness::Sender& s : senders) {
      SCOPED_TRACE(std::string(r.name) + " from " + s.what);
      bool passed = false;
      ASSERT_TRUE(table.check(r, s, passed)) << harness::readFile(log);
      EXPECT_EQ(passed, (r.rule & s.passes) != 0);
    }
  }
}

namespace {

// A node daemon's report that a step's wall-clock limit passed: for a step
// this central manager started, the reporting node daemon is ordered to
// carry the limit out (the step id and the kind, 2 hard, 3 soft); a report
// for a step it does not know is answered 0 and orders nothing.
TEST_F(Negotiator, AStepLimitReportOrdersTheReportingNodeDaemon) {
  startSchedd();
  startNegotiator();
  twoMachines();
  const int startd_port = std::stoi(v.at("STARTD_PORT"));
  const std::string startd_log = dir.file("startd.log"), script = dir.file("startd.script");
  std::ofstream(script) << "90: ?s ?i skip i:1 eor\n";
  Process startd({harness::program("vnpeer"), "listen", "-p", std::to_string(startd_port), "-s", script, "-l",
                  startd_log},
                 startd_log + ".out");
  ASSERT_TRUE(harness::waitForPort("127.0.0.1", startd_port));
  reset();
  ASSERT_EQ(sendJob("w.1"), 0);
  ASSERT_TRUE(harness::waitFor([&] { return startsFor("w.1.0") == 1; })) << harness::readFile(log);
  ASSERT_EQ(report(JobStartedCmd, "w.1.0"), 0);

  std::string out;
  ASSERT_EQ(send(StepLimitCmd, {"s:nosuch.1.0", "i:2", "eor", "?i"}, &out), 0);
  EXPECT_EQ(out, "int 0\n");
  ASSERT_EQ(send(StepLimitCmd, {"s:w.1.0", "i:2", "eor", "?i"}, &out), 0);
  EXPECT_EQ(out, "int 1\n");
  ASSERT_TRUE(harness::waitFor([&] {
    return harness::fileContains(log, "NEGOTIATOR: Hard Wall Clock limit order for step w.1.0 answered 1");
  })) << harness::readFile(log);
  // Any kind but the hard one is the soft limit.
  ASSERT_EQ(send(StepLimitCmd, {"s:w.1.0", "i:0", "eor", "?i"}, &out), 0);
  ASSERT_TRUE(harness::waitFor([&] {
    return harness::fileContains(log, "NEGOTIATOR: Soft Wall Clock limit order for step w.1.0 answered 1");
  })) << harness::readFile(log);
  const std::string got = harness::readFile(startd_log);
  EXPECT_EQ(harness::countLines(startd_log, "CONNECTION command=90 "), 2) << got;
  EXPECT_NE(got.find("RECV string w.1.0"), std::string::npos) << got;
  EXPECT_NE(got.find("RECV int 2"), std::string::npos) << got;
  EXPECT_NE(got.find("RECV int 3"), std::string::npos) << got;
  EXPECT_EQ(got.find("nosuch"), std::string::npos) << got;
}

}  // namespace

namespace {

// A scale-across job of one step of `nodes` node instances, as the words
// vnpeer writes (the job, the ending integer): its cluster_list `clusters`;
// with `from`, a copy distributed by cluster `from`'s daemon on
// `from_schedd`.
std::vector<std::string> scaleAcrossJobWords(const std::string& job_id, const std::vector<std::string>& clusters,
                                             const std::string& from = "", const std::string& from_schedd = "",
                                             int submit_time = 0, int nodes = 1) {
  Job* job = new Job();
  job->get_ref("test");
  job->job_id = job_id.c_str();
  job->scheduler_id = "_Varnock_scheduler_ID_";
  job->submit_time = submit_time;
  auto* info = new ClusterInfo();
  info->get_ref("test");
  for (const std::string& c : clusters) info->requested_cluster_list.insert(string(c.c_str()));
  info->sending_cluster = from.empty() ? "alpha" : from.c_str();
  info->sending_schedd = from_schedd.c_str();
  job->cluster_info = info;
  Step* s = new Step();
  s->step_id = (job_id + ".0").c_str();
  auto* vars = new StepVars();
  vars->clusterOption("scale_across");
  s->setStepVars(vars);
  Node* n = new Node();
  n->min_instances = n->max_instances = nodes;
  Task* t = new Task();
  t->num_tasks = nodes;
  n->tasks.add(t);
  s->nodes.add(n);
  job->addStep(s);
  std::vector<std::string> w = announcementWords(job);
  w.push_back("eor");
  w.push_back("?i");
  return w;
}

// The central manager of one cluster of a multicluster of three (alpha,
// the scale-across main cluster, beta and gamma), `local` the cluster it
// serves; the daemons of the other clusters are reached at `other_port`.
class ScaleAcross : public Negotiator {
 protected:
  void clusters(const std::string& local, int other_port) {
    // Every cluster's gateway is this machine, under its name.
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    const std::string here = name;
    std::string text;
    for (const char* c : {"alpha", "beta", "gamma"}) {
      text += std::string("\n") + c + ": type = cluster\n    inbound_schedd_port = " + std::to_string(other_port) +
              "\n    outbound_hosts = " + here + "\n    inbound_hosts = " + here + "\n";
      if (local == c) text += "    local = true\n";
      if (std::string(c) == "alpha") text += "    main_scale_across_cluster = true\n";
    }
    std::ofstream(v.at("CONFIG"), std::ios::app) << text;
  }
  // The job-queue daemon (of this cluster or the main one): answers
  // every scale-across request with `reply`, logging what it reads.
  void startDaemon(int reply, int port) {
    std::string script = dir.file("schedd.script");
    std::ofstream(script) << "173: ?s ?e i:0 eor\n108: ?s ?s ?i ?i i:1 eor\n110: ?s ?i ?raw i:" << reply
                          << " eor\n109: ?s ?s ?i skip i:" << reply << " eor\n3: ?s skip i:1 eor\n";
    schedd = Process({harness::program("vnpeer"), "listen", "-p", std::to_string(port), "-s", script, "-l",
                      schedd_log},
                     schedd_log + ".out");
    ASSERT_TRUE(harness::waitForPort("127.0.0.1", port));
  }
  int count(const std::string& text) { return harness::countLines(schedd_log, text); }
};

}  // namespace

// The main cluster's central manager: the clusters the job names beside
// this one take part (each once; one not configured takes none); the
// daemon copies the job (173), gets each cluster's maps (108: none kept
// here) and the dispatch naming them (110), in that order; no start order
// goes; a vacate dispatches it again, an end forgets it.
TEST_F(ScaleAcross, TheMainClusterDistributesAndDispatchesOnTheClustersTheJobNames) {
  clusters("alpha", schedd_port);
  startDaemon(1, schedd_port);
  startNegotiator();
  twoMachines();
  ASSERT_EQ(send(JobNewCmd, scaleAcrossJobWords("h.7", {"alpha", "beta", "delta", "gamma", "beta"})), 0);
  ASSERT_TRUE(harness::waitFor([&] { return count("CONNECTION command=110 ") == 1; })) << harness::readFile(log);
  ASSERT_TRUE(harness::waitFor([&] { return harness::fileContains(log, "answered 1 by"); }));
  const std::string text = harness::readFile(schedd_log);
  EXPECT_TRUE(ordered(text, "CONNECTION command=173 ", "CONNECTION command=108 ")) << text;
  EXPECT_TRUE(ordered(text, "CONNECTION command=108 ", "CONNECTION command=110 ")) << text;
  EXPECT_NE(text.find("RECV string h.7\nRECV element "), std::string::npos) << text;
  EXPECT_TRUE(harness::fileContains(log, "Scale-across job h.7 goes to clusters beta gamma.")) << harness::readFile(log);
  // The maps of each cluster: none.
  EXPECT_NE(text.find("RECV string beta\nRECV string h.7\nRECV int 0\nRECV int 0"), std::string::npos) << text;
  EXPECT_NE(text.find("RECV string gamma\nRECV string h.7\nRECV int 0\nRECV int 0"), std::string::npos) << text;
  EXPECT_EQ(count("CONNECTION command=108 "), 2) << text;
  // The clusters as a vector: its count, its increment, the names.
  EXPECT_NE(text.find("RECV string h.7.0\nRECV int 2\nRECV raw 00000005 00000004 62657461 00000005 67616d6d 61000000 "),
            std::string::npos)
      << text;
  EXPECT_EQ(count("CONNECTION command=3 "), 0) << text;
  EXPECT_TRUE(harness::fileContains(log, "names cluster \"delta\", which is not configured")) << harness::readFile(log);

  ASSERT_EQ(report(JobVacatedCmd, "h.7.0"), 0);
  ASSERT_TRUE(harness::waitFor([&] { return count("CONNECTION command=110 ") == 2; })) << harness::readFile(log);
  EXPECT_EQ(count("CONNECTION command=173 "), 1) << "copied once";
  ASSERT_EQ(report(JobCompletedCmd, "h.7.0"), 0);
  // An ordinary job still goes with a start order.
  ASSERT_EQ(sendJob("h.8"), 0);
  ASSERT_TRUE(harness::waitFor([&] { return count("CONNECTION command=3 ") == 1; })) << harness::readFile(log);
  EXPECT_EQ(count("CONNECTION command=110 "), 2);
}

// A scale-across step that names no other cluster is matched here and
// started with a dispatch that names none.
TEST_F(ScaleAcross, AStepOfThisClusterAloneIsDispatchedNamingNoCluster) {
  clusters("alpha", schedd_port);
  startDaemon(1, schedd_port);
  startNegotiator();
  twoMachines();
  ASSERT_EQ(send(JobNewCmd, scaleAcrossJobWords("h.9", {"alpha"}, "", "", 0, 2)), 0);
  ASSERT_TRUE(harness::waitFor([&] { return count("CONNECTION command=110 ") == 1; })) << harness::readFile(log);
  ASSERT_TRUE(harness::waitFor([&] { return harness::fileContains(log, "Start order for step h.9.0 accepted"); }))
      << harness::readFile(log);
  const std::string text = harness::readFile(schedd_log);
  EXPECT_NE(text.find("RECV string h.9.0\nRECV int 0\nRECV raw 00000005 "), std::string::npos) << text;
  EXPECT_EQ(count("CONNECTION command=173 "), 0) << text;
  EXPECT_EQ(count("CONNECTION command=3 "), 0) << text;
}

// Another cluster's central manager: the main cluster's daemon reports on
// the step of a copy here: starting (179), running (175), vacated (177)
// and rejected (174, with the machine) are taken and answered 1, the
// completion (178) forgets the copy and frees its machines; a report on no
// copy of the sender's is answered 0, and one from a user is refused
// unread.
TEST_F(ScaleAcross, AMemberClusterTakesTheMainClustersReportsOnACopy) {
  const int main_port = harness::freePort();
  clusters("beta", main_port);
  startDaemon(1, main_port);
  startNegotiator();
  twoMachines();
  ASSERT_EQ(send(JobNewCmd, scaleAcrossJobWords("m.4", {"alpha", "beta"}, "alpha", "127.0.0.1", 1700000000, 2)), 0);
  ASSERT_TRUE(harness::waitFor([&] { return count("CONNECTION command=109 ") == 1; })) << harness::readFile(log);
  struct Report {
    int command;
    std::vector<std::string> words;
    const char* answer;
    const char* logged;
  } reports[] = {
      {RemoteJobStartingCmd, {"s:m.4.0", "i:1700000000"}, "int 1\n", "Report 179 (RemoteJobStartingCmd) for the copy of step m.4.0 from cluster alpha."},
      {RemoteJobStartedCmd, {"s:m.4.0", "i:1700000000"}, "int 1\n", "Report 175 (RemoteJobStartedCmd) for the copy of step m.4.0 from cluster alpha."},
      {RemoteJobVacatedCmd, {"s:m.4.0", "i:1700000000"}, "int 1\n", "Report 177 (RemoteJobVacatedCmd) for the copy of step m.4.0 from cluster alpha."},
      {RemoteJobRejectedCmd, {"s:m.4.0", "i:1700000000", "s:node9"}, "int 1\n",
       "Report 174 (RemoteJobRejectedCmd) for the copy of step m.4.0 from cluster alpha, rejected by \"node9\"."},
      {RemoteJobCompletedCmd, {"s:m.9.0", "i:0", "i:0"}, "int 0\n", "Report 178 (RemoteJobCompletedCmd) for step m.9.0 from"},
      {RemoteJobCompletedCmd, {"s:m.4.0", "i:1700000000", "i:0"}, "int 1\n",
       "Report 178 (RemoteJobCompletedCmd) for the copy of step m.4.0 from cluster alpha, completion code 0."},
      // The copy is gone.
      {RemoteJobStartedCmd, {"s:m.4.0", "i:1700000000"}, "int 0\n", "Report 175 (RemoteJobStartedCmd) for step m.4.0 from"},
  };
  for (const Report& r : reports) {
    std::vector<std::string> words = r.words;
    words.insert(words.end(), {"eor", "?i"});
    std::string out;
    ASSERT_EQ(send(r.command, words, &out), 0) << r.command << out;
    EXPECT_EQ(out, r.answer) << r.command;
    EXPECT_TRUE(harness::fileContains(log, r.logged)) << r.logged << harness::readFile(log);
  }
  // The copy's machines are free: an ordinary step of two machines goes.
  ASSERT_EQ(sendJob("b.2", 1, 2), 0);
  ASSERT_TRUE(harness::waitFor([&] { return harness::fileContains(log, "Step b.2.0 matched to"); }))
      << harness::readFile(log);
  // A user is no daemon of another cluster.
  std::string out;
  harness::run({"/usr/sbin/runuser", "-u", "varnuser1", "--", harness::program("vnpeer"), "send", "-h", "127.0.0.1",
                "-p", std::to_string(port), std::to_string(RemoteJobCompletedCmd), "s:b.2.0", "i:0", "i:0", "eor", "?i"},
               out);
  EXPECT_EQ(out.find("int "), std::string::npos) << out;
  EXPECT_TRUE(harness::waitFor([&] {
    return harness::fileContains(log, "Command 178 (RemoteJobCompletedCmd) from user varnuser1");
  })) << harness::readFile(log);
  EXPECT_FALSE(harness::fileContains(log, "for step b.2.0 from")) << harness::readFile(log);
}

// Another cluster's central manager: the copy its daemon announces is
// matched here and its machines go to the main cluster's daemon that sent
// it (109) with the job's submission time; a refusal (-1) waits; a reset
// of that cluster answers anew; its removal (176) forgets the copy and
// frees the machines; a removal of no copy of the sender's is refused.
TEST_F(ScaleAcross, AMemberClusterSendsItsMachinesToTheMainClustersDaemon) {
  const int main_port = harness::freePort();
  clusters("beta", main_port);
  startDaemon(-1, main_port);
  startNegotiator();
  twoMachines();
  ASSERT_EQ(send(JobNewCmd, scaleAcrossJobWords("m.3", {"alpha", "beta", "gamma"}, "alpha", "127.0.0.1",
                                                1700000000, 2)),
            0);
  ASSERT_TRUE(harness::waitFor([&] { return count("CONNECTION command=109 ") == 1; })) << harness::readFile(log);
  std::string text = harness::readFile(schedd_log);
  EXPECT_NE(text.find("RECV string m.3.0\nRECV string beta\nRECV int 1700000000\n"), std::string::npos) << text;
  ASSERT_TRUE(harness::waitFor([&] { return harness::fileContains(log, "Start order for step m.3.0 refused (-1)"); }))
      << harness::readFile(log);
  // Refused: no second answer until the main cluster says more.
  std::string out;
  ASSERT_EQ(send(RemoteScheddResetCmd, {"eor"}), 0);
  ASSERT_TRUE(harness::waitFor([&] { return count("CONNECTION command=109 ") == 2; })) << harness::readFile(log);
  EXPECT_TRUE(harness::fileContains(log, "of cluster \"alpha\": 1 copies are answered anew")) << harness::readFile(log);
  ASSERT_EQ(send(RemoteJobRemovedCmd, {"s:m.9.0", "i:0", "eor", "?i"}, &out), 0);
  EXPECT_EQ(out, "int 0\n");
  ASSERT_EQ(send(RemoteJobRemovedCmd, {"s:m.3.0", "i:0", "eor", "?i"}, &out), 0);
  EXPECT_EQ(out, "int 1\n");
  EXPECT_TRUE(harness::fileContains(log, "Copy of step m.3.0 removed by cluster alpha.")) << harness::readFile(log);
  // Its machines are free: an ordinary step of two machines goes at once.
  ASSERT_EQ(sendJob("b.1", 1, 2), 0);
  ASSERT_TRUE(harness::waitFor([&] { return harness::fileContains(log, "Step b.1.0 matched to"); }))
      << harness::readFile(log);
}
