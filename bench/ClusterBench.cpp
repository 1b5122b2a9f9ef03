// ClusterBench: the whole road of /bin/true jobs through a one-machine
// cluster under its master (the real daemons of this build), as root with
// the test users.
//   latency:    the time from starting vnrsubmit to the job's end (its
//               history record written, the step COMPLETED) of one job at a
//               time; the median of --latency jobs (default 20).
//   throughput: --jobs jobs (default 1000) submitted by --submitters
//               vnrsubmit processes side by side (default 8), the node's
//               slots set to the number of processors; jobs per second from
//               the first submission to the last history record, and the
//               daemons' CPU seconds per job (the node daemon's with its
//               starters).
//   listing lag: --queued jobs (default 10000) held by their owner
//               (they stay queued), submitted by --submitters vnrsubmit
//               processes side by side; the time from the last
//               acknowledgement to the end of the first vnrq -r that lists
//               them all (vnrq is run again and again meanwhile).
// Each figure is measured --repeat times (default 3), each on a new
// cluster, and the median is printed.
// A count of 0 leaves its figure out.
// Usage: ClusterBench [--latency N] [--jobs N] [--queued N] [--submitters N] [--repeat N]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness/Harness.h"
#include "tests/harness/RunningCluster.h"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

long fileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
}

const char* kTrueJob =
    "#!/bin/sh\n"
    "#VNR executable = /bin/true\n"
    "#VNR notification = never\n";

std::unique_ptr<harness::RunningCluster> startCluster(int slots) {
  // The class of the jobs does not limit them: the node's slots do.
  auto c = std::make_unique<harness::RunningCluster>(std::vector<std::string>{"RESTARTS_PER_HOUR=1000"});
  if (!c->ok()) {
    std::fprintf(stderr, "ClusterBench: the cluster could not be written\n");
    return nullptr;
  }
  c->replaceInConfig("max_starters = 4", "max_starters = " + std::to_string(slots));
  c->replaceInConfig("max_jobs = 10", "max_jobs = 100000");
  std::string why;
  if (!c->start(why)) {
    std::fprintf(stderr, "ClusterBench: the cluster does not start: %s\n", why.c_str());
    return nullptr;
  }
  c->writeJob("true.cmd", kTrueJob);
  return c;
}

// Seconds from vnrsubmit to the history record, `n` jobs one at a time.
bool latency(int n, std::vector<double>& out) {
  auto c = startCluster(4);
  if (!c) return false;
  std::string history = c->var("SPOOL") + "/history";
  for (int i = 0; i < n; ++i) {
    long before = fileSize(history);
    auto t0 = Clock::now();
    std::string error;
    if (c->submit("true.cmd", &error).empty()) {
      std::fprintf(stderr, "ClusterBench: %s\n", error.c_str());
      return false;
    }
    // Polled often: the record appears once, when the step has completed.
    if (!harness::waitFor([&] { return fileSize(history) > before; }, 120000)) {
      std::fprintf(stderr, "ClusterBench: job %d did not end within 120 s\n", i + 1);
      return false;
    }
    out.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return true;
}

struct Throughput {
  double jobs_per_second = 0;
  std::map<std::string, double> cpu_per_job;
};

double cpuOf(const harness::RunningCluster& c, const std::string& exe, bool with_children) {
  double total = 0;
  if (exe == "Varn_master") {
    double self, children;
    harness::cpuSeconds(c.master(), self, children);
    return self;
  }
  for (int pid : c.pidsOf(exe)) {
    double self, children;
    harness::cpuSeconds(pid, self, children);
    total += self + (with_children ? children : 0);
  }
  return total;
}

const std::vector<std::string> kDaemons = {"Varn_master", "Varn_schedd", "Varn_startd", "Varn_negotiator",
                                           "Varn_resource_mgr"};

bool throughput(int jobs, int submitters, Throughput& out) {
  int slots = static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN));
  auto c = startCluster(slots);
  if (!c) return false;
  std::map<std::string, double> cpu0;
  for (const std::string& d : kDaemons) cpu0[d] = cpuOf(*c, d, d == "Varn_startd");
  std::atomic<int> next{0}, failed{0};
  auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int s = 0; s < submitters; ++s)
    threads.emplace_back([&] {
      while (next.fetch_add(1) < jobs)
        if (c->submit("true.cmd").empty()) ++failed;
    });
  for (std::thread& t : threads) t.join();
  double submitted = std::chrono::duration<double>(Clock::now() - t0).count();
  if (failed.load() > 0) {
    std::fprintf(stderr, "ClusterBench: %d submissions failed\n", failed.load());
    return false;
  }
  size_t ended = 0;
  bool all = harness::waitFor(
      [&] {
        // The history is read every half second, not in a tight loop.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        size_t n = 0;
        for (const auto& [step, records] : c->history()) n += records.size();
        ended = n;
        return n >= static_cast<size_t>(jobs);
      },
      1800000);
  double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!all) {
    std::fprintf(stderr, "ClusterBench: only %zu of %d jobs ended\n", ended, jobs);
    return false;
  }
  out.jobs_per_second = jobs / elapsed;
  for (const std::string& d : kDaemons) out.cpu_per_job[d] = (cpuOf(*c, d, d == "Varn_startd") - cpu0[d]) / jobs;
  std::printf("  run: %d jobs submitted in %.1f s, all ended after %.1f s: %.1f jobs/s (%d slots)\n", jobs, submitted,
              elapsed, out.jobs_per_second, slots);
  return true;
}

const char* kHeldJob =
    "#!/bin/sh\n"
    "#VNR executable = /bin/true\n"
    "#VNR hold = user\n"
    "#VNR notification = never\n";

// Seconds from the last acknowledged submission of `jobs` held jobs to the
// end of the first listing that holds them all.
bool listingLag(int jobs, int submitters, double& out) {
  auto c = startCluster(4);
  if (!c) return false;
  c->writeJob("held.cmd", kHeldJob);
  std::atomic<int> next{0}, failed{0};
  auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int s = 0; s < submitters; ++s)
    threads.emplace_back([&] {
      while (next.fetch_add(1) < jobs)
        if (c->submit("held.cmd").empty()) ++failed;
    });
  for (std::thread& t : threads) t.join();
  auto acked = Clock::now();
  if (failed.load() > 0) {
    std::fprintf(stderr, "ClusterBench: %d submissions failed\n", failed.load());
    return false;
  }
  size_t listed = 0;
  int listings = 0;
  bool all = harness::waitFor(
      [&] {
        listed = c->queued().size();
        ++listings;
        return listed >= static_cast<size_t>(jobs);
      },
      1800000);
  out = std::chrono::duration<double>(Clock::now() - acked).count();
  if (!all) {
    std::fprintf(stderr, "ClusterBench: only %zu of %d held jobs listed\n", listed, jobs);
    return false;
  }
  std::printf("  run: %d held jobs acknowledged in %.1f s, all listed %.2f s after the last (%d listings)\n", jobs,
              std::chrono::duration<double>(acked - t0).count(), out, listings);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Each figure is seen as it is measured, also in a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int n_latency = 20, n_jobs = 1000, n_queued = 10000, submitters = 8, repeat = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    int v = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--latency")) n_latency = v;
    else if (!std::strcmp(argv[i], "--jobs")) n_jobs = v;
    else if (!std::strcmp(argv[i], "--queued")) n_queued = v;
    else if (!std::strcmp(argv[i], "--submitters")) submitters = std::max(1, v);
    else if (!std::strcmp(argv[i], "--repeat")) repeat = std::max(1, v);
  }
  if (::geteuid() != 0 || !harness::mungeRunning()) {
    std::fprintf(stderr, "ClusterBench: needs root and munged (scripts/env-setup)\n");
    return 1;
  }
  std::vector<double> medians;
  for (int r = 0; r < repeat && n_latency > 0; ++r) {
    std::vector<double> t;
    if (!latency(n_latency, t)) return 1;
    medians.push_back(median(t));
    std::printf("  run: vnrsubmit to COMPLETED, median of %d jobs: %.3f s (min %.3f, max %.3f)\n", n_latency,
                median(t), *std::min_element(t.begin(), t.end()), *std::max_element(t.begin(), t.end()));
  }
  if (!medians.empty())
    std::printf("latency: vnrsubmit to COMPLETED of one /bin/true job: %.3f s (median of %d runs)\n", median(medians),
                repeat);
  std::vector<double> rates;
  std::map<std::string, std::vector<double>> cpu;
  for (int r = 0; r < repeat && n_jobs > 0; ++r) {
    Throughput t;
    if (!throughput(n_jobs, submitters, t)) return 1;
    rates.push_back(t.jobs_per_second);
    for (const auto& [d, s] : t.cpu_per_job) cpu[d].push_back(s);
  }
  if (!rates.empty()) {
    std::printf("throughput: %d /bin/true jobs end to end: %.1f jobs/s (median of %d runs)\n", n_jobs, median(rates),
                repeat);
    for (const auto& [d, v] : cpu)
      std::printf("  CPU per job, %s%s: %.2f ms\n", d.c_str(), d == "Varn_startd" ? " (with its starters)" : "",
                  median(v) * 1000);
  }
  std::vector<double> lags;
  for (int r = 0; r < repeat && n_queued > 0; ++r) {
    double lag = 0;
    if (!listingLag(n_queued, submitters, lag)) return 1;
    lags.push_back(lag);
  }
  if (!lags.empty())
    std::printf("listing lag: last acknowledged job to vnrq listing all, %d queued: %.2f s (median of %d runs)\n",
                n_queued, median(lags), repeat);
  return 0;
}
