// StartdProgramFixture: helpers for tests that run the real Varn_startd on a
// mkcluster configuration: the cluster folder, a running daemon (ended with
// SIGKILL if a test leaves it), bounded waits, file reads.
// Input:  keyword lines for the cluster configuration; the daemon's extra
//         arguments and environment.
// Action: each Cluster has its own folder and free ports; each Daemon is a
//         child process of the test.
// Caveat: every wait is bounded (20 s by default).
#pragma once

#include "tests/harness/Harness.h"
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace startd_program {

using namespace std::chrono_literals;

inline const std::string kStartd = std::string(VARN_BUILD_DIR) + "/startd/Varn_startd";

inline std::string slurp(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

inline int count(const std::string& hay, const std::string& needle) {
  int n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// This machine's name, as the daemon puts it in its log lines and mails.
inline std::string hostName() {
  char h[256] = {0};
  gethostname(h, sizeof h - 1);
  return h;
}

// Waits (bounded) until `pred` holds.
template <class P>
bool waitFor(P pred, std::chrono::milliseconds limit = 20000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// A cluster folder from mkcluster, with the values it prints.
struct Cluster : harness::Cluster {
  explicit Cluster(const std::vector<std::string>& sets) : harness::Cluster(sets) {}
  std::string log() const { return v.at("LOG") + "/StartLog"; }
  // The mails the daemon wrote into its mail folder, oldest name first.
  std::vector<std::string> mails() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(v.at("LOG") + "/mail", ec))
      if (e.path().filename().string().rfind("mail.", 0) == 0) names.push_back(e.path());
    std::sort(names.begin(), names.end());
    std::vector<std::string> out;
    for (const std::string& n : names) out.push_back(slurp(n));
    return out;
  }
  bool started() const { return contains(slurp(log()), "JOB_LIMIT_POLICY is being set to"); }
};

// A running daemon of the test, ended (SIGKILL) if the test leaves it.
struct Daemon {
  pid_t pid = -1;
  int status = -1;
  bool reaped = false;
  std::string freezer_group;  // removed with the daemon
  Daemon(const Cluster& c, const std::string& group, const std::vector<std::string>& extra = {},
         const std::vector<std::pair<std::string, std::string>>& env = {})
      : freezer_group(group) {
    // Everything the child needs is built before the fork: between fork and
    // exec it only calls what is safe after a fork (no allocation, no lock
    // another thread may hold).
    std::vector<std::string> args = {kStartd, "-f", "-c", c.v.at("COMM")};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<std::pair<std::string, std::string>> sets = {
        {"VARN_CONFIG_FILE", c.v.at("VARN_CONFIG_FILE")}, {"VARN_FREEZER_GROUP", group}};
    for (const auto& kv : env) {  // a later value wins, as with setenv
      bool found = false;
      for (auto& s : sets)
        if (s.first == kv.first) s.second = kv.second, found = true;
      if (!found) sets.push_back(kv);
    }
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      bool replaced = false;
      for (const auto& s : sets) replaced = replaced || kv.rfind(s.first + "=", 0) == 0;
      if (!replaced) envs.push_back(kv);
    }
    for (const auto& s : sets) envs.push_back(s.first + "=" + s.second);
    std::vector<char*> av, ev;
    for (const std::string& a : args) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    for (const std::string& e : envs) ev.push_back(const_cast<char*>(e.c_str()));
    ev.push_back(nullptr);
    const std::string err = c.dir + "/stderr";
    pid = fork();
    if (pid == 0) {
      setpgid(0, 0);  // a group of its own, as the harness starts programs
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (e >= 0) dup2(e, 2);
      execve(kStartd.c_str(), av.data(), ev.data());
      _exit(127);
    }
  }
  bool ended(std::chrono::milliseconds limit = 20000ms) {
    if (reaped) return true;
    reaped = waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit);
    return reaped;
  }
  // SIGTERM, then whether it ended with exit code 0.
  bool stop() {
    kill(pid, SIGTERM);
    return ended() && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  ~Daemon() {
    if (!reaped && pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    harness::removeFreezerGroup(freezer_group);
  }
};

// The lines of a switch services' log of `step` (calls without a step,
// such as allocations, are left out), each cut before its windows.
inline std::vector<std::string> switchCalls(const std::string& log, const std::string& step) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.find(" step=" + step + " ") != std::string::npos) out.push_back(line.substr(0, line.find(" windows=")));
  return out;
}

}  // namespace startd_program
