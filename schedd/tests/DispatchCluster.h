// DispatchCluster: a private cluster of the job-queue daemon's machine (no
// node daemon there) and two fake node machines (vnpeer on loopback
// addresses of their own), with the stand-in central manager
// (Varn_negotiator), a fake resource manager and accounting on.
// Input:  further configuration keywords; scripts of the fake nodes;
//         further options of the stand-in.
// Action: starts the programs, submits jobs with vnrsubmit, sends the
//         nodes' status reports (63) as vnpeer, stores running steps in the
//         spool through the daemon's own queue code, reads the logs.
// Caveat: every wait is bounded; only the processes started here are ended.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "lib/model/Credential.h"
#include "lib/model/Job.h"
#include "lib/model/Rusage.h"
#include "lib/model/Status.h"
#include "lib/model/StepVars.h"
#include "lib/net/ConnectionStart.h"
#include "lib/net/VnStream.h"
#include "lib/net/datum.h"
#include "lib/store/JobQueue.h"
#include "lib/trans/AllCommands.h"
#include "schedd/core/StepAccess.h"
#include "schedd/core/VxJob.h"
#include "schedd/core/VxStep.h"
#include "schedd/tests/ScheddTestCluster.h"
#include "tests/harness/Harness.h"

using namespace schedd;

namespace testutil {

inline const std::vector<std::string> kNodes = {"127.0.0.2", "127.0.0.3"};

inline std::vector<std::string> cat(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A node daemon's status of one machine, in the fast form, as vnpeer words.
inline std::vector<std::string> statusWords(int state, int code = 0) {
  Status st;
  st.state = static_cast<Status::state_code>(state);
  st.completion_code = code;
  datum buf;
  {
    VnStream out(buf, XDR_ENCODE);
    out.routeFlag(VN_XactStartd, VN_XactSchedd, JobStatusCmd);
    EXPECT_TRUE(st.routeFastPath(out));
    // An ended step of a node daemon above version 219 with accounting on
    // carries its step and starter usage.
    if (st.isTerminated()) {
      Rusage step_usage, starter_usage;
      step_usage.ru_utime_sec = 2;
      EXPECT_TRUE(step_usage.routeFastPath(out) && starter_usage.routeFastPath(out));
    }
  }
  std::vector<std::string> w;
  for (int i = 0; i + 4 <= buf.dsize; i += 4) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(buf.dptr + i);
    unsigned v = (unsigned(p[0]) << 24) | (unsigned(p[1]) << 16) | (unsigned(p[2]) << 8) | p[3];
    w.push_back("u:" + std::to_string(v));
  }
  return w;
}



// A cluster of the daemon's machine (no node daemon there) and the two fake
// node machines, with the stand-in central manager and accounting on.
class DispatchCluster : public ScheddTestCluster {
 public:
  // `extra`: further keywords (a later SCHEDD_DEBUG replaces the one here).
  explicit DispatchCluster(const std::vector<std::string>& extra = {})
      : ScheddTestCluster(keywords(extra)) {
    std::string cfg = harness::readFile(var("CONFIG"));
    // The daemon's own machine runs no node daemon; the fake nodes do.
    std::string host_stanza = var("HOST") + ": type = machine\n    schedd_runs_here = true\n"
                                            "    startd_runs_here = true\n";
    size_t at = cfg.find(host_stanza);
    if (at != std::string::npos)
      cfg.replace(at, host_stanza.size(),
                  var("HOST") + ": type = machine\n    schedd_runs_here = true\n"
                                "    startd_runs_here = false\n");
    for (const auto& n : kNodes)
      cfg += "\n" + n + ": type = machine\n    startd_runs_here = true\n    machine_group = group1\n";
    std::ofstream(var("CONFIG")) << cfg;
  }
  static std::vector<std::string> keywords(const std::vector<std::string>& extra) {
    std::vector<std::string> k = {"ACCT=A_ON", "SCHEDD_DEBUG=D_DAEMON D_FULLDEBUG D_HIERARCHY",
                                  "NEGOTIATOR_LOG=" + std::string("$(LOG)/NegotiatorLog")};
    k.insert(k.end(), extra.begin(), extra.end());
    return k;
  }

  ~DispatchCluster() {
    for (auto& p : nodes_) p.stop(2000);
    negotiator_.stop(3000);
  }

  // The fake node `i` stops answering: its machine cannot be reached.
  void stopNode(int i) { nodes_[static_cast<size_t>(i)].stop(2000); }

  std::string cmLog() const { return var("LOG") + "/NegotiatorLog"; }
  std::string nodeLog(int i) const { return var("LOG") + "/node" + std::to_string(i) + ".log"; }
  std::string mailFolder() const { return var("LOG") + "/mail"; }

  // The fake node daemons: each takes every order it is sent and answers
  // a communique with "no machine failed".
  bool startNodes(const std::string& script) {
    std::string s = var("LOG") + "/node.script";
    std::ofstream(s) << script;
    for (size_t i = 0; i < kNodes.size(); ++i)
      nodes_.emplace_back(std::vector<std::string>{harness::program("vnpeer"), "listen", "-a", kNodes[i], "-p",
                                                   var("STARTD_PORT"), "-l", nodeLog(int(i)), "-s", s},
                          nodeLog(int(i)) + ".out");
    return harness::waitFor([&] {
      for (const std::string& node : kNodes)
        if (!harness::waitForPort(node, std::atoi(var("STARTD_PORT").c_str()))) return false;
      return true;
    });
  }

  // `extra`: further options of the stand-in (for example "-F", "60").
  bool startNegotiator(const std::vector<std::string>& extra = {}) {
    setenv("VARN_CONFIG_FILE", var("VARN_CONFIG_FILE").c_str(), 1);
    std::vector<std::string> argv = {std::string(VARN_BUILD_DIR) + "/platform/negotiator/Varn_negotiator", "-f",
                                     "-L", cmLog()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    negotiator_ = harness::Process(argv, var("LOG") + "/negotiator.out");
    return harness::waitForPort("127.0.0.1", std::atoi(var("NEGOTIATOR_PORT").c_str()), 20000);
  }

  // A resource manager that hands out the job key range.
  bool startResourceManager() {
    std::string s = var("LOG") + "/rm.script";
    std::ofstream(s) << "22: ?raw i:196608 eor\n19: ?raw\n203: ?raw i:1 eor\n";
    rm_ = harness::Process({harness::program("vnpeer"), "listen", "-a", "127.0.0.1", "-p", var("RESMGR_PORT"),
                            "-l", var("LOG") + "/rm.log", "-s", s},
                           var("LOG") + "/rm.out");
    return harness::waitForPort("127.0.0.1", std::atoi(var("RESMGR_PORT").c_str()));
  }

  // Submits a job command file; answers the job id ("" when refused).
  std::string submit(const std::string& name, const std::string& jcf) {
    std::string path = var("LOG") + "/" + name;
    std::ofstream(path) << jcf;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    std::string out;
    int rc = harness::run({"/usr/bin/env", "VARN_CONFIG_FILE=" + var("VARN_CONFIG_FILE"),
                           std::string(VARN_BUILD_DIR) + "/platform/submit/vnrsubmit", "-q", path},
                          out, 20000);
    if (rc != 0) return "";
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }

  // A 63 from the node at `from`: answers the acknowledgement read.
  std::string report(const std::string& from, const std::string& step_id, int dispatch, int state,
                     int code = 0) {
    std::vector<std::string> steps = cat({{"s:" + step_id, "i:" + std::to_string(dispatch)},
                                          statusWords(state, code), {"eor", "?i"}});
    // Asked for the number of networks (99), the node sends it: one.
    steps.push_back("i:1");
    steps.push_back("eor");
    std::string out;
    std::vector<std::string> argv = {harness::program("vnpeer"), "send", "-h", "127.0.0.1", "-p",
                                     var("SCHEDD_STATUS_PORT"), "-b", from, std::to_string(JobStatusCmd)};
    argv.insert(argv.end(), steps.begin(), steps.end());
    harness::run(argv, out, 20000);
    return out;
  }

  // The machines the central manager chose for the step, in order.
  std::vector<std::string> matched(const std::string& step_id) {
    std::smatch m;
    std::string text = harness::readFile(cmLog());
    std::regex re("Step " + std::regex_replace(step_id, std::regex("\\."), "\\.") + " matched to ([^;]+);");
    if (!std::regex_search(text, m, re)) return {};
    std::vector<std::string> out;
    std::string list = m[1];
    for (size_t b = 0; b < list.size();) {
      size_t e = list.find_first_of(", ", b);
      if (e == std::string::npos) e = list.size();
      if (e > b) out.push_back(list.substr(b, e - b));
      b = e + 1;
    }
    return out;
  }

  // Stores job `number` of `owner` with one running step on `machines` (the
  // first is the master), through the daemon's own queue code, before the
  // daemon starts.  With accounting bits (`accting_bits`) the step's nodes
  // report its usage when it ends.
  bool storeRunningStep(const std::vector<std::string>& machines, int dispatch, bool parallel,
                        const std::string& owner = connstart::processUser(), int number = 1,
                        int accting_bits = 0, int step_flags = 0) {
    return storeOneStep(
        number, machines, [](size_t) { return Status::STATE_RUNNING; }, [&](VxJob* job, VxStep* st) {
          job->job_name = "stored";
          job->submit_time = dispatch - 5;
          auto* cred = new Credential();
          cred->initFromUser(owner.c_str());
          job->credential(*cred);
          st->state = Step::STATE_RUNNING;
          st->dispatch_time = dispatch;
          st->start_time = dispatch;
          st->parallel_type = parallel ? Step::PARALLEL : Step::SERIAL;
          st->accting_bits = accting_bits;
          auto* vars = new StepVars();
          vars->notification = StepVars::NOTIFY_COMPLETE;
          vars->step_flags = step_flags;
          st->setStepVars(vars);
        });
  }

  int nodeIndex(const std::string& name) const {
    for (size_t i = 0; i < kNodes.size(); ++i)
      if (kNodes[i] == name) return int(i);
    return -1;
  }

  // The dispatch time the daemon logged for the step.
  int dispatchTime(const std::string& step_id) {
    std::smatch m;
    std::string text = harness::readFile(log());
    std::regex re("Step " + std::regex_replace(step_id, std::regex("\\."), "\\.") + " dispatch_time = ([0-9]+)");
    return std::regex_search(text, m, re) ? std::atoi(m[1].str().c_str()) : 0;
  }

  int mails(const std::string& text) const {
    int n = 0;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(mailFolder(), ec))
      if (harness::fileContains(e.path().string(), text)) ++n;
    return n;
  }

  std::string everything() {
    std::string t = output() + "\n--- negotiator\n" + harness::readFile(var("LOG") + "/negotiator.out") +
                    harness::readFile(cmLog());
    for (size_t i = 0; i < kNodes.size(); ++i) t += "\n--- node " + kNodes[i] + "\n" + harness::readFile(nodeLog(int(i)));
    return t;
  }

 private:
  std::vector<harness::Process> nodes_;
  harness::Process negotiator_, rm_;
};

}  // namespace testutil
