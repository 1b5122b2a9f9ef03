// The job query command's helpers and records, in process: category words,
// step status texts, identifiers fitted to a column, column cells, the job
// and step name lists, job identifiers and the records built from jobs.
#include <gtest/gtest.h>

#include "commands/common/CmdLineHelpers.h"
#include "commands/common/DisplayRecord.h"
#include "commands/vnrq/VnqDisplay.h"
#include "commands/vnrq/VnqGlobals.h"
#include "commands/vnrq/VnqRecords.h"
#include "commands/vnrq/VnqStatus.h"
#include "lib/model/Job.h"
#include "lib/ui/VnrApi.h"

namespace {

// The expected results tell two endings apart: -1 when the words run out, 0 when a word without a
// percent sign stops the reading. In the second case the cursor stays on that word, so "%o",
// "%st", "h.1" leaves it at index 2 for the next reader. An unknown category such as "%xx" takes a
// place in the list as -1 and doesn't end the reading.
TEST(VnqHelpers, CategoryWords) {
  struct Case {
    std::vector<const char*> words;
    int rc;
    std::vector<int> list;
    int stops_at;  // index of the word the cursor is left at
  } cases[] = {
      {{"%jn", "%jn"}, -1, {QRY_JOB_NAME, QRY_JOB_NAME}, 2},
      {{"%xx", "%o"}, -1, {-1, QRY_OWNER}, 2},
      {{"jn"}, 0, {}, 0},
      {{"%o", "%st", "h.1"}, 0, {QRY_OWNER, QRY_STATUS}, 2},
      {{}, -1, {}, 0},
  };
  for (const Case& c : cases) {
    std::vector<char*> words;
    for (const char* w : c.words) words.push_back(const_cast<char*>(w));
    // The null pointer ends the word list, as in argv; the cursor reaches it in the rows that
    // expect -1.
    words.push_back(nullptr);
    char** cursor = words.data();
    std::vector<int> list;
    // A start value no row expects, so a helper that left count unset would be noticed, also where
    // the list is empty.
    int count = -5;
    EXPECT_EQ(GetUserFormatList(&cursor, list, count), c.rc);
    EXPECT_EQ(list, c.list);
    EXPECT_EQ(count, static_cast<int>(c.list.size()));
    EXPECT_EQ(cursor - words.data(), c.stops_at);
  }
}

// The flags can override the text of the state: state 0 alone reads "Idle", but with the user and
// move-job holds it reads "User & System Hold (Move Job)" with code "HS", and still counts as
// idle. State 17 is held without counting as idle. States outside the known ones, here 23 and -1,
// give "Unknown" and "?".
TEST(VnqHelpers, StepStatusTexts) {
  struct Case {
    int state, flags;
    std::string psid, long_text, code;
    int running, idle;
  } cases[] = {
      {17, 0, "", "Hold", "H", 0, 0},
      {0, 0, "", "Idle", "I", 0, 1},
      {15, VNQS_SYSTEM_HOLD, "", "System Hold", "S", 0, 1},
      {0, VNQS_USER_HOLD | VNQS_MOVE_JOB_HOLD, "", "User & System Hold (Move Job)", "HS", 0, 1},
      {17, VNQS_MOVE_JOB_HOLD, "", "System Hold (MoveJob)", "S", 0, 0},
      {3, VNQS_CHECKPOINTING, "", "Checkpointing", "CK", 1, 0},
      {2, 0, "", "Starting", "ST", 1, 0},
      {23, 0, "", "Unknown", "?", 0, 0},
      {-1, 0, "", "Unknown", "?", 0, 0},
      {20, 0, "c1.5.0", "Preempted (system-initiated-c1.5.0)", "E", 0, 0},
      {20, 0, "", "Preempted (user-initiated)", "E", 0, 0},
      {21, 0, "x", "Preempt Pending (system-initiated)", "EP", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.long_text);
    // Neither 0 nor 1, so the checks below also prove that both outputs are set in every row.
    int running = 7, idle = 7;
    EXPECT_EQ(GetStepStatus(c.state, c.flags, 1, running, idle, c.psid), c.long_text);
    EXPECT_EQ(running, c.running);
    EXPECT_EQ(idle, c.idle);
    EXPECT_EQ(GetStepStatus(c.state, c.flags, 2, running, idle, c.psid), c.code);
  }
}

// The identifier may take 24 characters. The first one fits once the domain is dropped. With a
// host of 25 letters, ".12.0@nodeB" needs 11 characters, which leaves 13 for the host: 12 letters
// and a "-" that marks the cut.
TEST(VnqHelpers, IdentifiersFitTheirColumnUnlessWidened) {
  VNQ_JOB job;
  VNQ_STEP step;
  step.p_job = &job;
  step.id.cluster = 12;
  step.id.proc = 0;
  job.schedd_host = "nodeB";
  step.id.from_host = "nodeA.example.com";
  EXPECT_EQ(CreateIdString(&step, 24, 18, 10), "nodeA.12.0@nodeB");
  step.id.from_host = std::string(25, 'h');
  std::string id = CreateIdString(&step, 24, 18, 10);
  EXPECT_EQ(id, std::string(12, 'h') + "-.12.0@nodeB");
  EXPECT_EQ(id.size(), 24u);
  W_option = 1;
  EXPECT_EQ(CreateIdString(&step, 24, 18, 10), std::string(25, 'h') + ".12.0@nodeB");
  // W_option is a global shared by the tests of this process; left at 1 it would widen the
  // identifiers of later tests.
  W_option = 0;
}

// The sign of the width chooses the treatment: at -11 a short text is padded on the right and a
// long one is printed whole, while at 2 the text "RMX" is cut to "RM".
TEST(VnqHelpers, ColumnCells) {
  DISPLAY_RECORD r;
  std::string cell;
  set_disp_rec(r, "Running On", 14, 766, -11);
  print_with_width(cell, r, "averyveryverylonghost", 0);
  EXPECT_EQ(cell, "averyveryverylonghost");
  print_with_width(cell, r, "n1", 0);
  EXPECT_EQ(cell, "n1         ");
  set_disp_rec(r, "ST", 14, 763, 2);
  print_with_width(cell, r, "RMX", 0);
  EXPECT_EQ(cell, "RM");
  resize_disp_rec(r, "Status");
  EXPECT_EQ(r.width, 6);
  set_disp_rec(r, "x", 0, 0, -3);
  // Widening keeps the sign: six letters turn -3 into -6, and the separator then takes six dashes
  // from the size of the width alone.
  resize_disp_rec(r, "abcdef");
  EXPECT_EQ(r.width, -6);
  print_separator(cell, r, "-");
  EXPECT_EQ(cell, "------");
  // The result is one character shorter than the limit given, 4095 for 4096.
  EXPECT_EQ(trunc_string(std::string(5000, 'a'), 4096).size(), 4095u);
}

TEST(VnqHelpers, WordListsAndJobIdentifiers) {
  std::vector<char*> w = {const_cast<char*>("alice"), const_cast<char*>("bob"), const_cast<char*>("-h"),
                          const_cast<char*>("x"), nullptr};
  char** cursor = w.data();
  std::vector<std::string> users;
  EXPECT_TRUE(GetStrings2(&cursor, users));
  EXPECT_EQ(users, (std::vector<std::string>{"alice", "bob"}));
  EXPECT_STREQ(*cursor, "-h");

  std::vector<std::string> steps, jobs;
  // A step number of -1 stands for the whole job, so {8, -1} goes to the job list as "h.8" while
  // {7, 0} goes to the step list as "h.7.0".
  std::vector<PROC_ID> ids = {{7, 0, "h"}, {8, -1, "h"}};
  EXPECT_EQ(CreateSteplistJoblist2(ids, steps, jobs), 1);
  EXPECT_EQ(steps, std::vector<std::string>{"h.7.0"});
  EXPECT_EQ(jobs, std::vector<std::string>{"h.8"});
  // A host of 256 characters is left out without an error: the call still returns 1. Both lists
  // held an entry from the call before, so finding them empty also shows that the call clears
  // them.
  ids = {{9, 0, std::string(256, 'h')}};
  EXPECT_EQ(CreateSteplistJoblist2(ids, steps, jobs), 1);
  EXPECT_TRUE(steps.empty() && jobs.empty());

  // The numbers are taken from the end of the text, since a host may contain dots itself. One
  // trailing number is the job and leaves the step at -1; two are job and step. A text without a
  // host, without a number or with job number 0 is refused.
  struct Case {
    const char* text;
    int ok;
    std::string host;
    int cluster, proc;
  } cases[] = {{"node1.7", 1, "node1", 7, -1},
               {"nodeA.example.12", 1, "nodeA.example", 12, -1},
               {"h.7.0", 1, "h", 7, 0},
               {"nodeA.example.com.12.3", 1, "nodeA.example.com", 12, 3},
               {"nojob", 0, "", 0, 0},
               {"12", 0, "", 0, 0},
               {"h.0", 0, "", 0, 0}};
  for (const Case& c : cases) {
    std::string host;
    int cluster = 0, proc = 0;
    EXPECT_EQ(ConvertToProcId(c.text, host, cluster, proc), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(cluster, c.cluster);
    EXPECT_EQ(proc, c.proc);
  }
}

TEST(VnqHelpers, RecordsOfJobsAndSteps) {
  Job* job = new Job();
  job->get_ref("test");
  job->job_id = "nodeA.example.12";
  job->job_number = 12;
  VNQ_JOB* empty = Create_VNQ_JOB(job, 0);
  EXPECT_EQ(empty->step_count, 0);
  EXPECT_EQ(empty->job_type, VNQJ_SERIAL);
  Free_VNQ_JOB(empty);

  // The job is expected to be VNQJ_PVM although its first step is SERIAL and its last PARALLEL, so
  // neither of those steps alone settles the job's type.
  Step::parallel_mode modes[] = {Step::SERIAL, Step::PVM, Step::PARALLEL};
  for (int i = 0; i < 3; ++i) {
    Step* s = new Step();
    s->_number = i;
    s->parallel_type = modes[i];
    StepVars* v = new StepVars();
    // A trailing slash is dropped from the directory in the record, except when the slash is the
    // whole path.
    v->ckpt_dir_w() = i == 0 ? "/ckpt/" : "/";
    s->setStepVars(v);
    // No system hold is set here, yet the record is expected to show one: the move-job hold brings
    // it along.
    if (i == 0) s->flags = Step::FLAG_USER_HOLD | Step::FLAG_MOVE_JOB_HOLD;
    job->addStep(s);
  }
  VNQ_JOB* r = Create_VNQ_JOB(job, 1);
  ASSERT_EQ(r->step_count, 3);
  EXPECT_EQ(r->job_type, VNQJ_PVM);
  EXPECT_EQ(r->step[0]->id.from_host, "nodeA.example");
  EXPECT_EQ(r->step[0]->texts().ckpt_dir, "/ckpt");
  EXPECT_EQ(r->step[1]->texts().ckpt_dir, "/");
  int f = r->step[0]->flags;
  EXPECT_TRUE((f & VNQS_USER_HOLD) && (f & VNQS_SYSTEM_HOLD) && (f & VNQS_MOVE_JOB_HOLD));
  EXPECT_TRUE(r->step[0]->machine.empty());
  Free_VNQ_JOB(r);
  job->rel_ref("test");
}

}  // namespace
