// ScaleAcrossDistribution: a scale-across job copied to the clusters that
// take part in it, their maps, and the jobs another cluster asks for.
#include "schedd/mcluster/ScaleAcrossDistribution.h"

#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/model/ClusterInfo.h"
#include "lib/model/Elements.h"
#include "lib/model/Job.h"
#include "lib/model/StepVars.h"
#include "lib/model/VnCluster.h"
#include "lib/model/VnMCluster.h"
#include "lib/model/VnMachine.h"
#include "lib/config/VnConfig.h"
#include "lib/net/VnStream.h"
#include "lib/thread/ControlLock.h"
#include "lib/thread/ControlReleased.h"
#include "lib/trans/AllCommands.h"
#include "schedd/core/ClusterAccess.h"
#include "schedd/core/JobRecord.h"
#include "schedd/core/ScheddJob.h"
#include "schedd/core/StepAccess.h"
#include "schedd/core/VxClusterAttribute.h"
#include "schedd/core/VxDaemon.h"
#include "schedd/core/VxJob.h"
#include "schedd/core/VxStep.h"
#include "schedd/mcluster/RemoteJobSending.h"
#include "schedd/queries/ScheddQueryTransactions.h"

namespace schedd {

namespace {

// Job-queue daemon to central manager, command 181.
constexpr unsigned kRemoteAllJobsWord = 0x230000b5u;

// Builds the string from pointer and length, so the full stored length goes through escapeForLog.
// Ids and cluster names read from a peer pass through here before they are logged.
std::string text(const string& s) { return escapeForLog(std::string(s.c_str(), s.length())); }

// The first step of `job`, or null.
VxStep* firstStep(Job* job) {
  // A null job, a job without steps and a first step that is not a VxStep all give null, so
  // callers need only the one test.
  return job && job->steps.size() > 0 ? dynamic_cast<VxStep*>(job->steps[0]) : nullptr;
}

// A map sent after its flag: the flag `spec` and the bytes, or 0 alone.
bool sendMap(VnStream& s, VN_Specification spec, const datum* map) {
  // A null map and an empty one look the same to the receiver: flag 0 with no bytes after it.
  // Sending bytes after a 0 would put the reader out of step with the stream.
  int flag = map && map->dsize > 0 ? static_cast<int>(spec) : 0;
  if (!s.route(flag)) return false;
  if (!flag) return true;
  // The map is const here, so route is given a copy to work on.
  datum copy(*map);
  return s.route(copy) != 0;
}

// A map received after its flag into `map` (made here); false when the
// flag or the bytes cannot be read.
bool receiveFlaggedMap(VnStream& s, datum*& map, bool& flag_read) {
  // flag_read lets the caller log which of the two reads failed. Flag 0 is a success that leaves
  // map as it was, so a null map afterwards means that none was sent.
  int flag = 0;
  flag_read = s.route(flag) != 0;
  if (!flag_read) return false;
  if (!flag) return true;
  // The datum is stored in the caller's pointer before its bytes are read. If that read fails, the
  // transaction already owns it and its destructor frees it.
  map = new datum();
  return s.route(*map, scaleacross::kMaxMap) != 0;
}

}  // namespace

namespace scaleacross {

void reportFailure(const string& step_id, const string& cluster, int reason) {
  VxDaemon* d = VxDaemon::theVxDaemon;
  if (!d) return;
  auto* t = new DistributeFailOutboundTransaction(step_id, cluster, reason);
  // This reference keeps the transaction alive through queueNegotiator, whatever its result, and
  // is dropped at the end. The destructor is protected, so the object goes away through its count,
  // not through delete here.
  t->get_ref("scaleacross::reportFailure");
  if (!d->queueNegotiator(t))
    dprintfx(D_ALWAYS, "SA: The failure of distribution of step %s to cluster %s cannot be reported.\n",
             text(step_id).c_str(), text(cluster).c_str());
  t->rel_ref("scaleacross::reportFailure");
}

}  // namespace scaleacross

// --- DistributeJob (173) ---

void DistributeJobInboundTransaction::do_command() {
  static const char* fn = "virtual void DistributeJobInboundTransaction::do_command()";
  VxDaemon* d = VxDaemon::theVxDaemon;
  // Stays 0 on every return before the answer is sent.
  status = 0;
  if (!d) return;
  stream->decode();
  if (!stream->route(job_id, scaleacross::kMaxName)) {
    dprintfx(D_FULLDEBUG, "SA: %s:can't receive job id\n", fn);
    return;
  }
  {
    Element* e = nullptr;
    Vector<string> names(0, 5);
    // The tests run left to right: the element must have been decoded and be a string array before
    // to_vector is called on it. An empty list passes, and ends in distributeJob as an answer of 0
    // with nothing queued.
    const bool read = Element::route_decode(*stream, e) && e && e->type() == VN_StringArrayType &&
                      e->to_vector(names) && names.size() <= scaleacross::kMaxClusters;
    Element::discard(e);
    bool sound = read;
    // Stops at the first name that is too long. One such name rejects the whole list, and
    // cluster_list is filled only after all have passed.
    for (int i = 0; sound && i < names.size(); ++i) sound = names[i].length() <= scaleacross::kMaxName;
    if (!sound) {
      dprintfx(D_FULLDEBUG, "SA: %s:can't receive cluster list\n", fn);
      return;
    }
    for (int i = 0; i < names.size(); ++i) cluster_list.push_back(names[i]);
  }
  dprintfx(D_TRACE, "@@@ DistributeJobCmd jobid %s\n", text(job_id).c_str());
  // This value remains the answer when the job is not found; each branch below that finds it sets
  // its own.
  int answer = 1;
  schedd_job = d->findJob(job_id);
  if (!schedd_job || !schedd_job->_job) {
    dprintfx(D_ALWAYS, "SA: %s:job %s does not exist:\n", fn, text(job_id).c_str());
  } else {
    job = dynamic_cast<VxJob*>(schedd_job->_job);
    // The job's lock is taken only without the control lock: a thread that
    // holds the control lock may be waiting for the job's.
    fwork::ControlReleased lent;
    schedd_job->Lock(fn);
    VnCluster* here = VnConfig::this_cluster;
    // The local cluster entry is looked up only with multicluster configured, and comes with a
    // reference that is released below on every path where it is not null.
    VnMCluster* local = here && here->multicluster ? here->getMCluster() : nullptr;
    if (!job || !job->cluster_info) {
      dprintfx(D_ALWAYS, "SA: %s: Job %s does not have cluster info\n", fn, text(job_id).c_str());
      answer = 2;
    } else if (!local) {
      dprintfx(D_ALWAYS, "%s: A mult-cluster environment is not configured for this cluster.\n", "DistributeJob");
      answer = 3;
    } else {
      job->cluster_info->sending_cluster = local->_name;
      answer = distributeJob(local);
    }
    if (local) local->rel_ref(fn);
    // Unlocked before the block ends, because the end of the block takes the control lock back,
    // and the job's lock must not be held while waiting for it.
    schedd_job->UnLock(fn);
  }
  stream->encode();
  status = stream->route(answer) && stream->endofrecord(1);
  // Gives back the reference from findJob. It is held until here because distributeJob uses the
  // job and passes schedd_job to each copy's transaction.
  if (schedd_job) schedd_job->rel_jobRef(fn);
  schedd_job = nullptr;
}

// Works in three passes with the job's lock held by the caller: pick the usable clusters and build
// a transaction for each, name them in every step, then queue. With A, B and C listed and B
// lacking inbound hosts, B is reported as failed, the steps name A and C, and two copies are
// queued.
int DistributeJobInboundTransaction::distributeJob(VnMCluster* local) {
  static const char* fn = "int DistributeJobInboundTransaction::distributeJob(VnMCluster*)";
  VnCluster* here = VnConfig::this_cluster;
  VxStep* first = firstStep(job);
  // A job without a first step has no id to report, so the failure reports below are skipped for
  // it.
  const string first_id = first ? first->step_id : string();
  std::string accepted;
  std::vector<string> names;
  std::vector<SubmitRemoteJobOutboundTransaction*> copies;
  for (const string& name : cluster_list) {
    VnMCluster* remote = here ? here->getRemoteClusterNamed(name) : nullptr;
    std::vector<std::string> inbound;
    // This cluster itself counts as not configured, so a job is not copied back to where it
    // already is.
    if (!remote || remote == local) {
      dprintfx(D_ALWAYS, "%s: The remote cluster \"%s\" is not configured.\n", "DistributeJob", text(name).c_str());
    } else {
      // The host names are copied out because the reference to the remote cluster is released
      // before they are used.
      for (int i = 0; i < remote->inbound_hosts.count; ++i) inbound.emplace_back(remote->inbound_hosts.rep[i].c_str());
      if (inbound.empty())
        dprintfx(D_CATALOG | D_ALWAYS, 1, 136,
                 "%1$s: 6381-259 No inbound_hosts are configured for the remote cluster \"%2$s\".\n", "DistributeJob",
                 text(name).c_str());
    }
    if (remote) remote->rel_ref(fn);
    // An empty host list covers all the refusals above: unknown name, own cluster, no hosts
    // configured. One refused cluster does not stop the others.
    if (inbound.empty()) {
      if (first) scaleacross::reportFailure(first_id, name, 0);
      continue;
    }
    accepted += std::string(name.c_str()) + "  ";
    names.push_back(name);
    auto* t = new SubmitRemoteJobOutboundTransaction(RemoteJobCmd, schedd_job, inbound, string("DistributeJob"));
    t->cluster_name = name;
    t->ack = 1;
    // A reference of this function's own, held until after queueing, since cluster_name is still
    // read from the transaction when queueRemoteJob fails.
    const int n = t->get_ref(fn);
    dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count incremented to %d\n", fn, static_cast<void*>(t), n);
    copies.push_back(t);
  }
  dprintfx(D_FULLDEBUG, "SA: %s:sending %s to: %s\n", fn, text(job_id).c_str(), escapeForLog(accepted).c_str());
  // With no usable cluster the steps are left untouched. The answer is still 0, as the failures
  // were reported one by one above.
  if (names.empty()) return 0;
  // Every step names its clusters before any copy leaves.
  for (int i = 0; i < job->steps.size(); ++i) {
    auto* st = dynamic_cast<VxStep*>(job->steps[i]);
    if (!st) continue;
    dprintfx(D_LOCKS, "Lock for Step %s\n", text(st->step_id).c_str());
    // Taken with true because the step is changed; remoteSendAllJobs, which only reads steps,
    // passes false.
    stepaccess::lockStep(st, true);
    st->addStepClusters(names);
    stepaccess::unlockStep(st);
    dprintfx(D_MCLUSTER, "SA: Step %s spreads over %s\n", text(st->step_id).c_str(), escapeForLog(accepted).c_str());
  }
  VxDaemon* d = VxDaemon::theVxDaemon;
  for (SubmitRemoteJobOutboundTransaction* t : copies) {
    // A copy that cannot be queued is reported and the loop goes on, so the remaining clusters
    // still get theirs.
    if (d->queueRemoteJob(t, job, string("DistributeJob"), "distributeJob") != 0 && first)
      scaleacross::reportFailure(first_id, t->cluster_name, 0);
    const int n = t->rel_ref(fn);
    dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count decremented to %d\n", fn, static_cast<void*>(t), n);
  }
  return 0;
}

// --- DistributeFail (183) ---

DistributeFailOutboundTransaction::DistributeFailOutboundTransaction(const string& step, const string& cluster,
                                                                     int why)
    : OutboundTransAction(DistributeFailCmd, SockStream), step_id(step), cluster_name(cluster), reason(why) {
  origin = VN_XactSchedd;
  destination = VN_XactCM;
  retry_count = 0;
  retry_max = 5;
}

void DistributeFailOutboundTransaction::do_command() {
  static const char* fn = "virtual void DistributeFailOutboundTransaction::do_command()";
  dprintfx(D_FULLDEBUG, "SA:%s:Distributing Step %s failed, report main CM.\n", fn, text(step_id).c_str());
  stream->encode();
  status = 0;
  // The order on the wire is step id, reason, cluster name, end of record, and the receiver has to
  // read it the same way.
  if (!stream->route(step_id)) {
    dprintfx(D_FULLDEBUG, "SA:%s:can't send step id\n", fn);
    return;
  }
  if (!stream->route(reason)) {
    dprintfx(D_FULLDEBUG, "SA:%s:can't send failed reason\n", fn);
    return;
  }
  if (!stream->route(cluster_name) || !stream->endofrecord(1)) {
    dprintfx(D_FULLDEBUG, "SA:%s:can't send cluster name\n", fn);
    return;
  }
  int ack = 0;
  // Delivery counts as done once an acknowledgement arrives; its value is not examined.
  if (!receive_ack(ack)) {
    dprintfx(D_FULLDEBUG, "%s:can't receive ack\n", fn);
    return;
  }
  status = 1;
}

int DistributeFailOutboundTransaction::reInit(int) {
  // The count goes up before the comparison. With retry_max at 5, calls one to five return RETRY;
  // the sixth raises the count to 6, logs that number and returns DEQUEUE.
  if (++retry_count <= retry_max) return RETRY;
  dprintfx(D_ALWAYS,
           "SA:(%s): Sched tried to report failue of distribution of job %s to central manager %d times. Giving up.\n",
           text(step_id).c_str(), text(step_id).c_str(), retry_count);
  return DEQUEUE;
}

// --- SendJobMap (108) ---

SendJobMapInboundTransaction::~SendJobMapInboundTransaction() {
  // Frees only maps that were not handed over: install() sets each pointer to null once the step's
  // attribute owns the map.
  delete job_map;
  delete cred_map;
}

void SendJobMapInboundTransaction::do_command() {
  static const char* fn = "virtual void SendJobMapInboundTransaction::do_command()";
  VxDaemon* d = VxDaemon::theVxDaemon;
  status = 0;
  if (!d) return;
  const std::string from = text(cluster::peerName(this));
  stream->decode();
  if (!stream->route(cluster_name, scaleacross::kMaxName)) {
    dprintfx(D_ALWAYS, "%s: SA: Failed to route cluster_name from CM on %s.\n", fn, from.c_str());
    return;
  }
  if (!stream->route(jobid, scaleacross::kMaxName)) {
    dprintfx(D_ALWAYS, "%s: SA: Failed to route job id from CM on %s for job %s.\n", fn, from.c_str(),
             text(jobid).c_str());
    return;
  }
  const std::string id = text(jobid);
  dprintfx(D_TRACE, "@@@ SendJobMapCmd jobid %s\n", id.c_str());
  bool flag_read = false;
  // Both maps are read in full before the job is looked up, so no job or step lock is held while
  // waiting for the peer.
  if (!receiveFlaggedMap(*stream, job_map, flag_read)) {
    if (!flag_read) dprintfx(D_ALWAYS, "%s: SA: Failed to route job map flag from CM on %s for job %s.\n", fn,
                             from.c_str(), id.c_str());
    else dprintfx(D_ALWAYS, "%s: SA: Failed to route job map buffer from CM on %s for job %s.\n", fn, from.c_str(),
                  id.c_str());
    return;
  }
  if (!receiveFlaggedMap(*stream, cred_map, flag_read)) {
    if (!flag_read) dprintfx(D_ALWAYS, "%s: SA: Failed to route cred map flag from CM on %s for job %s.\n", fn,
                             from.c_str(), id.c_str());
    else dprintfx(D_ALWAYS, "%s: SA: Failed to send cred map buffer from CM on %s for job %s.\n", fn, from.c_str(),
                  id.c_str());
    return;
  }
  int answer = 0;
  sj = d->findJob(jobid);
  if (!sj || !sj->_job) {
    dprintfx(D_ALWAYS, "%s: SA: Job %s not found to receive data from cluster %s.\n", fn, id.c_str(),
             text(cluster_name).c_str());
  } else {
    // As in DistributeJob, the control lock is let go before the job's lock is requested.
    fwork::ControlReleased lent;
    sj->Lock(fn);
    job = dynamic_cast<VxJob*>(sj->_job);
    step = firstStep(job);
    if (step) {
      // The job's lock comes first, then the step's, and they are released in reverse. install()
      // relies on both being held.
      stepaccess::lockStep(step, true);
      answer = install();
      stepaccess::unlockStep(step);
    } else {
      dprintfx(D_ALWAYS, "%s: SA: Step %s does not contain a cluster entry for %s.\n", fn, id.c_str(),
               text(cluster_name).c_str());
    }
    sj->UnLock(fn);
  }
  if (sj) sj->rel_jobRef(fn);
  sj = nullptr;
  stream->encode();
  status = stream->route(answer) && stream->endofrecord(1);
  if (!status) dprintfx(D_ALWAYS, "%s: SA: Failed to send ack to CM on %s for job %s.\n", fn, from.c_str(), id.c_str());
}

int SendJobMapInboundTransaction::install() {
  static const char* fn = "virtual void SendJobMapInboundTransaction::do_command()";
  UiLink<VnMCluster>* cursor = nullptr;
  const std::string sid = text(step->step_id);
  // stepCluster sets the cursor that clusterAttribute needs below, so this lookup must come first
  // and succeed.
  if (!step->stepCluster(cluster_name, cursor)) {
    dprintfx(D_ALWAYS, "%s: SA: Step %s does not contain a cluster entry for %s.\n", fn, sid.c_str(),
             text(cluster_name).c_str());
    return 0;
  }
  VxClusterAttribute* a = step->clusterAttribute(cursor);
  if (!a) {
    dprintfx(D_ALWAYS, "%s: SA: Step %s does not contain an attribute object for cluster %s.\n", fn, sid.c_str(),
             text(cluster_name).c_str());
    return 0;
  }
  // A message without a job map empties the job map (it stays an entry
  // of the step, kept with it in the queue); the credential map changes
  // only when one came.
  delete a->cluster_job_map;
  a->cluster_job_map = job_map ? job_map : new datum();
  // The attribute owns the map now. Without this reset the destructor would delete it a second
  // time.
  job_map = nullptr;
  if (cred_map) {
    delete a->cluster_cred_map;
    a->cluster_cred_map = cred_map;
    cred_map = nullptr;
  }
  VxDaemon* d = VxDaemon::theVxDaemon;
  // The queue pointer is tested before it is dereferenced; any nonzero result from the store
  // counts as a failure and answers 0.
  if (!d->jobQueue || jobrecord::storeForStep(*d->jobQueue, step) != 0) {
    dprintfx(D_ALWAYS, "%s: SA: Step %s cannot be stored with the maps of cluster %s.\n", fn, sid.c_str(),
             text(cluster_name).c_str());
    return 0;
  }
  return 1;
}

// --- RemoteSendAllJobs (181) ---

int VxDaemon::remoteSendAllJobs(VnStream& stream, string& cluster_name) {
  static const char* label = "int VxDaemon::remoteSendAllJobs(VnStream&, string&)";
  // A snapshot of the job tree, so the tree lock is not held during the slow encoding and sending.
  std::vector<ScheddJob*> list;
  dprintfx(D_LOCKS, "globalScheddTreeLock in %s\n", label);
  lockScheddTree(label);
  for (auto& [id, sj] : globalScheddJobTree) {
    (void)id;
    // Taken while the tree is still locked, so no job can vanish between the snapshot and its
    // turn. The loop below must release every one of these.
    sj->get_ref(label);
    list.push_back(sj);
  }
  unlockScheddTree(label);
  // Each job and its maps are encoded into memory under the job's locks,
  // then sent with no lock held and without the control lock; the walk
  // stops at the first job that cannot be sent whole.
  fwork::ControlReleased lent;
  stream.encode();
  stream.routeFlag(kRemoteAllJobsWord);
  datum scratch;
  VnStream bytes(scratch, XDR_ENCODE);
  // The memory stream gets the settings and the command word of the real one, so that a job is
  // encoded there as it would be on the connection.
  bytes.takeSettings(stream);
  bytes.routeFlag(kRemoteAllJobsWord);
  const std::string name = text(cluster_name);
  // The running transaction lets through, with each job, only the asking
  // cluster's machines.
  auto* asking = dynamic_cast<SendAllJobsInboundTransaction*>(fwork::currentTransaction());
  int count = 0;
  bool failed = false;
  for (ScheddJob* sj : list) {
    // After a failure the walk continues only to release the references still held by the list.
    if (failed) {
      sj->rel_jobRef(label);
      continue;
    }
    sj->ShareLock(label);
    Job* job = sj->_job;
    VxStep* first = firstStep(job);
    std::vector<Step*> steps;
    // A null first step also covers a null job, so job->steps is not touched in that case.
    if (first)
      for (int i = 0; i < job->steps.size(); ++i)
        if (Step* st = job->steps[i]) steps.push_back(st);
    // The steps are locked in index order under the job's shared lock and unlocked in reverse
    // further down.
    for (Step* st : steps) stepaccess::lockStep(st, false);
    UiLink<VnMCluster>* cursor = nullptr;
    // Null when the job is not scale-across or does not involve the asking cluster. Such a job is
    // passed over, neither counted nor treated as an error.
    VxClusterAttribute* a = first && first->isScaleAcross() && first->stepCluster(cluster_name, cursor)
                                ? first->clusterAttribute(cursor)
                                : nullptr;
    const std::string jid = job ? text(job->job_id) : std::string();
    bool ok = true;
    if (a) {
      dprintfx(D_MCLUSTER, "%s: Routing job %s to cluster %s.\n", label, jid.c_str(), name.c_str());
      if (asking) {
        // Rebuilt for each job from the attribute's machine set and cleared after encoding, so one
        // job's machines do not carry over to the next.
        asking->_target.clear();
        UiLink<VnMachine>* mc = nullptr;
        for (VnMachine* m = a->machine_set.next(mc); m; m = a->machine_set.next(mc))
          asking->_target.push_back(m->name);
      }
      // The buffer is reused; without this, the bytes of the previous job would be sent again in
      // front of this one.
      bytes.clearOutput();
      Element* e = job;
      ok = Element::route_encode(bytes, e) && sendMap(bytes, VN_VarVxClusterAttributeJobMap, a->cluster_job_map) &&
           sendMap(bytes, VN_VarVxClusterAttributeCredMap, a->cluster_cred_map);
    }
    if (asking) asking->_target.clear();
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) stepaccess::unlockStep(*it);
    sj->UnLock(label);
    sj->rel_jobRef(label);
    // The locks and the reference are gone by now, so the attribute is only compared with null and
    // must not be dereferenced.
    if (!a) continue;
    if (ok) {
      // A view into the buffer, valid only until the next job clears it, so it is sent at once.
      const std::string_view out = bytes.written();
      ok = stream.putEncoded(out.data(), out.size()) && stream.flush() && !stream.failed();
    }
    if (ok) {
      // Counted only after the flush succeeds. If the second of three matching jobs fails, the
      // result is 1 and the third is not tried.
      ++count;
    } else {
      dprintfx(D_ALWAYS, "%s: Error encountered routing job %s to cluster %s.\n", label, jid.c_str(), name.c_str());
      failed = true;
    }
  }
  dprintfx(D_DAEMON, "%s: Routed %d jobs to cluster %s.\n", label, count, name.c_str());
  return count;
}

}  // namespace schedd
