// Steps on three machines, each a network namespace of its own with its own
// address and host name: three real node daemons, the real job-queue daemon
// and the stand-in central manager on a fourth.  The jobs (three nodes) are
// submitted with vnrsubmit and started down the tree of node daemons: the
// first machine is the root, the other two are its children.  The starters
// are a stand-in that reports RUNNING to its node daemon at once, COMPLETED
// when the test lets the step complete (a file complete.<step> in the
// starters' folder, or complete.<step>.<host> for one node), and REMOVED
// once it was told to end (SIGINT) and the test lets it go (a file
// release.<step>.<host>).
// Each node records its level and parent; the root sends the tree's
// statuses to the job-queue daemon once per cycle; the first step
// completes.  For the second, a kill sent down the tree reaches every
// starter once, a repeated kill is passed on but not carried out again;
// a child's accounting goes to the root; with the root's daemon killed, the
// other child's next status and accounting go straight to the job-queue
// daemon.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <algorithm>
#include <string>
#include <vector>

#include "lib/fwork/HierJobCmd.h"
#include "lib/fwork/HierarchicalCommunique.h"
#include "lib/fwork/JobStartOrder.h"
#include "lib/model/Status.h"
#include "lib/net/MungeAuth.h"
#include "lib/net/RouteDaemon.h"
#include "lib/net/VnStream.h"
#include "lib/net/datum.h"
#include "lib/trans/AllCommands.h"
#include "tests/harness/StartdProgramFixture.h"
#include "tests/harness/NetNamespaces.h"

namespace fs = std::filesystem;
using namespace startd_program;

namespace {

// A state's last byte as printf's octal escape (the states are below 256).
std::string octalState(int state) {
  char b[8];
  std::snprintf(b, sizeof b, "%03o", state & 0xff);
  return b;
}

// A status in the fast form, as vnpeer words.
std::string statusWords(int state) {
  Status st;
  st.state = static_cast<Status::state_code>(state);
  datum buf;
  {
    VnStream out(buf, XDR_ENCODE);
    out.routeFlag(VN_XactStarter, VN_XactStartd, JobStatusCmd);
    EXPECT_TRUE(st.routeFastPath(out));
  }
  std::string w;
  for (int i = 0; i + 4 <= buf.dsize; i += 4) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(buf.dptr + i);
    unsigned v = (unsigned(p[0]) << 24) | (unsigned(p[1]) << 16) | (unsigned(p[2]) << 8) | p[3];
    w += " u:" + std::to_string(v);
  }
  return w;
}

struct TreeCluster {
  harness::NetNamespaces net{4};  // 0: job-queue daemon and central manager; 1-3: nodes
  std::unique_ptr<harness::Cluster> c;
  std::string starters, starter_script, work;
  harness::Process rm, negotiator, schedd;
  std::vector<harness::Process> startds = std::vector<harness::Process>(4);
  std::vector<std::string> munge = std::vector<std::string>(4);
  bool real_starter = false;  // the built starter instead of the stand-in

  std::string host(int i) const { return net[size_t(i)].host; }
  std::string nodeDir(int i) const { return c->dir + "/node" + std::to_string(i); }
  std::string nodeLog(int i) const { return nodeDir(i) + "/log/StartLog"; }
  std::string scheddLog() const { return c->v.at("LOG") + "/SchedLog"; }
  int port(const char* key) const { return std::atoi(c->v.at(key).c_str()); }

  // The cluster's files: one configuration for all, each node with folders
  // of its own.
  bool write() {
    c = std::make_unique<harness::Cluster>(
        std::vector<std::string>{"STARTD_DEBUG=D_DAEMON D_FULLDEBUG D_HIERARCHY",
                                 "SCHEDD_DEBUG=D_DAEMON D_FULLDEBUG D_HIERARCHY",
                                 "NEGOTIATOR_LOG=$(LOG)/NegotiatorLog",
                                 // The real starters' ends reach the root by
                                 // either road: it waits little for them.
                                 real_starter ? "HIERARCHICAL_STATUS_WAIT=5" : "HIERARCHICAL_STATUS_WAIT=300",
                                 "ACCT = A_ON A_DETAIL"});
    chmod(c->dir.c_str(), 0755);
    starters = c->dir + "/starters";
    work = c->dir + "/work";
    fs::create_directories(starters);
    fs::create_directories(work);
    chmod(starters.c_str(), 0777);
    if (struct passwd* pw = getpwnam("varnuser1")) chown(work.c_str(), pw->pw_uid, pw->pw_gid);
    // The stand-in starter: RUNNING at once; let complete, it reports
    // COMPLETED and ends; told to end, it waits for the test's release,
    // then reports REMOVED and ends (a report that cannot be made is made
    // again: under load the node daemon may be slow to take it).  Like the
    // real starter it appends the step's last state to the step's status file in the execute folder
    // before it reports it (a state record: number 1, 4 bytes, the state,
    // all big-endian): a job command that comes once the step has left the
    // node daemon's table rebuilds the step from that file.
    starter_script = c->dir + "/tree_starter";
    std::ofstream(starter_script)
        << "#!/bin/sh\nd=" << starters << "\nme=$$\nstep=\nwhile [ $# -gt 0 ]; do [ \"$1\" = -s ] && step=$2; shift; done\n"
        << "[ -n \"$step\" ] || exec sleep 300\necho \"$step\" > \"$d/$me.step\"\n"
        << "state() { f=\"$(dirname \"$VARN_CONFIG_FILE\")/execute/job_status.$step\"; "
           "[ -f \"$f\" ] && printf \"\\000\\000\\000\\001\\000\\000\\000\\004\\000\\000\\000\\\\$1\" >> \"$f\"; }\n"
        << "report() { n=0; until " << harness::program("vnpeer")
        << " send -u \"$VARN_TEST_STARTD_SOCKET\" 63 \"s:$step\" $1 eor ?i >> \"$d/$me.reports\" 2>&1; do "
           "n=$((n+1)); [ $n -ge 20 ] && return 1; sleep 1; done; }\n"
        << "ended() { echo INT >> \"$d/$me.signals\"; while [ ! -e \"$d/release.$step.$(hostname)\" ]; do sleep 1; done; "
        << "state " << octalState(Status::STATE_REMOVED) << "; report \""
        << statusWords(Status::STATE_REMOVED) << "\"; exit 0; }\n"
        << "trap ended INT\ntrap 'echo QUIT >> \"$d/$me.signals\"; exit 0' QUIT TERM\n"
        << "report \"" << statusWords(Status::STATE_RUNNING) << "\"\n"
        << "while [ ! -e \"$d/complete.$step\" ] && [ ! -e \"$d/complete.$step.$(hostname)\" ]; do sleep 1 & wait $!; done\n"
        << "state " << octalState(Status::STATE_COMPLETED) << "\n"
        << "report \"" << statusWords(Status::STATE_COMPLETED) << "\"\n";
    chmod(starter_script.c_str(), 0755);
    for (size_t i = 0; i < 4; ++i)
      if ((munge[i] = net.startMunge(i, c->dir)).empty()) return false;
    std::string cfg = slurp(c->v.at("CONFIG"));
    const std::string self = c->v.at("HOST");
    // The machine names are the namespaces' host names.
    cfg = std::regex_replace(cfg, std::regex("(CENTRAL_MANAGER_LIST|RESOURCE_MGR_LIST) = .*"), "$1 = " + host(0));
    std::string stanza = self + ": type = machine\n    schedd_runs_here = true\n    startd_runs_here = true\n";
    size_t at = cfg.find(stanza);
    if (at == std::string::npos) return false;
    cfg.replace(at, stanza.size(),
                host(0) + ": type = machine\n    schedd_runs_here = true\n    startd_runs_here = false\n");
    for (int i = 1; i <= 3; ++i)
      cfg += "\n" + host(i) + ": type = machine\n    startd_runs_here = true\n    machine_group = group1\n"
             "    max_starters = 4\n    prestarted_starters = 0\n";
    cfg = real_starter ? "STARTER = " + std::string(VARN_BUILD_DIR) + "/starter/Varn_starter\n"
                         "STARTER_DEBUG = D_DAEMON D_FULLDEBUG\n" + cfg
                       : "STARTER = " + starter_script + "\n" + cfg;
    std::ofstream(c->v.at("CONFIG")) << "MUNGE_SOCKET = " + munge[0] + "\n" + cfg;
    for (int i = 1; i <= 3; ++i) {
      std::string d = nodeDir(i);
      for (const char* sub : {"log", "execute", "comm", "spool"}) fs::create_directories(d + "/" + sub);
      chmod((d + "/comm").c_str(), 01777);
      std::string mine = cfg;
      for (const char* k : {"LOG", "EXECUTE", "COMM", "SPOOL"})
        mine = std::regex_replace(mine, std::regex(std::string("\n") + k + " = [^\n]*"),
                                  std::string("\n") + k + " = " + d + "/" + std::string(k == std::string("LOG") ? "log" : k == std::string("EXECUTE") ? "execute" : k == std::string("COMM") ? "comm" : "spool"));
      std::ofstream(d + "/Varn_config") << "MUNGE_SOCKET = " + munge[size_t(i)] + "\n" + mine;
      std::string master = slurp(c->v.at("VARN_CONFIG_FILE"));
      master = std::regex_replace(master, std::regex("VarnConfig = [^\n]*"), "VarnConfig = " + d + "/Varn_config");
      std::ofstream(d + "/Varn.cfg") << master;
    }
    return true;
  }

  std::vector<std::string> on(int i, const std::string& config, std::vector<std::string> argv) const {
    std::vector<std::string> env = {"/usr/bin/env", "VARN_CONFIG_FILE=" + config};
    env.insert(env.end(), argv.begin(), argv.end());
    return net.run(size_t(i), env);
  }

  bool startNode(int i) {
    std::vector<std::string> argv = {"VARN_FREEZER_GROUP=varn_tree_" + std::to_string(getpid()) + "_" + std::to_string(i),
                                     "VARN_TEST_STARTD_SOCKET=" + nodeDir(i) + "/comm/Varn_startd_unix_stream",
                                     kStartd, "-f", "-c", nodeDir(i) + "/comm"};
    startds[size_t(i)] = harness::Process(on(i, nodeDir(i) + "/Varn.cfg", argv), nodeDir(i) + "/startd.out");
    return waitFor([&] { return contains(slurp(nodeLog(i)), "JOB_LIMIT_POLICY is being set to"); }) &&
           harness::waitForPort(net[size_t(i)].address, port("STARTD_PORT"));
  }

  bool start() {
    if (!write()) return false;
    const std::string cfg0 = c->v.at("VARN_CONFIG_FILE"), a0 = net[0].address;
    std::string rms = c->dir + "/rm.script";
    std::ofstream(rms) << "22: ?raw i:196608 eor\n19: ?raw\n203: ?raw i:1 eor\n20: ?raw\n";
    rm = harness::Process(on(0, cfg0, {harness::program("vnpeer"), "listen", "-a", a0, "-p", c->v.at("RESMGR_PORT"),
                                       "-l", c->dir + "/rm.log", "-s", rms}),
                          c->dir + "/rm.out");
    negotiator = harness::Process(on(0, cfg0, {std::string(VARN_BUILD_DIR) + "/platform/negotiator/Varn_negotiator",
                                               "-f", "-L", c->v.at("LOG") + "/NegotiatorLog"}),
                                  c->dir + "/negotiator.out");
    if (!harness::waitForPort(a0, port("NEGOTIATOR_PORT")) || !harness::waitForPort(a0, port("RESMGR_PORT")))
      return false;
    for (int i = 1; i <= 3; ++i)
      if (!startNode(i)) return false;
    schedd = harness::Process(on(0, cfg0, {std::string(VARN_BUILD_DIR) + "/schedd/Varn_schedd", "-f", "-c",
                                           c->v.at("COMM")}),
                              c->dir + "/schedd.out");
    return harness::waitForPort(a0, port("SCHEDD_STATUS_PORT"));
  }

  void release(const std::string& sid, int i) const { std::ofstream(starters + "/release." + sid + "." + host(i)) << ""; }
  void complete(const std::string& sid) const { std::ofstream(starters + "/complete." + sid) << ""; }
  void complete(const std::string& sid, int i) const { std::ofstream(starters + "/complete." + sid + "." + host(i)) << ""; }
  ~TreeCluster() {
    for (const std::string& sid : submitted) {
      complete(sid);
      for (int i = 1; i <= 3; ++i) release(sid, i);
    }
    schedd.stop(5000);
    negotiator.stop(3000);
    for (auto& p : startds) p.stop(5000);
    rm.stop(2000);
    // Whatever stand-in starter is left.
    std::error_code ec;
    for (auto& e : fs::directory_iterator(starters, ec))
      if (e.path().extension() == ".step") {
        int pid = std::atoi(e.path().stem().c_str());
        if (pid > 1) kill(pid, SIGKILL);
      }
  }

  std::string submit(const std::string& job_type = "parallel") {
    std::string jcf = work + "/tree.cmd";
    std::ofstream(jcf) << "#!/bin/sh\n#VNR job_name = tree\n#VNR job_type = " << job_type << "\n#VNR node = 3\n"
                          "#VNR tasks_per_node = 1\n#VNR executable = /bin/true\n";
    if (struct passwd* pw = getpwnam("varnuser1")) chown(jcf.c_str(), pw->pw_uid, pw->pw_gid);
    std::string out;
    int rc = harness::run(on(0, c->v.at("VARN_CONFIG_FILE"),
                             {"/usr/sbin/runuser", "-u", "varnuser1", "--", "/bin/sh", "-c",
                              "cd '" + work + "' && exec '" + std::string(VARN_BUILD_DIR) +
                                  "/platform/submit/vnrsubmit' -q tree.cmd 2>&1"}),
                          out, 30000);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    if (rc != 0) return "";
    submitted.push_back(out + ".0");
    return submitted.back();
  }

  // The stand-in starters of `sid` (their pids).
  std::vector<int> starterPids(const std::string& sid) const {
    std::vector<int> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(starters, ec))
      if (e.path().extension() == ".step" && contains(slurp(e.path().string()), sid + "\n"))
        out.push_back(std::atoi(e.path().stem().c_str()));
    return out;
  }
  int signalled(const std::string& sid, const std::string& sig) const {
    int n = 0;
    for (int pid : starterPids(sid)) n += count(slurp(starters + "/" + std::to_string(pid) + ".signals"), sig);
    return n;
  }
  // Statuses the job-queue daemon took for `sid`: "H_STATUS_UPDATE" (158)
  // or "STATUS_UPDATE" (63) reports from `from`.
  int reports(const std::string& prefix, const std::string& sid, const std::string& from) const {
    const std::string log = slurp(scheddLog());
    std::regex re("\\b" + prefix + ": Received step id " + quoted(sid) + " [^\n]*from Startd on " + from + "\\.");
    return int(std::distance(std::sregex_iterator(log.begin(), log.end(), re), std::sregex_iterator()));
  }
  static std::string quoted(const std::string& t) { return std::regex_replace(t, std::regex("\\."), "\\."); }
  bool stepEnded(const std::string& sid, const std::string& state) const {
    return std::regex_search(slurp(scheddLog()), std::regex("VN: Step " + quoted(sid) +
                                                            ": state change [A-Z_]+\\(old\\)->[A-Z_]+\\(cur\\)->" +
                                                            state + "\\(new\\)"));
  }
  std::vector<std::string> submitted;
  std::string everything() const {
    std::string t = "--- SchedLog\n" + slurp(scheddLog()) + "\n--- NegotiatorLog\n" +
                    slurp(c->v.at("LOG") + "/NegotiatorLog") + "\n--- schedd.out\n" + slurp(c->dir + "/schedd.out");
    for (int i = 1; i <= 3; ++i)
    {
      t += "\n--- StartLog of " + host(i) + "\n" + slurp(nodeLog(i)) + "\n--- startd.out\n" +
           slurp(nodeDir(i) + "/startd.out");
      std::error_code ec;
      for (auto& e : fs::directory_iterator(nodeDir(i) + "/log", ec))
        if (e.path().filename().string().rfind("StarterLog", 0) == 0)
          t += "\n--- " + e.path().filename().string() + " of " + host(i) + "\n" + slurp(e.path().string());
    }
    return t;
  }

  // A job command down the tree from the test's side, as the job-queue
  // daemon sends one (to the nodes by address: the test's side has no
  // hosts table of theirs).
  void sendDown(int command, const std::string& sid, int dispatch, std::vector<int> nodes = {1, 2, 3}) {
    // From the first machine, with its credentials, as its job-queue
    // daemon would send it.
    pid_t pid = fork();
    if (pid == 0) {
      int fd = ::open(("/var/run/netns/" + net[0].ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) _exit(2);
      setMungeSocket(munge[0].c_str());
      auto* cmd = new HierJobCmd();
      cmd->get_ref("TreeCluster");
      cmd->step_id = sid.c_str();
      cmd->command = command;
      cmd->dispatch_time = dispatch;
      auto* hc = new HierarchicalCommunique(VN_XactSchedd, VN_XactStartd, 0);
      hc->port(port("STARTD_PORT"));
      for (int i : nodes) hc->destination(string(net[size_t(i)].address.c_str()));
      hc->data(cmd);
      cmd->rel_ref("TreeCluster");
      HierarchicalCommunique::rootSend(hc);
      _exit(0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  }
};

TEST(NodeTreeNetns, ThreeNodeStepDownAndUpTheTree) {
  std::string why;
  if (!harness::NetNamespaces::available(why)) GTEST_SKIP() << why;
  ASSERT_TRUE(harness::mungeRunning());
  if (!getpwnam("varnuser1")) GTEST_SKIP() << "no user varnuser1";
  TreeCluster t;
  ASSERT_TRUE(t.net.ok()) << t.net.error();
  ASSERT_TRUE(t.start()) << t.everything();
  std::string sid = t.submit();
  ASSERT_FALSE(sid.empty()) << t.everything();

  // Down the tree: every node has the step, with its place in the tree:
  // the first machine is the root below the job-queue daemon, the other
  // two are its children.
  for (int i = 1; i <= 3; ++i)
    ASSERT_TRUE(waitFor([&] { return contains(slurp(t.nodeLog(i)), "My current level in Hierarchical Tree is ("); },
                        60000ms))
        << t.everything();
  std::string l1 = slurp(t.nodeLog(1)), l2 = slurp(t.nodeLog(2)), l3 = slurp(t.nodeLog(3));
  EXPECT_TRUE(contains(l1, "My current level in Hierarchical Tree is (0)."));
  EXPECT_TRUE(contains(l1, "The Step is received from node (" + t.host(0) + ") Hierarchically."));
  EXPECT_TRUE(contains(l1, "The Job is sent to  (2) children  Hierarchically."));
  for (const std::string* l : {&l2, &l3}) {
    EXPECT_TRUE(contains(*l, "My current level in Hierarchical Tree is (1)."));
    EXPECT_TRUE(contains(*l, "The Step is received from node (" + t.host(1) + ") Hierarchically."));
    EXPECT_TRUE(contains(*l, "The Job is sent to  (0) children  Hierarchically."));
  }

  // Up the tree: the children's RUNNING go to the root, which sends all
  // three to the job-queue daemon in one report.
  ASSERT_TRUE(waitFor([&] { return t.starterPids(sid).size() == 3u; }, 60000ms)) << t.everything();
  ASSERT_TRUE(waitFor([&] { return t.reports("H_STATUS_UPDATE", sid, t.host(1)) >= 1; }, 60000ms)) << t.everything();
  for (int i = 2; i <= 3; ++i) {
    EXPECT_TRUE(waitFor([&] {
      return contains(slurp(t.scheddLog()),
                      "Step " + sid + " receiving status RUNNING from Startd on machine " + t.host(i));
    })) << t.everything();
    EXPECT_TRUE(contains(slurp(t.nodeLog(i)), "H_STATUS_SEND: Status update to parent Startd at (" + t.host(1) + ")."));
    EXPECT_EQ(t.reports("H_STATUS_UPDATE", sid, t.host(i)), 0);
    EXPECT_EQ(t.reports("STATUS_UPDATE", sid, t.host(i)), 0);
  }
  EXPECT_EQ(t.reports("H_STATUS_UPDATE", sid, t.host(1)), 1) << t.everything();

  // The step completes.
  t.complete(sid);
  EXPECT_TRUE(waitFor([&] { return t.stepEnded(sid, "COMPLETED"); }, 60000ms)) << t.everything();

  // A late complete order changes nothing.  The third machine's step
  // completes first: its COMPLETED has reached the job-queue daemon and the
  // step has left that node daemon's table.  A complete order that
  // comes now rebuilds the ended step from its status file: it reports
  // COMPLETED again, never another state, and the step completes once the
  // others do.
  std::string lid = t.submit();
  ASSERT_FALSE(lid.empty()) << t.everything();
  ASSERT_TRUE(waitFor([&] { return t.starterPids(lid).size() == 3u; }, 60000ms)) << t.everything();
  t.complete(lid, 3);
  ASSERT_TRUE(waitFor([&] {
    return std::regex_search(slurp(t.scheddLog()), std::regex("JOB_STATUS: Step " + TreeCluster::quoted(lid) +
                                                            " has current state \\([A-Z_]+\\)\\.  Server \\(" +
                                                            t.host(3) + "\\) is being updated to new state \\(COMPLETED\\)"));
  }, 60000ms)) << t.everything();
  ASSERT_TRUE(waitFor([&] { return fs::exists(t.nodeDir(3) + "/execute/terminated/job_status." + lid); }, 60000ms))
      << t.everything();
  // (A stand-in that ends just as its COMPLETED is taken may get its one
  // recovery starter: the starters are counted around the late order.)
  const size_t starters_before = t.starterPids(lid).size();
  t.sendDown(CompleteJobCmd, lid, 0, {3});
  EXPECT_TRUE(waitFor([&] {
    return contains(slurp(t.nodeLog(3)), "H_COMPLETE_JOB: Step " + lid + " has already terminated.");
  }, 60000ms)) << t.everything();
  // (The first COMPLETED went up the tree or straight to the job-queue
  // daemon, as the timing had it; the late order's answer is the rebuilt
  // step's own.)
  EXPECT_TRUE(waitFor([&] {
    return contains(slurp(t.nodeLog(3)), "A request was received for a reconstructed terminated step state. "
                                         "The local Status::STATE_COMPLETED");
  }, 60000ms)) << t.everything();
  EXPECT_EQ(t.starterPids(lid).size(), starters_before) << "the late order started a starter" << t.everything();
  t.complete(lid);
  EXPECT_TRUE(waitFor([&] { return t.stepEnded(lid, "COMPLETED"); }, 60000ms)) << t.everything();
  const std::string others = "(VACATED|REMOVED|REJECTED|CANCELED|MACHINE_DOWN)";
  EXPECT_FALSE(std::regex_search(slurp(t.nodeLog(3)), std::regex("The local Status::STATE_" + others + " will be sent")))
      << t.everything();
  EXPECT_FALSE(std::regex_search(slurp(t.scheddLog()),
                                 std::regex("Step " + TreeCluster::quoted(lid) + " receiving status " + others)))
      << t.everything();
  EXPECT_FALSE(std::regex_search(slurp(t.scheddLog()),
                                 std::regex("VN: Step " + TreeCluster::quoted(lid) + ": state change [A-Z_]+\\(old\\)->COMPLETED")))
      << "the completed step changed state again" << t.everything();

  // A second step: a kill down the tree reaches every starter; a second
  // one is passed on but not carried out again.
  std::string kid = t.submit();
  ASSERT_FALSE(kid.empty()) << t.everything();
  ASSERT_TRUE(waitFor([&] { return t.starterPids(kid).size() == 3u; }, 60000ms)) << t.everything();
  ASSERT_TRUE(waitFor([&] { return t.reports("H_STATUS_UPDATE", kid, t.host(1)) >= 1; }, 60000ms)) << t.everything();
  const int dispatch = 0;  // a kill holds for any dispatch
  t.sendDown(KillJobCmd, kid, dispatch);
  ASSERT_TRUE(waitFor([&] { return t.signalled(kid, "INT") == 3; }, 30000ms)) << t.everything();
  t.sendDown(KillJobCmd, kid, dispatch);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_TRUE(waitFor([&] { return count(slurp(t.nodeLog(i)), "H_KILL: received transaction from schedd for step " + kid) == 2; },
                        60000ms))
        << t.everything();
    EXPECT_EQ(count(slurp(t.nodeLog(i)), "H_KILL_JOB: Received remove order for step " + kid), 1) << t.host(i);
  }
  EXPECT_EQ(t.signalled(kid, "INT"), 3);

  // The third machine's REMOVED and its accounting go to the root.
  t.release(kid, 3);
  EXPECT_TRUE(waitFor([&] {
    return contains(slurp(t.nodeLog(1)), "H_ACCT_RECEIVE: Accounting update for step(" + kid + ") received from (" +
                                             t.host(3) + ").");
  }, 60000ms)) << t.everything();
  EXPECT_TRUE(contains(slurp(t.nodeLog(3)), "H_ACCT_SEND: Sending accounting update to parent startd at (" +
                                                t.host(1) + ")."));

  // The root's daemon is gone: the second machine's REMOVED and its
  // accounting cannot reach it and go straight to the job-queue daemon.
  t.startds[1].signal(SIGKILL);
  t.startds[1].wait(20000);
  t.release(kid, 2);
  EXPECT_TRUE(waitFor([&] {
    return contains(slurp(t.nodeLog(2)), "H_STATUS_SEND: Could not connect to startd(" + t.host(1) +
                                             ") Status will be sent to schedd(" + t.host(0) + ")");
  }, 60000ms)) << t.everything();
  EXPECT_TRUE(waitFor([&] { return t.reports("H_STATUS_UPDATE", kid, t.host(2)) >= 1; }, 60000ms)) << t.everything();
  EXPECT_TRUE(waitFor([&] {
    return contains(slurp(t.scheddLog()), "Step " + kid + " receiving status REMOVED from Startd on machine " + t.host(2));
  }, 60000ms)) << t.everything();
  EXPECT_TRUE(waitFor([&] {
    return contains(slurp(t.nodeLog(2)), "H_ACCT_SEND: Failed to send accting to startd(" + t.host(1) +
                                             ") will send to schedd(" + t.host(0) + ")");
  }, 60000ms)) << t.everything();
  EXPECT_TRUE(waitFor([&] {
    return contains(slurp(t.scheddLog()), "H_ACCT_UPDATE: Step " + kid + " received usage from Startd for " + t.host(2));
  }, 60000ms)) << t.everything();
}

// A parallel step through the real starters: each node's starter sets up
// as the owner and reports READY; once all three are READY the job-queue
// daemon orders the master task on the first node, once; the master's
// machine writes the machine file from the whole job.  Completed on every
// node, each starter reports COMPLETED and ends; no machine file is left.
TEST(NodeTreeNetns, ParallelStepRunsThroughTheRealStarters) {
  std::string why;
  if (!harness::NetNamespaces::available(why)) GTEST_SKIP() << why;
  ASSERT_TRUE(harness::mungeRunning());
  if (!getpwnam("varnuser1")) GTEST_SKIP() << "no user varnuser1";
  TreeCluster t;
  t.real_starter = true;
  ASSERT_TRUE(t.net.ok()) << t.net.error();
  ASSERT_TRUE(t.start()) << t.everything();
  std::string sid = t.submit();
  ASSERT_FALSE(sid.empty()) << t.everything();
  auto starterLogs = [&](int i) {
    std::string text;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(t.nodeDir(i) + "/log", ec))
      if (e.path().filename().string().rfind("StarterLog", 0) == 0) text += slurp(e.path().string());
    return text;
  };
  const std::string initiated = sid + " Received INITIATE EXECUTABLE command.";
  ASSERT_TRUE(waitFor([&] { return contains(starterLogs(1), initiated); }, 120000ms)) << t.everything();

  // Every node's starter reported READY, and the master task was ordered
  // only after the last of them, once, to the first machine.
  const std::string sched = slurp(t.scheddLog());
  size_t order = sched.find("START_EXEC: Step " + sid + " InitiateExecOutbound sent to Startd on " + t.host(1));
  ASSERT_NE(order, std::string::npos) << t.everything();
  EXPECT_EQ(count(sched, "START_EXEC: Step " + sid + " InitiateExecOutbound sent"), 1);
  for (int i = 1; i <= 3; ++i) {
    std::string ready = "Step " + sid + " receiving status READY from Startd on machine " + t.host(i);
    size_t at = sched.find(ready);
    EXPECT_NE(at, std::string::npos) << ready << "\n" << t.everything();
    EXPECT_LT(at, order) << t.host(i);
    EXPECT_TRUE(contains(starterLogs(i), sid + " Step status changed from PENDING to READY.")) << t.host(i);
  }
  EXPECT_EQ(count(starterLogs(2) + starterLogs(3), initiated), 0);
  // The first machine asked for the whole job and wrote its machine file.
  EXPECT_TRUE(contains(starterLogs(1), sid + " Received the whole job.")) << t.everything();
  EXPECT_TRUE(contains(starterLogs(1), "ParallelMgr::buildHostList: Exiting")) << t.everything();

  // Completed on every node: each starter reports COMPLETED to its node
  // daemon, removes the machine file and ends.
  t.sendDown(CompleteJobCmd, sid, 0);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_TRUE(waitFor([&] { return contains(starterLogs(i), "STARTER exiting"); }, 60000ms)) << t.host(i);
    EXPECT_TRUE(contains(slurp(t.nodeLog(i)), "Step " + sid + " status COMPLETED from its starter.")) << t.host(i);
    EXPECT_FALSE(fs::exists(t.nodeDir(i) + "/execute/" + sid + ".machinefile")) << t.host(i);
  }
}

// A kind of parallel step no manager of the starter runs (an MPICH step)
// ends REJECTED on every node at once: it is never left pending.
TEST(NodeTreeNetns, ParallelStepWithoutAManagerIsRejected) {
  std::string why;
  if (!harness::NetNamespaces::available(why)) GTEST_SKIP() << why;
  ASSERT_TRUE(harness::mungeRunning());
  if (!getpwnam("varnuser1")) GTEST_SKIP() << "no user varnuser1";
  TreeCluster t;
  t.real_starter = true;
  ASSERT_TRUE(t.net.ok()) << t.net.error();
  ASSERT_TRUE(t.start()) << t.everything();
  std::string sid = t.submit("mpich");
  ASSERT_FALSE(sid.empty()) << t.everything();
  for (int i = 1; i <= 3; ++i)
    EXPECT_TRUE(waitFor([&] {
      return contains(slurp(t.nodeLog(i)), "Step " + sid + " status REJECTED from its starter.");
    }, 120000ms)) << t.host(i) << "\n" << t.everything();
  EXPECT_FALSE(contains(slurp(t.scheddLog()), "Step " + sid + " receiving status READY")) << t.everything();
}

}  // namespace
