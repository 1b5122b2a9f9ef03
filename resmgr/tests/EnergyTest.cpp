// The resource manager's energy data: the job and step id classifier, the
// merging of tag rows, the stale age, and the real daemon with and without
// a configuration database (coefficients for a node daemon, the central
// manager's copy, tag queries and deletions, the stale-tag clean-up).
#include <gtest/gtest.h>

#include <signal.h>

#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "lib/config/VnrConfig.h"
#include "lib/model/Elements.h"
#include "lib/model/ModelFactories.h"
#include "lib/model/QueryParms.h"
#include "lib/model/VnEnergy.h"
#include "lib/net/VnStream.h"
#include "lib/store/EnergyTables.h"
#include "lib/store/VnDatabase.h"
#include "lib/trans/AllCommands.h"
#include "resmgr/ResMgrEnergy.h"
#include "resmgr/tests/JobFixtures.h"
#include "resmgr/tests/ResMgrCluster.h"

using resmgr::JobIdKind;
using rmtest::ResMgrCluster;

// GTEST_SKIP returns from the function it stands in, so this has to be a macro used in the test
// body itself; inside a helper it would end only the helper.
#define NEED_MUNGE() \
  if (!harness::mungeRunning()) GTEST_SKIP() << "munged is not running"

namespace {

// The host part may contain dots, so the trailing numbers decide: one after a host is a job
// ("a.b.c.12"), two are a step ("node.example.7.3"), three are neither ("h.1.2.3"). A number
// without a host is neither as well.
TEST(EnergyIds, JobAndStepIdsAreTold) {
  struct Case {
    const char* id;
    JobIdKind kind;
  } const cases[] = {
      {"hostA.12", JobIdKind::Job},        {"hostA.12.0", JobIdKind::Step},
      {"hostA.12.x", JobIdKind::Neither},  {"12", JobIdKind::Neither},
      {"hostA", JobIdKind::Neither},       {"a.b.c.12", JobIdKind::Job},
      {"node.example.7.3", JobIdKind::Step}, {".12", JobIdKind::Neither},
      {"h.1.2.3", JobIdKind::Neither},     {"", JobIdKind::Neither},
  };
  for (const Case& c : cases) EXPECT_EQ(resmgr::classifyJobId(c.id), c.kind) << c.id;
}

// The estimates derive from the frequency, so that a test can tell which row a value came from:
// 3000 gives an energy of 300.0 and a time of 30, 2000 gives 200.0 and 20.
vndb::EnergyTagRow row(const char* name, int uid, const char* job, int freq, int64_t used = 100) {
  vndb::EnergyTagRow r;
  r.tag_name = name;
  r.user_id = uid;
  r.job_id = job;
  r.user_name = "u" + std::to_string(uid);
  r.last_used = used;
  r.frequency = freq;
  r.estimated_energy = freq / 10.0;
  r.energy_saving_pct = 0.1;
  r.estimated_time = freq / 100;
  r.perf_degrad_pct = 0.2;
  return r;
}

// Rows come out of a list, then `end` (100: no more rows; other: an error).
std::function<int(vndb::EnergyTagRow&)> rows(std::vector<vndb::EnergyTagRow> list, int end) {
  // The position is shared because std::function copies its target: all copies go on from the same
  // row. Once the list is used up, each further call returns `end` and leaves `out` alone.
  auto next = std::make_shared<size_t>(0);
  return [list, end, next](vndb::EnergyTagRow& out) {
    if (*next >= list.size()) return end;
    out = list[(*next)++];
    return 0;
  };
}

// Name and user together form the key, and rows need not be adjacent: rows 1 and 3 merge although
// "slow" lies between them. Four rows therefore give three tags, in the order of their first
// appearance.
TEST(EnergyTags, RowsOfOneUserAndTagAreOneTag) {
  std::vector<VnEnergyTag*> tags;
  ASSERT_TRUE(resmgr::collectTags(rows({row("fast", 7, "h.1.0", 3000), row("slow", 7, "h.2.0", 2500),
                                        row("fast", 7, "h.3.0", 2000), row("fast", 8, "h.4.0", 3000)},
                                       100),
                                  tags));
  ASSERT_EQ(tags.size(), 3u);
  VnEnergyTag* fast = tags[0];
  EXPECT_STREQ(fast->tag_name.c_str(), "fast");
  EXPECT_STREQ(fast->job_id.c_str(), "h.1.0") << "the first row's job";
  ASSERT_EQ(fast->frequencies.size(), 2);
  EXPECT_EQ(fast->frequencies[0], 3000);
  EXPECT_EQ(fast->frequencies[1], 2000);
  // 20 is 2000 / 100, from the third row: the estimates stay at the same index as their frequency.
  EXPECT_EQ(fast->estimated_time[1], 20);
  EXPECT_EQ(tags[2]->user_id, 8) << "another user's tag of the same name stays apart";
  resmgr::clear_etags(tags);
  EXPECT_TRUE(tags.empty());
}

// The source ends with 1 instead of 100 after two good rows. The tag already built from them must
// not be handed out, so a caller never takes a partial list for a whole one.
TEST(EnergyTags, AFailedFetchGivesNoTags) {
  std::vector<VnEnergyTag*> tags;
  EXPECT_FALSE(resmgr::collectTags(rows({row("fast", 7, "h.1.0", 3000), row("fast", 7, "h.1.0", 2000)}, 1), tags));
  EXPECT_TRUE(tags.empty());
}

// The stale age is inclusive: 87400 - 1000 is exactly 86400. Zero or negative days give interval 0
// whatever the flag; otherwise the flag chooses 10 seconds or an hour, in milliseconds.
TEST(EnergyTags, StaleAgeAndTimer) {
  EXPECT_TRUE(resmgr::isStaleTag(1000 + 86400, 1000, 86400)) << "exactly the stale age";
  EXPECT_FALSE(resmgr::isStaleTag(1000 + 86399, 1000, 86400)) << "a second younger";
  EXPECT_EQ(resmgr::energyTagInterval(0, true), 0);
  EXPECT_EQ(resmgr::energyTagInterval(-1, false), 0);
  EXPECT_EQ(resmgr::energyTagInterval(3, true), 10000);
  EXPECT_EQ(resmgr::energyTagInterval(3, false), 3600000);
}

// ---- the real daemon

// Names the database in the master file in place of the cluster file.
void useDatabase(ResMgrCluster& c, const std::string& dsn) {
  std::string master = harness::readFile(c.var("VARN_CONFIG_FILE"));
  // A failed assertion here leaves only this helper, not the caller, though the test is still
  // marked as failed.
  size_t at = master.find("VarnConfig = ");
  ASSERT_NE(at, std::string::npos);
  // Everything from "VarnConfig = " to the end of the file is replaced by the database line. The
  // old text was read before, because opening the stream empties the file; the temporary stream is
  // closed at the end of the statement, so the daemon finds the full text.
  std::ofstream(c.var("VARN_CONFIG_FILE")) << master.substr(0, at) + "VarnDB = " + dsn + "\n";
}

// `ok` says only that the flag arrived. `coeffs` stays null when the flag is not 1 or the object
// could not be decoded, so tests check it separately.
struct CoefficientAnswer {
  bool ok = false;
  int flag = -9;
  std::unique_ptr<VnCoEfficients> coeffs;
};

// The request has no values, only an end of record. The coefficients object follows the flag in
// the answer only when the flag is 1, so reading it in other cases would wait for data that is not
// announced.
CoefficientAnswer askCoefficients(int port) {
  CoefficientAnswer a;
  std::unique_ptr<VnStream> s(rmtest::connectTo(port, GetEnergyCoEfficientsCmd));
  if (!s) return a;
  s->encode();
  if (!s->endofrecord(1)) return a;
  s->decode();
  if (!s->route(a.flag)) return a;
  a.ok = true;
  if (a.flag == 1) {
    Element* e = nullptr;
    if (Element::route_decode(*s, e) && e) {
      // The unique_ptr takes the object only if it has the expected type. Otherwise the cast gives
      // null and `e` is still ours to discard.
      a.coeffs.reset(dynamic_cast<VnCoEfficients*>(e));
      if (!a.coeffs) Element::discard(e);
    }
  }
  return a;
}

// `ok` becomes true only after every announced tag and the ending integer were read, so `count`
// and some tags may be filled in while `ok` is false.
struct TagAnswer {
  bool ok = false;
  int count = -9;
  std::vector<std::string> tags;  // "name uid freq,freq"
};

TagAnswer queryTags(int port, QueryParms& p) {
  TagAnswer a;
  std::unique_ptr<VnStream> s(rmtest::connectTo(port, QueryEnergyTagCmd));
  if (!s) return a;
  s->encode();
  Element* e = &p;
  if (!Element::route_encode(*s, e) || !s->endofrecord(1)) return a;
  s->decode();
  s->routeFlag(VN_XactResd, VN_XactCommand, QueryEnergyTagCmd);
  if (!s->route(a.count)) return a;
  // A negative count, such as -2 when energy management is off, skips the loop; the ending integer
  // is read all the same.
  for (int i = 0; i < a.count; ++i) {
    Element* got = nullptr;
    if (!Element::route_decode(*s, got) || !got) return a;
    auto* t = dynamic_cast<VnEnergyTag*>(got);
    if (!t) {
      Element::discard(got);
      return a;
    }
    std::string line = std::string(t->tag_name.c_str()) + " " + std::to_string(t->user_id) + " ";
    for (int k = 0; k < t->frequencies.size(); ++k) line += (k ? "," : "") + std::to_string(t->frequencies[k]);
    a.tags.push_back(line);
    Element::discard(got);
  }
  Element* ending = nullptr;
  a.ok = Element::route_decode(*s, ending) && ending;
  Element::discard(ending);
  return a;
}

// ASSERT macros cannot be used in a function that returns a value, so an unknown user is recorded
// as a failure and the negative id is still returned.
int uidOf(const char* name) {
  int uid = resmgr::get_userid(name);
  EXPECT_GE(uid, 0) << name;
  return uid;
}

// Prepares a configuration database with two frequencies and five tag rows and points the master
// file at it. The daemon is not started here: each test does that, with its own environment, and
// can change the data through `db_` while the daemon runs.
class EnergyDb : public ::testing::Test {
 protected:
  void SetUp() override {
    register_model_factories();
    // With a stale age of one day, the "old" row, last used three days ago, is due for removal and
    // the rows used now are not.
    c_ = std::make_unique<ResMgrCluster>(std::vector<std::string>{"ENERGY_TAG_STALE_DAYS=1"});
    ASSERT_TRUE(c_->ok());
    dsn_ = c_->file("config.db");
    std::string error;
    db_ = vndb::VnDatabase::open(dsn_, "", "", true, 1, &error);
    ASSERT_TRUE(db_) << error;
    // The cluster's configuration goes into the database because useDatabase() later takes the
    // configuration file out of the master file.
    ASSERT_EQ(vnrcfg::loadFiles(*db_, {c_->var("CONFIG")}, &error), 0) << error;
    cluster_ = vndb::addCluster(*db_, "varn");
    ASSERT_GE(cluster_, 1);
    ASSERT_EQ(vndb::addCoefficients(*db_, cluster_, {3000, 1.5, 2.5, 3.5, 4.5, 5.5, 6.5}), 0);
    ASSERT_EQ(vndb::addCoefficients(*db_, cluster_, {2000, 1, 2, 3, 4, 5, 6}), 0);
    u1_ = uidOf("varnuser1");
    u2_ = uidOf("varnuser2");
    const int64_t now = std::time(nullptr);
    // Tags used now, so that the stale-tag timer leaves them alone.
    for (auto r : {row("fast", u1_, "h.1.0", 2000, now), row("fast", u1_, "h.1.0", 3000, now),
                   row("slow", u1_, "h.2.0", 2000, now), row("c%_", u2_, "h.3.0", 2000, now),
                   row("old", u2_, "h.4.0", 2000, now - 3 * 86400)}) {
      // row() made up a name from the uid; the tag queries select by user name, so the real one is
      // needed.
      r.user_name = r.user_id == u1_ ? "varnuser1" : "varnuser2";
      ASSERT_EQ(vndb::addEnergyTag(*db_, cluster_, r), 0);
    }
    useDatabase(*c_, dsn_);
  }

  // Sends a deletion and returns the daemon's integer. Failures of the exchange get values of
  // their own, so they cannot pass for a refusal of -1: -99 for output that is no integer, -100 -
  // rc when the client failed (rc 1 gives -101). An empty `as` sends without changing the user.
  int deleteAs(const std::string& as, const std::string& user, const std::string& job, const std::string& tag,
               const std::string& deadline) {
    std::string out;
    std::vector<std::string> steps = {"s:" + user, "s:" + job, "s:" + tag, "l:" + deadline, "eor", "?i"};
    int rc = as.empty() ? c_->send(DeleteEnergyTagCmd, steps, out) : c_->sendAs(as, DeleteEnergyTagCmd, steps, out);
    if (rc != 0) return -100 - rc;
    if (out.rfind("int ", 0) != 0) return -99;
    // Skips the four characters of "int ", so "int -1" gives -1.
    return std::atoi(out.c_str() + 4);
  }

  // A failed query also yields an empty list, which would satisfy a test that expects no tags; the
  // check of `ok` keeps the two apart.
  std::vector<std::string> tagsOf(const std::string& user) {
    QueryParms p;
    p.user_list.insert(user.c_str());
    TagAnswer a = queryTags(c_->port("RESMGR_PORT"), p);
    EXPECT_TRUE(a.ok) << c_->output();
    return a.tags;
  }

  // Members are destroyed in reverse order, so the database is closed before the cluster whose
  // directory holds its file goes away.
  std::unique_ptr<ResMgrCluster> c_;
  std::string dsn_;
  std::unique_ptr<vndb::VnDatabase> db_;
  int cluster_ = -1, u1_ = -1, u2_ = -1;
};

// One long sequence in which the parts build on each other: the deletions remove the tags that the
// queries before them expect, and the last check needs both a deletion and the stale-tag timer.
TEST_F(EnergyDb, CoefficientsTagsAndTheCentralManager) {
  NEED_MUNGE();
  const std::string host = c_->var("HOST");
  // The central manager must be listening before the resource manager is told to send it the data.
  c_->startNegotiator();
  ASSERT_TRUE(harness::waitForPort("127.0.0.1", c_->port("NEGOTIATOR_PORT")));
  c_->start("resmgr", {"ENERGYTEST=1", rmtest::built("resmgr/Varn_resource_mgr"), "-f", "-c", c_->var("COMM")});
  ASSERT_TRUE(c_->resmgrListening()) << c_->output();
  ASSERT_TRUE(c_->logHas("2 energy coefficients records read from DB")) << c_->output();
  EXPECT_TRUE(c_->logHas("3000: 1.5 2.5 3.5 4.5 5.5 6.5")) << c_->output();
  EXPECT_FALSE(harness::fileContains(c_->rmLog(), "energy aware management will be disabled"));

  // A node daemon's question: the flag and both frequencies.
  CoefficientAnswer a = askCoefficients(c_->port("RESMGR_PORT"));
  ASSERT_TRUE(a.ok) << c_->output();
  EXPECT_EQ(a.flag, 1);
  ASSERT_TRUE(a.coeffs);
  ASSERT_EQ(a.coeffs->count(), 2);
  EXPECT_EQ(a.coeffs->frequencies[0], 3000);
  // Index 1 is the 2000 row, added as 1 to 6, and `ff` is its last coefficient. The rows arrive
  // with the highest frequency first.
  EXPECT_DOUBLE_EQ(a.coeffs->ff[1], 6.0);

  // A reconfiguration reads the coefficients again (a third frequency
  // added meanwhile) and keeps energy awareness on.
  ASSERT_EQ(vndb::addCoefficients(*db_, cluster_, {1000, 0, 0, 0, 0, 0, 1}), 0);
  c_->proc("resmgr").signal(SIGHUP);
  ASSERT_TRUE(c_->logHas("3 energy coefficients records read from DB")) << c_->output();
  // The log line tells that the rows were read, not yet that queries are answered from them, so
  // the question is repeated until the third frequency shows.
  ASSERT_TRUE(harness::waitFor([&] {
    a = askCoefficients(c_->port("RESMGR_PORT"));
    return a.ok && a.flag == 1 && a.coeffs && a.coeffs->count() == 3;
  })) << c_->output();

  // The master names this machine's central manager: it gets the data.
  std::string out;
  ASSERT_EQ(c_->send(CMnotifyCmd, {"s:" + host, "eor"}, out), 0) << out;
  const std::string neg = c_->file("NegotiatorLog");
  EXPECT_TRUE(harness::waitFor([&] { return harness::fileContains(neg, "Energy aware info from"); }, 30000))
      << harness::readFile(neg) << c_->output();
  // Three, not two: the central manager gets the coefficients as they are after the
  // reconfiguration.
  EXPECT_TRUE(harness::fileContains(neg, ": 3 frequencies.")) << harness::readFile(neg);

  // Two tags of varnuser1, highest frequency first.
  EXPECT_EQ(tagsOf("varnuser1"), (std::vector<std::string>{"fast " + std::to_string(u1_) + " 3000,2000",
                                                           "slow " + std::to_string(u1_) + " 2000"}));
  QueryParms by_tag;
  by_tag.user_list.insert("varnuser1");
  by_tag.etag_list.insert("slow");
  by_tag.etag_list.insert("fast");
  TagAnswer t = queryTags(c_->port("RESMGR_PORT"), by_tag);
  ASSERT_TRUE(t.ok);
  EXPECT_EQ(t.tags, (std::vector<std::string>{"slow " + std::to_string(u1_) + " 2000"})) << "the first name selects";
  QueryParms bad_id;
  // An id that is neither kind is answered like a query without matches: count 0 and a proper
  // ending, with the reason only in the log.
  bad_id.job_list.insert("hostA.12.x");
  t = queryTags(c_->port("RESMGR_PORT"), bad_id);
  ASSERT_TRUE(t.ok);
  EXPECT_EQ(t.count, 0);
  EXPECT_TRUE(c_->logHas("hostA.12.x is neither a job id nor a step id.")) << c_->output();

  // Deletions: another user may not delete varnuser1's tag; the owner may,
  // with an empty name meaning the requester.
  struct Case {
    // `answer` is -1 for a refused request, 0 when nothing matched and 1 when a tag was deleted.
    const char* what;
    std::string as, user, job, tag, deadline;
    int answer;
  } const cases[] = {
      {"another user's tag", "varnuser2", "varnuser1", "", "slow", "0", -1},
      {"a percent sign in a job id matches only itself", "varnuser2", "", "%25.3", "", "0", 0},
      {"an underscore in a job id matches only itself", "varnuser2", "", "_.3", "", "0", 0},
      {"a job id that is none", "varnuser1", "", "h.x", "", "0", -1},
      {"a deadline before the last use", "varnuser1", "", "", "slow", "1000", 0},
      {"a large deadline keeps its condition", "varnuser1", "", "", "slow", "4294967296", 1},
      {"no match", "varnuser1", "", "", "slow", "0", 0},
      {"by job prefix, the requester's own", "varnuser2", "", "h.3", "", "0", 1},
  };
  // The order matters. The deadline 1000 lies before the last use of "slow", so the tag stays;
  // 4294967296 lies after it, so the tag goes, and the next case finds nothing. As a pattern "_.3"
  // would match "h.3"; the answer 0 shows that it is compared literally, which leaves that tag for
  // the last case.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(deleteAs(k.as, k.user, k.job, k.tag, k.deadline), k.answer) << c_->output();
  }
  EXPECT_EQ(tagsOf("varnuser1"), (std::vector<std::string>{"fast " + std::to_string(u1_) + " 3000,2000"}));
  // An administrator (root here) names anyone.
  EXPECT_EQ(deleteAs("", "varnuser1", "h.1.0", "", "0"), 1) << c_->output();
  // Both rows of the job, 2000 and 3000, are gone although the answer was 1: the answer does not
  // count rows.
  EXPECT_TRUE(tagsOf("varnuser1").empty());

  // The stale-tag timer (every 10 s under ENERGYTEST) removes the tag
  // unused for three days.
  EXPECT_TRUE(c_->logHas("remove the staled energy tag (old," + std::to_string(u2_) + ")", 60000)) << c_->output();
  // Of this user's two tags the one of job h.3.0 went in the last deletion case and "old" through
  // the timer.
  EXPECT_TRUE(tagsOf("varnuser2").empty());
}

// The master file keeps its cluster file here, so no database is configured. Each kind of request
// must still get a proper answer: flag 0 for the coefficients, -2 for the tag query and for the
// deletion.
TEST(EnergyNoDb, EnergyOffAnswers) {
  NEED_MUNGE();
  register_model_factories();
  ResMgrCluster c;
  ASSERT_TRUE(c.ok());
  c.startResMgr();
  ASSERT_TRUE(c.resmgrListening()) << c.output();
  ASSERT_TRUE(c.logHas("DB is not configured, energy aware management will be disabled."));
  CoefficientAnswer a = askCoefficients(c.port("RESMGR_PORT"));
  ASSERT_TRUE(a.ok) << c.output();
  EXPECT_EQ(a.flag, 0);
  QueryParms p;
  p.query_flags = QueryParms::QUERY_ALL;
  TagAnswer t = queryTags(c.port("RESMGR_PORT"), p);
  EXPECT_TRUE(t.ok);
  // -2 differs from the 0 of a query without matches, so a client can tell that the feature is
  // off.
  EXPECT_EQ(t.count, -2);
  std::string out;
  ASSERT_EQ(c.sendAs("varnuser1", DeleteEnergyTagCmd, {"s:", "s:", "s:fast", "l:0", "eor", "?i"}, out), 0) << out;
  EXPECT_EQ(out, "int -2\n");
  EXPECT_TRUE(c.logHas("Energy aware has been disabled for this cluster."));
  // A request cut short gets no answer.
  EXPECT_NE(c.sendAs("varnuser1", DeleteEnergyTagCmd, {"s:varnuser1", "eor", "?i"}, out), 0) << out;
  // The record ended after the user, so reading fails at the next string, the job id. This shows
  // that the request is read even though energy management is off.
  EXPECT_TRUE(c.logHas("Error receiving job_id.")) << c.output();
  // The message is written once at the start; the requests above must not repeat it.
  EXPECT_EQ(harness::countLines(c.rmLog(), "DB is not configured"), 1);
}

}  // namespace
