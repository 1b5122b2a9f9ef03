// Defaults of the step variables, the resource limits, the dispatch usage
// and the query parameters, and their round trip through a stream.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/model/QueryParms.h"
#include "lib/model/StepVars.h"
#include "lib/model/UsageRecords.h"
#include "lib/model/VnLimit.h"
#include "lib/model/tests/ElementBytes.h"

namespace {

using modeltest::decode;
using modeltest::encode;

}  // namespace

TEST(StepDefaults, FreshStepVariables) {
  StepVars v;
  EXPECT_EQ(v.checkpoint, StepVars::CHECKPOINT_NO);
  // The flags do not start at zero: one bit is set by default, so code that assigns the whole word
  // would lose it.
  EXPECT_EQ(v.step_flags, StepVars::STEPVARS_FLAG_KQ_ROTATE);
  EXPECT_EQ(v.notification, StepVars::NOTIFY_NEVER);
  EXPECT_EQ(v.smt_required, SMT_AS_IS);
  EXPECT_EQ(v.hold_type, StepVars::NO_HOLD);
  EXPECT_EQ(v.kq_size(), 0);
  EXPECT_EQ(v.start_date, 0);
  // The rows keep addresses, so the accessors must return references that outlive the table. No
  // `_w()` call may come in between: the first write makes the side block, and these pointers
  // would still show the shared defaults.
  struct Case {
    const VnLimit* limit;
    VnLimit::resource kind;
    bool per_process;
  } cases[] = {
      {&v.core_limit(), VnLimit::LIMIT_CORE, true},
      {&v.cpu_limit(), VnLimit::LIMIT_CPU, true},
      {&v.data_limit(), VnLimit::LIMIT_DATA, true},
      {&v.as_limit(), VnLimit::LIMIT_AS, true},
      {&v.nproc_limit(), VnLimit::LIMIT_NPROC, true},
      {&v.memlock_limit(), VnLimit::LIMIT_MEMLOCK, true},
      {&v.locks_limit(), VnLimit::LIMIT_LOCKS, true},
      {&v.nofile_limit(), VnLimit::LIMIT_NOFILE, true},
      {&v.file_limit(), VnLimit::LIMIT_FILE, true},
      {&v.rss_limit(), VnLimit::LIMIT_RSS, true},
      {&v.stack_limit(), VnLimit::LIMIT_STACK, true},
      {&v.ckpt_time_limit(), VnLimit::LIMIT_CKPT_TIME, false},
      {&v.task_cpu_limit(), VnLimit::LIMIT_TASK_CPU, false},
      {&v.wall_clock_limit, VnLimit::LIMIT_WALL_CLOCK, false},
      {&v.original_wall_clock_limit, VnLimit::LIMIT_WALL_CLOCK, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(c.limit->kind, c.kind);
    // -1 stands for "not set" in both limits, which leaves 0 usable as a real limit.
    EXPECT_EQ(c.limit->hard_limit, -1);
    EXPECT_EQ(c.limit->soft_limit, -1);
    EXPECT_FALSE(c.limit->isSet());
    EXPECT_FALSE(c.limit->nameLabel().empty());
    // `per_process` separates the two classes: the cast gives null for a plain VnLimit. The type
    // number has to agree with the class, so both are checked for each row.
    EXPECT_EQ(dynamic_cast<const ProcessLimit*>(c.limit) != nullptr, c.per_process);
    EXPECT_EQ(c.limit->sub_type(), c.per_process ? VN_ProcessLimitType : VN_VnLimitType);
  }
}

// These numbers travel between peers, so an enumerator may be added but not renumbered. The flags
// are single bits, such as 2048 = 1 << 11 and 32768 = 1 << 15, and can be combined with OR.
TEST(StepDefaults, EnumerationValuesAreTheWireValues) {
  EXPECT_EQ(StepVars::CHECKPOINT_YES, 3);
  EXPECT_EQ(StepVars::CHECKPOINT_INTERVAL, 5);
  EXPECT_EQ(StepVars::USERSYS_HOLD, 3);
  EXPECT_EQ(StepVars::STEPVARS_FLAG_STAGE_IN_STEP, 2048);
  EXPECT_EQ(StepVars::STEPVARS_FLAG_STAGE_OUT_STEP, 4096);
  EXPECT_EQ(StepVars::STEPVARS_FLAG_PENDING_MACHFAILURE, 32768);
  EXPECT_EQ(VnLimit::LIMIT_NPROC, 10);
  EXPECT_EQ(VnLimit::LIMIT_CKPT_TIME, 19);
}

// Both limits have the same kind and label, so only their values and addresses can show that a
// write to one leaves the other alone.
TEST(StepDefaults, WallClockLimitsAreSeparate) {
  StepVars v;
  v.wall_clock_limit.hard_limit = 600;
  v.wall_clock_limit.soft_limit = 300;
  EXPECT_EQ(v.original_wall_clock_limit.hard_limit, -1);
  EXPECT_EQ(v.original_wall_clock_limit.soft_limit, -1);
  EXPECT_NE(&v.wall_clock_limit, &v.original_wall_clock_limit);
}

// The constructor derives both labels from the kind. Kind 8 has no entry and gets "unknown" with
// an empty unit, so callers can print a label without checking the kind first.
TEST(StepDefaults, LimitLabelsFollowTheKind) {
  struct Case {
    VnLimit::resource kind;
    const char* name;
    const char* unit;
  } cases[] = {
      {VnLimit::LIMIT_CPU, "cpu", "seconds"},        {VnLimit::LIMIT_FILE, "file", "bytes"},
      {VnLimit::LIMIT_NPROC, "nproc", "processes"},  {VnLimit::LIMIT_NOFILE, "nofile", "files"},
      {VnLimit::LIMIT_WALL_CLOCK, "wall_clock", "seconds"},
      {VnLimit::LIMIT_CKPT_TIME, "ckpt_time", "seconds"},
      {static_cast<VnLimit::resource>(8), "unknown", ""},
  };
  for (const Case& c : cases) {
    VnLimit l(c.kind);
    EXPECT_EQ(l.nameLabel(), c.name) << c.kind;
    EXPECT_EQ(l.unitLabel(), c.unit) << c.kind;
  }
}

TEST(StepDefaults, LimitsRoundTripWithTheirKindAndLabels) {
  ProcessLimit l(VnLimit::LIMIT_NOFILE);
  l.hard_limit = 4096;
  l.soft_limit = 1024;
  l.limit_flags = 2;
  Element* e = decode(encode(&l));
  // The cast also proves that the type number on the wire brought back a ProcessLimit and not its
  // base VnLimit.
  auto* got = dynamic_cast<ProcessLimit*>(e);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->kind, VnLimit::LIMIT_NOFILE);
  EXPECT_EQ(got->hard_limit, 4096);
  EXPECT_EQ(got->soft_limit, 1024);
  EXPECT_EQ(got->limit_flags, 2);
  EXPECT_EQ(got->nameLabel(), "nofile");  // relabelled from the decoded kind
  // A decoded object arrives without a reference of its own. Taking one and releasing it brings
  // the count from 1 to 0, which deletes the object.
  got->get_ref("test");
  got->rel_ref("test");
}

TEST(StepDefaults, StepVariablesRoundTripTheirLimits) {
  StepVars v;
  v.cpu_limit_w().hard_limit = 7200;
  // The two wall clock limits get different values, 3600 and 5400, so that swapped field numbers
  // would be noticed; their equal kinds would hide the mistake.
  v.original_wall_clock_limit.hard_limit = 3600;
  v.wall_clock_limit.hard_limit = 5400;
  v.smt_required = SMT_ON;
  Element* e = decode(encode(&v));
  auto* got = dynamic_cast<StepVars*>(e);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->cpu_limit().hard_limit, 7200);
  EXPECT_EQ(got->cpu_limit().kind, VnLimit::LIMIT_CPU);
  EXPECT_EQ(got->original_wall_clock_limit.hard_limit, 3600);
  EXPECT_EQ(got->wall_clock_limit.hard_limit, 5400);
  // Setting the CPU limit makes the side block that also holds the stack limit, which must still
  // arrive as unset.
  EXPECT_EQ(got->stack_limit().hard_limit, -1);
  EXPECT_EQ(got->smt_required, SMT_ON);
  EXPECT_EQ(got->step_flags, StepVars::STEPVARS_FLAG_KQ_ROTATE);
  EXPECT_TRUE(got->fieldsEqual(v));
  got->get_ref("test");
  got->rel_ref("test");
}

TEST(StepDefaults, FreshDispatchUsage) {
  DispatchUsage d;
  EXPECT_FALSE(d.hasUsageFile());
  EXPECT_EQ(d.event_usages.size(), 0);
  // Compares with a fresh Rusage, so every routed field of the usage is covered and not just the
  // one checked below.
  EXPECT_TRUE(d.step_rusage.fieldsEqual(Rusage()));
  EXPECT_TRUE(d.starter_rusage.fieldsEqual(Rusage()));
  EXPECT_EQ(d.step_rusage.ru_utime_sec, 0);
}

TEST(StepDefaults, DispatchUsageRoundTripsItsEvents) {
  DispatchUsage d;
  d.usage_file = "/var/varnock/execute/job_usage";
  // The step's user time of 12 and the event's system time of 4 sit in different fields of two
  // Rusage objects, so mixing up either the objects or the fields would fail.
  d.step_rusage.ru_utime_sec = 12;
  auto* ev = new EventUsage();
  ev->event = 3;
  ev->event_name = "checkpoint";
  ev->step_rusage.ru_stime_sec = 4;
  // The list stores the pointer, so the event must be allocated on the heap and outlive this call.
  d.event_usages.add(ev);
  Element* e = decode(encode(&d));
  auto* got = dynamic_cast<DispatchUsage*>(e);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(std::string(got->usage_file.c_str()), "/var/varnock/execute/job_usage");
  EXPECT_EQ(got->step_rusage.ru_utime_sec, 12);
  ASSERT_EQ(got->event_usages.size(), 1);
  EXPECT_EQ(got->event_usages[0]->event, 3);
  EXPECT_EQ(std::string(got->event_usages[0]->event_name.c_str()), "checkpoint");
  EXPECT_EQ(got->event_usages[0]->step_rusage.ru_stime_sec, 4);
  got->get_ref("test");
  got->rel_ref("test");
}

TEST(StepDefaults, FreshQueryParameters) {
  QueryParms q;
  EXPECT_EQ(q.cmd_type, CmdParms::CMD_FROM_USER);
  EXPECT_EQ(q.query_flags, 0);
  // Loops over pointers so that the lists themselves are checked; a braced list of the objects
  // would copy them.
  for (Vector<string>* l : {&q.user_list, &q.class_list, &q.host_list, &q.group_list, &q.step_list, &q.job_list,
                            &q.proc_list, &q.reservation_list, &q.account_list, &q.partition_list,
                            &q.feature_list, &q.cluster_list})
    EXPECT_EQ(l->size(), 0);
  // Times, count and detail level use -1 for "not given", while the flags and `query_data` start
  // at 0.
  EXPECT_EQ(q.begin_time, -1);
  EXPECT_EQ(q.end_time, -1);
  EXPECT_EQ(q.max_count, -1);
  EXPECT_EQ(q.detail_level, -1);
  EXPECT_EQ(q.query_data, 0);
  EXPECT_EQ(q.int_list.size(), 0);
}

TEST(StepDefaults, QueryParametersRoundTripTheirLists) {
  QueryParms q;
  q.query_flags = QueryParms::QUERY_STEPID | QueryParms::QUERY_PROCID;
  q.step_list.insert("node01.1.0");
  q.proc_list.insert("4711");
  q.user_name = "alice";
  Element* e = decode(encode(&q));
  auto* got = dynamic_cast<QueryParms*>(e);
  ASSERT_NE(got, nullptr);
  // The literals pin the bits on the wire: 4 | 1024 is 1028, and both must survive in the one
  // word.
  EXPECT_EQ(got->query_flags, 4 | 1024);
  ASSERT_EQ(got->step_list.size(), 1);
  EXPECT_STREQ(got->step_list[0].c_str(), "node01.1.0");
  ASSERT_EQ(got->proc_list.size(), 1);
  EXPECT_STREQ(got->proc_list[0].c_str(), "4711");
  // Setting `user_name` does not add to `user_list`; the two are separate fields, and an empty
  // list comes back empty.
  EXPECT_EQ(got->user_list.size(), 0);
  EXPECT_EQ(got->begin_time, -1);
  EXPECT_STREQ(got->user_name.c_str(), "alice");
  got->get_ref("test");
  got->rel_ref("test");
}
