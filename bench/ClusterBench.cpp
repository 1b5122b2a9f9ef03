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
//               them all (vnrq is run again and again meanwhile); then
//               the same with --queued-large jobs (default 100000).
//   memory:     with each listing lag, the job-queue daemon's and the
//               resource manager's resident memory once all the held jobs
//               are listed.
//   parallel:   --parallel steps (default 3) of a parallel job on every
//               node of a cluster whose nodes are network namespaces (3 and
//               8 nodes, or --nodes N), the real node daemons and
//               starters, one task per node, one step at a time; its
//               master task (/bin/sleep) stands for the launcher, which
//               the bench plays once the master task is ordered: the
//               node's task manager (130) on every node at once, each as
//               the owner through vnpeer.  The time from the start order's
//               arrival at the top node daemon to every node's READY at the
//               job-queue daemon, to its order of the master task, to every
//               node's RUNNING there (all tasks running), and (the step
//               then completed down the tree, as its job's end does) to
//               COMPLETED there.  The times are the logs' own.
//   namespaced: --namespaced jobs (default 10000) of /bin/true on a
//               cluster of --namespace-nodes node daemons (default 32),
//               each in a network namespace of its own, with the built
//               starter; the jobs are submitted held (--submitters
//               vnrsubmit processes side by side), then released at once
//               (vnrhold -r, 1,000 ids a call); jobs per second from the
//               release to the last history record, and the node daemons'
//               CPU seconds per job (with their starters).
// Each figure is measured --repeat times (default 3), each on a new
// cluster, and the median is printed.
// A count of 0 leaves its figure out.
// Usage: ClusterBench [--latency N] [--jobs N] [--queued N] [--queued-large N] [--submitters N] [--repeat N]
//                     [--parallel N] [--nodes N] [--namespaced N] [--namespace-nodes N]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/trans/AllCommands.h"
#include "tests/harness/Harness.h"
#include "tests/harness/NetNamespaces.h"
#include "tests/harness/NodeTreeCluster.h"
#include "tests/harness/RunningCluster.h"

namespace {

using Clock = std::chrono::steady_clock;

using harness::median;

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

// Varn_starter: the node daemon's starters alone.
const std::vector<std::string> kDaemons = {"Varn_master", "Varn_schedd", "Varn_startd", "Varn_starter",
                                           "Varn_negotiator", "Varn_resource_mgr"};

bool throughput(int jobs, int submitters, Throughput& out) {
  int slots = static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN));
  auto c = startCluster(slots);
  if (!c) return false;
  std::map<std::string, double> cpu0;
  for (const std::string& d : kDaemons) cpu0[d] = c->cpuOf(d, d == "Varn_startd");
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
  for (const std::string& d : kDaemons) out.cpu_per_job[d] = (c->cpuOf(d, d == "Varn_startd") - cpu0[d]) / jobs;
  std::printf("  run: %d jobs submitted in %.1f s, all ended after %.1f s: %.1f jobs/s (%d slots)\n", jobs, submitted,
              elapsed, out.jobs_per_second, slots);
  return true;
}

const char* kHeldJob =
    "#!/bin/sh\n"
    "#VNR executable = /bin/true\n"
    "#VNR hold = user\n"
    "#VNR notification = never\n";

// The resident memory of `exe` (all its processes) in MB.
double residentMb(const harness::RunningCluster& c, const std::string& exe) {
  long kb = 0;
  for (int pid : c.pidsOf(exe)) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("VmRSS:", 0) == 0) kb += std::atol(line.c_str() + 6);
  }
  return kb / 1024.0;
}

struct Resident {
  double schedd = 0, resmgr = 0;
};

// Seconds from the last acknowledged submission of `jobs` held jobs to the
// end of the first listing that holds them all; the job-queue daemon's and
// the resource manager's resident memory once they are listed.
bool listingLag(int jobs, int submitters, double& out, Resident& memory) {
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
  memory.schedd = residentMb(*c, "Varn_schedd");
  memory.resmgr = residentMb(*c, "Varn_resource_mgr");
  std::printf("  run: %d held jobs acknowledged in %.1f s, all listed %.2f s after the last (%d listings); "
              "resident: job-queue daemon %.0f MB, resource manager %.0f MB\n",
              jobs, std::chrono::duration<double>(acked - t0).count(), out, listings, memory.schedd, memory.resmgr);
  return true;
}

bool has(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

struct ParallelTimes {
  std::vector<double> ready, ordered, running, completed;
};

// The time of the first line of `log` (from `from` on) that holds `text`,
// in seconds of the day, from its "MM/DD/YYYY HH:MM:SS.mmm" prefix; -1
// when there is none.
double lineTime(const std::string& log, const std::string& text, size_t from = 0) {
  size_t at = log.find(text, from);
  if (at == std::string::npos) return -1;
  size_t start = log.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  int h = 0, m = 0, sec = 0, ms = 0;
  if (std::sscanf(log.c_str() + start, "%*d/%*d/%*d %d:%d:%d.%d", &h, &m, &sec, &ms) != 4) return -1;
  return h * 3600.0 + m * 60.0 + sec + ms / 1000.0;
}

// `steps` parallel steps on a cluster of `nodes` namespaced nodes, one at a
// time; the seconds from the start order's arrival at the top node daemon
// to each mark, by the logs' times (the machines share the clock).
bool parallelSteps(int nodes, int steps, ParallelTimes& out) {
  std::string why;
  if (!harness::NetNamespaces::available(why)) {
    std::fprintf(stderr, "ClusterBench: %s\n", why.c_str());
    return false;
  }
  harness::NodeTreeCluster t(nodes, true);
  if (!t.start()) {
    std::fprintf(stderr, "ClusterBench: the %d-node cluster does not start: %s\n", nodes, t.net.error().c_str());
    return false;
  }
  const std::string arrived = "The Step is received from node (" + t.host(0) + ") Hierarchically.";
  size_t root_from = 0;
  for (int k = 1; k <= steps; ++k) {
    std::string sid = t.submit("parallel", nodes, 1, "/bin/sleep", "300");
    if (sid.empty()) {
      std::fprintf(stderr, "ClusterBench: vnrsubmit failed\n");
      return false;
    }
    const int limit_ms = 120000;
    const std::string ordered = "START_EXEC: Step " + sid + " InitiateExecOutbound sent to Startd on " + t.host(1);
    auto runningAt = [&](const std::string& log, int i) {
      return lineTime(log, "Step " + sid + " receiving status RUNNING from Startd on machine " + t.host(i));
    };
    auto allRunning = [&] {
      const std::string log = harness::readFile(t.scheddLog());
      for (int i = 1; i <= nodes; ++i)
        if (runningAt(log, i) < 0) return false;
      return true;
    };
    bool ok = harness::waitFor([&] { return has(harness::readFile(t.scheddLog()), ordered); }, limit_ms);
    if (ok) {
      // The launcher: the task manager of every node at once.
      std::vector<std::string> answers(size_t(nodes) + 1);
      std::vector<std::thread> launchers;
      for (int i = 1; i <= nodes; ++i)
        launchers.emplace_back([&, i] {
          answers[size_t(i)] = t.launch(1, "varnuser1", i, SpawnParallelTaskManagerCmd,
                                        {"s:" + sid, "eor", "?i", "s:exec%20sleep%20300", "eor", "skip", "?i"});
        });
      for (std::thread& l : launchers) l.join();
      for (int i = 1; i <= nodes; ++i)
        if (answers[size_t(i)] != "int 0\nint 0\n") {
          std::fprintf(stderr, "ClusterBench: the task manager on %s: %s\n", t.host(i).c_str(),
                       answers[size_t(i)].c_str());
          ok = false;
        }
    }
    ok = ok && harness::waitFor(allRunning, limit_ms) && t.sendDown(CompleteJobCmd, sid, 0) &&
         harness::waitFor([&] { return t.stepEnded(sid, "COMPLETED"); }, limit_ms);
    const std::string sched = harness::readFile(t.scheddLog()), root = harness::readFile(t.nodeLog(1));
    double t0 = lineTime(root, arrived, root_from), ready = 0, running = 0;
    root_from = root.find(arrived, root_from);
    root_from = root_from == std::string::npos ? root.size() : root_from + 1;
    for (int i = 1; i <= nodes; ++i) {
      ready = std::max(ready, lineTime(sched, "Step " + sid + " receiving status READY from Startd on machine " + t.host(i)));
      running = std::max(running, runningAt(sched, i));
    }
    double order = lineTime(sched, ordered);
    std::regex completed("\n([^\n]*VN: Step " + harness::NodeTreeCluster::quoted(sid) +
                         ": state change [A-Z_]+\\(old\\)->[A-Z_]+\\(cur\\)->COMPLETED\\(new\\))");
    std::smatch m;
    double done = std::regex_search(sched, m, completed) ? lineTime(m[1].str(), "COMPLETED") : -1;
    if (!ok || t0 < 0 || ready < t0 || order < t0 || running < t0 || done < t0) {
      std::fprintf(stderr, "ClusterBench: parallel step %s on %d nodes did not reach its end; the logs:\n%s\n",
                   sid.c_str(), nodes, t.everything().c_str());
      return false;
    }
    out.ready.push_back(ready - t0);
    out.ordered.push_back(order - t0);
    out.running.push_back(running - t0);
    out.completed.push_back(done - t0);
  }
  return true;
}

struct Namespaced {
  double submitted = 0, jobs_per_second = 0, node_cpu_per_job = 0;
};

// `jobs` held /bin/true jobs on a cluster of `nodes` namespaced node
// daemons, released at once; the rate from the release to the last end.
bool namespacedRun(int nodes, int jobs, int submitters, Namespaced& out) {
  std::string why;
  if (!harness::NetNamespaces::available(why)) {
    std::fprintf(stderr, "ClusterBench: %s\n", why.c_str());
    return false;
  }
  harness::NodeTreeCluster t(nodes, true);
  // The daemons log what an operator's would; the jobs' class does not
  // limit them: the nodes' slots do.
  t.keywords = {"STARTD_DEBUG=D_DAEMON", "SCHEDD_DEBUG=D_DAEMON", "STARTER_DEBUG=D_DAEMON", "RESTARTS_PER_HOUR=1000"};
  t.edit_config = [](const std::string& cfg) {
    std::string o = cfg;
    for (size_t at; (at = o.find("max_jobs = 10\n")) != std::string::npos;) o.replace(at, 14, "max_jobs = 100000\n");
    return o;
  };
  if (!t.start()) {
    std::fprintf(stderr, "ClusterBench: the %d-node cluster does not start: %s\n", nodes, t.net.error().c_str());
    return false;
  }
  const std::string jcf = t.work + "/held.cmd";
  std::ofstream(jcf) << kHeldJob;
  ::chmod(jcf.c_str(), 0644);
  const std::string cfg0 = t.c->v.at("VARN_CONFIG_FILE");
  auto asOwner = [&](const std::string& line, std::string& output) {
    return harness::run(t.on(0, cfg0, {"/usr/sbin/runuser", "-u", "varnuser1", "--", "/bin/sh", "-c",
                                       "cd '" + t.work + "' && " + line + " 2>&1"}),
                        output, 120000);
  };
  std::vector<std::string> ids(static_cast<size_t>(jobs));
  std::atomic<int> next{0}, failed{0};
  auto t0 = Clock::now();
  std::vector<std::thread> threads;
  const std::string vnrsubmit = std::string(VARN_BUILD_DIR) + "/platform/submit/vnrsubmit";
  for (int s = 0; s < submitters; ++s)
    threads.emplace_back([&] {
      for (int k; (k = next.fetch_add(1)) < jobs;) {
        std::string id;
        if (asOwner("exec '" + vnrsubmit + "' -q held.cmd", id) != 0) {
          ++failed;
          continue;
        }
        while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
        ids[size_t(k)] = id;
      }
    });
  for (std::thread& th : threads) th.join();
  out.submitted = std::chrono::duration<double>(Clock::now() - t0).count();
  if (failed.load() > 0) {
    std::fprintf(stderr, "ClusterBench: %d submissions failed\n", failed.load());
    return false;
  }
  std::vector<int> startds;
  for (int i = 1; i <= nodes; ++i) startds.push_back(t.startds[size_t(i)].pid());
  auto nodeCpu = [&] {
    double total = 0;
    for (int pid : startds) {
      double self, children;
      harness::cpuSeconds(pid, self, children);
      total += self + children;
    }
    return total;
  };
  const double cpu0 = nodeCpu();
  // The releases, 1,000 ids a call, side by side.
  const std::string vnrhold = std::string(VARN_BUILD_DIR) + "/platform/submit/vnrhold";
  auto released = Clock::now();
  threads.clear();
  for (int from = 0; from < jobs; from += 1000)
    threads.emplace_back([&, from] {
      std::string line = "exec '" + vnrhold + "' -r";
      for (int k = from; k < std::min(jobs, from + 1000); ++k) line += " " + ids[size_t(k)];
      std::string output;
      if (asOwner(line + " >/dev/null", output) != 0) {
        std::fprintf(stderr, "ClusterBench: vnrhold -r: %s\n", output.c_str());
        ++failed;
      }
    });
  for (std::thread& th : threads) th.join();
  if (failed.load() > 0) return false;
  // The history's records name the nodes: vnpeer must know them to read
  // them.
  std::vector<std::string> history = {harness::program("vnpeer"), "history"};
  for (int i = 0; i <= nodes; ++i) history.insert(history.end(), {"-m", t.host(i)});
  history.push_back(t.c->v.at("SPOOL") + "/history");
  size_t ended = 0;
  bool all = harness::waitFor(
      [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        std::string text;
        harness::run(history, text, 60000);
        std::istringstream lines(text);
        ended = 0;
        for (std::string l; std::getline(lines, l);) ended += l.find(" state ") != std::string::npos;
        return ended >= static_cast<size_t>(jobs);
      },
      1800000);
  double elapsed = std::chrono::duration<double>(Clock::now() - released).count();
  if (!all) {
    std::fprintf(stderr, "ClusterBench: only %zu of %d jobs ended\n", ended, jobs);
    return false;
  }
  out.jobs_per_second = jobs / elapsed;
  out.node_cpu_per_job = (nodeCpu() - cpu0) / jobs;
  std::printf("  run: %d held jobs submitted in %.1f s (%.0f/s), all ended %.1f s after their release: %.1f jobs/s, "
              "node daemons with their starters %.2f ms CPU per job\n",
              jobs, out.submitted, jobs / out.submitted, elapsed, out.jobs_per_second, out.node_cpu_per_job * 1000);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Each figure is seen as it is measured, also in a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int n_latency = 20, n_jobs = 1000, n_queued = 10000, n_queued_large = 100000, submitters = 8, repeat = 3,
      n_parallel = 3, n_nodes = 0, n_namespaced = 10000, namespace_nodes = 32;
  for (int i = 1; i + 1 < argc; i += 2) {
    int v = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--latency")) n_latency = v;
    else if (!std::strcmp(argv[i], "--jobs")) n_jobs = v;
    else if (!std::strcmp(argv[i], "--queued")) n_queued = v;
    else if (!std::strcmp(argv[i], "--queued-large")) n_queued_large = v;
    else if (!std::strcmp(argv[i], "--submitters")) submitters = std::max(1, v);
    else if (!std::strcmp(argv[i], "--repeat")) repeat = std::max(1, v);
    else if (!std::strcmp(argv[i], "--parallel")) n_parallel = v;
    else if (!std::strcmp(argv[i], "--nodes")) n_nodes = std::max(1, v);
    else if (!std::strcmp(argv[i], "--namespaced")) n_namespaced = v;
    else if (!std::strcmp(argv[i], "--namespace-nodes")) namespace_nodes = std::max(1, v);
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
      std::printf("  CPU per job, %s%s: %.2f ms\n", d.c_str(),
                  d == "Varn_startd" ? " (with its starters)" : d == "Varn_starter" ? " (the node daemon's starters)" : "",
                  median(v) * 1000);
  }
  for (int queued : {n_queued, n_queued_large}) {
    std::vector<double> lags, schedd, resmgr, together;
    for (int r = 0; r < repeat && queued > 0; ++r) {
      double lag = 0;
      Resident m;
      if (!listingLag(queued, submitters, lag, m)) return 1;
      lags.push_back(lag);
      schedd.push_back(m.schedd);
      resmgr.push_back(m.resmgr);
      together.push_back(m.schedd + m.resmgr);
    }
    if (lags.empty()) continue;
    std::printf("listing lag: last acknowledged job to vnrq listing all, %d queued: %.2f s (median of %d runs)\n",
                queued, median(lags), repeat);
    std::printf("memory at %d queued: job-queue daemon + resource manager %.0f MB (%.0f MB + %.0f MB; median of %d "
                "runs)\n",
                queued, median(together), median(schedd), median(resmgr), repeat);
  }
  const std::vector<int> node_counts = n_nodes > 0 ? std::vector<int>{n_nodes} : std::vector<int>{3, 8};
  for (int nodes : n_parallel > 0 ? node_counts : std::vector<int>{}) {
    ParallelTimes all;
    for (int r = 0; r < repeat; ++r) {
      ParallelTimes p;
      if (!parallelSteps(nodes, n_parallel, p)) return 1;
      std::printf("  run: %d nodes, medians of %d steps: every READY %.3f s, master task ordered %.3f s, "
                  "all tasks running %.3f s, COMPLETED %.3f s\n",
                  nodes, n_parallel, median(p.ready), median(p.ordered), median(p.running), median(p.completed));
      all.ready.push_back(median(p.ready));
      all.ordered.push_back(median(p.ordered));
      all.running.push_back(median(p.running));
      all.completed.push_back(median(p.completed));
    }
    std::printf("parallel: %d nodes, start order to every node READY %.3f s, to the master task's order %.3f s, "
                "to all tasks running %.3f s, to COMPLETED %.3f s (median of %d runs)\n",
                nodes, median(all.ready), median(all.ordered), median(all.running), median(all.completed), repeat);
  }
  std::vector<double> ns_rates, ns_cpu;
  for (int r = 0; r < repeat && n_namespaced > 0; ++r) {
    Namespaced n;
    if (!namespacedRun(namespace_nodes, n_namespaced, submitters, n)) return 1;
    ns_rates.push_back(n.jobs_per_second);
    ns_cpu.push_back(n.node_cpu_per_job);
  }
  if (!ns_rates.empty())
    std::printf("namespaced: %d /bin/true jobs on %d namespaced node daemons: %.1f jobs/s, node CPU per job %.2f ms "
                "(median of %d runs)\n",
                n_namespaced, namespace_nodes, median(ns_rates), median(ns_cpu) * 1000, repeat);
  return 0;
}
