// NodeRoad: a one-machine cluster with every real program of a job's road:
// vnrsubmit (as varnuser1), Varn_schedd, the stand-in central manager,
// Varn_startd and Varn_starter, with a fake resource manager (vnpeer).
// Input:  further configuration keywords; the node daemon's freezer group.
// Action: start() brings the programs up in the order they need each
//         other; submit() writes a job command file into the owner's folder
//         and submits it; the readers take the state changes, starter
//         processes and logs out of the daemons' logs.
// Caveat: every wait is bounded; the destructor ends the programs and
//         whatever a step's task left running (its <name>.pid files and the
//         starters the test asked for).
#pragma once

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tests/harness/StartdProgramFixture.h"

namespace startd_program {

inline const std::string kStarter = std::string(VARN_BUILD_DIR) + "/starter/Varn_starter";

inline uid_t uidOf(const char* user) {
  struct passwd* pw = getpwnam(user);
  return pw ? pw->pw_uid : static_cast<uid_t>(-1);
}

// The process has ended (it is gone or a zombie).
inline bool gone(int pid) {
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// A step or job id as a regular expression.
inline std::string reEscaped(const std::string& s) { return std::regex_replace(s, std::regex("\\."), "\\."); }

struct NodeRoad : Cluster {
  struct Options {
    // Each step gets a starter of its own (no prestarted ones).
    bool own_starters = true;
    // The node daemon is shut down (SIGTERM) before the others, not killed.
    bool gentle_stop = false;
  };

  NodeRoad(std::vector<std::string> more, std::string freezer_group, Options o)
      : Cluster(withDefaults(std::move(more))), group(std::move(freezer_group)), options(o) {
    if (options.own_starters) {
      std::string cfg = slurp(v.at("CONFIG"));
      std::string anchor = "    max_starters = 4\n";
      size_t at = cfg.find(anchor);
      if (at != std::string::npos) cfg.insert(at + anchor.size(), "    prestarted_starters = 0\n");
      std::ofstream(v.at("CONFIG")) << cfg;
    }
    // The owner reaches the job's folder below the cluster's.
    chmod(dir.c_str(), 0755);
    work = dir + "/work";
    std::filesystem::create_directories(work);
    struct passwd* pw = getpwnam("varnuser1");
    if (pw) chown(work.c_str(), pw->pw_uid, pw->pw_gid);
    chmod(work.c_str(), 0755);
  }
  NodeRoad(std::vector<std::string> more, std::string freezer_group)
      : NodeRoad(std::move(more), std::move(freezer_group), Options{}) {}

  // The defaults go first: a keyword given again by the test wins.
  static std::vector<std::string> withDefaults(std::vector<std::string> more) {
    std::vector<std::string> sets = {"STARTER=" + kStarter, "STARTD_DEBUG=D_DAEMON D_FULLDEBUG",
                                     "STARTER_DEBUG=D_DAEMON D_FULLDEBUG", "SCHEDD_DEBUG=D_DAEMON D_FULLDEBUG",
                                     "NEGOTIATOR_LOG=$(LOG)/NegotiatorLog"};
    sets.insert(sets.end(), more.begin(), more.end());
    return sets;
  }

  ~NodeRoad() {
    if (options.gentle_stop && daemon) daemon->stop();
    schedd.stop(5000);
    negotiator.stop(3000);
    daemon.reset();
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(work, ec))
      if (e.path().extension() == ".pid") {
        int pid = std::atoi(slurp(e.path()).c_str());
        if (pid > 1) kill(pid, SIGKILL);
      }
    for (int pid : starters)
      if (pid > 1 && !gone(pid)) kill(pid, SIGKILL);
  }

  bool start() {
    std::string rms = dir + "/rm.script";
    std::ofstream(rms) << "22: ?raw i:196608 eor\n19: ?raw\n203: ?raw i:1 eor\n20: ?raw\n";
    rm = harness::Process({harness::program("vnpeer"), "listen", "-a", "127.0.0.1", "-p", v.at("RESMGR_PORT"), "-l",
                           dir + "/rm.log", "-s", rms},
                          dir + "/rm.out");
    setenv("VARN_CONFIG_FILE", v.at("VARN_CONFIG_FILE").c_str(), 1);
    negotiator = harness::Process(
        {std::string(VARN_BUILD_DIR) + "/platform/negotiator/Varn_negotiator", "-f", "-L", cmLog()},
        dir + "/negotiator.out");
    if (!harness::waitForPort("127.0.0.1", std::atoi(v.at("NEGOTIATOR_PORT").c_str()))) return false;
    if (!startNode()) return false;
    schedd = harness::Process({std::string(VARN_BUILD_DIR) + "/schedd/Varn_schedd", "-f", "-c", v.at("COMM")},
                              dir + "/schedd.out");
    return harness::waitForPort("127.0.0.1", std::atoi(v.at("SCHEDD_STATUS_PORT").c_str()));
  }
  // Starts a node daemon (again); it is up once its log says so one more
  // time than before and its port answers.
  bool startNode() {
    int before = count(slurp(log()), "JOB_LIMIT_POLICY is being set to");
    daemon = std::make_unique<Daemon>(*this, group);
    return waitFor([&] { return count(slurp(log()), "JOB_LIMIT_POLICY is being set to") > before; }) &&
           harness::waitForPort("127.0.0.1", port(), 20000);
  }
  int port() const { return std::atoi(v.at("STARTD_PORT").c_str()); }

  // Writes the job command file `file` (of `mode`) into the owner's folder
  // and submits it as varnuser1 (with the umask `mask` when given); the job
  // id ("" when refused).
  std::string submitFile(const std::string& file, const std::string& jcf, mode_t mode = 0755,
                         const std::string& mask = "") {
    std::string path = work + "/" + file;
    std::ofstream(path) << jcf;
    chown(path.c_str(), uidOf("varnuser1"), static_cast<gid_t>(-1));
    chmod(path.c_str(), mode);
    std::string out;
    int rc = harness::run({"/usr/sbin/runuser", "-u", "varnuser1", "--", "/usr/bin/env",
                           "VARN_CONFIG_FILE=" + v.at("VARN_CONFIG_FILE"), "/bin/sh", "-c",
                           (mask.empty() ? "" : "umask " + mask + " && ") + "cd '" + work + "' && exec '" +
                               std::string(VARN_BUILD_DIR) +
                               "/platform/submit/vnrsubmit' -q " + file + " 2>&1"},
                          out);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    submit_output = out;
    return rc == 0 ? out : "";
  }
  // Submits the one-step job `name` (output and error to <name>.out and
  // <name>.err, then `keywords`, then the script `body`); its step id (""
  // when refused).
  std::string submit(const std::string& name, const std::string& keywords, const std::string& body) {
    std::string id = submitFile(name + ".cmd", "#!/bin/sh\n#VNR job_name = " + name + "\n#VNR output = " + name +
                                                   ".out\n#VNR error = " + name + ".err\n" + keywords + body);
    return id.empty() ? "" : id + ".0";
  }

  int pidFile(const std::string& name) const { return std::atoi(slurp(work + "/" + name).c_str()); }
  std::string cmLog() const { return v.at("LOG") + "/NegotiatorLog"; }
  std::string schedLog() const { return slurp(v.at("LOG") + "/SchedLog"); }

  // The state updates the job-queue daemon took for `sid`, in order.
  std::vector<std::string> scheddStates(const std::string& sid) const {
    std::vector<std::string> out;
    std::string t = schedLog();
    std::regex re("JOB_STATUS: Step " + reEscaped(sid) +
                  " has current state \\([A-Za-z_]+\\)\\.  Server \\([^)]*\\) is being updated to new state "
                  "\\(([A-Z_]+)\\)");
    for (std::sregex_iterator it(t.begin(), t.end(), re), end; it != end; ++it) out.push_back((*it)[1]);
    return out;
  }
  int scheddCount(const std::string& sid, const std::string& state) const {
    int n = 0;
    for (const std::string& s : scheddStates(sid)) n += s == state;
    return n;
  }
  bool scheddSaw(const std::string& sid, const std::string& state) const { return scheddCount(sid, state) > 0; }

  // The first starter the node daemon started for `sid` (0 when none yet);
  // the destructor ends it if it is still there.
  int starterPid(const std::string& sid) const {
    std::smatch m;
    std::string text = slurp(log());
    std::regex re("JOB_START: Step " + reEscaped(sid) + ": Starting\\. Starter process id = ([0-9]+)");
    int pid = std::regex_search(text, m, re) ? std::atoi(m[1].str().c_str()) : 0;
    if (pid > 0) starters.push_back(pid);
    return pid;
  }
  std::string starterLog(const std::string& sid) const {
    int pid = starterPid(sid);
    return pid > 0 ? slurp(v.at("LOG") + "/StarterLog." + std::to_string(pid)) : "";
  }
  // The logs of every starter of this cluster (a recovery starter's too).
  std::string starterLogs() const {
    std::string t;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(v.at("LOG"), ec))
      if (e.path().filename().string().rfind("StarterLog", 0) == 0) t += slurp(e.path());
    return t;
  }

  // A job order to the node daemon with the step id; its integer answer
  // ("none: " and vnpeer's output when there is none).
  std::string order(int cmd, const std::string& sid) const {
    std::string out;
    harness::run({harness::program("vnpeer"), "send", "-h", "127.0.0.1", "-p", std::to_string(port()),
                  std::to_string(cmd), "s:" + sid, "eor", "?i"},
                 out, 20000);
    std::smatch m;
    return std::regex_search(out, m, std::regex("int (-?[0-9]+)")) ? m[1].str() : "none: " + out;
  }

  std::string everything() const {
    return "--- submit\n" + submit_output + "\n--- StartLog\n" + slurp(log()) + "\n--- SchedLog\n" + schedLog() +
           "\n--- StarterLogs\n" + starterLogs();
  }

  std::string group;
  Options options;
  std::string work;
  std::string submit_output;
  harness::Process rm, negotiator, schedd;
  std::unique_ptr<Daemon> daemon;
  mutable std::vector<int> starters;
};

}  // namespace startd_program
