// FakeResmgr: a stand-in for the resource manager's two query commands.
#include "commands/tests/FakeResmgr.h"

#include <poll.h>
#include <unistd.h>

#include "lib/model/Job.h"
#include "lib/model/JobSummary.h"
#include "lib/model/QueryParms.h"
#include "lib/model/WlmStat.h"
#include "lib/net/ConnectionStart.h"
#include "lib/net/VN_RouteDaemon.h"
#include "lib/net/VnSocket.h"
#include "lib/net/VnStream.h"

namespace {
// Copies the text into std::string, so AskedQuery stays valid after the query element it came from
// is discarded.
std::vector<std::string> words(const Vector<string>& v) {
  std::vector<std::string> out;
  for (int i = 0; i < v.count; ++i) out.emplace_back(v.rep[i].c_str());
  return out;
}
}  // namespace

// If the port can't be listened on, listener_ stays null and no thread is started; a test finds
// this out through listening().
FakeResmgr::FakeResmgr(int port) {
  register_job_summary();
  std::string why;
  listener_ = VnSocket::listenTcp("", port, why);
  if (listener_) thread_ = std::thread([this] { serve(); });
}

// The order matters: the thread uses listener_ and the held objects, so it is told to stop and
// joined before any of them is let go. The join can last one poll interval, or longer while an
// answer is under way.
FakeResmgr::~FakeResmgr() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  delete listener_;
  for (Job* j : jobs_) j->rel_ref("FakeResmgr");
  for (JobSummary* s : summaries_) s->rel_ref("FakeResmgr");
  for (WlmStat* w : stats_) w->rel_ref("FakeResmgr");
}

void FakeResmgr::addJob(Job* job) {
  job->get_ref("FakeResmgr");
  std::lock_guard<std::mutex> hold(lock_);
  jobs_.push_back(job);
}

void FakeResmgr::addSummary(JobSummary* summary) {
  summary->get_ref("FakeResmgr");
  std::lock_guard<std::mutex> hold(lock_);
  summaries_.push_back(summary);
}

void FakeResmgr::addWlmStat(WlmStat* stat) {
  stat->get_ref("FakeResmgr");
  std::lock_guard<std::mutex> hold(lock_);
  stats_.push_back(stat);
}

AskedQuery FakeResmgr::last() {
  std::lock_guard<std::mutex> hold(lock_);
  return last_;
}

// Serves one connection at a time. The 100 ms poll limit is what lets the loop notice stop_ when
// nobody connects.
void FakeResmgr::serve() {
  while (!stop_) {
    pollfd p{listener_->fd(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = listener_->accept();
    if (fd < 0) continue;
    answer(fd);
  }
}

void FakeResmgr::answer(int fd) {
  VnStream s(fd, true);
  s.setTimeout(30000);
  int command = 0;
  PeerIdentity id;
  std::string why;
  if (!connstart::receive(s, "127.0.0.1", command, id, why)) return;
  s.decode();
  Element* e = nullptr;
  if (!Element::route_decode(s, e) || !e) return;
  auto* q = dynamic_cast<QueryParms*>(e);
  if (!q) {
    Element::discard(e);
    return;
  }
  {
    std::lock_guard<std::mutex> hold(lock_);
    last_.command = command;
    last_.flags = q->query_flags;
    last_.users = words(q->user_list);
    last_.hosts = words(q->host_list);
    last_.jobs = words(q->job_list);
    last_.steps = words(q->step_list);
    last_.groups = words(q->group_list);
    last_.classes = words(q->class_list);
    last_.user_name = q->user_name.c_str();
  }
  // q points into this element, so its fields are copied out above before it is discarded.
  Element::discard(e);
  s.skiprecord();
  // Counted after last_ is filled in and before the drop check, so a query whose answer is dropped
  // still counts.
  ++queries_;
  if (drop_) return;
  // What the test has added so far (the objects live until the destructor).
  std::vector<Job*> jobs;
  std::vector<JobSummary*> summaries;
  std::vector<WlmStat*> stats;
  {
    // Only the pointers are copied under the lock; sending happens outside it, so a slow reader
    // doesn't hold up addJob() or last().
    std::lock_guard<std::mutex> hold(lock_);
    jobs = jobs_;
    summaries = summaries_;
    stats = stats_;
  }
  s.encode();
  if (command == 97) {
    s.routeFlag(VN_XactStartd, VN_XactAPI, command);
    for (WlmStat* w : stats)
      if (!routeElement(s, static_cast<Element*>(w))) return;
    int code = wlm_reply_;
    s.route(code);
    s.endofrecord(1);
    return;
  } else if (command == 31) {
    s.routeFlag(VN_XactResd, VN_XactCommand, command);
    // As the resource manager answers: the jobs encoded into memory, which
    // goes to the connection in large pieces.
    datum chunk;
    VnStream mem(chunk, XDR_ENCODE);
    mem.takeSettings(s);
    // Sends what mem has gathered and empties it for the next jobs. Nothing gathered counts as
    // success, which covers an answer without jobs.
    auto put = [&] {
      std::string_view bytes = mem.written();
      bool ok = bytes.empty() || s.putEncoded(bytes.data(), bytes.size());
      mem.clearOutput();
      return ok;
    };
    for (Job* j : jobs) {
      if (!routeElement(mem, static_cast<Element*>(j))) return;
      // The size is looked at after a whole job is encoded, so a piece can exceed 64 KiB by up to
      // almost one job.
      if (mem.written().size() >= 64 * 1024 && !put()) return;
    }
    // Sends the rest, below the limit, before the ending integer, which is written straight to s
    // and would otherwise overtake these jobs.
    if (!put()) return;
  } else {
    s.routeFlag(VN_XactResd, VN_XactAPI, command);
    for (JobSummary* js : summaries)
      if (!routeElement(s, static_cast<Element*>(js))) return;
  }
  Element* ending = Element::allocate_int(0);
  routeElement(s, ending);
  Element::discard(ending);
  s.endofrecord(1);
}
