// An external scheduler's start and migration of steps on a daemon that
// talks to nobody: the assignment a start request writes into a step (a
// table of serial and parallel cases), the refusal of requests whose counts
// or CPUs do not fit, the pairing of a migration's machines and its
// refusals, and the migration's start orders.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/model/ExternalSchedulerParms.h"
#include "lib/model/Job.h"
#include "lib/model/Status.h"
#include "lib/model/StepVars.h"
#include "schedd/core/ScheddStep.h"
#include "schedd/core/StepAccess.h"
#include "schedd/tests/QuietDaemon.h"
#include "schedd/core/VxJob.h"
#include "schedd/core/VxStep.h"
#include "schedd/arrival/JobArrivalTransactions.h"
#include "schedd/orders/RmStartTransactions.h"

using namespace schedd;

namespace {

using St = Step;

using schedd_test::QuietDaemon;

// Every caller shares the one object, made at the first call and not deleted here, so state that
// one test leaves in it is still there for the next.
QuietDaemon* daemon() {
  static QuietDaemon* d = new QuietDaemon();
  return d;
}

// A machine of the table with `cpus` processors (0: not known).
VnMachine* machine(const char* name, int cpus = 0) {
  // The cast is unchecked: it relies on the machine table handing back VnMachine objects.
  auto* m = static_cast<VnMachine*>(Machine::add_machine(name));
  // The count is written at every call, so a name used by several tests, such as "xa", has the
  // processors of the latest call: 4 in the refusal test, 0 again wherever the count is left out.
  m->cpus = cpus;
  return m;
}

// A submitted step: one node of the template's shape (a serial step's one
// task is its master; a parallel step's node holds the master task and the
// parallel task).
Step* submitted(St::parallel_mode mode) {
  Step* s = new Step();
  // This reference belongs to the caller, who drops it with rel_ref("test") when done with the
  // step.
  s->get_ref("test");
  // The same id is written into the messages that request() builds, so step and request name each
  // other.
  s->step_id = "ex.1.0";
  s->parallel_type = mode;
  auto* node = new Node();
  node->name = "node0";
  node->requirements = "(Arch == \"x86_64\")";
  // Each call makes a new TaskVars with a reference of its own, so the master task and the
  // parallel task do not share one object.
  auto vars = [] {
    auto* v = new TaskVars();
    v->get_ref("test");
    v->executable = "/bin/true";
    return v;
  };
  // The master task goes in ahead of the parallel one here, yet the expected texts of the start
  // test show P before M: the assignment does not keep the template's task order.
  if (mode == St::PARALLEL) {
    auto* master = new Task();
    master->name = "master";
    master->_task_type = Task::MASTER;
    master->task_vars = vars();
    node->tasks.add(master);
  }
  auto* task = new Task();
  task->name = "task0";
  task->_task_type = mode == St::SERIAL ? Task::MASTER : Task::PARALLEL;
  task->task_vars = vars();
  node->tasks.add(task);
  s->nodes.add(node);
  return s;
}

struct TaskAsk {
  int id;
  std::vector<int> cpus;
};
// task_count and listed are kept apart from tasks on purpose of the tables: a row can announce
// three tasks and list two, or list tasks for a machine said to have none, which is what the
// refusal cases need.
struct MachineAsk {
  std::string name;
  int task_count;
  bool listed;
  std::vector<TaskAsk> tasks;
};
struct NetworkAsk {
  int mode, type;
};

// Builds a start request from table rows, copying each row's claims as they stand and not
// correcting any that disagree. The result carries one reference, which the caller drops with
// rel_ref("test").
RmStartJobStepParms* request(const std::vector<MachineAsk>& machines, const std::vector<NetworkAsk>& nets = {}) {
  auto* p = new RmStartJobStepParms();
  p->get_ref("test");
  p->step_id = "ex.1.0";
  for (const MachineAsk& m : machines) {
    auto* d = new VnrMachineData();
    d->machine_name = m.name.c_str();
    d->task_count = m.task_count;
    d->has_task_list = m.listed ? 1 : 0;
    for (const TaskAsk& t : m.tasks) {
      auto* td = new VnrTaskData();
      td->task_id = t.id;
      // The CPU count is taken from the list itself, so it agrees with the list until a test
      // overwrites it.
      td->cpu_count = static_cast<int>(t.cpus.size());
      for (int c : t.cpus) td->cpu_list.insert(c);
      d->task_list.add(td);
    }
    p->machine_list.add(d);
  }
  for (const NetworkAsk& n : nets) {
    auto* u = new VnrNetworkUsageData();
    u->network_id = 99;
    u->protocol = "MPI";
    u->mode = n.mode;
    u->network_type = n.type;
    u->instances = 2;
    p->network_usage_list.add(u);
  }
  // Both totals are read after the lists are filled, so they match them; the refusal test shifts
  // machine_count afterwards to get a request that contradicts itself.
  p->machine_count = p->machine_list.size();
  p->network_usage_count = p->network_usage_list.size();
  return p;
}

// Joins the CPU numbers with commas in the order getProcIds() yields them. A request for {2, 1} is
// expected back as "1,2", and an instance without CPUs gives an empty text.
std::string cpus(const TaskInstance* ti) {
  std::string t;
  for (int c : ti->getProcIds()) t += (t.empty() ? "" : ",") + std::to_string(c);
  return t;
}

// The step as text: its machines, then per node its instances and per task
// its type, task count and instances ("id@machine[cpus]").
std::string shape(Step* s) {
  // Everything a start request may change is put into one string, so a single comparison covers
  // machines, nodes, tasks and instances, their order included. A change to the format here means
  // changing the wanted texts too.
  std::string t = "machines:";
  stepaccess::forEachMachine(s, [&](VnMachine* m, Status*) { t += " " + std::string(m->name.c_str()); });
  for (int n = 0; n < s->nodes.size(); ++n) {
    Node* node = s->nodes[n];
    t += " | node x" + std::to_string(node->min_instances) + "/" + std::to_string(node->max_instances) + " on";
    for (int i = 0; i < node->machines().size(); ++i) t += " " + std::string(node->machines()[i].c_str());
    for (int k = 0; k < node->tasks.size(); ++k) {
      Task* task = node->tasks[k];
      // num_tasks counts the tasks of one node instance, not of the whole node group: with two
      // tasks on each of two machines the text says P2 and then lists four instances.
      t += std::string(task->_task_type == Task::MASTER ? " M" : " P") + std::to_string(task->num_tasks) + ":";
      // A task with no instances prints nothing after its colon, as in "M1:", while an instance
      // with an empty CPU set prints "0@xa[]". The two outcomes are different and the table has
      // cases for both.
      for (int i = 0; i < task->task_instances.size(); ++i) {
        TaskInstance* ti = task->task_instances[i];
        t += " " + std::to_string(ti->task_id) + "@" + ti->machine_name.c_str() + "[" + cpus(ti) + "]";
      }
    }
  }
  return t;
}

}  // namespace

// Runs each request through the checks and the assignment, then compares the resulting step as
// text. The machines are put in the table first, since checkResources refuses a name the cluster
// lacks.
TEST(ExternalSchedulerStart, TheAssignmentAStartRequestWrites) {
  machine("xa");
  machine("xb");
  machine("xc");
  struct Case {
    const char* name;
    St::parallel_mode mode;
    bool interactive;
    std::vector<MachineAsk> machines;
    // Example: xa and xb ask for 2 tasks each and xc for 1, so the first two become "node x2/2"
    // with P2 and xc becomes "node x1/1" with P1. The master appears once, on the first machine,
    // with task id -1 and no CPUs. In the last row the unlisted task of xb is numbered 0 although
    // xa's listed task is 5.
    const char* want;
  } cases[] = {
      {"a serial step with two entries gets only the first, its CPUs from the first task",
       St::SERIAL, false, {{"xa", 1, true, {{0, {2, 1}}}}, {"xb", 1, true, {{0, {0}}}}},
       "machines: xa | node x1/1 on xa M1: 0@xa[1,2]"},
      {"a serial task without CPUs has no CPU usage at all", St::SERIAL, false, {{"xa", 1, true, {{0, {}}}}},
       "machines: xa | node x1/1 on xa M1:"},
      {"equal task counts join one node; another count makes a node; the only node carries the master",
       St::PARALLEL, false,
       {{"xa", 2, true, {{0, {0}}, {1, {1}}}}, {"xb", 2, true, {{2, {0}}, {3, {1}}}}, {"xc", 1, true, {{4, {3}}}}},
       "machines: xa xb xc | node x2/2 on xa xb P2: 0@xa[0] 1@xa[1] 2@xb[0] 3@xb[1] M1: -1@xa[] | node x1/1 on xc "
       "P1: 4@xc[3]"},
      {"an interactive job's only node gets no master task", St::PARALLEL, true, {{"xa", 1, true, {{0, {}}}}},
       "machines: xa | node x1/1 on xa P1: 0@xa[]"},
      {"a parallel task without CPUs gets an empty CPU set; unlisted tasks are numbered", St::PARALLEL, false,
       {{"xa", 1, true, {{5, {}}}}, {"xb", 1, false, {}}},
       "machines: xa xb | node x2/2 on xa xb P1: 5@xa[] 0@xb[] M1: -1@xa[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The assignment rewrites the step's nodes, so each case starts from a new step.
    Step* s = submitted(c.mode);
    RmStartJobStepParms* p = request(c.machines);
    // Both checks have to accept the row before it is assigned; otherwise a wrong shape could come
    // from a malformed row and not from the assignment.
    ASSERT_EQ(p->mismatch(), nullptr);
    ASSERT_EQ(rmstart::checkResources(*p), "");
    rmstart::assignResources(s, *p, c.interactive);
    EXPECT_EQ(shape(s), c.want);
    // The new nodes keep the submitted program and requirements.
    for (int n = 0; n < s->nodes.size(); ++n) {
      EXPECT_STREQ(s->nodes[n]->requirements.c_str(), "(Arch == \"x86_64\")");
      for (int k = 0; k < s->nodes[n]->tasks.size(); ++k)
        ASSERT_NE(s->nodes[n]->tasks[k]->task_vars, nullptr);
    }
    p->rel_ref("test");
    s->rel_ref("test");
  }
}

TEST(ExternalSchedulerStart, NetworksAreTakenWithTheirModeAndType) {
  machine("xa");
  Step* s = submitted(St::PARALLEL);
  RmStartJobStepParms* p =
      request({{"xa", 1, false, {}}}, {{VnrNetworkUsageData::VNR_US_MODE, 7}, {VnrNetworkUsageData::VNR_IP_MODE, 2},
                                       {VnrNetworkUsageData::VNR_IP_MODE, 0}});
  rmstart::assignResources(s, *p, false);
  // This one is an ASSERT because the lines below index the first three entries.
  ASSERT_EQ(s->network_usages.size(), 3);
  EXPECT_EQ(s->network_usage_count, 3);
  // Types 2 and 0 come through unchanged further down, so it is the value 7 that is replaced, not
  // every type.
  EXPECT_EQ(s->network_usages[0]->network_type, 1) << "type 7 is taken as 1";
  EXPECT_EQ(s->network_usages[0]->subsystem, 0) << "user space";
  EXPECT_EQ(s->network_usages[1]->network_type, 2);
  EXPECT_EQ(s->network_usages[1]->subsystem, 1) << "IP";
  EXPECT_EQ(s->network_usages[2]->network_type, 0);
  EXPECT_EQ(s->network_usages[0]->instances, 2);
  EXPECT_EQ(s->network_usages[0]->networkId(), 99u);
  // A second start (after the step came back to idle) does not pile them up.
  rmstart::assignResources(s, *p, false);
  EXPECT_EQ(s->network_usages.size(), 3);
  p->rel_ref("test");
  s->rel_ref("test");
}

TEST(ExternalSchedulerStart, ForgedCountsAndMissingCpusAreRefused) {
  // With 4 processors the valid CPU numbers of xa are 0 to 3, which makes 4 the first one refused.
  // The 0 of xb means not known, so there is no count to hold a CPU number against.
  machine("xa", 4);
  machine("xb", 0);
  struct Case {
    const char* name;
    std::vector<MachineAsk> machines;
    // Added to the count that request() derived from the list: a delta of 1 on one machine gives a
    // count of 2 for a list of 1.
    int machine_count_delta;
    const char* why;  // the start of the reason
  } cases[] = {
      {"more tasks than listed", {{"xa", 3, true, {{0, {}}, {1, {}}}}}, 0, "a task count that is not"},
      {"a task list for a machine said to have none", {{"xa", 1, false, {{0, {}}}}}, 0, "tasks listed"},
      {"a CPU the machine lacks", {{"xa", 1, true, {{0, {4}}}}}, 0, "CPU 4 is not a CPU of machine xa"},
      {"a machine count beyond the list", {{"xa", 1, true, {{0, {}}}}}, 1, "a machine count"},
      {"a machine the cluster lacks", {{"nowhere.example", 1, false, {}}}, 0, "machine nowhere.example is not"},
      {"no machine at all", {}, 0, "no machine"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RmStartJobStepParms* p = request(c.machines);
    p->machine_count += c.machine_count_delta;
    std::string why = rmstart::checkResources(*p);
    // rfind with position 0 matches at the start of the text only, so this tests for a prefix and
    // leaves the rest of the reason free.
    EXPECT_EQ(why.rfind(c.why, 0), 0u) << why;
    p->rel_ref("test");
  }
  // A CPU count that is not the number of CPU numbers.
  RmStartJobStepParms* p = request({{"xa", 1, true, {{0, {1}}}}});
  p->machine_list[0]->task_list[0]->cpu_count = 2;
  EXPECT_NE(rmstart::checkResources(*p), "");
  // CPUs of a machine whose processors are not known pass up to the bound.
  p->machine_list[0]->task_list[0]->cpu_count = 1;
  p->machine_list[0]->machine_name = "xb";
  // CPU 63 would be refused on xa, which has 4 processors; it passes here because the machine is
  // now xb.
  p->machine_list[0]->task_list[0]->cpu_list[0] = 63;
  EXPECT_EQ(rmstart::checkResources(*p), "");
  p->rel_ref("test");
}

namespace {

const char* kA = "127.0.9.1";  // the migration host
const char* kB = "127.0.9.2";
// The step does not run on kX or kY, so they serve as free targets; the tests add them with
// machine() first, as a target outside the cluster is refused.
const char* kX = "127.0.9.3";
const char* kY = "127.0.9.4";

// A running checkpointable step of an external scheduler on kA and kB.
struct Running : schedd_test::RunningStep {
  Running() : RunningStep(daemon(), "rx", "site_sched", kA, kB) {}
  // Builds a migration request for this step and hands it to acceptMigration. The result is 1 when
  // the migration starts, with msg empty, and 0 when it is refused, with the reason in msg.
  int migrate(const std::vector<const char*>& from, const std::vector<const char*>& to, std::string& msg) {
    auto* p = new RmStartJobMigrationParms();
    p->get_ref("test");
    p->step_id = step->step_id;
    for (const char* f : from) p->from_list.insert(f);
    for (const char* t : to) {
      auto* d = new VnrMachineData();
      d->machine_name = t;
      p->to_machine_list.add(d);
    }
    int rc = rmstart::acceptMigration(ss, *p, msg);
    p->rel_ref("test");
    return rc;
  }
};

}  // namespace

TEST(ExternalSchedulerMigration, TheChecksOfAMigrationRequest) {
  machine(kX);
  machine(kY);
  struct Case {
    const char* name;
    std::vector<const char*> from, to;
    const char* message;  // the message number, or "" for a start
  } cases[] = {
      {"targets not in the cluster are all named", {kB}, {"gone1.example", "gone2.example"}, "6381-761"},
      {"a target the step runs on", {kB}, {kA}, "6381-762"},
      {"a source the step does not run on", {kX}, {kY}, "6381-760"},
      {"the migration host as a source", {kA}, {kX}, "6381-763"},
      {"lists that do not pair up", {kB}, {kX, kY}, "do not pair up"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own running step, so no row sees what another did to one.
    Running r;
    std::string msg;
    EXPECT_EQ(r.migrate(c.from, c.to, msg), 0);
    EXPECT_NE(msg.find(c.message), std::string::npos) << msg;
    // A refusal changes nothing.
    EXPECT_EQ(r.step->state, St::STATE_RUNNING);
    EXPECT_EQ(r.step->migrating, 0);
    EXPECT_EQ(r.step->departure_hosts.size(), 0);
    // An empty text means that the refused request led to no requeue, no start order and no store.
    EXPECT_EQ(daemon()->take(), "");
  }
  {
    SCOPED_TRACE("every name not in the cluster is listed, each after a blank");
    Running r;
    std::string msg;
    // kX is in the cluster and stands between the two unknown names, so the message has to leave
    // it out. Three targets for one source do not pair up either, which shows that unknown
    // machines are reported ahead of the pairing.
    r.migrate({kB}, {"gone1.example", kX, "gone2.example"}, msg);
    EXPECT_NE(msg.find("not in the cluster: gone1.example gone2.example."), std::string::npos) << msg;
  }
  {
    SCOPED_TRACE("a step that is not running");
    Running r;
    // The request itself, kB to kX, is one that the next test sees accepted, so only the state can
    // be the cause of the refusal.
    r.step->state = St::STATE_IDLE;
    std::string msg;
    EXPECT_EQ(r.migrate({kB}, {kX}, msg), 0);
    EXPECT_NE(msg.find("6381-838"), std::string::npos) << msg;
  }
}

TEST(ExternalSchedulerMigration, TargetsTakeTheSourcesPlacesAndTheStartOrdersGoOut) {
  machine(kX);
  machine(kY);
  Running r;
  // Sources in the order kB, kA would name the migration host; move kB to
  // kX alone first, then check the pairing order with two pairs below.
  std::string msg;
  ASSERT_EQ(r.migrate({kB}, {kX}, msg), 1) << msg;
  EXPECT_EQ(msg, "");
  EXPECT_EQ(r.step->state, St::STATE_MIGRATE_PENDING);
  EXPECT_EQ(r.step->migrating, 1);
  EXPECT_EQ(r.step->migrate_api_port, -1) << "the requester gets no updates";
  ASSERT_EQ(r.step->departure_hosts.size(), 1);
  EXPECT_STREQ(r.step->departure_hosts[0].c_str(), kB);
  EXPECT_STREQ(r.step->arrival_hosts[0].c_str(), kX);
  // The whole text is compared, so the order counts: the step is requeued in its new state, the
  // start order goes to the target kX, the MigrateStartingJobCmd follows and the store comes last.
  EXPECT_EQ(daemon()->take(),
            "requeue(MIGRATE_PENDING) order:MIGRATE_START(startd,127.0.9.3) hier(MigrateStartingJobCmd) store");
  // Accepting the request does not take the source away: the step still has its status for kB
  // while the migration is pending.
  ASSERT_NE(r.step->findStatus(kB), nullptr);
  // A second request while it migrates is refused.
  EXPECT_EQ(r.migrate({kB}, {kY}, msg), 0);
  // The number differs from the 6381-838 of a step that is not running, so a requester can tell a
  // migration under way from an idle step.
  EXPECT_NE(msg.find("6381-837"), std::string::npos) << msg;
}

TEST(ExternalSchedulerMigration, TwoPairsPairPositionByPosition) {
  machine(kX);
  machine(kY);
  Running r;
  // Without this, kA would be refused as a source with 6381-763, as in the table of checks, and
  // two pairs could not be tested on a step of two machines.
  r.step->migrate_host_w() = "127.0.9.9";  // neither source runs it
  std::string msg;
  ASSERT_EQ(r.migrate({kA, kB}, {kX, kY}, msg), 1) << msg;
  ASSERT_EQ(r.step->arrival_hosts.size(), 2);
  EXPECT_STREQ(r.step->departure_hosts[0].c_str(), kA);
  EXPECT_STREQ(r.step->arrival_hosts[0].c_str(), kX);
  EXPECT_STREQ(r.step->departure_hosts[1].c_str(), kB);
  EXPECT_STREQ(r.step->arrival_hosts[1].c_str(), kY);
  // Each target gets a start order of its own, in list order, but the requeue, the
  // MigrateStartingJobCmd and the store happen once for the whole migration.
  EXPECT_EQ(daemon()->take(),
            "requeue(MIGRATE_PENDING) order:MIGRATE_START(startd,127.0.9.3) order:MIGRATE_START(startd,127.0.9.4) "
            "hier(MigrateStartingJobCmd) store");
}

TEST(ExternalSchedulerSenders, OnlyARegisteredSchedulersRegistrantOnItsHostOrAnAdministrator) {
  // The registrations are one instance for the whole process, so what is applied here stays in
  // force until another apply changes it.
  ScheddSchedulerRegistrations::instance().apply(0, {{"site_sched", "sched.example.org", 9000, "schedadm"}});
  struct Row {
    const char* what;
    const char* user;
    const char* host;
    // administrator is an input of the check and allowed is its expected answer.
    bool administrator, allowed;
  };
  const Row rows[] = {
      {"the registrant on the scheduler's host", "schedadm", "sched.example.org", false, true},
      {"the registrant on the short name of the same host", "schedadm", "sched", false, true},
      {"the registrant on another host", "schedadm", "other.example.org", false, false},
      {"another user on the scheduler's host", "varnuser2", "sched.example.org", false, false},
      {"no user", "", "sched.example.org", false, false},
      {"no host", "schedadm", "", false, false},
      {"an administrator anywhere", "root", "other.example.org", true, true},
  };
  for (const Row& r : rows) EXPECT_EQ(rmstart::senderAllowed(r.user, r.host, r.administrator), r.allowed) << r.what;
  // Once unregistered, its registrant is like any other user.
  ScheddSchedulerRegistrations::instance().apply(2, {{"site_sched", "sched.example.org", 9000, "schedadm"}});
  // User and host are those of the first row, which was allowed, so the refusal can come only from
  // the missing registration.
  EXPECT_FALSE(rmstart::senderAllowed("schedadm", "sched.example.org", false));
}

TEST(ExternalSchedulerSenders, AStepOnlyForItsOwnSchedulersRegistrantOrAnAdministrator) {
  // Both schedulers are on the same host and differ in their registrants, so neither the host nor
  // being some scheduler's registrant is enough: schedadm must be refused for a job of
  // other_sched.
  ScheddSchedulerRegistrations::instance().apply(0, {{"site_sched", "sched.example.org", 9000, "schedadm"},
                                                      {"other_sched", "sched.example.org", 9001, "otheradm"}});
  struct Row {
    const char* what;
    const char* scheduler_id;  // of the step's job
    const char* user;
    const char* host;
    bool administrator, allowed;
  };
  const Row rows[] = {
      {"the registrant for its own job", "site_sched", "schedadm", "sched.example.org", false, true},
      {"an ordinary user on the scheduler's host", "site_sched", "varnuser2", "sched.example.org", false, false},
      {"the registrant for a job of another scheduler", "other_sched", "schedadm", "sched.example.org", false,
       false},
      {"the registrant for a job of the built-in scheduler", "", "schedadm", "sched.example.org", false, false},
      {"the registrant from another host", "site_sched", "schedadm", "other.example.org", false, false},
      {"a job of a scheduler that is not registered", "gone_sched", "schedadm", "sched.example.org", false, false},
      {"an administrator for any scheduler's job", "other_sched", "root", "other.example.org", true, true},
      {"an administrator for a built-in job", "", "root", "other.example.org", true, true},
  };
  // Every row is checked even after one fails, and the row's text says which it was.
  for (const Row& r : rows)
    EXPECT_EQ(rmstart::senderMaySchedule(r.scheduler_id, r.user, r.host, r.administrator), r.allowed) << r.what;
  // The instance outlives the test, so an empty list is applied as the last step.
  ScheddSchedulerRegistrations::instance().apply(0, {});
}
