// EndToEndNodes: what the submit benchmark's end-to-end mode adds: fake node
// daemons that take every start order at once, and the figures it reads.
// Input:  the node machines' loopback addresses (127.0.0.2 and up), the node
//         daemons' port, the job-queue daemon's status port and host name.
// Action: each FakeNode listens on its address; a hierarchical order (103)
//         is answered "no machine failed" at once, and the first order for a
//         step makes the node report it READY, RUNNING and COMPLETED to the
//         daemon (63, from the node's own address); any other order is
//         answered 1.  useNodeMachines rewrites a mkcluster configuration so
//         that the daemon's machine runs no node daemon and the fake nodes
//         are the cluster's node machines.  cpuSeconds reads a process's user
//         and system time from /proc.
// Caveat: benchmark code: the step of an order is found by its id's text in
//         the record (one-step serial jobs of this daemon's host).
#pragma once

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/trans/AllCommands.h"
#include "lib/net/RouteDaemon.h"
#include "lib/model/Status.h"
#include "lib/net/ConnectionStart.h"
#include "lib/net/VnStream.h"
#include "lib/net/VnSocket.h"
#include "lib/net/VnStream.h"

namespace e2e {

inline std::string readFile(const std::string& p) {
  std::ifstream f(p);
  std::stringstream b;
  b << f.rdbuf();
  return b.str();
}

inline int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// CPU seconds (user + system) of a process.
inline double cpuSeconds(pid_t pid) {
  std::string s = readFile("/proc/" + std::to_string(pid) + "/stat");
  size_t p = s.rfind(')');
  if (p == std::string::npos) return 0;
  std::istringstream in(s.substr(p + 2));
  std::string f;
  long ut = 0, st = 0;
  for (int i = 3; i <= 15 && in >> f; ++i) {
    if (i == 14) ut = std::atol(f.c_str());
    if (i == 15) st = std::atol(f.c_str());
  }
  return double(ut + st) / double(sysconf(_SC_CLK_TCK));
}

// ---- the fake node daemons ----

struct Report {
  std::string step_id;
};

class FakeNode {
 public:
  FakeNode(std::string address, int port, int status_port, std::string host)
      : address_(std::move(address)), port_(port), status_port_(status_port), host_(std::move(host)) {}

  bool start() {
    std::string e;
    sock_ = VnSocket::listenTcp(address_, port_, e);
    if (!sock_) {
      std::fprintf(stderr, "EndToEndBench: cannot listen on %s:%d: %s\n", address_.c_str(), port_, e.c_str());
      return false;
    }
    listener_ = std::thread([this] { listen(); });
    reporter_ = std::thread([this] { report(); });
    return true;
  }
  void finish() {
    stop_ = true;
    cv_.notify_all();
    if (listener_.joinable()) listener_.join();
    if (reporter_.joinable()) reporter_.join();
    delete sock_;
  }
  int orders() const { return orders_; }

 private:
  // Finds "<host>.<n>.<m>" in the record's bytes: the step the order is for.
  std::string stepIn(const std::string& bytes) {
    std::string key = host_ + ".";
    for (size_t at = bytes.find(key); at != std::string::npos; at = bytes.find(key, at + 1)) {
      if (at < 4) continue;
      unsigned len = (unsigned char)bytes[at - 4] << 24 | (unsigned char)bytes[at - 3] << 16 |
                     (unsigned char)bytes[at - 2] << 8 | (unsigned char)bytes[at - 1];
      if (len < key.size() + 3 || at + len > bytes.size()) continue;
      std::string s = bytes.substr(at, len);
      if (countOf(s, ".") >= 2 + countOf(host_, ".")) return s;
    }
    return "";
  }

  void listen() {
    while (!stop_) {
      pollfd p = {sock_->fd(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int fd = sock_->accept();
      if (fd < 0) continue;
      VnStream* s = VnStream::connected(fd);
      int command = -1;
      PeerIdentity id;
      std::string e;
      if (connstart::receive(*s, VnSocket::peerHost(fd), command, id, e)) {
        s->decode();
        std::string bytes;
        int v;
        while (xdr_int(s->stream, &v)) {
          unsigned u = static_cast<unsigned>(v);
          char b[4] = {char(u >> 24), char(u >> 16), char(u >> 8), char(u)};
          bytes.append(b, 4);
        }
        s->encode();
        int zero = command == HierarchicalMessageCmd ? 0 : 1;  // no failed machine / done
        s->route(zero);
        s->endofrecord(1);
        if (command == HierarchicalMessageCmd) {
          std::string sid = stepIn(bytes);
          std::lock_guard<std::mutex> g(m_);
          // The first order for a step starts it; later ones (the removal
          // of its files) need nothing.
          if (!sid.empty() && seen_.insert(sid).second) {
            ++orders_;
            queue_.push_back({sid});
            cv_.notify_all();
          }
        }
      }
      delete s;
    }
  }

  bool status(const std::string& sid, int state) {
    std::string e;
    VnStream* s = connstart::open("127.0.0.1", status_port_, JobStatusCmd, 10000, 30000, e, address_);
    if (!s) return false;
    bool ok = true;
    s->routeFlag(VN_XactStartd, VN_XactSchedd, JobStatusCmd);
    s->encode();
    string id(sid.c_str());
    int dispatch = 0;
    Status st;
    st.state = static_cast<Status::state_code>(state);
    ok = ok && s->route(id) && s->route(dispatch) && st.routeFastPath(*s) && s->endofrecord(1);
    int ack = 0;
    if (ok) {
      s->decode();
      ok = s->route(ack) && s->skiprecord();
    }
    if (ok && ack == 99) {
      int networks = 1;
      s->encode();
      ok = s->route(networks) && s->endofrecord(1);
    }
    delete s;
    return ok;
  }

  void report() {
    for (;;) {
      Report r;
      {
        std::unique_lock<std::mutex> g(m_);
        cv_.wait(g, [&] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) return;
        r = queue_.front();
        queue_.pop_front();
      }
      for (int st : {Status::STATE_READY, Status::STATE_RUNNING, Status::STATE_COMPLETED})
        if (!status(r.step_id, st))
          std::fprintf(stderr, "EndToEndBench: %s: status %d for %s not taken\n", address_.c_str(), st,
                       r.step_id.c_str());
    }
  }

  std::string address_;
  int port_, status_port_;
  std::string host_;
  VnSocket* sock_ = nullptr;
  std::thread listener_, reporter_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Report> queue_;
  std::set<std::string> seen_;
  std::atomic<int> orders_{0};
};

// Makes the cluster's node machines the fake nodes at `addresses`.
inline bool useNodeMachines(const std::string& config, const std::string& host,
                            const std::vector<std::string>& addresses) {
  std::string cfg = readFile(config);
  std::string was = host + ": type = machine\n    schedd_runs_here = true\n    startd_runs_here = true\n";
  size_t at = cfg.find(was);
  if (at == std::string::npos) return false;
  cfg.replace(at, was.size(), host + ": type = machine\n    schedd_runs_here = true\n    startd_runs_here = false\n");
  for (const std::string& a : addresses)
    cfg += "\n" + a + ": type = machine\n    startd_runs_here = true\n    machine_group = group1\n";
  std::ofstream(config) << cfg;
  return true;
}

}  // namespace e2e
