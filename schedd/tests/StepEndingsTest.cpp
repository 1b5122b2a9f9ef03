// The step endings on a daemon object that is not started: what a failed
// job command does per command and failure bits, the reject limit, the
// mail filter of the endings and the tracker program.  Reports to the
// central manager, orders to the nodes and holds are recorded, not sent.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "lib/fwork/HierarchicalData.h"
#include "lib/log/dprintfx.h"
#include "lib/model/Credential.h"
#include "lib/model/VnHoldParms.h"
#include "lib/net/ConnectionStart.h"
#include "lib/process/LocalMailer.h"
#include "lib/trans/AllCommands.h"
#include "lib/trans/MachineQueue.h"
#include "schedd/endings/StartdVacateOutboundTransaction.h"
#include "schedd/notices/HeartbeatTimer.h"
#include "schedd/notices/JobStateChangeRmEvent.h"
#include "schedd/dispatch/JobStatusOutboundTransaction.h"
#include "schedd/core/ScheddJob.h"
#include "schedd/orders/ScheddJobCmd.h"
#include "schedd/core/ScheddStep.h"
#include "schedd/core/StepAccess.h"
#include "schedd/core/VxDaemon.h"
#include "schedd/core/VxJob.h"
#include "schedd/core/VxStep.h"
#include "schedd/tests/OneStepJob.h"
#include "lib/model/VnCluster.h"
#include "schedd/queries/HistoryFile.h"
#include "tests/harness/Harness.h"

using namespace schedd;

namespace {

using St = Step;
using S = Status;

class EndingsDaemon : public VxDaemon {
 public:
  EndingsDaemon() : VxDaemon(1) {
    context_timer.stop();
    ckpt_cleanup_timer.stop();
  }
  int queueJobUpdateToNegotiator(OutboundTransAction* t) override {
    {
      std::lock_guard<std::mutex> g(mtx);
      reports.push_back(t->command);
    }
    t->get_ref("test");
    t->rel_ref("test");
    return 1;
  }
  void sendHierJobCmd(string&, int cmd, Vector<string>& dest, Vector<string>*, time_t, int*) override {
    std::lock_guard<std::mutex> g(mtx);
    std::string o = std::to_string(cmd);
    for (int i = 0; i < dest.size(); ++i) o += std::string(" ") + dest[i].c_str();
    orders.push_back(o);
  }
  void resendHierJobCmd(string&, int cmd, Vector<string>& dest, time_t, int*, int attempt) override {
    std::lock_guard<std::mutex> g(mtx);
    std::string o = std::to_string(cmd);
    for (int i = 0; i < dest.size(); ++i) o += std::string(" ") + dest[i].c_str();
    resent.push_back(o + " #" + std::to_string(attempt));
  }
  void holdStep(ScheddStep*, VnHoldType type) override {
    std::lock_guard<std::mutex> g(mtx);
    holds.push_back(type);
  }
  void stepsHaveTerminated(ScheddJob*) override {}
  void queueStepStateEvent(JobStateChangeRmEvent* ev) override { delete ev; }
  std::vector<int> reportsNow() {
    std::lock_guard<std::mutex> g(mtx);
    return reports;
  }
  void clear() {
    std::lock_guard<std::mutex> g(mtx);
    reports.clear();
    orders.clear();
    resent.clear();
    holds.clear();
  }
  std::mutex mtx;
  std::vector<int> reports;
  std::vector<std::string> orders;
  std::vector<std::string> resent;
  std::vector<int> holds;
};

EndingsDaemon* daemon() {
  static EndingsDaemon* d = new EndingsDaemon();
  return d;
}

class StepEndingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    d = daemon();
    VxDaemon::theVxDaemon = d;
    d->clear();
    d->settings = ScheddSettings();
    char tmpl[] = "/tmp/schedd-endings-XXXXXX";
    dir = mkdtemp(tmpl);
    schedd_test::mailToFolder(dir);
  }
  void TearDown() override {
    // Threads of the forced transitions hold step references; the jobs
    // leave the trees once the test is done with them.
    for (VxJob* j : jobs) {
      d->deleteJob(j);
      j->rel_ref("test");
    }
    std::filesystem::remove_all(dir);
  }

  // A job of one step whose machines (loopback addresses) are in `mstates`.
  ScheddStep* makeStep(St::state_code state, const std::vector<S::state_code>& mstates,
                       St::parallel_mode type = St::PARALLEL, const char* sched = "",
                       int flags = StepVars::STEPVARS_FLAG_RESTART, const std::vector<std::string>& names = {}) {
    static int n = 0;
    ++n;
    auto [job, st] = schedd_test::makeOneStepJob("e", n, state, type, sched);
    st->dispatch_time = 500;
    st->step_vars->step_flags = flags;
    EXPECT_EQ(d->insertJob(job, 1), 0);
    jobs.push_back(job);
    ScheddStep* ss = d->findStep(st->step_id, "test");
    ss->rel_stepRef("test");
    for (size_t i = 0; i < mstates.size(); ++i) {
      Status* s = new Status();
      s->machine_name = i < names.size() ? names[i].c_str()
                                         : ("127.0." + std::to_string(20 + i) + "." + std::to_string(n)).c_str();
      s->state = mstates[i];
      st->addMachineStatus(*static_cast<VnMachine*>(Machine::add_machine(s->machine_name.c_str())), s);
    }
    ss->createMachineList();
    for (int i = 0; i < ss->machineCount(); ++i) ss->enqueueStep(i, mstates[i]);
    return ss;
  }
  Status* statusOf(ScheddStep* ss, int i) { return stepaccess::statusOf(ss->step, ss->machine_list[i]); }
  int mails(const std::string& text = "") {
    int n = 0;
    for (auto& e : std::filesystem::directory_iterator(dir + "/mail"))
      if (e.is_regular_file() && (text.empty() || harness::fileContains(e.path().string(), text))) ++n;
    return n;
  }
  void clearMail() {
    std::filesystem::remove_all(dir + "/mail");
    std::filesystem::create_directories(dir + "/mail");
  }
  St::state_code stateOf(ScheddStep* ss) {
    ss->Lock("test");
    St::state_code s = ss->step->state;
    ss->UnLock("test");
    return s;
  }

  EndingsDaemon* d = nullptr;
  std::string dir;
  std::vector<VxJob*> jobs;
};

// A job command that failed on machine 1 of a two-machine step: only the
// communication and step-not-found bits change the step (for a verify
// only step-not-found), a command of an older dispatch changes nothing,
// and every change ends in a state the step moves on from: removed,
// vacated (idle) or completed, with the central manager told.  A kill,
// vacate or complete that timed out goes again to that machine while its
// budget lasts, and at its last delivery counts as unreachable.
TEST_F(StepEndingsTest, FailedJobCommandPerCommandAndFailureBits) {
  constexpr int kLast = ScheddJobCmd::kTimedOutRetries;
  struct Case {
    const char* name;
    int command;
    int code;
    int dispatch_time;  // of the command
    St::state_code state;
    std::vector<S::state_code> machines;
    St::state_code expect;
    int report;  // the report to the central manager, 0: none
    int attempt = 0;     // of the failed delivery
    bool resent = false;  // sent again to machine 1
  };
  const Case cases[] = {
      {"kill unreachable", KillJobCmd, HIC_COMM_ERROR, 500, St::STATE_REMOVE_PENDING,
       {S::STATE_REMOVED, S::STATE_REMOVE_PENDING}, St::STATE_REMOVED, JobRemovedCmd},
      {"kill step lost", KillJobCmd, HIC_STEP_NOT_FOUND, 500, St::STATE_REMOVE_PENDING,
       {S::STATE_REMOVED, S::STATE_REMOVE_PENDING}, St::STATE_REMOVED, JobRemovedCmd},
      {"kill timed out", KillJobCmd, HIC_DELIVERY_TIMEOUT, 500, St::STATE_REMOVE_PENDING,
       {S::STATE_REMOVED, S::STATE_REMOVE_PENDING}, St::STATE_REMOVE_PENDING, 0, 0, true},
      {"kill timed out at its last delivery", KillJobCmd, HIC_DELIVERY_TIMEOUT, 500, St::STATE_REMOVE_PENDING,
       {S::STATE_REMOVED, S::STATE_REMOVE_PENDING}, St::STATE_REMOVED, JobRemovedCmd, kLast},
      {"kill timed out on a machine that ended meanwhile", KillJobCmd, HIC_DELIVERY_TIMEOUT, 500,
       St::STATE_REMOVE_PENDING, {S::STATE_REMOVE_PENDING, S::STATE_REMOVED}, St::STATE_REMOVE_PENDING, 0},
      {"vacate timed out", VacateJobCmd, HIC_DELIVERY_TIMEOUT, 500, St::STATE_VACATE_PENDING,
       {S::STATE_IDLE, S::STATE_VACATE_PENDING}, St::STATE_VACATE_PENDING, 0, 0, true},
      {"vacate timed out at its last delivery", VacateJobCmd, HIC_DELIVERY_TIMEOUT, 500, St::STATE_VACATE_PENDING,
       {S::STATE_IDLE, S::STATE_VACATE_PENDING}, St::STATE_IDLE, JobVacatedCmd, kLast},
      {"vacate of an older dispatch timed out", VacateJobCmd, HIC_DELIVERY_TIMEOUT, 400, St::STATE_VACATE_PENDING,
       {S::STATE_IDLE, S::STATE_VACATE_PENDING}, St::STATE_VACATE_PENDING, 0, kLast},
      {"complete timed out", CompleteJobCmd, HIC_DELIVERY_TIMEOUT, 500, St::STATE_COMPLETE_PENDING,
       {S::STATE_COMPLETED, S::STATE_RUNNING}, St::STATE_COMPLETE_PENDING, 0, 0, true},
      {"complete timed out at its last delivery", CompleteJobCmd, HIC_DELIVERY_TIMEOUT, 500,
       St::STATE_COMPLETE_PENDING, {S::STATE_COMPLETED, S::STATE_RUNNING}, St::STATE_COMPLETED, JobCompletedCmd,
       kLast},
      {"verify timed out", VerifyJobCmd, HIC_DELIVERY_TIMEOUT, 500, St::STATE_RUNNING,
       {S::STATE_RUNNING, S::STATE_RUNNING}, St::STATE_RUNNING, 0},
      {"vacate unreachable", VacateJobCmd, HIC_COMM_ERROR, 500, St::STATE_VACATE_PENDING,
       {S::STATE_IDLE, S::STATE_VACATE_PENDING}, St::STATE_IDLE, JobVacatedCmd},
      {"vacate undated", VacateJobCmd, HIC_COMM_ERROR | HIC_NOT_SEND, 0, St::STATE_VACATE_PENDING,
       {S::STATE_IDLE, S::STATE_VACATE_PENDING}, St::STATE_IDLE, JobVacatedCmd},
      {"vacate of an older dispatch", VacateJobCmd, HIC_COMM_ERROR, 400, St::STATE_VACATE_PENDING,
       {S::STATE_IDLE, S::STATE_VACATE_PENDING}, St::STATE_VACATE_PENDING, 0},
      {"vacate not sent", VacateJobCmd, HIC_NOT_SEND, 500, St::STATE_VACATE_PENDING,
       {S::STATE_IDLE, S::STATE_VACATE_PENDING}, St::STATE_VACATE_PENDING, 0},
      {"complete unreachable", CompleteJobCmd, HIC_COMM_ERROR, 500, St::STATE_COMPLETE_PENDING,
       {S::STATE_COMPLETED, S::STATE_RUNNING}, St::STATE_COMPLETED, JobCompletedCmd},
      {"complete step lost", CompleteJobCmd, HIC_STEP_NOT_FOUND, 500, St::STATE_COMPLETE_PENDING,
       {S::STATE_COMPLETED, S::STATE_RUNNING}, St::STATE_COMPLETED, JobCompletedCmd},
      {"complete not started", CompleteJobCmd, HIC_UNABLE_TO_START_STEP, 500, St::STATE_COMPLETE_PENDING,
       {S::STATE_COMPLETED, S::STATE_RUNNING}, St::STATE_COMPLETE_PENDING, 0},
      {"verify step lost", VerifyJobCmd, HIC_STEP_NOT_FOUND, 500, St::STATE_RUNNING,
       {S::STATE_IDLE, S::STATE_RUNNING}, St::STATE_IDLE, JobVacatedCmd},
      {"verify unreachable", VerifyJobCmd, HIC_COMM_ERROR, 500, St::STATE_RUNNING,
       {S::STATE_IDLE, S::STATE_RUNNING}, St::STATE_RUNNING, 0},
      {"remove step", HierarchicalRemoveStepCmd, HIC_COMM_ERROR, 500, St::STATE_RUNNING,
       {S::STATE_RUNNING, S::STATE_RUNNING}, St::STATE_RUNNING, 0},
      {"signal", SignalJobCmd, HIC_COMM_ERROR, 500, St::STATE_RUNNING,
       {S::STATE_RUNNING, S::STATE_RUNNING}, St::STATE_RUNNING, 0},
      {"file removal", RmStartdFilesTx, HIC_COMM_ERROR, 500, St::STATE_COMPLETED,
       {S::STATE_COMPLETED, S::STATE_COMPLETED}, St::STATE_COMPLETED, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    d->clear();
    ScheddStep* ss = makeStep(k.state, k.machines);
    ScheddJobCmd* jc = new ScheddJobCmd();
    jc->get_ref("test");
    jc->step_id = ss->ssid;
    jc->command = k.command;
    jc->dispatch_time = k.dispatch_time;
    jc->attempt = k.attempt;
    jc->addErrorMachine(ss->machine_list[1]->name, k.code);
    jc->reportFailure();
    jc->rel_ref("test");
    {
      std::lock_guard<std::mutex> g(d->mtx);
      std::vector<std::string> want;
      if (k.resent)
        want.push_back(std::to_string(k.command) + " " + ss->machine_list[1]->name.c_str() + " #" +
                       std::to_string(k.attempt + 1));
      EXPECT_EQ(d->resent, want);
    }
    // Some endings run on a thread of their own: wait for the state.
    if (k.expect != k.state) {
      EXPECT_TRUE(harness::waitFor([&] { return stateOf(ss) == k.expect; })) << St::stateName(stateOf(ss));
      EXPECT_TRUE(harness::waitFor([&] {
        for (int r : d->reportsNow())
          if (r == k.report) return true;
        return false;
      }));
    } else {
      EXPECT_EQ(stateOf(ss), k.state);
      EXPECT_TRUE(d->reportsNow().empty());
    }
  }
}

// The reject limit: a step of the built-in scheduler rejected for the
// limit's time is held (user or system hold, as configured; its count
// starts again) or cancelled (the central manager hears it removed); no
// limit, a count below it, or a step of another scheduler only goes back
// to idle, the central manager hearing the rejection (of its own steps).
// The history file takes no records while the daemon shuts down: a job that
// ends then stays in the queue for the next start, which writes its records,
// instead of leaving with no trace in either.
TEST_F(StepEndingsTest, AJobEndingWhileTheDaemonShutsDownStaysQueued) {
  ScheddStep* ss = makeStep(St::STATE_COMPLETED, {});
  VxStep* step = ss->step;
  step->accting_bits = St::ACCTING_ON;
  JobHistoryFile history((dir + "/history").c_str(), "");
  d->jobHistory = &history;
  int flags = d->acct_flags.exchange(A_ON);
  d->shutting_down = 1;
  d->terminateJob(step->job(), 1, 0);
  d->shutting_down = 0;
  d->acct_flags = flags;
  d->jobHistory = nullptr;
  EXPECT_EQ(step->history_written, 0);
  ScheddStep* still = d->findStep(step->step_id, "test");
  EXPECT_NE(still, nullptr) << "the job left the queue without its history record";
  if (still) still->rel_stepRef("test");
}

TEST_F(StepEndingsTest, RejectLimit) {
  struct Case {
    const char* name;
    int limit, action, hold_kind;
    const char* scheduler;
    int count_before;
    std::vector<int> holds;
    int count_after;
    int first_report;
    int limit_mails;
  };
  const Case cases[] = {
      {"no limit", -1, 1, 0, "", 7, {}, 8, JobRejectedCmd, 0},
      {"below the limit", 3, 1, 0, "", 1, {}, 2, JobRejectedCmd, 0},
      {"at the limit: user hold", 3, 1, 0, "", 2, {VN_HOLD_USER}, 0, JobRejectedCmd, 1},
      {"at the limit: system hold", 3, 1, 1, "", 2, {VN_HOLD_SYSTEM}, 0, JobRejectedCmd, 1},
      {"limit 0: the first rejection", 0, 1, 0, "", 0, {VN_HOLD_USER}, 0, JobRejectedCmd, 1},
      {"at the limit: cancel", 2, 0, 0, "", 1, {}, 2, JobRemovedCmd, 1},
      // (whose steps are not reported to the central manager)
      {"another scheduler", 1, 1, 0, "ext.sched", 5, {}, 6, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    d->clear();
    clearMail();
    d->settings.reject_limit = k.limit;
    d->settings.reject_action = k.action;
    d->settings.reject_hold_kind = k.hold_kind;
    ScheddStep* ss = makeStep(St::STATE_RUNNING, {S::STATE_RUNNING}, St::SERIAL, k.scheduler);
    ss->reject_count = k.count_before;
    ss->Lock("test");
    d->updateJobStatus(ss, S::STATE_REJECTED, 0);
    int count = ss->reject_count;
    St::state_code state = ss->step->state;
    ss->UnLock("test");
    EXPECT_EQ(d->holds, k.holds);
    EXPECT_EQ(count, k.count_after);
    if (k.first_report) {
      ASSERT_FALSE(d->reportsNow().empty());
      EXPECT_EQ(d->reportsNow()[0], k.first_report);
    } else {
      EXPECT_TRUE(d->reportsNow().empty());
    }
    EXPECT_EQ(mails("because it has been rejected"), k.limit_mails);
    if (k.first_report == JobRemovedCmd) {
      // The cancelled step is removed on a thread of its own.
      EXPECT_TRUE(harness::waitFor([&] { return stateOf(ss) == St::STATE_REMOVED; }));
      EXPECT_EQ(mails("has been canceled because it has been rejected 2 time(s)."), 1);
    } else {
      EXPECT_EQ(state, St::STATE_IDLE);
    }
    if (!k.holds.empty()) {
      std::string text = std::string(k.hold_kind ? "system" : "user") + " hold because it has been rejected";
      EXPECT_EQ(mails(text), 1);
    }
  }
}

// Which endings mail the owner: the limit and non-restartable mails go out
// under the error and complete options too; a removal marked for no mail,
// an NQS step and an interactive step get none; a running step only runs
// the tracker.
TEST_F(StepEndingsTest, MailFilterOfTheEndings) {
  struct Case {
    const char* name;
    StepVars::notification_t option;
    VxDaemon::MailId id;
    St::state_code state;
    int wrapper_flags;
    St::parallel_mode type;
    bool interactive;
    int expect;
  };
  const Case cases[] = {
      {"limit, always", StepVars::NOTIFY_ALWAYS, VxDaemon::MailMaxRejects, St::STATE_REJECTED, 0, St::SERIAL, false, 1},
      {"limit, error", StepVars::NOTIFY_ERROR, VxDaemon::MailMaxRejects, St::STATE_REJECTED, 0, St::SERIAL, false, 1},
      {"limit, complete", StepVars::NOTIFY_COMPLETE, VxDaemon::MailMaxRejects, St::STATE_REMOVED, 0, St::SERIAL,
       false, 1},
      {"limit, never", StepVars::NOTIFY_NEVER, VxDaemon::MailMaxRejects, St::STATE_REJECTED, 0, St::SERIAL, false, 0},
      {"non restartable, error", StepVars::NOTIFY_ERROR, VxDaemon::MailCompleteNonrestartableJob,
       St::STATE_REMOVED, 0, St::SERIAL, false, 1},
      {"vacated, error", StepVars::NOTIFY_ERROR, VxDaemon::MailJobTerminated, St::STATE_VACATED, 0, St::SERIAL,
       false, 0},
      {"vacated, always", StepVars::NOTIFY_ALWAYS, VxDaemon::MailJobTerminated, St::STATE_VACATED, 0, St::SERIAL,
       false, 1},
      {"not run, complete", StepVars::NOTIFY_COMPLETE, VxDaemon::MailJobNotRunnable, St::STATE_NOTRUN, 0,
       St::SERIAL, false, 1},
      {"no mail wanted", StepVars::NOTIFY_ALWAYS, VxDaemon::MailJobTerminated, St::STATE_REMOVED, DONT_SEND_MAIL,
       St::SERIAL, false, 0},
      {"NQS", StepVars::NOTIFY_ALWAYS, VxDaemon::MailJobTerminated, St::STATE_REMOVED, 0, St::NQS, false, 0},
      {"interactive", StepVars::NOTIFY_ALWAYS, VxDaemon::MailJobTerminated, St::STATE_REMOVED, 0, St::SERIAL, true,
       0},
      {"running", StepVars::NOTIFY_ALWAYS, VxDaemon::MailJobTerminated, St::STATE_RUNNING, 0, St::SERIAL, false, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    clearMail();
    ScheddStep* ss = makeStep(St::STATE_RUNNING, {S::STATE_RUNNING}, k.type);
    ss->step->step_vars->notification = k.option;
    ss->flags |= k.wrapper_flags;
    if (k.interactive) ss->step->job()->job_type = Job::INTERACTIVE;
    d->notifyUser(ss, k.id, k.state);
    EXPECT_EQ(mails(), k.expect);
  }
}

// The tracker program runs as the job's owner with the step id, the
// argument ("ARG NOT SET" when empty), the state and the completion code
// as its arguments, its standard error copied to the log; an owner that is
// root gets no tracker run.
TEST_F(StepEndingsTest, TrackerRunsAsTheOwnerWithItsArguments) {
  bool root = geteuid() == 0;
  std::string owner = root ? "nobody" : connstart::processUser();
  struct passwd* pw = getpwnam(owner.c_str());
  ASSERT_NE(pw, nullptr);
  uid_t uid = pw->pw_uid;
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  std::string out = dir + "/tracker.out", prog = dir + "/tracker";
  std::ofstream(prog) << "#!/bin/sh\necho \"$# $@ $(id -u)\" > " << out << "\necho from-tracker >&2\n";
  ASSERT_EQ(chmod(prog.c_str(), 0755), 0);

  ScheddStep* ss = makeStep(St::STATE_COMPLETED, {S::STATE_COMPLETED}, St::SERIAL);
  ss->step->job()->credential()->user_name = owner.c_str();
  ss->step->tracker_program_w() = prog.c_str();
  ss->step->completion_code = 256;
  dprintf_capture_begin();
  d->trackerProcess(ss, St::STATE_COMPLETED);
  std::string log = dprintf_capture_end();
  EXPECT_EQ(harness::readFile(out),
            "4 " + std::string(ss->ssid.c_str()) + " ARG NOT SET COMPLETED 256 " + std::to_string(uid) + "\n");
  EXPECT_NE(log.find("Output from monitor program:"), std::string::npos) << log;
  EXPECT_NE(log.find("from-tracker"), std::string::npos) << log;

  // With an argument of its own (one word, even with blanks in it).
  std::filesystem::remove(out);
  ss->step->tracker_arg_w() = "a b;c";
  d->trackerProcess(ss, St::STATE_REMOVED);
  EXPECT_EQ(harness::readFile(out),
            "4 " + std::string(ss->ssid.c_str()) + " a b;c REMOVED 256 " + std::to_string(uid) + "\n");

  // Never as root.
  std::filesystem::remove(out);
  ss->step->job()->credential()->user_name = "root";
  dprintf_capture_begin();
  d->trackerProcess(ss, St::STATE_COMPLETED);
  log = dprintf_capture_end();
  EXPECT_FALSE(std::filesystem::exists(out));
  EXPECT_NE(log.find("Unable to spawn tracker process(" + prog + ")"), std::string::npos) << log;
}

}  // namespace

namespace {

// The Globus log line of a state change, in the file the step's
// environment names, written as the job's owner: GRAM state and exit
// status; nothing unless the first entry is exactly
// GLOBUS_NOTIFY_USER=YES; never through a symbolic link.
TEST_F(StepEndingsTest, GlobusLogLineAsTheOwner) {
  bool root = geteuid() == 0;
  std::string owner = root ? "nobody" : connstart::processUser();
  struct passwd* pw = getpwnam(owner.c_str());
  ASSERT_NE(pw, nullptr);
  uid_t uid = pw->pw_uid;
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  std::string log = dir + "/globus.log";
  ScheddStep* ss = makeStep(St::STATE_RUNNING, {S::STATE_RUNNING}, St::SERIAL);
  ss->step->job()->credential()->user_name = owner.c_str();
  ss->step->completion_code = 0x300;
  Vector<string>& env = ss->step->step_vars->environment;
  env.insert(string("GLOBUS_NOTIFY_USER=YES"));
  env.insert(string(("GLOBUS_LOG=" + log).c_str()));
  d->writeGlobusLogFile(ss, St::STATE_COMPLETED);
  d->writeGlobusLogFile(ss, St::STATE_PREEMPTED);
  std::string text = harness::readFile(log);
  std::regex line("001;[0-9]+;" + std::string(ss->ssid.c_str()) + ";8;3\n001;[0-9]+;" +
                  std::string(ss->ssid.c_str()) + ";16;3\n");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
  struct stat sb;
  ASSERT_EQ(stat(log.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_uid, uid);

  EXPECT_EQ(VxDaemon::gramState(St::STATE_REJECT_PENDING), 1);
  EXPECT_EQ(VxDaemon::gramState(St::STATE_COMPLETE_PENDING), 2);
  EXPECT_EQ(VxDaemon::gramState(St::STATE_REMOVED), 4);
  EXPECT_EQ(VxDaemon::gramState(St::STATE_MIGRATE_TERMINATING), 4);

  // A lower-case value: no line.
  env[0] = "GLOBUS_NOTIFY_USER=yes";
  d->writeGlobusLogFile(ss, St::STATE_COMPLETED);
  EXPECT_EQ(harness::readFile(log), text);
  // A symbolic link is not followed.
  env[0] = "GLOBUS_NOTIFY_USER=YES";
  std::string target = dir + "/target", link = dir + "/link";
  std::ofstream(target) << "";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  env[1] = ("GLOBUS_LOG=" + link).c_str();
  dprintf_capture_begin();
  d->writeGlobusLogFile(ss, St::STATE_COMPLETED);
  std::string out = dprintf_capture_end();
  EXPECT_EQ(harness::readFile(target), "");
  EXPECT_NE(out.find("Cannot open globus Varnock log file for " + std::string(ss->ssid.c_str())), std::string::npos);
}

}  // namespace

namespace {

// The heartbeat of an interactive job's API process: a listening process
// answers the probe; one that is gone is tried three times and the job is
// completed (its step, with no machine left, ends removed and the central
// manager hears it).  The interval grows at the 15th, 30th and 42nd probe.
TEST_F(StepEndingsTest, HeartbeatProbesTheApiProcessAndCompletesTheJobWhenItIsGone) {
  int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(ls, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(ls, 8), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len), 0);

  ScheddStep* ss = makeStep(St::STATE_RUNNING, {}, St::SERIAL);
  Job* job = ss->step->job();
  job->job_type = Job::INTERACTIVE;
  job->api_host = "127.0.0.1";
  job->api_port = ntohs(a.sin_port);
  Machine::add_machine("127.0.0.1");
  HeartbeatTimer hb(ss->schedd_job);
  ASSERT_NE(hb.vx, nullptr);
  EXPECT_EQ(hb.connectToAPI(), 1);

  struct Probe {
    int count_before;
    int interval_after;
  };
  const Probe probes[] = {{14, 120000}, {20, 60000}, {29, 300000}, {41, 600000}};
  for (const Probe& p : probes) {
    SCOPED_TRACE(p.count_before);
    hb.update_interval(60000);
    hb.heartbeat_count = p.count_before;
    hb.IntervalAction();
    EXPECT_EQ(hb.heartbeat_count, p.count_before + 1);
    EXPECT_EQ(hb.interval(), p.interval_after);
  }
  hb.update_interval(0);

  close(ls);
  EXPECT_EQ(hb.connectToAPI(), 0);
  EXPECT_TRUE(harness::waitFor([&] { return stateOf(ss) == St::STATE_REMOVED; })) << St::stateName(stateOf(ss));
  EXPECT_EQ(d->reportsNow(), std::vector<int>{JobRemovedCmd});

  // A timer of a job without an id only waits.
  HeartbeatTimer none(ss->schedd_job);
  none.jid = "";
  none.update_interval(60000);
  none.IntervalAction();
  EXPECT_EQ(none.interval(), 3600000);
  none.update_interval(0);
}

}  // namespace

namespace {

// The vacate order to one node daemon (56) on the wire: a refusal (-1)
// rejects the step there and the step goes back to idle, the central
// manager hearing the rejection; a node daemon that never answers is tried
// four times, then the step is vacated there without it.
TEST_F(StepEndingsTest, VacateOrderRefusedOrUnanswered) {
  ASSERT_TRUE(harness::mungeRunning());
  MachineQueue::setRetryDelays(50, 200);
  struct Case {
    const char* name;
    const char* script;
    int report;
    int connections;
  };
  const Case cases[] = {
      {"refused", "56: ?s i:-1 eor\n", JobRejectedCmd, 1},
      {"unanswered", "56: ?s close\n", JobVacatedCmd, 4},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    d->clear();
    harness::TempDir tmp;
    std::string script = tmp.file("node.script"), log = tmp.file("node.log");
    std::ofstream(script) << k.script;
    harness::Process node({harness::program("vnpeer"), "listen", "-a", "127.0.0.1", "-p", "0", "-l", log, "-s",
                           script},
                          tmp.file("node.out"));
    ASSERT_TRUE(harness::waitFor([&] { return harness::fileContains(log, "LISTENING"); }));
    std::string text = harness::readFile(log);
    int port = std::atoi(text.substr(text.find("LISTENING") + 10).c_str());
    ScheddStep* ss = makeStep(St::STATE_RUNNING, {S::STATE_RUNNING}, St::SERIAL);
    MachineQueue* q = new MachineQueue("127.0.0.1", port, SockStream);
    ASSERT_EQ(q->enqueue(new StartdVacateOutboundTransaction(ss, 0, d)), 1);
    EXPECT_TRUE(harness::waitFor([&] { return stateOf(ss) == St::STATE_IDLE; })) << St::stateName(stateOf(ss));
    EXPECT_TRUE(harness::waitFor([&] {
      std::vector<int> r = d->reportsNow();
      return !r.empty() && r.back() == k.report;
    }));
    EXPECT_TRUE(harness::waitFor([&] { return q->count() == 0; }));
    EXPECT_EQ(harness::countLines(log, "CONNECTION command=56 "), k.connections);
    EXPECT_TRUE(harness::fileContains(log, "RECV string " + std::string(ss->ssid.c_str())));
    q->rel_ref("test");
  }
}

}  // namespace

namespace {

// The notices to an interactive job's API process (29): the job id, the
// step id and the step.  The notice that ends the API's interest (tellISS)
// forces the step off the listener's machine when that machine is one of
// the step's, also when the listener never answers and the notice is given
// up after three attempts; on another machine it forces nothing.
TEST_F(StepEndingsTest, NoticesToTheApiProcess) {
  ASSERT_TRUE(harness::mungeRunning());
  stepaccess::installFactories();
  harness::TempDir tmp;
  std::string script = tmp.file("api.script"), log = tmp.file("api.log");
  std::ofstream(script) << "29: ?s ?s ?raw i:1 eor\n";
  harness::Process api({harness::program("vnpeer"), "listen", "-a", "127.0.0.1", "-p", "0", "-l", log, "-s", script},
                       tmp.file("api.out"));
  ASSERT_TRUE(harness::waitFor([&] { return harness::fileContains(log, "LISTENING"); }));
  std::string text = harness::readFile(log);
  int port = std::atoi(text.substr(text.find("LISTENING") + 10).c_str());
  Machine::add_machine("127.0.0.1");

  struct Case {
    const char* name;
    bool notify;  // tellISS, else tellAPI
    std::vector<std::string> machines;
    St::state_code expect;
    bool listening = true;  // else nobody listens on the port
    bool start = false;     // the start of a step that gets no machines
  };
  const Case cases[] = {
      {"state event", false, {"127.0.0.1"}, St::STATE_RUNNING},
      {"notice, listener elsewhere", true, {}, St::STATE_RUNNING},
      {"notice, listener on the step's machine", true, {"127.0.0.1"}, St::STATE_REMOVED},
      {"notice given up, listener on the step's machine", true, {"127.0.0.1"}, St::STATE_REMOVED, false},
      {"start of a step without machines", true, {"127.0.0.1"}, St::STATE_REMOVED, true, true},
  };
  int connections = 0;
  for (const Case& k : cases) {
    if (!k.listening) {
      SCOPED_TRACE(k.name);
      d->clear();
      ScheddStep* ss = makeStep(St::STATE_RUNNING, {S::STATE_RUNNING}, St::SERIAL, "",
                                StepVars::STEPVARS_FLAG_RESTART, k.machines);
      Job* job = ss->step->job();
      job->job_type = Job::INTERACTIVE;
      job->api_host = "127.0.0.1";
      job->api_port = harness::freePort();
      ss->Lock("test");
      d->tellISS(ss);
      ss->UnLock("test");
      EXPECT_TRUE(harness::waitFor([&] { return stateOf(ss) == k.expect; })) << St::stateName(stateOf(ss));
      EXPECT_EQ(ss->schedd_job->receivedComplete, 1);
      continue;
    }
    SCOPED_TRACE(k.name);
    d->clear();
    ScheddStep* ss = makeStep(St::STATE_RUNNING, {S::STATE_RUNNING}, St::SERIAL, "", StepVars::STEPVARS_FLAG_RESTART,
                              k.machines);
    Job* job = ss->step->job();
    job->job_type = Job::INTERACTIVE;
    job->api_host = "127.0.0.1";
    job->api_port = port;
    ss->Lock("test");
    if (k.start) {
      ss->step->flags |= St::FLAG_NO_ALLOCATE;
      d->sendStartOrders(ss, ss->step);
    } else if (k.notify) {
      d->tellISS(ss);
    } else {
      d->tellAPI(ss);
    }
    ss->UnLock("test");
    ++connections;
    // (a removed interactive step is told of its end too)
    EXPECT_TRUE(harness::waitFor([&] { return harness::countLines(log, "CONNECTION command=29 ") >= connections; }));
    EXPECT_TRUE(harness::waitFor([&] {
      return harness::fileContains(log, "RECV string " + std::string(job->job_id.c_str())) &&
             harness::fileContains(log, "RECV string " + std::string(ss->ssid.c_str()));
    })) << harness::readFile(log);
    if (k.expect != St::STATE_RUNNING) {
      EXPECT_TRUE(harness::waitFor([&] { return stateOf(ss) == k.expect; })) << St::stateName(stateOf(ss));
      EXPECT_EQ(ss->schedd_job->receivedComplete, 1);
      // (a step that never had machines is not told of its end again)
      if (!k.start) {
        EXPECT_TRUE(harness::waitFor(
            [&] { return harness::countLines(log, "CONNECTION command=29 ") == connections + 1; }));
        ++connections;
      }
    } else {
      EXPECT_TRUE(harness::waitFor([&] { return ss->activeTransActionCount() == 0; }));
      EXPECT_EQ(stateOf(ss), St::STATE_RUNNING);
    }
  }
}

}  // namespace

namespace {

// The wall-clock extension (35) sends the step id, the seconds (64 bits)
// and both flags in one record, whichever limits are extended; it reads
// no answer.
TEST_F(StepEndingsTest, WallClockExtensionSendsAllItsFields) {
  ASSERT_TRUE(harness::mungeRunning());
  harness::TempDir tmp;
  std::string script = tmp.file("node.script"), log = tmp.file("node.log");
  std::ofstream(script) << "35: ?s ?l ?i ?i\n";
  harness::Process node({harness::program("vnpeer"), "listen", "-a", "127.0.0.1", "-p", "0", "-l", log, "-s", script},
                        tmp.file("node.out"));
  ASSERT_TRUE(harness::waitFor([&] { return harness::fileContains(log, "LISTENING"); }));
  std::string text = harness::readFile(log);
  int port = std::atoi(text.substr(text.find("LISTENING") + 10).c_str());
  ScheddStep* ss = makeStep(St::STATE_RUNNING, {S::STATE_RUNNING}, St::SERIAL);
  MachineQueue* q = new MachineQueue("127.0.0.1", port, SockStream);
  ASSERT_EQ(q->enqueue(new ExtendWallClockLimitsOutboundTransaction(ss, 5000000000LL, 1, 0, string("127.0.0.1"))), 1);
  EXPECT_TRUE(harness::waitFor([&] { return q->count() == 0; }));
  EXPECT_TRUE(harness::waitFor([&] { return harness::fileContains(log, "RECV int 0"); })) << harness::readFile(log);
  text = harness::readFile(log);
  size_t at = text.find("RECV string " + std::string(ss->ssid.c_str()));
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_NE(text.find("5000000000", at), std::string::npos) << text;
  EXPECT_NE(text.find("RECV int 1", at), std::string::npos) << text;
  q->rel_ref("test");
}

}  // namespace
