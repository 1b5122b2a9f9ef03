// Step completion, the central-manager reports it makes and the owner's mail,
// on a daemon object that is not started: the reports and node orders are
// recorded instead of sent; mail goes to a folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/model/VnMCluster.h"
#include "lib/model/Credential.h"
#include "lib/log/dprintfx.h"
#include "lib/process/LocalMailer.h"
#include "lib/store/JobQueue.h"
#include "lib/trans/MachineQueue.h"
#include "schedd/arrival/JobArrivalTransactions.h"
#include "schedd/dispatch/JobStatusOutboundTransaction.h"
#include "schedd/arrival/RecurringJobArrivedOutboundTransaction.h"
#include "schedd/core/ScheddJob.h"
#include "schedd/core/ScheddStep.h"
#include "schedd/core/StepAccess.h"
#include "schedd/core/VxDaemon.h"
#include "schedd/core/VxJob.h"
#include "schedd/core/VxStep.h"
#include "schedd/tests/OneStepJob.h"
#include "tests/harness/Harness.h"

using namespace schedd;

namespace {

using St = Step;
using S = Status;

struct Report {
  int command;
  std::string sid;
  int completion;  // -1 when not a completion report
};

struct NodeOrder {
  int command;
  std::vector<std::string> nodes;
};

// A central manager played by vnpeer, answering as `script` says; its
// connections are in `log`.  `port` stays 0 when it never listens.
struct ScriptedManager {
  harness::TempDir tmp;
  std::string log = tmp.file("cm.log");
  harness::Process peer;
  int port = 0;
  explicit ScriptedManager(const std::string& script) {
    std::string file = tmp.file("cm.script");
    std::ofstream(file) << script;
    peer = harness::Process({harness::program("vnpeer"), "listen", "-a", "127.0.0.1", "-p", "0", "-l", log, "-s", file},
                            tmp.file("cm.out"));
    if (!harness::waitFor([&] { return harness::fileContains(log, "LISTENING"); })) return;
    std::string text = harness::readFile(log);
    port = std::atoi(text.substr(text.find("LISTENING") + 10).c_str());
  }
};

class CompletionDaemon : public VxDaemon {
 public:
  CompletionDaemon() : VxDaemon(1) {}
  int queueJobUpdateToNegotiator(OutboundTransAction* t) override {
    auto* js = dynamic_cast<JobStatusOutboundTransaction*>(t);
    auto* cc = dynamic_cast<CMCompletionOutboundTransaction*>(t);
    reports.push_back({t->command, js ? js->sid.c_str() : "", cc ? cc->completion : -1});
    t->get_ref("test");
    t->rel_ref("test");
    return 1;
  }
  void sendNodeCommand(ScheddStep*, int cmd, std::vector<string>& nodes, int) override {
    NodeOrder o{cmd, {}};
    for (auto& n : nodes) o.nodes.push_back(n.c_str());
    orders.push_back(o);
  }
  int queueClusterCM(VnMCluster* c, OutboundTransAction* t) override {
    auto* cc = dynamic_cast<CMCompletionOutboundTransaction*>(t);
    remote.push_back(std::string(c->_name.c_str()) + " " + std::to_string(t->command) + " " +
                     std::to_string(cc ? cc->completion : -1));
    t->get_ref("test");
    t->rel_ref("test");
    return 1;
  }
  // A job whose last step ended leaves the trees (on a thread of its own)
  // only in the test of that ending; elsewhere the job stays while the test
  // still looks at its steps.
  void stepsHaveTerminated(ScheddJob* sj) override {
    if (end_jobs) VxDaemon::stepsHaveTerminated(sj);
  }
  bool end_jobs = false;
  void vacateStep(ScheddStep* ss, int*) override { endings.push_back("vacate " + id(ss)); }
  void removeStep(ScheddStep* ss, int*) override { endings.push_back("remove " + id(ss)); }
  static std::string id(ScheddStep* ss) { return ss->ssid.c_str(); }
  void clear() {
    reports.clear();
    orders.clear();
    endings.clear();
    remote.clear();
  }
  std::vector<std::string> remote;
  std::vector<Report> reports;
  std::vector<NodeOrder> orders;
  std::vector<std::string> endings;
};

CompletionDaemon* daemon() {
  static CompletionDaemon* d = new CompletionDaemon();
  return d;
}

class CompletionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    d = daemon();
    d->clear();
    d->end_jobs = false;
    char tmpl[] = "/tmp/schedd-completion-XXXXXX";
    dir = mkdtemp(tmpl);
    schedd_test::mailToFolder(dir);
  }
  void TearDown() override {
    for (VxJob* j : jobs) {
      d->deleteJob(j);
      j->rel_ref("test");
    }
    std::filesystem::remove_all(dir);
  }

  // A job of one step on `machines` machines, each in `mstate`.
  // `initializing`: the job is inserted as the spool is read at start-up
  // (a step inserted in a final state is then not counted as ended).
  ScheddStep* makeStep(int n, int machines, S::state_code mstate, St::state_code state,
                       St::parallel_mode type = St::SERIAL, const char* sched = "",
                       int initializing = 0) {
    auto [job, st] = schedd_test::makeOneStepJob("h", n, state, type, sched);
    for (int i = 0; i < machines; ++i) {
      Status* status = new Status();
      status->machine_name = ("m" + std::to_string(i)).c_str();
      status->state = mstate;
      st->addMachineStatus(*static_cast<VnMachine*>(Machine::add_machine(status->machine_name.c_str())),
                           status);
    }
    EXPECT_EQ(d->insertJob(job, initializing), 0);
    jobs.push_back(job);
    ScheddStep* ss = d->findStep(st->step_id, "test");
    ss->rel_stepRef("test");  // the tree keeps it
    return ss;
  }

  Status* statusOf(ScheddStep* ss, int i) { return stepaccess::statusOf(ss->step, ss->machine_list[i]); }
  void report(ScheddStep* ss, int i, S::state_code s, int code = 0) {
    ss->requeueStep(i, s);
    statusOf(ss, i)->completion_code = code;
  }
  int mails() {
    int n = 0;
    for (auto& e : std::filesystem::directory_iterator(dir + "/mail")) n += e.is_regular_file();
    return n;
  }
  std::string lastMail() {
    std::string text;
    for (auto& e : std::filesystem::directory_iterator(dir + "/mail")) {
      std::ifstream f(e.path());
      std::stringstream b;
      b << f.rdbuf();
      text = b.str();
    }
    return text;
  }

  CompletionDaemon* d = nullptr;
  std::string dir;
  std::vector<VxJob*> jobs;
};

// A serial step completes as soon as its only machine reports COMPLETED: the
// central manager gets 10 with the completion code, the node the file
// removal (17), the owner the completion mail.
TEST_F(CompletionTest, SerialStepCompletesAtOnce) {
  ScheddStep* ss = makeStep(1, 1, S::STATE_RUNNING, St::STATE_RUNNING);
  report(ss, 0, S::STATE_COMPLETED, 0x100);
  d->handleCompletion(ss);
  EXPECT_EQ(ss->step->state, St::STATE_COMPLETED);
  EXPECT_EQ(ss->step->completion_code, 0x100);
  EXPECT_NE(ss->step->completion_date, 0);
  ASSERT_EQ(d->reports.size(), 1u);
  EXPECT_EQ(d->reports[0].command, 10);
  EXPECT_EQ(d->reports[0].sid, "h.1.0");
  EXPECT_EQ(d->reports[0].completion, 0x100);
  ASSERT_EQ(d->orders.size(), 1u);
  EXPECT_EQ(d->orders[0].command, 17);
  EXPECT_EQ(d->orders[0].nodes, std::vector<std::string>{"m0"});
  EXPECT_EQ(mails(), 1);
  std::string mail = lastMail();
  EXPECT_NE(mail.find("Subject: job1"), std::string::npos) << mail;
  EXPECT_NE(mail.find("This job step was dispatched to run 0 time(s).\n"), std::string::npos);
  // The mail is written before the step enters its final state, yet gives
  // the step's real end.
  EXPECT_NE(mail.find("Completed at: "), std::string::npos) << mail;
  EXPECT_EQ(mail.find("Exited at: "), std::string::npos);
  EXPECT_NE(mail.find("               Real Time:"), std::string::npos) << mail;
}

// A parallel step whose master machine completes while the others run tells
// the running machines to complete (89) once and waits in COMPLETE_PENDING;
// it completes when every machine is COMPLETED, REMOVED or IDLE.
TEST_F(CompletionTest, ParallelStepWaitsForEveryMachine) {
  ScheddStep* ss = makeStep(2, 3, S::STATE_RUNNING, St::STATE_RUNNING, St::PARALLEL);
  report(ss, 0, S::STATE_COMPLETED, 0);
  d->handleCompletion(ss);
  EXPECT_EQ(ss->step->state, St::STATE_COMPLETE_PENDING);
  ASSERT_EQ(d->orders.size(), 1u);
  EXPECT_EQ(d->orders[0].command, 89);
  EXPECT_EQ(d->orders[0].nodes, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_TRUE(d->reports.empty());

  report(ss, 1, S::STATE_COMPLETED);
  d->handleCompletion(ss);  // m2 still runs: no second order, no end
  EXPECT_EQ(ss->step->state, St::STATE_COMPLETE_PENDING);
  EXPECT_EQ(d->orders.size(), 1u);
  EXPECT_TRUE(d->reports.empty());

  report(ss, 2, S::STATE_REMOVED);
  d->handleCompletion(ss);
  EXPECT_EQ(ss->step->state, St::STATE_COMPLETED);
  EXPECT_EQ(statusOf(ss, 2)->state, S::STATE_COMPLETED);
  ASSERT_EQ(d->reports.size(), 1u);
  EXPECT_EQ(d->reports[0].command, 10);
  ASSERT_EQ(d->orders.size(), 2u);
  EXPECT_EQ(d->orders[1].command, 17);
  EXPECT_EQ(d->orders[1].nodes, (std::vector<std::string>{"m0", "m1", "m2"}));
}

// The endings that do not complete the step normally, as a table: a
// checkpoint for an API process defers the completion; a pending vacate
// vacates instead; a step removed by the daemon itself is mailed but not
// reported; a step of an external scheduler is never reported.
TEST_F(CompletionTest, EndingsThatDeferRedirectOrStaySilent) {
  struct Case {
    const char* name;
    int ckpt_api_port, checkpointing;
    bool vacate_pending;
    int wrapper_flags;
    const char* scheduler;
    St::state_code end;
    St::state_code expect_state;
    size_t expect_reports;
    int expect_mails;
    const char* expect_ending;
  };
  const Case cases[] = {
      {"checkpoint", 4000, 1, false, 0, "", St::STATE_COMPLETED, St::STATE_RUNNING, 0, 0, ""},
      {"vacate pending", -1, 0, true, 0, "", St::STATE_COMPLETED, St::STATE_RUNNING, 0, 0, "vacate"},
      {"removed quietly", -1, 0, false, DONT_TELL_NEGOTIATOR, "", St::STATE_REMOVED,
       St::STATE_REMOVED, 0, 1, ""},
      {"removed", -1, 0, false, 0, "", St::STATE_REMOVED, St::STATE_REMOVED, 1, 1, ""},
      {"external scheduler", -1, 0, false, 0, "ext.sched", St::STATE_COMPLETED,
       St::STATE_COMPLETED, 0, 1, ""},
  };
  int n = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    d->clear();
    std::filesystem::remove_all(dir + "/mail");
    std::filesystem::create_directories(dir + "/mail");
    ScheddStep* ss = makeStep(n++, 1, S::STATE_RUNNING, St::STATE_RUNNING, St::SERIAL, c.scheduler);
    ss->step->ckpt_api_port = c.ckpt_api_port;
    ss->step->checkpointing = c.checkpointing;
    ss->step->vacate_pending = c.vacate_pending;
    ss->flags |= c.wrapper_flags;
    if (c.end == St::STATE_COMPLETED) {
      report(ss, 0, S::STATE_COMPLETED);
      d->handleCompletion(ss);
    } else {
      d->completeStep(ss, c.end);
    }
    EXPECT_EQ(ss->step->state, c.expect_state);
    EXPECT_EQ(d->reports.size(), c.expect_reports);
    EXPECT_EQ(mails(), c.expect_mails);
    if (*c.expect_ending) {
      EXPECT_EQ(d->endings, std::vector<std::string>{std::string(c.expect_ending) + " " +
                                                     CompletionDaemon::id(ss)});
    } else {
      EXPECT_TRUE(d->endings.empty());
    }
    if (c.checkpointing) {
      EXPECT_TRUE(ss->step->complete_pending);
      EXPECT_EQ(ss->step->complete_state, St::STATE_COMPLETED);
    }
    if (c.expect_reports) {
      EXPECT_EQ(d->reports[0].command, 8);
    }
  }
}

// The step is stored as it ends, and its state history is unchanged after.
TEST_F(CompletionTest, StoreCompleteStepStatusKeepsTheStateHistory) {
  ScheddStep* ss = makeStep(30, 1, S::STATE_RUNNING, St::STATE_RUNNING);
  JobQueue q(dir, O_RDWR | O_CREAT, 0600, nullptr);
  ASSERT_EQ(q.store(*ss->step->job()), 0);
  d->jobQueue = &q;
  ss->step->prev_state = St::STATE_STARTING;
  ss->step->saved_state = St::STATE_PENDING;
  ss->step->state_change_time = 1234;
  d->storeCompleteStepStatus(ss->step, St::STATE_COMPLETED);
  d->jobQueue = nullptr;
  EXPECT_EQ(ss->step->state, St::STATE_RUNNING);
  EXPECT_EQ(ss->step->prev_state, St::STATE_STARTING);
  EXPECT_EQ(ss->step->saved_state, St::STATE_PENDING);
  EXPECT_EQ(ss->step->state_change_time, 1234);
  static int stored;
  stored = -1;
  q.scan([](Job* j) {
    if (j->steps.size() > 0) stored = j->steps[0]->state;
    j->rel_ref("JobQueue::scan");
    return 0;
  });
  EXPECT_EQ(stored, St::STATE_COMPLETED);
}

// The notification option decides whether a mail goes out.
TEST_F(CompletionTest, NotificationFilter) {
  struct Case {
    StepVars::notification_t option;
    St::state_code end;
    int code;
    bool error_message;
    int expect;
  };
  const Case cases[] = {
      {StepVars::NOTIFY_ERROR, St::STATE_COMPLETED, 0x100, false, 0},  // exit status 1
      {StepVars::NOTIFY_ERROR, St::STATE_COMPLETED, 0x9, false, 1},    // signal 9
      {StepVars::NOTIFY_ERROR, St::STATE_COMPLETED, 0, true, 1},
      {StepVars::NOTIFY_ERROR, St::STATE_NOTRUN, 0, false, 1},
      {StepVars::NOTIFY_COMPLETE, St::STATE_REMOVED, 0, false, 0},
      {StepVars::NOTIFY_COMPLETE, St::STATE_COMPLETED, 0, false, 1},
      {StepVars::NOTIFY_ALWAYS, St::STATE_REMOVED, 0, false, 1},
      {StepVars::NOTIFY_START, St::STATE_COMPLETED, 0, false, 0},
      {StepVars::NOTIFY_NEVER, St::STATE_COMPLETED, 0x9, true, 0},
  };
  int n = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    std::filesystem::remove_all(dir + "/mail");
    std::filesystem::create_directories(dir + "/mail");
    ScheddStep* ss = makeStep(n++, 1, S::STATE_COMPLETED, St::STATE_RUNNING);
    ss->step->step_vars->notification = c.option;
    ss->step->completion_code = c.code;
    if (c.error_message) {
      Status* st = statusOf(ss, 0);
      st->setMessage(string("the task failed"), S::MSG_ERROR);
      ss->completion_record[0] = st;
    }
    d->sendMail(ss, c.end == St::STATE_NOTRUN ? VxDaemon::MailJobNotRunnable : VxDaemon::MailJobTerminated,
                c.end);
    EXPECT_EQ(mails(), c.expect);
  }
}

// Who gets the mail, and the lines that are fixed by format.
TEST_F(CompletionTest, MailRecipientAndDurationLines) {
  ScheddStep* ss = makeStep(60, 1, S::STATE_COMPLETED, St::STATE_RUNNING);
  ss->step->job()->api_host = "subhost";
  d->sendMail(ss, VxDaemon::MailJobTerminated, St::STATE_COMPLETED);
  EXPECT_NE(lastMail().find("To: alice@subhost"), std::string::npos) << lastMail();

  std::filesystem::remove_all(dir + "/mail");
  std::filesystem::create_directories(dir + "/mail");
  ss->step->step_vars->notify_user = "bob@elsewhere";
  d->sendMail(ss, VxDaemon::MailJobTerminated, St::STATE_COMPLETED);
  EXPECT_NE(lastMail().find("To: bob@elsewhere"), std::string::npos) << lastMail();

  LocalMailer m;
  m.initialize("x", "", "s");
  VxDaemon::mailFormatTime(m, "Real Time:", 86400 + 3600 + 60 + 1);
  EXPECT_EQ(m.body(), "               Real Time:   1 01:01:01\n");
}

// A removal while REMOVE_PENDING names who cancelled the step, and the
// messages are empty afterwards.
TEST_F(CompletionTest, CancelLineShowsWhoAndEmptiesTheMessages) {
  ScheddStep* ss = makeStep(70, 1, S::STATE_REMOVED, St::STATE_REMOVE_PENDING);
  ss->step->appendMessages(string("carol@h"));
  ss->step->completion_date = 2000;
  LocalMailer m;
  m.initialize("x", "", "s");
  d->mailJobCompletion(ss, m, nullptr);
  EXPECT_NE(m.body().find("The job step was canceled by carol@h at: "), std::string::npos) << m.body();
  EXPECT_NE(m.body().find("Exited at: "), std::string::npos);
  string left;
  EXPECT_TRUE(ss->step->getMessages(left).empty());

  // A step its limit ended names nobody: no "canceled by  at:".
  ScheddStep* limited = makeStep(71, 1, S::STATE_REMOVED, St::STATE_REMOVE_PENDING);
  limited->step->completion_date = 2000;
  LocalMailer lm;
  lm.initialize("x", "", "s");
  d->mailJobCompletion(limited, lm, nullptr);
  EXPECT_EQ(lm.body().find("canceled by"), std::string::npos) << lm.body();
  EXPECT_NE(lm.body().find("The job step was canceled at: "), std::string::npos) << lm.body();
}

// Which command each report carries, what a wrong state or a state without
// a command sends (nothing), and the counters of ended steps.
TEST_F(CompletionTest, ReportCommandsByState) {
  ScheddStep* ss = makeStep(80, 1, S::STATE_RUNNING, St::STATE_RUNNING);
  int completed = d->totalJobsCompleted, vacated = d->totalJobsVacated;
  string mach("m0");
  d->tellCM(ss, St::STATE_RUNNING, St::STATE_RESUME_PENDING);
  d->tellCM(ss, St::STATE_RUNNING, St::STATE_PREEMPTED);
  d->tellCM(ss, St::STATE_RUNNING, static_cast<VnMCluster*>(nullptr));
  d->tellCM(ss, St::STATE_PENDING, static_cast<VnMCluster*>(nullptr));
  d->tellCM(ss, St::STATE_PREEMPTED, static_cast<VnMCluster*>(nullptr));
  d->tellCM(ss, St::STATE_VACATED, static_cast<VnMCluster*>(nullptr));
  d->tellCM(ss, St::STATE_REJECTED, mach, nullptr);
  d->tellCM(ss, St::STATE_COMPLETED, 3, nullptr);
  dprintf_capture_begin();
  d->tellCM(ss, St::STATE_NOTRUN, static_cast<VnMCluster*>(nullptr));  // no command: not sent
  d->tellCM(ss, St::STATE_REMOVED, 3, nullptr);                         // wrong state
  d->tellCM(ss, St::STATE_IDLE, mach, nullptr);                         // wrong state
  std::string log = dprintf_capture_end();
  std::vector<int> cmds;
  for (auto& r : d->reports) cmds.push_back(r.command);
  EXPECT_EQ(cmds, (std::vector<int>{99, 9, 9, 114, 98, 12, 11, 10}));
  EXPECT_EQ(d->reports.back().completion, 3);
  EXPECT_EQ(d->totalJobsCompleted, completed + 1);
  EXPECT_EQ(d->totalJobsVacated, vacated + 1);
  EXPECT_NE(log.find("tellCM: ERROR JobCompleteCmd not sent. State parameter for step h.80.0 was "
                     "not STATE_COMPLETED."),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("tellCM: ERROR JobRejectedCmd not sent."), std::string::npos);

  // Without a central manager the report is dropped, naming its command.
  string saved = d->cm_name;
  d->cm_name = "";
  dprintf_capture_begin();
  string id("h.80.0");
  EXPECT_EQ(d->VxDaemon::queueJobUpdateToNegotiator(new JobStatusOutboundTransaction(id, 10)), 0);
  log = dprintf_capture_end();
  d->cm_name = saved;
  EXPECT_NE(log.find("6317-436 Cannot find central manager.\n\tUnable to queue command (10) to "
                     "central manager."),
            std::string::npos)
      << log;
}

// The next occurrence of a recurring job: the central manager's binding id
// becomes the reservation id of every step of the job.
TEST_F(CompletionTest, RecurringAnnouncementGivesEveryStepTheNewBinding) {
  struct Case {
    const char* old;
    int binding;
    const char* expect;
  };
  const Case ids[] = {{"c1.5.r.3", 4, "c1.5.r.4"}, {"c1.5.3", 7, "r.7"}, {"r.3", 2, "r.2"}, {"", 1, "r.1"}};
  for (const Case& c : ids)
    EXPECT_EQ(RecurringJobArrivedOutboundTransaction::newReservationId(string(c.old), c.binding),
              string(c.expect))
        << c.old;

  ScheddStep* ss = makeStep(90, 1, S::STATE_IDLE, St::STATE_IDLE);
  ss->step->reservation_id_w() = "c1.5.r.3";
  ScriptedManager cm("171: ?raw i:4 i:1 eor\n");
  ASSERT_NE(cm.port, 0);
  const std::string& log = cm.log;
  auto* q = new MachineQueue("127.0.0.1", cm.port, SockStream);
  ASSERT_EQ(q->enqueue(new RecurringJobArrivedOutboundTransaction(171, ss->schedd_job)), 1);
  EXPECT_TRUE(harness::waitFor([&] { return q->count() == 0; })) << harness::readFile(log);
  q->rel_ref("test");
  EXPECT_EQ(ss->step->reservation_id(), string("c1.5.r.4"));
}

// The announcements of a job (JobNew, and a recurring job's next occurrence)
// encode it under its steps' locks too: a step changed under its write lock
// is sent as it is once the lock is gone, never half-way.
TEST_F(CompletionTest, AnnouncementsEncodeTheJobUnderItsStepsLocks) {
  // A string's bytes as the peer's log shows them, in words of four.
  auto hexWords = [](const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
      if (i > 0 && i % 4 == 0) out += ' ';
      char b[3];
      std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(text[i]));
      out += b;
    }
    return out;
  };
  struct Case {
    int command;
    const char* answer;
  } cases[] = {{7, "7: ?raw i:1 eor\n"}, {171, "171: ?raw i:4 i:1 eor\n"}};
  int n = 95;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    ScheddStep* ss = makeStep(n++, 1, S::STATE_IDLE, St::STATE_IDLE);
    ss->step->reservation_id_w() = "lock.old";
    ScriptedManager cm(c.answer);
    ASSERT_NE(cm.port, 0);
    const std::string& log = cm.log;
    auto* q = new MachineQueue("127.0.0.1", cm.port, SockStream);
    ss->Lock("test");
    OutboundTransAction* t = nullptr;
    if (c.command == 7) t = new JobArrivedOutboundTransaction(7, ss->schedd_job);
    else t = new RecurringJobArrivedOutboundTransaction(171, ss->schedd_job);
    ASSERT_EQ(q->enqueue(t), 1);
    // The announcement has its connection, and the step changes meanwhile.
    EXPECT_TRUE(harness::waitFor([&] {
      return harness::fileContains(log, "CONNECTION command=" + std::to_string(c.command) + " ");
    })) << harness::readFile(log);
    ss->step->reservation_id_w() = "lock.new";
    ss->UnLock("test");
    EXPECT_TRUE(harness::waitFor([&] { return q->count() == 0; })) << harness::readFile(log);
    q->rel_ref("test");
    std::string got = harness::readFile(log);
    EXPECT_NE(got.find(hexWords("lock.new")), std::string::npos) << got;
    EXPECT_EQ(got.find(hexWords("lock.old")), std::string::npos) << got;
  }
}

// After its last step a job ends on a thread of its own: its spool files are
// removed and it leaves the queue and the trees, unless an external
// scheduler owns it (it keeps it).
TEST_F(CompletionTest, StepsHaveTerminatedEndsTheJob) {
  d->end_jobs = true;
  for (const char* sched : {"", "ext.sched"}) {
    SCOPED_TRACE(sched);
    int n = *sched ? 101 : 100;
    ScheddStep* ss = makeStep(n, 1, S::STATE_COMPLETED, St::STATE_COMPLETED, St::SERIAL, sched, 1);
    VxJob* job = ss->schedd_job->job();
    d->spool_dir = dir.c_str();
    char name[64];
    std::snprintf(name, sizeof name, "/job%06d.jcf", n);
    std::ofstream(dir + name) << "#!/bin/sh\n";
    JobQueue q(dir, O_RDWR | O_CREAT, 0600, nullptr);
    ASSERT_EQ(q.store(*job), 0);
    d->jobQueue = &q;
    string jid = job->job_id;
    ScheddJob* wrapper = ss->schedd_job;
    int refs = wrapper->display_ref();
    ASSERT_GE(d->startStepsTerminatedThread(wrapper), 0);
    bool kept = *sched != 0;
    if (!kept) {
      EXPECT_TRUE(harness::waitFor([&] {
        ScheddJob* sj = d->findJob(jid);
        if (sj) sj->rel_jobRef("test");
        return sj == nullptr;
      }));
      EXPECT_FALSE(std::filesystem::exists(dir + name));
    } else {
      // The thread has ended once it gave its job reference back.
      EXPECT_TRUE(harness::waitFor([&] { return wrapper->display_ref() == refs; }));
      ScheddJob* sj = d->findJob(jid);
      EXPECT_NE(sj, nullptr);
      if (sj) sj->rel_jobRef("test");
      EXPECT_TRUE(std::filesystem::exists(dir + name));
    }
    d->jobQueue = nullptr;
  }
  EXPECT_EQ(d->startStepsTerminatedThread(nullptr), -1);
}

// A scale-across step's completion goes to each of its clusters' central
// managers first (178, in the set's order), then to this cluster's (10);
// the step is counted once.
TEST_F(CompletionTest, ScaleAcrossCompletionTellsEveryClusterFirst) {
  ScheddStep* ss = makeStep(110, 1, S::STATE_RUNNING, St::STATE_RUNNING);
  ss->step->step_vars->step_flags |= StepVars::STEPVARS_FLAG_SCALE_ACROSS;
  std::vector<VnMCluster*> clusters;
  for (const char* name : {"east", "west"}) {
    auto* c = new VnMCluster();
    c->get_ref("test");
    c->_name = name;
    ss->step->addStepCluster(c);
    clusters.push_back(c);
  }
  int completed = d->totalJobsCompleted;
  report(ss, 0, S::STATE_COMPLETED, 5);
  d->handleCompletion(ss);
  EXPECT_EQ(d->remote, (std::vector<std::string>{"east 178 5", "west 178 5"}));
  ASSERT_EQ(d->reports.size(), 1u);
  EXPECT_EQ(d->reports[0].command, 10);
  EXPECT_EQ(d->totalJobsCompleted, completed + 1);
  // The general report to another cluster goes only while it is up.
  d->remote.clear();
  clusters[0]->flags = VnMCluster::FLAG_CLUSTER_UP | VnMCluster::FLAG_LIBRARY;
  clusters[1]->flags = VnMCluster::FLAG_CLUSTER_UP;
  d->tellClusterCMs(ss, St::STATE_VACATED);
  EXPECT_EQ(d->remote, (std::vector<std::string>{"east 177 -1"}));
  for (VnMCluster* c : clusters) {
    ss->step->removeStepCluster(c);
    c->rel_ref("test");
  }
}

}  // namespace
