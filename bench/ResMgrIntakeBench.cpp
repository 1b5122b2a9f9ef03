// ResMgrIntakeBench: how fast the resource manager takes job events, and
// its memory with many jobs cached.
// Starts a private cluster's Varn_resource_mgr and sends it N add-job
// events (203 with 187) on one connection, as a job-queue daemon's queue
// does: a window of requests after their start records, then their
// acknowledgements.  The events are encoded beforehand, so the figure is
// the resource manager's.  Prints the intake rate up to the last
// acknowledgement, the time until a job-queue summary query (231) counts
// all N jobs, and the resource manager's resident memory then.
// Usage: ResMgrIntakeBench [--jobs N] [--window W] [--runs R] [--env-bytes B] [--quickack 0|1]
//        [--resmgr PROGRAM]
// --quickack 1 has this side acknowledge each of its reads at once, so
// that a peer whose small answers wait for acknowledgements is measured
// for its own work; --resmgr runs another build of the program.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <string>
#include <thread>
#include <vector>

#include "lib/model/JobSummary.h"
#include "lib/process/NetProcess.h"
#include "resmgr/tests/JobFixtures.h"
#include "tests/harness/Harness.h"

using Clock = std::chrono::steady_clock;

namespace {

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

long rssKb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// One add-job event in XDR, as it follows its start record.
std::string encodeEvent(Job* j) {
  datum buf;
  VnStream mem(buf, XDR_ENCODE);
  mem.routeFlag(VN_XactSchedd, VN_XactResd, RmApiEventCmd);
  int type = 187, event = 0;
  string text;
  Element* e = j;
  mem.route(type);
  mem.route(event);
  mem.route(text);
  Element::route_encode(mem, e);
  return std::string(mem.written());
}

// Jobs counted by the total summary query, or -1.
long countedJobs(int port) {
  QueryParms all;
  all.query_flags = QueryParms::QUERY_ALL;
  rmtest::Answer a;
  rmtest::query(port, QueryJobQueueSummaryCmd, all, a);
  if (!a.ok) return -1;
  for (Context* c : a.others)
    if (auto* s = dynamic_cast<JobSummary*>(c))
      return s->waiting_count + s->held_count + s->running_count + s->pending_count + s->preempted_count;
  return -1;
}

struct Result {
  double intake_rate = 0, applied_s = 0;
  long rss_kb = 0;
  bool ok = false;
};

Result run(int n, int window, int env_bytes, bool quickack, const std::string& program) {
  Result r;
  harness::TempDir dir;
  auto vars = harness::mkcluster(dir.path(), {"RESOURCE_MGR_DEBUG=D_ALWAYS"});
  if (vars.empty()) {
    std::printf("mkcluster failed\n");
    return r;
  }
  int port = std::atoi(vars["RESMGR_PORT"].c_str());
  harness::Process rm({"/usr/bin/env", "VARN_CONFIG_FILE=" + vars["VARN_CONFIG_FILE"],
                       program, "-f", "-c", vars["COMM"]},
                      dir.file("resmgr.out"));
  if (!harness::waitForPort("127.0.0.1", port, 20000)) {
    std::printf("the resource manager did not start\n");
    return r;
  }
  std::vector<std::string> events;
  events.reserve(n);
  for (int i = 0; i < n; ++i) {
    std::string id = "intake." + std::to_string(i);
    Job* j = rmtest::makeJob(id, i % 2 ? "alice" : "bob", {{id + ".0", Step::STATE_IDLE, "small"}});
    // A step as a user submits it: its files, and an environment of about
    // `env_bytes` (a login environment is some kilobytes).
    StepVars* v = j->steps[0]->step_vars;
    v->iwd = "/home/alice/work";
    v->input = "/dev/null";
    v->output = ("/home/alice/work/" + id + ".out").c_str();
    v->error = ("/home/alice/work/" + id + ".err").c_str();
    v->shell = "/bin/bash";
    for (int b = 0, k = 0; b < env_bytes; ++k) {
      std::string e = "VARIABLE_" + std::to_string(k) + "=" + std::string(40, 'x');
      b += static_cast<int>(e.size());
      v->environment.insert(e.c_str());
    }
    events.push_back(encodeEvent(j));
    j->rel_ref("makeJob");
  }
  std::string error;
  VnStream* s = nullptr;
  auto t0 = Clock::now();
  int sent = 0, acked = 0, on_connection = 0;
  bool ok = true;
  while (ok && acked < n) {
    int batch = std::min(window, n - sent);
    // The server serves so many transactions per connection: a queue
    // opens the next one then.
    if (s && on_connection + batch > NetProcess::kMaxTransactionsPerConnection) {
      delete s;
      s = nullptr;
      on_connection = 0;
    }
    on_connection += batch;
    for (int k = 0; ok && k < batch; ++k) {
      if (!s) {
        s = connstart::open("127.0.0.1", port, RmApiEventCmd, 10000, 60000, error, "", true);
        ok = s != nullptr;
      } else {
        ok = connstart::sendNext(*s, RmApiEventCmd, error, false);
      }
      if (!ok) break;
      s->routeFlag(VN_XactSchedd, VN_XactResd, RmApiEventCmd);
      s->encode();
      const std::string& ev = events[sent];
      ok = s->putEncoded(ev.data(), ev.size()) && s->endofrecord(1);
      ++sent;
    }
    for (int k = 0; ok && k < batch; ++k) {
      int ack = -1;
      if (quickack) {
        int one = 1;
        setsockopt(s->get_fd(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
      }
      s->decode();
      ok = s->route(ack) && ack == 0 && s->finishInputRecord();
      if (ok) ++acked;
    }
  }
  auto t1 = Clock::now();
  delete s;
  if (!ok) {
    std::printf("intake failed after %d acknowledgements: %s\n", acked, error.c_str());
    rm.stop(5000);
    return r;
  }
  long counted = -1;
  for (int tries = 0; tries < 600; ++tries) {
    counted = countedJobs(port);
    if (counted >= n || counted < 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto t2 = Clock::now();
  r.intake_rate = n / secs(t1 - t0);
  r.applied_s = secs(t2 - t0);
  r.rss_kb = rssKb(rm.pid());
  r.ok = counted >= n;
  rm.stop(5000);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int n = 100000, window = 16, runs = 3, env_bytes = 2048;
  bool quickack = false;
  std::string program = std::string(VARN_BUILD_DIR) + "/resmgr/Varn_resource_mgr";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--jobs")) n = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--window")) window = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--runs")) runs = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--env-bytes")) env_bytes = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--quickack")) quickack = std::atoi(argv[i + 1]) != 0;
    else if (!std::strcmp(argv[i], "--resmgr")) program = argv[i + 1];
  }
  if (n < 1 || window < 1 || runs < 1 || env_bytes < 0) {
    std::fprintf(stderr, "usage: %s [--jobs N] [--window W] [--runs R] [--env-bytes B] [--quickack 0|1] [--resmgr PROGRAM]\n",
                 argv[0]);
    return 2;
  }
  register_job_summary();
  std::vector<Result> all;
  for (int k = 0; k < runs; ++k) {
    Result r = run(n, window, env_bytes, quickack, program);
    std::printf("run %d: %d jobs, window %d%s: intake %.0f jobs/s, all counted by a query at %.2f s, RSS %.1f MB%s\n",
                k + 1, n, window, quickack ? ", quick acks" : "", r.intake_rate, r.applied_s, r.rss_kb / 1024.0, r.ok ? "" : " (INCOMPLETE)");
    std::fflush(stdout);
    all.push_back(r);
  }
  auto med = [&](auto get) {
    std::vector<double> v;
    for (const Result& r : all) v.push_back(get(r));
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("resource manager event intake, %d jobs (median of %d): %.0f jobs/s; all in a query at %.2f s; "
              "RSS at %d queued %.1f MB\n",
              n, runs, med([](const Result& r) { return r.intake_rate; }),
              med([](const Result& r) { return r.applied_s; }), n,
              med([](const Result& r) { return r.rss_kb / 1024.0; }));
  return 0;
}
