// Cross-program tests of vnrsubmit: the real command against a job-queue
// daemon played by vnpeer on loopback, in a private cluster folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/model/ClusterInfo.h"
#include "lib/model/Job.h"
#include "lib/model/StepVars.h"
#include "lib/net/ConnectionStart.h"
#include "lib/net/VnSocket.h"
#include "lib/net/VnStream.h"
#include "tests/harness/Harness.h"

using harness::Process;
using harness::TempDir;

namespace {

// Runs the built vnrsubmit as a child process against a scripted vnpeer and judges it by exit
// code, printed text and what vnpeer logged. The fixture builds a cluster, exports its
// configuration path and learns the port; a test then writes its job command files, calls
// startDaemon with a script, calls submit, and waits with ended before it reads the log through
// lines. Logged raw data is turned back into bytes by raw_bytes, and from there into a file by
// file_of or a job by decodedJob.
std::string vnrsubmit() { return std::string(VARN_BUILD_DIR) + "/platform/submit/vnrsubmit"; }

// The bytes of a "RECV raw w1 w2 ..." line of the fake daemon's log.
std::string raw_bytes(const std::string& line) {
  // The line must contain "raw"; the words after it are parsed as hexadecimal, separated by
  // spaces.
  std::stringstream in(line.substr(line.find("raw") + 3));
  std::string bytes;
  for (std::string w; in >> w;) {
    unsigned v = static_cast<unsigned>(std::stoul(w, nullptr, 16));
    // Each word gives four bytes, highest first, so the word 2321 becomes 00 00 23 21. The result
    // is therefore a multiple of four bytes long, and any XDR padding is still in it.
    for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>((v >> shift) & 0xff);
  }
  return bytes;
}

// A file as it travels: 64-bit length, then chunks (length, bytes, padding).
std::string file_of(const std::string& bytes) {
  // Reads a big-endian 32-bit word; the caller must make sure four bytes exist at that place. The
  // cast through unsigned char matters: where char is signed, a byte of 0xff would widen to
  // 0xffffffff and its set bits would swamp the higher bytes.
  auto word = [&](size_t at) {
    return (static_cast<unsigned>(static_cast<unsigned char>(bytes[at])) << 24) |
           (static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 1])) << 16) |
           (static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 2])) << 8) |
           static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 3]));
  };
  // Without eight bytes there is no length to read; the marker makes the caller's comparison fail
  // with a readable value.
  if (bytes.size() < 8) return "<short>";
  size_t size = (static_cast<size_t>(word(0)) << 32) | word(4);
  std::string out;
  size_t at = 8;
  // Stops at the announced size or when no further chunk length fits, so truncated data gives a
  // shorter string, not an endless loop. Even a chunk of length 0 moves on by four.
  while (out.size() < size && at + 4 <= bytes.size()) {
    size_t n = word(at);
    at += 4;
    out += bytes.substr(at, n);
    // Chunks are padded to a multiple of four: 5 bytes occupy 8. With one 5-byte chunk the
    // position goes 8, 12, 20; adding only n would read the next length out of the padding.
    at += (n + 3) / 4 * 4;
  }
  return out;
}

// The job of a "RECV raw" line, decoded as the daemon will (with a
// reference for the caller), or null.
Job* decodedJob(const std::string& line) {
  std::string job_bytes = raw_bytes(line);
  datum buf(job_bytes.data(), static_cast<int>(job_bytes.size()));
  VnStream in(buf, XDR_DECODE);
  in.routeFlag(VnStream::makeRouteFlag(1, 2, 34));
  Element* e = nullptr;
  if (!routeElement(in, e)) return nullptr;
  Job* job = dynamic_cast<Job*>(e);
  // The reference taken here is the caller's to give back, with rel_ref("test") after the last use
  // of the job. An element of another type is discarded and the caller gets null.
  if (job) job->get_ref("test");
  else Element::discard(e);
  return job;
}

// GoogleTest builds a new fixture for each test, so the folder, configuration, log and fake daemon
// are not shared between tests. A fatal failure in SetUp keeps the test body from running.
class Submit : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(harness::mungeRunning()) << "munged does not answer on this machine; start it (scripts/env-setup)";
    std::string out;
    ASSERT_EQ(harness::run({"/bin/bash", std::string(VARN_SOURCE_DIR) + "/scripts/mkcluster", dir.file("cluster")},
                           out),
              0)
        << out;
    std::stringstream lines(out);
    for (std::string l; std::getline(lines, l);) {
      size_t eq = l.find('=');
      if (eq == std::string::npos) continue;
      std::string v = l.substr(eq + 1);
      // Takes off one pair of single quotes, so '/a/b' becomes /a/b. The size check keeps a lone
      // quote from counting as both the opening and the closing one.
      if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') v = v.substr(1, v.size() - 2);
      // The comparison covers the whole key up to the equals sign, so CONFIG does not also match
      // VARN_CONFIG_FILE. Keys other than these three are ignored.
      if (l.compare(0, eq, "VARN_CONFIG_FILE") == 0) config_ = v;
      if (l.compare(0, eq, "SCHEDD_PORT") == 0) port_ = std::stoi(v);
      if (l.compare(0, eq, "CONFIG") == 0) cluster_config_ = v;
    }
    ASSERT_FALSE(config_.empty()) << out;
    ASSERT_GT(port_, 0) << out;
    // The environment belongs to the whole test process and is inherited by the commands it
    // starts. Setting it with overwrite in each SetUp also undoes a value that an earlier test
    // left behind.
    setenv("VARN_CONFIG_FILE", config_.c_str(), 1);
    host_ = VnSocket::localHostName();
  }

  // Replaces any earlier content. The temporary stream is destroyed at the end of the statement,
  // which flushes and closes the file before a command can read it.
  void write(const std::string& name, const std::string& text) { std::ofstream(dir.file(name)) << text; }

  // Starts the fake job-queue daemon with the given answers.
  void startDaemon(const std::string& script) {
    write("daemon.script", script);
    daemon_ = Process({harness::program("vnpeer"), "listen", "-p", std::to_string(port_), "-s",
                       dir.file("daemon.script"), "-l", log()},
                      dir.file("daemon.out"));
    // Waiting for the port keeps vnrsubmit from running before anyone listens. A failure here
    // returns only from startDaemon; the calling test goes on.
    ASSERT_TRUE(harness::waitForPort("127.0.0.1", port_));
  }

  // Runs vnrsubmit in the test folder through the shell (for "<" and
  // "2>&1"); answers its exit code.
  int submit(const std::string& args, std::string& out) {
    // The arguments reach the shell unquoted, so it splits them and handles redirections. With
    // exec the shell is replaced by vnrsubmit, whose exit code is then the one seen; out holds
    // both output streams.
    return harness::run({"/bin/sh", "-c", "cd '" + dir.path() + "' && exec '" + vnrsubmit() + "' " + args + " 2>&1"},
                        out);
  }

  std::string log() const { return dir.file("daemon.log"); }

  // The daemon's lines that start with `prefix`, in order.
  std::vector<std::string> lines(const std::string& prefix) {
    // Reads the log afresh on each call, so the result is a snapshot; wait with ended first if the
    // exchange may still be going on.
    std::vector<std::string> v;
    std::stringstream in(harness::readFile(log()));
    for (std::string l; std::getline(in, l);)
      if (l.rfind(prefix, 0) == 0) v.push_back(l);
    return v;
  }

  // One accepted submission makes two connections, command 30 for the job number and 34 for the
  // job, so tests wait for twice the number of submissions. The log is written by another process
  // and may trail vnrsubmit's exit. More than count also passes, hence the separate exact checks
  // on CONNECTION lines.
  bool ended(int count) { return harness::countLines(log(), "END command=") >= count; }

  // Declared before daemon_, so it is destroyed after it: members go in reverse order, and the
  // folder outlives the process object whose script and log lie in it.
  TempDir dir;
  std::string config_;
  std::string cluster_config_;
  int port_ = 0;
  std::string host_;
  Process daemon_;
};

// Answers for a job of `exes` executables: a job number, then A1 = 1 and,
// after the files, A2 = 1.
// `after`: what the daemon says after its second acknowledgement (for a
// job it sends on to another cluster).
std::string accepting(int number, int exes, const std::string& after = "") {
  // For accepting(7, 2) the second line reads "34: ?raw i:1 eor skip ?raw skip ?raw skip ?i skip
  // ?raw i:1 eor": the job, two executables, the flag, the job command file. An accepted job thus
  // logs exes + 2 raw lines, and exes must match what the job really sends.
  std::string s = "30: s:" + VnSocket::localHostName() + " i:" + std::to_string(number) + " eor\n34: ?raw i:1 eor";
  for (int i = 0; i < exes; ++i) s += " skip ?raw";
  return s + " skip ?i skip ?raw i:1 eor" + after + "\n";
}

TEST_F(Submit, SendsTheJobItsExecutablesAndJcfAndPrintsTheJobId) {
  startDaemon(accepting(7, 2));
  write("prog", "#!/bin/sh\necho the program\n");
  // A step statement closes the step whose keywords stand above it. The first step names prog; the
  // second names no executable, so the job command file itself becomes the second one.
  std::string jcf =
      "#!/bin/sh\n"
      "#VNR job_name = two\n"
      "#VNR executable = prog\n"
      "#VNR arguments = a b\n"
      "#VNR step\n"
      "#VNR class = small\n"
      "#VNR step\n"
      "echo the script\n";
  write("job.cmd", jcf);
  std::string out;
  ASSERT_EQ(submit("job.cmd", out), 0) << out;
  EXPECT_EQ(out, "vnrsubmit: job \"" + host_ + ".7\" submitted with 2 steps.\n");
  ASSERT_TRUE(harness::waitFor([&] { return ended(2); }));

  // Both connections carry the submitting user, as MUNGE proved it.
  std::vector<std::string> conns = lines("CONNECTION");
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_NE(conns[0].find("command=30 "), std::string::npos);
  EXPECT_NE(conns[1].find("command=34 "), std::string::npos);
  // The space after the name keeps a user whose name merely begins with this one from matching.
  for (const std::string& c : conns)
    EXPECT_NE(c.find("user=" + connstart::processUser() + " "), std::string::npos) << c;

  std::vector<std::string> raws = lines("RECV raw");
  ASSERT_EQ(raws.size(), 4u) << harness::readFile(log());
  // The job, decoded as the daemon will: its credential is the same user.
  Job* job = decodedJob(raws[0]);
  ASSERT_NE(job, nullptr);
  EXPECT_STREQ(job->job_id.c_str(), (host_ + ".7").c_str());
  EXPECT_EQ(job->executable_count, 2);
  ASSERT_NE(job->credential(), nullptr);
  EXPECT_STREQ(job->credential()->user_name.c_str(), connstart::processUser().c_str());
  EXPECT_EQ(job->credential()->uid, static_cast<int>(geteuid()));
  ASSERT_EQ(job->steps.size(), 2);
  TaskVars* first = job->steps[0]->nodes[0]->tasks[0]->task_vars;
  TaskVars* second = job->steps[1]->nodes[0]->tasks[0]->task_vars;
  EXPECT_STREQ(first->executable.c_str(), dir.file("prog").c_str());
  EXPECT_STREQ(first->exec_args.c_str(), "a b");
  EXPECT_EQ(first->executable_index, 0);
  EXPECT_STREQ(second->executable.c_str(), dir.file("job.cmd").c_str());
  EXPECT_EQ(second->executable_index, 1);
  // The first and second pointers lead into the job, so they must not be used after this release.
  job->rel_ref("test");

  // The executables in index order, the flag, then the job command file.
  EXPECT_EQ(file_of(raw_bytes(raws[1])), "#!/bin/sh\necho the program\n");
  EXPECT_EQ(file_of(raw_bytes(raws[2])), jcf);
  EXPECT_EQ(lines("RECV int"), std::vector<std::string>{"RECV int 1"});
  EXPECT_EQ(file_of(raw_bytes(raws[3])), jcf);
}

// A class must be one of the configuration's; a step without one gets its
// user's default_class (the user's own stanza before the default one).
TEST_F(Submit, ClassesAreTheConfigurationsAndAStepWithoutOneGetsTheDefaultClass) {
  // The stanzas must be in place before the first submission. They add the class large and make it
  // the default of the user running the test, which the job without a class relies on below.
  std::string cluster_config = dir.file("cluster") + "/Varn_config";
  std::ofstream(cluster_config, std::ios::app) << "\nlarge: type = class\n\n"
                                               << connstart::processUser() << ": type = user\n"
                                               << "    default_class = large\n";
  startDaemon(accepting(5, 1));
  write("big.cmd", "#!/bin/sh\n#VNR step\n#VNR Class = big\n#VNR step\necho big\n");
  write("default.cmd", "#!/bin/sh\n#VNR class = default\necho default\n");
  std::string out;
  EXPECT_EQ(submit("big.cmd", out), 1) << out;
  EXPECT_EQ(out, "vnrsubmit: big.cmd:3: Class: class \"big\" is not configured (configured: small, large)\n");
  EXPECT_EQ(submit("default.cmd", out), 1) << out;
  EXPECT_NE(out.find("default.cmd:2: class: class \"default\" is not configured"), std::string::npos) << out;

  // The class line comes after the first step statement and so belongs to the second step only;
  // the first is the one that must get large.
  write("job.cmd", "#!/bin/sh\n#VNR step\n#VNR class = small\n#VNR step\necho two\n");
  ASSERT_EQ(submit("-q job.cmd", out), 0) << out;
  ASSERT_TRUE(harness::waitFor([&] { return ended(2); }));
  // Three runs but two connections, which is what the one accepted job needs.
  EXPECT_EQ(lines("CONNECTION").size(), 2u) << "the refused files reached the daemon";
  std::vector<std::string> raws = lines("RECV raw");
  ASSERT_FALSE(raws.empty()) << harness::readFile(log());
  std::string job_bytes = raw_bytes(raws[0]);
  datum buf(job_bytes.data(), static_cast<int>(job_bytes.size()));
  VnStream in(buf, XDR_DECODE);
  in.routeFlag(VnStream::makeRouteFlag(1, 2, 34));
  Element* e = nullptr;
  ASSERT_TRUE(routeElement(in, e));
  Job* job = dynamic_cast<Job*>(e);
  ASSERT_NE(job, nullptr);
  job->get_ref("test");
  ASSERT_EQ(job->steps.size(), 2);
  ASSERT_NE(job->steps[0]->step_vars, nullptr);
  ASSERT_NE(job->steps[1]->step_vars, nullptr);
  EXPECT_STREQ(job->steps[0]->step_vars->job_class.c_str(), "large");
  EXPECT_STREQ(job->steps[1]->step_vars->job_class.c_str(), "small");
  job->rel_ref("test");
}

TEST_F(Submit, QuietFromStandardInputPrintsOnlyTheId) {
  startDaemon(accepting(8, 1));
  std::string jcf = "#!/bin/sh\n#VNR output = out.txt\necho from stdin\n";
  write("piped", jcf);
  std::string out;
  ASSERT_EQ(submit("-q - < piped", out), 0) << out;
  EXPECT_EQ(out, host_ + ".8\n");
  ASSERT_TRUE(harness::waitFor([&] { return ended(2); }));
  std::vector<std::string> raws = lines("RECV raw");
  ASSERT_EQ(raws.size(), 3u);
  // The script itself is the one executable.
  EXPECT_EQ(file_of(raw_bytes(raws[1])), jcf);
  EXPECT_EQ(file_of(raw_bytes(raws[2])), jcf);
}

TEST_F(Submit, BadJobCommandFilesNeverReachTheDaemon) {
  // The daemon would accept any job, so a bad file that slipped through would show up in its log
  // and not just fail to connect.
  startDaemon(accepting(9, 1));
  struct Case {
    const char* file;
    const char* text;
    const char* says;
  } cases[] = {
      {"unknown.cmd", "#!/bin/sh\n#VNR nodes = 2\n", "unknown.cmd:2: nodes: unknown keyword"},
      {"number.cmd", "#VNR job_type = parallel\n#VNR node = two\n#VNR step\n", "number.cmd:2: node: \"two\" is not"},
      {"missing.cmd", "\n#VNR class = a\n#VNR executable = ./not-there\n",
       "missing.cmd:3: executable: \"./not-there\" cannot be found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    write(c.file, c.text);
    std::string out;
    EXPECT_EQ(submit(c.file, out), 1) << out;
    EXPECT_EQ(out.rfind(std::string("vnrsubmit: ") + c.says, 0), 0u) << out;
  }
  std::string out;
  EXPECT_EQ(submit("no-such-file.cmd", out), 1);
  EXPECT_NE(out.find("no-such-file.cmd: cannot open"), std::string::npos) << out;

  // A good job after them is the daemon's first and only one.
  write("good.cmd", "echo good\n");
  // This file has no #VNR line at all and is still accepted as a job.
  ASSERT_EQ(submit("-q good.cmd", out), 0) << out;
  ASSERT_TRUE(harness::waitFor([&] { return ended(2); }));
  EXPECT_EQ(lines("CONNECTION").size(), 2u) << harness::readFile(log());
  EXPECT_EQ(harness::countLines(log(), "command=30 "), 1);
}

TEST_F(Submit, RefusalsAreErrorsWithExitCodeThree) {
  std::string me = VnSocket::localHostName();
  // Each script breaks the exchange at a later point than the one before, from the answer to
  // command 30 to the final acknowledgement; the last case closes without answering the job. The
  // %20 in a script's text stands for the space expected in the message.
  struct Case {
    const char* what;
    std::string script;
    const char* says;
  } cases[] = {
      {"drained", "30: s:Drained i:-1 eor\n", "is drained and takes no new jobs"},
      {"no job number", "30: s:" + me + " i:-1 eor\n", "could not give a job number"},
      {"job refused", "30: s:" + me + " i:3 eor\n34: ?raw i:0 eor\n", "refused the job"},
      {"files refused", "30: s:" + me + " i:3 eor\n34: ?raw i:1 eor skip ?raw skip ?i skip ?raw i:0 eor\n",
       "could not take the job's files"},
      {"input copy failed",
       "30: s:" + me + " i:3 eor\n34: ?raw i:1 eor skip ?raw skip ?i skip ?raw i:2 eor s:no%20space eor\n",
       "could not copy the job's input files: no space"},
      {"closed without answer", "30: s:" + me + " i:3 eor\n34: ?raw close\n", "ended the exchange"},
  };
  write("job.cmd", "#!/bin/sh\necho hi\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    startDaemon(c.script);
    std::string out;
    EXPECT_EQ(submit("job.cmd", out), 3) << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
    EXPECT_EQ(out.find("submitted"), std::string::npos) << out;
    // Every case listens on the same port and writes the same log, so the old daemon must be gone
    // and its log removed before the next starts. The check after the loop also relies on the port
    // being free.
    daemon_.stop();
    unlink(log().c_str());
  }

  // Nobody listening.
  std::string out;
  EXPECT_EQ(submit("job.cmd", out), 3) << out;
  EXPECT_NE(out.find("cannot reach the job-queue daemon"), std::string::npos) << out;

  // No configuration to find the daemon by.
  std::string missing = dir.file("nowhere/Varn.cfg");
  setenv("VARN_CONFIG_FILE", missing.c_str(), 1);
  EXPECT_EQ(submit("job.cmd", out), 3) << out;
  EXPECT_NE(out.find(missing), std::string::npos) << out;
}

// cluster_list: the clusters must be the multicluster's; the job carries
// them with who submitted it from where, "any" asks for the metric, and a
// list of this cluster alone keeps the job here.  Bad lists never reach the
// daemon.
TEST_F(Submit, AClusterListNamesClustersOfTheMulticlusterAndTravelsWithTheJob) {
  auto jcf = [](const std::string& list) { return "#!/bin/sh\n#VNR cluster_list = " + list + "\necho hi\n"; };
  std::string out;
  write("job.cmd", jcf("beta"));
  // This must run before the cluster stanzas are appended below, while the configuration still
  // knows no multicluster.
  EXPECT_EQ(submit("job.cmd", out), 1) << out;
  EXPECT_NE(out.find("cluster_list: this cluster is not part of a multicluster"), std::string::npos) << out;

  ASSERT_FALSE(cluster_config_.empty());
  std::ofstream(cluster_config_, std::ios::app) << "\nalpha: type = cluster\n    local = true\n"
                                                << "beta: type = cluster\n    inbound_hosts = 127.0.0.9\n";
  struct Bad {
    const char* list;
    const char* says;
  } bad[] = {
      {"gamma", "cluster_list: \"gamma\" is not a cluster of this multicluster"},
      {"beta any", "\"any\" lets the cluster metric choose and stands alone"},
      {"beta b/eta", "\"b/eta\" is not a cluster name"},
      {"-beta", "\"-beta\" is not a cluster name"},
  };
  // No daemon is listening yet. A list that passed the check would end in exit code 3 for an
  // unreachable daemon, so code 1 shows that the refusal came first.
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.list);
    write("job.cmd", jcf(b.list));
    EXPECT_EQ(submit("job.cmd", out), 1) << out;
    EXPECT_NE(out.find(b.says), std::string::npos) << out;
  }
  // In a later step it belongs to the job, not to a step.
  write("late.cmd", "#VNR executable = /bin/true\n#VNR step\n#VNR cluster_list = beta\n#VNR step\n");
  EXPECT_EQ(submit("late.cmd", out), 1) << out;

  // A job for beta waits for the daemon's outcome; the others do not read
  // what it says after the second acknowledgement.
  startDaemon(accepting(5, 1, " i:0 i:137 i:0 s:assigned eor i:1 i:34 i:0 s:submitted.there eor"));
  for (const char* list : {"beta alpha beta", "ANY", "alpha"}) {
    write("job.cmd", jcf(list));
    ASSERT_EQ(submit("-q job.cmd", out), 0) << list << ": " << out;
    // The script answers every submission with the number 5, so all three print the same id.
    EXPECT_EQ(out, host_ + ".5\n") << list;
  }
  ASSERT_TRUE(harness::waitFor([&] { return ended(6); }));
  EXPECT_EQ(lines("CONNECTION").size(), 6u) << harness::readFile(log());
  // Each job, then its script and its job command file.
  std::vector<std::string> raws = lines("RECV raw");
  // Three submissions with three raw lines each, so the jobs themselves are at 0, 3 and 6.
  ASSERT_EQ(raws.size(), 9u) << harness::readFile(log());

  Job* job = decodedJob(raws[0]);
  ASSERT_NE(job, nullptr);
  ClusterInfo* info = job->cluster_info;
  ASSERT_NE(info, nullptr);
  // "beta alpha beta" shrinks to beta, alpha: the repeat is dropped and the order of first mention
  // kept. The first name is also the requested and scheduling cluster, while alpha, marked local,
  // is the submitting and sending one.
  ASSERT_EQ(info->requested_cluster_list.count, 2);
  EXPECT_STREQ(info->requested_cluster_list.rep[0].c_str(), "beta");
  EXPECT_STREQ(info->requested_cluster_list.rep[1].c_str(), "alpha");
  EXPECT_STREQ(info->requested_cluster.c_str(), "beta");
  EXPECT_STREQ(info->scheduling_cluster.c_str(), "beta");
  EXPECT_STREQ(info->submitting_cluster.c_str(), "alpha");
  EXPECT_STREQ(info->sending_cluster.c_str(), "alpha");
  EXPECT_STREQ(info->submitting_user.c_str(), connstart::processUser().c_str());
  EXPECT_STREQ(info->jobid_schedd.c_str(), host_.c_str());
  EXPECT_EQ(info->metric_request, 0);
  EXPECT_EQ(info->transfer_request, 0);
  job->rel_ref("test");

  job = decodedJob(raws[3]);
  ASSERT_NE(job, nullptr);
  ASSERT_NE(job->cluster_info, nullptr);
  // "ANY" in capitals is taken as the word any: it sets the metric request and leaves no names in
  // the list.
  EXPECT_EQ(job->cluster_info->metric_request, 1);
  EXPECT_EQ(job->cluster_info->requested_cluster_list.count, 0);
  job->rel_ref("test");

  job = decodedJob(raws[6]);
  ASSERT_NE(job, nullptr);
  // Naming only the local cluster leaves the job without any cluster information.
  EXPECT_EQ(job->cluster_info, nullptr);
  job->rel_ref("test");
}

TEST_F(Submit, UsageAndHelp) {
  std::string out;
  EXPECT_EQ(submit("", out), 2);
  EXPECT_NE(out.find("usage: vnrsubmit [-q] FILE"), std::string::npos) << out;
  EXPECT_EQ(submit("-x job.cmd", out), 2);
  EXPECT_NE(out.find("unknown option -x"), std::string::npos) << out;
  // Neither file exists, yet the code is 2 and not the 1 of a file that cannot be opened: wrong
  // use is found first.
  EXPECT_EQ(submit("a.cmd b.cmd", out), 2);
  EXPECT_EQ(submit("--help", out), 0);
  EXPECT_EQ(out.rfind("usage: vnrsubmit [-q] FILE", 0), 0u) << out;
}

}  // namespace
