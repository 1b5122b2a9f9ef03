// ScheddTestCluster: a private one-machine cluster for Varn_schedd tests.
// Input:  extra configuration keywords ("KEY=VALUE").
// Action: writes the cluster with scripts/mkcluster into a temporary folder,
//         starts fake central and resource managers (vnpeer listen) on the
//         cluster's ports, starts Varn_schedd (optionally in a private mount
//         namespace with the spool bind-mounted), sends requests with
//         vnpeer send, reads the log and the mail folder, and stores jobs in
//         the spool through the daemon's own queue code.
// Caveat: every wait is bounded; only the processes started here are ended.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "lib/trans/AllCommands.h"
#include "lib/trans/CommandRow.h"
#include "lib/store/JobQueue.h"
#include "schedd/core/StepAccess.h"
#include "schedd/core/VxJob.h"
#include "schedd/core/VxStep.h"
#include "schedd/tests/PrivateMount.h"
#include "tests/harness/Harness.h"

using namespace schedd;

namespace testutil {

class ScheddTestCluster {
 public:
  explicit ScheddTestCluster(const std::vector<std::string>& extra = {}) : cluster_(extra, /*release=*/true) {}
  ~ScheddTestCluster() {
    if (schedd_) schedd_->stop(3000);
    if (private_pid_ > 0) {
      kill(private_pid_, SIGKILL);
      waitpid(private_pid_, nullptr, 0);
    }
  }

  static std::string scheddProgram() { return std::string(VARN_BUILD_DIR) + "/schedd/Varn_schedd"; }

  std::string var(const std::string& k) const { return cluster_.var(k); }
  std::string spool() const { return var("SPOOL"); }
  std::string log() const { return var("LOG") + "/SchedLog"; }
  std::string cmLog() const { return cluster_.file("cm.log"); }
  std::string rmLog() const { return cluster_.file("rm.log"); }
  int streamPort() const { return std::atoi(var("SCHEDD_PORT").c_str()); }
  int statusPort() const { return std::atoi(var("SCHEDD_STATUS_PORT").c_str()); }

  // `cm_extra` and `rm_extra` are further script lines of the fake managers
  // (each ending in a newline).
  bool startPeers(const std::string& cm_extra = "", const std::string& rm_extra = "") {
    std::string script = cluster_.file("rm.script");
    {
      std::ofstream f(script);
      f << "22: ?raw i:196608 eor\n";
      f << "19: ?raw\n";
      f << rm_extra;
    }
    std::string cmscript = cluster_.file("cm.script");
    {
      std::ofstream f(cmscript);
      f << "19: ?raw i:0 eor\n";
      f << cm_extra;
    }
    cm_ = harness::Process({harness::program("vnpeer"), "listen", "-a", "127.0.0.1", "-p",
                            var("NEGOTIATOR_PORT"), "-l", cmLog(), "-s", cmscript},
                           cluster_.file("cm.out"));
    rm_ = harness::Process({harness::program("vnpeer"), "listen", "-a", "127.0.0.1", "-p",
                            var("RESMGR_PORT"), "-l", rmLog(), "-s", script},
                           cluster_.file("rm.out"));
    return harness::waitForPort("127.0.0.1", std::atoi(var("NEGOTIATOR_PORT").c_str())) &&
           harness::waitForPort("127.0.0.1", std::atoi(var("RESMGR_PORT").c_str()));
  }

  // Stops the fake central manager: its port refuses connections.
  void stopCm() { cm_.stop(3000); }

  // (Re)starts the fake central manager on its port: it answers machine
  // reports (19) with `answer19` (for example "i:60 eor") and fair-share
  // data (153) with `answer153`; its log is `log`.
  // `extra`: further script lines (each ending in a newline).
  bool startCm(const std::string& answer19, const std::string& log,
               const std::string& answer153 = "i:0 eor", const std::string& extra = "") {
    cm_.stop(3000);
    std::string script = log + ".script";
    {
      std::ofstream f(script);
      f << "19: ?raw " << answer19 << "\n";
      f << "153: ?raw " << answer153 << "\n";
      f << extra;
    }
    cm_ = harness::Process({harness::program("vnpeer"), "listen", "-a", "127.0.0.1", "-p",
                            var("NEGOTIATOR_PORT"), "-l", log, "-s", script},
                           log + ".out");
    return harness::waitForPort("127.0.0.1", std::atoi(var("NEGOTIATOR_PORT").c_str()));
  }

  std::vector<std::string> env() const {
    return {"VARN_CONFIG_FILE=" + var("VARN_CONFIG_FILE")};
  }

  // The real central manager (Varn_negotiator) in place of the fake one,
  // until it listens; its log is negotiatorLog().
  bool startNegotiator() {
    cm_.stop(3000);
    cm_ = harness::Process({"/usr/bin/env", "VARN_CONFIG_FILE=" + var("VARN_CONFIG_FILE"),
                            std::string(VARN_BUILD_DIR) + "/platform/negotiator/Varn_negotiator", "-f", "-L",
                            negotiatorLog()},
                           negotiatorLog() + ".out");
    return harness::waitForPort("127.0.0.1", std::atoi(var("NEGOTIATOR_PORT").c_str()), 30000);
  }
  std::string negotiatorLog() const { return cluster_.file("negotiator.log"); }

  bool startSchedd(bool wait_ready = true) {
    setenv("VARN_CONFIG_FILE", var("VARN_CONFIG_FILE").c_str(), 1);
    schedd_ = std::make_unique<harness::Process>(
        std::vector<std::string>{scheddProgram(), "-f", "-c", var("COMM")},
        cluster_.file("schedd.out"));
    if (!wait_ready) return true;
    return listening();
  }

  // Both of the daemon's ports take connections (it opens them one after the
  // other, after reading its queue).
  bool listening() {
    return harness::waitForPort("127.0.0.1", streamPort(), 20000) &&
           harness::waitForPort("127.0.0.1", statusPort(), 20000);
  }

  // Starts the daemon with the spool bind-mounted in a mount namespace of its
  // own (see PrivateMount); schedd().pid() is its pid.
  // With `tmpfs_size` the spool is an empty tmpfs of that size instead.
  bool startScheddInPrivateMount(const std::string& tmpfs_size = "") {
    pid_t pid = PrivateMount::spawn(spool(), {scheddProgram(), "-f", "-c", var("COMM")},
                                    {"VARN_CONFIG_FILE=" + var("VARN_CONFIG_FILE")},
                                    cluster_.file("schedd.out"), tmpfs_size);
    if (pid <= 0) return false;
    private_pid_ = pid;
    schedd_ = std::make_unique<harness::Process>();
    return listening();
  }
  pid_t privatePid() const { return private_pid_; }
  // Ends the daemon with SIGKILL at once, wherever it is.
  void killSchedd() {
    if (private_pid_ > 0) {
      kill(private_pid_, SIGKILL);
      waitpid(private_pid_, nullptr, 0);
    } else if (schedd_) {
      schedd_->signal(SIGKILL);
      schedd_->wait(10000);
    }
  }

  // The state of each stored step, by step id, read from the spool.
  std::map<std::string, int> storedStepStates() {
    static std::map<std::string, int> states;  // the scan takes a plain function
    states.clear();
    stepaccess::installFactories();
    JobQueue stored(spool(), O_RDWR, 0660, nullptr);
    stored.scan([](Job* j) {
      for (int i = 0; i < j->steps.size(); ++i)
        if (Step* st = dynamic_cast<Step*>(j->steps[i])) states[st->step_id.c_str()] = st->state;
      j->rel_ref("JobQueue::scan");
      return 0;
    });
    return states;
  }

  harness::Process& schedd() { return *schedd_; }
  // A file in the cluster's temporary folder.
  std::string file(const std::string& name) const { return cluster_.file(name); }
  // The daemon's output and log, for failure messages.
  std::string output() const {
    std::string mails;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(var("LOG") + "/mail", ec))
      mails += "--- " + e.path().string() + "\n" + harness::readFile(e.path().string());
    return harness::readFile(cluster_.file("schedd.out")) + "\n--- log\n" + harness::readFile(log()) +
           mails;
  }

  int sendTo(int port, int cmd, const std::vector<std::string>& steps, std::string& out) {
    std::vector<std::string> argv = {harness::program("vnpeer"), "send", "-h", "127.0.0.1", "-p",
                                     std::to_string(port), std::to_string(cmd)};
    argv.insert(argv.end(), steps.begin(), steps.end());
    return harness::run(argv, out, 20000);
  }
  // The same as the (unprivileged) user `user`.
  int sendAs(const std::string& user, int cmd, const std::vector<std::string>& steps,
             std::string& out) {
    std::vector<std::string> argv = {"/usr/sbin/runuser", "-u", user, "--", harness::program("vnpeer"),
                                     "send", "-h", "127.0.0.1", "-p", std::to_string(streamPort()),
                                     std::to_string(cmd)};
    argv.insert(argv.end(), steps.begin(), steps.end());
    return harness::run(argv, out, 20000);
  }
  int send(int cmd, const std::vector<std::string>& steps, std::string& out) {
    return sendTo(streamPort(), cmd, steps, out);
  }

  int peerConnections(const std::string& log, int cmd) const {
    return harness::countLines(log, "CONNECTION command=" + std::to_string(cmd) + " ");
  }

  // Mails in the mail folder whose subject line is `subject`.
  int mailWithSubject(const std::string& subject) const {
    int n = 0;
    std::string folder = var("LOG") + "/mail";
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(folder, ec))
      if (harness::fileContains(e.path().string(), "Subject: " + subject)) ++n;
    return n;
  }

  std::vector<int> commandNumbers() const {
    return {
#define VN_COMMAND(cmd, name, cls, rule, lock) cmd,
#include "schedd/core/ScheddCommands.def"
#undef VN_COMMAND
    };
  }

  std::string stepId(int job, int step) const {
    return var("HOST") + "." + std::to_string(job) + "." + std::to_string(step);
  }
  std::string stateName(int state) const { return Step::stateName(state); }

  // Stores job `number` with one step ("0") on `machines` (the first is the
  // master), through the daemon's own queue code, before the daemon starts.
  // `fill` sets the job and the step before the machines are added; the
  // status of machine i is in machine_state(i).
  bool storeOneStep(int number, const std::vector<std::string>& machines,
                    const std::function<int(size_t)>& machine_state,
                    const std::function<void(VxJob*, VxStep*)>& fill) {
    stepaccess::installFactories();
    JobQueue q(spool(), O_RDWR | O_CREAT, 0660, nullptr);
    q.setNextIDKey("VnObject.Job.next");
    VxJob* job = static_cast<VxJob*>(VxJob::createVxJob());
    job->get_ref("storeOneStep");
    job->schedd_host = var("HOST").c_str();
    job->job_number = number;
    job->spool_number = number;
    job->job_id = (var("HOST") + "." + std::to_string(number)).c_str();
    VxStep* st = static_cast<VxStep*>(VxStep::createVxStep());
    st->step_id = stepId(number, 0).c_str();
    st->_name = "0";
    st->oldest_vn_version = 231;
    fill(job, st);
    for (size_t i = 0; i < machines.size(); ++i) {
      Status* s = new Status();
      s->machine_name = machines[i].c_str();
      s->state = static_cast<Status::state_code>(machine_state(i));
      st->addMachineStatus(*static_cast<VnMachine*>(Machine::add_machine(machines[i].c_str())), s);
    }
    job->steps.add(st);
    st->job(job);
    int rc = q.store(*job);
    job->rel_ref("storeOneStep");
    return rc == 0 && q.setNextID(number + 1) == 0;
  }

  // Stores `jobs` jobs whose steps have the given names and states, each
  // step with one machine (this host) in a status matching its state;
  // `fill`, when given, changes each step before it is stored.
  bool storeJobs(int jobs, const std::vector<std::pair<std::string, int>>& steps,
                 const std::function<void(VxStep*)>& fill = {}) {
    stepaccess::installFactories();
    JobQueue q(spool(), O_RDWR | O_CREAT, 0660, nullptr);
    q.setNextIDKey("VnObject.Job.next");
    std::vector<std::pair<std::string, std::string>> rows;  // stored in one commit
    for (int j = 1; j <= jobs; ++j) {
      VxJob* job = static_cast<VxJob*>(VxJob::createVxJob());
      job->get_ref("storeJobs");
      job->schedd_host = var("HOST").c_str();
      job->job_number = j;
      job->spool_number = j;
      job->job_id = (var("HOST") + "." + std::to_string(j)).c_str();
      for (size_t s = 0; s < steps.size(); ++s) {
        VxStep* st = static_cast<VxStep*>(VxStep::createVxStep());
        st->step_id = stepId(j, static_cast<int>(s)).c_str();
        st->_name = steps[s].first.c_str();
        st->_number = static_cast<int>(s);
        st->state = static_cast<Step::state_code>(steps[s].second);
        if (steps[s].second != Step::STATE_IDLE && steps[s].second != Step::STATE_HOLD) {
          Status* status = new Status();
          status->machine_name = var("HOST").c_str();
          status->state = Status::STATE_IDLE;
          st->addMachineStatus(*static_cast<VnMachine*>(Machine::add_machine(status->machine_name.c_str())), status);
        }
        job->steps.add(st);
        st->job(job);
        if (fill) fill(st);
      }
      std::string bytes;
      const bool encoded = q.encode(*job, bytes);
      if (encoded) rows.emplace_back(JobQueue::keyOf(*job), std::move(bytes));
      job->rel_ref("storeJobs");
      if (!encoded) return false;
    }
    return q.commitRecords(rows, {}, false) == 0 && q.setNextID(jobs + 1) == 0;
  }

 private:
  harness::Cluster cluster_;
  harness::Process cm_, rm_;
  std::unique_ptr<harness::Process> schedd_;
  pid_t private_pid_ = -1;
};

}  // namespace testutil
