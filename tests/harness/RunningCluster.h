// RunningCluster: a one-machine cluster of a test's own, run by its master
// (Varn_master with the real Varn_schedd, Varn_startd, Varn_starter,
// Varn_negotiator and Varn_resource_mgr of this build), for the tests and
// benchmarks that take the whole road.
// Input:  keyword lines on top of mkcluster's (KEY=VALUE), the job owner
//         (an ordinary user of the machine), edits of the configuration
//         before the start.
// Action: writes the cluster (harness::Cluster), makes a job folder of the
//         owner's, starts the master (which returns once it has detached),
//         waits for its start line and until every daemon answers; finds
//         the processes of the master's tree by program; submits job
//         command files of the job folder as the owner (vnrsubmit); reads
//         the history records (vnpeer history) and the queue (vnrq);
//         stop() ends the master and, after a minute, kills what is left
//         of its tree.
// Caveat: needs root, munged and the test users (scripts/env-setup).
#pragma once

#include <dirent.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/harness/Harness.h"

namespace harness {

// The text `vnpeer history` prints of the history file in `spool`, read
// with `host` and each of `machines` known (a record naming a machine the
// reader does not know cannot be read).
inline std::string historyText(const std::string& host, const std::string& spool,
                               const std::vector<std::string>& machines = {}) {
  std::vector<std::string> argv{built("platform/vnpeer/vnpeer"), "history", "-m", host};
  for (const std::string& m : machines) argv.insert(argv.end(), {"-m", m});
  argv.push_back(spool + "/history");
  std::string text;
  run(argv, text, 60000);
  return text;
}

// The history records of the job-queue daemon of `host` whose spool is
// `spool` (its steps' machines `host` and `machines`): step id -> "STATE
// CODE" of each of its records.
inline std::map<std::string, std::vector<std::string>> historyRecords(const std::string& host,
                                                                      const std::string& spool,
                                                                      const std::vector<std::string>& machines = {}) {
  std::map<std::string, std::vector<std::string>> out;
  std::istringstream lines(historyText(host, spool, machines));
  std::string l;
  while (std::getline(lines, l)) {
    std::istringstream w(l);
    std::string word, step, state, code;
    while (w >> word) {
      if (word == "step") w >> step;
      if (word == "state") w >> state;
      if (word == "code") w >> code;
    }
    if (!step.empty()) out[step].push_back(state + " " + code);
  }
  return out;
}

// One machine's part of a history record: its status, the usage of the
// step's tasks there and that of its starter (seconds; the largest
// resident size).
struct HistoryMachine {
  std::string status;
  double user = 0, system = 0, starter_user = 0, starter_system = 0;
  long maxrss = 0, starter_maxrss = 0;
};

// The machines of the last history record of each step, read as
// historyRecords does: step id -> machine name -> its part.
inline std::map<std::string, std::map<std::string, HistoryMachine>> historyMachines(
    const std::string& host, const std::string& spool, const std::vector<std::string>& machines = {}) {
  std::map<std::string, std::map<std::string, HistoryMachine>> out;
  std::istringstream lines(historyText(host, spool, machines));
  std::string l, step;
  while (std::getline(lines, l)) {
    std::istringstream w(l);
    std::string word, machine;
    HistoryMachine part;
    if (!(w >> word)) continue;
    if (word == "step") {
      w >> step;
      out[step].clear();
      continue;
    }
    if (word != "machine" || step.empty()) continue;
    w >> machine;
    while (w >> word) {
      if (word == "status") w >> part.status;
      if (word == "user") w >> part.user;
      if (word == "system") w >> part.system;
      if (word == "maxrss") w >> part.maxrss;
      if (word == "starter_user") w >> part.starter_user;
      if (word == "starter_system") w >> part.starter_system;
      if (word == "starter_maxrss") w >> part.starter_maxrss;
    }
    out[step][machine] = part;
  }
  return out;
}

// A process: its pid, its parent's and its program's file name.
struct Proc {
  int pid = 0;
  int ppid = 0;
  std::string exe;
};

// CPU seconds of a process: its own (user + system), and those of its
// ended children it has waited for.
inline void cpuSeconds(int pid, double& self, double& children) {
  self = children = 0;
  std::string s = readFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = s.rfind(')');
  if (close == std::string::npos) return;
  std::istringstream in(s.substr(close + 2));
  std::string f;
  long v[18] = {0};
  for (int i = 3; i <= 17 && in >> f; ++i) v[i] = std::atol(f.c_str());
  double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  self = static_cast<double>(v[14] + v[15]) / tick;
  children = static_cast<double>(v[16] + v[17]) / tick;
}

inline bool alive(int pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

inline std::vector<Proc> allProcesses() {
  std::vector<Proc> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    if (stat[close + 2] == 'Z') continue;  // a zombie has ended
    Proc p;
    p.pid = pid;
    p.ppid = std::atoi(stat.c_str() + close + 4);
    char link[4096];
    ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), link, sizeof link - 1);
    if (n > 0) {
      link[n] = '\0';
      std::string path = link;
      auto slash = path.rfind('/');
      p.exe = slash == std::string::npos ? path : path.substr(slash + 1);
    }
    out.push_back(p);
  }
  ::closedir(d);
  return out;
}

// `root` and every process below it.
inline std::vector<Proc> processTree(int root) {
  std::vector<Proc> all = allProcesses(), out;
  std::set<int> in{root};
  bool grew = true;
  while (grew) {
    grew = false;
    for (const Proc& p : all)
      if (!in.count(p.pid) && in.count(p.ppid)) {
        in.insert(p.pid);
        grew = true;
      }
  }
  for (const Proc& p : all)
    if (in.count(p.pid)) out.push_back(p);
  return out;
}

// Ends the process tree of `root` (a master): SIGTERM to the root, which
// stops its daemons; whatever of the tree is left after `grace_ms` is killed.
inline void endTree(int root, int grace_ms = 60000) {
  if (root <= 0) return;
  std::vector<Proc> procs = processTree(root);
  if (alive(root)) ::kill(root, SIGTERM);
  auto gone = [&] {
    for (const Proc& p : procs)
      if (alive(p.pid)) return false;
    return true;
  };
  if (!waitFor(gone, grace_ms))
    for (const Proc& p : procs)
      if (alive(p.pid)) ::kill(p.pid, SIGKILL);
  waitFor(gone, 10000);
}

// The pids of program `exe` in the tree of `root` (the root excluded).
inline std::vector<int> pidsInTree(int root, const std::string& exe) {
  std::vector<int> out;
  if (root <= 0) return out;
  for (const Proc& p : processTree(root))
    if (p.exe == exe && p.pid != root) out.push_back(p.pid);
  return out;
}

// The programs of this build that a master starts, as keyword lines.
inline std::vector<std::string> masterPrograms() {
  return {"MASTER=" + built("master/Varn_master"),
          "SCHEDD=" + built("schedd/Varn_schedd"),
          "STARTD=" + built("startd/Varn_startd"),
          "STARTER=" + built("starter/Varn_starter"),
          "NEGOTIATOR=" + built("platform/negotiator/Varn_negotiator"),
          "RESOURCE_MGR=" + built("resmgr/Varn_resource_mgr")};
}

class RunningCluster {
 public:
  explicit RunningCluster(std::vector<std::string> sets = {}, std::string user = "varnuser1")
      : user_(std::move(user)), cluster_(withPrograms(std::move(sets)), true) {
    ok_ = !cluster_.v.empty();
    if (!ok_) return;
    // The job owner reaches its job folder.
    ::chmod(cluster_.dir.c_str(), 0755);
    jobs_ = cluster_.file("jobs");
    ::mkdir(jobs_.c_str(), 0755);
    passwd* pw = ::getpwnam(user_.c_str());
    if (!pw || ::chown(jobs_.c_str(), pw->pw_uid, pw->pw_gid) != 0) ok_ = false;
  }
  ~RunningCluster() { stop(); }
  RunningCluster(const RunningCluster&) = delete;
  RunningCluster& operator=(const RunningCluster&) = delete;

  bool ok() const { return ok_; }
  std::string var(const std::string& k) const { return cluster_.var(k); }
  int port(const std::string& k) const { return std::atoi(var(k).c_str()); }
  std::string log(const std::string& name) const { return var("LOG") + "/" + name; }
  std::string config() const { return var("CONFIG"); }
  const std::string& jobs() const { return jobs_; }
  const std::string& user() const { return user_; }
  int master() const { return master_; }

  // Replaces the first `from` in the cluster configuration (before start).
  bool replaceInConfig(const std::string& from, const std::string& to) {
    std::string text = readFile(config());
    auto at = text.find(from);
    if (at == std::string::npos) return false;
    text.replace(at, from.size(), to);
    std::ofstream(config()) << text;
    return true;
  }

  // Makes `admin` the cluster's administrator (see Cluster), before start.
  bool administeredBy(const std::string& admin) { return cluster_.administeredBy(admin); }

  // Starts the master (it returns once it has detached), takes its pid
  // from its log and waits until every daemon answers.  `env` (NAME=value)
  // is added to the master's environment, which its daemons inherit.
  bool start(std::string& why, const std::vector<std::string>& env = {}) {
    std::string out;
    std::vector<std::string> argv = {"/usr/bin/env", "VARN_CONFIG_FILE=" + var("VARN_CONFIG_FILE")};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(built("master/Varn_master"));
    int rc = run(argv, out, 60000);
    if (rc != 0) {
      why = "Varn_master exited " + std::to_string(rc) + ": " + out + readFile(log("MasterLog"));
      return false;
    }
    // The master detaches before it opens its log: its start line (the
    // last one of a log of earlier starts) may come only after the start
    // command returned.
    auto started = [&] {
      std::istringstream lines(readFile(log("MasterLog")));
      std::string l, prefix = "pid = ";
      while (std::getline(lines, l)) {
        auto at = l.find("Varn_master started on ");
        auto p = l.find(prefix);
        if (at != std::string::npos && p != std::string::npos) master_ = std::atoi(l.c_str() + p + prefix.size());
      }
      return master_ > 0 && alive(master_);
    };
    if (!waitFor(started, 60000)) {
      why = "no live master pid in its log";
      return false;
    }
    for (const char* k : {"MASTER_PORT", "SCHEDD_PORT", "STARTD_PORT", "NEGOTIATOR_PORT", "RESMGR_PORT"}) {
      if (!waitForPort("127.0.0.1", port(k), 120000)) {
        why = std::string("nothing answers on ") + k;
        return false;
      }
    }
    return true;
  }

  // The pids of program `exe` in the master's tree (the master excluded).
  std::vector<int> pidsOf(const std::string& exe) const { return pidsInTree(master_, exe); }

  // The CPU seconds program `exe` of the master's tree took so far: the
  // master's own; for "Varn_starter" what the node daemons' ended children
  // took; otherwise each process's own, with its ended children's when
  // `with_children`.
  double cpuOf(const std::string& exe, bool with_children) const {
    double total = 0, self = 0, children = 0;
    if (exe == "Varn_master") {
      cpuSeconds(master_, self, children);
      return self;
    }
    const bool starters = exe == "Varn_starter";
    for (int pid : pidsOf(starters ? "Varn_startd" : exe)) {
      cpuSeconds(pid, self, children);
      total += starters ? children : self + (with_children ? children : 0);
    }
    return total;
  }

  // SIGTERM to the master, which stops its daemons; whatever of its tree
  // is left after a minute is killed.
  void stop() {
    if (master_ <= 0) return;
    endTree(master_);
    master_ = -1;
  }

  // Writes a job command file into the job folder (a step without an
  // executable runs it: its owner may run it).
  std::string writeJob(const std::string& name, const std::string& text) const {
    std::string path = jobs_ + "/" + name;
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0755);
    return name;
  }

  // Submits a job command file of the job folder as the job owner (under
  // the master file `master`, the cluster's when empty); the job id when
  // vnrsubmit acknowledged it (exit 0), else "" (and `error`).
  std::string submit(const std::string& file, std::string* error = nullptr, const std::string& master = "") const {
    std::string out;
    int rc = run({"/usr/sbin/runuser", "-u", user_, "--", "/usr/bin/env",
                  "VARN_CONFIG_FILE=" + (master.empty() ? var("VARN_CONFIG_FILE") : master),
                  "/bin/sh", "-c", "cd \"$1\" && exec \"$2\" -q \"$3\"", "sh", jobs_,
                  built("platform/submit/vnrsubmit"), file},
                 out, 60000);
    if (rc != 0) {
      if (error) *error = "vnrsubmit exited " + std::to_string(rc) + ": " + out;
      return "";
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }

  // Runs a command of platform/submit as `user` under this cluster's
  // configuration: its exit status, its standard output in `out`.
  int runAs(const std::string& user, const std::string& program, const std::vector<std::string>& args,
            std::string& out) const {
    std::vector<std::string> argv = {"/usr/sbin/runuser", "-u", user, "--", "/usr/bin/env",
                                     "VARN_CONFIG_FILE=" + var("VARN_CONFIG_FILE"), built("platform/submit/" + program)};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, out, 60000);
  }

  // Every daemon's log, for a failed test's message.
  std::string logs() const {
    std::string t;
    for (const char* f : {"MasterLog", "SchedLog", "StartLog", "NegotiatorLog", "ResourceMgrLog"})
      t += std::string("--- ") + f + "\n" + harness::readFile(log(f)) + "\n";
    return t;
  }

  // A job command file whose step notes its pid in NAME.pid and sleeps ten
  // minutes; `keywords` are more "#VNR" lines.
  static std::string sleeper(const std::string& name, const std::string& keywords = "") {
    return "#!/bin/sh\n#VNR job_name = " + name + "\n#VNR output = " + name + ".out\n#VNR error = " + name +
           ".err\n#VNR notification = never\n" + keywords + "echo $$ > " + name + ".pid\nexec sleep 600\n";
  }

  // Submits sleeper(name) and waits for its task to note its pid: the job id
  // and the task's pid in `pid`, else "" and why.
  std::string startSleeper(const std::string& name, int& pid, std::string& why) const {
    std::string jid = submit(writeJob(name + ".cmd", sleeper(name)), &why);
    if (jid.empty()) return "";
    const std::string pidfile = jobs_ + "/" + name + ".pid";
    if (!waitFor([&] { return !harness::readFile(pidfile).empty(); }, 120000)) {
      why = "the task did not start\n" + logs();
      return "";
    }
    pid = std::atoi(harness::readFile(pidfile).c_str());
    if (pid <= 0) {
      why = "no task pid in " + pidfile;
      return "";
    }
    return jid;
  }

  // The state vnrq lists for step `sid` (listed as the step id or as
  // "STEP@JOB_QUEUE_DAEMON_HOST"), and its listed id in `as`; "" when it is
  // not listed.
  std::string listedState(const std::string& sid, std::string* as = nullptr) const {
    auto trim = [](std::string t) {
      while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
      while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.erase(0, 1);
      return t;
    };
    for (const auto& [id, st] : queued()) {
      std::string i = trim(id);
      if (i != sid && i.rfind(sid + "@", 0) != 0) continue;
      if (as) *as = i;
      return trim(st);
    }
    return "";
  }

  // The history records: step id -> "STATE CODE" of each of its records.
  std::map<std::string, std::vector<std::string>> history() const {
    return historyRecords(var("HOST"), var("SPOOL"));
  }

  // The steps the resource manager lists (vnrq), with their states.  A
  // listing that fails (a loaded machine, a manager still starting) is asked
  // again for a minute, since an empty answer means "no such step" to
  // the callers; one that never succeeds throws, failing the test.
  std::map<std::string, std::string> queued() const {
    std::map<std::string, std::string> out;
    std::string text;
    const std::vector<std::string> argv = {"/usr/bin/env", "VARN_CONFIG_FILE=" + var("VARN_CONFIG_FILE"),
                                           built("commands/vnrq"), "-r", "%id", "%st"};
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int rc;
    while ((rc = run(argv, text, 60000)) != 0 && std::chrono::steady_clock::now() < give_up) ::usleep(1000 * 1000);
    if (rc != 0) throw std::runtime_error("vnrq keeps failing (exit " + std::to_string(rc) + "): " + text);
    std::istringstream lines(text);
    std::string l;
    while (std::getline(lines, l)) {
      auto bang = l.find('!');
      if (bang != std::string::npos) out[l.substr(0, bang)] = l.substr(bang + 1);
    }
    return out;
  }

 private:
  static std::vector<std::string> withPrograms(std::vector<std::string> sets) {
    std::vector<std::string> all = masterPrograms();
    // Every ended step gets its history record.
    all.push_back("ACCT=A_ON");
    all.insert(all.end(), sets.begin(), sets.end());
    return all;
  }

  std::string user_;
  Cluster cluster_;
  std::string jobs_;
  bool ok_ = false;
  int master_ = -1;
};

}  // namespace harness
