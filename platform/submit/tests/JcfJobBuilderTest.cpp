// Tests of JcfJobBuilder: a job command file becomes a data-model job that
// survives the wire with every field the file set.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <string>

#include "lib/model/Job.h"
#include "lib/model/Task.h"
#include "platform/submit/JcfJobBuilder.h"
#include "lib/net/VnStream.h"

namespace {

// Builds jobs from command-file text, sends them through an in-memory encode and decode, and
// checks the decoded copy field by field. The text goes through the parser and the plan first, so
// a failure here can come from those stages as well as from the builder or the wire format. The
// expected account values come from the effective user of the test process, since the builder is
// given that user. Tests that receive a decoded job hold two references, one on it and one on the
// built job, and release both at the end.
std::string me() {
  struct passwd* pw = getpwuid(geteuid());
  return pw ? pw->pw_name : "root";
}

// Encodes the job under the submit command's routing word and decodes it
// again, as the job-queue daemon would.
Job* through_the_wire(Job* job) {
  // Both streams are given this same word, so the decoder reads under the routing the encoder
  // wrote with.
  unsigned word = VnStream::makeRouteFlag(1, 2, 34);
  datum buf;
  {
    VnStream out(buf, XDR_ENCODE);
    out.routeFlag(word);
    EXPECT_TRUE(routeElement(out, static_cast<Element*>(job)));
    // The pending record is pushed into buf here, and the encoder goes out of scope before a
    // second stream opens on the same buffer.
    out.xdrbuf_flush();
  }
  VnStream in(buf, XDR_DECODE);
  in.routeFlag(word);
  // Starts null: the decoder creates the element and sets the pointer, so the result is a new
  // object and not the job passed in.
  Element* e = nullptr;
  EXPECT_TRUE(routeElement(in, e));
  Job* back = dynamic_cast<Job*>(e);
  EXPECT_NE(back, nullptr);
  // The reference is taken under the tag "test", which callers use again in rel_ref. When the
  // decoding fails null is returned, so callers check the pointer before using it.
  if (back) back->get_ref("test");
  return back;
}

// Parses under the standard-input name and plans with /tmp as the submit folder, which is why
// relative folders in these tests come out under /tmp. Failures are recorded here with their
// message; the returned false lets the caller's ASSERT_TRUE stop before it uses an unfinished
// plan.
bool plan_of(const std::string& text, JcfPlan& plan) {
  JobCommandFile f;
  if (!f.parse(text, JobCommandFile::kStdinName)) {
    ADD_FAILURE() << f.error().message();
    return false;
  }
  // The empty environment is enough because the files here give each environment item a value; a
  // bare name would be looked up in it and refused.
  bool ok = plan.make(f, "/tmp", {});
  EXPECT_TRUE(ok) << plan.error().message();
  return ok;
}

// The first step sets many keywords and the second sets none. Checking both after the wire shows
// that values arrive and also that they do not leak from one step into the next.
TEST(JcfJobBuilder, JobCarriesEveryKeywordAcrossTheWire) {
  JcfPlan plan;
  ASSERT_TRUE(plan_of("#!/bin/sh\n"
                      "#VNR job_name = demo\n"
                      "#VNR scheduler_id = site_sched\n"
                      "#VNR step_name = first\n"
                      "#VNR executable = /bin/sh\n"
                      "#VNR arguments = -c true\n"
                      "#VNR input = in.txt\n"
                      "#VNR output = out.txt\n"
                      "#VNR error = err.txt\n"
                      "#VNR initialdir = work\n"
                      "#VNR class = short\n"
                      "#VNR job_type = mpich\n"
                      "#VNR node = 2,3\n"
                      "#VNR tasks_per_node = 4\n"
                      "#VNR wall_clock_limit = 10:00,5:00\n"
                      "#VNR notification = never\n"
                      "#VNR notify_user = ops\n"
                      "#VNR environment = A=1;B=two\n"
                      "#VNR requirements = Memory >= 64\n"
                      "#VNR checkpoint = yes\n"
                      "#VNR hold = user\n"
                      "#VNR network = MPI,US,network_id=7,instances=2,endpoints=2; LAPI, IP, context_id=3, type=ethernet\n"
                      "#VNR rset = RSET_MCM_AFFINITY\n"
                      "#VNR node_usage = not_shared\n"
                      "#VNR energy_tag = ann.fast\n"
                      "#VNR energy_saving = 10\n"
                      "#VNR max_degradation = 0\n"
                      "#VNR wall_clock_adjust = yes\n"
                      "#VNR cluster_option = Scale_Across\n"
                      "#VNR step\n"
                      "#VNR step\n",
                      plan));
  JcfJobBuilder b;
  // The fields in order are user, job-id host, job number, submitting host, submit time and umask
  // text. Distinct values make a swap of two fields show up in the checks below.
  JcfJobBuilder::Identity id{me(), "sub01", 17, "here01", 1766300000, "---RWXRWX"};
  Job* job = b.build(plan, id, "standard input");
  ASSERT_NE(job, nullptr) << b.error().message();
  Job* got = through_the_wire(job);
  ASSERT_NE(got, nullptr);

  // The job id is the job-id host, a dot and the number: sub01 and 17 give sub01.17. The
  // submitting host here01 takes no part in it.
  EXPECT_STREQ(got->job_id.c_str(), "sub01.17");
  for (int i = 0; i < got->steps.size(); ++i) EXPECT_STREQ(got->steps[i]->umask().c_str(), "---RWXRWX");
  EXPECT_STREQ(got->schedd_host.c_str(), "sub01");
  EXPECT_EQ(got->job_number, 17);
  // The spool number is not set by the test; it follows the job number.
  EXPECT_EQ(got->spool_number, 17);
  EXPECT_STREQ(got->job_name.c_str(), "demo");
  EXPECT_STREQ(got->scheduler_id.c_str(), "site_sched");
  EXPECT_STREQ(got->submit_host.c_str(), "here01");
  EXPECT_EQ(got->submit_time, 1766300000);
  EXPECT_EQ(got->job_type, Job::BATCH);
  // /bin/sh and the script itself.
  EXPECT_EQ(got->executable_count, 2);
  ASSERT_NE(got->credential(), nullptr);
  EXPECT_STREQ(got->credential()->user_name.c_str(), me().c_str());
  // The identity passed in holds just a user name; the uid is found by the builder.
  EXPECT_EQ(got->credential()->uid, static_cast<int>(geteuid()));
  ASSERT_EQ(got->steps.size(), 2);

  Step* s = got->steps[0];
  // A step id is the job id plus the step's zero-based place, so the first step ends in .0.
  EXPECT_STREQ(s->step_id.c_str(), "sub01.17.0");
  EXPECT_STREQ(s->_name.c_str(), "first");
  EXPECT_EQ(s->state, Step::STATE_IDLE);
  // An MPICH step is a parallel step with the MPICH flag.
  EXPECT_EQ(s->parallel_type, Step::PARALLEL);
  // hold = user shows up twice, as this flag on the step and as hold_type in its StepVars.
  EXPECT_TRUE(s->flags & Step::FLAG_USER_HOLD);
  EXPECT_EQ(s->rset_req.rset_type, RSetReq::RSET_MCM_AFFINITY);
  // The second step names no rset, so it must not show the first step's affinity.
  EXPECT_EQ(got->steps[1]->rset_req.rset_type, RSetReq::RSET_NONE);
  ASSERT_NE(s->step_vars, nullptr);
  StepVars* v = s->step_vars;
  // The relative folder work is joined to the submit folder /tmp.
  EXPECT_STREQ(v->iwd.c_str(), "/tmp/work");
  EXPECT_STREQ(v->input.c_str(), "in.txt");
  EXPECT_STREQ(v->output.c_str(), "out.txt");
  EXPECT_STREQ(v->error.c_str(), "err.txt");
  EXPECT_STREQ(v->job_class.c_str(), "short");
  EXPECT_EQ(v->notification, StepVars::NOTIFY_NEVER);
  EXPECT_STREQ(v->notify_user.c_str(), "ops");
  ASSERT_EQ(v->environment.count, 2);
  // Items are kept in the order written, with the blanks and semicolons gone, so index 1 is B=two.
  EXPECT_STREQ(v->environment[1].c_str(), "B=two");
  EXPECT_EQ(v->checkpoint, StepVars::CHECKPOINT_YES);
  // The limit is written HARD,SOFT in minutes and seconds: 10:00 is 600 seconds and 5:00 is 300.
  EXPECT_EQ(v->wall_clock_limit.hard_limit, 600);
  EXPECT_EQ(v->wall_clock_limit.soft_limit, 300);
  // The limit as submitted is carried in a second field, which must start out equal to the working
  // one.
  EXPECT_EQ(v->original_wall_clock_limit.hard_limit, 600);
  EXPECT_EQ(v->wall_clock_limit.nameLabel(), "wall_clock");
  EXPECT_EQ(v->hold_type, StepVars::USER_HOLD);
  EXPECT_TRUE(v->step_flags & StepVars::STEPVARS_FLAG_MPICHJOB);
  EXPECT_EQ(s->node_usage, Step::NOT_SHARED);
  EXPECT_STREQ(v->energy_tag().c_str(), "ann.fast");
  EXPECT_EQ(v->energy_saving(), 10);
  // Zero is a value the file wrote, so it has to arrive as zero and not be taken for a missing
  // setting.
  EXPECT_EQ(v->max_degradation(), 0);
  EXPECT_EQ(v->wall_clock_adjust(), 1);
  // A step over machines of several clusters, in any case of letters.
  EXPECT_TRUE(v->step_flags & StepVars::STEPVARS_FLAG_SCALE_ACROSS);
  EXPECT_STREQ(v->cluster_option().c_str(), "scale_across");
  // The step's network usages, in the order written.
  ASSERT_EQ(s->network_usages.size(), 2);
  EXPECT_EQ(s->network_usage_count, 2);
  EXPECT_STREQ(s->network_usages[0]->protocol.c_str(), "MPI");
  // Mode US is carried as 0; the second usage, written with IP, is carried as 1.
  EXPECT_EQ(s->network_usages[0]->subsystem, 0);
  EXPECT_EQ(s->network_usages[0]->network_id, 7);
  EXPECT_EQ(s->network_usages[0]->instances, 2);
  EXPECT_EQ(s->network_usages[0]->endpoints, 2);
  EXPECT_EQ(s->network_usages[1]->endpoints, 1);  // when not given
  EXPECT_STREQ(s->network_usages[1]->protocol.c_str(), "LAPI");
  EXPECT_EQ(s->network_usages[1]->subsystem, 1);
  EXPECT_EQ(s->network_usages[1]->context_id, 3);
  EXPECT_EQ(s->network_usages[1]->network_type, 1);
  // One Node entry stands for the whole range 2,3, with the bounds in min_instances and
  // max_instances; it is not one entry for each machine.
  ASSERT_EQ(s->nodes.size(), 1);
  Node* n = s->nodes[0];
  EXPECT_EQ(n->min_instances, 2);
  EXPECT_EQ(n->max_instances, 3);
  EXPECT_STREQ(n->requirements.c_str(), "Memory >= 64");
  // Its master task (the launcher), then its tasks.
  ASSERT_EQ(n->tasks.size(), 2);
  EXPECT_EQ(n->tasks[0]->_task_type, Task::MASTER);
  // The launcher runs once, whatever tasks_per_node says; the 4 applies to the task after it.
  EXPECT_EQ(n->tasks[0]->num_tasks, 1);
  EXPECT_EQ(n->tasks[1]->num_tasks, 4);
  ASSERT_NE(n->tasks[1]->task_vars, nullptr);
  EXPECT_STREQ(n->tasks[1]->task_vars->executable.c_str(), "/bin/sh");
  EXPECT_STREQ(n->tasks[1]->task_vars->exec_args.c_str(), "-c true");
  // The index points into the job's list of executables, where /bin/sh comes first because the
  // first step names it.
  EXPECT_EQ(n->tasks[1]->task_vars->executable_index, 0);

  // The second step is empty: a serial run of the script, sent second.
  Step* t = got->steps[1];
  // A step without step_name is named by its zero-based number.
  EXPECT_STREQ(t->_name.c_str(), "1");
  EXPECT_EQ(t->parallel_type, Step::SERIAL);
  EXPECT_FALSE(t->flags & Step::FLAG_USER_HOLD);
  EXPECT_STREQ(t->step_vars->iwd.c_str(), "/tmp");
  // -1 means that no limit was given.
  EXPECT_EQ(t->step_vars->wall_clock_limit.hard_limit, -1);
  EXPECT_EQ(t->node_usage, Step::SHARED);
  EXPECT_TRUE(t->step_vars->energy_tag().empty());
  TaskVars* tv = t->nodes[0]->tasks[0]->task_vars;
  EXPECT_STREQ(tv->executable.c_str(), "standard input");
  // The script is listed after /bin/sh, so its index is 1. It came from standard input and has no
  // path, so that name stands as its executable.
  EXPECT_EQ(tv->executable_index, 1);

  // Each job is released under the tag its reference was taken with: "test" from through_the_wire,
  // and the builder's own tag for the job it handed over.
  got->rel_ref("test");
  job->rel_ref("JcfJobBuilder::build");
}

// A parallel step runs its executable once as its master task (the
// launcher), then the parallel task, tasks_per_node on every machine; an
// MPICH step likewise; a serial step keeps its one task.  All reach the
// job-queue daemon as written.
// The submitter's umask as the text each step carries.
TEST(JcfJobBuilder, UmaskTextHasALetterForEachBitOfTheMask) {
  // A letter marks a permission the mask takes away, not one it grants. 0451 is 100 101 001 in
  // bits, which reads R--, R-X, --X.
  const struct {
    unsigned mask;
    const char* text;
  } cases[] = {{022, "----W--W-"}, {077, "---RWXRWX"}, {0, "---------"}, {0777, "RWXRWXRWX"}, {0451, "R--R-X--X"}};
  // The mask is printed in octal on failure, to match how the table writes it.
  for (const auto& c : cases) EXPECT_EQ(JcfJobBuilder::umaskText(c.mask), c.text) << std::oct << c.mask;
}

// One file with a parallel, an mpich and a serial step covers the three task layouts: master plus
// parallel task for the first two, a lone master for the last.
TEST(JcfJobBuilder, AParallelStepHasItsMasterTaskFirst) {
  JcfPlan plan;
  ASSERT_TRUE(plan_of("#VNR job_type = parallel\n#VNR node = 3\n#VNR tasks_per_node = 2\n"
                      "#VNR executable = /bin/sh\n#VNR arguments = -c launch\n#VNR step\n"
                      "#VNR job_type = mpich\n#VNR node = 2\n#VNR executable = /bin/true\n#VNR step\n"
                      "#VNR executable = /bin/true\n#VNR step\n",
                      plan));
  JcfJobBuilder b;
  // The umask text, the last field, is left out, as these checks do not look at it.
  JcfJobBuilder::Identity id{me(), "sub01", 5, "here01", 1};
  Job* job = b.build(plan, id, "job.cmd");
  ASSERT_NE(job, nullptr) << b.error().message();
  Job* got = through_the_wire(job);
  ASSERT_NE(got, nullptr);
  ASSERT_EQ(got->steps.size(), 3);
  Node* n = got->steps[0]->nodes[0];
  ASSERT_EQ(n->tasks.size(), 2);
  EXPECT_EQ(n->min_instances, 3);
  EXPECT_EQ(n->tasks[0]->_task_type, Task::MASTER);
  EXPECT_EQ(n->tasks[0]->num_tasks, 1);
  // The launcher gets the step's executable and arguments too, not just the parallel task.
  EXPECT_STREQ(n->tasks[0]->task_vars->executable.c_str(), "/bin/sh");
  EXPECT_STREQ(n->tasks[0]->task_vars->exec_args.c_str(), "-c launch");
  EXPECT_EQ(n->tasks[1]->_task_type, Task::PARALLEL);
  EXPECT_EQ(n->tasks[1]->num_tasks, 2);
  EXPECT_STREQ(n->tasks[1]->task_vars->executable.c_str(), "/bin/sh");
  // The two tasks hold equal values in separate TaskVars, so a change to one cannot reach the
  // other.
  EXPECT_NE(n->tasks[0]->task_vars, n->tasks[1]->task_vars);
  Node* mpich = got->steps[1]->nodes[0];
  ASSERT_EQ(mpich->tasks.size(), 2);
  EXPECT_EQ(mpich->tasks[0]->_task_type, Task::MASTER);
  EXPECT_EQ(mpich->tasks[1]->_task_type, Task::PARALLEL);
  Node* serial = got->steps[2]->nodes[0];
  ASSERT_EQ(serial->tasks.size(), 1);
  // The one task of a serial step has the type MASTER as well, so that type alone does not tell a
  // parallel step from a serial one.
  EXPECT_EQ(serial->tasks[0]->_task_type, Task::MASTER);
  got->rel_ref("test");
  job->rel_ref("JcfJobBuilder::build");
}

// The cluster input files travel with the job, in order, each with its
// two paths; a peer's file with a path that is not absolute is refused.
TEST(JcfJobBuilder, ClusterInputFilesTravelWithTheJob) {
  // One file gives a relative local path and the other an absolute one, to show which of the two
  // is changed.
  JcfPlan plan;
  ASSERT_TRUE(plan_of("#!/bin/sh\n#VNR cluster_input_file = data/a.in, /scratch/a.in\n"
                      "#VNR cluster_input_file = /home/u/b.in,/scratch/b.in\n",
                      plan));
  JcfJobBuilder b;
  JcfJobBuilder::Identity id{me(), "sub01", 1, "here01", 1};
  Job* job = b.build(plan, id, "job.cmd");
  ASSERT_NE(job, nullptr) << b.error().message();
  Job* back = through_the_wire(job);
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(back->cluster_input_files.size(), 2);
  // The relative local path is joined to the submit folder: data/a.in becomes /tmp/data/a.in. The
  // remote path is kept as written, less the blank after the comma.
  EXPECT_STREQ(back->cluster_input_files[0]->local_path.c_str(), "/tmp/data/a.in");
  EXPECT_STREQ(back->cluster_input_files[0]->resolved_remote_path.c_str(), "/scratch/a.in");
  EXPECT_STREQ(back->cluster_input_files[1]->local_path.c_str(), "/home/u/b.in");
  EXPECT_STREQ(back->cluster_input_files[1]->resolved_remote_path.c_str(), "/scratch/b.in");

  // A relative path from a peer fails the decoding.
  back->cluster_input_files[1]->resolved_remote_path = "scratch/b.in";
  // The round trip is written out again because through_the_wire records a failure when the
  // decoding does not succeed, and here it must not succeed.
  unsigned word = VnStream::makeRouteFlag(1, 2, 34);
  datum buf;
  {
    VnStream out(buf, XDR_ENCODE);
    out.routeFlag(word);
    // Encoding the relative path still works: the refusal belongs to the decoding side.
    EXPECT_TRUE(routeElement(out, static_cast<Element*>(back)));
    out.xdrbuf_flush();
  }
  VnStream in(buf, XDR_DECODE);
  in.routeFlag(word);
  Element* e = nullptr;
  // Either a false return or a missing element counts as a refusal.
  EXPECT_FALSE(routeElement(in, e) && e);
  back->rel_ref("test");
  job->rel_ref("JcfJobBuilder::build");
}

// The plan accepts both files, so the two refusals come from the builder: a dependency between
// steps, and a user without an account.
TEST(JcfJobBuilder, RefusesWhatItCannotCarry) {
  JcfPlan plan;
  ASSERT_TRUE(plan_of("#VNR step_name = a\n#VNR step\n#VNR dependency = a == 0\n#VNR step\n", plan));
  JcfJobBuilder b;
  JcfJobBuilder::Identity id{me(), "sub01", 1, "here01", 1};
  EXPECT_EQ(b.build(plan, id, "job.cmd"), nullptr);
  EXPECT_EQ(b.error().line(), 3);
  EXPECT_EQ(b.error().keyword(), "dependency");

  JcfPlan plain;
  ASSERT_TRUE(plan_of("echo hi\n", plain));
  // The same builder is used again, so the second error must replace the one about the dependency.
  // The message has to name the user that was not found.
  id.user = "no-such-user-anywhere";
  EXPECT_EQ(b.build(plain, id, "job.cmd"), nullptr);
  EXPECT_NE(b.error().message().find("no-such-user-anywhere"), std::string::npos);
}

}  // namespace
