// SimulatorBench: a simulated cluster on this machine, as root with the test
// users: a one-machine cluster under its master (the real daemons of this
// build, every one with VN_SIMULATOR=1) whose machine group has --machines
// configured machines (default 1,000), the one node daemon standing for all
// of them.  --jobs steps (default 10,000) of a --limit second soft
// wall-clock limit (default 1), in job command files of --steps steps each
// (default 10) submitted by --submitters vnrsubmit processes side by side
// (default 8), run through the central manager and end at their simulated
// end.  Printed: steps ended per second, from the first submission to the
// last history record and from the first end to the last, and the
// daemons' CPU per step.  Each figure is measured --repeat times (default
// 3), each on a new cluster, and the median is printed.
// Usage: SimulatorBench [--machines N] [--jobs N] [--steps N] [--limit S] [--submitters N] [--repeat N]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness/Harness.h"
#include "tests/harness/RunningCluster.h"

namespace {

using Clock = std::chrono::steady_clock;

using harness::median;

const std::vector<std::string> kDaemons = {"Varn_master", "Varn_schedd", "Varn_startd", "Varn_negotiator",
                                           "Varn_resource_mgr"};

std::string simulated(int i) { return "sim" + std::to_string(i) + ".invalid"; }

struct Run {
  double rate = 0, end_rate = 0;
  std::map<std::string, double> cpu_per_job;
};

// The history: the ended steps' count and their first and last end.
void ends(const harness::RunningCluster& c, int machines, size_t& n, int& first, int& last) {
  std::vector<std::string> argv = {harness::built("platform/vnpeer/vnpeer"), "history", "-m", c.var("HOST")};
  for (int i = 0; i < machines; ++i) {
    argv.push_back("-m");
    argv.push_back(simulated(i));
  }
  argv.push_back(c.var("SPOOL") + "/history");
  std::string text;
  harness::run(argv, text, 120000);
  n = 0;
  first = last = 0;
  std::istringstream lines(text);
  std::string l;
  while (std::getline(lines, l)) {
    auto at = l.find(" end ");
    if (at == std::string::npos) continue;
    int end = std::atoi(l.c_str() + at + 5);
    ++n;
    if (!first || end < first) first = end;
    if (end > last) last = end;
  }
}

bool once(int machines, int jobs, int steps, int limit, int submitters, Run& out) {
  ::setenv("VN_SIMULATOR", "1", 1);
  auto c = std::make_unique<harness::RunningCluster>(std::vector<std::string>{"RESTARTS_PER_HOUR=1000"});
  if (!c->ok()) {
    std::fprintf(stderr, "SimulatorBench: the cluster could not be written\n");
    return false;
  }
  c->replaceInConfig("max_starters = 4", "max_starters = 1");
  c->replaceInConfig("max_jobs = 10", "max_jobs = 1000000");
  std::string more;
  for (int i = 0; i < machines - 1; ++i)
    more += simulated(i) + ": type = machine\n    startd_runs_here = true\n    machine_group = group1\n\n";
  c->replaceInConfig("group1: type = machine_group", more + "group1: type = machine_group");
  std::string why;
  if (!c->start(why)) {
    std::fprintf(stderr, "SimulatorBench: the cluster does not start: %s\n", why.c_str());
    return false;
  }
  // Every simulated machine known to the central manager before the jobs.
  std::string last = simulated(machines - 2);
  if (!harness::waitFor(
          [&] {
            return harness::fileContains(c->log("NegotiatorLog"), "Forwarded machine information for " + last + " from");
          },
          600000)) {
    std::fprintf(stderr, "SimulatorBench: the central manager never heard of %s\n", last.c_str());
    return false;
  }
  // The keywords of a step are given again for each.
  std::string text = "#!/bin/sh\n";
  for (int s = 0; s < steps; ++s)
    text += "#VNR executable = /bin/true\n#VNR notification = never\n#VNR wall_clock_limit = 01:00:00," +
            std::to_string(limit) + "\n#VNR step\n";
  c->writeJob("sim.cmd", text);
  const int files = (jobs + steps - 1) / steps;
  std::map<std::string, double> cpu0;
  for (const std::string& d : kDaemons) cpu0[d] = c->cpuOf(d, true);
  std::atomic<int> next{0}, failed{0};
  const int t0 = static_cast<int>(time(nullptr));
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int s = 0; s < submitters; ++s)
    threads.emplace_back([&] {
      std::string error;
      while (next.fetch_add(1) < files)
        if (c->submit("sim.cmd", &error).empty() && failed++ == 0)
          std::fprintf(stderr, "SimulatorBench: %s\n", error.c_str());
    });
  for (std::thread& t : threads) t.join();
  double submitted = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed.load() > 0) {
    std::fprintf(stderr, "SimulatorBench: %d submissions failed\n", failed.load());
    return false;
  }
  const size_t total = static_cast<size_t>(files) * steps;
  size_t n = 0;
  int first = 0, end = 0;
  bool all = harness::waitFor(
      [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        ends(*c, machines, n, first, end);
        return n >= total;
      },
      1800000);
  if (!all) {
    std::fprintf(stderr, "SimulatorBench: only %zu of %zu steps ended\n", n, total);
    return false;
  }
  // The history's times are whole seconds: a second is added to each span.
  out.rate = static_cast<double>(total) / (end - t0 + 1);
  out.end_rate = static_cast<double>(total) / (end - first + 1);
  for (const std::string& d : kDaemons) out.cpu_per_job[d] = (c->cpuOf(d, true) - cpu0[d]) / static_cast<double>(total);
  std::printf("  run: %zu steps over %d machines submitted in %.1f s, all ended %d s after the first submission: "
              "%.1f steps/s (%.1f steps/s from the first end to the last)\n",
              total, machines, submitted, end - t0, out.rate, out.end_rate);
  c->stop();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int machines = 1000, jobs = 10000, steps = 10, limit = 1, submitters = 8, repeat = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    int v = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--machines")) machines = std::max(2, v);
    else if (!std::strcmp(argv[i], "--jobs")) jobs = std::max(1, v);
    else if (!std::strcmp(argv[i], "--steps")) steps = std::max(1, v);
    else if (!std::strcmp(argv[i], "--limit")) limit = std::max(0, v);
    else if (!std::strcmp(argv[i], "--submitters")) submitters = std::max(1, v);
    else if (!std::strcmp(argv[i], "--repeat")) repeat = std::max(1, v);
  }
  if (::geteuid() != 0 || !harness::mungeRunning()) {
    std::fprintf(stderr, "SimulatorBench: needs root and munged (scripts/env-setup)\n");
    return 1;
  }
  std::vector<double> rates, end_rates;
  std::map<std::string, std::vector<double>> cpu;
  for (int r = 0; r < repeat; ++r) {
    Run run;
    if (!once(machines, jobs, steps, limit, submitters, run)) return 1;
    rates.push_back(run.rate);
    end_rates.push_back(run.end_rate);
    for (const auto& [d, s] : run.cpu_per_job) cpu[d].push_back(s);
  }
  std::printf("simulator: %d %d-second steps over %d simulated machines: %.1f steps ended/s from the first "
              "submission, %.1f from the first end (median of %d runs)\n",
              jobs, limit, machines, median(rates), median(end_rates), repeat);
  for (const auto& [d, v] : cpu) std::printf("  CPU per step, %s: %.2f ms\n", d.c_str(), median(v) * 1000);
  return 0;
}
