// VnrstatusBench: the machine status command over a large cluster.
// Starts a private cluster's Varn_resource_mgr with N machines of one
// region (forwarded by its region manager, played here), then runs
// vnrstatus -L MACHINE (the short table and the summary of the machine
// list) end to end three times, its output into a file.  Prints the wall
// time (median of 3), vnrstatus' processor time and its peak resident
// memory, and the same for the cluster listing (no option).
// Usage: VnrstatusBench [N]   (default 10,000)
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/MachineRegion.h"
#include "tests/harness/Harness.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
  double wall_ms = 0, cpu_ms = 0;
  long max_rss_kb = 0;
  int rc = -1;
  long lines = 0;
};

// One run of vnrstatus with `args`, its output into `out`.
Figures runOnce(const std::string& config, const std::vector<std::string>& args, const std::string& out) {
  Figures f;
  std::vector<std::string> argv = {std::string(VARN_BUILD_DIR) + "/commands/vnrstatus"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<std::string> env = {"VARN_CONFIG_FILE=" + config};
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("VARN_", 0) != 0) env.push_back(*e);
  std::vector<char*> cenv;
  for (std::string& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  auto t0 = Clock::now();
  if (posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data()) != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return f;
  }
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  f.wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  auto tv = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  f.cpu_ms = tv(ru.ru_utime) + tv(ru.ru_stime);
  f.max_rss_kb = ru.ru_maxrss;
  f.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  f.lines = harness::count(harness::readFile(out), "\n");
  return f;
}

void report(const char* what, const std::string& config, const std::vector<std::string>& args, const std::string& out) {
  std::vector<Figures> runs;
  for (int i = 0; i < 3; ++i) runs.push_back(runOnce(config, args, out));
  auto median = [&](auto get) {
    std::vector<double> v;
    for (const Figures& f : runs) v.push_back(get(f));
    std::sort(v.begin(), v.end());
    return v[1];
  };
  std::printf("%-28s %8.1f ms wall (median of 3), %8.1f ms processor, peak resident %7.1f MB, %ld lines, exit %d\n",
              what, median([](const Figures& f) { return f.wall_ms; }), median([](const Figures& f) { return f.cpu_ms; }),
              median([](const Figures& f) { return static_cast<double>(f.max_rss_kb); }) / 1024.0, runs[1].lines,
              runs[1].rc);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 10000;
  harness::TempDir dir;
  benchregion::Region region;
  if (!benchregion::startMachineRegion(dir, n, region, [](harness::Process&) {})) return 1;
  const std::string config = region.vars["VARN_CONFIG_FILE"];
  std::printf("%d machines\n", n);
  report("vnrstatus -L MACHINE", config, {"-L", "MACHINE"}, dir.file("machine.out"));
  report("vnrstatus -L MACHINE -W", config, {"-L", "MACHINE", "-W"}, dir.file("wide.out"));
  report("vnrstatus (cluster)", config, {}, dir.file("cluster.out"));
  // The regions alone: what reading the configuration costs.
  report("vnrstatus -d", config, {"-d"}, dir.file("regions.out"));
  if (std::getenv("VNRSTATUS_BENCH_KEEP")) {
    std::printf("configuration %s; press enter to end\n", config.c_str());
    std::getchar();
  }
  region.rm->stop(5000);
  return 0;
}
