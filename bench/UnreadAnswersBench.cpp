// UnreadAnswersBench: what clients that ask for every job and never read the
// answer cost the job-queue daemon and the resource manager.
// Starts a private cluster's Varn_schedd and Varn_resource_mgr, submits
// --jobs jobs of --steps steps each (vnrsubmit; each step with an
// environment of --vars variables), waits until the resource manager has
// them all, then for each daemon in turn: opens --clients connections that
// each send the query for every job and read nothing, asks once more as a
// normal client meanwhile, and waits until the daemon has closed the silent
// connections (or --hold seconds went by), then closes them.  Prints per
// daemon its resident memory idle (after one normal answer), its peak while
// the clients were held (VmHWM, reset first), its resident memory 5 s after they were
// gone, the normal client's answer (jobs, seconds), and how many silent
// connections the daemon closed itself.
// Usage: UnreadAnswersBench [--jobs 50] [--steps 100] [--vars 8]
//                           [--clients 250] [--hold 120] [--only schedd|resmgr]
// Caveat: VARN_BENCH_BUILD names another build tree whose daemons and
//         vnrsubmit are run (to measure another version side by side).
//         Runs as root (the job folder is root's).  Ends only the processes
//         it started.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "resmgr/tests/ResMgrCluster.h"
#include "resmgr/tests/UnreadAnswers.h"
#include "tests/harness/Harness.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kBuild = std::getenv("VARN_BENCH_BUILD") ? std::getenv("VARN_BENCH_BUILD") : VARN_BUILD_DIR;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

int arg(int argc, char** argv, const char* name, int def) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
  return def;
}

void measure(const char* name, int port, pid_t pid, int clients, int hold_s, int jobs) {
  const long idle = rmtest::statusKb(pid, "VmRSS");
  rmtest::resetPeak(pid);
  rmtest::SilentReaders silent(port, clients);
  const size_t opened = silent.opened();
  // The normal client, while the silent ones are held.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  auto t0 = Clock::now();
  int answered = rmtest::jobsAnswered(port);
  double normal_s = since(t0);
  auto h0 = Clock::now();
  while (since(h0) < hold_s && silent.closedByPeer() < silent.opened())
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const size_t closed = silent.closedByPeer();
  const double held_s = since(h0);
  const long peak = rmtest::statusKb(pid, "VmHWM");
  silent.close();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const long after = rmtest::statusKb(pid, "VmRSS");
  std::printf("%-18s idle %7.1f MB, peak %7.1f MB, 5 s after %7.1f MB; normal client: %d of %d jobs in %.2f s; "
              "%zu of %zu silent connections closed by the daemon within %.0f s\n",
              name, idle / 1024.0, peak / 1024.0, after / 1024.0, answered, jobs, normal_s, closed, opened, held_s);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as it is measured
  const int jobs = arg(argc, argv, "--jobs", 50), steps = arg(argc, argv, "--steps", 100);
  const int vars = arg(argc, argv, "--vars", 8), clients = arg(argc, argv, "--clients", 250);
  const int hold_s = arg(argc, argv, "--hold", 120);
  std::string only;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--only") == 0) only = argv[i + 1];
  if (!harness::mungeRunning()) {
    std::printf("munged is not running\n");
    return 2;
  }
  rmtest::ResMgrCluster c({"RESOURCE_MGR_DEBUG=D_ALWAYS", "SCHEDD_DEBUG=D_ALWAYS"}, "", "D_ALWAYS");
  if (!c.ok()) {
    std::printf("mkcluster failed\n");
    return 2;
  }
  harness::Process& rm = c.start("resmgr", {kBuild + "/resmgr/Varn_resource_mgr", "-f", "-c", c.var("COMM")});
  if (!c.resmgrListening()) {
    std::printf("the resource manager did not start\n");
    return 2;
  }
  harness::Process& sd = c.start("schedd", {kBuild + "/schedd/Varn_schedd", "-f", "-c", c.var("COMM")});
  if (!harness::waitForPort("127.0.0.1", c.port("SCHEDD_PORT"), 60000)) {
    std::printf("the job-queue daemon did not start\n");
    return 2;
  }
  const std::string jcf = c.file("many.cmd");
  std::ofstream(jcf) << rmtest::manyStepsJob("many", steps, vars);
  ::chmod(jcf.c_str(), 0755);
  auto t0 = Clock::now();
  for (int j = 0; j < jobs; ++j) {
    std::string out;
    if (harness::run({"/usr/bin/env", c.env(), kBuild + "/platform/submit/vnrsubmit", "-q", jcf}, out, 120000) != 0) {
      std::printf("vnrsubmit failed: %s\n", out.c_str());
      return 2;
    }
  }
  if (!harness::waitFor([&] { return rmtest::jobsAnswered(c.port("RESMGR_PORT")) == jobs; }, 300000)) {
    std::printf("the resource manager did not get every job\n");
    return 2;
  }
  std::printf("%d jobs of %d steps (%d steps) queued in %.1f s; %d silent clients per daemon\n", jobs, steps,
              jobs * steps, since(t0), clients);
  // Both daemons have made one whole answer before they are measured.
  rmtest::jobsAnswered(c.port("SCHEDD_PORT"));
  if (only.empty() || only == "schedd") measure("Varn_schedd", c.port("SCHEDD_PORT"), sd.pid(), clients, hold_s, jobs);
  if (only.empty() || only == "resmgr")
    measure("Varn_resource_mgr", c.port("RESMGR_PORT"), rm.pid(), clients, hold_s, jobs);
  return 0;
}
