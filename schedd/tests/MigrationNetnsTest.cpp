// The migration of a running step across machines, each a network namespace
// of its own (harness::NodeTreeCluster): the real job-queue daemon and the
// stand-in central manager, the step on two real node daemons; the node
// daemon of the machine it moves to and the masters are vnpeer peers that
// answer as their programs will.
//   - A user's order is refused with 6381-835 though the user owns the step.
//   - An administrator's vnrmigrate: MIGRATE_PENDING, the central manager
//     places it, the arrival machine gets its order, an update from a
//     machine outside the migration is refused, the arrival is ready, the
//     migration host's master gets the order; the tool moved no task: the
//     arrival is aborted, the master resumes the tasks where they were, and
//     once the arrival has ended the step runs again where it ran, the
//     central manager and the requester told.
//   - A placement onto a machine the step already uses is refused by the
//     central manager: running again, the requester told.
//   - An order the arrival machine cannot take (nothing listens there): given
//     up, running again, the requester told.
// And the same give-up through the real programs: the arrival machine's node
// daemon takes the step from the departure's, the migration host's master
// runs the stand-in migrate and resume programs as the step's owner.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "lib/model/ExternalSchedulerParms.h"
#include "lib/model/Job.h"
#include "lib/model/Step.h"
#include "lib/model/StepVars.h"
#include "lib/trans/AllCommands.h"
#include "tests/harness/ArrivalClient.h"
#include "tests/harness/Harness.h"
#include "tests/harness/NetNamespaces.h"
#include "tests/harness/NodeTreeCluster.h"
#include "tests/harness/PeerWords.h"

namespace {

using harness::has;
using harness::NodeTreeCluster;
using harness::readFile;
using harness::waitFor;

// VARN_MIGRATION_SUBMIT=DIR|HOST|NUMBER|PORT[|SCHEDULER] makes the helper
// below submit, as varnuser1, a two-node checkpointable step of the
// checkpoint/restart product (the submit command has no keyword for one),
// from the machine it runs on; with SCHEDULER, a job of that external
// scheduler.
const char* kSubmitVar = "VARN_MIGRATION_SUBMIT";

std::string selfPath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// The text of a 239 update as vnpeer words.
std::string update(const std::string& sid, int event, int origin, int rc, const std::string& per_pair = "") {
  std::string o = "o:216{156001=s:" + sid + ",156002=i:" + std::to_string(event) + ",156006=i:" + std::to_string(rc) +
                  ",156011=i:" + std::to_string(origin);
  if (!per_pair.empty()) o += ",156005=ia:" + per_pair;
  return o + "}";
}

// `command` with `words` sent as the administrator varn from machine 0 to
// the job-queue daemon: vnpeer's output.
std::string asAdministrator(const NodeTreeCluster& t, int command, std::vector<std::string> words) {
  std::vector<std::string> argv = {"/usr/sbin/runuser", "-u", "varn", "--", harness::program("vnpeer"), "send",
                                   "-h", t.net[0].address, "-p", t.c->v.at("SCHEDD_PORT"), "-b", t.net[0].address,
                                   "-M", t.munge[0], std::to_string(command)};
  argv.insert(argv.end(), words.begin(), words.end());
  std::string out;
  harness::run(t.on(0, t.c->v.at("VARN_CONFIG_FILE"), argv), out, 60000);
  return out;
}

// An external scheduler's request on the machines `hosts`, one task each:
// 217 starts the step there, 251 moves it from `from` there.
VnrMachineData* oneTaskOn(const std::string& host) {
  auto* m = new VnrMachineData();
  m->machine_name = host.c_str();
  m->task_count = 1;
  return m;
}

std::string startOn(const NodeTreeCluster& t, const std::string& sid, const std::vector<std::string>& hosts) {
  auto* p = new RmStartJobStepParms();
  p->get_ref("startOn");
  p->step_id = sid.c_str();
  for (const std::string& h : hosts) p->machine_list.add(oneTaskOn(h));
  p->machine_count = int(hosts.size());
  std::vector<std::string> words = harness::wordsOf(p, RmJobStepStartCmd);
  p->rel_ref("startOn");
  words.insert(words.end(), {"eor", "?i"});
  return asAdministrator(t, RmJobStepStartCmd, words);
}

std::string moveTo(const NodeTreeCluster& t, const std::string& sid, const std::string& from, const std::string& to) {
  auto* p = new RmStartJobMigrationParms();
  p->get_ref("moveTo");
  p->step_id = sid.c_str();
  p->from_list.insert(from.c_str());
  p->to_machine_list.add(oneTaskOn(to));
  std::vector<std::string> words = harness::wordsOf(p, RmJobStartMigrationCmd);
  p->rel_ref("moveTo");
  words.insert(words.end(), {"eor", "?s", "?i"});
  return asAdministrator(t, RmJobStartMigrationCmd, words);
}

// Whether the job-queue daemon logged step `sid` going from state `from`
// back to `to`.
bool changedBack(const NodeTreeCluster& t, const std::string& sid, const std::string& from, const std::string& to) {
  return std::regex_search(readFile(t.scheddLog()),
                           std::regex("VN: Step " + NodeTreeCluster::quoted(sid) + ": state change [A-Z_]+\\(old\\)->" +
                                      from + "\\(cur\\)->" + to + "\\(new\\)"));
}

// The requester of a migration (vnrmigrate, its output in `out`) ended
// and was told that the migration of `sid` failed.
void requesterToldOfFailure(harness::Process& requester, const std::string& out, const std::string& sid,
                            const std::function<std::string()>& logs) {
  ASSERT_TRUE(waitFor([&] { return requester.wait(1000) != -1 || has(readFile(out), "failed"); }, 120000))
      << readFile(out) << logs();
  EXPECT_TRUE(has(readFile(out), "migration of step " + sid + " failed")) << readFile(out);
}

}  // namespace

// A running two-node product step of varnuser1, submitted from machine 0,
// and its machines: the migration host (its first), the other one, and the
// free machine the central manager will choose.  With `scheduler`, a job of
// that external scheduler, started on machines 1 and 2 by its 217.
struct ProductStep {
  std::string sid, job_id;
  int host_i = -1, dep_i = -1, free_i = -1;
};

void runProductStep(NodeTreeCluster& t, const std::string& jobs, ProductStep& p, const std::string& scheduler = "") {
  const std::string cfg0 = t.c->v.at("VARN_CONFIG_FILE");
  auto logs = [&] { return t.everything(); };
  p.sid = t.host(0) + ".1.0";
  const std::string& sid = p.sid;
  std::string out;
  ASSERT_EQ(harness::run(t.on(0, cfg0,
                              {std::string(kSubmitVar) + "=" + jobs + "|" + t.host(0) + "|1|" +
                                   t.c->v.at("SCHEDD_PORT") + (scheduler.empty() ? "" : "|" + scheduler),
                               selfPath(), "--gtest_filter=MigrationNetns.SubmitterHelper"}),
                         out, 60000),
            0)
      << out << logs();
  if (!scheduler.empty()) {
    // A scheduler starts steps on machines whose node daemons are up: the
    // job-queue daemon knows their versions.
    ASSERT_TRUE(waitFor([&] {
      const std::string sched = readFile(t.scheddLog());
      return has(sched, "mach " + t.host(1) + " protocol version will be updated") &&
             has(sched, "mach " + t.host(2) + " protocol version will be updated");
    }, 120000)) << logs();
    out = startOn(t, sid, {t.host(1), t.host(2)});
    ASSERT_TRUE(has(out, "int 1")) << out << logs();
  }
  auto runsOn = [&](int i) {
    return has(readFile(t.scheddLog()), "Step " + sid + " receiving status RUNNING from Startd on machine " + t.host(i) + ".");
  };
  ASSERT_TRUE(waitFor([&] { return t.stepEnded(sid, "RUNNING") && runsOn(1) + runsOn(2) + runsOn(3) == 2; }, 120000))
      << logs();
  std::smatch m;
  std::string sched = readFile(t.scheddLog());
  ASSERT_TRUE(std::regex_search(sched, m, std::regex("CKPT: Step " + NodeTreeCluster::quoted(sid) +
                                                     ": product job id ([0-9-]+), checkpoint host ([^.\n]+)\\.")))
      << logs();
  p.job_id = m[1];
  const std::string mhost = m[2];
  for (int i = 1; i <= 3; ++i) {
    if (t.host(i) == mhost) p.host_i = i;
    else if (runsOn(i)) p.dep_i = i;
    else p.free_i = i;
  }
  ASSERT_TRUE(p.host_i > 0 && p.dep_i > 0 && p.free_i > 0) << mhost << "\n" << logs();
}

TEST(MigrationNetns, SubmitterHelper) {
  const char* spec = std::getenv(kSubmitVar);
  if (!spec) GTEST_SKIP() << "a helper the migration test runs on a machine of its cluster";
  std::vector<std::string> f;
  std::string s = spec;
  for (size_t from = 0;;) {
    size_t bar = s.find('|', from);
    f.push_back(s.substr(from, bar == std::string::npos ? std::string::npos : bar - from));
    if (bar == std::string::npos) break;
    from = bar + 1;
  }
  ASSERT_TRUE(f.size() == 4u || f.size() == 5u) << spec;
  passwd* pw = ::getpwnam("varnuser1");
  ASSERT_NE(pw, nullptr);
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0) ::_exit(2);
    const std::string jcf = "#!/bin/sh\n#VNR job_type = parallel\n#VNR node = 2\n#VNR checkpoint = yes\n"
                            "#VNR notification = never\n#VNR executable = /bin/true\n" +
                            (f.size() == 5 ? "#VNR scheduler_id = " + f[4] + "\n" : std::string());
    std::vector<JcfExecutable> executables;
    Job* job = arrivaltest::makeJob(f[0], jcf, f[1], std::atoi(f[2].c_str()), "varnuser1", &executables);
    if (!job) ::_exit(3);
    // A product step gets its checkpoint folder made at its start.
    for (int i = 0; i < job->steps.size(); ++i) {
      job->steps[i]->step_vars->step_flags |= StepVars::STEPVARS_FLAG_VEXALON_JOB;
      job->steps[i]->step_vars->ckpt_dir_w() = (f[0] + "/ckpt").c_str();
    }
    std::vector<std::string> files(executables.size(), jcf);
    arrivaltest::Acks acks = arrivaltest::submit(std::atoi(f[3].c_str()), *job, files);
    ::_exit(acks.a1 == 1 ? 0 : 10);
  }
  int ws = 0;
  ASSERT_EQ(::waitpid(child, &ws, 0), child);
  ASSERT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << ws;
}

TEST(MigrationNetns, AnAdministratorsMigrationThroughThePlacementAndTheUpdates) {
  std::string why;
  if (!harness::NetNamespaces::usableWith({"varnuser1", "varn"}, why)) GTEST_SKIP() << why;
  // The node daemons start checkpointable steps where the product's library
  // is installed: a stand-in file is.
  harness::TempDir lib;
  std::ofstream(lib.file("libvexa.so")) << "";
  ::setenv("VARN_CKPT_LIBRARY", lib.file("libvexa.so").c_str(), 1);
  NodeTreeCluster t(3);
  t.keywords = {"SCHEDD_DEBUG=D_DAEMON D_FULLDEBUG D_HIERARCHY D_CKPT", "HIERARCHICAL_STATUS_WAIT=5",
                "VARN_ADMIN=varn"};
  ASSERT_TRUE(t.net.ok()) << t.net.error();
  ASSERT_TRUE(t.start()) << t.everything();
  const std::string cfg0 = t.c->v.at("VARN_CONFIG_FILE");
  auto logs = [&] { return t.everything(); };

  harness::TempDir jobs;
  ::chmod(jobs.path().c_str(), 0777);
  ProductStep p;
  ASSERT_NO_FATAL_FAILURE(runProductStep(t, jobs.path(), p));
  const std::string sid = p.sid;
  const int host_i = p.host_i, dep_i = p.dep_i, free_i = p.free_i;
  std::string out;

  // The free machine's node daemon and the masters are vnpeer peers.
  t.startds[size_t(free_i)].stop(5000);
  const std::string arrival_log = t.nodeDir(free_i) + "/arrival.peer", master_log = t.nodeDir(host_i) + "/master.peer";
  harness::Process arrival(t.on(free_i, cfg0, {harness::program("vnpeer"), "listen", "-a", t.net[size_t(free_i)].address,
                                                "-p", t.c->v.at("STARTD_PORT"), "-l", arrival_log}),
                           t.nodeDir(free_i) + "/arrival.out");
  harness::Process master(t.on(host_i, cfg0, {harness::program("vnpeer"), "listen", "-a", t.net[size_t(host_i)].address,
                                               "-p", t.c->v.at("MASTER_PORT"), "-l", master_log}),
                          t.nodeDir(host_i) + "/master.out");
  ASSERT_TRUE(waitFor([&] { return has(readFile(arrival_log), "LISTENING") && has(readFile(master_log), "LISTENING"); },
                      30000));
  auto vnrmigrate = [&](const std::string& user, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/sbin/runuser", "-u", user, "--",
                                     std::string(VARN_BUILD_DIR) + "/platform/submit/vnrmigrate"};
    argv.insert(argv.end(), args.begin(), args.end());
    return t.on(0, cfg0, argv);
  };
  // A 239 from machine `from`, as its daemon.
  auto report = [&](int from, const std::string& words) {
    std::string o;
    harness::run(t.on(from, from == 0 ? cfg0 : t.nodeDir(from) + "/Varn.cfg",
                      {harness::program("vnpeer"), "send", "-h", t.net[0].address, "-p", t.c->v.at("SCHEDD_PORT"),
                       "-b", t.net[size_t(from)].address, "-M", t.munge[size_t(from)], "239", words, "eor",
                       "?i"}),
                 o, 60000);
    return o;
  };

  // The owner is no administrator.
  EXPECT_EQ(harness::run(vnrmigrate("varnuser1", {"-f", t.host(dep_i), "-w", "60", sid}), out, 120000), 1) << out;
  EXPECT_TRUE(has(out, "6381-835")) << out;

  // The administrator's migration.
  const std::string requester_out = t.c->dir + "/vnrmigrate.out";
  harness::Process requester(vnrmigrate("varn", {"-f", t.host(dep_i), "-w", "300", sid}), requester_out);
  ASSERT_TRUE(waitFor([&] { return t.stepEnded(sid, "MIGRATE_PENDING"); }, 60000)) << logs();
  ASSERT_TRUE(waitFor([&] {
    return has(readFile(t.c->v.at("LOG") + "/NegotiatorLog"),
               "Step " + sid + " migrates from " + t.host(dep_i) + " to " + t.host(free_i));
  }, 60000)) << logs();
  ASSERT_TRUE(waitFor([&] { return has(readFile(arrival_log), "CONNECTION command=238"); }, 60000)) << logs();
  EXPECT_TRUE(has(readFile(t.scheddLog()), sid + ": Sending MigrateOrder to Varn_startd on " + t.host(free_i) +
                                                " to migrate tasks from " + t.host(dep_i) + "."));

  // Nobody outside the migration reports on it.
  EXPECT_TRUE(has(out = report(0, update(sid, 0, 1, 0)), "int 1")) << out;
  EXPECT_TRUE(waitFor([&] { return has(readFile(t.scheddLog()), "is ignored: not from the migration's machines"); },
                      30000)) << logs();
  EXPECT_FALSE(t.stepEnded(sid, "MIGRATE_RUNNING"));

  // The arrival is ready: the master is ordered to move the tasks.
  EXPECT_TRUE(has(out = report(free_i, update(sid, 0, 1, 0)), "int 1")) << out;
  ASSERT_TRUE(waitFor([&] { return t.stepEnded(sid, "MIGRATE_RUNNING"); }, 60000)) << logs();
  ASSERT_TRUE(waitFor([&] { return has(readFile(master_log), "CONNECTION command=238"); }, 60000)) << logs();

  // The tool moved no task: the arrival aborted, the tasks resumed.
  EXPECT_TRUE(has(out = report(host_i, update(sid, 1, 3, 1, "5")), "int 1")) << out;
  ASSERT_TRUE(waitFor([&] { return t.stepEnded(sid, "MIGRATE_TERMINATING"); }, 60000)) << logs();
  EXPECT_TRUE(waitFor([&] { return harness::count(readFile(master_log), "CONNECTION command=238") >= 2; }, 60000))
      << readFile(master_log);
  EXPECT_TRUE(waitFor([&] { return harness::count(readFile(arrival_log), "CONNECTION command=238") >= 2; }, 60000))
      << readFile(arrival_log);
  // The arrival ended: the step runs again where it ran.
  EXPECT_TRUE(has(out = report(free_i, update(sid, 2, 1, 1)), "int 1")) << out;
  ASSERT_TRUE(waitFor([&] { return changedBack(t, sid, "MIGRATE_TERMINATING", "RUNNING"); }, 60000)) << logs();
  ASSERT_NO_FATAL_FAILURE(requesterToldOfFailure(requester, requester_out, sid, logs));
  EXPECT_TRUE(waitFor([&] {
    return has(readFile(t.c->v.at("LOG") + "/NegotiatorLog"), "Migration update MIGRATE_END for step " + sid);
  }, 60000)) << logs();

  // A placement onto a machine the step uses: the central manager refuses.
  EXPECT_EQ(harness::run(vnrmigrate("varn", {"-f", t.host(dep_i), "-t", t.host(host_i), "-w", "120", sid}), out,
                         180000),
            1)
      << out << logs();
  EXPECT_TRUE(has(out, "cannot place the migration")) << out;

  // Nothing listens on the arrival machine any more: the order is given up.
  arrival.stop(3000);
  EXPECT_EQ(harness::run(vnrmigrate("varn", {"-f", t.host(dep_i), "-w", "240", sid}), out, 300000), 1)
      << out << logs();
  EXPECT_TRUE(has(out, "6381-183")) << out;
  EXPECT_TRUE(has(readFile(t.scheddLog()), "MIGRATE_ORDER: Migrate order (MIGRATE_START) for step " + sid +
                                                " could not be sent to"))
      << logs();
}

// The same migration through the real programs: the arrival machine's node
// daemon asks the departure's for the step and enters it, the migration
// host's master runs the stand-in migrate program as the step's owner; the
// program moved no task, so the arrival is aborted (its node daemon ends the
// step and reports the end) and the master resumes the tasks where they
// were (the stand-in resume program); the step runs again where it ran.
// The cluster of the migrations through the real programs: every node
// under a real master (its node daemon started by it), a running product
// step; the stand-in migrate and resume programs in the starter's folder,
// where the master runs them from.  The migrate program notes its user and
// argv, does `move` (shell text; $from is the departure) and prints
// `status` as its status line; the resume program notes its user and argv.
struct RealMigration {
  NodeTreeCluster t{3, false, false, true};
  harness::TempDir lib, jobs;
  std::string said;
  ProductStep p;
  std::string cfg0;
  std::string scheduler;  // the job's external scheduler, if any

  void start() {
    std::string why;
    if (!harness::NetNamespaces::usableWith({"varnuser1", "varn"}, why)) GTEST_SKIP() << why;
    std::ofstream(lib.file("libvexa.so")) << "";
    ::setenv("VARN_CKPT_LIBRARY", lib.file("libvexa.so").c_str(), 1);
    t.masters = true;
    t.keywords = {"SCHEDD_DEBUG=D_DAEMON D_FULLDEBUG D_HIERARCHY D_CKPT", "STARTD_DEBUG=D_DAEMON D_FULLDEBUG D_CKPT",
                  "MASTER_DEBUG=D_FULLDEBUG D_CKPT", "HIERARCHICAL_STATUS_WAIT=5", "VARN_ADMIN=varn",
                  "MASTER=" + std::string(VARN_BUILD_DIR) + "/master/Varn_master",
                  "STARTD=" + std::string(VARN_BUILD_DIR) + "/startd/Varn_startd"};
    ASSERT_TRUE(t.net.ok()) << t.net.error();
    ASSERT_TRUE(t.start()) << t.everything();
    cfg0 = t.c->v.at("VARN_CONFIG_FILE");
    said = t.c->dir + "/said";
    ::mkdir(said.c_str(), 0777);
    ::chmod(said.c_str(), 0777);
    ::chmod(jobs.path().c_str(), 0777);
    ASSERT_NO_FATAL_FAILURE(runProductStep(t, jobs.path(), p, scheduler));
  }
  void tools(const std::string& move, const std::string& status) {
    const std::string dir = t.c->dir;
    std::ofstream(dir + "/vn_vexa-migrate") << "#!/bin/sh\n"
                                            << "echo \"$(id -un) $*\" > " << said << "/migrate.args\n"
                                            << "from=\nwhile [ $# -gt 0 ]; do [ \"$1\" = -F ] && from=$2; shift; done\n"
                                            << move << "\necho 'moving tasks'\n"
                                            << "printf '$$vn_vexa-migrate:" << status << "\\n'\n";
    std::ofstream(dir + "/vn_vexa-resume") << "#!/bin/sh\n"
                                           << "echo \"$(id -un) $*\" >> " << said << "/resume.args\n"
                                           << "exit 0\n";
    ::chmod((dir + "/vn_vexa-migrate").c_str(), 0755);
    ::chmod((dir + "/vn_vexa-resume").c_str(), 0755);
  }
  std::vector<std::string> vnrmigrate(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/sbin/runuser", "-u", "varn", "--",
                                     std::string(VARN_BUILD_DIR) + "/platform/submit/vnrmigrate"};
    argv.insert(argv.end(), args.begin(), args.end());
    return t.on(0, cfg0, argv);
  }
  std::string logs() const {
    std::string all = t.everything();
    for (int i = 1; i <= 3; ++i) all += "\n--- MasterLog " + t.host(i) + "\n" + readFile(t.masterLog(i));
    return all;
  }
  // The arrival asked the departure, which sent the step unchanged, and
  // took the departure's place in the step's tree; the master ran the
  // migrate program as the step's owner with the order's machines.
  void arrivalAndMigrateProgram() {
    const std::string& sid = p.sid;
    ASSERT_TRUE(waitFor([&] {
      return has(readFile(t.nodeLog(p.dep_i)),
                 "StartdSendMigrationDataInboundTransaction::do_command: Sent job object of step " + sid +
                     " successfully.");
    }, 120000)) << logs();
    EXPECT_TRUE(waitFor([&] {
      return has(readFile(t.nodeLog(p.free_i)), "Parent node is set to " + t.host(p.host_i) + " for step " + sid);
    }, 60000)) << logs();
    ASSERT_TRUE(waitFor([&] { return !readFile(said + "/migrate.args").empty(); }, 120000)) << logs();
    EXPECT_EQ(readFile(said + "/migrate.args"),
              "varnuser1 -F " + t.host(p.dep_i) + " -T " + t.host(p.free_i) + " -j " + p.job_id + "\n");
  }
  // The departure's tasks left (MIGRATE_PAUSED) and the step runs again.
  void pausedThenRunning() {
    ASSERT_TRUE(waitFor([&] { return changedBack(t, p.sid, "MIGRATE_PAUSED", "RUNNING"); }, 120000)) << logs();
  }
  // vnrq lists the step on its first machine and the arrival, no longer on
  // the departure, and the step completes on those two.
  void listedAndCompletesOnNewMachines() {
    const std::string& sid = p.sid;
    std::string out;
    EXPECT_TRUE(waitFor([&] {
      harness::run(t.on(0, cfg0, {std::string(VARN_BUILD_DIR) + "/commands/vnrq", "-l", sid}), out, 60000);
      return has(out, "Task Instance: " + t.host(p.free_i));
    }, 60000)) << out;
    EXPECT_TRUE(has(out, "Task Instance: " + t.host(p.host_i))) << out;
    EXPECT_FALSE(has(out, t.host(p.dep_i))) << out;
    t.complete(sid, p.host_i);
    t.complete(sid, p.free_i);
    EXPECT_TRUE(waitFor([&] { return t.stepEnded(sid, "COMPLETED"); }, 120000)) << logs();
  }
};

TEST(MigrationNetns, ThroughTheRealArrivalNodeDaemonAndMaster) {
  RealMigration r;
  ASSERT_NO_FATAL_FAILURE(r.start());
  if (::testing::Test::IsSkipped()) return;
  r.tools("", "none|1|5");
  NodeTreeCluster& t = r.t;
  const ProductStep& p = r.p;
  const std::string sid = p.sid, said = r.said;
  auto logs = [&] { return r.logs(); };

  const std::string requester_out = t.c->dir + "/vnrmigrate.out";
  harness::Process requester(r.vnrmigrate({"-f", t.host(p.dep_i), "-w", "300", sid}), requester_out);
  ASSERT_NO_FATAL_FAILURE(r.arrivalAndMigrateProgram());
  // Nothing moved: the master resumes the tasks, the arrival gives its
  // step up and reports the end.
  ASSERT_TRUE(waitFor([&] { return !readFile(said + "/resume.args").empty(); }, 120000)) << logs();
  EXPECT_EQ(readFile(said + "/resume.args"), "varnuser1 -j " + p.job_id + "\n");
  EXPECT_TRUE(waitFor([&] {
    return has(readFile(t.nodeLog(p.free_i)), "received MIGRATE_ABORT for step " + sid);
  }, 60000)) << logs();
  ASSERT_TRUE(waitFor([&] { return changedBack(t, sid, "MIGRATE_TERMINATING", "RUNNING"); }, 120000)) << logs();
  ASSERT_NO_FATAL_FAILURE(requesterToldOfFailure(requester, requester_out, sid, logs));
  // The step still runs on its two machines.
  EXPECT_TRUE(t.stepEnded(sid, "RUNNING")) << logs();
}

// A migration that moves the tasks: the departure's tasks leave (its
// stand-in starter reports MIGRATE_PAUSED), the arrival takes the
// departure's place; the step runs on its first machine and the arrival,
// the requester hears that it worked, the moved tasks are resumed, vnrq
// lists the new machines, and the step completes there.
TEST(MigrationNetns, MovesTheTasksAndCompletesOnTheNewMachines) {
  RealMigration r;
  ASSERT_NO_FATAL_FAILURE(r.start());
  if (::testing::Test::IsSkipped()) return;
  NodeTreeCluster& t = r.t;
  const ProductStep& p = r.p;
  const std::string sid = p.sid;
  auto logs = [&] { return r.logs(); };
  r.tools("touch " + t.starters + "/paused." + sid + ".$from", "ok|0|0");

  const std::string requester_out = t.c->dir + "/vnrmigrate.out";
  harness::Process requester(r.vnrmigrate({"-f", t.host(p.dep_i), "-w", "300", sid}), requester_out);
  ASSERT_NO_FATAL_FAILURE(r.arrivalAndMigrateProgram());
  ASSERT_NO_FATAL_FAILURE(r.pausedThenRunning());
  // The moved tasks are resumed where they are now.
  EXPECT_TRUE(waitFor([&] { return !readFile(r.said + "/resume.args").empty(); }, 60000)) << logs();
  EXPECT_EQ(readFile(r.said + "/resume.args"), "varnuser1 -j " + p.job_id + "\n");
  ASSERT_TRUE(waitFor([&] { return requester.wait(1000) != -1; }, 120000)) << readFile(requester_out) << logs();
  EXPECT_FALSE(has(readFile(requester_out), "failed")) << readFile(requester_out);
  ASSERT_NO_FATAL_FAILURE(r.listedAndCompletesOnNewMachines());
}

// An external scheduler's job, started by its 217 on two machines, is moved
// by its 251 (sent as an administrator) from the machine that is not the
// migration host to the free one, through the same road: the arrival's node
// daemon takes the step, the master runs the migrate program, the step runs
// on the migration host and the arrival, vnrq lists them, and it completes
// there.
TEST(MigrationNetns, AnExternalSchedulersMoveCompletesOnTheTargetMachine) {
  RealMigration r;
  r.scheduler = "site_sched";
  ASSERT_NO_FATAL_FAILURE(r.start());
  if (::testing::Test::IsSkipped()) return;
  NodeTreeCluster& t = r.t;
  const ProductStep& p = r.p;
  const std::string sid = p.sid;
  auto logs = [&] { return r.logs(); };
  r.tools("touch " + t.starters + "/paused." + sid + ".$from", "ok|0|0");
  // Never the central manager's: it matched nothing of the job.
  EXPECT_FALSE(has(readFile(t.c->v.at("LOG") + "/NegotiatorLog"), sid + " matched")) << logs();

  std::string out = moveTo(t, sid, t.host(p.dep_i), t.host(p.free_i));
  ASSERT_TRUE(has(out, "int 1")) << out << logs();
  ASSERT_NO_FATAL_FAILURE(r.arrivalAndMigrateProgram());
  ASSERT_NO_FATAL_FAILURE(r.pausedThenRunning());
  ASSERT_NO_FATAL_FAILURE(r.listedAndCompletesOnNewMachines());
}
