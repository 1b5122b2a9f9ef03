// VnrqBench: how long the job query command takes to list 10,000 and
// 100,000 queued jobs (standard table and raw lines), beside the time the
// answer takes to come off the socket.
// Input:  none; a private cluster folder and a stand-in resource manager
//         answering from memory (the resource manager's job query is
//         not used here).
// Action: for each size, asks the stand-in through the query interface in
//         this process (the answer's time: connect, send, decode every
//         job), then runs vnrq and vnrq -r %id %o %st %h and prints the
//         three times.
// Caveat: needs munged; the figures include vnrq's own start-up.
#include <chrono>
#include <cstdio>
#include <cstdlib>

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

}  // namespace

int main() {
  if (!harness::mungeRunning()) {
    std::fprintf(stderr, "VnrqBench: munged is not running\n");
    return 1;
  }
  std::printf("%-8s %14s %12s %14s\n", "jobs", "answer (ms)", "vnrq (ms)", "vnrq -r (ms)");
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
    int got = 0;
    double answer = answerTime(got);
    auto t0 = std::chrono::steady_clock::now();
    vnrqtest::Run std = vnrqtest::vnrq({}, 600000);
    double std_ms = msSince(t0);
    t0 = std::chrono::steady_clock::now();
    vnrqtest::Run raw = vnrqtest::vnrq({"-r", "%id", "%o", "%st", "%h"}, 600000);
    double raw_ms = msSince(t0);
    if (got != n || std.rc != 0 || raw.rc != 0) {
      std::fprintf(stderr, "VnrqBench: %d jobs: answer held %d, vnrq %d, vnrq -r %d\n%s%s", n, got, std.rc, raw.rc,
                   std.err.c_str(), raw.err.c_str());
      return 1;
    }
    std::printf("%-8d %14.1f %12.1f %14.1f\n", n, answer, std_ms, raw_ms);
  }
  return 0;
}
