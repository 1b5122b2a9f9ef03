// The migration of a running step as tables of sequences on a daemon that
// talks to nobody: each order, update, node-tree command, state change and
// store the migration starts is recorded instead of being done.  The happy
// path, the failures, the abort counts, an undelivered order, the question
// to the master after a restart, and an external scheduler's migration.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/model/Job.h"
#include "lib/model/MigrateParms.h"
#include "lib/model/Status.h"
#include "lib/model/StepVars.h"
#include "lib/model/Task.h"
#include "lib/net/RouteDaemon.h"
#include "schedd/core/ScheddStep.h"
#include "schedd/core/StepAccess.h"
#include "schedd/tests/QuietDaemon.h"
#include "schedd/core/VxJob.h"
#include "schedd/core/VxStep.h"
#include "schedd/orders/ScheddMigrateTransactions.h"

using namespace schedd;

namespace {

using S = Status;
using St = Step;

using schedd_test::QuietDaemon;

// One instance serves each fixture and is never deleted, so the record belongs to the daemon and
// not to a single step. take() hands back what was recorded and empties it, which is why a second
// take() can expect an empty string. Blocks that don't check their setup call take() once to drop
// it before the part they compare.
QuietDaemon* daemon() {
  static QuietDaemon* d = new QuietDaemon();
  return d;
}

const char* kA = "127.0.8.1";  // the migration host
const char* kB = "127.0.8.2";  // the machine to move off
const char* kC = "127.0.8.3";  // the machine to move to

// A running checkpointable step on kA and kB.
struct Fixture : schedd_test::RunningStep {
  explicit Fixture(const char* scheduler = "") : RunningStep(daemon(), "mg", scheduler, kA, kB) {}
  // Returns the text of acceptMigrateOrder(): empty means accepted, otherwise the refusal with its
  // message number. `admin` chooses both the user name and the administrator flag. The reference
  // taken here keeps the parameters alive through the call, and the matching release comes after
  // it.
  std::string order(bool admin, MigrateParms::migrate_type_t type = MigrateParms::MIGRATE_START) {
    auto* p = new ScheddMigrateParms();
    p->get_ref("test");
    p->step_id = step->step_id;
    p->migrate_type = type;
    p->api_port = 9000;
    // Only the machine to leave is named; where to go is supplied later by placed(), so an order
    // alone gets the step no further than pending.
    p->from_list[0] = kB;
    std::string e = acceptMigrateOrder(ss, p, admin ? "varn" : "varnuser1", "127.0.8.9", admin);
    p->rel_ref("test");
    return e;
  }
  // Plays the central manager's answer. The two lists run in parallel, from[i] moving to to[i], so
  // the single pair here is kB to kC. The pairs have to be taken before applyMigrateStart(), which
  // sends the start order to the arrival they name. A failed ASSERT leaves only this helper, not
  // the test that called it.
  void placed() {
    Vector<string> from(0, 5), to(0, 5);
    from[0] = kB;
    to[0] = kC;
    ASSERT_TRUE(takeMigrationPairs(step, from, to));
    applyMigrateStart(ss, true, "");
  }
  // Fills in an update by hand and processes it directly, with no connection involved. `per_pair`
  // holds one status for each machine pair, in pair order: {0} is a pair that succeeded, {3} one
  // that failed.
  void update(int event, int origin, const char* host, int rc = 0, std::vector<int> per_pair = {}) {
    auto* u = new ScheddMigrateUpdateData();
    u->get_ref("test");
    u->step_id = step->step_id;
    u->event = static_cast<MigrateUpdateData::event_code>(event);
    u->sending_process = static_cast<MigrateUpdateData::update_origin>(origin);
    u->migrate_rc = rc;
    // Writing at index size() appends, because this Vector grows when indexed past its end; a
    // std::vector would not.
    for (int v : per_pair) u->migrate_status[u->migrate_status.size()] = v;
    u->machine = static_cast<VnMachine*>(Machine::add_machine(host));
    u->schedd_step = ss;
    u->processData(step);
    u->rel_ref("test");
  }
  // Up to the master's order: pending, placed, the arrival ready.
  void toRunning() {
    ASSERT_EQ(order(true), "");
    placed();
    update(MigrateUpdateData::MIGRATE_READY, MigrateUpdateData::UPDATE_FROM_STARTD, kC);
    daemon()->take();
  }
  // Names are joined in the step's own order, so a comparison also shows which position a replaced
  // machine had.
  std::string machines() {
    std::string t;
    stepaccess::forEachMachine(step, [&](VnMachine* m, Status*) { t += (t.empty() ? "" : " ") + std::string(m->name.c_str()); });
    return t;
  }
};

using MU = MigrateUpdateData;

}  // namespace

TEST(MigrationSequence, HappyPathEndsRunningOnTheNewMachines) {
  Fixture f;
  ASSERT_EQ(f.order(true), "");
  EXPECT_EQ(f.step->state, St::STATE_MIGRATE_PENDING);
  // The record keeps call order, so these strings fix the sequence as well as the set of calls.
  // Here the pending state is stored before the central manager gets its order.
  EXPECT_EQ(daemon()->take(), "requeue(MIGRATE_PENDING) store order:MIGRATE_START(cm)");
  f.placed();
  // No requeue appears: placement leaves the step in MIGRATE_PENDING, and only the arrival's ready
  // moves it on.
  EXPECT_EQ(daemon()->take(), "order:MIGRATE_START(startd,127.0.8.3) hier(MigrateStartingJobCmd) store");
  f.update(MU::MIGRATE_READY, MU::UPDATE_FROM_STARTD, kC);
  // With a single pair one ready completes the arrivals, so the master is ordered at once and the
  // timer starts.
  EXPECT_EQ(daemon()->take(),
            "order:MIGRATE_START(master,127.0.8.1) requeue(MIGRATE_RUNNING) startMigrateTimer store");
  // A second ready from the same machine is logged and ignored.
  f.update(MU::MIGRATE_READY, MU::UPDATE_FROM_STARTD, kC);
  EXPECT_EQ(daemon()->take(), "");
  // Paused while the departure machine still runs the tasks: nothing moves.
  f.update(MU::MIGRATE_PAUSED, MU::UPDATE_FROM_MASTER, kA, 0, {0});
  EXPECT_EQ(f.step->state, St::STATE_MIGRATE_RUNNING);
  EXPECT_EQ(daemon()->take(), "store");
  // The departure machine reported its tasks gone: the pair moves, its
  // task instances with it.
  auto* node = new Node();
  node->machines_w().insert(string(kA));
  node->machines_w().insert(string(kB));
  auto* task = new Task();
  for (const char* h : {kA, kB}) {
    auto* ti = new TaskInstance();
    ti->machine_name = h;
    task->task_instances.add(ti);
  }
  node->tasks.add(task);
  f.step->nodes.add(node);
  // Set by hand in place of the node daemon's report. Together with the master's pause above, it
  // is what lets the next call move the pair.
  f.step->findStatus(kB)->setState(S::STATE_MIGRATE_PAUSED);
  f.step->handleVexaMigrateComplete(f.ss);
  EXPECT_EQ(f.step->state, St::STATE_MIGRATE_PAUSED);
  EXPECT_EQ(f.machines(), "127.0.8.1 127.0.8.3");
  EXPECT_EQ(std::string(task->task_instances[0]->machine_name.c_str()), kA);
  // The swap is made in place: index 1 held kB in both the task instances and the node's machine
  // list, and holds kC afterwards, while index 0 keeps kA.
  EXPECT_EQ(std::string(task->task_instances[1]->machine_name.c_str()), "127.0.8.3");
  EXPECT_EQ(std::string(node->machines()[1].c_str()), "127.0.8.3");
  // The replacement comes first, so both node-tree commands go out when the step already has its
  // new machines.
  EXPECT_EQ(daemon()->take(),
            "replace(127.0.8.2,127.0.8.3) requeue(MIGRATE_PAUSED) hier(MigrateHierarchicalUpdateCmd) "
            "hier(MigrateReadyJobCmd)");
  // One machine still paused: no resume yet; both running: the end.
  f.step->findStatus(kA)->setState(S::STATE_RUNNING);
  f.step->handleMigrateResume(f.ss);
  EXPECT_EQ(daemon()->take(), "");
  // kC is a machine of the step since the swap, so findStatus() serves. While it is still only an
  // arrival, its status comes from migrateStatusOf(), as in the undelivered abort below.
  f.step->findStatus(kC)->setState(S::STATE_RUNNING);
  f.step->handleMigrateResume(f.ss);
  EXPECT_EQ(f.step->state, St::STATE_RUNNING);
  EXPECT_EQ(daemon()->take(),
            "requeue(RUNNING) order:MIGRATE_RESUME(master,127.0.8.1) update:MIGRATE_END(cm) "
            "update:MIGRATE_END(api,127.0.8.9) store hier(MigrateCompleteJobCmd)");
  EXPECT_EQ(f.step->migrating, 0);
  // The 9000 given by order() is gone, so no requester port outlives the migration.
  EXPECT_EQ(f.step->migrate_api_port, -1);
}

TEST(MigrationSequence, FailuresAndRefusals) {
  {
    SCOPED_TRACE("every task failed: aborted, resumed where it was, then running once the arrival ended");
    Fixture f;
    f.toRunning();
    f.update(MU::MIGRATE_PAUSED, MU::UPDATE_FROM_MASTER, kA, 1, {3});
    EXPECT_EQ(f.step->state, St::STATE_MIGRATE_TERMINATING);
    // The master has already reported, so it is told to resume; in the requester's abort below it
    // has not, and gets MIGRATE_ABORT instead.
    EXPECT_EQ(daemon()->take(),
              "order:MIGRATE_ABORT(startd,127.0.8.3) order:MIGRATE_RESUME(master,127.0.8.1) "
              "requeue(MIGRATE_TERMINATING) store");
    f.update(MU::MIGRATE_END, MU::UPDATE_FROM_STARTD, kC, 1);
    EXPECT_EQ(f.step->state, St::STATE_RUNNING);
    // The pair was never swapped, so kB is still in its place.
    EXPECT_EQ(f.machines(), "127.0.8.1 127.0.8.2");
    EXPECT_EQ(daemon()->take(),
              "hier(MigrateCompleteJobCmd) requeue(RUNNING) update:MIGRATE_END(cm) update:MIGRATE_END(api,127.0.8.9) "
              "store store");
  }
  {
    SCOPED_TRACE("the central manager cannot place it: running, data cleared, the requester told");
    Fixture f;
    ASSERT_EQ(f.order(true), "");
    daemon()->take();
    f.update(MU::MIGRATE_END, MU::UPDATE_FROM_CM, "cm", 1);
    EXPECT_EQ(f.step->state, St::STATE_RUNNING);
    EXPECT_EQ(f.step->migrating, 0);
    EXPECT_EQ(f.step->departure_hosts.size(), 0);
    // No node-tree command is expected, since no arrival was ordered before placement, and the
    // central manager is not told what it reported itself.
    EXPECT_EQ(daemon()->take(), "requeue(RUNNING) store update:MIGRATE_END(api,127.0.8.9) store");
    // Once it is no longer pending, a refusal from the central manager is ignored.
    f.update(MU::MIGRATE_END, MU::UPDATE_FROM_CM, "cm", 1);
    EXPECT_EQ(daemon()->take(), "");
  }
  {
    SCOPED_TRACE("a non-administrator, owner or not, is refused; so is a second order while one is pending");
    Fixture f;
    std::string e = f.order(false);
    EXPECT_NE(e.find("6381-835"), std::string::npos) << e;
    EXPECT_EQ(f.step->state, St::STATE_RUNNING);
    EXPECT_EQ(daemon()->take(), "");
    ASSERT_EQ(f.order(true), "");
    daemon()->take();
    e = f.order(true);
    EXPECT_NE(e.find("6381-837"), std::string::npos) << e;
  }
  {
    SCOPED_TRACE("the launcher's machine cannot be left");
    Fixture f;
    // Built by hand because order() always names kB. kA is where the master's orders go in the
    // other sequences.
    auto* p = new ScheddMigrateParms();
    p->get_ref("test");
    p->step_id = f.step->step_id;
    p->from_list[0] = kA;
    std::string e = acceptMigrateOrder(f.ss, p, "varn", "127.0.8.9", true);
    p->rel_ref("test");
    EXPECT_NE(e.find("6381-763"), std::string::npos) << e;
  }
  {
    SCOPED_TRACE("a placement that does not fit the step is refused");
    Fixture f;
    Vector<string> from(0, 5), to(0, 5);
    // The reverse of placed()'s pair: it leaves a machine the step does not have for one it
    // already runs on.
    from[0] = kC;
    to[0] = kB;
    EXPECT_FALSE(takeMigrationPairs(f.step, from, to));
  }
}

TEST(MigrationSequence, AbortCountsUndeliveredOrdersRestartAndExternalScheduler) {
  {
    SCOPED_TRACE("the requester's abort while the tool runs: two aborts outstanding, then the wind-down");
    Fixture f;
    f.toRunning();
    std::string e = f.order(true, MigrateParms::MIGRATE_ABORT);
    EXPECT_EQ(e, "");
    EXPECT_EQ(f.step->state, St::STATE_MIGRATE_TERMINATING);
    EXPECT_EQ(daemon()->take(),
              "order:MIGRATE_ABORT(startd,127.0.8.3) order:MIGRATE_ABORT(master,127.0.8.1) "
              "requeue(MIGRATE_TERMINATING) store");
    // Asking again still answers 2, for the arrival and the master, as neither has ended yet. Both
    // ends below are needed before the step runs again.
    EXPECT_EQ(f.step->abortMigration(), 2);
    daemon()->take();
    f.update(MU::MIGRATE_END, MU::UPDATE_FROM_MASTER, kA, 1);
    EXPECT_EQ(f.step->state, St::STATE_MIGRATE_TERMINATING);  // the arrival still terminates
    f.update(MU::MIGRATE_END, MU::UPDATE_FROM_STARTD, kC, 1);
    EXPECT_EQ(f.step->state, St::STATE_RUNNING);
    // A non-administrator's abort is refused before it acts.
    EXPECT_NE(f.order(false, MigrateParms::MIGRATE_ABORT).find("6381-835"), std::string::npos);
  }
  {
    SCOPED_TRACE("a start order the arrival's node daemon never took: running, everybody told");
    Fixture f;
    ASSERT_EQ(f.order(true), "");
    f.placed();
    daemon()->take();
    f.step->handleMigrateStartOrderFailure(kC, VN_XactStartd);
    EXPECT_EQ(f.step->state, St::STATE_RUNNING);
    EXPECT_NE(std::string(f.step->migrate_messages().c_str()).find("6381-183"), std::string::npos);
    EXPECT_EQ(daemon()->take(),
              "update:MIGRATE_END(api,127.0.8.9) update:MIGRATE_END(cm) hier(MigrateCompleteJobCmd) store "
              "requeue(RUNNING) store");
  }
  {
    SCOPED_TRACE("the master's abort could not be delivered (it restarted): its state is unknown, the wind-down ends");
    Fixture f;
    f.toRunning();
    f.step->abortMigration();
    f.step->findStatus(kA);
    // Marks the arrival as finished, which leaves the master's abort as the only thing the
    // wind-down waits for.
    f.step->migrateStatusOf(kC)->setState(S::STATE_IDLE);
    daemon()->take();
    f.step->handleMigrateAbortOrderFailure(f.ss, kA, VN_XactMaster);
    EXPECT_EQ(f.step->migration_state, St::VEXA_NOT_RUNNING);
    EXPECT_EQ(f.step->state, St::STATE_RUNNING);
  }
  {
    SCOPED_TRACE("after a restart the master is asked where the migration stands");
    Fixture f;
    f.toRunning();
    f.step->verifyMigrateStatus(f.ss);
    // Asking changes nothing by itself: there is no requeue and no store, only the question and a
    // timer.
    EXPECT_EQ(daemon()->take(), "update:MIGRATE_VERIFY(master,127.0.8.1) startMigrateTimer");
  }
  {
    SCOPED_TRACE("an external scheduler's migration tells the central manager nothing");
    Fixture f("ext_scheduler");
    ASSERT_EQ(f.order(true), "");
    f.placed();
    daemon()->take();
    f.step->handleMigrateStartOrderFailure(kC, VN_XactStartd);
    // The same sequence as the undelivered start order above, less update:MIGRATE_END(cm).
    EXPECT_EQ(daemon()->take(), "update:MIGRATE_END(api,127.0.8.9) hier(MigrateCompleteJobCmd) store requeue(RUNNING) store");
  }
  {
    SCOPED_TRACE("an update from a machine outside the migration changes nothing");
    Fixture f;
    ASSERT_EQ(f.order(true), "");
    f.placed();
    daemon()->take();
    // kC is the only arrival, so this ready must not count as its own; otherwise the master would
    // be ordered to start too early.
    f.update(MU::MIGRATE_READY, MU::UPDATE_FROM_STARTD, "127.0.8.7");
    EXPECT_EQ(f.step->state, St::STATE_MIGRATE_PENDING);
    EXPECT_EQ(daemon()->take(), "");
  }
}
