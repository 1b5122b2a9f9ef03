// ScaleAcross: see ScaleAcross.h.
#include "platform/negotiator/ScaleAcross.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <vector>

#include "lib/config/VnConfig.h"
#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/model/ClusterInfo.h"
#include "lib/model/Elements.h"
#include "lib/model/Job.h"
#include "lib/model/Step.h"
#include "lib/model/StepVars.h"
#include "lib/model/VnCluster.h"
#include "lib/model/VnMCluster.h"
#include "lib/net/VnStream.h"
#include "lib/net/datum.h"
#include "lib/process/SslSecurity.h"
#include "lib/trans/AllCommands.h"
#include "lib/trans/MachineQueue.h"
#include "lib/trans/MachineQueueTable.h"
#include "lib/trans/PeerMachine.h"
#include "platform/negotiator/JobStartOutboundTransaction.h"
#include "platform/negotiator/Negotiator.h"

namespace {

using Clock = std::chrono::steady_clock;

// This cluster's name in the multicluster ("" none); whether it is the
// scale-across main cluster.
std::string localCluster(bool* main = nullptr) {
  VnCluster* c = VnConfig::this_cluster;
  VnMCluster* mine = c && c->multicluster ? c->getMCluster() : nullptr;
  if (!mine) return "";
  // The name is copied before the reference from getMCluster is dropped, so nothing of the cluster
  // object is used afterwards.
  std::string name = mine->_name.c_str();
  // Written only when a multicluster entry exists; with none, the caller's value stays, so callers
  // set it to false beforehand.
  if (main) *main = (mine->flags & VnMCluster::FLAG_SCALE_ACROSS_MAIN) != 0;
  mine->rel_ref("scaleacross::localCluster");
  return name;
}

// A null step, or one without step_vars, counts as not scale-across, so callers need no checks of
// their own.
bool scaleAcross(const Step* s) {
  return s && s->step_vars && (s->step_vars->step_flags & StepVars::STEPVARS_FLAG_SCALE_ACROSS);
}

// The clusters other than this one that the job's cluster_list names and
// this configuration knows, each once, in the list's order.
std::vector<std::string> takingPart(const Job& job, const std::string& local) {
  // Example: on cluster "a", the list "b a b c" with "c" not configured gives just "b": "a" is
  // local, the second "b" a duplicate, and "c" is logged and left out.
  std::vector<std::string> out;
  if (!job.cluster_info || !VnConfig::this_cluster) return out;
  const Vector<string>& list = job.cluster_info->requested_cluster_list;
  for (int i = 0; i < list.count; ++i) {
    const std::string name = list.rep[i].c_str();
    if (name.empty() || name == local || std::find(out.begin(), out.end(), name) != out.end()) continue;
    VnMCluster* other = VnConfig::this_cluster->getRemoteClusterNamed(string(name.c_str()));
    if (!other) {
      dprintfx(D_ALWAYS, "NEGOTIATOR: Job %s names cluster \"%s\", which is not configured; it takes no part.\n",
               job.job_id.c_str(), escapeForLog(name).c_str());
      continue;
    }
    // The lookup serves only to show that the cluster is configured, so its reference is given
    // back at once and the name alone is kept.
    other->rel_ref("scaleacross::takingPart");
    out.push_back(name);
  }
  return out;
}

// A dispatched step of this (the main) cluster.
struct Dispatched {
  std::string schedd_host;
  Job* job = nullptr;  // a reference
  // Has no reference of its own here; the entry holds the job's, and each order sent for the step
  // takes one on the step.
  Step* step = nullptr;
  std::vector<std::string> clusters;
  // Set by stepReport when the step comes back, cleared by dueAgain when it goes out again. The
  // time in `again` has a meaning only while this is true.
  bool vacated = false;
  Clock::time_point again;
};

// The copy here of a scale-across job of another cluster.
struct Copy {
  std::string main_cluster, main_schedd;
  // The submit time of the distributed job, sent back unchanged with this cluster's resources.
  int dispatch_time = 0;
};

// Guards the three maps below. addJob and takeStart call the matcher while holding it, so the
// matcher code they reach must not come back into a function here that locks it: a std::mutex
// cannot be taken twice by one thread. Orders are queued after it is released.
std::mutex book_lock;
// An entry lasts from addJob until the step completes or is removed, or until its daemon is
// forgotten. Each one holds one reference on its job, which whoever erases the entry must drop.
std::map<std::string, Dispatched> dispatched;  // step id ->
// Filled by addJob and read by takeStart. An entry goes when its main cluster reports the step
// removed or completed (copyOf with `forget`).
std::map<std::string, Copy> copies;            // step id ->
// Being in the map is what counts; the value is true throughout.
std::map<std::string, bool> home;              // step id -> a main step matched here

// One record of strings and ints to the job's daemon, its int answer
// logged: the distribution (173) and the maps (108).
class ScaleAcrossOrder : public OutboundTransAction {
 public:
  using Item = std::function<bool(VnStream&)>;
  // The items run afresh at each attempt, so they must own what they send: the callers' lambdas
  // capture by value and build their stream variables inside the call.
  ScaleAcrossOrder(int command, std::string what, std::vector<Item> items)
      : OutboundTransAction(command, SockStream), what_(std::move(what)), items_(std::move(items)) {
    origin = VN_XactCM;
    destination = VN_XactSchedd;
    retry_max = 3;
  }
  void set_thread_control() override { fwork::loseControl(); }
  void do_command() override {
    stream->encode();
    for (Item& i : items_)
      if (!i(*stream)) return fail();
    if (!stream->endofrecord(1)) return fail();
    int reply = 0;
    if (!receive_ack(reply)) return fail();
    // Whatever int the daemon answers, the order counts as delivered; the answer goes to the log
    // and does not bring a retry.
    dprintfx(D_ALWAYS, "NEGOTIATOR: %s answered %d by %s.\n", what_.c_str(), reply, getQueueMachineName().c_str());
    status = 1;
  }
  int reInit(int) override {
    // With a count that starts at 0, the first three calls answer RETRY and the fourth answers
    // DEQUEUE, logged as 4 attempts.
    if (++retry_count <= retry_max) return RETRY;
    dprintfx(D_ALWAYS, "NEGOTIATOR: %s given up after %d attempts.\n", what_.c_str(), retry_count);
    return DEQUEUE;
  }

 protected:
  // Protected, so outside code cannot delete an order; it goes when its last reference is dropped,
  // which is why queueTo works with get_ref and rel_ref.
  ~ScaleAcrossOrder() override = default;

 private:
  void fail() {
    dprintfx(D_ALWAYS, "NEGOTIATOR: %s cannot be sent to %s.\n", what_.c_str(), getQueueMachineName().c_str());
    status = 0;
  }
  std::string what_;
  std::vector<Item> items_;
};

// The dispatch (110): the step id, the clusters chosen, the step (with the
// machines chosen here, none when other clusters take part).  With other
// clusters its dispatch time is `dispatch_time`, the one they give.
class DispatchOrder : public JobStartOutboundTransaction {
 public:
  DispatchOrder(Matcher& m, const std::string& id, Step* step, const std::vector<std::string>& machines,
                const std::vector<std::string>& clusters, int dispatch_time = 0)
      : JobStartOutboundTransaction(m, id, step, machines, ScaleAcrossDispatchTx) {
    for (const std::string& c : clusters) clusters_.insert(string(c.c_str()));
    // Written into the shared step itself when the order is built, so it is in place before
    // routeStep sends the step. A 0 leaves the step's own time alone, as for a step dispatched on
    // this cluster alone.
    if (dispatch_time) step->dispatch_time = dispatch_time;
  }

 protected:
  bool routeOrder() override {
    string id = step_id_.c_str();
    // The fields go out in this order, and && stops at the first that fails, so a broken record is
    // not continued.
    return stream->route(id) && stream->route(clusters_) && routeStep();
  }

 private:
  Vector<string> clusters_{0, 5};
};

// A cluster's resources for a copy (109): the step id, this cluster's
// name, the dispatch time, the step with the machines chosen here.
class ResourcesOrder : public JobStartOutboundTransaction {
 public:
  // Unlike DispatchOrder, this keeps the dispatch time in the order and sends it as a field of its
  // own; the step is not changed.
  ResourcesOrder(Matcher& m, const std::string& id, Step* step, const std::vector<std::string>& machines,
                 std::string cluster, int dispatch_time)
      : JobStartOutboundTransaction(m, id, step, machines, LocalResourcesTx),
        cluster_(std::move(cluster)),
        dispatch_time_(dispatch_time) {}

 protected:
  bool routeOrder() override {
    // Local copies, because route works on a modifiable variable, and so the members stay the same
    // for another attempt.
    string id = step_id_.c_str(), cluster = cluster_.c_str();
    int when = dispatch_time_;
    return stream->route(id) && stream->route(cluster) && stream->route(when) && routeStep();
  }

 private:
  std::string cluster_;
  int dispatch_time_;
};

// On false the order has already been destroyed, so the caller must not touch `t` again. Taking
// and dropping a reference is what frees an order that no queue has taken.
bool queueTo(const std::string& host, int port, OutboundTransAction* t) {
  if (MachineQueueTable::queueTransaction(host, "schedd", port, t, SockStream, 0)) return true;
  t->get_ref("scaleacross::queueTo");
  t->rel_ref("scaleacross::queueTo");  // never queued: gone
  return false;
}

// The distribution, the maps and the dispatch of one job's idle
// scale-across steps to its daemon, in that order on one queue.
void distribute(const std::string& schedd_host, int port, Job* job, const std::vector<Step*>& steps,
                const std::vector<std::string>& clusters) {
  const std::string job_id = job->job_id.c_str();
  Negotiator* n = Negotiator::the();
  std::string names;
  for (const std::string& c : clusters) names += (names.empty() ? "" : " ") + c;
  dprintfx(D_ALWAYS, "NEGOTIATOR: Scale-across job %s goes to clusters %s.\n", job_id.c_str(), names.c_str());
  Vector<string> list(0, 5);
  for (const std::string& c : clusters) list.insert(string(c.c_str()));
  queueTo(schedd_host, port,
          new ScaleAcrossOrder(DistributeJobCmd, "Distribution of job " + job_id,
                               {[job_id](VnStream& s) {
                                  string id = job_id.c_str();
                                  return s.route(id) != 0;
                                },
                                [list](VnStream& s) {
                                  StringArrayElement e(list);
                                  return Element::route_encode(s, &e) != 0;
                                }}));
  // One order for each cluster. Both maps are sent as 0, so a record carries just the cluster, the
  // job id and the two zeros.
  for (const std::string& c : clusters)
    queueTo(schedd_host, port,
            new ScaleAcrossOrder(SendJobMapCmd, "The maps of cluster " + c + " for job " + job_id,
                                 {[c, job_id](VnStream& s) {
                                   string cluster = c.c_str(), id = job_id.c_str();
                                   int job_map = 0, cred_map = 0;  // none kept here
                                   return s.route(cluster) && s.route(id) && s.route(job_map) && s.route(cred_map);
                                 }}));
  for (Step* s : steps) {
    // One reference for each order, taken before the order exists, since a queued order may finish
    // and drop it before this loop goes on.
    s->get_ref("Matcher::match");  // the order's, dropped by it
    // The machine list is empty because the clusters' resources are not known yet. The job's
    // submit time serves as dispatch time; addJob notes the same field for a copy.
    queueTo(schedd_host, port, new DispatchOrder(n->matcher, s->step_id.c_str(), s, {}, clusters, job->submit_time));
  }
}

// The daemon of the copy's main cluster: its queue (TLS when that
// cluster's stanza asks for it).
bool queueToMain(const Copy& c, OutboundTransAction* t) {
  VnMCluster* mc = VnConfig::this_cluster ? VnConfig::this_cluster->getRemoteClusterNamed(string(c.main_cluster.c_str()))
                                          : nullptr;
  // Stays false when the main cluster is not configured, when there is no TLS queue to it, or when
  // the queue does not take the order. In all these cases the order is destroyed below and the
  // caller must not use it again.
  bool queued = false;
  if (mc) {
    if (mc->ssl_mode == 1) {
      if (MachineQueue* q = MachineQueueTable::clusterQueue(c.main_schedd, mc->ssl_port, c.main_cluster))
        queued = q->enqueue(t) != 0;
    } else {
      queued = MachineQueueTable::queueTransaction(c.main_schedd, "schedd", mc->inbound_schedd_port, t, SockStream, 0);
    }
    // Held until here because the ports and the TLS mode are read from the cluster object while
    // the queue is chosen.
    mc->rel_ref("scaleacross::queueToMain");
  }
  if (!queued) {
    t->get_ref("scaleacross::queueToMain");
    t->rel_ref("scaleacross::queueToMain");
  }
  return queued;
}

// 181 to another cluster's job-queue daemon that reset: this cluster's
// name; it answers, in one record, each of its scale-across jobs that
// spread over this cluster (the job, then its job map and credential map
// for this cluster, each after its flag), then the count (an integer
// element).  The jobs are logged, nothing else changes.
class SharedJobsOrder : public OutboundTransAction {
 public:
  SharedJobsOrder(std::string cluster, std::string local)
      : OutboundTransAction(RemoteSendAllJobsCmd, SockStream), cluster_(std::move(cluster)), local_(std::move(local)) {
    origin = VN_XactCM;
    destination = VN_XactSchedd;
    retry_max = 3;
  }
  void set_thread_control() override { fwork::loseControl(); }
  void do_command() override {
    // Failure is assumed from the start, so each early return below leaves 0; only a fully read
    // and matching answer sets 1.
    status = 0;
    const std::string from = escapeForLog(getQueueMachineName());
    stream->encode();
    string name = local_.c_str();
    if (!stream->route(name) || !stream->endofrecord(1)) {
      dprintfx(D_ALWAYS, "NEGOTIATOR: The request for the jobs of cluster %s cannot be sent to %s.\n",
               escapeForLog(cluster_).c_str(), from.c_str());
      return;
    }
    stream->decode();
    stream->routeFlag(VN_XactSchedd, VN_XactCM, RemoteSendAllJobsCmd);
    std::vector<std::string> jobs;
    int count = -1;
    bool ok = false;
    // Two jobs, for example, take rounds 0 and 1, and round 2 reads the count, which must be 2.
    // The bound is inclusive to leave a round for the count after the largest number of jobs
    // accepted.
    for (int n = 0; n <= kMaxSharedJobs; ++n) {
      Element* e = nullptr;
      if (!Element::route_decode(*stream, e) || !e) {
        Element::discard(e);
        break;
      }
      if (e->sub_type() == VN_JobType) {
        // The id is copied out before the element is discarded. The type was tested first, which
        // is what makes the cast valid.
        jobs.push_back(static_cast<Job*>(e)->job_id.c_str());
        Element::discard(e);
        // With 100000 jobs read in rounds 0 to 99999, round 100000 may bring only the count;
        // another job there ends the loop with `ok` still false. The two maps must be read even
        // though they are dropped, or the next element would be read from the middle of them.
        if (n == kMaxSharedJobs || !skipMap() || !skipMap()) break;
        continue;
      }
      // The closing count must equal the jobs read, so an answer that lost or gained a job is
      // refused whole and not logged as complete.
      ok = e->to_int(count) != 0 && count == static_cast<int>(jobs.size());
      Element::discard(e);
      break;
    }
    if (ok) stream->skiprecord();
    if (!ok) {
      dprintfx(D_ALWAYS, "NEGOTIATOR: The jobs of cluster %s from %s cannot be read (%d jobs read).\n",
               escapeForLog(cluster_).c_str(), from.c_str(), static_cast<int>(jobs.size()));
      return;
    }
    std::string ids;
    for (const std::string& j : jobs) ids += " " + escapeForLog(j);
    dprintfx(D_ALWAYS, "NEGOTIATOR: %d scale-across jobs of cluster %s spread over this cluster (from %s):%s\n", count,
             escapeForLog(cluster_).c_str(), from.c_str(), ids.c_str());
    status = 1;
  }
  int reInit(int) override {
    if (++retry_count <= retry_max) return RETRY;
    dprintfx(D_ALWAYS, "NEGOTIATOR: The jobs of cluster %s given up after %d attempts.\n",
             escapeForLog(cluster_).c_str(), retry_count);
    return DEQUEUE;
  }

 protected:
  ~SharedJobsOrder() override = default;

 private:
  // More jobs than one daemon's queue holds: the answer is refused.
  static constexpr int kMaxSharedJobs = 100000;
  // A map after its flag, read and dropped (this central manager keeps
  // none).
  bool skipMap() {
    // A flag of 0 means no map follows, and that is a success. False is returned only when the
    // stream fails.
    int flag = 0;
    if (!stream->route(flag)) return false;
    if (!flag) return true;
    datum map;
    return stream->route(map) != 0;
  }
  std::string cluster_, local_;
};

}  // namespace

namespace scaleacross {

// Sorts the job into one of four ways: no scale-across step, or no multicluster here (straight to
// the matcher); a copy sent by another cluster; a job that stays on this cluster; or one
// dispatched to several. The result is the matcher's count plus the steps dispatched from here.
int addJob(Matcher& matcher, const std::string& schedd_host, Job* job) {
  bool main = false;
  const std::string local = localCluster(&main);
  bool any = false;
  for (int i = 0; i < job->steps.size(); ++i) any = any || scaleAcross(job->steps[i]);
  if (local.empty() || !any) return matcher.addJob(schedd_host, job);
  ClusterInfo* info = job->cluster_info;
  const std::string from = info ? info->sending_cluster.c_str() : "";
  // An empty sending cluster, or this cluster's own name, marks the job as one of this cluster's.
  if (!from.empty() && from != local) {
    // A copy distributed here: matched as any step, its machines go to
    // the daemon that sent it.
    std::lock_guard<std::mutex> g(book_lock);
    for (int i = 0; i < job->steps.size(); ++i) {
      Step* s = job->steps[i];
      if (!scaleAcross(s)) continue;
      // Noted before the matcher gets the job, because takeStart knows a copy by this entry. A
      // copy distributed again overwrites it, so the newest sender and time are used.
      copies[s->step_id.c_str()] = Copy{from, info->sending_schedd.c_str(), job->submit_time};
      dprintfx(D_ALWAYS, "NEGOTIATOR: Step %s is a copy of cluster %s's scale-across step (from %s).\n",
               s->step_id.c_str(), escapeForLog(from).c_str(), escapeForLog(info->sending_schedd.c_str()).c_str());
    }
    return matcher.addJob(schedd_host, job);
  }
  // A cluster that is not the main one spreads nothing: its list stays empty and the job is
  // matched here like one that names no other cluster.
  const std::vector<std::string> clusters = main ? takingPart(*job, local) : std::vector<std::string>{};
  if (clusters.empty()) {
    // No other cluster: matched here, started with a dispatch naming none.
    std::lock_guard<std::mutex> g(book_lock);
    for (int i = 0; i < job->steps.size(); ++i)
      if (scaleAcross(job->steps[i])) home[job->steps[i]->step_id.c_str()] = true;
    return matcher.addJob(schedd_host, job);
  }
  std::vector<Step*> idle;
  int others = 0;
  {
    std::lock_guard<std::mutex> g(book_lock);
    for (int i = 0; i < job->steps.size(); ++i) {
      Step* s = job->steps[i];
      if (!scaleAcross(s)) ++others;
      // A step that is not idle when the job is announced gets no entry and no dispatch from here.
      if (!scaleAcross(s) || s->state != Step::STATE_IDLE) continue;
      // try_emplace leaves an existing entry as it is, so a job announced twice is neither sent
      // twice nor given a second reference.
      auto [it, fresh] = dispatched.try_emplace(s->step_id.c_str());
      if (!fresh) continue;  // announced again while dispatched
      // Taken for new entries only, one for each step: a job with two such steps holds two, and
      // each erased entry drops one.
      job->get_ref("scaleacross::dispatched");
      it->second.schedd_host = schedd_host;
      it->second.job = job;
      it->second.step = s;
      it->second.clusters = clusters;
      idle.push_back(s);
    }
  }
  if (!idle.empty()) distribute(schedd_host, Negotiator::the()->scheddPort(), job, idle, clusters);
  // The job's other steps are this cluster's (its scale-across ones are
  // taken out of the matcher as they come up: takeStart).
  if (others == 0) return static_cast<int>(idle.size());
  // The job goes to the matcher whole. With one ordinary step and two idle scale-across ones, the
  // result is the matcher's count plus 2.
  return matcher.addJob(schedd_host, job) + static_cast<int>(idle.size());
}

// False means the start is none of this code's and the caller still has it. True means it has been
// dealt with, also when the order could not be queued, which the matcher is told through
// startFailed. The step's "Matcher::match" reference then belongs to the order, or is dropped here
// when no order is built.
bool takeStart(Matcher& matcher, Matcher::Start& s, int schedd_port) {
  Copy copy;
  bool is_copy = false, is_home = false;
  {
    std::lock_guard<std::mutex> g(book_lock);
    auto c = copies.find(s.step_id);
    if (c != copies.end()) {
      // Copied, so the order can be built and queued after the lock is released.
      copy = c->second;
      is_copy = true;
    }
    is_home = home.count(s.step_id) != 0;
    if (dispatched.count(s.step_id)) {
      // Dispatched from here: not the matcher's (a job of other steps
      // too went to it whole).
      matcher.stepReport(JobRemovedCmd, s.step_id);
      // No order is built on this path, so nobody else would drop the start's reference.
      s.step->rel_ref("Matcher::match");
      return true;
    }
  }
  if (is_home) {
    dprintfx(D_ALWAYS, "NEGOTIATOR: Scale-across step %s is dispatched on this cluster alone.\n", s.step_id.c_str());
    // Here the machines chosen by the matcher are sent along, the cluster list is empty, and the
    // step keeps its own dispatch time.
    auto* t = new DispatchOrder(matcher, s.step_id, s.step, s.machines, {});
    if (!queueTo(s.schedd_host, schedd_port, t)) matcher.startFailed(s.step_id, 0);
    return true;
  }
  if (!is_copy) return false;
  const std::string local = localCluster();
  dprintfx(D_ALWAYS, "NEGOTIATOR: Resources of cluster %s for step %s go to %s of cluster %s (dispatch time %d).\n",
           local.c_str(), s.step_id.c_str(), escapeForLog(copy.main_schedd).c_str(),
           escapeForLog(copy.main_cluster).c_str(), copy.dispatch_time);
  auto* t = new ResourcesOrder(matcher, s.step_id, s.step, s.machines, local, copy.dispatch_time);
  if (!queueToMain(copy, t)) {
    dprintfx(D_ALWAYS, "NEGOTIATOR: Cluster %s has no queue to %s.\n", escapeForLog(copy.main_cluster).c_str(),
             escapeForLog(copy.main_schedd).c_str());
    matcher.startFailed(s.step_id, 0);
  }
  return true;
}

void stepReport(int command, const std::string& step_id) {
  std::lock_guard<std::mutex> g(book_lock);
  // A vacated or rejected step keeps its mark, so when the matcher starts it again takeStart still
  // sends it as a scale-across dispatch.
  if (command == JobCompletedCmd || command == JobRemovedCmd) home.erase(step_id);
  auto it = dispatched.find(step_id);
  if (it == dispatched.end()) return;
  if (command == JobVacatedCmd || command == JobRejectedCmd) {
    it->second.vacated = true;
    // A further report before that time moves it on: the delay runs from the latest one.
    it->second.again = Clock::now() + std::chrono::seconds(kAgainSeconds);
    dprintfx(D_ALWAYS, "NEGOTIATOR: Scale-across step %s came back; it is dispatched again in %d s.\n",
             step_id.c_str(), kAgainSeconds);
  } else if (command == JobCompletedCmd || command == JobRemovedCmd) {
    // Must come before the erase, which destroys the entry holding the job pointer.
    it->second.job->rel_ref("scaleacross::dispatched");
    dispatched.erase(it);
  }
}

// Drops the daemon's dispatched steps with their job references. When it announces its jobs again,
// addJob finds no entry and dispatches the idle ones anew. The entries of `copies` and `home` are
// left alone.
void forgetSchedd(const std::string& host) {
  std::lock_guard<std::mutex> g(book_lock);
  for (auto it = dispatched.begin(); it != dispatched.end();) {
    if (Machine::nameCompare(string(it->second.schedd_host.c_str()), string(host.c_str())) != 0) {
      ++it;
      continue;
    }
    it->second.job->rel_ref("scaleacross::dispatched");
    // erase gives the next entry, so the loop moves on without using the iterator it has just made
    // invalid.
    it = dispatched.erase(it);
  }
}

// Works in two passes: the due steps are collected under the lock, then their orders are queued
// without it. Only the dispatch is sent again, not the distribution or the maps.
void dueAgain() {
  struct Again {
    std::string host, id;
    Job* job;
    Step* step;
    std::vector<std::string> clusters;
  };
  std::vector<Again> due;
  {
    std::lock_guard<std::mutex> g(book_lock);
    const Clock::time_point now = Clock::now();
    for (auto& [id, d] : dispatched) {
      if (!d.vacated || d.again > now) continue;
      // Cleared at once, so one return of the step gives one new dispatch; a later return sets it
      // again.
      d.vacated = false;
      // Between the two passes a report may erase the entry and drop its reference; this one keeps
      // the job until its order is built.
      d.job->get_ref("scaleacross::dueAgain");
      due.push_back({d.schedd_host, id, d.job, d.step, d.clusters});
    }
  }
  Negotiator* n = Negotiator::the();
  for (Again& a : due) {
    dprintfx(D_ALWAYS, "NEGOTIATOR: Scale-across step %s is dispatched again.\n", a.id.c_str());
    a.step->get_ref("Matcher::match");
    queueTo(a.host, n->scheddPort(), new DispatchOrder(n->matcher, a.id, a.step, {}, a.clusters, a.job->submit_time));
    a.job->rel_ref("scaleacross::dueAgain");
  }
}

// The result says whether TLS is on. `port` is set as soon as a suitable multicluster entry is
// found, even when the answer is false because that cluster does not use TLS; without such an
// entry it is not touched.
bool setUpTls(VnNetProcess& process, int& port) {
  VnCluster* c = VnConfig::this_cluster;
  // Only a multicluster with a scale-across main cluster needs it.
  VnMCluster* mine = c && c->multicluster && c->scale_across ? c->getMCluster() : nullptr;
  if (!mine) return false;
  const bool tls = mine->ssl_mode == 1;
  port = mine->central_manager_port;
  mine->rel_ref("scaleacross::setUpTls");
  if (!tls) return false;
  std::string why;
  if (process.ssl_security) {
    // A later call keeps the existing object and reads its keys again. A failure is logged and the
    // answer is still true.
    if (process.ssl_security->readKeys(why) != 0) dprintfx(D_ALWAYS, "NEGOTIATOR: %s\n", why.c_str());
    return true;
  }
  auto s = std::make_unique<SslSecurity>();
  if (s->initializeSsl(c->release_dir.c_str(), why) != 0) {
    dprintfx(D_ALWAYS, "NEGOTIATOR: No TLS for other clusters: %s\n", why.c_str());
    return false;
  }
  dprintfx(D_ALWAYS, "NEGOTIATOR: TLS is set up for cluster %s (%zu accepted certificates).\n",
           s->localCluster().c_str(), s->acceptedCount());
  // Handed to the process only after it was initialised, so a failed start leaves ssl_security
  // empty and the next call tries again.
  process.ssl_security = std::move(s);
  return true;
}

}  // namespace scaleacross

namespace {

// The cluster a peer's connection proved: TLS names it; without TLS, the
// configured cluster of the sending gateway or central manager.
std::string peerCluster(const PeerIdentity& id) {
  // The name proved by TLS goes before any lookup by host. An empty result means the peer belongs
  // to no known cluster, and copyOf then matches nothing.
  if (!id.cluster.empty()) return id.cluster;
  VnCluster* c = VnConfig::this_cluster;
  if (!c) return "";
  VnMCluster* mc = c->getRemoteCluster(string(id.host.c_str()));
  if (!mc) mc = c->getRemoteClusterManagedFrom(string(id.host.c_str()));
  if (!mc) return "";
  std::string name = mc->_name.c_str();
  mc->rel_ref("scaleacross::peerCluster");
  return name;
}

// Whether step `id` is a copy here of cluster `cluster`'s; with `forget`
// the copy is forgotten.
bool copyOf(const std::string& id, const std::string& cluster, bool forget) {
  // The test and the erase happen under one lock, so of two removals of the same copy only one
  // gets true. A copy of cluster "east" asked for by "west" gives false and stays in the book.
  std::lock_guard<std::mutex> g(book_lock);
  auto it = copies.find(id);
  const bool ours = it != copies.end() && !cluster.empty() && it->second.main_cluster == cluster;
  if (ours && forget) copies.erase(it);
  return ours;
}

}  // namespace

void RemoteJobRemovedInbound::do_command() {
  const std::string from = escapeForLog(identity().host);
  stream->decode();
  string id;
  int dispatch_time = 0;
  if (!stream->route(id) || !stream->route(dispatch_time)) {
    dprintfx(D_ALWAYS, "NEGOTIATOR: Cannot receive the removal of a copy from %s.\n", from.c_str());
    status = 0;
    return;
  }
  stream->skiprecord();
  const std::string cluster = peerCluster(identity());
  // The cluster comes from the connection, not from the message, so a peer can remove only copies
  // of its own cluster.
  const bool ours = copyOf(id.c_str(), cluster, true);
  if (!ours) {
    dprintfx(D_ALWAYS, "NEGOTIATOR: Removal of step %s from %s (cluster \"%s\") refused: no copy of that cluster.\n",
             escapeForLog(id.c_str()).c_str(), from.c_str(), escapeForLog(cluster).c_str());
    status = send_ack(0);
    return;
  }
  dprintfx(D_ALWAYS, "NEGOTIATOR: Copy of step %s removed by cluster %s.\n", id.c_str(), cluster.c_str());
  Negotiator* n = Negotiator::the();
  n->matcher.stepReport(JobRemovedCmd, id.c_str());
  status = send_ack(1);
  // Comes after the answer, so the peer does not wait for the new round of matching, in which
  // machines given up by the copy may be used.
  n->dispatch();
}

void RemoteStepReportInbound::do_command() {
  // One handler serves several reports, so the command decides which field follows the dispatch
  // time and what is done with the copy.
  const int command = stream->routeCommand();
  const std::string from = escapeForLog(identity().host);
  stream->decode();
  string id, reject_machine;
  int dispatch_time = 0, completion = 0;
  bool ok = stream->route(id) && stream->route(dispatch_time);
  // What the report carries after the dispatch time: the completion code
  // (178) or the rejecting machine (174).
  std::string extra;
  if (ok && command == RemoteJobCompletedCmd) {
    ok = stream->route(completion);
    extra = ", completion code " + std::to_string(completion);
  } else if (ok && command == RemoteJobRejectedCmd) {
    ok = stream->route(reject_machine);
    extra = ", rejected by \"" + escapeForLog(reject_machine.c_str()) + "\"";
  }
  if (!ok) {
    dprintfx(D_ALWAYS, "NEGOTIATOR: Cannot receive step report %d from %s.\n", command, from.c_str());
    status = 0;
    return;
  }
  stream->skiprecord();
  const std::string cluster = peerCluster(identity());
  // A step that ended at its main cluster: its copy here goes.
  const bool ours = copyOf(id.c_str(), cluster, command == RemoteJobCompletedCmd);
  const std::string sid = escapeForLog(id.c_str());
  if (!ours) {
    dprintfx(D_ALWAYS, "NEGOTIATOR: Report %d (%s) for step %s from %s (cluster \"%s\") refused: no copy of that cluster.\n",
             command, transaction_name(command), sid.c_str(), from.c_str(), escapeForLog(cluster).c_str());
    status = send_ack(0);
    return;
  }
  dprintfx(D_ALWAYS, "NEGOTIATOR: Report %d (%s) for the copy of step %s from cluster %s%s.\n", command,
           transaction_name(command), sid.c_str(), cluster.c_str(), extra.c_str());
  Negotiator* n = Negotiator::the();
  // Only a completion reaches the matcher. The other reports are logged and answered 1, and their
  // copy stays in the book.
  if (command == RemoteJobCompletedCmd) n->matcher.stepReport(JobCompletedCmd, id.c_str());
  status = send_ack(1);
  if (command == RemoteJobCompletedCmd) n->dispatch();
}

void RemoteScheddResetInbound::do_command() {
  const std::string from = escapeForLog(identity().host);
  stream->decode();
  // The rest of the record is not used; the connection alone tells which cluster was reset.
  stream->skiprecord();
  const std::string cluster = peerCluster(identity());
  // The ids are collected first and reported after the lock is released, so the matcher is not
  // called here with the book held.
  std::vector<std::string> again;
  {
    std::lock_guard<std::mutex> g(book_lock);
    for (const auto& [id, c] : copies)
      if (!cluster.empty() && c.main_cluster == cluster) again.push_back(id);
  }
  dprintfx(D_ALWAYS, "NEGOTIATOR: Reset from %s of cluster \"%s\": %d copies are answered anew.\n", from.c_str(),
           escapeForLog(cluster).c_str(), static_cast<int>(again.size()));
  Negotiator* n = Negotiator::the();
  // To the matcher the copies are vacated, but their entries stay, so when they are matched again
  // takeStart sends this cluster's resources anew.
  for (const std::string& id : again) n->matcher.stepReport(JobVacatedCmd, id);
  status = 1;
  n->dispatch();
  // The daemon is asked for its jobs that spread over this cluster.
  const std::string local = localCluster();
  if (cluster.empty() || local.empty() || cluster == local) return;
  const std::string host = identity().host.c_str();
  // The Copy is made up for this call: queueToMain uses its cluster and daemon, not its dispatch
  // time, so 0 will do.
  if (!queueToMain(Copy{cluster, host, 0}, new SharedJobsOrder(cluster, local)))
    dprintfx(D_ALWAYS, "NEGOTIATOR: Cannot ask %s of cluster \"%s\" for its jobs.\n", from.c_str(),
             escapeForLog(cluster).c_str());
}
