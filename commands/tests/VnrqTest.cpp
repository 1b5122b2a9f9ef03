// The job query command, run as a program against a stand-in resource
// manager answering the fixture job set through a real socket: each
// listing form against its golden file, the queries the options form, the
// table of option errors, and an unreachable or silent resource manager
// (given up after the configured query time-out).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "commands/tests/VnrqFixture.h"
#include "lib/model/Job.h"
#include "lib/model/JobSummary.h"
#include "lib/model/QueryParms.h"
#include "lib/model/WlmStat.h"
#include "tests/harness/Harness.h"


using vnrqtest::vnrq;

namespace {

class VnrqTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a failed ASSERT inside SetUp keeps the test body from running, so the bodies can
    // rely on a complete vars_.
    if (!harness::mungeRunning()) GTEST_SKIP() << "munged is not running";
    vars_ = harness::mkcluster(dir_.path());
    // Must come before the lookups below: operator[] on an empty map would insert empty strings,
    // and the port would come out as 0.
    ASSERT_FALSE(vars_.empty());
    vnrqtest::addFixtureMachines(vars_["CONFIG"]);
    // The last argument 1 overwrites the value left by an earlier test in the same process; with 0
    // the command would go on reading the previous test's cluster.
    setenv("VARN_CONFIG_FILE", vars_["VARN_CONFIG_FILE"].c_str(), 1);
    port_ = std::atoi(vars_["RESMGR_PORT"].c_str());
  }
  // A stand-in resource manager holding the fixture (or nothing).
  void startResmgr(bool with_fixture = true) {
    rm_ = std::make_unique<FakeResmgr>(port_);
    ASSERT_TRUE(rm_->listening());
    if (!with_fixture) return;
    for (Job* j : vnrqtest::fixtureJobs()) {
      rm_->addJob(j);
      // Gives back the reference labelled "fixture" only after the job has been handed over; the
      // pointer is not used again after this.
      j->rel_ref("fixture");
    }
    for (JobSummary* s : vnrqtest::fixtureSummaries()) {
      rm_->addSummary(s);
      s->rel_ref("fixture");
    }
  }

  harness::TempDir dir_;
  std::map<std::string, std::string> vars_;
  int port_ = 0;
  std::unique_ptr<FakeResmgr> rm_;
};

TEST_F(VnrqTest, EveryListingFormMatchesItsGoldenFile) {
  startResmgr();
  struct Case {
    const char* golden;
    std::vector<std::string> args;
  } cases[] = {
      {"standard.txt", {}},
      {"standard_wide.txt", {"-W"}},
      {"long.txt", {"-l"}},
      {"medium.txt", {"-m"}},
      {"format.txt", {"-f", "%id", "%jn", "%o", "%st", "%dq", "%dc", "%cc", "%jt", "%nh", "%h"}},
      {"format_wide.txt", {"-W", "-f", "%id", "%sn", "%o", "%st", "%gl", "%a", "%h"}},
      {"raw.txt", {"-r", "%id", "%jn", "%o", "%st", "%dq", "%dc", "%cc", "%jt", "%nh", "%h", "%a"}},
      {"summary_user.txt", {"-S", "user"}},
      {"summary_total.txt", {"-S", "TOTAL"}},
  };
  // The checks on a form are EXPECTs under a trace naming its golden file, so one wrong listing
  // does not hide the result of the later ones.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.golden);
    vnrqtest::Run r = vnrq(c.args);
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, vnrqtest::golden(c.golden, r.out));
  }
}

TEST_F(VnrqTest, TheOptionsFormTheQuery) {
  startResmgr();
  // One command line and the query it must produce. In the table the listings send command 31 and
  // the -S summaries 231, and a list that was not given must arrive empty.
  struct Case {
    std::vector<std::string> args;
    int command;
    int flags;
    std::vector<std::string> users, hosts, jobs, steps;
  };
  // The listings read into their records ask for the answer's slim form;
  // the long and the medium listings, which read whole jobs, do not.
  const int L = QueryParms::QUERY_LISTING;
  // Flags are compared whole, so a missing or an extra bit fails. Operands are sorted by their
  // form: nodeA.example.com.12.1 arrives as a step, while node1.7@remote arrives as the job
  // node1.7 without the part from the @ on, and the two flags are combined. -h with -u likewise
  // sets both bits. The summary type is accepted in either case, as "Class" shows, and a total is
  // sent as QUERY_ALL.
  const Case cases[] = {
      {{}, 31, QueryParms::QUERY_ALL | L, {}, {}, {}, {}},
      {{"-l"}, 31, QueryParms::QUERY_ALL, {}, {}, {}, {}},
      {{"-r", "%id", "%o"}, 31, QueryParms::QUERY_ALL | L, {}, {}, {}, {}},
      {{"-u", "alice", "bob"}, 31, QueryParms::QUERY_USER | L, {"alice", "bob"}, {}, {}, {}},
      {{"-j", "nodeA.example.com.12"}, 31, QueryParms::QUERY_JOBID | L, {}, {}, {"nodeA.example.com.12"}, {}},
      {{"nodeA.example.com.12.1", "node1.7@remote"}, 31, QueryParms::QUERY_JOBID | QueryParms::QUERY_STEPID | L, {},
       {}, {"node1.7"}, {"nodeA.example.com.12.1"}},
      {{"-h", "nodeA.example.com", "-m"}, 31, QueryParms::QUERY_HOST | QueryParms::QUERY_MEDIUM, {},
       {"nodeA.example.com"}, {}, {}},
      {{"-h", "nodeA.example.com", "-u", "carol"}, 31, QueryParms::QUERY_HOST | QueryParms::QUERY_USER | L, {"carol"},
       {"nodeA.example.com"}, {}, {}},
      {{"-S", "user"}, 231, QueryParms::QUERY_USER, {}, {}, {}, {}},
      {{"-S", "group"}, 231, QueryParms::QUERY_GROUP, {}, {}, {}, {}},
      {{"-S", "Class"}, 231, QueryParms::QUERY_CLASS, {}, {}, {}, {}},
      {{"-S", "total"}, 231, QueryParms::QUERY_ALL, {}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    vnrqtest::Run r = vnrq(c.args);
    EXPECT_EQ(r.rc, 0) << r.err;
    // Holds the most recent query only, so it has to be read before the next run of the command.
    AskedQuery q = rm_->last();
    EXPECT_EQ(q.command, c.command);
    EXPECT_EQ(q.flags, c.flags);
    EXPECT_EQ(q.users, c.users);
    EXPECT_EQ(q.hosts, c.hosts);
    EXPECT_EQ(q.jobs, c.jobs);
    EXPECT_EQ(q.steps, c.steps);
    // Only checked for being present, since the name depends on the account that runs the tests.
    EXPECT_FALSE(q.user_name.empty());
  }
  // A selection says "in query" on its summary line, everything "in queue".
  EXPECT_NE(vnrq({"-u", "alice"}).out.find("\n5 job step(s) in query, 1 waiting, 1 pending, 2 running, 1 held, 0 preempted\n"),
            std::string::npos);
  // Both runs give the same counts, 1 + 1 + 2 + 1 + 0 = 5, so only the wording differs. The
  // leading line end in the pattern ties the summary to the start of a line.
  EXPECT_NE(vnrq({}).out.find("\n5 job step(s) in queue, 1 waiting, 1 pending, 2 running, 1 held, 0 preempted\n"), std::string::npos);
}

// Another user's job name reaches the listing escaped: no terminal escape,
// bell or line end of it is printed, so raw lines stay one per step.
TEST_F(VnrqTest, OtherUsersTextIsPrintedEscaped) {
  // Does the work of startResmgr by hand, because the first job has to get its crafted name before
  // it is added. No summaries are needed, as no run here uses -S.
  rm_ = std::make_unique<FakeResmgr>(port_);
  ASSERT_TRUE(rm_->listening());
  std::vector<Job*> jobs = vnrqtest::fixtureJobs();
  // The literal is split after \x9b because a hex escape takes in every hex digit that follows;
  // joined, the 1 would become part of the escape. The name mixes control bytes, a line end, the !
  // that separates raw fields, a backslash, a lone 0x9b byte and well-formed UTF-8.
  const std::string crafted = "x\x1b]0;owned\x07\x1b[2J\nfake!line\\\x9b" "1m\xc3\xa9t\xc3\xa9";
  // Passing c_str() keeps the whole name, since none of its bytes is zero.
  jobs[0]->job_name = string(crafted.c_str());
  for (Job* j : jobs) {
    rm_->addJob(j);
    j->rel_ref("fixture");
  }
  // Each escaped byte becomes a backslash, an x and two hex digits, so the line end 0x0a shows as
  // \x0a. The backslash itself turns into \x5c, which keeps a name that merely spells out an
  // escape distinguishable from an escaped byte. The ! and the two UTF-8 letters pass unchanged.
  const std::string shown = "x\\x1b]0;owned\\x07\\x1b[2J\\x0afake!line\\x5c\\x9b1m\xc3\xa9t\xc3\xa9";
  vnrqtest::Run raw = vnrq({"-r", "%id", "%jn", "%o"});
  ASSERT_EQ(raw.rc, 0) << raw.err;
  vnrqtest::Run lng = vnrq({"-l"});
  ASSERT_EQ(lng.rc, 0) << lng.err;
  for (const std::string* out : {&raw.out, &lng.out}) {
    // The cast matters where char is signed: the UTF-8 bytes 0xc3 and 0xa9 would be negative there
    // and fail the comparison with 0x20.
    for (char c : *out) EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << int(c);
    // DEL is 0x7f and passes the test against 0x20 above, so it needs a check of its own.
    EXPECT_EQ(out->find('\x7f'), std::string::npos);
    // These two bytes are the UTF-8 form of the control character U+009B; the lone 0x9b must not
    // reach the output converted to it either.
    EXPECT_EQ(out->find("\xc2\x9b"), std::string::npos);
    EXPECT_NE(out->find(shown), std::string::npos) << *out;
  }
  // One raw line per step of the fixture, the crafted job's first.
  EXPECT_EQ(std::count(raw.out.begin(), raw.out.end(), '\n'), 7) << raw.out;
  // The three categories asked for, %id, %jn and %o, come out in that order joined by !. The
  // crafted job is jobs[0] and was added first, so its step leads.
  EXPECT_EQ(raw.out.substr(0, raw.out.find('\n')),
            "nodeA.example.com.12.0@nodeA.example.com!" + shown + "!alice");
}

TEST_F(VnrqTest, AnEmptyQueueHasNoJobStatusToReport) {
  startResmgr(false);
  // The first entry spells out its type because the bare braces of the others give the compiler
  // nothing to deduce the element type from. Listings and summaries must print the same sentence
  // and exit with 0.
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"-l"}, {"-S", "user"}, {"-S", "total"}}) {
    vnrqtest::Run r = vnrq(args);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "vnrq: There is currently no job status to report.\n");
  }
}

TEST_F(VnrqTest, OptionErrorsGiveTheirMessageAndExitCode) {
  startResmgr();
  const std::string usage = "Usage: vnrq [ -? ] [ -H ] [ -v ] [ -W ] [ -l ] [ -m ] [ -w ] [ -j joblist | joblist ] "
                            "[ -u userlist ] [ -h hostlist ] [ -f category_list ] [ -r category_list ] "
                            "[ -S <total | user | group | class> ]\n";
  // The order of the arguments is part of the expected text. In the table the option that comes
  // later on the command line is named first, so "-m -l" gives -l and -m; -S is the exception and
  // is named second wherever it stands.
  auto incompatible = [](const char* a, const char* b) {
    return std::string("vnrq: 6381-038 The ") + a + " option and the " + b + " option are not compatible.\n";
  };
  // Rows are compared exactly, including whether the usage text follows the message: most
  // conflicts print it, while bad categories and bad job names do not. A job list given without -j
  // is still reported as -j.
  struct Case {
    std::vector<std::string> args;
    // Not 1 throughout: a missing or unknown -S type prints its message and still exits with 0.
    int rc;
    std::string err;
  } cases[] = {
      {{"-S", "user", "-l"}, 1, incompatible("-l", "-S") + usage},
      {{"-l", "-S", "user"}, 1, incompatible("-l", "-S") + usage},
      {{"-W", "-S", "total"}, 1, incompatible("-W", "-S") + usage},
      {{"-l", "-r", "%o"}, 1, incompatible("-r", "-l") + usage},
      {{"-f", "%o", "-l"}, 1, incompatible("-l", "-f") + usage},
      {{"-m", "-l"}, 1, incompatible("-l", "-m") + usage},
      {{"-l", "-w"}, 1, incompatible("-w", "-l") + usage},
      {{"-w", "-u", "alice"}, 1, incompatible("-u", "-w") + usage},
      {{"nodeA.12", "-S", "user"}, 1, incompatible("-j", "-S") + usage},
      {{"-j", "h.1", "-u", "bob"}, 1,
       "vnrq: 6381-261 The -u option can not be used when a job list has already been specified.\n" + usage},
      {{"-u", "bob", "-j", "h.1"}, 1,
       "vnrq: 6381-274 A job list can not be specified when a user list has also been specified.\n"},
      {{"h.1", "-j", "h.2"}, 1, "vnrq: 6381-273 A job list can be specified only once.\n" + usage},
      {{"-h"}, 1, "vnrq: 6381-250 No hostlist was specified. A hostlist is required with the -h option.\n" + usage},
      {{"-u", "-l"}, 1,
       "vnrq: 6381-251 No userlist was specified. A userlist is required with the -u option.\n" + usage},
      {{"-f"}, 1, "vnrq: 6381-271 An error was detected while processing the parameters of the -r or -f option.\n"},
      {{"-r", "%xx", "%o"}, 1,
       "vnrq: 6381-296 An invalid category associated with -f or -r option has been specified.\n"
       "vnrq: 6381-271 An error was detected while processing the parameters of the -r or -f option.\n"},
      {{"-f", "%jn", "%jn"}, 1,
       "vnrq: 6381-293 A duplicate category associated with -f or -r option has been specified.\n"
       "vnrq: 6381-271 An error was detected while processing the parameters of the -r or -f option.\n"},
      {{"-x"}, 1, usage},
      {{"-Q"}, 1, usage},
      {{"-S"}, 0,
       "vnrq: 6381-417 No valid job summary type was specified. A valid job summary type is required with the -S "
       "option.\n"},
      {{"-S", "owner"}, 0,
       "vnrq: 6381-417 No valid job summary type was specified. A valid job summary type is required with the -S "
       "option.\n"},
      {{"-j", "h.1.0", "-h", "nodeA"}, 1,
       "vnrq: The -h option is compatible with a job list only when the -w option is also specified.\n" + usage},
      {{"-w", "-h", "nodeA"}, 1,
       "vnrq: 6381-278 A step id must be specified when the -w and -h options are specified.\n" + usage},
      {{"-w", "-j", "h.1.0", "-h", "a", "b"}, 1, "vnrq: 6381-279 The -w option only supports a single hostname.\n" + usage},
      {{"-w", "-j", "h.1", "-h", "a"}, 1,
       "vnrq: 6381-278 A step id must be specified when the -w and -h options are specified.\n" + usage},
      {{"-w", "-j", "h.1.0", "h.1.1", "-h", "a"}, 1,
       "vnrq: 6381-280 The combination of -w and -h only supports a single step id.\n" + usage},
      {{"-m", "-h", "a", "-u", "b"}, 1, "vnrq: 6381-176 Internal errors detected. Exiting.\n"},
      {{"nojob"}, 1,
       "vnrq: 6381-232 The format of character string specified \"nojob\" is not valid for a Varnock job or job "
       "step.\n"
       "vnrq: 6381-275 An error was detected while processing the list of job names.\n"},
      {{"-u", "caf\xc3\xa9"}, 1,
       "vnrq: 6381-297 The arguments of this command contain characters not in the ASCII character set. "
       "Exiting.\n"},
  };
  // Taken before the loop and compared after it, because the exit code alone cannot show that a
  // rejected command line sent nothing; the -S rows exit with 0.
  int before = rm_->queries();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    vnrqtest::Run r = vnrq(c.args);
    EXPECT_EQ(r.rc, c.rc);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // None of them asked the resource manager.
  EXPECT_EQ(rm_->queries(), before);
}

TEST_F(VnrqTest, HelpVersionAndStatisticsEndNormally) {
  startResmgr();
  vnrqtest::Run r = vnrq({"-?"});
  EXPECT_EQ(r.rc, 0);
  // rfind with position 0 can match only at the very start, so this is a prefix test; the same
  // idiom is used further down.
  EXPECT_EQ(r.out.rfind("Usage: vnrq [ -? ]", 0), 0u) << r.out;
  r = vnrq({"-H"});
  EXPECT_EQ(r.rc, 0);
  EXPECT_NE(r.out.find("Options:\n\n -?  Provides a short usage message.\n\n"), std::string::npos);
  EXPECT_NE(r.out.find("\n     %h     Host (First hostname if more than one host allocated to job)\n\n"), std::string::npos);
  r = vnrq({"-v"});
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out.rfind("vnrq             ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("  231\n"), std::string::npos) << r.out;
  // -u before -w is accepted; this cluster enforces no consumable
  // resources.
  r = vnrq({"-u", "alice", "-w"});
  // The reverse order, -w before -u, is refused with exit code 1 in the table of option errors, so
  // the parser's result depends on the order here.
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "vnrq: Consumable resources are not being enforced for this cluster.\n");
}

// In a cluster that enforces consumable resources, -w with -h asks the
// node daemon of that host for the one step, and prints each of its
// values where it belongs; a node daemon that does not answer is a
// communication error of Varn_startd with exit status 1.
TEST_F(VnrqTest, StatisticsOfOneStepComeFromTheNodeDaemonOfTheHost) {
  {
    // The inner block closes the stream, and so flushes the line, before the command reads the
    // configuration. Append mode keeps what SetUp wrote, and the leading line end guards against a
    // last line without one.
    std::ofstream f(vars_["CONFIG"], std::ios::app);
    f << "\nENFORCE_RESOURCE_USAGE = ConsumableCpus ConsumableMemory\n";
  }
  const std::string host = "127.0.0.1";
  // Run before anything listens on STARTD_PORT, so the communication error has to come first in
  // this test.
  vnrqtest::Run r = vnrq({"-w", "-j", "h.1.0", "-h", host});
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "vnrq: 6381-301 An error occurred while receiving data from the Varn_startd daemon on host " +
                       host + ".\n");

  FakeResmgr node(std::atoi(vars_["STARTD_PORT"].c_str()));
  ASSERT_TRUE(node.listening());
  // Without statistics (what this system's node daemons answer).
  r = vnrq({"-w", "-j", "h.1.0", "-h", host});
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out, "vnrq: There is currently no job status to report.\n");
  AskedQuery q = node.last();
  EXPECT_EQ(q.command, 97);
  // Only the step bit is set although -h was given: the host decides which daemon is asked and is
  // not sent as a selection.
  EXPECT_EQ(q.flags, QueryParms::QUERY_STEPID);
  EXPECT_EQ(q.steps, std::vector<std::string>{"h.1.0"});

  auto* w = new WlmStat();
  // The values all differ, so one printed under the wrong heading shows up. Several exceed 32
  // bits: cut to 32 bits, 5000000000 would print as 705032704.
  w->cpu_total_usage = 5000000000LL;
  w->cpu_snapshot_usage = 42;
  w->memory_snapshot_usage = 1024;
  w->memory_high_water = 6000000000LL;
  w->vmemory_snapshot_usage = 7000000000LL;
  w->vmemory_high_water = 8000000000LL;
  w->large_page_memory_snapshot_usage = 16;
  node.addWlmStat(w);
  r = vnrq({"-w", "-j", "h.1.0", "-h", host});
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "=============== Job Step h.1.0@" + host + " ===============\n" + host +
                ":\n"
                "\tResource: CPU\n\t\tsnapshot: 42\n\t\ttotal: 5000000000\n"
                "\tResource: Real Memory\n\t\tsnapshot: 1024\n\t\thigh water: 6000000000\n"
                "\tResource: Virtual Memory\n\t\tsnapshot: 7000000000\n\t\thigh water: 8000000000\n"
                "\tResource: Large Page Memory\n\t\tsnapshot: 16\n");
  // A node daemon that refuses the query, or answers what no node daemon
  // answers, is explained; the exit status is 1.
  for (int code : {1, 7}) {
    // The statistics added above stay in place, yet nothing of them may be printed once the reply
    // code reports a failure.
    node.setWlmReply(code);
    r = vnrq({"-w", "-j", "h.1.0", "-h", host});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(code == 1 ? "the node daemon on 127.0.0.1 did not perform the statistics query"
                                   : "the node daemon on 127.0.0.1 answered the statistics query with 7"),
              std::string::npos)
        << r.err;
  }
  // The resource manager was never asked.
  EXPECT_EQ(rm_, nullptr);
}

TEST_F(VnrqTest, AnUnreachableOrSilentResourceManagerIsACommunicationError) {
  const std::string msg =
      "vnrq: 6381-301 An error occurred while receiving data from the Varn_resource_mgr daemon on host ";
  // Nothing has been started on the resource manager's port yet, which makes this the unreachable
  // case; startResmgr has to stay below it.
  vnrqtest::Run r = vnrq({});
  EXPECT_EQ(r.rc, 1);
  // Only the beginning is compared, because the host name that follows depends on the machine.
  EXPECT_EQ(r.err.rfind(msg, 0), 0u) << r.err;
  EXPECT_EQ(r.out, "");
  startResmgr();
  rm_->dropAnswers(true);
  // A summary this time, so both the listing and the summary query are seen to end in the same
  // error.
  r = vnrq({"-S", "user"});
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.err.rfind(msg, 0), 0u) << r.err;
}

// A resource manager that takes the connection and never answers: the
// command gives up after the configured QUERY_TIMEOUT with the
// communication error, well within the run's bound.
TEST(VnrqTimeout, ASilentResourceManagerIsGivenUpAfterTheConfiguredTime) {
  if (!harness::mungeRunning()) GTEST_SKIP() << "munged is not running";
  harness::TempDir dir;
  // Builds its own cluster instead of using the fixture, since the time-out has to be in the
  // configuration from the start.
  auto vars = harness::mkcluster(dir.path(), {"QUERY_TIMEOUT=2"});
  ASSERT_FALSE(vars.empty());
  setenv("VARN_CONFIG_FILE", vars["VARN_CONFIG_FILE"].c_str(), 1);
  // Listens, and never accepts: connections wait in the backlog.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // Used to set SO_REUSEADDR, so that bind does not fail on a port with connections still
  // lingering from an earlier run.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(vars["RESMGR_PORT"].c_str())));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The kernel completes connections to a listening socket even without an accept, so the command
  // connects successfully and then waits for an answer, which a closed port would not bring about.
  ASSERT_EQ(::listen(fd, 8), 0);
  // 40000 is the bound on the run itself; the error text checked below shows that the command gave
  // up on its own before reaching it.
  vnrqtest::Run r = vnrq({}, 40000);
  ::close(fd);
  EXPECT_EQ(r.rc, 1) << r.out << r.err;
  EXPECT_EQ(r.err.rfind("vnrq: 6381-301 An error occurred while receiving data from the Varn_resource_mgr daemon", 0),
            0u)
      << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(VnrqTest, AClusterWithoutResourceManagerIsRefused) {
  harness::TempDir other;
  auto vars = harness::mkcluster(other.path(), {"RESOURCE_MGR_LIST="});
  ASSERT_FALSE(vars.empty());
  // Replaces the path SetUp stored, so this run sees the cluster with the empty RESOURCE_MGR_LIST;
  // the next fixture test sets its own path again.
  setenv("VARN_CONFIG_FILE", vars["VARN_CONFIG_FILE"].c_str(), 1);
  vnrqtest::Run r = vnrq({});
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.err, "vnrq: The resource manager is not defined in the Varnock configuration file.\n");
}

}  // namespace
