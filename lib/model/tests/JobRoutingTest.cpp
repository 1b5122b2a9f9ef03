// Jobs, steps, statuses and machines through the streams: in memory, against
// the byte-exact sample, and between two processes over loopback TCP.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <vector>
#include <thread>

#include <gtest/gtest.h>

#include "lib/model/tests/Fixture.h"
#include "lib/model/tests/ForkedSender.h"
#include "lib/model/tests/ModelSample.h"

namespace {

// Encodes model objects through a VnStream, decodes the bytes into new or existing objects, and
// compares the two sides field by field. In-memory tests go through encodeBytes and decodeBytes,
// and job tests share expectSameJob. The two-process test forks sendOverTcp as the sender and
// decodes in the parent, in the same order as the objects were sent. Both directions must use the
// same route flag, since it influences which values travel. Decoded objects are either held with
// get_ref and dropped with rel_ref, or passed to Element::discard when no reference was taken.
const char* kFixtures = "lib/model/tests/fixtures";

// A failed encode is recorded as a test failure but does not stop here, so the caller still
// receives whatever bytes were produced.
std::string encodeBytes(Element* e, unsigned route = 0x23000007u) {
  datum buf;
  VnStream out(buf, XDR_ENCODE);
  out.routeFlag(route);
  EXPECT_TRUE(routeElement(out, e));
  // The flush has to come before buf is read, or the copy returned below could miss bytes the
  // stream still holds.
  out.xdrbuf_flush();
  return fixture::bytes(buf);
}

// Starts from a null pointer, so routeElement has to create the object itself, and answers null
// when decoding fails. The caller takes over the result and must reference or discard it.
Element* decodeBytes(const std::string& bytes, unsigned route = 0x23000007u) {
  datum buf(bytes.data(), static_cast<int>(bytes.size()));
  VnStream in(buf, XDR_DECODE);
  in.routeFlag(route);
  Element* e = nullptr;
  if (!routeElement(in, e)) return nullptr;
  return e;
}

// Works only for jobs shaped like model_sample::job(): three steps, two machines per step, user
// alice. An ASSERT that fails in here leaves this function but not the calling test, which carries
// on with its next line.
void expectSameJob(Job& a, Job& b) {
  // The lambda that dumps both jobs runs only when the comparison fails, because gtest evaluates
  // the streamed message on the failure path alone.
  ASSERT_TRUE(a.fieldsEqual(b)) << [&] {
    string da, db;
    a.dumpFields(da);
    b.dumpFields(db);
    return std::string("sent: ") + da.c_str() + "\nreceived: " + db.c_str();
  }();
  ASSERT_EQ(b.steps.size(), 3);
  for (int i = 0; i < 3; ++i) {
    Step* s = b.steps[i];
    ASSERT_NE(s, nullptr);
    // A step must point back to the decoded job that holds it, not to the job that was sent.
    EXPECT_EQ(s->job(), &b);
    EXPECT_STREQ(s->step_id.c_str(), a.steps[i]->step_id.c_str());
    ASSERT_NE(s->step_vars, nullptr);
    ASSERT_EQ(s->machine_status.size(), 2);
    UiLink<VnMachine>* c = nullptr;
    VnMachine* first = s->getFirstMachine(c);
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first->name.c_str(), "node01.example.com");
    // This compares pointers, not names: the step must share the table's machine object rather
    // than own a copy. The lookup uses the short name although the machine is called
    // node01.example.com.
    EXPECT_EQ(first, Machine::get_machine("node01"));  // located in the table
    for (const char* host : {"node01", "node02"}) {
      Status* got = s->findStatus(string(host));
      Status* sent = a.steps[i]->findStatus(string(host));
      // Both pointers are checked before the next line dereferences them; the host name in the
      // message tells which lookup failed.
      ASSERT_TRUE(got && sent) << host;
      EXPECT_TRUE(sent->fieldsEqual(*got)) << host;
    }
    // Comparing the two sides would also pass if both held the same wrong state, so one value is
    // pinned to a constant.
    EXPECT_EQ(s->findStatus(string("node02"))->state, Status::STATE_READY);
    EXPECT_EQ(s->nodes[0]->tasks[0]->task_instances.size(), 2);
  }
  ASSERT_NE(b.credential(), nullptr);
  EXPECT_STREQ(b.credential()->user_name.c_str(), "alice");
}

TEST(JobRouting, JobOfThreeStepsRoundTripsInMemory) {
  Job* a = model_sample::job();
  std::string bytes = encodeBytes(a);
  Element* e = decodeBytes(bytes);
  auto* b = dynamic_cast<Job*>(e);
  ASSERT_NE(b, nullptr);
  // The reference keeps the decoded job alive through both comparisons and the second decode,
  // until rel_ref with the same label.
  b->get_ref("test");
  expectSameJob(*a, *b);
  // Decoding into an existing job replaces its steps and keeps no leftovers.
  datum buf(bytes.data(), static_cast<int>(bytes.size()));
  VnStream in(buf, XDR_DECODE);
  // A non-null pointer makes routeElement fill the job it points to. If the old steps stayed, the
  // job would end with 6 instead of 3 and the size check in expectSameJob would fail.
  Element* into = b;
  ASSERT_TRUE(routeElement(in, into));
  expectSameJob(*a, *b);
  b->rel_ref("test");
  a->rel_ref("sample");
}

// A stream that wants only some values: each filter takes effect on its own
// stream, whichever other filter this thread encoded with before.
bool jobIdOnly(int spec) { return spec / 1000 != VN_VarJobORIGIN / 1000 || spec == VN_VarJobId; }
// Integer division by 1000 puts each spec in a block. Specs outside the job's block pass, so other
// objects are unaffected; inside it only the name passes. The steps tag, 0x55fb or 22011, falls in
// block 22 and is dropped, which is why the test below expects no steps.
bool jobNameOnly(int spec) { return spec / 1000 != VN_VarJobORIGIN / 1000 || spec == VN_VarJobName; }

TEST(JobRouting, AFieldFilterLeavesOutWhatItDoesNotWantWhicheverFilterCameBefore) {
  Job* a = model_sample::job();
  // The name must differ from what a freshly decoded job holds, or the check that a filtered name
  // is absent could not succeed.
  a->job_name = "sample-name";
  // Each call builds a new stream, so a result that changes with the previous call could only come
  // from state kept outside the stream.
  auto encodeWith = [&](VnStream::FieldsWanted wanted) {
    datum buf;
    VnStream out(buf, XDR_ENCODE);
    out.routeFlag(0x23000007u);
    out.wantFields(wanted);
    EXPECT_TRUE(routeElement(out, a));
    out.xdrbuf_flush();
    return fixture::bytes(buf);
  };
  const std::string full = encodeBytes(a);
  // The id filter comes before and after the name filter, so a choice remembered from the previous
  // encoding would show up. The last entry is null, meaning no filter; the cast gives it the same
  // type as the others, which a braced list in a range-for needs.
  for (VnStream::FieldsWanted wanted : {&jobIdOnly, &jobNameOnly, &jobIdOnly, static_cast<VnStream::FieldsWanted>(nullptr)}) {
    Element* e = decodeBytes(encodeWith(wanted));
    auto* b = dynamic_cast<Job*>(e);
    ASSERT_NE(b, nullptr);
    b->get_ref("test");
    // A null filter makes both flags true, jobIdOnly gives true and false, and jobNameOnly gives
    // false and true.
    const bool id = wanted != &jobNameOnly, name = wanted != &jobIdOnly;
    // The equality itself is compared with the flag, so an unwanted value that arrives anyway
    // fails the test just as a missing wanted one does.
    EXPECT_EQ(b->job_id == a->job_id, id);
    EXPECT_EQ(b->job_name == a->job_name, name);
    EXPECT_EQ(b->steps.size(), wanted ? 0 : a->steps.size());
    if (!wanted) {
      // With no filter, encoding the decoded job again must reproduce the full bytes, so nothing
      // was lost or reordered on the way.
      EXPECT_EQ(encodeBytes(b), full);
    }
    b->rel_ref("test");
  }
  a->rel_ref("sample");
}

TEST(JobRouting, JobOfThreeStepsMatchesTheSample) {
  Job* a = model_sample::job();
  std::string actual = encodeBytes(a);
  // In writing mode the file is replaced first and then read back, so the comparison below is
  // against the bytes just recorded. A missing file loads as empty and fails that comparison.
  std::string sample = fixture::expect(kFixtures, "job_three_steps", actual,
                                       "Job of three steps on two machines (model_sample::job())");
  // Comparing the hex text rather than raw bytes keeps a mismatch readable, with 32 bytes to a
  // line.
  EXPECT_EQ(fixture::to_hex(actual), fixture::to_hex(sample));
  // Every build decodes the sample into the same job.
  Element* e = decodeBytes(sample);
  auto* b = dynamic_cast<Job*>(e);
  ASSERT_NE(b, nullptr);
  b->get_ref("test");
  expectSameJob(*a, *b);
  b->rel_ref("test");
  a->rel_ref("sample");
}

// The step's resource-set requirement, its block and shape, its network
// count, the stage-in values of its variables and its umask travel with the job.
TEST(JobRouting, BlockShapeResourceSetAndStageInTravelWithTheStep) {
  Job* a = model_sample::job();
  // Only the first step is changed; the second stays as the sample built it, and the checks near
  // the end use it to show that values do not spill into a neighbouring step.
  Step* s = a->steps[0];
  s->network_usage_count = 2;
  s->migrating = 1;
  s->rset_req.rset_type = RSetReq::RSET_MCM_AFFINITY;
  s->rset_req.mem_affinity = RSetReq::MCM_MEM_REQ;
  s->rset_req.parallel_threads = 4;
  // The accessors ending in _w give a reference to write through, while the plain names used after
  // decoding only read.
  s->kq_block_id_w() = "B01";
  s->kq_shape_w().node_count = 1024;
  for (int v : {1, 1, 1, 2}) s->kq_shape_w().midplane_size.insert(v);
  // The order of insertion is the dimension index: index 2 is KQZ_EITHER, and in the sizes above
  // index 3 is 2. Index 7 lies past the four entries, and the getter is expected to answer
  // KQZ_TORUS for it.
  for (int v : {KQZ_TORUS, KQZ_MESH, KQZ_EITHER, KQZ_TORUS}) s->kq_shape_w().connectivity.insert(v);
  s->kq_midplanes_w().insert(string("R00-M0"));
  s->kq_io_links_w().insert(string("L1"));
  s->step_vars->dstg_dependency_w() = "in.0";
  s->step_vars->dstg_in_exit_status_w() = 3 << 8;
  s->umask_w() = "----W-RWX";
  Element* e = decodeBytes(encodeBytes(a));
  auto* b = dynamic_cast<Job*>(e);
  ASSERT_NE(b, nullptr);
  b->get_ref("test");
  expectSameJob(*a, *b);
  Step* t = b->steps[0];
  EXPECT_EQ(t->network_usage_count, 2);
  EXPECT_EQ(t->migrating, 1);
  EXPECT_TRUE(t->rset_req.needsMemAffinity());
  EXPECT_EQ(t->rset_req.parallel_threads, 4);
  EXPECT_STREQ(t->kq_block_id().c_str(), "B01");
  EXPECT_TRUE(t->kq_shape().isLarge());
  EXPECT_EQ(t->kq_shape().getMidplaneSize(3), 2);
  EXPECT_EQ(t->kq_shape().getConnectivity(2), KQZ_EITHER);
  EXPECT_EQ(t->kq_shape().getConnectivity(7), KQZ_TORUS);  // no such dimension
  ASSERT_EQ(t->kq_midplanes().size(), 1);
  EXPECT_STREQ(t->kq_io_links()[0].c_str(), "L1");
  EXPECT_STREQ(t->step_vars->dstg_dependency().c_str(), "in.0");
  EXPECT_EQ(t->step_vars->dstg_in_exit_status(), 3 << 8);
  EXPECT_FALSE(b->steps[1]->rset_req.needsAffinity());
  EXPECT_STREQ(t->umask().c_str(), "----W-RWX");
  EXPECT_TRUE(b->steps[1]->umask().empty());
  b->rel_ref("test");
  a->rel_ref("sample");
}

// A task instance's CPUs and the step's node usage travel once they are
// set; a step without them keeps the bytes it had before they existed.
TEST(JobRouting, TaskCpusAndNodeUsageTravelOnlyWhenSet) {
  Job* a = model_sample::job();
  // Taken before any change to the step, as the baseline for the size comparison below.
  const std::string before = encodeBytes(a);
  Step* s = a->steps[0];
  s->node_usage = Step::NOT_SHARED;
  // The ids are given as 5, 1 and expected back as 1, 5, so the order of the call is not
  // preserved. The second task instance is left without CPUs and must decode with none.
  s->nodes[0]->tasks[0]->task_instances[0]->setProcIds({5, 1});
  const std::string bytes = encodeBytes(a);
  EXPECT_GT(bytes.size(), before.size());
  Element* e = decodeBytes(bytes);
  auto* b = dynamic_cast<Job*>(e);
  ASSERT_NE(b, nullptr);
  b->get_ref("test");
  Step* t = b->steps[0];
  EXPECT_TRUE(t->notShared());
  EXPECT_EQ(t->nodes[0]->tasks[0]->task_instances[0]->getProcIds(), (std::vector<int>{1, 5}));
  EXPECT_EQ(t->nodes[0]->tasks[0]->task_instances[1]->cpu_usage.size(), 0);
  EXPECT_EQ(b->steps[1]->node_usage, Step::SHARED);
  b->rel_ref("test");
  a->rel_ref("sample");
}

TEST(JobRouting, EnergyFieldsTravelOnlyWhenSetAndOutOfRangeOnesRefuseTheJob) {
  Job* a = model_sample::job();
  const std::string before = encodeBytes(a);
  Step* s = a->steps[0];
  // These values all lie within the accepted ranges; the later cases spoil one at a time and then
  // restore it.
  s->energy_flag = Step::FLAG_ENERGY_ON;
  s->energy_tag_w() = "ann.fast";
  s->power_saving_req_w() = 10;
  s->cpu_frequency_w() = 2000000;
  s->est_power_w() = 95.5;
  s->est_time_w() = 120;
  s->avg_power_w() = 88.25;
  s->gips_w() = 1.5;
  s->cpi_w() = 0.75;
  s->energy_consumed_w() = 6e7;
  const std::string bytes = encodeBytes(a);
  EXPECT_GT(bytes.size(), before.size());
  auto* b = dynamic_cast<Job*>(decodeBytes(bytes));
  ASSERT_NE(b, nullptr);
  b->get_ref("test");
  Step* t = b->steps[0];
  EXPECT_EQ(std::string(t->energy_tag().c_str()), "ann.fast");
  EXPECT_EQ(t->power_saving_req(), 10);
  EXPECT_EQ(t->cpu_frequency(), 2000000);
  EXPECT_DOUBLE_EQ(t->est_power(), 95.5);
  EXPECT_EQ(t->est_time(), 120);
  EXPECT_DOUBLE_EQ(t->avg_power(), 88.25);
  EXPECT_DOUBLE_EQ(t->gips(), 1.5);
  EXPECT_DOUBLE_EQ(t->cpi(), 0.75);
  EXPECT_DOUBLE_EQ(t->energy_consumed(), 6e7);
  // The second step had no frequency set, so it must read as 0 after decoding.
  EXPECT_EQ(b->steps[1]->cpu_frequency(), 0);
  b->rel_ref("test");

  // Values a step cannot carry refuse the whole job.
  struct Bad {
    const char* what;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*set)(Step&);
  };
  const Bad bad[] = {
      {"saving above 100", [](Step& x) { x.power_saving_req_w() = 101; }},
      {"negative degradation", [](Step& x) { x.max_perf_degra_w() = -1; }},
      {"frequency below -1", [](Step& x) { x.cpu_frequency_w() = -2; }},
      {"frequency above 100 GHz", [](Step& x) { x.cpu_frequency_w() = Step::kMaxCpuFrequency + 1; }},
      {"negative run time", [](Step& x) { x.est_time_w() = -5; }},
      {"NaN power", [](Step& x) { x.avg_power_w() = std::nan(""); }},
      {"infinite gips", [](Step& x) { x.gips_w() = HUGE_VAL; }},
      {"unknown energy flag", [](Step& x) { x.energy_flag = 4; }},
  };
  for (const Bad& c : bad) {
    const int flag = s->energy_flag;
    c.set(*s);
    // encodeBytes expects the encoding to succeed even with the bad value, so the refusal has to
    // come from the decoder.
    Element* e = decodeBytes(encodeBytes(a));
    EXPECT_EQ(e, nullptr) << c.what;
    if (e) Element::discard(e);
    // Back to values in range for the next case.
    s->energy_flag = flag;
    // Every field that a case changes must be reset here, or the next case would be refused
    // because of the previous one. A new case on another field needs its own reset.
    s->power_saving_req_w() = 10;
    s->max_perf_degra_w() = 0;
    s->cpu_frequency_w() = 2000000;
    s->est_time_w() = 120;
    s->avg_power_w() = 88.25;
    s->gips_w() = 1.5;
  }
  // With the values restored the same job must decode again, which shows that the refusals came
  // from the bad values and not from something left behind in the step.
  Element* ok = decodeBytes(encodeBytes(a));
  EXPECT_NE(ok, nullptr);
  if (ok) Element::discard(ok);
  a->rel_ref("sample");
}

TEST(JobRouting, TruncatedOrCorruptJobFailsCleanly) {
  Job* a = model_sample::job();
  std::string bytes = encodeBytes(a);
  a->rel_ref("sample");
  // XDR data comes in units of four bytes, so the first cut leaves a single unit and the last one
  // drops only the final unit. The cuts between them stop inside the job.
  for (size_t cut : {size_t(4), size_t(40), bytes.size() / 3, bytes.size() / 2, bytes.size() - 4}) {
    Element* e = decodeBytes(bytes.substr(0, cut));
    EXPECT_EQ(e, nullptr) << "cut at " << cut;
  }
  // A step count far beyond what the buffer holds is refused.
  std::string bad = bytes;
  // The length 8 is needed because the pattern contains zero bytes; built from the bare literal,
  // the string would end at the first of them and there would be nothing to search for.
  size_t at = bad.find(std::string("\x00\x00\x55\xfb\x00\x00\x00\xfc", 8));  // VN_VarJobSteps, list type
  ASSERT_NE(at, std::string::npos);
  // The count follows the eight matched bytes in big-endian order, so this is its highest byte.
  // The 3 steps become 0x7f000003, or 2130706435, which is still positive as a signed 32-bit
  // number.
  bad[at + 8] = '\x7f';
  EXPECT_EQ(decodeBytes(bad), nullptr);
}

// A job for another cluster carries its multicluster record; what a peer
// sends in one is bounded: a name too long, a list too long or a request
// flag other than 0 and 1 fails the job's decoding.
TEST(JobRouting, AJobsClusterRecordTravelsWithItAndIsCheckedWhenDecoded) {
  // Builds a new record on each call, so a case below can spoil its own copy without affecting the
  // next one.
  auto make = [] {
    auto* info = new ClusterInfo();
    info->scheduling_cluster = "beta";
    info->submitting_cluster = info->sending_cluster = "alpha";
    info->submitting_user = "varnuser1";
    info->jobid_schedd = "gw.alpha";
    info->metric_request = 1;
    info->requested_cluster_list.insert(string("beta"));
    info->requested_cluster_list.insert(string("gamma"));
    info->local_outbound_schedds.insert(string("out.alpha"));
    info->appendScheddHistory(string("gw.alpha"));
    return info;
  };
  Job* a = model_sample::job();
  a->cluster_info = make();
  // The pointer is stored in the field directly, so the reference is taken by hand.
  a->cluster_info->get_ref("test");
  Element* e = decodeBytes(encodeBytes(a));
  auto* b = dynamic_cast<Job*>(e);
  ASSERT_NE(b, nullptr);
  b->get_ref("test");
  expectSameJob(*a, *b);
  ASSERT_NE(b->cluster_info, nullptr);
  EXPECT_STREQ(b->cluster_info->scheduling_cluster.c_str(), "beta");
  ASSERT_EQ(b->cluster_info->schedd_history.count, 1);
  EXPECT_STREQ(b->cluster_info->schedd_history.rep[0].c_str(), "gw.alpha");
  b->rel_ref("test");
  a->rel_ref("sample");

  // One character over the limit, the shortest name that must be refused.
  const std::string too_long(ClusterInfo::kMaxName + 1, 'x');
  // std::function is used because the first two lambdas capture too_long, which a plain function
  // pointer cannot hold.
  const std::function<void(ClusterInfo&)> bad[] = {
      [&](ClusterInfo& i) { i.submitting_user = too_long.c_str(); },
      [&](ClusterInfo& i) { i.schedd_history.insert(string(too_long.c_str())); },
      [](ClusterInfo& i) {
        // The <= inserts kMaxList + 1 entries on top of the two that make() already added, so the
        // list is over its limit.
        for (int n = 0; n <= ClusterInfo::kMaxList; ++n) i.requested_cluster_list.insert(string("c"));
      },
      [](ClusterInfo& i) { i.metric_request = 2; },
      [](ClusterInfo& i) { i.transfer_request = -1; },
  };
  for (size_t k = 0; k < sizeof bad / sizeof bad[0]; ++k) {
    SCOPED_TRACE("case " + std::to_string(k));
    Job* j = model_sample::job();
    j->cluster_info = make();
    j->cluster_info->get_ref("test");
    bad[k](*j->cluster_info);
    // The encoder is expected to accept the record, so the limits are enforced on the receiving
    // side. Each case has its own job, and nothing needs restoring.
    EXPECT_EQ(decodeBytes(encodeBytes(j)), nullptr);
    j->rel_ref("sample");
  }
}

TEST(JobRouting, MachineRoundTripsWithAdaptersAndRunPolicy) {
  VnMachine* m = model_sample::machine("node01.example.com");
  // The same route flag goes to both calls, in place of the default that the job tests use.
  std::string bytes = encodeBytes(m, 0xC1000020u);
  Element* e = decodeBytes(bytes, 0xC1000020u);
  auto* r = dynamic_cast<VnMachine*>(e);
  ASSERT_NE(r, nullptr);
  r->get_ref("test");
  EXPECT_TRUE(m->fieldsEqual(*r));
  ASSERT_EQ(r->adapter_list.size(), 1);
  EXPECT_STREQ(r->adapter_list[0]->interface_address.c_str(), "10.0.0.1");
  ASSERT_NE(r->runpolicy, nullptr);
  ASSERT_NE(r->runpolicy->get_runclass("small"), nullptr);
  EXPECT_EQ(r->runpolicy->get_runclass("small")->max_jobs_per_class, 2);
  r->rel_ref("test");
  m->rel_ref("sample");
}

TEST(JobRouting, AMachinesConsumableResourcesTravelOnlyWhenItHasThem) {
  VnMachine* m = model_sample::machine("node01.example.com");
  const std::string before = encodeBytes(m, 0xC1000020u);
  Vector<string> words(0, 5);
  words.insert(string("ConsumableCpus(ALL)"));
  words.insert(string("ConsumableMemory(2048)"));
  // parse reports success with an empty message and fills the machine's resource list, which the
  // getResource call below relies on.
  ASSERT_EQ(machine_resource::parse(words, m->resource_list), "");
  m->consumable_cpus_all_flag = 1;
  m->enforce_resources = 0;
  // Lowered from 2048 so that the initial and available amounts differ, and a mix-up of the two
  // would show after decoding.
  m->getResource("ConsumableMemory", 0)->available = 1024;
  const std::string bytes = encodeBytes(m, 0xC1000020u);
  EXPECT_GT(bytes.size(), before.size());
  Element* e = decodeBytes(bytes, 0xC1000020u);
  auto* r = dynamic_cast<VnMachine*>(e);
  ASSERT_NE(r, nullptr);
  r->get_ref("test");
  ASSERT_EQ(r->resource_list.size(), 2);
  // The name is in lower case on purpose: the lookup must ignore case.
  VnResource* cpus = r->getResource("consumablecpus", 0);
  ASSERT_NE(cpus, nullptr);
  EXPECT_EQ(cpus->flags, VnResource::kAll);
  EXPECT_EQ(r->getResource("ConsumableMemory", 0)->initial, 2048);
  EXPECT_EQ(r->getResource("ConsumableMemory", 0)->available, 1024);
  EXPECT_EQ(r->consumable_cpus_all_flag, 1);
  EXPECT_EQ(r->enforce_resources, 0);
  r->rel_ref("test");
  m->rel_ref("sample");
}

TEST(JobRouting, MachineUpdateCarriesOnlyChangedValues) {
  VnMachine* m = model_sample::machine("node01.example.com");
  // The update carries values changed through these setters. The rest of the sample, such as its 8
  // CPUs, must stay out of the bytes.
  m->set_load_average(2.5);
  m->set_startd_state(string("Busy"));
  const unsigned update = 0x4C000014u;  // node daemon to resource manager, command 20
  std::string bytes = encodeBytes(m, update);
  Element* e = decodeBytes(bytes, update);
  auto* r = dynamic_cast<VnMachine*>(e);
  ASSERT_NE(r, nullptr);
  r->get_ref("test");
  // The name arrives although no setter touched it here.
  EXPECT_STREQ(r->name.c_str(), "node01.example.com");
  EXPECT_EQ(r->load_average, 2.5);
  EXPECT_STREQ(r->startd_state.c_str(), "Busy");
  EXPECT_EQ(r->cpus, 0);                 // not changed: not sent
  EXPECT_TRUE(r->architecture.empty());  // not changed: not sent
  EXPECT_EQ(r->adapter_list.size(), 0);
  r->rel_ref("test");
  // Decoded into the receiver's machine, the update changes those values
  // and keeps the rest.
  VnMachine* held = model_sample::machine("node01.example.com");
  {
    datum buf(bytes.data(), static_cast<int>(bytes.size()));
    VnStream in(buf, XDR_DECODE);
    in.routeFlag(update);
    // Pointing at a filled machine applies the update to it: load and state change, while the 8
    // CPUs and the adapter stay as they were.
    Element* into = held;
    ASSERT_TRUE(routeElement(in, into));
  }
  EXPECT_EQ(held->load_average, 2.5);
  EXPECT_STREQ(held->startd_state.c_str(), "Busy");
  EXPECT_EQ(held->cpus, 8);
  EXPECT_EQ(held->adapter_list.size(), 1);
  held->rel_ref("sample");
  // Any other routing sends the whole machine.
  std::string full = encodeBytes(m, 0x21000020u);
  EXPECT_GT(full.size(), bytes.size() * 3);
  m->rel_ref("sample");
}

TEST(JobRouting, StatusAndUsageFastPathRoundTrip) {
  Status* s = model_sample::status("node01", Status::STATE_COMPLETED, 256);
  // The job and machine samples are released under the label "sample"; the status is instead held
  // by a reference taken here.
  s->get_ref("test");
  datum buf;
  {
    // The inner scope ends the encoding stream before a second stream reads the same buffer.
    VnStream out(buf, XDR_ENCODE);
    // Calls the status's own routing directly, without routeElement, so the receiver has to supply
    // an object of the right type, here one on the stack.
    ASSERT_TRUE(s->routeFastPath(out));
    out.xdrbuf_flush();
  }
  Status back;
  VnStream in(buf, XDR_DECODE);
  ASSERT_TRUE(back.routeFastPath(in));
  EXPECT_TRUE(s->fieldsEqual(back));
  EXPECT_TRUE(back.isTerminated());
  s->rel_ref("test");
}

// Child: connects to `port`, sends the job, two machines and a status in
// one record, and waits for the parent's answer.
[[noreturn]] void sendOverTcp(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The exit code tells the parent what went wrong: 2 for no connection, 1 for a failed send or
  // answer, 0 for success. _exit skips the exit handlers and output buffers inherited from the
  // test process.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(2);
  Job* j = model_sample::job();
  VnMachine* m1 = model_sample::machine("node01.example.com");
  VnMachine* m2 = model_sample::machine("node02.example.com");
  Status* st = model_sample::status("node02.example.com", Status::STATE_RUNNING, 0);
  int ok = 0;
  {
    VnStream out(fd);
    out.routeFlag(0x23000007u);
    out.encode();
    // The parent must decode in this same order. The && chain stops at the first failure, and the
    // record is closed only after all four objects are encoded.
    ok = routeElement(out, static_cast<Element*>(j)) && routeElement(out, static_cast<Element*>(m1)) &&
         routeElement(out, static_cast<Element*>(m2)) && routeElement(out, static_cast<Element*>(st)) && out.endofrecord(1);
    if (ok) {
      // The stream is turned around to read the answer, so the child reports success only after
      // the parent has decoded the objects.
      out.decode();
      int ack = 0;
      ok = out.route(ack) && ack == 1;
    }
  }
  _exit(ok ? 0 : 1);
}

TEST(JobRouting, JobMachinesAndStatusCrossLoopbackTcpBetweenProcesses) {
  pid_t child = -1;
  int lfd = -1;
  int fd = fixture::acceptForkedSender(sendOverTcp, child, lfd);
  ASSERT_GE(fd, 0) << "the sender did not connect";
  // Both processes build their objects from the same sample functions, so the parent can compare
  // what it receives with its own copy.
  Job* want = model_sample::job();
  VnMachine* want_m = model_sample::machine("node02.example.com");
  {
    VnStream in(fd);
    in.routeFlag(0x23000007u);
    in.decode();
    Element *ej = nullptr, *em1 = nullptr, *em2 = nullptr, *es = nullptr;
    ASSERT_TRUE(routeElement(in, ej) && routeElement(in, em1) && routeElement(in, em2) && routeElement(in, es));
    auto* j = dynamic_cast<Job*>(ej);
    auto* m2 = dynamic_cast<VnMachine*>(em2);
    auto* st = dynamic_cast<Status*>(es);
    ASSERT_TRUE(j && m2 && st && dynamic_cast<VnMachine*>(em1));
    j->get_ref("test");
    expectSameJob(*want, *j);
    EXPECT_TRUE(want_m->fieldsEqual(*m2));
    EXPECT_STREQ(st->machine_name.c_str(), "node02.example.com");
    EXPECT_EQ(st->step_rusage.ru_utime_sec, 10);
    j->rel_ref("test");
    // No reference was taken on these three, so they are discarded; the job was referenced and
    // goes through rel_ref.
    Element::discard(em1);
    Element::discard(em2);
    Element::discard(es);
    // The answer is sent after the comparisons, on the same stream; the child is waiting for the
    // value 1.
    in.encode();
    int ack = 1;
    ASSERT_TRUE(in.route(ack) && in.endofrecord(1));
  }
  int status = 0;
  pid_t done = 0;
  // WNOHANG answers 0 while the child is still running, so this polls up to 1000 times at 10 ms,
  // about 10 s in total.
  for (int i = 0; i < 1000 && (done = waitpid(child, &status, WNOHANG)) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (done == 0) {
    // A child that is still running is killed, and the blocking wait then collects it, so that the
    // test neither hangs nor leaves a process behind.
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "sender status " << status;
  want->rel_ref("sample");
  want_m->rel_ref("sample");
  close(lfd);
}

}  // namespace

// What the node daemon measures (SMT, refresh flags, frequencies, processor
// inventories) is in the machine's field table: a manager that decodes the
// machine keeps every one of them.
TEST(MachineRouting, MeasuredAttributesSurviveADecodingManager) {
  auto* m = new VnMachine();
  m->get_ref("test");
  m->name = "node1.example";
  // 1L << 33 is 8589934592, too large for 32 bits, so a value cut to an int on the way would be
  // noticed.
  m->large_page_memory = 1L << 33;
  m->smt_state = 1;
  m->smt_original_state = 2;
  m->refresh_adapter_flag = 1;
  m->refresh_machine_flag = 1;
  m->energy_aware_flag = 1;
  m->power_frequency = 2400000;
  m->rset_support = 3;
  m->cpu_manager_text = "0-7";
  m->mcm_manager_text = "0:0-7";
  m->pcore_manager_text = "0-3";
  m->supported_frequencies.insert(1200000);
  m->supported_frequencies.insert(2400000);
  Element* e = decodeBytes(encodeBytes(m));
  auto* back = dynamic_cast<VnMachine*>(e);
  ASSERT_NE(back, nullptr);
  // If decoding handed back m itself, the checks below would compare the machine with itself and
  // prove nothing.
  ASSERT_NE(back, m) << "a machine of its own, as a manager's";
  EXPECT_EQ(back->large_page_memory, 1L << 33);
  EXPECT_EQ(back->smt_state, 1);
  EXPECT_EQ(back->smt_original_state, 2);
  EXPECT_EQ(back->refresh_adapter_flag, 1);
  EXPECT_EQ(back->refresh_machine_flag, 1);
  EXPECT_EQ(back->energy_aware_flag, 1);
  EXPECT_EQ(back->power_frequency, 2400000);
  EXPECT_EQ(back->rset_support, 3);
  EXPECT_STREQ(back->cpu_manager_text.c_str(), "0-7");
  EXPECT_STREQ(back->mcm_manager_text.c_str(), "0:0-7");
  EXPECT_STREQ(back->pcore_manager_text.c_str(), "0-3");
  // The count is asserted before rep[1] is read, and the second entry also shows that the order of
  // insertion was kept.
  ASSERT_EQ(back->supported_frequencies.count, 2);
  EXPECT_EQ(back->supported_frequencies.rep[1], 2400000);
  Element::discard(e);
  m->rel_ref("test");
}
