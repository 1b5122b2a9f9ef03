// The administrator commands on machines that are network namespaces of
// their own: vnrctl starts the masters of three machines (here, and through
// a remote shell that runs the command in the other machine's namespace),
// sends them control requests, lists versions, checks the configuration and
// stops one machine's daemons; vnracctmrg gathers the history of two
// job-queue daemons whose jobs completed into one global history file.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "commands/vnrctl/VnrCtl.h"
#include "tests/harness/Harness.h"
#include "tests/harness/NodeTreeCluster.h"

namespace fs = std::filesystem;
using harness::NodeTreeCluster;
using harness::readFile;
using harness::waitFor;

namespace {

using harness::has;

constexpr int kWaitMs = 120000;

int count(const std::string& hay, const std::string& needle) {
  int n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + needle.size())) ++n;
  return n;
}

bool answers(const std::string& address, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::string built(const std::string& p) { return std::string(VARN_BUILD_DIR) + "/" + p; }

// Three node machines under masters that vnrctl starts.
class ControlledMachines {
 public:
  // The built starter: the version listing runs each program's -v.
  ControlledMachines() : t(3, true) {
    t.start_nodes = false;
    rsh = dir.file("rsh");
    t.keywords = {"MASTER=" + built("master/Varn_master"), "STARTD=" + built("startd/Varn_startd"),
                  "BIN=" + built("commands"), "VN_RSH_COMMAND=" + rsh};
  }

  // The remote shell: "rsh HOST -n LINE" runs LINE with a shell in HOST's
  // namespace, with HOST's configuration.
  void writeRemoteShell() {
    std::string s = "#!/bin/sh\nhost=$1; shift\n[ \"$1\" = -n ] && shift\ncase \"$host\" in\n";
    for (int i = 1; i <= t.nodes; ++i) {
      s += "  " + t.host(i) + ")";
      for (const std::string& w : env(i, {"/bin/sh", "-c"})) s += " " + vnrctl::shellQuote(w);
      s += " \"$*\"; exit $? ;;\n";
    }
    s += "esac\necho \"rsh: unknown host $host\" >&2\nexit 255\n";
    std::ofstream(rsh) << s;
    ::chmod(rsh.c_str(), 0755);
    ::chmod(dir.path().c_str(), 0755);
  }

  std::vector<std::string> env(int i, const std::vector<std::string>& argv) const {
    std::vector<std::string> a = {"VARN_FREEZER_GROUP=varn_ctl_" + std::to_string(::getpid()) + "_" + std::to_string(i),
                                  "VARN_TEST_STARTD_SOCKET=" + t.nodeDir(i) + "/comm/Varn_startd_unix_stream"};
    a.insert(a.end(), argv.begin(), argv.end());
    return t.on(i, t.nodeDir(i) + "/Varn.cfg", a);
  }

  int vnrctl(int from, const std::vector<std::string>& args, std::string& out) {
    std::vector<std::string> argv = {built("commands/vnrctl")};
    argv.insert(argv.end(), args.begin(), args.end());
    return harness::run(env(from, argv), out, kWaitMs);
  }

  bool startdAnswers(int i) { return answers(t.net[size_t(i)].address, t.port("STARTD_PORT")); }
  std::string masterLog(int i) const { return readFile(t.masterLog(i)); }

  harness::TempDir dir;
  NodeTreeCluster t;
  std::string rsh;
};

TEST(AdminNetns, VnrctlStartsControlsAndStopsTheMastersOfThreeMachines) {
  std::string why;
  if (!harness::NetNamespaces::usableWith({"varnuser1"}, why)) GTEST_SKIP() << why;
  ControlledMachines m;
  NodeTreeCluster& t = m.t;
  ASSERT_TRUE(t.net.ok()) << t.net.error();
  ASSERT_TRUE(t.start()) << t.everything();
  m.writeRemoteShell();
  // The third machine takes control requests from another administrator
  // only: its master refuses root's.
  {
    const std::string cfg = t.nodeDir(3) + "/Varn_config";
    std::ofstream(cfg, std::ios::app) << "\nVARN_ADMIN = varn\n";
  }

  // Started here on the first machine, through the remote shell on the
  // other two.
  std::string out;
  ASSERT_EQ(m.vnrctl(1, {"start"}, out), 0) << out;
  EXPECT_TRUE(has(out, "vnrctl: Attempting to start Varnock on host " + t.host(1))) << out;
  for (int i : {2, 3}) {
    ASSERT_EQ(m.vnrctl(1, {"-h", t.host(i), "start"}, out), 0) << out;
    EXPECT_TRUE(has(out, "vnrctl: Attempting to start Varnock on host " + t.host(i))) << out;
  }
  for (int i = 1; i <= 3; ++i)
    ASSERT_TRUE(waitFor([&] { return m.startdAnswers(i); }, kWaitMs)) << "node daemon " << i << "\n" << t.everything();

  // Every machine: machine 0 runs no master, the third refuses; the others
  // are still served and the exit code names the failure.
  EXPECT_EQ(m.vnrctl(1, {"-g", "drain"}, out), 1) << out;
  for (int i : {1, 2}) {
    EXPECT_TRUE(has(out, "vnrctl: Sent drain command to host " + t.host(i))) << out;
    EXPECT_TRUE(waitFor([&] { return has(m.masterLog(i), "Got DRAIN command from \"root\""); }, kWaitMs)) << m.masterLog(i);
  }
  EXPECT_TRUE(has(out, "vnrctl: 6381-025 Only the Varnock administrator is permitted to issue this command.")) << out;
  EXPECT_TRUE(has(out, "vnrctl: 6381-183 Error occurred sending drain command to " + t.host(3))) << out;
  EXPECT_TRUE(has(out, "vnrctl: 6381-183 Error occurred sending drain command to " + t.host(0))) << out;
  EXPECT_FALSE(has(m.masterLog(3), "Got DRAIN command")) << m.masterLog(3);

  struct Request {
    std::vector<std::string> args;
    int machine;
    std::string logged;  // in the machine's master log ("" when none)
  };
  for (const Request& r : std::vector<Request>{{{"-h", t.host(1), "resume"}, 1, "Got RESUME command from \"root\""},
                                               {{"-h", t.host(2), "drain", "jobmgr"}, 2, "Got DRAINSCHEDD command"},
                                               {{"-h", t.host(2), "reconfig"}, 2, "Got RECONFIG command from \"root\""},
                                               {{"-h", t.host(3), "version"}, 3, ""},
                                               {{"ckconfig"}, 1, ""}}) {
    SCOPED_TRACE(r.args.back());
    const int rc = m.vnrctl(1, r.args, out);
    if (r.args.back() == "version") {
      // The listing ran on the third machine (whether it could list every
      // installed part is the master's own business).
      EXPECT_TRUE(has(out, "*****\n" + t.host(3) + "\nVarn_master ")) << out;
    } else {
      EXPECT_EQ(rc, 0) << out;
    }
    if (!r.logged.empty()) {
      EXPECT_TRUE(has(out, "vnrctl: Sent " + r.args[2] + " command to host " + t.host(r.machine))) << out;
      EXPECT_TRUE(waitFor([&] { return has(m.masterLog(r.machine), r.logged); }, kWaitMs)) << m.masterLog(r.machine);
    }
  }

  // beta's daemons stop; the others run on.
  EXPECT_EQ(m.vnrctl(1, {"-h", t.host(2), "stop"}, out), 0) << out;
  EXPECT_TRUE(has(out, "vnrctl: Sent stop command to host " + t.host(2))) << out;
  EXPECT_TRUE(waitFor([&] { return !m.startdAnswers(2); }, kWaitMs)) << t.everything();
  EXPECT_TRUE(m.startdAnswers(1));
  EXPECT_TRUE(m.startdAnswers(3));
  // A machine whose master is gone is named (the master ends after its
  // daemons: until then it still takes the request).
  EXPECT_TRUE(waitFor([&] { return m.vnrctl(1, {"-h", t.host(2), "drain"}, out) == 1; }, kWaitMs)) << out;
  EXPECT_TRUE(has(out, "vnrctl: 6381-183 Error occurred sending drain command to " + t.host(2))) << out;
}

TEST(AdminNetns, VnracctmrgGathersTheHistoryOfTwoJobQueueDaemons) {
  std::string why;
  if (!harness::NetNamespaces::usableWith({"varnuser1"}, why)) GTEST_SKIP() << why;
  NodeTreeCluster t(1, false, true);
  ASSERT_TRUE(t.net.ok()) << t.net.error();
  ASSERT_TRUE(t.start()) << t.everything();
  ASSERT_TRUE(t.startSecondSchedd()) << t.everything();
  const int b = t.second();
  const std::string history_a = t.c->v.at("SPOOL") + "/history", history_b = t.secondDir() + "/spool/history";

  // One job completes on each job-queue daemon.
  const std::string sid_a = t.submit("serial", 1);
  ASSERT_FALSE(sid_a.empty()) << t.everything();
  t.submit_from = b;
  const std::string sid_b = t.submit("serial", 1);
  ASSERT_FALSE(sid_b.empty()) << t.everything() << readFile(t.secondLog());
  const std::string job_a = sid_a.substr(0, sid_a.rfind('.')), job_b = sid_b.substr(0, sid_b.rfind('.'));
  t.complete(sid_a);
  t.complete(sid_b);
  ASSERT_TRUE(waitFor([&] { return has(readFile(history_a), job_a); }, kWaitMs)) << t.everything();
  ASSERT_TRUE(waitFor([&] { return has(readFile(history_b), job_b); }, kWaitMs)) << readFile(t.secondLog());
  const int in_a = count(readFile(history_a), job_a), in_b = count(readFile(history_b), job_b);

  harness::TempDir temp;
  const std::string into = temp.file("merged");
  fs::create_directories(into);
  auto merge = [&](const std::vector<std::string>& more, std::string& out) {
    std::vector<std::string> argv = {built("commands/vnracctmrg"), "-h", t.host(0), t.host(b), "-d", into};
    argv.insert(argv.end(), more.begin(), more.end());
    return harness::run(t.on(0, t.c->v.at("VARN_CONFIG_FILE"), argv), out, kWaitMs);
  };
  std::string out;
  ASSERT_EQ(merge({}, out), 0) << out;
  for (int i : {0, b}) EXPECT_TRUE(has(out, "vnracctmrg: History transferred successfully from " + t.host(i))) << out;
  std::vector<std::string> files;
  for (auto& e : fs::directory_iterator(into)) files.push_back(e.path().string());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(fs::path(files[0]).filename().string().rfind("globalhist.", 0), 0u) << files[0];
  const std::string merged = readFile(files[0]);
  EXPECT_EQ(count(merged, job_a), in_a);
  EXPECT_EQ(count(merged, job_b), in_b);
  // Each daemon emptied the file it was told was kept.
  EXPECT_TRUE(waitFor([&] { return readFile(history_a).empty() && readFile(history_b).empty(); }, kWaitMs));

  // Again: nothing is left to gather, and nothing is gathered twice.
  ASSERT_EQ(merge({}, out), 0) << out;
  for (int i : {0, b}) {
    const std::string h = t.host(i);
    EXPECT_TRUE(has(out, "History file has a length of 0 on host " + h) ||
                has(out, "No history file is available on host " + h))
        << out;
  }
  EXPECT_EQ(readFile(files[0]), merged);

  // Reservation history: there is none on either daemon.
  ASSERT_EQ(merge({"-R"}, out), 0) << out;
  EXPECT_FALSE(has(out, "transferred successfully")) << out;
  for (auto& e : fs::directory_iterator(into))
    if (e.path().filename().string().rfind("reservation_globalhist.", 0) == 0) {
      EXPECT_TRUE(readFile(e.path()).empty());
    }
}

}  // namespace
