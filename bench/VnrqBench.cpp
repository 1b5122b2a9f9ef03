// VnrqBench: how long the job query command takes to list 10,000 and
// 100,000 queued jobs (standard table and raw lines), beside the time the
// answer takes to come off the socket.
// Input:  none; a private cluster folder and a stand-in resource manager
//         answering from memory (the resource manager's job query is
//         not used here).
// Action: for each size, asks the stand-in through the query interface in
//         this process (the answer's time: connect, send, decode every
//         job), then runs vnrq and vnrq -r %id %o %st %h, three times
//         each, and prints the median of each time, then the whole-listing
//         line of each size ("vnrq whole listing, N jobs: ... s").
// Caveat: needs munged; the figures include vnrq's own start-up and the
//         stand-in's encoding of the answer.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "commands/tests/VnrqFixture.h"
#include "lib/model/Job.h"
#include "lib/ui/VnrApi.h"
#include "tests/harness/Harness.h"

namespace {

double msSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The answer of one jobs query, decoded in this process.
double answerTime(int& jobs) {
  void* handle = nullptr;
  VnError* e = nullptr;
  auto t0 = std::chrono::steady_clock::now();
  jobs = -1;
  if (vnr_init_resmgr(VNR_API_VERSION, &handle, &e) != 0) {
    vnr_explain(e);
    delete e;
    return -1;
  }
  void* query = nullptr;
  void** answer = nullptr;
  if (vnr_query_set(handle, &query, VNR_JOBS_QUERY, 0, nullptr, &e) == 0 &&
      vnr_query_get_data(handle, query, VNR_QUERY_RESMGR, nullptr, &answer, &e) == 0) {
    jobs = 0;
    while (answer && answer[jobs]) ++jobs;
  }
  double ms = msSince(t0);
  delete e;
  vnr_query_free_data(handle, &query, &e);
  vnr_free_resmgr(&handle, &e);
  return ms;
}

double median3(double a, double b, double c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }

}  // namespace

int main() {
  if (!harness::mungeRunning()) {
    std::fprintf(stderr, "VnrqBench: munged is not running\n");
    return 1;
  }
  std::printf("%-8s %14s %12s %14s\n", "jobs", "answer (ms)", "vnrq (ms)", "vnrq -r (ms)");
  std::vector<int> lines;
  std::vector<double> listing;
  for (int n : {10000, 100000}) {
    harness::TempDir dir;
    auto vars = harness::mkcluster(dir.path());
    if (vars.empty()) return 1;
    vnrqtest::addFixtureMachines(vars["CONFIG"]);
    setenv("VARN_CONFIG_FILE", vars["VARN_CONFIG_FILE"].c_str(), 1);
    FakeResmgr rm(std::atoi(vars["RESMGR_PORT"].c_str()));
    if (!rm.listening()) return 1;
    for (Job* j : vnrqtest::manyJobs(n)) {
      rm.addJob(j);
      j->rel_ref("fixture");
    }
    double answer[3], std_ms[3], raw_ms[3];
    for (int k = 0; k < 3; ++k) {
      int got = 0;
      answer[k] = answerTime(got);
      auto t0 = std::chrono::steady_clock::now();
      vnrqtest::Run std = vnrqtest::vnrq({}, 600000);
      std_ms[k] = msSince(t0);
      t0 = std::chrono::steady_clock::now();
      vnrqtest::Run raw = vnrqtest::vnrq({"-r", "%id", "%o", "%st", "%h"}, 600000);
      raw_ms[k] = msSince(t0);
      if (got != n || std.rc != 0 || raw.rc != 0) {
        std::fprintf(stderr, "VnrqBench: %d jobs: answer held %d, vnrq %d, vnrq -r %d\n%s%s", n, got, std.rc,
                     raw.rc, std.err.c_str(), raw.err.c_str());
        return 1;
      }
    }
    std::printf("%-8d %14.1f %12.1f %14.1f\n", n, median3(answer[0], answer[1], answer[2]),
                median3(std_ms[0], std_ms[1], std_ms[2]), median3(raw_ms[0], raw_ms[1], raw_ms[2]));
    lines.push_back(n);
    listing.push_back(median3(std_ms[0], std_ms[1], std_ms[2]));
  }
  for (size_t i = 0; i < lines.size(); ++i)
    std::printf("vnrq whole listing, %d jobs: %.3f s (median of 3)\n", lines[i], listing[i] / 1000.0);
  return 0;
}
