// NodeTreeCluster: see NodeTreeCluster.h.
#include "tests/harness/NodeTreeCluster.h"

#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include "lib/fwork/HierJobCmd.h"
#include "lib/fwork/HierarchicalCommunique.h"
#include "lib/model/Status.h"
#include "lib/net/MungeAuth.h"
#include "lib/net/VnStream.h"
#include "lib/net/datum.h"
#include "lib/trans/AllCommands.h"

namespace fs = std::filesystem;

namespace harness {

namespace {

// In milliseconds. The waits in a row each get the whole span, so startNode() may take up to twice
// this before it gives up.
constexpr int kStartMs = 60000;

}  // namespace

// A state's last byte as printf's octal escape (the states are below 256).
std::string octalState(int state) {
  // Three digits at all times, for example state 10 gives "012": a shell octal escape takes at
  // most three digits, so a fixed width leaves no doubt where it ends. The backslash is not part
  // of the result; the script's state() puts it in front.
  char b[8];
  // The mask bounds the text at "377", which with its end mark fits b easily.
  std::snprintf(b, sizeof b, "%03o", state & 0xff);
  return b;
}

// A status in the fast form, as vnpeer words.
std::string statusWords(int state) {
  // The words come from Status's own fast-path encoding, so the script's reports follow any change
  // of that format. An encoding that fails gives "", which leaves the report without status words.
  Status st;
  st.state = static_cast<Status::state_code>(state);
  datum buf;
  {
    // The block ends the stream before the bytes in buf are read below.
    VnStream out(buf, XDR_ENCODE);
    out.routeFlag(VN_XactStarter, VN_XactStartd, JobStatusCmd);
    if (!st.routeFastPath(out)) return "";
  }
  std::string w;
  // XDR pads everything to units of four big-endian bytes, so the buffer splits evenly into words:
  // bytes 00 00 01 02 become " u:258". Each word brings its own leading space, which also parts
  // the first one from whatever the caller wrote before it.
  for (int i = 0; i + 4 <= buf.dsize; i += 4) {
    // Read as unsigned, since a plain char of 0x80 or more could be sign-extended and spoil the
    // upper bytes of the word.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(buf.dptr + i);
    unsigned v = (unsigned(p[0]) << 24) | (unsigned(p[1]) << 16) | (unsigned(p[2]) << 8) | p[3];
    w += " u:" + std::to_string(v);
  }
  return w;
}

// Machine 0 is the manager, 1 to n are the nodes, and the second schedd takes one more place at
// the end. With n = 3 and a second schedd there are 5 network namespaces and 5 munge sockets, but
// 4 entries in startds, whose entry 0 no node uses.
NodeTreeCluster::NodeTreeCluster(int n, bool real, bool second, bool resmgr)
    : nodes(n),
      real_starter(real),
      second_schedd(second),
      real_resmgr(resmgr),
      net(n + 1 + (second ? 1 : 0)),
      startds(size_t(n) + 1),
      munge(size_t(n) + 1 + (second ? 1 : 0)) {}

// Joins the logs in the order the directory gives them, which is unspecified, so a caller may
// search the text but not rely on the order of files. A log folder that does not exist yet gives
// "", because the error goes to ec and is not thrown.
std::string NodeTreeCluster::starterLogs(int i) const {
  std::string text;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(nodeDir(i) + "/log", ec))
    if (e.path().filename().string().rfind("StarterLog", 0) == 0) text += readFile(e.path().string());
  return text;
}

// The cluster's files: one configuration for all, each node with folders of
// its own.
bool NodeTreeCluster::write() {
  // Defaults that a test can override through keywords, matched by name in the loop below.
  std::vector<std::string> sets = {
      "STARTD_DEBUG=D_DAEMON D_FULLDEBUG D_HIERARCHY", "SCHEDD_DEBUG=D_DAEMON D_FULLDEBUG D_HIERARCHY",
      "NEGOTIATOR_LOG=$(LOG)/NegotiatorLog", "RESOURCE_MGR_DEBUG=D_DAEMON D_FULLDEBUG",
      // The real starters' ends reach the root by either road: it waits
      // little for them.
      real_starter ? "HIERARCHICAL_STATUS_WAIT=5" : "HIERARCHICAL_STATUS_WAIT=300", "ACCT = A_ON A_DETAIL"};
  // The keyword's name without the spaces before '=', so that "ACCT = A_ON" and "ACCT=A_OFF" count
  // as the same keyword.
  auto key = [](const std::string& line) {
    std::string k = line.substr(0, line.find('='));
    while (!k.empty() && k.back() == ' ') k.pop_back();
    return k;
  };
  // A test's line replaces the default of the same name instead of standing beside it. As it also
  // drops earlier lines of keywords itself, the last of two with one name is kept.
  for (const std::string& mine : keywords) {
    std::erase_if(sets, [&](const std::string& l) { return key(l) == key(mine); });
    sets.push_back(mine);
  }
  // From here on c is set, which the destructor and everything() take as the sign that the
  // cluster's files exist.
  c = std::make_unique<Cluster>(sets);
  ::chmod(c->dir.c_str(), 0755);
  // The scripts and the test talk through files in this folder: the script writes <pid>.step,
  // <pid>.reports and <pid>.signals, and the test creates complete.*, release.* and paused.*
  // files. It is open to all users because the starters need not run under the test's user.
  starters = c->dir + "/starters";
  work = c->dir + "/work";
  fs::create_directories(starters);
  fs::create_directories(work);
  ::chmod(starters.c_str(), 0777);
  // Jobs are submitted as this user from the work folder, so the folder must be the user's. Where
  // the account does not exist, the step is skipped and write() goes on.
  if (struct passwd* pw = ::getpwnam("varnuser1")) {
    if (::chown(work.c_str(), pw->pw_uid, pw->pw_gid) != 0) return false;
  }
  // The stand-in starter: RUNNING at once; let complete, it reports
  // COMPLETED and ends; once its tasks are moved away (the file
  // paused.<step>.<host>), it reports MIGRATE_PAUSED; told to end, it waits for the test's release, then
  // reports REMOVED and ends (a report that cannot be made is made again:
  // under load the node daemon may be slow to take it).  Like the real
  // starter it appends the step's last state to the step's status file in
  // the execute folder before it reports it (a state record: number 1, 4
  // bytes, the state, all big-endian): a job command that comes once the
  // step has left the node daemon's table rebuilds the step from that file.
  starter_script = c->dir + "/tree_starter";
  // The unnamed stream closes at the end of the statement, so the script is whole before anything
  // can run it. Its files carry the shell's pid ($$), from which starterPids() and endLeftovers()
  // learn the process. The main loop sleeps in the background and waits for it because a shell
  // runs a trap after a foreground command ends, but breaks off a wait at once. Without -s it has
  // no step and merely sleeps.
  std::ofstream(starter_script)
      << "#!/bin/sh\nd=" << starters << "\nme=$$\nstep=\nwhile [ $# -gt 0 ]; do [ \"$1\" = -s ] && step=$2; shift; done\n"
      << "[ -n \"$step\" ] || exec sleep 300\necho \"$step\" > \"$d/$me.step\"\n"
      << "state() { f=\"$(dirname \"$VARN_CONFIG_FILE\")/execute/job_status.$step\"; "
         "[ -f \"$f\" ] && printf \"\\000\\000\\000\\001\\000\\000\\000\\004\\000\\000\\000\\\\$1\" >> \"$f\"; }\n"
      << "report() { n=0; until " << program("vnpeer")
      << " send -u \"$VARN_TEST_STARTD_SOCKET\" 63 \"s:$step\" $1 eor ?i >> \"$d/$me.reports\" 2>&1; do "
         "n=$((n+1)); [ $n -ge 20 ] && return 1; sleep 1; done; }\n"
      << "ended() { echo INT >> \"$d/$me.signals\"; while [ ! -e \"$d/release.$step.$(hostname)\" ]; do sleep 1; done; "
      << "state " << octalState(Status::STATE_REMOVED) << "; report \"" << statusWords(Status::STATE_REMOVED)
      << "\"; exit 0; }\n"
      << "trap ended INT\ntrap 'echo QUIT >> \"$d/$me.signals\"; exit 0' QUIT TERM\n"
      << "report \"" << statusWords(Status::STATE_RUNNING) << "\"\n"
      << "paused=\nwhile [ ! -e \"$d/complete.$step\" ] && [ ! -e \"$d/complete.$step.$(hostname)\" ]; do\n"
      << "  if [ -z \"$paused\" ] && [ -e \"$d/paused.$step.$(hostname)\" ]; then paused=1; report \""
      << statusWords(Status::STATE_MIGRATE_PAUSED) << "\"; fi\n"
      << "  sleep 1 & wait $!\ndone\n"
      << "state " << octalState(Status::STATE_COMPLETED) << "\n"
      << "report \"" << statusWords(Status::STATE_COMPLETED) << "\"\n";
  ::chmod(starter_script.c_str(), 0755);
  // A munge daemon for every machine, the manager and the second schedd included; an empty socket
  // path means that one did not start.
  for (size_t i = 0; i < munge.size(); ++i)
    if ((munge[i] = net.startMunge(i, c->dir)).empty()) return false;
  std::string cfg = readFile(c->v.at("CONFIG"));
  const std::string self = c->v.at("HOST");
  // The machine names are the namespaces' host names.
  cfg = std::regex_replace(cfg, std::regex("(CENTRAL_MANAGER_LIST|RESOURCE_MGR_LIST) = .*"), "$1 = " + host(0));
  // Must match the text in the base configuration byte for byte. If the stanza is worded
  // differently there, write() fails rather than run with a node daemon on the manager.
  std::string stanza = self + ": type = machine\n    schedd_runs_here = true\n    startd_runs_here = true\n";
  size_t at = cfg.find(stanza);
  if (at == std::string::npos) return false;
  cfg.replace(at, stanza.size(), host(0) + ": type = machine\n    schedd_runs_here = true\n    startd_runs_here = false\n");
  // nodeStanza() below repeats the first three lines of this stanza and machineInRegion() searches
  // for them, so a change here must be made there too.
  for (int i = 1; i <= nodes; ++i)
    cfg += "\n" + host(i) + ": type = machine\n    startd_runs_here = true\n    machine_group = group1\n"
           "    max_starters = 4\n    prestarted_starters = 0\n";
  if (second_schedd)
    cfg += "\n" + host(second()) + ": type = machine\n    schedd_runs_here = true\n    startd_runs_here = false\n";
  // The test's edit comes before the text is split per machine, so it reaches all of them. The
  // STARTER and MUNGE_SOCKET lines are not there yet for it to see.
  if (edit_config) cfg = edit_config(cfg);
  cfg = real_starter ? "STARTER = " + std::string(VARN_BUILD_DIR) + "/starter/Varn_starter\n"
                       "STARTER_DEBUG = D_DAEMON D_FULLDEBUG\n" + cfg
                     : "STARTER = " + starter_script + "\n" + cfg;
  // The socket line goes into the written file and not into cfg, because cfg is the common base
  // from which the loop below makes the other machines' files, each with a socket of its own.
  std::ofstream(c->v.at("CONFIG")) << "MUNGE_SOCKET = " + munge[0] + "\n" + cfg;
  const std::vector<std::pair<std::string, std::string>> folders = {
      {"LOG", "log"}, {"EXECUTE", "execute"}, {"COMM", "comm"}, {"SPOOL", "spool"}};
  // Starts at 1, since machine 0 keeps the folders and files that Cluster made. The bound is
  // munge.size() so that the second schedd's machine is covered too.
  for (int i = 1; i < int(munge.size()); ++i) {
    std::string d = i == second() ? secondDir() : nodeDir(i);
    for (const auto& f : folders) fs::create_directories(d + "/" + f.second);
    ::chmod((d + "/comm").c_str(), 01777);
    // Each node's execute folder is the administrator's, as the first one.
    struct stat exec {};
    if (::stat(c->v.at("EXECUTE").c_str(), &exec) == 0)
      (void)::chown((d + "/execute").c_str(), exec.st_uid, exec.st_gid);
    // The pattern below starts with a newline, so "LOG" changes the line "LOG = ..." but not
    // "NEGOTIATOR_LOG = ...". A folder line at the very start of the text would not match; the
    // STARTER line put in front above prevents that.
    std::string mine = cfg;
    for (const auto& f : folders)
      mine = std::regex_replace(mine, std::regex("\n" + f.first + " = [^\n]*"), "\n" + f.first + " = " + d + "/" + f.second);
    std::ofstream(d + "/Varn_config") << "MUNGE_SOCKET = " + munge[size_t(i)] + "\n" + mine;
    // The daemons are pointed at a Varn.cfg through VARN_CONFIG_FILE, and that file names the
    // configuration to read. Each machine therefore needs both files, the first leading to the
    // second.
    std::string master = readFile(c->v.at("VARN_CONFIG_FILE"));
    master = std::regex_replace(master, std::regex("VarnConfig = [^\n]*"), "VarnConfig = " + d + "/Varn_config");
    std::ofstream(d + "/Varn.cfg") << master;
  }
  return true;
}

// The command runs under env, so leading NAME=value entries of argv become environment variables
// and the first other entry is the program. startNode() and the two master starters rely on this
// order.
std::vector<std::string> NodeTreeCluster::on(int i, const std::string& config, std::vector<std::string> argv) const {
  std::vector<std::string> env = {"/usr/bin/env", "VARN_CONFIG_FILE=" + config};
  env.insert(env.end(), argv.begin(), argv.end());
  return net.run(size_t(i), env);
}

bool NodeTreeCluster::startNode(int i) {
  std::vector<std::string> argv = {
      "VARN_FREEZER_GROUP=varn_tree_" + std::to_string(::getpid()) + "_" + std::to_string(i),
      "VARN_TEST_STARTD_SOCKET=" + nodeDir(i) + "/comm/Varn_startd_unix_stream", std::string(VARN_BUILD_DIR) +
      "/startd/Varn_startd", "-f", "-c", nodeDir(i) + "/comm"};
  startds[size_t(i)] = Process(on(i, nodeDir(i) + "/Varn.cfg", argv), nodeDir(i) + "/startd.out");
  return waitFor([&] { return has(readFile(nodeLog(i)), "JOB_LIMIT_POLICY is being set to"); }, kStartMs) &&
         waitForPort(net[size_t(i)].address, port("STARTD_PORT"), kStartMs);
}

// Unlike startNode(), this expects the command to return: the master must exit with 0 and leave
// its daemons running. No Process object holds them, so they end in endLeftovers() by way of the
// node's namespace.
bool NodeTreeCluster::startMaster(int i) {
  std::string out;
  const int rc = run(on(i, nodeDir(i) + "/Varn.cfg",
                        {"VARN_FREEZER_GROUP=varn_tree_" + std::to_string(::getpid()) + "_" + std::to_string(i),
                         "VARN_TEST_STARTD_SOCKET=" + nodeDir(i) + "/comm/Varn_startd_unix_stream",
                         std::string(VARN_BUILD_DIR) + "/master/Varn_master"}),
                     out, kStartMs);
  if (rc != 0) return false;
  return waitFor([&] { return has(readFile(nodeLog(i)), "JOB_LIMIT_POLICY is being set to"); }, kStartMs) &&
         waitForPort(net[size_t(i)].address, port("STARTD_PORT"), kStartMs);
}

// The schedd's port is the sign of success here, as machine 0 has no node daemon to wait for.
bool NodeTreeCluster::startMaster0() {
  std::string out;
  const int rc = run(on(0, c->v.at("VARN_CONFIG_FILE"),
                        {"VARN_FREEZER_GROUP=varn_tree_" + std::to_string(::getpid()) + "_0",
                         std::string(VARN_BUILD_DIR) + "/master/Varn_master"}),
                     out, kStartMs);
  return rc == 0 && waitForPort(net[0].address, port("SCHEDD_STATUS_PORT"), kStartMs);
}

// Two ways up. With masters on all machines, machine 0 comes last and its master brings up the
// manager's daemons. Otherwise the negotiator and the resource manager must answer before the
// nodes start, and the schedd follows at the end. The first failure returns false and leaves what
// is already running to the destructor.
bool NodeTreeCluster::start() {
  if (!net.ok() || !write()) return false;
  const std::string cfg0 = c->v.at("VARN_CONFIG_FILE"), a0 = net[0].address;
  if (masters && master0) {
    for (int i = nodes; i >= 1; --i)
      if (!startMaster(i)) return false;
    return startMaster0();
  }
  std::string rms = c->dir + "/rm.script";
  std::ofstream(rms) << "22: ?raw i:196608 eor\n19: ?raw\n203: ?raw i:1 eor\n20: ?raw\n";
  if (real_resmgr)
    rm = Process(on(0, cfg0, {std::string(VARN_BUILD_DIR) + "/resmgr/Varn_resource_mgr", "-f", "-c", c->v.at("COMM")}),
                 c->dir + "/rm.out");
  else
    rm = Process(on(0, cfg0, {program("vnpeer"), "listen", "-a", a0, "-p", c->v.at("RESMGR_PORT"), "-l",
                              c->dir + "/rm.log", "-s", rms}),
                 c->dir + "/rm.out");
  if (!startNegotiator() || !waitForPort(a0, port("RESMGR_PORT"), kStartMs)) return false;
  // Masters from the last node to the first: a manager machine (the first
  // of its list) finds the others' masters listening when it spreads its
  // notice.
  for (int k = 1; k <= nodes && start_nodes; ++k) {
    // With 3 nodes, masters start in the order 3, 2, 1 and plain node daemons in the order 1, 2,
    // 3.
    const int i = masters ? nodes + 1 - k : k;
    if (!(masters ? startMaster(i) : startNode(i))) return false;
  }
  return startSchedd();
}

// Stops a running schedd first, so a test can also call this to restart it with the same files and
// spool. startNegotiator() works the same way.
bool NodeTreeCluster::startSchedd() {
  schedd.stop(5000);
  schedd = Process(on(0, c->v.at("VARN_CONFIG_FILE"),
                      {std::string(VARN_BUILD_DIR) + "/schedd/Varn_schedd", "-f", "-c", c->v.at("COMM")}),
                   c->dir + "/schedd.out");
  return waitForPort(net[0].address, port("SCHEDD_STATUS_PORT"), kStartMs);
}

bool NodeTreeCluster::startNegotiator() {
  negotiator.stop(3000);
  negotiator = Process(on(0, c->v.at("VARN_CONFIG_FILE"),
                          {std::string(VARN_BUILD_DIR) + "/platform/negotiator/Varn_negotiator", "-f", "-L",
                           c->v.at("LOG") + "/NegotiatorLog"}),
                       c->dir + "/negotiator.out");
  return waitForPort(net[0].address, port("NEGOTIATOR_PORT"), kStartMs);
}

// Not part of start(): the test calls it once start() has written the configuration that this
// schedd reads.
bool NodeTreeCluster::startSecondSchedd() {
  if (!second_schedd) return false;
  const std::string d = secondDir();
  schedd2 = Process(on(second(), d + "/Varn.cfg", {std::string(VARN_BUILD_DIR) + "/schedd/Varn_schedd", "-f", "-c", d + "/comm"}),
                    d + "/schedd.out");
  return waitForPort(net[size_t(second())].address, port("SCHEDD_STATUS_PORT"), kStartMs);
}

// Adds the line to every machine's copy of the configuration, as each has its own. This changes
// files alone; a running daemon sees it once it reads its configuration again.
bool NodeTreeCluster::fence(int i) {
  const std::string stanza = host(i) + ": type = machine\n";
  std::vector<std::string> files = {c->v.at("CONFIG")};
  for (int n = 1; n < int(munge.size()); ++n) files.push_back((n == second() ? secondDir() : nodeDir(n)) + "/Varn_config");
  for (const std::string& f : files) {
    std::string cfg = readFile(f);
    // The newline in front ties the match to the start of a line, so a host "n1" is not found
    // inside "xn1". It is also why the insertion point is at + 1 plus the stanza's length.
    size_t at = cfg.find("\n" + stanza);
    if (at == std::string::npos) return false;
    cfg.insert(at + 1 + stanza.size(), "    schedd_fenced = true\n");
    std::ofstream(f) << cfg;
  }
  return true;
}

// The script looks for this file once a second after INT, and builds the name with $(hostname);
// host(i) must therefore be the host name inside node i's namespace.
void NodeTreeCluster::release(const std::string& sid, int i) const {
  std::ofstream(starters + "/release." + sid + "." + host(i)) << "";
}
// Without a host in the name, the file lets the step's starters on all nodes complete. The form
// below reaches the starter of one node.
void NodeTreeCluster::complete(const std::string& sid) const { std::ofstream(starters + "/complete." + sid) << ""; }
void NodeTreeCluster::complete(const std::string& sid, int i) const {
  std::ofstream(starters + "/complete." + sid + "." + host(i)) << "";
}

// The files come first, so that scripts still waiting for complete or release can end by
// themselves while the daemons go down. endLeftovers() must come last: a daemon still running
// could start further processes.
NodeTreeCluster::~NodeTreeCluster() {
  if (c) {
    for (const std::string& sid : submitted) {
      complete(sid);
      for (int i = 1; i <= nodes; ++i) release(sid, i);
    }
  }
  schedd.stop(5000);
  schedd2.stop(5000);
  negotiator.stop(3000);
  for (auto& p : startds) p.stop(5000);
  rm.stop(2000);
  endLeftovers();
}

// What the node daemons left: a starter runs in a session of its own and
// outlives its node daemon (it waits for its step's end, which may come
// from a restarted daemon), so a node daemon that ended with steps on it
// leaves their starters and tasks.  Every process still in a node's
// namespace is the cluster's.
void NodeTreeCluster::endLeftovers() {
  std::error_code ec;
  for (auto& e : fs::directory_iterator(starters, ec))
    if (e.path().extension() == ".step") {
      // The file name is the pid, so "4711.step" gives 4711. A name that is no number gives 0, and
      // kill() with 0 would hit the test's own process group, hence the check.
      int pid = std::atoi(e.path().stem().c_str());
      if (pid > 1) ::kill(pid, SIGKILL);
    }
  for (int i = 1; i <= nodes; ++i) net.endProcesses(size_t(i));
  // With master0 the manager's daemons were started by a master and are held by no Process object.
  if (master0) net.endProcesses(0);
}

// Writes the job file, submits it as varnuser1 and returns the id of the job's first step, or ""
// if that failed. A nodes_wanted of 0 or less asks for all nodes. The body is put last and
// unchanged, so it must bring any further directives itself. The file name is the same each time,
// so a later call overwrites the earlier job file.
std::string NodeTreeCluster::submit(const std::string& job_type, int nodes_wanted, int tasks_per_node,
                                    const std::string& executable, const std::string& arguments,
                                    const std::string& body) {
  std::string jcf = work + "/tree.cmd";
  {
    // The block closes the file before its owner is changed and the submit command reads it.
    std::ofstream f(jcf, std::ios::trunc);
    f << "#!/bin/sh\n#VNR job_name = tree\n#VNR job_type = " << job_type << "\n#VNR node = "
      << (nodes_wanted > 0 ? nodes_wanted : nodes) << "\n#VNR tasks_per_node = " << tasks_per_node << "\n";
    if (!executable.empty()) f << "#VNR executable = " << executable << "\n";
    if (!arguments.empty()) f << "#VNR arguments = " << arguments << "\n";
    f << body;
  }
  ::chmod(jcf.c_str(), 0644);
  if (struct passwd* pw = ::getpwnam("varnuser1")) {
    if (::chown(jcf.c_str(), pw->pw_uid, pw->pw_gid) != 0) return "";
  }
  std::string out;
  // The submitting command has to use the configuration of the machine it runs on; a submit_from
  // other than 0 is taken to be the second schedd's machine.
  const std::string from_config = submit_from == 0 ? c->v.at("VARN_CONFIG_FILE") : secondDir() + "/Varn.cfg";
  int rc = run(on(submit_from, from_config,
                  {"/usr/sbin/runuser", "-u", "varnuser1", "--", "/bin/sh", "-c",
                   "cd '" + work + "' && exec '" + std::string(VARN_BUILD_DIR) +
                       "/platform/submit/vnrsubmit' -q tree.cmd 2>&1"}),
               out, 30000);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  if (rc != 0) return "";
  // With -q the output is taken as the job's id, so "h.12" becomes step "h.12.0". The destructor
  // goes through this list to let the steps end.
  submitted.push_back(out + ".0");
  return submitted.back();
}

// The mode is set in a step of its own because the umask cuts the one create_directories() uses.
// The job's user and the test's user can then both write here.
std::string NodeTreeCluster::sharedFolder(const std::string& name) const {
  const std::string dir = work + "/" + name;
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::all);
  return dir;
}

// The launcher runs until the test creates the file "done" in dir, so the test decides when the
// job's program ends.
std::string NodeTreeCluster::waitingLauncher(const std::string& dir) {
  const std::string launcher = dir + "/launcher.sh";
  std::ofstream(launcher) << "#!/bin/sh\nwhile [ ! -e " << dir << "/done ]; do sleep 0.2; done\n";
  fs::permissions(launcher, fs::perms::all);
  return launcher;
}

// Cuts the step number off, "h.12.0" to "h.12", so the request is for the whole job. It is sent
// from machine 0, wherever the job was submitted.
int NodeTreeCluster::cancelAsOwner(const std::string& sid, std::string& out) const {
  const std::string job = sid.substr(0, sid.rfind('.'));
  return run(on(0, c->v.at("VARN_CONFIG_FILE"),
                {"/usr/sbin/runuser", "-u", "varnuser1", "--", std::string(VARN_BUILD_DIR) + "/platform/submit/vnrcancel",
                 job}),
             out);
}

std::vector<int> NodeTreeCluster::starterPids(const std::string& sid) const {
  std::vector<int> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(starters, ec))
    if (e.path().extension() == ".step" && has(readFile(e.path().string()), sid + "\n"))
      out.push_back(std::atoi(e.path().stem().c_str()));
  return out;
}

// The script writes INT for that signal and QUIT for both QUIT and TERM, so those two cannot be
// told apart here.
int NodeTreeCluster::signalled(const std::string& sid, const std::string& sig) const {
  int n = 0;
  for (int pid : starterPids(sid)) n += count(readFile(starters + "/" + std::to_string(pid) + ".signals"), sig);
  return n;
}

// Counts the schedd's log lines on reports for this step. prefix and from go into the expression
// as they are, so a caller can pass a pattern; sid is quoted and matches literally. The class
// [^\n]* keeps a match within one log line.
int NodeTreeCluster::reports(const std::string& prefix, const std::string& sid, const std::string& from) const {
  const std::string log = readFile(scheddLog());
  std::regex re("\\b" + prefix + ": Received step id " + quoted(sid) + " [^\n]*from Startd on " + from + "\\.");
  return int(std::distance(std::sregex_iterator(log.begin(), log.end(), re), std::sregex_iterator()));
}

// Turns "h.12.0" into "h\.12\.0". A backslash has no special meaning in the replacement text, so
// it is put in as it is. Dots are the sole characters treated.
std::string NodeTreeCluster::quoted(const std::string& t) { return std::regex_replace(t, std::regex("\\."), "\\."); }

// Looks for a change to the given state in the schedd's log. state is used as an expression, so
// alternatives such as "(A|B)" work.
bool NodeTreeCluster::stepEnded(const std::string& sid, const std::string& state) const {
  return std::regex_search(readFile(scheddLog()), std::regex("VN: Step " + quoted(sid) +
                                                             ": state change [A-Z_]+\\(old\\)->[A-Z_]+\\(cur\\)->" +
                                                             state + "\\(new\\)"));
}

// All logs in one text, for the message of a failed test. It can be called after a failed start
// too: without a cluster it gives the network's error.
std::string NodeTreeCluster::everything() const {
  if (!c) return "(no cluster: " + net.error() + ")";
  std::string t = "--- SchedLog\n" + readFile(scheddLog()) + "\n--- NegotiatorLog\n" +
                  readFile(c->v.at("LOG") + "/NegotiatorLog") + "\n--- schedd.out\n" + readFile(c->dir + "/schedd.out");
  if (real_resmgr)
    t += "\n--- ResourceMgrLog\n" + readFile(c->v.at("LOG") + "/ResourceMgrLog") + "\n--- rm.out\n" +
         readFile(c->dir + "/rm.out");
  for (int i = 1; i <= nodes; ++i) {
    t += "\n--- StartLog of " + host(i) + "\n" + readFile(nodeLog(i)) + "\n--- startd.out\n" +
         readFile(nodeDir(i) + "/startd.out");
    std::error_code ec;
    for (auto& e : fs::directory_iterator(nodeDir(i) + "/log", ec))
      if (e.path().filename().string().rfind("StarterLog", 0) == 0)
        t += "\n--- " + e.path().filename().string() + " of " + host(i) + "\n" + readFile(e.path().string());
  }
  return t;
}

// Sends one command from machine "from" to the node daemon on machine "to", with the munge socket
// of the sender. steps are passed to vnpeer word by word. A failure shows up in the returned text
// as a last line such as "exit 1", so the caller has one string to check.
std::string NodeTreeCluster::launch(int from, const std::string& user, int to, int command,
                                    const std::vector<std::string>& steps) const {
  std::vector<std::string> argv = {"/usr/sbin/runuser", "-u", user, "--", program("vnpeer"), "send", "-h",
                                   net[size_t(to)].address, "-p", c->v.at("STARTD_PORT"), "-b", net[size_t(from)].address,
                                   "-M", munge[size_t(from)], "-t", "20000",
                                   std::to_string(command)};
  argv.insert(argv.end(), steps.begin(), steps.end());
  const std::string config = from == 0 ? c->v.at("VARN_CONFIG_FILE") : nodeDir(from) + "/Varn.cfg";
  std::string out;
  int rc = run(on(from, config, argv), out, 60000);
  if (rc != 0) out += "exit " + std::to_string(rc) + "\n";
  return out;
}

// As launch(), but over the Unix socket at path. Here "from" picks the namespace, the munge socket
// and the configuration, while path alone decides who is reached.
std::string NodeTreeCluster::toStarter(int from, const std::string& user, const std::string& path, int command,
                                       const std::vector<std::string>& steps) const {
  std::vector<std::string> argv = {"/usr/sbin/runuser", "-u", user, "--", program("vnpeer"), "send", "-u", path,
                                   "-M", munge[size_t(from)], "-t", "20000", std::to_string(command)};
  argv.insert(argv.end(), steps.begin(), steps.end());
  const std::string config = from == 0 ? c->v.at("VARN_CONFIG_FILE") : nodeDir(from) + "/Varn.cfg";
  std::string out;
  int rc = run(on(from, config, argv), out, 60000);
  if (rc != 0) out += "exit " + std::to_string(rc) + "\n";
  return out;
}

// Sends the command down the tree with the product's own HierarchicalCommunique, as the schedd
// would. An empty "to" means all nodes. True says that the child ran through to its end; what
// rootSend() achieved is not looked at, so a test must check the delivery in the logs.
bool NodeTreeCluster::sendDown(int command, const std::string& sid, int dispatch, std::vector<int> to,
                               int adapter_preemptable, int from) {
  if (to.empty())
    for (int i = 1; i <= nodes; ++i) to.push_back(i);
  // Everything the child needs is made before the fork.
  const std::string ns = "/var/run/netns/" + net[size_t(from)].ns;
  const std::string socket = munge[size_t(from)];
  std::vector<std::string> addresses;
  for (int i : to) addresses.push_back(net[size_t(i)].address);
  const int startd_port = port("STARTD_PORT");
  // A child does the sending because setns() and setMungeSocket() change the process they are
  // called in; the test itself has to stay in its own namespace.
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(ns.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) ::_exit(2);
    setMungeSocket(socket.c_str());
    auto* cmd = new HierJobCmd();
    // This reference is held until hc has been given the command; the rel_ref() below is its pair.
    cmd->get_ref("NodeTreeCluster");
    cmd->step_id = sid.c_str();
    cmd->command = command;
    cmd->dispatch_time = dispatch;
    cmd->adapter_preemptable = adapter_preemptable;
    auto* hc = new HierarchicalCommunique(VN_XactSchedd, VN_XactStartd, 0);
    hc->port(startd_port);
    for (const std::string& a : addresses) hc->destination(string(a.c_str()));
    hc->data(cmd);
    cmd->rel_ref("NodeTreeCluster");
    // The child leaves by _exit() afterwards, so it runs no destructors or exit handlers inherited
    // from the test.
    HierarchicalCommunique::rootSend(hc);
    ::_exit(0);
  }
  int st = 0;
  if (pid < 0 || ::waitpid(pid, &st, 0) != pid) return false;
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}


namespace {

// The stanza start() writes for a node machine (its first lines).
std::string nodeStanza(const std::string& host, const std::string& group = "group1") {
  return host + ": type = machine\n    startd_runs_here = true\n    machine_group = " + group + "\n";
}

// Leaves cfg as it is when from is not found, and gives no sign of it. The helpers below that use
// it thus depend on the exact wording of the stanzas.
void replaceFirst(std::string& cfg, const std::string& from, const std::string& to) {
  size_t at = cfg.find(from);
  if (at != std::string::npos) cfg.replace(at, from.size(), to);
}

}  // namespace

// In the form that write() expects in keywords, so a test has to add them before start().
std::vector<std::string> NodeTreeCluster::regionKeywords() {
  return {"MASTER=" + harness::built("master/Varn_master"), "STARTD=" + harness::built("startd/Varn_startd"),
          "REGION_MGR=" + harness::built("regmgr/Varn_region_mgr"), "POLLING_FREQUENCY=600", "POLLS_PER_UPDATE=1"};
}

// Meant for the configuration text before it is written, as in edit_config.
void NodeTreeCluster::groupInRegion(std::string& cfg, const std::string& region) {
  replaceFirst(cfg, "group1: type = machine_group\n", "group1: type = machine_group\n    region = " + region + "\n");
}

// The matched text ends at machine_group, so the region and extra land in the middle of the stanza
// and the max_starters lines still follow. extra must be whole indented lines, each ending in a
// newline. A group other than group1 gets a stanza of its own at the end; group1 has one already,
// which groupInRegion() changes.
void NodeTreeCluster::machineInRegion(std::string& cfg, const std::string& host, const std::string& region,
                                      const std::string& group, const std::string& extra) {
  replaceFirst(cfg, nodeStanza(host), nodeStanza(host, group) + "    region = " + region + "\n" + extra);
  if (group != "group1") cfg += "\n" + group + ": type = machine_group\n    region = " + region + "\n";
}

// Starts with an empty line so that it can be appended to the configuration as a new stanza;
// switchAdapter() does the same.
std::string NodeTreeCluster::regionStanza(const std::string& name, const std::string& managers) {
  return "\n" + name + ": type = region\n    region_mgr_list = " + managers + "\n";
}

std::string NodeTreeCluster::switchAdapter(const std::string& name, int network_id, int logical_id,
                                           const std::string& windows) {
  return "\n" + name + ": type = adapter\n    adapter_name = " + name +
         "\n    network_type = switch\n    network_id = " + std::to_string(network_id) +
         "\n    logical_id = " + std::to_string(logical_id) + "\n    adapter_type = 32\n    windows = " + windows + "\n";
}

// Searches for the stanza's first line alone, so it works for manager and node machines alike, and
// also after machineInRegion() has changed the lines below it.
void NodeTreeCluster::machineAdapters(std::string& cfg, const std::string& host, const std::string& adapters) {
  const std::string stanza = "\n" + host + ": type = machine\n";
  const size_t at = cfg.find(stanza);
  if (at != std::string::npos) cfg.insert(at + stanza.size(), "    adapter_stanzas = " + adapters + "\n");
}

}  // namespace harness
