// NtblBench: a parallel step's network tables gathered and fanned out over
// its node tree through the real programs: --nodes node daemons (default
// 16), each in a network namespace of its own with two switch adapters
// (networks 7 and 9), --tasks task instances on each (default 64), one
// table per network.  The time from the first node's local build to the
// last node's load of its last table, by the logs' times (the machines
// share the clock), and where it goes: the local builds (first start to
// last end), the gathering up to the root (to the root's last load) and
// the fan-out below it (to the last node's).  Each figure is the median of
// --repeat clusters (default 3).  As root.
// Usage: NtblBench [--nodes N] [--tasks N] [--repeat N]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/harness/Harness.h"
#include "tests/harness/NetNamespaces.h"
#include "tests/harness/NodeTreeCluster.h"

namespace fs = std::filesystem;

namespace {

using harness::median;

// The log time (seconds in the day) of the first line holding `text`; -1
// when there is none.
double lineTime(const std::string& log, const std::string& text) {
  size_t at = log.find(text);
  if (at == std::string::npos) return -1;
  size_t start = log.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  int h = 0, m = 0, sec = 0, ms = 0;
  if (std::sscanf(log.c_str() + start, "%*d/%*d/%*d %d:%d:%d.%d", &h, &m, &sec, &ms) != 4) return -1;
  return h * 3600.0 + m * 60.0 + sec + ms / 1000.0;
}

struct Times {
  double total = 0, builds = 0, gather = 0, fanout = 0;
};

bool oneRun(int nodes, int tasks, Times& out) {
  harness::NodeTreeCluster t(nodes, true);
  t.keywords.push_back("STARTD_DEBUG=D_DAEMON");
  const std::string windows = std::to_string(tasks + 4);
  t.edit_config = [&](const std::string& cfg) {
    std::string o = cfg + harness::NodeTreeCluster::switchAdapter("sw0", 7, 11, windows) +
                    harness::NodeTreeCluster::switchAdapter("sw1", 9, 12, windows);
    // Every task instance of a node counts as one of its starters.
    for (size_t at; (at = o.find("max_starters = 4\n")) != std::string::npos;)
      o.replace(at, 17, "max_starters = " + std::to_string(tasks + 4) + "\n");
    for (int i = 1; i <= nodes; ++i) harness::NodeTreeCluster::machineAdapters(o, t.host(i), "sw0 sw1");
    return o;
  };
  if (!t.net.ok() || !t.start()) {
    std::fprintf(stderr, "NtblBench: the %d-node cluster does not start: %s\n", nodes, t.net.error().c_str());
    return false;
  }
  const std::string dir = t.sharedFolder("launch");
  const std::string launcher = harness::NodeTreeCluster::waitingLauncher(dir);
  const std::string sid =
      t.submit("parallel", nodes, tasks, launcher, "", "#VNR network = MPI,US,network_id=7; LAPI,US,network_id=9\n");
  if (sid.empty()) {
    std::fprintf(stderr, "NtblBench: vnrsubmit failed\n");
    return false;
  }
  const std::string loaded = "All network tables are loaded for step " + sid;
  const bool ok = harness::waitFor(
      [&] {
        for (int i = 1; i <= nodes; ++i)
          if (harness::readFile(t.nodeLog(i)).find(loaded) == std::string::npos) return false;
        return true;
      },
      300000);
  if (!ok) {
    std::fprintf(stderr, "NtblBench: not every node loaded the tables of %s within 300 s\n", sid.c_str());
    for (int i = 1; i <= nodes; ++i) {
      const std::string log = harness::readFile(t.nodeLog(i));
      size_t at = log.find("is being rejected");
      std::fprintf(stderr, "  %s: %s%s\n", t.host(i).c_str(), log.find(loaded) != std::string::npos ? "loaded" : "not loaded",
                   at == std::string::npos ? "" : log.substr(at, 300).c_str());
    }
    return false;
  }
  double first_build = 1e9, last_built = 0, last_load = 0, root_load = 0;
  for (int i = 1; i <= nodes; ++i) {
    const std::string log = harness::readFile(t.nodeLog(i));
    first_build = std::min(first_build, lineTime(log, "The Network Usages received is"));
    last_built = std::max(last_built, lineTime(log, "The local Network Tables are builted and Job is Started."));
    const double l = lineTime(log, loaded);
    last_load = std::max(last_load, l);
    if (i == 1) root_load = l;
  }
  std::ofstream(dir + "/done") << "";
  out.total = last_load - first_build;
  out.builds = last_built - first_build;
  out.gather = root_load - last_built;
  out.fanout = last_load - root_load;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int nodes = 16, tasks = 64, repeat = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--nodes")) nodes = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--tasks")) tasks = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--repeat")) repeat = std::atoi(argv[i + 1]);
  }
  std::string why;
  if (geteuid() != 0 || !harness::NetNamespaces::available(why)) {
    std::fprintf(stderr, "NtblBench: needs root and network namespaces: %s\n", why.c_str());
    return 1;
  }
  std::vector<double> total, builds, gather, fanout;
  for (int r = 0; r < repeat; ++r) {
    Times t;
    if (!oneRun(nodes, tasks, t)) return 1;
    total.push_back(t.total);
    builds.push_back(t.builds);
    gather.push_back(t.gather);
    fanout.push_back(t.fanout);
    std::printf("run %d: %.3f s (builds %.3f, gathering %.3f, fan-out %.3f)\n", r + 1, t.total, t.builds, t.gather,
                t.fanout);
  }
  std::printf("all-gather, %d nodes x %d tasks, two networks: first local build to last load %.3f s (median of %d)\n",
              nodes, tasks, median(total), repeat);
  std::printf("  local builds %.3f s, gathering to the root %.3f s, fan-out below it %.3f s\n", median(builds),
              median(gather), median(fanout));
  return 0;
}
