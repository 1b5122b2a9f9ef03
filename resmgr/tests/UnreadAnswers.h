// UnreadAnswers: clients that ask a daemon for every job and never read the
// answer, jobs of many steps to ask for, and the daemon's memory meanwhile.
// Input:  a daemon's port (the job-queue daemon's or the resource
//         manager's: both answer the job query, 31), its pid.
// Action: SilentReaders opens connections that each send one query for
//         every job as this process's user, with a small receive buffer, and
//         read nothing; they stay until closed (or the daemon closes them).
//         jobsAnswered reads one whole answer; manyStepsJob writes a job
//         command file; statusKb reads /proc/PID/status, resetPeak
//         starts its peak afresh.
// Caveat: the queries carry this process's uid and user name, which the
//         job-queue daemon checks against the connection's credential.
#pragma once

#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "lib/model/Elements.h"
#include "lib/model/Job.h"
#include "lib/model/QueryParms.h"
#include "lib/net/ConnectionStart.h"
#include "lib/net/VnSocket.h"
#include "lib/net/VnStream.h"
#include "lib/trans/AllCommands.h"

namespace rmtest {

// A value of /proc/PID/status in kB ("VmRSS", "VmHWM"), -1 when unknown.
inline long statusKb(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string l; std::getline(in, l);)
    if (l.rfind(key + ":", 0) == 0) return std::atol(l.c_str() + key.size() + 1);
  return -1;
}

// Starts the process's peak resident memory (VmHWM) afresh from now.
inline bool resetPeak(pid_t pid) { return static_cast<bool>(std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"); }

// A job command file of `steps` steps, each running /bin/true with
// `vars` environment variables of about 40 bytes each.
inline std::string manyStepsJob(const std::string& name, int steps, int vars) {
  std::string env;
  for (int v = 0; v < vars; ++v)
    env += (v ? ";" : "") + std::string("VAR_") + std::to_string(v) + "=" + std::string(32, 'a' + v % 26);
  std::string text = "#!/bin/sh\n#VNR job_name = " + name + "\n";
  for (int s = 0; s < steps; ++s) {
    text += "#VNR executable = /bin/true\n";
    if (vars > 0) text += "#VNR environment = " + env + "\n";
    text += "#VNR step\n";
  }
  return text;
}

// The query for every job, as this process's user.
inline void allJobsQuery(QueryParms& q) {
  q.query_flags = QueryParms::QUERY_ALL;
  q.uid = static_cast<int>(::getuid());
  if (passwd* pw = ::getpwuid(::getuid())) q.user_name = pw->pw_name;
}

// One connection to 127.0.0.1:port that has sent the query for every job;
// null when it could not.  `rcvbuf` > 0 bounds its receive buffer.
inline VnStream* sendAllJobsQuery(int port, int rcvbuf = 0) {
  std::string error;
  int fd = VnSocket::connectTcp("127.0.0.1", port, 10000, error, "");
  if (fd < 0) return nullptr;
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  VnStream* s = VnStream::connected(fd);
  s->setTimeout(120000);
  QueryParms q;
  q.get_ref("sendAllJobsQuery");
  allJobsQuery(q);
  s->routeFlag(VN_XactCommand, VN_XactSchedd, QueryJobsCmd);
  Element* e = &q;
  bool ok = connstart::send(*s, QueryJobsCmd, error);
  if (ok) {
    s->encode();
    ok = Element::route_encode(*s, e) && s->endofrecord(1);
  }
  if (!ok) {
    delete s;
    return nullptr;
  }
  return s;
}

// Reads one whole answer to the query for every job from port: the number
// of jobs before its ending integer, or -1 when it did not come whole.
inline int jobsAnswered(int port) {
  VnStream* s = sendAllJobsQuery(port);
  if (!s) return -1;
  s->decode();
  s->routeFlag(VN_XactResd, VN_XactCommand, QueryJobsCmd);
  int jobs = 0, result = -1;
  for (;;) {
    Element* got = nullptr;
    if (!Element::route_decode(*s, got) || !got) break;
    bool job = dynamic_cast<Job*>(got) != nullptr;
    Element::discard(got);
    if (!job) {
      result = jobs;
      break;
    }
    ++jobs;
  }
  delete s;
  return result;
}

// Connections that asked for every job and read nothing.
class SilentReaders {
 public:
  SilentReaders(int port, int n) {
    for (int i = 0; i < n; ++i)
      if (VnStream* s = sendAllJobsQuery(port, 4096)) streams_.push_back(s);
  }
  ~SilentReaders() { close(); }
  SilentReaders(const SilentReaders&) = delete;
  SilentReaders& operator=(const SilentReaders&) = delete;

  size_t opened() const { return streams_.size(); }
  // How many the daemon has closed (seen without reading anything).
  size_t closedByPeer() const {
    size_t n = 0;
    for (VnStream* s : streams_) {
      pollfd p{s->get_fd(), POLLRDHUP, 0};
      if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) ++n;
    }
    return n;
  }
  void close() {
    for (VnStream* s : streams_) delete s;
    streams_.clear();
  }

 private:
  std::vector<VnStream*> streams_;
};

}  // namespace rmtest
