// The listed form of a job writes the bytes the whole job writes in the
// listing form of a jobs answer, whatever the job holds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/model/Elements.h"
#include "lib/model/JobListingForm.h"
#include "lib/model/QueryParms.h"
#include "lib/process/QueryAnswers.h"
#include "lib/model/tests/ModelSample.h"
#include "lib/trans/AllCommands.h"
#include "resmgr/ListedJob.h"
#include "resmgr/tests/JobFixtures.h"

using resmgr::ListedJob;

namespace {

// The routing word of a jobs answer to a user's command.
constexpr unsigned kAnswerWord = 0xC1000000u | static_cast<unsigned>(QueryJobsCmd);

// `e` as a jobs answer's stream writes it: the answer's routing word, the
// machines made rather than located, private values hidden or not, and the
// listing form asked for or not.
std::string encoded(Element* e, bool hide_private, bool listing_form) {
  datum buf;
  VnStream mem(buf, XDR_ENCODE);
  mem.routeFlag(kAnswerWord);
  mem.routeListLocate(0);
  mem.hidePrivate(hide_private);
  if (listing_form) mem.wantFields(&joblisting::carries);
  EXPECT_TRUE(Element::route_encode(mem, e));
  std::string_view w = mem.written();
  return std::string(w);
}

// Equal bytes, or where they part.
testing::AssertionResult sameBytes(const std::string& got, const std::string& want) {
  if (got == want) return testing::AssertionSuccess();
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  return testing::AssertionFailure() << got.size() << " bytes where " << want.size() << " belong; they part at byte "
                                     << at;
}

// Every value the listing form carries, away from its default.
Job* everyListedValueSet() {
  Job* j = model_sample::job();
  j->job_type = Job::INTERACTIVE;
  j->api_port = 9613;
  j->scheduler_id = "sched-7";
  for (int i = 0; i < j->steps.size(); ++i) {
    Step* s = j->steps[i];
    s->flags |= 0x40;
    s->dispatch_count = 3 + i;
    s->start_time = 1766300060 + i;
    s->completion_date = 1766300900 + i;
    s->completion_code = 256 + i;
    s->eligible_time = 1766300010 + i;
    s->fanout = 2;
    s->checkpointing = 1;
    s->preempting_step_id_w() = "sub01.example.com.41.0";
    s->preemptable = 0;
    StepVars* v = s->step_vars;
    v->checkpoint = StepVars::CHECKPOINT_INTERVAL;
    v->cluster_option_w() = "local";
    v->step_flags = 0x5;
    v->account = "acct-9";
    v->group = "physics";
    v->start_date = 1766400000;
  }
  return j;
}

// A job without an owner's credential whose step has no variables.
Job* bareJob() {
  Job* j = rmtest::makeJob("bare.1", "nobody", {{"bare.1.0"}, {"bare.1.1", Step::STATE_RUNNING}});
  j->credential_->rel_ref("test");
  j->credential_ = nullptr;
  j->steps[1]->setStepVars(nullptr);
  return j;
}

}  // namespace

TEST(ListedJob, WritesTheListingFormsBytesOfTheWholeJob) {
  struct Case {
    const char* name;
    Job* (*make)();
  } cases[] = {
      {"three steps on two machines", [] { return model_sample::job(); }},
      {"every listed value set", everyListedValueSet},
      {"no credential, a step without variables", bareJob},
      {"a job as the job-queue daemon sends it",
       [] { return rmtest::makeJob("h.5", "alice", {{"h.5.0", Step::STATE_IDLE, "large", 4}}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Job* j = c.make();
    ListedJob* l = ListedJob::of(*j);
    // Its values shared with another job's equal ones, likewise.
    resmgr::ListedShares shares;
    Job* other = c.make();
    ListedJob* first = ListedJob::of(*other, &shares);
    ListedJob* shared = ListedJob::of(*j, &shares);
    for (bool hidden : {false, true}) {
      const std::string whole = encoded(j, hidden, true);
      // The listed job writes the same, on a stream set to the listing form
      // or not.
      EXPECT_TRUE(sameBytes(encoded(l, hidden, true), whole)) << "hidden " << hidden;
      EXPECT_TRUE(sameBytes(encoded(l, hidden, false), whole)) << "hidden " << hidden;
      EXPECT_TRUE(sameBytes(encoded(shared, hidden, false), whole)) << "shared, hidden " << hidden;
    }
    first->rel_ref("ListedJob::of");
    shared->rel_ref("ListedJob::of");
    other->rel_ref(other->job_number == 42 ? "sample" : "makeJob");
    // What the listing reader decodes from it is the job's listing form.
    std::string bytes = encoded(l, true, false);
    datum buf(bytes.data(), static_cast<int>(bytes.size()));
    VnStream in(buf, XDR_DECODE);
    in.routeFlag(kAnswerWord);
    Element* e = nullptr;
    ASSERT_TRUE(Element::route_decode(in, e));
    auto* back = dynamic_cast<Job*>(e);
    ASSERT_NE(back, nullptr);
    back->get_ref("test");
    EXPECT_STREQ(back->job_id.c_str(), j->job_id.c_str());
    ASSERT_EQ(back->steps.size(), j->steps.size());
    EXPECT_TRUE(sameBytes(encoded(back, true, true), encoded(j, true, true)));
    back->rel_ref("test");
    // The steps keep their ids for the selections.
    ASSERT_EQ(l->steps.size(), j->steps.size());
    for (int i = 0; i < j->steps.size(); ++i) EXPECT_STREQ(l->steps[i]->step_id.c_str(), j->steps[i]->step_id.c_str());
    l->rel_ref("ListedJob::of");
    j->rel_ref(j->job_number == 42 ? "sample" : "makeJob");
  }
}

// A value added to the listing form that the listed job does not hold
// would be read as its default: every value the form carries of a job, its
// credential, its steps and their variables is one of the listed job's.
TEST(ListedJob, HoldsEveryValueTheListingFormCarries) {
  auto each = [](int origin, auto has_whole, auto has_listed, const char* what) {
    for (int spec = origin; spec < origin + 1000; ++spec)
      if (has_whole(spec) && joblisting::carries(spec)) {
        EXPECT_TRUE(has_listed(spec)) << what << " " << specification_name(spec);
      }
  };
  each(VN_VarJobORIGIN, [](int s) { return Job::Fields::has(s); },
       [](int s) { return ListedJob::Fields::has(s); }, "job");
  each(VN_VarCredentialORIGIN, [](int s) { return Credential::Fields::has(s); },
       [](int s) { return resmgr::ListedCredential::Fields::has(s); }, "credential");
  each(VN_VarStepORIGIN, [](int s) { return Step::Fields::has(s) || JobStep::Fields::has(s); },
       [](int s) { return resmgr::ListedStep::Fields::has(s); }, "step");
  each(VN_VarStepVarsORIGIN, [](int s) { return StepVars::Fields::has(s); },
       [](int s) { return resmgr::ListedStepVars::Fields::has(s); }, "step variables");
}

// The listed jobs of one owner and class hold one credential and one set of
// step variables; another owner's, class's or account's are their own.
TEST(ListedJob, EqualCredentialsAndStepVariablesAreShared) {
  resmgr::ListedShares shares;
  auto listed = [&](const char* id, const char* owner, const char* cls) {
    Job* j = rmtest::makeJob(id, owner, {{std::string(id) + ".0", Step::STATE_IDLE, cls}});
    ListedJob* l = ListedJob::of(*j, &shares);
    j->rel_ref("makeJob");
    return l;
  };
  ListedJob* a = listed("h.1", "alice", "small");
  ListedJob* b = listed("h.2", "alice", "small");
  ListedJob* c = listed("h.3", "bob", "large");
  EXPECT_EQ(a->credential, b->credential);
  EXPECT_EQ(a->steps[0]->step_vars, b->steps[0]->step_vars);
  EXPECT_NE(a->credential, c->credential);
  EXPECT_NE(a->steps[0]->step_vars, c->steps[0]->step_vars);
  EXPECT_STREQ(c->credential->user_name.c_str(), "bob");
  EXPECT_STREQ(c->steps[0]->step_vars->job_class.c_str(), "large");
  EXPECT_EQ(shares.credentials.size(), 2u);
  EXPECT_EQ(shares.step_vars.size(), 2u);
  for (ListedJob* l : {a, b, c}) l->rel_ref("ListedJob::of");
}

namespace {

// Three jobs of two owners on two job-queue daemons: classes, a group, a
// held step, a job without an owner and a step without variables.
std::vector<Job*> selectionJobs() {
  Job* a = rmtest::makeJob("sa.1", "alice",
                           {{"sa.1.0"}, {"sa.1.1", Step::STATE_IDLE, "large", Step::FLAG_USER_HOLD}}, "sa");
  Job* b = rmtest::makeJob("sb.2", "bob", {{"sb.2.0", Step::STATE_RUNNING, "large"}, {"sb.2.1"}}, "sb");
  b->steps[0]->step_vars->group = "physics";
  return {a, b, bareJob()};
}

}  // namespace

TEST(ListedJob, SelectionsAndSummariesReadWhatTheWholeJobGives) {
  std::vector<Job*> jobs = selectionJobs();
  std::vector<ListedJob*> listed;
  for (Job* j : jobs) listed.push_back(ListedJob::of(*j));
  struct Case {
    const char* name;
    int flags;
    Vector<string> QueryParms::*list;
    std::vector<std::string> values;
    std::string selected;  // the step ids selected, in job order
  } cases[] = {
      {"nothing asked: every step", 0, nullptr, {}, "sa.1.0 sa.1.1 sb.2.0 sb.2.1 bare.1.0 bare.1.1"},
      {"by owner", QueryParms::QUERY_USER, &QueryParms::user_list, {"bob", "carol"}, "sb.2.0 sb.2.1"},
      {"by job-queue daemon", QueryParms::QUERY_HOST, &QueryParms::host_list, {"sa"}, "sa.1.0 sa.1.1"},
      {"by class", QueryParms::QUERY_CLASS, &QueryParms::class_list, {"large"}, "sa.1.1 sb.2.0"},
      {"by group", QueryParms::QUERY_GROUP, &QueryParms::group_list, {"physics"}, "sb.2.0"},
      {"by job id", QueryParms::QUERY_JOBID, &QueryParms::job_list, {"sb.2"}, "sb.2.0 sb.2.1"},
      {"by step id", QueryParms::QUERY_STEPID, &QueryParms::step_list, {"sa.1.1", "bare.1.1"}, "sa.1.1 bare.1.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueryParms p;
    p.get_ref("test");
    p.query_flags = c.flags;
    for (const std::string& v : c.values) (p.*c.list).insert(string(v.c_str()));
    const queryanswer::StepSelection sel = queryanswer::StepSelection::of(p);
    std::string whole, slim;
    for (size_t j = 0; j < jobs.size(); ++j)
      for (int i = 0; i < jobs[j]->steps.size(); ++i) {
        if (sel.selects(jobs[j]->steps[i])) whole += std::string(whole.empty() ? "" : " ") + jobs[j]->steps[i]->id().c_str();
        const resmgr::ListedStep* ls = listed[j]->steps[i];
        if (sel.selects(resmgr::factsOf(*listed[j], *ls))) slim += std::string(slim.empty() ? "" : " ") + ls->step_id.c_str();
      }
    EXPECT_EQ(whole, c.selected);
    EXPECT_EQ(slim, c.selected);
  }
  // The summaries in total, per owner, class and group: the same objects.
  struct Summary {
    int flags;
    size_t count;
  } summaries[] = {{QueryParms::QUERY_ALL, 1},
                   {QueryParms::QUERY_USER, 3},
                   {QueryParms::QUERY_CLASS, 3},
                   {QueryParms::QUERY_GROUP, 2}};
  for (const Summary& w : summaries) {
    SCOPED_TRACE(w.flags);
    queryanswer::JobSummaries from_whole(w.flags), from_listed(w.flags);
    for (size_t j = 0; j < jobs.size(); ++j)
      for (int i = 0; i < jobs[j]->steps.size(); ++i) {
        from_whole.count(jobs[j]->steps[i], jobs[j]->steps[i]->state);
        const resmgr::ListedStep* ls = listed[j]->steps[i];
        from_listed.count(resmgr::factsOf(*listed[j], *ls), ls->state);
      }
    EXPECT_EQ(from_whole.size(), w.count);
    EXPECT_EQ(from_listed.size(), w.count);
    auto bytes = [](queryanswer::JobSummaries& s) {
      datum buf;
      VnStream mem(buf, XDR_ENCODE);
      EXPECT_TRUE(s.route(mem, "test"));
      return std::string(mem.written());
    };
    EXPECT_TRUE(sameBytes(bytes(from_listed), bytes(from_whole)));
  }
  for (ListedJob* l : listed) l->rel_ref("ListedJob::of");
  for (Job* j : jobs) j->rel_ref("makeJob");
}
