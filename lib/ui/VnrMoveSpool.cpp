// VnrMoveSpool: see VnrMoveSpool.h.
#include "lib/ui/VnrMoveSpool.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/config/MasterConfigData.h"
#include "lib/config/VnConfig.h"
#include "lib/log/LogText.h"
#include "lib/model/Element.h"
#include "lib/model/Job.h"
#include "lib/net/ConnectionStart.h"
#include "lib/net/HostNames.h"
#include "lib/net/NetFile.h"
#include "lib/net/RouteDaemon.h"
#include "lib/net/VnStream.h"
#include "lib/store/JobQueue.h"
#include "lib/thread/ControlLock.h"
#include "lib/trans/AllCommands.h"
#include "lib/ui/VnrApi.h"
#include "lib/util/HostName.h"

namespace {

constexpr int kMaxText = 64 * 1024;

// `arrived` means that nothing more is awaited for the job. sendJob sets it too when the exchange
// fails early, and `code` then stays -1, which counts as not transferred.
struct Result {
  bool arrived = false;
  int code = -1;
  std::string text;
};

// The callback given to JobQueue::scan gets only the job, so the target vector is passed through
// this pointer. It is set just around the scan and null otherwise.
std::vector<Job*>* scanned = nullptr;

// Keeps the pointer beyond the scan; vnr_move_spool gives the reference back with
// rel_ref("JobQueue::scan") on each of its paths after the scan.
int keepJob(Job* j) {
  scanned->push_back(j);
  return 0;
}

// Number 7 and index 2 with "job%06d.ickpt.%d" give job000007.ickpt.2. A form with one conversion
// ignores the surplus index, as printf rules allow.
std::string spoolFile(const std::string& dir, const char* form, int number, int index = 0) {
  char buf[64];
  std::snprintf(buf, sizeof buf, form, number, index);
  return dir + "/" + buf;
}

// The host as the peer check names it: this machine for the loopback names.
std::string hostForCheck(const std::string& host) {
  if (host == "localhost" || host == "127.0.0.1" || host.empty()) return hostnames::local();
  return host;
}

// Owns the listening socket on which the daemon delivers results. If any step of the setup fails,
// port() stays 0, which the caller must check. Copying is barred because the destructor closes the
// descriptor.
class ReplyPort {
 public:
  ReplyPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    // The zeroed sin_port lets the system pick a free port, which getsockname then reads back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    port_ = ntohs(a.sin_port);
  }
  ~ReplyPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  ReplyPort(const ReplyPort&) = delete;
  ReplyPort& operator=(const ReplyPort&) = delete;
  int port() const { return port_; }

  // Takes results until `want` holds a final one for every job it names or
  // no result came for `wait_ms`.
  void collect(std::map<std::string, Result>& want, const std::string& daemon_host, int wait_ms) {
    auto missing = [&] {
      for (auto& [id, r] : want)
        if (!r.arrived) return true;
      return false;
    };
    while (missing()) {
      pollfd p{fd_, POLLIN, 0};
      // wait_ms bounds the silence before the next connection, not the whole collection: with a
      // wait of 30 minutes, three results 20 minutes apart are all taken, after an hour in total.
      int n = ::poll(&p, 1, wait_ms);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      takeOne(c, want, daemon_host);
    }
  }

 private:
  void takeOne(int fd, std::map<std::string, Result>& want, const std::string& daemon_host) {
    // Once a stream exists the descriptor is left to it; it is closed here only when none was
    // made.
    std::unique_ptr<VnStream> s(VnStream::connected(fd));
    if (!s) {
      ::close(fd);
      return;
    }
    const std::string peer = hostnames::ofPeer(fd);
    int command = 0;
    PeerIdentity id;
    std::string why;
    s->decode();
    if (!connstart::receive(*s, peer, command, id, why) || command != MoveSpoolJobsCmd) return;
    // Only the receiving daemon's own user on its host.
    std::string daemon_user = "varn";
    if (VnConfig* c = ResourceManagerApiProcess::theConfig)
      if (c->master_config_data) daemon_user = c->master_config_data->varn_userid;
    // The test for an empty name keeps a peer without a user name from matching an empty
    // configured one.
    const bool daemon = id.authenticated && (id.uid == 0 || (!id.user.empty() && id.user == daemon_user));
    // Identity and host must both fit. A dropped connection leaves `want` unchanged, so its job
    // still counts as missing.
    if (!daemon || machineNameCompare(peer.c_str(), hostForCheck(daemon_host).c_str()) != 0) return;
    string job_id, text;
    int kind = 0, code = 0, flag = 0;
    // The order of these reads is the record's layout. kind and flag are not used, but must be
    // read to stay in step with the sender.
    if (!s->route(job_id, 1024) || !s->route(kind) || !s->route(code) || !s->route(text, kMaxText) ||
        !s->route(flag))
      return;
    s->skiprecord();
    auto it = want.find(job_id.c_str());
    // The first result for a job stands. A repeated one or an unknown id changes nothing, yet is
    // still acknowledged below.
    if (it != want.end() && !it->second.arrived) {
      it->second.arrived = true;
      it->second.code = code;
      it->second.text = text.c_str();
    }
    int ack = 1;
    s->encode();
    if (s->route(ack)) (void)s->endofrecord(1);
  }

  int fd_ = -1;
  int port_ = 0;
};

// True says only that a number arrived; callers must compare `ack` with 1 themselves.
int readAck(VnStream& s, int& ack) {
  s.decode();
  return s.route(ack) && s.skiprecord();
}

// One job's exchange with the receiving daemon; false when the daemon
// refused it before its results could come (then `r` says why).
bool sendJob(const std::string& host, int port, int reply_port, int last_job, const std::string& spool, Job* job,
             Result& r, int read_ms) {
  std::string why;
  std::unique_ptr<VnStream> s(connstart::open(host, port, MoveSpoolJobsCmd, 10000, read_ms, why));
  if (!s) {
    r.arrived = true;
    r.text = "vnrmovespool: cannot reach the Varn_schedd on host " + host + ": " + why + "\n";
    return false;
  }
  s->routeFlag(VN_XactCommand, VN_XactSchedd, MoveSpoolJobsCmd);
  s->encode();
  string orig = job->schedd_host;
  int ack = -1;
  // The daemon must accept this header with 1 before the job itself is sent.
  if (!s->route(last_job) || !s->route(reply_port) || !s->route(orig) || !s->endofrecord(1) || !readAck(*s, ack) ||
      ack != 1) {
    r.arrived = true;
    r.text = "vnrmovespool: the Varn_schedd on host " + host + " refused the move.\n";
    return false;
  }
  s->encode();
  Element* e = job;
  if (!Element::route_encode(*s, e) || !s->endofrecord(1) || !readAck(*s, ack)) {
    r.arrived = true;
    r.text = "vnrmovespool: the Varn_schedd on host " + host + " ended the exchange.\n";
    return false;
  }
  // A refusal's reasons come as results.
  if (ack != 1) return true;
  if (job->job_type == Job::BATCH) {
    const int number = job->spool_number;
    s->encode();
    // Each executable goes out as its own record, and a single acknowledgement follows them all.
    for (int i = 0; i < job->executable_count; ++i) {
      const std::string path = spoolFile(spool, "job%06d.ickpt.%d", number, i);
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      NetFile f(path, fd, *s);
      int rc = fd >= 0 ? f.send() : -1;
      if (fd >= 0) ::close(fd);
      // Returning true with `r` still open leaves the verdict to the reply port; if none comes,
      // the job is reported as not transferred.
      if (rc < 0 || !s->endofrecord(1)) return true;
    }
    if (!readAck(*s, ack) || ack != 1) return true;
    const std::string jcf = spoolFile(spool, "job%06d.jcf", number);
    int fd = ::open(jcf.c_str(), O_RDONLY | O_CLOEXEC);
    // The job command file may be absent: the flag tells the daemon whether one follows. An
    // executable that cannot be opened ends the sending instead.
    int flag = fd >= 0 ? 1 : 0;
    s->encode();
    if (!s->route(flag) || !s->endofrecord(1)) {
      if (fd >= 0) ::close(fd);
      return true;
    }
    if (fd >= 0) {
      NetFile f(jcf, fd, *s);
      int rc = f.send();
      ::close(fd);
      if (rc < 0 || !s->endofrecord(1)) return true;
    }
  }
  (void)readAck(*s, ack);
  return true;
}

}  // namespace

int vnr_move_spool_result_wait_ms() {
  const char* v = std::getenv("VNR_MOVE_SPOOL_WAIT");
  // atoi gives 0 for text that is no number, so unset, "abc", "0" and "-5" all fall back to
  // 1800000 ms, while "250" gives 250.
  int ms = v ? std::atoi(v) : 0;
  return ms > 0 ? ms : 30 * 60 * 1000;
}

int vnr_move_spool(void* handle, vnr_move_spool_param** params, vnr_move_spool_report report, VnError** error) {
  if (error) *error = nullptr;
  auto fail = [&](const std::string& text) {
    if (error) *error = new VnError("", 0, "", text);
    return -1;
  };
  if (!handle || !params || !params[0] || !params[0]->schedd_host || !params[0]->schedd_host[0] ||
      !params[0]->spool_directory)
    return fail("vnrmovespool: the spool move request is not complete.");
  VnConfig* config = ResourceManagerApiProcess::theConfig;
  VnCluster* cluster = config ? config->cluster : nullptr;
  if (!cluster) return fail("vnrmovespool: no cluster configuration was read.");
  const std::string host = params[0]->schedd_host[0];
  const std::string spool = params[0]->spool_directory;
  const int port = cluster->schedd_stream_port;

  // The spool's jobs.
  std::vector<Job*> jobs;
  std::unique_ptr<JobQueue> queue;
  {
    const std::string db = spool + "/job_queue.db";
    if (::access(spool.c_str(), R_OK | X_OK) != 0)
      return fail("vnrmovespool: the spool directory " + spool + " cannot be read.");
    // Opened for writing because transferred jobs are removed through this same queue at the end,
    // so it must outlive this block.
    queue = std::make_unique<JobQueue>(spool, O_RDWR, 0660, nullptr);
    scanned = &jobs;
    int n = queue->scan(&keepJob);
    scanned = nullptr;
    if (n < 0) {
      // Jobs gathered before the scan failed already hold references, which have to be given back
      // on this exit too.
      for (Job* j : jobs) j->rel_ref("JobQueue::scan");
      return fail("vnrmovespool: the job queue in " + spool + " cannot be read.");
    }
  }
  ReplyPort reply;
  if (reply.port() <= 0) {
    for (Job* j : jobs) j->rel_ref("JobQueue::scan");
    return fail("vnrmovespool: no reply port could be opened.");
  }
  int read_ms = 60000;
  if (ResourceManagerApiProcess* p = ResourceManagerApiProcess::theResourceManagerApiProcess)
    read_ms = p->read_timeout_ms;

  std::map<std::string, Result> results;
  std::vector<std::string> order;
  // An empty spool counts as reached, so the call returns 0 without a single report.
  bool reached = jobs.empty();
  for (size_t i = 0; i < jobs.size(); ++i) {
    const std::string id = jobs[i]->job_id.c_str();
    // The map sorts by job id, so `order` keeps the spool's sequence for the reports.
    order.push_back(id);
    // References into a std::map survive later inserts, so `r` stays valid while the job is sent.
    Result& r = results[id];
    // The last_job flag is 1 for the final job only: three jobs send 0, 0, 1.
    if (sendJob(host, port, reply.port(), i + 1 == jobs.size() ? 1 : 0, spool, jobs[i], r, read_ms)) reached = true;
  }
  // The port has been listening since before the first send, so early results wait in its backlog.
  // When every entry has already arrived, this returns at once.
  reply.collect(results, host, vnr_move_spool_result_wait_ms());

  for (size_t i = 0; i < jobs.size(); ++i) {
    Result& r = results[order[i]];
    if (!r.arrived) r.text = "vnrmovespool: no result came for job " + order[i] + ".\n";
    // Success needs both an arrived result and code 0; a timeout or a failure noted by sendJob
    // gives 1, and the job stays in the old queue.
    const int result = r.arrived && r.code == 0 ? 0 : 1;
    // A transferred job leaves the old spool.
    if (result == 0) queue->terminate(*jobs[i]);
    if (report) report(order[i].c_str(), result, r.text.c_str());
    // Released last, since terminate above still uses the job.
    jobs[i]->rel_ref("JobQueue::scan");
  }
  // One job that got past the opening exchange is enough for a return of 0. Even on this failure
  // every job has already been reported.
  if (!reached) return fail("vnrmovespool: the Varn_schedd on host " + host + " could not be reached.");
  return 0;
}
