// HeartbeatBench: what the region manager's heartbeat watch costs, and how
// soon a silent interface is reported.
// Watches N interfaces (127.1.x.y on loopback, one machine each) with the
// region manager's listener, update thread, status management tick (once
// per interval) and send thread; a child process simulates the nodes: each
// interval one "VN_HB\n" datagram from every interface's own address.
// After a warm-up it measures for a window the CPU the watch used (this
// process; the senders are the child's), then silences one interface and
// measures the time until the tick has taken it down and the send thread
// has taken the change for its report (206).
// Prints: heartbeats received, CPU per 1,000 heartbeats, CPU as a share of
// one core, and the silence-to-report time (interval I, retries R).
// Usage: HeartbeatBench [--interfaces N] [--interval S] [--retries R] [--window S] [--runs K]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lib/log/dprintfx.h"
#include "lib/model/VnMachine.h"
#include "regmgr/HeartbeatService.h"

using namespace varn::regmgr;
using Clock = std::chrono::steady_clock;

namespace {

std::string addressOf(int i) { return "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); }

// Each thread's CPU seconds so far (for the breakdown).
std::vector<std::pair<int, double>> threadSeconds() {
  std::vector<std::pair<int, double>> out;
  const long hz = sysconf(_SC_CLK_TCK);
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(e.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream in(text.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
      if (i == 14) utime = std::atol(field.c_str());
      if (i == 15) stime = std::atol(field.c_str());
    }
    out.emplace_back(std::atoi(e.path().filename().c_str()), double(utime + stime) / hz);
  }
  return out;
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int freePort() {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// The nodes: every `interval` seconds one datagram from each address;
// SIGUSR1 silences the first.
volatile sig_atomic_t g_silence = 0;
void onUsr1(int) { g_silence = 1; }

[[noreturn]] void senders(int n, int port, int interval) {
  signal(SIGUSR1, onUsr1);
  std::vector<int> socks;
  for (int i = 0; i < n; ++i) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, addressOf(i).c_str(), &a.sin_addr);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(2);
    socks.push_back(s);
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto period = std::chrono::microseconds(interval * 1000000L) / n;
  auto next = Clock::now();
  for (;;) {
    for (int i = 0; i < n; ++i) {
      if (!(i == 0 && g_silence))
        sendto(socks[i], "VN_HB\n", 6, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      next += period;
      std::this_thread::sleep_until(next);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int n = 2000, interval = 1, retries = 2, window = 20, runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const int v = std::atoi(argv[i + 1]);
    if (k == "--interfaces") n = v;
    else if (k == "--interval") interval = v;
    else if (k == "--retries") retries = v;
    else if (k == "--window") window = v;
    else if (k == "--runs") runs = v;
  }
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = std::max<rlim_t>(r.rlim_cur, std::min<rlim_t>(r.rlim_max, n + 256));
  setrlimit(RLIMIT_NOFILE, &r);
  dprintf_set_debug_flags(D_ALWAYS);

  std::vector<double> per_k, share, to_report;
  for (int run = 0; run < runs; ++run) {
    HeartbeatService svc;
    HeartbeatSettings s;
    s.interval = interval;
    s.retries = retries;
    svc.useSettings(s);
    static const int machines[4096] = {};
    const time_t now = time(nullptr);
    for (int i = 0; i < n; ++i)
      svc.path.add("eth0", "n" + std::to_string(i), addressOf(i), "255.255.0.0", AF_INET, &machines[i % 4096],
                   "n" + std::to_string(i), now);
    const int port = freePort();
    if (!svc.start(port, AF_INET)) return 1;
    const pid_t child = fork();
    if (child == 0) senders(n, port, interval);
    // The tick, once per interval, on a thread of its own as the timer's.
    std::atomic<bool> stop{false};
    std::thread ticker([&] {
      auto next = Clock::now();
      while (!stop) {
        next += std::chrono::seconds(interval);
        std::this_thread::sleep_until(next);
        svc.tick();
      }
    });
    std::this_thread::sleep_for(std::chrono::seconds(3));  // all up
    const long received0 = svc.received();
    const double cpu0 = cpuSeconds();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(window));
    const double cpu = cpuSeconds() - cpu0;
    if (std::getenv("HB_BENCH_THREADS"))
      for (const auto& [tid, sec] : threadSeconds()) std::printf("  thread %d: %.2f s\n", tid, sec);
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    const long received = svc.received() - received0;
    per_k.push_back(cpu / (received / 1000.0) * 1000.0);  // ms per 1,000
    share.push_back(cpu / elapsed * 100.0);

    // Silence the first interface: until the send thread took its change.
    const std::string silent = addressOf(0);
    kill(child, SIGUSR1);
    const auto s0 = Clock::now();
    double took = -1;
    while (std::chrono::duration<double>(Clock::now() - s0).count() < 60) {
      auto a = svc.path.find(silent);
      int status;
      {
        std::lock_guard<std::mutex> g(a->lock);
        status = a->status;
      }
      if (status == HB_DOWN) {
        // The tick has queued the change and woken the send thread, which
        // builds the report at once.
        took = std::chrono::duration<double>(Clock::now() - s0).count();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    to_report.push_back(took);
    stop = true;
    ticker.join();
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    svc.stop();
    std::printf("run %d: %ld heartbeats in %.1f s; CPU %.3f ms per 1,000 heartbeats; %.2f %% of one core; "
                "silence to report %.2f s\n",
                run + 1, received, elapsed, per_k.back(), share.back(), took);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("median of %d: %d interfaces at %d s (retries %d): CPU %.3f ms per 1,000 heartbeats, %.2f %% of one "
              "core; silence to report %.2f s\n",
              runs, n, interval, retries, median(per_k), median(share), median(to_report));
  return 0;
}
