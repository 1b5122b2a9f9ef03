// MasterFixture: a private one-machine cluster for the master's tests.
// Input:  the keyword lines a test wants on top of mkcluster's (--set), and
//         whether the machine runs a job-queue and a node daemon.
// Action: writes the cluster with scripts/mkcluster, makes its
//         communication folder usable by every user (as the master asks),
//         points VARN_CONFIG_FILE at it, and offers the paths, the ports, the
//         log and mail readers and the edits a test makes before a SIGHUP.
// Caveat: one cluster per test process (the environment variable).
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/harness/Harness.h"

namespace mastertest {

inline std::string built(const std::string& rel) { return std::string(VARN_BUILD_DIR) + "/" + rel; }
inline const std::string& masterProgram() {
  static const std::string p = built("master/Varn_master");
  return p;
}
inline bool builtExists(const std::string& rel) { return ::access(built(rel).c_str(), X_OK) == 0; }

class MasterCluster {
 public:
  // `sets`: extra KEY=VALUE lines; `daemons`: whether the machine runs a
  // job-queue and a node daemon.
  explicit MasterCluster(std::vector<std::string> sets, bool daemons = false) {
    sets.insert(sets.begin(), "MASTER=" + masterProgram());
    vars_ = harness::mkcluster(dir_.path(), sets);
    ok_ = !vars_.empty();
    if (!ok_) return;
    ::chmod(vars_["COMM"].c_str(), 01777);
    if (!daemons) {
      replaceInConfig("schedd_runs_here = true", "schedd_runs_here = false");
      replaceInConfig("startd_runs_here = true", "startd_runs_here = false");
    }
    ::setenv("VARN_CONFIG_FILE", vars_["VARN_CONFIG_FILE"].c_str(), 1);
  }

  bool ok() const { return ok_; }
  std::string var(const std::string& k) const {
    auto it = vars_.find(k);
    return it == vars_.end() ? "" : it->second;
  }
  int port(const std::string& k) const { return std::atoi(var(k).c_str()); }
  std::string config() const { return var("CONFIG"); }
  std::string host() const { return var("HOST"); }
  std::string log(const std::string& name = "MasterLog") const { return var("LOG") + "/" + name; }
  std::string mailDir() const { return var("LOG") + "/mail"; }
  const harness::TempDir& dir() const { return dir_; }

  // Replaces the first occurrence of `from` in the cluster configuration.
  bool replaceInConfig(const std::string& from, const std::string& to) {
    std::string text = harness::readFile(config());
    auto at = text.find(from);
    if (at == std::string::npos) return false;
    text.replace(at, from.size(), to);
    std::ofstream(config()) << text;
    return true;
  }
  void appendToConfig(const std::string& text) { std::ofstream(config(), std::ios::app) << text; }

  // The mail files in the mail folder, in name order.
  std::vector<std::string> mails() const {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(mailDir().c_str())) {
      while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') out.push_back(mailDir() + "/" + e->d_name);
      ::closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string allMail() const {
    std::string all;
    for (const std::string& m : mails()) all += harness::readFile(m);
    return all;
  }

 private:
  harness::TempDir dir_;
  std::map<std::string, std::string> vars_;
  bool ok_ = false;
};

// The pid logged in the last line of `log` holding `prefix` followed by a
// number; -1 when there is none.
inline int lastPid(const std::string& log, const std::string& prefix) {
  std::istringstream lines(harness::readFile(log));
  std::string l;
  int pid = -1;
  while (std::getline(lines, l)) {
    auto at = l.find(prefix);
    if (at != std::string::npos) pid = std::atoi(l.c_str() + at + prefix.size());
  }
  return pid;
}

// Whether `pid` is a live process (a zombie counts as gone).
inline bool alive(int pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  std::string stat = harness::readFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The command line of `pid`, word by word.
inline std::vector<std::string> cmdline(int pid) {
  std::string raw = harness::readFile("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> words;
  std::string w;
  for (char c : raw) {
    if (c == '\0') {
      words.push_back(w);
      w.clear();
    } else {
      w += c;
    }
  }
  return words;
}

inline pid_t processGroup(int pid) { return ::getpgid(pid); }

// Ends a master of `cluster` that detached when the test expected it not
// to (it logged its pid), so that a failing test leaves no master behind.
inline void endDetachedMaster(const MasterCluster& cluster) {
  int pid = lastPid(cluster.log(), "Varn_master started on " + cluster.host() + ", pid = ");
  if (pid > 0 && alive(pid)) ::kill(pid, SIGTERM);
}

// A daemon program that is a logging listener on the port written in
// `name`.port (the cluster's ports are known once it is written).  It
// answers from `script` (vnpeer listen's lines; by default the switches
// with 1), notes each SIGUSR2 in `log`.usr2 and ends its listener on
// SIGTERM (a SIGHUP, the reconfiguration's, only noted).
inline std::string listenerDaemon(const harness::TempDir& bin, const std::string& name, const std::string& log,
                                  const std::string& script_text =
                                      "111: ?e i:1 eor\n112: ?e i:1 eor\n113: ?e i:1 eor\n145: ?e i:1 eor\n") {
  std::string path = bin.file(name), script = path + ".script";
  std::ofstream(script) << script_text;
  std::ofstream(path) << "#!/bin/sh\n"
                      << "trap 'echo USR2 >> " << log << ".usr2' USR2\n"
                      << "trap 'kill $peer; exit 0' TERM\n"
                      << "trap 'echo HUP >> " << log << ".hup' HUP\n"
                      << harness::program("vnpeer") << " listen -p \"$(cat " << path << ".port)\" -l " << log
                      << " -s " << script << " &\n"
                      << "peer=$!\n"
                      << "while kill -0 $peer 2>/dev/null; do wait $peer; done\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

// A tmpfs of its own at `path` (a new folder under a temporary one when
// empty), with mount options such as "size=16m,nr_inodes=64"; root only.
class Tmpfs {
 public:
  explicit Tmpfs(const std::string& options, const std::string& path = "") {
    path_ = path.empty() ? dir_.path() + "/fs" : path;
    ::mkdir(path_.c_str(), 0755);
    ok_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~Tmpfs() {
    if (ok_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }
  std::string sub(const std::string& name) const {
    std::string p = path_ + "/" + name;
    ::mkdir(p.c_str(), 0755);
    return p;
  }

 private:
  harness::TempDir dir_;
  std::string path_;
  bool ok_ = false;
};

}  // namespace mastertest
