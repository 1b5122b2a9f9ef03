// FailoverBench: how long the cluster goes without a central manager when
// the holder's machine dies.  On a cluster of network namespaces (alpha,
// beta, gamma and machine 0, each under its master; see
// tests/harness/FailoverCluster.h) alpha's master and central manager are
// killed; the figure is the time from the kill to the first job started by
// beta's central manager (its start order accepted), a job being submitted
// as soon as the job-queue daemon's machine has learned the new holder.
// Each figure is measured --repeat times (default 3), each on a new
// cluster, and the median is printed, for each heartbeat interval given
// (--heartbeat S, repeatable; default 5) with --retries heartbeats of
// silence (default 1).  --default measures the configuration's own
// defaults as well (a heartbeat every 300 s and a time-out of six: expect
// half an hour to an hour per run).
// Usage: FailoverBench [--heartbeat S]... [--retries N] [--repeat N] [--default]
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/harness/FailoverCluster.h"
#include "tests/harness/Harness.h"

namespace {

using Clock = std::chrono::steady_clock;

// One run: the seconds from the kill to the new holder's first started job
// (negative when it did not happen within the wait).
double once(int heartbeat, int retries) {
  harness::FailoverCluster f(heartbeat, retries);
  harness::NodeTreeCluster& t = f.t;
  if (!t.net.ok() || !t.start()) {
    std::fprintf(stderr, "the cluster did not start: %s\n", t.net.error().c_str());
    return -1;
  }
  const int wait = std::max(600, 4 * heartbeat * std::max(retries, 1)) * 1000;
  if (!harness::waitFor([&] { return !f.programs(1, "Varn_negotiator").empty(); }, 120000)) return -1;
  // A first job through alpha: the road works before the kill.
  const std::string first = t.submit("parallel", 1);
  if (first.empty() || !harness::waitFor([&] { return f.startedBy(1, first); }, 120000)) return -1;
  t.complete(first);
  const std::string beta = t.host(2);
  const Clock::time_point died = Clock::now();
  f.kill(1, "Varn_master");
  f.kill(1, "Varn_negotiator");
  if (!harness::waitFor([&] { return f.log(0).find("Switching central manager to " + beta) != std::string::npos; },
                        wait))
    return -1;
  const std::string next = t.submit("parallel", 1);
  if (next.empty() || !harness::waitFor([&] { return f.startedBy(2, next); }, wait)) return -1;
  return std::chrono::duration<double>(Clock::now() - died).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> heartbeats;
  int retries = 1, repeat = 3;
  bool defaults = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--heartbeat" && i + 1 < argc)
      heartbeats.push_back(std::atoi(argv[++i]));
    else if (a == "--retries" && i + 1 < argc)
      retries = std::atoi(argv[++i]);
    else if (a == "--repeat" && i + 1 < argc)
      repeat = std::atoi(argv[++i]);
    else if (a == "--default")
      defaults = true;
    else {
      std::fprintf(stderr, "usage: %s [--heartbeat S]... [--retries N] [--repeat N] [--default]\n", argv[0]);
      return 2;
    }
  }
  std::string why;
  if (!harness::NetNamespaces::available(why) || !harness::mungeRunning() || !getpwnam("varnuser1")) {
    std::fprintf(stderr, "FailoverBench needs root, network namespaces, munged and varnuser1: %s\n", why.c_str());
    return 1;
  }
  if (heartbeats.empty()) heartbeats.push_back(5);
  std::vector<std::pair<int, int>> runs;
  for (int h : heartbeats) runs.push_back({h, retries});
  // The keyword table's defaults: a heartbeat every 300 s, six of silence.
  if (defaults) runs.push_back({300, 6});
  for (auto [h, r] : runs) {
    std::vector<double> times;
    for (int k = 0; k < repeat; ++k) {
      double s = once(h, r);
      std::printf("  heartbeat %d s, time-out %d s: run %d: %.1f s\n", h, h * r, k + 1, s);
      std::fflush(stdout);
      if (s >= 0) times.push_back(s);
    }
    std::printf("heartbeat %d s, time-out %d s: holder's death to the new central manager's first job: median %.1f s "
                "(%zu of %d runs)\n",
                h, h * r, median(times), times.size(), repeat);
  }
  return 0;
}
