// Job modification (35): the central manager's order to change steps, over
// real sockets: the job-queue daemon with a fake central manager and fake
// node daemons (vnpeer) on loopback addresses of their own; what each
// operation changed is read back through the daemon's query.
#include <gtest/gtest.h>

#include <functional>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "lib/model/Job.h"
#include "lib/model/Step.h"
#include "lib/model/StepVars.h"
#include "lib/model/Task.h"
#include "lib/model/VnModifyParms.h"
#include "lib/model/VnResourceReq.h"
#include "lib/trans/AllCommands.h"
#include "schedd/tests/DispatchCluster.h"
#include "schedd/tests/QueriedJobs.h"
#include "schedd/tests/StoredSteps.h"

using namespace schedd;

using harness::fileContains;
using harness::waitFor;
using testutil::DispatchCluster;
using testutil::kNodes;
using testutil::storeStep;
using St = Step;

namespace {

// These bits are or'ed into an operation code. They choose which wall clock limit a limit
// operation touches, and whether the step's primary node is told. They stay in force for the
// operations and steps that follow in the same request.
constexpr int kHard = VnModifyParms::MODIFY_EXTEND_HARD;
constexpr int kSoft = VnModifyParms::MODIFY_EXTEND_SOFT;
constexpr int kGang = VnModifyParms::MODIFY_GANG_OR_API;

// A cluster with a class "big" of priority 7, a fake central manager that
// takes the daemon's reports, and fake node daemons that log a wall-clock
// notice's values.
class ModifyCluster : public DispatchCluster {
 public:
  // The class is appended to the configuration the base class has set up, so the file must be
  // opened with app. It has to be there before the daemon starts. Its 7 is the class_sysprio the
  // tests expect once a step moves to "big".
  ModifyCluster() : DispatchCluster({"SCHEDD_DEBUG=D_DAEMON D_FULLDEBUG D_TRANSACTION"}) {
    std::ofstream(var("CONFIG"), std::ios::app) << "\nbig: type = class\n    priority = 7\n";
  }
  // The peers and nodes come up before the daemon, so they are there when it starts. A failure at
  // any stage keeps the later ones from starting.
  bool startAll() {
    // Builds one script line per report command, for example "8: ?s ?raw i:1 eor": take a string
    // and the rest, then answer 1.
    std::string reports;
    for (int cmd : {8, 9, 10, 11, 12, 98, 99, 114}) reports += std::to_string(cmd) + ": ?s ?raw i:1 eor\n";
    return startPeers("7: ?raw i:1 eor\n" + reports) && startNodes("103: ?raw i:0 eor\n35: ?s ?l ?i ?i\n") &&
           startSchedd();
  }
  // The daemon's copy of each step, by id (kept until the next call).
  std::map<std::string, Step*> steps() {
    // The jobs of the previous call are discarded here, so step pointers from an earlier map
    // dangle after this. Take what is needed from one map before asking for the next.
    for (Job* j : jobs_) Element::discard(j);
    jobs_.clear();
    std::map<std::string, Step*> out;
    stepaccess::installFactories();
    for (const auto& n : kNodes) Machine::add_machine(n.c_str());
    testutil::forEachQueriedJob(streamPort(), [&](Job* j) {
      // The map holds bare pointers into the job's own step list, so the job has to be kept for as
      // long as the map is used.
      jobs_.push_back(j);
      for (int i = 0; i < j->steps.size(); ++i) out[j->steps[i]->step_id.c_str()] = j->steps[i];
      return true;
    });
    return out;
  }
  // The last set of jobs goes with the cluster; a map from steps() must not be used after it.
  ~ModifyCluster() {
    for (Job* j : jobs_) Element::discard(j);
  }

 private:
  std::vector<Job*> jobs_;
};

// The words of one modification record: the codes, the values (vnpeer
// element words such as "i:5", "l:600", "s:text") and the step ids.
std::vector<std::string> modifyRecord(const std::vector<std::pair<int, std::string>>& ops,
                                      const std::vector<std::string>& steps) {
  // Codes and values are parallel lists: the first value belongs to the first code, and so on. For
  // the operations {5, "s:x"} and {3, "l:10"} the lists read "5;3" and "s:x;l:10". As ";" parts
  // the entries, a value must not contain one, and spaces in a text are written as %20.
  std::string codes, values, ids;
  for (const auto& [code, value] : ops) {
    codes += (codes.empty() ? "" : ";") + std::to_string(code);
    values += (values.empty() ? "" : ";") + value;
  }
  for (const std::string& s : steps) ids += (ids.empty() ? "" : ";") + s;
  std::string obj = "o:" + std::to_string(VN_ModifyParmsType) + "{" + std::to_string(VN_VarCmdParmsCmdType) +
                    "=i:1," + std::to_string(VN_VarModifyParmsTypeList) + "=ia:" + codes + "," +
                    std::to_string(VN_VarModifyParmsDataList) + "=vl:" + values + "," +
                    std::to_string(VN_VarModifyParmsStepList) + "=sa:" + ids + "}";
  // The object is the first word, which lets a test alter the record through element 0 before
  // sending it.
  return {obj, "eor"};
}

// The requirements of a list as "name=amount ..." in list order.
std::string reqs(const ResourceReqList& l) {
  // Order and repeats stay visible in the text, so one string comparison also catches a duplicate
  // or a swapped entry. An empty list gives an empty string.
  std::string t;
  for (int i = 0; i < l.size(); ++i)
    t += std::string(i ? " " : "") + l[i]->_name.c_str() + "=" + std::to_string(l[i]->amount);
  return t;
}

// A node of `tasks` tasks (the first a master task when `master`), the
// first task asking for ConsumableCpus(1).
void addNode(VxStep* st, int tasks, bool master) {
  // Leaving the other tasks without a requirement gives an operation both cases in one step: an
  // entry to update in task 0 and one to create in task 1.
  auto* node = new Node();
  node->name = "n0";
  for (int i = 0; i < tasks; ++i) {
    auto* t = new Task();
    t->name = ("t" + std::to_string(i)).c_str();
    t->_task_type = master && i == 0 ? Task::MASTER : Task::PARALLEL;
    if (i == 0) t->addResourceReq("ConsumableCpus", 1);
    node->tasks.add(t);
  }
  st->nodes.add(node);
}

// Current and original limits start out equal, so a test can tell whether an operation moved both.
// A soft limit of -1 stands for "not set".
void limits(VxStep* st, long hard, long soft) {
  StepVars* v = st->step_vars;
  v->wall_clock_limit.hard_limit = v->original_wall_clock_limit.hard_limit = hard;
  v->wall_clock_limit.soft_limit = v->original_wall_clock_limit.soft_limit = soft;
}

}  // namespace

// Every operation changes the listed steps as its row says; one request per
// row, read back through the query.  Each request ends with an unknown step,
// whose log line says the request is done.
TEST(JobModify, EachOperationChangesTheStepsAsItsRowSays) {
  // The rows share one daemon and its stored steps, so changes add up from row to row. The hard
  // limit of 5000 set in one row is still expected in the last. Moving, removing or inserting a
  // row can therefore change what later rows must expect.
  ModifyCluster c;
  const std::string owner = "varnuser1";
  // 1: idle serial step; 2: running on the first node; 3: data staging;
  // 4: parallel, with a master task.
  ASSERT_TRUE(storeStep(c, 1, owner, St::STATE_IDLE, {}, 0, "serial", [](VxStep* st) {
    st->step_vars->job_class = "small";
    limits(st, 3600, 3000);
    addNode(st, 2, false);
  }));
  ASSERT_TRUE(storeStep(c, 2, owner, St::STATE_RUNNING, {kNodes[0]}, 0, "running",
                        [](VxStep* st) { limits(st, 100, -1); }));
  ASSERT_TRUE(storeStep(c, 3, owner, St::STATE_IDLE, {}, 0, "staging", [](VxStep* st) {
    st->step_vars->job_class = "small";
    st->step_vars->step_flags |= StepVars::STEPVARS_FLAG_STAGE_IN_STEP;
  }));
  ASSERT_TRUE(storeStep(c, 4, owner, St::STATE_IDLE, {}, 0, "parallel", [](VxStep* st) {
    st->parallel_type = Step::PARALLEL;
    addNode(st, 2, true);
  }));
  // The steps are put in the queue first, so that the daemon finds them there when it starts.
  ASSERT_TRUE(c.startAll()) << c.everything();
  const std::string s1 = c.stepId(1, 0), s2 = c.stepId(2, 0), s3 = c.stepId(3, 0), s4 = c.stepId(4, 0),
                    gone = c.stepId(77, 0);
  // No order is sent until the daemon has logged its scan of step 4, the last one stored; an
  // earlier order could meet a step it does not know yet.
  ASSERT_TRUE(waitFor([&] { return fileContains(c.log(), "doScanQueueJob: Step " + s4); })) << c.everything();

  using Steps = std::map<std::string, Step*>;
  // The order of ops and of steps is part of the case, since flags carry over from one to the
  // next. The logged lines are looked for in the whole log so far, not just in what the row added.
  struct Row {
    const char* what;
    std::vector<std::pair<int, std::string>> ops;
    std::vector<std::string> steps;
    std::vector<std::string> logged;  // lines the daemon writes
    std::function<void(Steps&)> check;
  };
  // Both helpers index the map directly, and a missing id would yield a null step. The loop
  // asserts that all four ids are present before a check runs.
  auto vars = [](Steps& s, const std::string& id) { return s[id]->step_vars; };
  // Looks at the first node only; of the steps stored here, addNode gave one to steps 1 and 4.
  auto task = [](Steps& s, const std::string& id, int t) { return s[id]->nodes[0]->tasks[t]; };
  const Row rows[] = {
      {"an unknown step is logged, the others change",
       {{ACCOUNT_NO, "s:proj1"}},
       {gone, s1},
       {"MODIFY: Cannot find step " + gone + ". No modification will be done.",
        "MODIFY: Updated ACCOUNT_NO to proj1 for step " + s1 + "."},
       [&](Steps& s) { EXPECT_STREQ(vars(s, s1)->account.c_str(), "proj1"); }},
      {"consumable cpus: updated where asked for, created where not",
       {{CONSUMABLE_CPUS, "l:4"}},
       {s1},
       {"MODIFY: Updated ConsumableCpus to 4 for step " + s1 + ".",
        "MODIFY: Created ConsumableCpus with value 4 for step " + s1 + "."},
       [&](Steps& s) {
         // Task 0 went from 1 to 4 (updated), task 1 had no entry and got one of 4 (created). That
         // is why both log lines are expected for a single operation.
         EXPECT_EQ(reqs(task(s, s1, 0)->resource_reqs()), "ConsumableCpus=4");
         EXPECT_EQ(reqs(task(s, s1, 1)->resource_reqs()), "ConsumableCpus=4");
       }},
      {"consumable memory: not the master task of a parallel step",
       {{CONSUMABLE_MEMORY, "l:2048"}},
       {s4},
       {"MODIFY: Created ConsumableMemory with value 2048 for step " + s4 + "."},
       [&](Steps& s) {
         // Task 0 is the master task: it gets no memory entry and keeps the requirement it was
         // stored with.
         EXPECT_EQ(reqs(task(s, s4, 0)->resource_reqs()), "ConsumableCpus=1");
         EXPECT_EQ(reqs(task(s, s4, 1)->resource_reqs()), "ConsumableMemory=2048");
       }},
      {"minutes added to both limits, the flags kept for the next step; the primary node is told",
       {{WCLIMIT_ADD_MIN | kHard | kSoft | kGang, "l:10"}},
       {s2, s1},
       {"MODIFY: extend hard wall clock limit.", "MODIFY: extend soft wall clock limit.",
        "MODIFY: CM is running GANG or API: send wall clock limit change request to Startd on " + kNodes[0] + ".",
        "No primary machine is found for step " + s1},
       [&](Steps& s) {
         // Ten minutes are 600 seconds: hard 3600 + 600 = 4200, soft 3000 + 600 = 3600. Step 2 was
         // stored with 100 and ends at 700. Step 1 is idle and has no machine, hence the log line
         // about a missing primary machine.
         EXPECT_EQ(vars(s, s1)->wall_clock_limit.hard_limit, 4200);
         EXPECT_EQ(vars(s, s1)->original_wall_clock_limit.hard_limit, 4200);
         EXPECT_EQ(vars(s, s1)->wall_clock_limit.soft_limit, 3600);
         EXPECT_EQ(vars(s, s1)->original_wall_clock_limit.soft_limit, 3600);
         EXPECT_EQ(vars(s, s2)->wall_clock_limit.hard_limit, 700);
         EXPECT_EQ(vars(s, s2)->wall_clock_limit.soft_limit, -1);  // not set: stays so
       }},
      {"a flag holds for the later operations and steps; the limit is set, current and original alike",
       {{WALL_CLOCK_LIMIT, "l:5000"}, {STARTDATE | kHard, "i:1700001234"}},
       {s2, s1},
       {"MODIFY: Updated STARTDATE to 1700001234 for step " + s1 + "."},
       [&](Steps& s) {
         // The daemon runs all operations on step 2, then all on step 1. For step 2 the limit
         // comes before any flag and changes nothing; the start date then brings the hard flag, so
         // for step 1 the limit takes effect. It also shows that the flags of the previous row's
         // request are gone.
         EXPECT_EQ(vars(s, s2)->wall_clock_limit.hard_limit, 700);  // the flag came after its limit
         EXPECT_EQ(vars(s, s1)->start_date, 1700001234);
         EXPECT_EQ(vars(s, s1)->wall_clock_limit.hard_limit, 5000);
         EXPECT_EQ(vars(s, s1)->original_wall_clock_limit.hard_limit, 5000);
         // Only the hard flag was given, so the soft limit keeps the value from the row before.
         EXPECT_EQ(vars(s, s1)->wall_clock_limit.soft_limit, 3600);
       }},
      {"class: changed with its priority, kept by a data-staging step",
       {{JOB_CLASS, "s:big"}},
       {s1, s3},
       {"MODIFY: Updated JOB_CLASS to big for step " + s1 + ".",
        "MODIFY: Cannot update JOB_CLASS from small to big for step " + s3 + "."},
       [&](Steps& s) {
         EXPECT_STREQ(vars(s, s1)->job_class.c_str(), "big");
         // The priority was not sent; the daemon takes it from the configured class.
         EXPECT_EQ(s[s1]->class_sysprio, 7);
         EXPECT_STREQ(vars(s, s3)->job_class.c_str(), "small");
       }},
      {"preemptable: changed, kept by a data-staging step",
       {{STEP_PREEMPTABLE, "i:0"}},
       {s1, s3},
       {"MODIFY: Updated PREEMPTABLE to 0 for step " + s1 + ".",
        "MODIFY: Cannot update PREEMPTABLE to 0 for data staging step " + s3 + "."},
       [&](Steps& s) {
         EXPECT_EQ(s[s1]->preemptable, 0);
         EXPECT_EQ(s[s3]->preemptable, 1);
       }},
      {"system priority: fixed; the same value again keeps the previous one",
       {{SYSPRIO, "i:5"}, {SYSPRIO, "i:9"}, {SYSPRIO, "i:9"}},
       {s1},
       {},
       [&](Steps& s) {
         EXPECT_EQ(s[s1]->queue_sysprio, 9);
         // The values go 5, 9, 9. The second operation moves 5 to the previous priority; had the
         // third done the same, 9 would stand here.
         EXPECT_EQ(s[s1]->prev_queue_sysprio, 5);
         EXPECT_TRUE(s[s1]->flags & Step::FLAG_SYSPRIO_FIXED);
       }},
      {"block, then shape: the shape replaces the block",
       {{KQ_BLOCK, "s:B1"}, {KQ_SHAPE, "s:1x2x3x4"}, {KQ_ROTATE, "i:0"}, {KQ_CONNECTIVITY, "i:2"}},
       {s1},
       {},
       [&](Steps& s) {
         StepVars* v = vars(s, s1);
         EXPECT_STREQ(v->kq_block().c_str(), "");
         EXPECT_EQ(v->kq_size(), 0);
         // Index 3 is the last part of "1x2x3x4".
         EXPECT_EQ(v->kq_shape().getMidplaneSize(3), 4);
         EXPECT_EQ(v->kq_shape().getConnectivity(0), KQZ_MESH);
         EXPECT_FALSE(v->step_flags & StepVars::STEPVARS_FLAG_KQ_ROTATE);
       }},
      {"size: the shape and block are cleared",
       {{KQ_SIZE, "i:32"}},
       {s1},
       {},
       [&](Steps& s) {
         EXPECT_EQ(vars(s, s1)->kq_size(), 32);
         // The row before left 4 here, so 0 shows that setting a size wiped the shape.
         EXPECT_EQ(vars(s, s1)->kq_shape().getMidplaneSize(3), 0);
       }},
      {"resources: repeated and zero entries dropped, every task's list replaced; a bad text changes nothing",
       {{RESOURCES, "s:ConsumableCpus(2)%20ConsumableMemory(1024)%20ConsumableCpus(3)%20Licenses(0)"},
        {RESOURCES, "s:ConsumableCpus("}},
       {s1},
       {"MODIFY: Updated RESOURCES to \"ConsumableCpus(2) ConsumableMemory(1024) ConsumableCpus(3) Licenses(0)\""},
       [&](Steps& s) {
         // The first entry of a name wins, so ConsumableCpus is 2 and not 3, and Licenses(0) is
         // left out. The 4 from the earlier row is gone because the list is replaced, not merged.
         // The unfinished second text leaves this result in place.
         EXPECT_EQ(reqs(task(s, s1, 0)->resource_reqs()), "ConsumableCpus=2 ConsumableMemory=1024");
         EXPECT_EQ(reqs(task(s, s1, 1)->resource_reqs()), "ConsumableCpus=2 ConsumableMemory=1024");
       }},
      {"resources emptied, but the master task of a parallel step keeps its own; node resources replaced",
       {{RESOURCES, "s:"}, {NODE_RESOURCES, "s:Switch(1)"}},
       {s4},
       {},
       [&](Steps& s) {
         EXPECT_EQ(reqs(task(s, s4, 0)->resource_reqs()), "ConsumableCpus=1");
         // The ConsumableMemory of 2048 from an earlier row is gone.
         EXPECT_EQ(reqs(task(s, s4, 1)->resource_reqs()), "");
         EXPECT_EQ(reqs(s[s4]->nodes[0]->resource_reqs()), "Switch=1");
       }},
      {"cluster option and trace",
       {{CLUSTER_OPTION, "s:Scale_Across"}, {JOB_TRACE, "i:3"}},
       {s1},
       {"MODIFY: Updated CLUSTER_OPTION to Scale_Across for step " + s1 + ".",
        "MODIFY: Updated TRACE to 3 for step " + s1 + "."},
       [&](Steps& s) {
         EXPECT_TRUE(vars(s, s1)->step_flags & StepVars::STEPVARS_FLAG_SCALE_ACROSS);
         EXPECT_EQ(s[s1]->trace, 3);
       }},
      {"a value of the wrong type or out of range is skipped, later operations run",
       {{ACCOUNT_NO, "i:5"}, {WCLIMIT_ADD_MIN | kHard, "l:-10"}, {WALL_CLOCK_LIMIT, "l:9999999999"},
        {ACCOUNT_NO, "s:proj2"}},
       {s1},
       {"MODIFY: Operation 5 for step " + s1 + " carries a value of type Integer, not a text; it is skipped.",
        "MODIFY: Value -10 of operation 3 for step " + s1 + " is out of range; it is skipped.",
        "MODIFY: Value 9999999999 of operation 22 for step " + s1 + " is out of range; it is skipped."},
       [&](Steps& s) {
         // The same request first carries a number for the account; the text at its end still
         // arrives, so a skipped operation does not end the request.
         EXPECT_STREQ(vars(s, s1)->account.c_str(), "proj2");
         EXPECT_EQ(vars(s, s1)->wall_clock_limit.hard_limit, 5000);
       }},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<std::string> ids = r.steps;
    // The marker id differs for each row (900, 901 and so on). With one shared id, the line from
    // an earlier row would end the wait before the daemon had handled the new request.
    std::string marker = c.stepId(900 + n++, 0);
    // It must come last: steps are handled in list order, so its log line means the ones before it
    // are done.
    ids.push_back(marker);
    std::string out;
    ASSERT_EQ(c.send(JobModifyCmd, modifyRecord(r.ops, ids), out), 0) << out;
    ASSERT_TRUE(waitFor([&] { return fileContains(c.log(), "MODIFY: Cannot find step " + marker + "."); }))
        << c.everything();
    for (const std::string& line : r.logged) EXPECT_TRUE(fileContains(c.log(), line)) << line;
    Steps s = c.steps();
    for (const std::string& id : {s1, s2, s3, s4}) ASSERT_TRUE(s.count(id)) << id;
    r.check(s);
  }
  // The primary node heard the extension: the step, 600 seconds, hard and soft.
  EXPECT_TRUE(waitFor([&] { return fileContains(c.nodeLog(0), "RECV int64 600"); })) << c.everything();
  // This needs no wait of its own: the node script reads the string before the 64-bit number,
  // which has been seen by now.
  EXPECT_TRUE(fileContains(c.nodeLog(0), "RECV string " + s2));
}

// Requests the daemon refuses whole: from anybody but the current central
// manager, and with a different number of codes and values.
TEST(JobModify, RequestsRefusedWhole) {
  ModifyCluster c;
  ASSERT_TRUE(storeStep(c, 1, "varnuser1", St::STATE_IDLE, {}));
  ASSERT_TRUE(c.startAll()) << c.everything();
  const std::string s1 = c.stepId(1, 0);
  ASSERT_TRUE(waitFor([&] { return fileContains(c.log(), "doScanQueueJob: Step " + s1); })) << c.everything();
  std::string out;
  // The owner himself, not through the central manager.
  c.sendAs("varnuser1", JobModifyCmd, modifyRecord({{ACCOUNT_NO, "s:mine"}}, {s1}), out);
  // The outcome of the send is not looked at; the daemon's log line is the proof that the order
  // was turned away.
  EXPECT_TRUE(waitFor([&] { return fileContains(c.log(), "Filter prevented transaction from executing."); }))
      << c.everything();
  // Two codes, one value.
  std::vector<std::string> rec = modifyRecord({{ACCOUNT_NO, "s:x"}}, {s1});
  // modifyRecord gives as many values as codes, so the mismatch is patched in. ACCOUNT_NO is code
  // 5, and "=ia:5" becomes "=ia:5;5" with still one value behind it. Should that code change, this
  // search text must follow.
  rec[0].replace(rec[0].find("=ia:5"), 5, "=ia:5;5");
  // Sending succeeds even though the record is refused; the refusal shows only in the log.
  ASSERT_EQ(c.send(JobModifyCmd, rec, out), 0) << out;
  EXPECT_TRUE(waitFor([&] { return fileContains(c.log(), "MODIFY: Cannot receive command parameters."); }))
      << c.everything();
  EXPECT_TRUE(fileContains(c.log(), "2 operation codes but 1 values; record refused."));
  // An absent line proves something only after the refusals have been logged, so this must stay
  // behind the waits above.
  EXPECT_FALSE(fileContains(c.log(), "MODIFY: Updated ACCOUNT_NO"));
  testutil::forEachQueriedJob(c.streamPort(), [&](Job* j) {
    // An account still empty covers both requests, the owner's and the malformed one.
    EXPECT_STREQ(j->steps[0]->step_vars->account.c_str(), "");
    return false;
  });
}

// After the central manager's order the daemon's query shows the step's new
// account, class and limit, and so it stays when the daemon starts again
// (the step was rewritten in the job queue).
TEST(JobModify, TheQueryShowsTheChangeAlsoAfterARestart) {
  ModifyCluster c;
  ASSERT_TRUE(storeStep(c, 1, "varnuser1", St::STATE_IDLE, {}, 0, "modified",
                        [](VxStep* st) { st->step_vars->job_class = "small"; }));
  ASSERT_TRUE(c.startAll()) << c.everything();
  const std::string s1 = c.stepId(1, 0);
  ASSERT_TRUE(waitFor([&] { return fileContains(c.log(), "doScanQueueJob: Step " + s1); })) << c.everything();
  std::string out;
  ASSERT_EQ(c.send(JobModifyCmd,
                   modifyRecord({{ACCOUNT_NO, "s:proj7"}, {JOB_CLASS, "s:big"}, {WALL_CLOCK_LIMIT | kHard, "l:5400"}},
                                {s1}),
                   out),
            0)
      << out;
  // Wait for the rewrite to be logged before the daemon is stopped below, since the restarted
  // daemon knows the change only from the queue.
  ASSERT_TRUE(waitFor([&] { return fileContains(c.log(), "successfully started to update step " + s1 + " in spool"); }))
      << c.everything();
  // Written to be polled: while the step is not in the query's answer, v is null and the result is
  // false, so waitFor tries again. The null test must come first, as the rest reads through v and
  // the step.
  auto shows = [&] {
    std::map<std::string, Step*> s = c.steps();
    StepVars* v = s.count(s1) ? s[s1]->step_vars : nullptr;
    // The texts are compared as std::string, since comparing two c_str() results would compare
    // addresses.
    return v && std::string(v->account.c_str()) == "proj7" && std::string(v->job_class.c_str()) == "big" &&
           v->wall_clock_limit.hard_limit == 5400 && s[s1]->class_sysprio == 7;
  };
  EXPECT_TRUE(waitFor(shows)) << c.everything();
  c.schedd().stop(5000);
  // Only the daemon is started again; the fake manager and nodes were not stopped, so startAll()
  // is not used here.
  ASSERT_TRUE(c.startSchedd()) << c.everything();
  EXPECT_TRUE(waitFor(shows)) << c.everything();
}
