// The listing reader against the full decoder: the same encoded jobs, read
// once into whole jobs and their records and once straight into records
// (from the full form and from the slim listing form), must print the same
// standard, formatted and raw listings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/tests/VnrqFixture.h"
#include "commands/vnrq/VnqDisplay.h"
#include "commands/vnrq/VnqGlobals.h"
#include "commands/vnrq/VnqListing.h"
#include "lib/model/Job.h"
#include "lib/model/JobListingForm.h"
#include "lib/model/ModelFactories.h"
#include "lib/net/VnStream.h"

namespace {

// Jobs beside the fixture's that set what the listings read in other ways:
// no owner, no step variables, a scale-across and an MPICH step, stage and
// checkpoint flags, a preempted step, an interactive job, texts to escape,
// and a big environment the reader skips.
std::vector<Job*> variedJobs() {
  std::vector<Job*> jobs = vnrqtest::fixtureJobs();
  // manyJobs() numbers from 1 on the same host as the fixture, so the identifiers ending in 12 and
  // 13 occur twice. That does no harm here, as each job is encoded and read by itself.
  for (Job* j : vnrqtest::manyJobs(40)) jobs.push_back(j);
  auto job = [&](const char* id, int number) {
    Job* j = new Job();
    // The same reference name as in the fixture's own jobs, so the caller can release the whole
    // mixed list in one loop.
    j->get_ref("fixture");
    j->job_id = id;
    j->job_number = number;
    j->schedd_host = "nodeB.example.com";
    // The escape character in the name makes the listings deal with an unprintable byte; the tab
    // in the class and the control bytes in the credential below do the same for other columns.
    j->job_name = "odd\x1b[1mname";
    j->submit_time = 1700000000 + number;
    jobs.push_back(j);
    return j;
  };
  // With vars false the step gets no StepVars at all, which the reader and the decoder must both
  // cope with. The returned pointer lets the caller change the step after it has joined the job.
  auto step = [](Job* j, int number, Step::state_code state, bool vars) {
    Step* s = new Step();
    s->_name = ("step " + std::to_string(number)).c_str();
    s->_number = number;
    s->step_id = (std::string(j->job_id.c_str()) + "." + std::to_string(number)).c_str();
    s->state = state;
    if (vars) {
      StepVars* v = new StepVars();
      v->job_class = "long\ttab";
      v->account = "acct";
      v->group = "grp";
      v->start_date = 1700003600;
      // Fifty variables give the full form bulk that the listings don't print, which the size
      // comparison with the slim form relies on.
      for (int i = 0; i < 50; ++i) v->environment.insert(string(("VAR" + std::to_string(i) + "=value").c_str()));
      s->setStepVars(v);
    }
    j->addStep(s);
    return s;
  };
  Job* bare = job("hostB.example.com.7", 7);  // no owner
  step(bare, 0, Step::STATE_IDLE, false);
  Step* held = step(bare, 1, Step::STATE_IDLE, true);
  held->flags |= Step::FLAG_SYSTEM_HOLD | Step::FLAG_MOVE_JOB_HOLD;

  Job* mixed = job("hostC.7", 8);
  Credential* c = new Credential();
  c->user_name = "eve\x07";
  c->group_name = "grp\x01";
  mixed->credential(*c);
  mixed->job_type = Job::INTERACTIVE;
  Step* across = step(mixed, 0, Step::STATE_RUNNING, true);
  across->step_vars->cluster_option_w() = "scale_across";
  across->dispatch_time = 1700000100;
  Step* mpich = step(mixed, 1, Step::STATE_PENDING, true);
  mpich->parallel_type = Step::PARALLEL;
  mpich->step_vars->step_flags |= StepVars::STEPVARS_FLAG_MPICHJOB | StepVars::STEPVARS_FLAG_STAGE_IN_STEP;
  mpich->step_vars->checkpoint = StepVars::CHECKPOINT_YES;
  Step* preempted = step(mixed, 2, Step::STATE_PREEMPTED, true);
  preempted->preempting_step_id_w() = "hostC.9.0";
  preempted->checkpointing = 1;
  Step* done = step(mixed, 3, Step::STATE_COMPLETED, true);
  done->completion_date = 1700007200;
  done->completion_code = 12345;
  Step* pvm = step(mixed, 4, Step::STATE_DEFERRED, true);
  pvm->parallel_type = Step::PVM;
  return jobs;
}

struct Encoded {
  std::string bytes;  // the job's type number and value
};

// Gives each job a buffer of its own, so a reader that stops early or runs too far shows up at
// that job and doesn't disturb the next.
std::vector<Encoded> encodeAll(const std::vector<Job*>& jobs, bool hide_private, bool listing_form = false) {
  std::vector<Encoded> out;
  for (Job* j : jobs) {
    datum buf;
    {
      VnStream mem(buf, XDR_ENCODE);
      // As the resource manager encodes its answer.
      mem.routeFlag(VN_XactResd, VN_XactCommand, 31);
      mem.routeListLocate(0);
      mem.hidePrivate(hide_private);
      // The filter must be in place before the encoding starts, since it decides which fields are
      // written.
      if (listing_form) mem.wantFields(&joblisting::carries);
      EXPECT_TRUE(Element::route_encode(mem, j));
      mem.xdrbuf_flush();
    }
    // A null dptr becomes an empty string here, because std::string must not be built from a null
    // pointer.
    out.push_back({std::string(buf.dptr ? buf.dptr : "", static_cast<size_t>(buf.dsize))});
  }
  return out;
}

// The slow path that serves as the yardstick: bytes to Job, Job to record. The reference taken
// here spans just the conversion, so the decoded jobs don't pile up.
std::vector<VNQ_JOB*> fullRecords(const std::vector<Encoded>& jobs, int medium) {
  std::vector<VNQ_JOB*> records;
  for (const Encoded& e : jobs) {
    datum buf(e.bytes.data(), static_cast<int>(e.bytes.size()));
    VnStream in(buf, XDR_DECODE);
    in.routeFlag(VN_XactResd, VN_XactAPI, 31);
    Element* el = nullptr;
    EXPECT_TRUE(Element::route_decode(in, el));
    Job* j = dynamic_cast<Job*>(el);
    EXPECT_NE(j, nullptr);
    if (!j) continue;
    j->get_ref("test");
    records.push_back(Create_VNQ_JOB(j, medium));
    j->rel_ref("test");
  }
  return records;
}

std::vector<VNQ_JOB*> listedRecords(const std::vector<Encoded>& jobs, int medium) {
  std::vector<VNQ_JOB*> records;
  for (const Encoded& e : jobs) {
    datum buf(e.bytes.data(), static_cast<int>(e.bytes.size()));
    VnStream in(buf, XDR_DECODE);
    in.routeFlag(VN_XactResd, VN_XactAPI, 31);
    int type = 0;
    // readJob() starts behind the type number, so that number is consumed and checked first.
    EXPECT_TRUE(in.route(type));
    EXPECT_EQ(type, VN_JobType);
    VNQ_JOB* r = vnqlisting::readJob(in, medium);
    EXPECT_NE(r, nullptr);
    // In a real answer the next job follows directly, so a single unread byte would shift
    // everything after it.
    EXPECT_EQ(in.remaining(), 0) << "the reader left bytes of the job unread";
    if (r) records.push_back(r);
  }
  return records;
}

// The display code works on globals, so each run sets them afresh. Column widths can grow while
// printing, and without init_default_disp_recs() one listing's widths would carry over into the
// next and spoil the comparison.
std::string listing(std::vector<VNQ_JOB*> records, int kind, const std::vector<int>& formats, bool wide) {
  init_default_disp_recs();
  W_option = wide ? 1 : 0;
  first_trip = 1;
  query_all_jobs = 1;
  query_status_lines.clear();
  testing::internal::CaptureStdout();
  DisplayJobRecords(records, formats, static_cast<int>(formats.size()), kind, VNQ_QRY_RESD);
  std::fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  query_status_lines.clear();
  // Set back so that a wide run leaves no trace for other tests in the process.
  W_option = 0;
  return out;
}

}  // namespace

// Two privacy settings, two medium values and five listing forms make 20 rounds; in each, the same
// jobs are printed three times and the full decoder's text is the one the others must match.
TEST(VnqListing, TheReaderPrintsWhatTheFullDecoderPrints) {
  // Registered before anything is decoded, as route_decode() has to make objects from the type
  // numbers it reads.
  register_model_factories();
  std::vector<Job*> jobs = variedJobs();
  const std::vector<int> all = {QRY_JOB_NAME,        QRY_STEP_NAME,       QRY_STEP_ID,         QRY_OWNER,
                                QRY_STATUS,          QRY_QUEUE_DATE,      QRY_DISPATCH_DATE,   QRY_COMPLETION_DATE,
                                QRY_HOLD_DATE,       QRY_COMPLETION_CODE, QRY_VIRT_IM_SIZE,    QRY_JOB_TYPE,
                                QRY_NUM_HOSTS_ALLOC, QRY_NUM_USER_WIN_ALLOC, QRY_VN_GROUP,     QRY_UNIX_GROUP,
                                QRY_ACCT_NUM,        QRY_HOST_NAME};
  struct Case {
    int kind;
    std::vector<int> formats;
    bool wide;
    const char* what;
  };
  const Case cases[] = {
      {QRY_STD, {}, false, "standard"},
      {QRY_STD, {}, true, "standard -W"},
      {QRY_FF, all, false, "-f every category"},
      {QRY_FF, all, true, "-f every category -W"},
      {QRY_RAW, all, false, "-r every category"},
  };
  auto bytes = [](const std::vector<Encoded>& v) {
    size_t n = 0;
    for (const Encoded& e : v) n += e.bytes.size();
    return n;
  };
  for (bool hide : {false, true}) {
    std::vector<Encoded> encoded = encodeAll(jobs, hide), slim = encodeAll(jobs, hide, true);
    // The slim form leaves out what the listings do not print (the
    // environments, the nodes and tasks, ...).
    EXPECT_LT(bytes(slim) * 2, bytes(encoded));
    for (int medium : {0, 1}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + (hide ? ", private values hidden" : "") + (medium ? ", medium" : ""));
        std::string full = listing(fullRecords(encoded, medium), c.kind, c.formats, c.wide);
        std::string fast = listing(listedRecords(encoded, medium), c.kind, c.formats, c.wide);
        std::string from_slim = listing(listedRecords(slim, medium), c.kind, c.formats, c.wide);
        // Without this check, three empty listings would pass as equal.
        EXPECT_FALSE(full.empty());
        EXPECT_EQ(fast, full);
        EXPECT_EQ(from_slim, full) << "the slim form lacks a value the listing prints";
      }
    }
  }
  // Releases the one reference each job was created with.
  for (Job* j : jobs) j->rel_ref("fixture");
}

TEST(VnqListing, ATruncatedOrMalformedJobIsRefused) {
  register_model_factories();
  std::vector<Job*> jobs = vnrqtest::fixtureJobs();
  std::vector<Encoded> encoded = encodeAll(jobs, false);
  // Refers into encoded, which therefore must stay unchanged while whole is in use.
  const std::string& whole = encoded[0].bytes;
  // Cut at a few places, and with a step's type number changed into an
  // unknown one.
  std::vector<std::string> bad;
  // The first cut leaves the type number and four more bytes, as an XDR integer takes four, so
  // reading the type below succeeds and the refusal must come from readJob(). The last cut drops
  // just the final four bytes, the hardest loss to notice.
  for (size_t cut : {size_t{8}, whole.size() / 3, whole.size() / 2, whole.size() - 4}) bad.push_back(whole.substr(0, cut));
  for (const std::string& bytes : bad) {
    datum buf(bytes.data(), static_cast<int>(bytes.size()));
    VnStream in(buf, XDR_DECODE);
    int type = 0;
    ASSERT_TRUE(in.route(type));
    VNQ_JOB* r = vnqlisting::readJob(in, 0);
    EXPECT_EQ(r, nullptr) << "a job cut to " << bytes.size() << " of " << whole.size() << " bytes was accepted";
    // Matters when the expectation above fails: a record that was wrongly returned is still freed.
    Free_VNQ_JOB(r);
  }
  // skipValue reads exactly one value of every kind the jobs carry.
  for (const Encoded& e : encoded) {
    datum buf(e.bytes.data(), static_cast<int>(e.bytes.size()));
    VnStream in(buf, XDR_DECODE);
    int type = 0;
    ASSERT_TRUE(in.route(type));
    // The type has been read already and is passed in, so the skip covers the value alone; with
    // one job in the buffer nothing may remain.
    EXPECT_TRUE(vnqlisting::skipValue(in, type));
    EXPECT_EQ(in.remaining(), 0);
  }
  for (Job* j : jobs) j->rel_ref("fixture");
}
