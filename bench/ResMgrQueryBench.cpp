// ResMgrQueryBench: the resource manager's job query over a large cache.
// Starts a private cluster's Varn_resource_mgr, fills its job cache with
// N jobs (all-jobs events, 197), then asks for all of them (31, in the
// listing form, which the cache answers alone) while another connection
// keeps sending job events (203).  Prints, for N =
// 10,000 and 100,000: the time to encode the jobs (in this process, with
// the same encoder), the time until the last byte of the answer arrived,
// and how many events were acknowledged during the query with their
// slowest acknowledgement; and, in this process, the heap a job's listed
// record takes beside the whole job's and the listing form encoded from
// each.
// With -m N: the machine line instead: a region of N machines forwarded
// by its region manager (228, from this process), then the machine query
// for all of them (32); prints the time until the last byte of the answer
// and the resource manager's resident memory per machine.
// Usage: ResMgrQueryBench [N...] | -m N
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fstream>
#include <iterator>
#include <sstream>

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/model/JobListingForm.h"
#include "resmgr/ListedJob.h"
#include "resmgr/tests/JobFixtures.h"
#include "resmgr/tests/MachineAnswers.h"
#include "bench/MachineRegion.h"
#include "resmgr/tests/ReportBuilder.h"
#include "tests/harness/Harness.h"

using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

bool sendAllJobs(int port, const std::vector<Job*>& jobs) {
  VnStream* s = rmtest::connectTo(port, RmApiEventCmd);
  if (!s) return false;
  s->routeFlag(VN_XactSchedd, VN_XactResd, RmApiEventCmd);
  s->encode();
  int type = 197, event = 10, n = static_cast<int>(jobs.size()), ack = -1;
  string text;
  bool ok = s->route(type) && s->route(event) && s->route(text) && s->route(n);
  for (size_t i = 0; ok && i < jobs.size(); ++i) {
    Element* e = jobs[i];
    ok = Element::route_encode(*s, e);
  }
  ok = ok && s->endofrecord(1);
  s->decode();
  ok = ok && s->route(ack) && ack == 0;
  delete s;
  return ok;
}

std::vector<Job*> makeJobs(int n, int from) {
  std::vector<Job*> jobs;
  for (int i = from; i < from + n; ++i) {
    std::string id = "bench." + std::to_string(i);
    jobs.push_back(rmtest::makeJob(id, i % 2 ? "alice" : "bob", {{id + ".0", Step::STATE_IDLE, "small"}}));
  }
  return jobs;
}

// User and system time of a process so far, in milliseconds.
double cpuMs(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i == 14 || i == 15) ticks += std::atof(field.c_str());
  return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long residentKb(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// The heap this process has in use.
size_t heapBytes() { return mallinfo2().uordblks; }

// The listing form of `items` encoded as one answer, in milliseconds.
template <class T>
double listingEncodeMs(const std::vector<T*>& items, bool form) {
  auto t0 = Clock::now();
  datum buf;
  VnStream mem(buf, XDR_ENCODE);
  mem.routeFlag(0xC100001Fu);
  mem.routeListLocate(0);
  if (form) mem.wantFields(&joblisting::carries);
  for (T* j : items) Element::route_encode(mem, j);
  mem.xdrbuf_flush();
  return ms(Clock::now() - t0);
}

// The listed records of the jobs beside the whole jobs, in this process:
// the heap each takes (the records with their equal credentials and step
// variables shared, and without) and the listing form encoded from each
// (median of 3).
void listedLine(int n, const std::vector<Job*>& jobs, size_t whole_bytes) {
  std::vector<resmgr::ListedJob*> listed;
  listed.reserve(jobs.size());
  size_t h1 = heapBytes();
  for (Job* j : jobs) listed.push_back(resmgr::ListedJob::of(*j));
  const size_t own_bytes = heapBytes() - h1;
  for (resmgr::ListedJob* l : listed) l->rel_ref("ListedJob::of");
  listed.clear();
  // As a cache keeps them: equal credentials and step variables shared.
  resmgr::ListedShares shares;
  h1 = heapBytes();
  for (Job* j : jobs) listed.push_back(resmgr::ListedJob::of(*j, &shares));
  const size_t listed_bytes = heapBytes() - h1;
  std::vector<double> from_whole, from_listed;
  for (int i = 0; i < 3; ++i) {
    from_whole.push_back(listingEncodeMs(jobs, true));
    from_listed.push_back(listingEncodeMs(listed, false));
  }
  std::sort(from_whole.begin(), from_whole.end());
  std::sort(from_listed.begin(), from_listed.end());
  std::printf("%7d jobs: listed record %.0f B per job (%.0f B with values of its own) beside %.0f B for the whole "
              "job (this process's jobs); listing form encoded from the whole jobs %.1f ms, from the listed records "
              "%.1f ms (median of 3)\n",
              n, static_cast<double>(listed_bytes) / n, static_cast<double>(own_bytes) / n,
              static_cast<double>(whole_bytes) / n, from_whole[1], from_listed[1]);
  std::fflush(stdout);
  for (resmgr::ListedJob* l : listed) l->rel_ref("ListedJob::of");
}

void run(int n) {
  harness::TempDir dir;
  auto vars = harness::mkcluster(dir.path(), {"RESOURCE_MGR_DEBUG=D_ALWAYS"});
  if (vars.empty()) {
    std::printf("mkcluster failed\n");
    return;
  }
  int port = std::atoi(vars["RESMGR_PORT"].c_str());
  harness::Process rm({"/usr/bin/env", "VARN_CONFIG_FILE=" + vars["VARN_CONFIG_FILE"],
                       std::string(VARN_BUILD_DIR) + "/resmgr/Varn_resource_mgr", "-f", "-c", vars["COMM"]},
                      dir.file("resmgr.out"));
  if (!harness::waitForPort("127.0.0.1", port, 20000)) {
    std::printf("the resource manager did not start\n");
    return;
  }
  const size_t heap0 = heapBytes();
  std::vector<Job*> jobs = makeJobs(n, 0);
  const size_t heap1 = heapBytes();
  listedLine(n, jobs, heap1 - heap0);
  for (size_t at = 0; at < jobs.size(); at += 5000) {
    std::vector<Job*> part(jobs.begin() + at, jobs.begin() + std::min(jobs.size(), at + 5000));
    if (!sendAllJobs(port, part)) {
      std::printf("filling the cache failed\n");
      return;
    }
  }
  // Encoding alone, with the same encoder and routing word.
  auto e0 = Clock::now();
  {
    datum buf;
    VnStream mem(buf, XDR_ENCODE);
    mem.routeFlag(0xC100001Fu);
    for (Job* j : jobs) Element::route_encode(mem, j);
    mem.xdrbuf_flush();
  }
  double encode_ms = ms(Clock::now() - e0);

  std::atomic<bool> querying{true};
  std::atomic<int> events{0};
  std::atomic<double> slowest{0};
  std::thread feeder([&] {
    int k = 0;
    while (querying) {
      Job* j = rmtest::makeJob("live." + std::to_string(k), "carol", {{"live." + std::to_string(k) + ".0"}});
      ++k;
      auto t0 = Clock::now();
      bool ok = rmtest::sendAddJob(port, j);
      double took = ms(Clock::now() - t0);
      j->rel_ref("makeJob");
      if (!ok) break;
      ++events;
      if (took > slowest) slowest = took;
    }
  });
  const long before_kb = residentKb(rm.pid());
  // The listing form: the cache answers it alone (the whole form reads the
  // jobs back from their job-queue daemon, which this cluster lacks).
  QueryParms all;
  all.query_flags = QueryParms::QUERY_ALL | QueryParms::QUERY_LISTING;
  rmtest::Answer a;
  auto q0 = Clock::now();
  rmtest::query(port, QueryJobsCmd, all, a);
  double query_ms = ms(Clock::now() - q0);
  querying = false;
  feeder.join();
  std::printf("%7d jobs: encode %8.1f ms, last byte at %8.1f ms, %zu jobs answered (%s); "
              "%d events acknowledged meanwhile, slowest %.1f ms\n",
              n, encode_ms, query_ms, a.jobs.size(), a.ok ? "complete" : "INCOMPLETE", events.load(),
              slowest.load());
  // The same query again, three times, once the jobs are quiet; the
  // resource manager's memory before and after.
  std::vector<double> again;
  size_t answered = 0;
  for (int i = 0; i < 3; ++i) {
    rmtest::Answer b;
    auto t0 = Clock::now();
    rmtest::query(port, QueryJobsCmd, all, b);
    again.push_back(ms(Clock::now() - t0));
    answered = b.ok ? b.jobs.size() : 0;
  }
  std::sort(again.begin(), again.end());
  std::printf("%7d jobs: the query again, median of 3: last byte at %8.1f ms (%zu jobs); resource manager "
              "resident %ld MB before the first query, %ld MB after\n",
              n, again[1], answered, before_kb / 1024, residentKb(rm.pid()) / 1024);
  // vnrq's whole listing from this resource manager, three times, with the
  // processor time of vnrq and of the resource manager meanwhile.
  std::vector<double> listing, vnrq_cpu, rm_cpu;
  const std::string vnrq = std::string(VARN_BUILD_DIR) + "/commands/vnrq";
  const std::string config = "VARN_CONFIG_FILE=" + vars["VARN_CONFIG_FILE"];
  harness::TempDir listings;
  for (int i = 0; i < 3; ++i) {
    // vnrq started and waited for directly (its listing into a file), so
    // that the time is vnrq's own, not a polling interval's.
    const std::string out = listings.file("listing" + std::to_string(i));
    rusage c0{}, c1{};
    getrusage(RUSAGE_CHILDREN, &c0);
    const double r0 = cpuMs(rm.pid());
    auto t0 = Clock::now();
    int status = -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0 || ::dup2(fd, STDERR_FILENO) < 0) ::_exit(127);
      ::execle(vnrq.c_str(), vnrq.c_str(), static_cast<char*>(nullptr),
               std::array<char*, 2>{const_cast<char*>(config.c_str()), nullptr}.data());
      ::_exit(127);
    }
    if (pid > 0) ::waitpid(pid, &status, 0);
    listing.push_back(ms(Clock::now() - t0));
    rm_cpu.push_back(cpuMs(rm.pid()) - r0);
    getrusage(RUSAGE_CHILDREN, &c1);
    auto tv = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    vnrq_cpu.push_back(tv(c1.ru_utime) + tv(c1.ru_stime) - tv(c0.ru_utime) - tv(c0.ru_stime));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::ifstream f(out);
      std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      std::printf("vnrq failed (%d): %.200s\n", status, text.c_str());
    }
  }
  for (auto* v : {&listing, &vnrq_cpu, &rm_cpu}) std::sort(v->begin(), v->end());
  std::printf("vnrq whole listing from the resource manager, %d jobs: %.3f s (median of 3); processor time "
              "vnrq %.0f ms, resource manager %.0f ms\n",
              n, listing[1] / 1000.0, vnrq_cpu[1], rm_cpu[1]);
  for (Job* j : jobs) j->rel_ref("makeJob");
  rm.stop(5000);
}

void runMachines(int n) {
  harness::TempDir dir;
  benchregion::Region region;
  long before = 0;
  if (!benchregion::startMachineRegion(dir, n, region, [&](harness::Process& p) { before = residentKb(p.pid()); }))
    return;
  harness::Process& rm = *region.rm;
  const int port = region.port;
  const long after = residentKb(rm.pid());
  std::vector<rmtest::Seen> seen;
  auto q0 = Clock::now();
  bool ok = rmtest::queryObjects(port, QueryMachinesCmd, QueryParms::QUERY_ALL, {}, seen);
  double query_ms = ms(Clock::now() - q0);
  size_t machines = 0;
  for (const rmtest::Seen& x : seen) machines += x.type == VN_MachineType;
  std::printf("%7d machines: 32 for all, last byte at %8.1f ms, %zu machines answered (%s); "
              "resident %.1f MB: %.1f kB per machine in all, %.1f kB of it added by the forwards\n",
              n, query_ms, machines, ok ? "complete" : "INCOMPLETE", after / 1024.0,
              n ? static_cast<double>(after) / n : 0.0, n ? static_cast<double>(after - before) / n : 0.0);
  rm.stop(5000);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "-m") {
    runMachines(std::atoi(argv[2]));
    return 0;
  }
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {10000, 100000};
  for (int n : sizes) run(n);
  return 0;
}
