// RemoteJobReception: the checks of a job sent from another cluster.
#include "schedd/mcluster/RemoteJobReception.h"
#include "schedd/mcluster/RemoteReturn.h"

#include "lib/config/VnConfig.h"
#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/model/ClusterInfo.h"
#include "lib/model/Credential.h"
#include "lib/model/Job.h"
#include "lib/model/Ref.h"
#include "lib/model/StepVars.h"
#include "lib/model/VnMCluster.h"
#include "lib/model/VnCluster.h"
#include "lib/model/VnMachine.h"
#include "lib/net/VN_RouteDaemon.h"
#include "lib/net/VnStream.h"
#include "lib/trans/AllCommands.h"
#include "lib/process/VnNetProcess.h"
#include "lib/thread/ControlLock.h"
#include "lib/thread/ControlReleased.h"
#include "schedd/core/ClusterAccess.h"
#include "schedd/core/VxDaemon.h"
#include "schedd/core/ScheddJob.h"
#include "schedd/core/StepAccess.h"
#include "schedd/core/VxJob.h"
#include "schedd/core/VxStep.h"
#include "schedd/mcluster/ClusterExits.h"
#include "schedd/userproxy/UserProxyProcess.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace schedd {

namespace {

constexpr const char* kFn = "virtual void RemoteJobInboundTransaction::do_command()";
constexpr int kReplyTimeoutMs = 30000;

std::string text(const string& s) { return escapeForLog(std::string(s.c_str(), s.length())); }

// The owner as the sending cluster names it.
std::string ownerOf(Job& job) {
  Credential* c = job.submit_credential ? job.submit_credential : job.credential();
  return c ? std::string(c->user_name.c_str()) : std::string();
}

bool ownerIsRoot(Job& job) {
  for (Credential* c : {job.submit_credential, job.credential()})
    if (c && (c->uid == 0 || std::string(c->user_name.c_str()) == "root")) return true;
  return job.cluster_info && std::string(job.cluster_info->submitting_user.c_str()) == "root";
}

bool inboundHere(const std::string& cluster) {
  VnNetProcess* p = VnNetProcess::theVnNetProcess;
  VnMachine* m = p ? dynamic_cast<VnMachine*>(Machine::get_machine(p->my_hostname)) : nullptr;
  return m && m->amIInboundMachine(string(cluster.c_str())) != 0;
}

// The name of this cluster in its multicluster, "" outside one.
std::string localCluster(VxDaemon& d) {
  std::string local;
  if (d.my_cluster && d.my_cluster->multicluster) {
    if (VnMCluster* mc = d.my_cluster->getMCluster()) {
      local = mc->_name.c_str();
      mc->rel_ref(kFn);
    }
  }
  return local;
}

// The job ids being received now: a second reception of the same id
// waits, one second a try, until the first has ended.
class InboundRemoteJobList {
 public:
  explicit InboundRemoteJobList(std::string jid) : jid_(std::move(jid)) {
    bool logged = false;
    while (!tryAddJob()) {
      if (!logged) dprintfx(D_DAEMON, "RemoteJobCmd: remote job submitting operation will be synchronized.\n");
      logged = true;
      fwork::ControlReleased lent;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }
  ~InboundRemoteJobList() {
    std::lock_guard<std::mutex> l(sem());
    list().erase(jid_);
  }
  InboundRemoteJobList(const InboundRemoteJobList&) = delete;
  InboundRemoteJobList& operator=(const InboundRemoteJobList&) = delete;

 private:
  static std::mutex& sem() {
    static std::mutex m;
    return m;
  }
  static std::set<std::string>& list() {
    static std::set<std::string> l;
    return l;
  }
  bool tryAddJob() {
    std::lock_guard<std::mutex> l(sem());
    return list().insert(jid_).second;
  }
  std::string jid_;
};

}  // namespace

// The user mapper exit's answer for the job's submitting user and cluster
// (the exit runs without the control lock: it may take its time).
int RemoteJobInboundTransaction::userMapper(VxDaemon& d, Job& job, std::string& mapped, std::string& message) {
  const std::string exit_path = d.settings.cluster_user_mapper;
  if (exit_path.empty()) return 0;
  const std::string user = ownerOf(job);
  const std::string cluster = job.cluster_info ? job.cluster_info->submitting_cluster.c_str() : "";
  // The names reach the exit and the log as they are: only printable ones.
  if (user.empty() || escapeForLog(user) != user || escapeForLog(cluster) != cluster) {
    message = "the remote job " + text(job.job_id) + " names the user \"" + escapeForLog(user) + "\" of cluster \"" +
              escapeForLog(cluster) + "\", which the user mapper exit is not given";
    return -1;
  }
  const std::string admin = cluster::administratorUser();
  fwork::ControlReleased lent;
  return mcluster::userMapperProcess(admin, exit_path, user, cluster, mapped, message);
}

std::string* RemoteJobInboundTransaction::mapUserCredential(VxDaemon& d, Job& job) {
  std::string mapped, message;
  const int rc = userMapper(d, job, mapped, message);
  return mapUserCredential(d, job, rc, mapped, message);
}

// The job's owner here: the mapped user (the submitting user when no
// mapper is configured or it says so) as this machine knows it.  Null when
// set, else the reason.
std::string* RemoteJobInboundTransaction::mapUserCredential(VxDaemon& d, Job& job, int mapper_rc,
                                                            const std::string& mapped_user,
                                                            const std::string& mapper_message) {
  std::string user = ownerOf(job);
  if (!d.settings.cluster_user_mapper.empty()) {
    if (mapper_rc == 0) {
      dprintfx(D_MCLUSTER, "(VODEVA) %s: mapped user name is %s, message is %s, rc = %d\n", kFn,
               escapeForLog(mapped_user).c_str(), escapeForLog(mapper_message).c_str(), mapper_rc);
      user = mapped_user;
    } else if (mapper_rc == 1) {
      dprintfx(D_ALWAYS, "(VODEVA) %s: User mapper rc = %d, using submitting credential for job\n", kFn, mapper_rc);
    } else {
      std::string why = mapper_message;
      while (!why.empty() && why.back() == '\n') why.pop_back();
      return new std::string(why.empty() ? "the user mapper exit refused the remote job " + text(job.job_id) : why);
    }
  }
  const std::string local = localCluster(d);
  auto* cred = new Credential();
  cred->get_ref(kFn);
  const bool known = !user.empty() && cred->initFromUser(user.c_str()) != 0;
  std::string* why = nullptr;
  if (!known) {
    why = new std::string("6317-829 The mapped user name " + escapeForLog(user) + " for job " + text(job.job_id) +
                          " is not a valid user on cluster " + escapeForLog(local) + ".");
  } else if (cred->uid == 0) {
    why = new std::string("the remote job " + text(job.job_id) + " maps to root here; refused");
  } else {
    job.credential(*cred);
  }
  cred->rel_ref(kFn);
  return why;
}

namespace {

// The stanzas whose lists a job from `sending` must pass: this cluster's
// and the sending cluster's.
std::vector<VnMCluster*> admittingStanzas(const std::string& sending) {
  std::vector<VnMCluster*> out;
  VnCluster* c = VnConfig::this_cluster;
  if (!c) return out;
  if (VnMCluster* mc = c->getMCluster()) out.push_back(mc);
  if (VnMCluster* mc = c->getRemoteClusterNamed(string(sending.c_str()))) out.push_back(mc);
  return out;
}

// 0 when every name passes the lists `include`/`exclude` of both stanzas,
// else 1 with the reason in `message` ("user", "class" or "group" in `what`).
int checkExcludeInclude(Job& job, const char* what, const std::vector<std::string>& names,
                        Vector<string> VnMCluster::*include, Vector<string> VnMCluster::*exclude, std::string& message) {
  const std::string sending = job.cluster_info ? job.cluster_info->sending_cluster.c_str() : "";
  std::vector<VnMCluster*> stanzas = admittingStanzas(sending);
  int rc = 0;
  for (VnMCluster* mc : stanzas) {
    for (const std::string& name : names) {
      const char* list = nullptr;
      if (rc == 0 && VnMCluster::excludedBy(mc->*include, mc->*exclude, string(name.c_str()), list)) {
        message = "the remote job " + text(job.job_id) + " is refused: its " + what + " \"" + escapeForLog(name) +
                  "\" is " + (std::string(list) == "exclude" ? "in " : "not in ") + list + "_" + what +
                  (std::string(what) == "class" ? "es" : "s") + " of cluster " + escapeForLog(mc->_name.c_str());
        rc = 1;
      }
    }
    mc->rel_ref(kFn);
  }
  return rc;
}

// The classes or groups of the job's steps, each once.
std::vector<std::string> stepValues(Job& job, string StepVars::*member) {
  std::vector<std::string> out;
  for (int i = 0; i < job.steps.size(); ++i) {
    Step* st = job.steps[i];
    if (!st || !st->step_vars) continue;
    std::string v = (st->step_vars->*member).c_str();
    if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
  }
  return out;
}

}  // namespace

int RemoteJobInboundTransaction::checkClusterUserExcludeInclude(Job& job, std::string& message) {
  Credential* c = job.credential();
  const std::string user = c ? c->user_name.c_str() : "";
  return checkExcludeInclude(job, "user", {user}, &VnMCluster::include_users, &VnMCluster::exclude_users, message);
}

int RemoteJobInboundTransaction::checkClusterClassExcludeInclude(Job& job, std::string& message) {
  return checkExcludeInclude(job, "class", stepValues(job, &StepVars::job_class), &VnMCluster::include_classes,
                             &VnMCluster::exclude_classes, message);
}

int RemoteJobInboundTransaction::checkClusterGroupExcludeInclude(Job& job, std::string& message) {
  // A step that names no group is of its owner's default group.
  std::string fallback = "No_Group";
  Credential* c = job.credential();
  if (VnConfig* config = VnNetProcess::theConfig) {
    const VnUser* own = nullptr;
    const VnUser* dflt = nullptr;
    for (const VnUser* u : config->users) {
      if (!u) continue;
      if (u->_name == string("default")) dflt = u;
      else if (c && u->_name == c->user_name) own = u;
    }
    if (const VnUser* u = own ? own : dflt)
      if (!u->default_group.empty()) fallback = u->default_group.c_str();
  }
  std::vector<std::string> groups = stepValues(job, &StepVars::group);
  for (std::string& g : groups)
    if (g.empty()) g = fallback;
  return checkExcludeInclude(job, "group", groups, &VnMCluster::include_groups, &VnMCluster::exclude_groups,
                             message);
}

int RemoteJobInboundTransaction::scaleAcrossMainCheck(Job& job, int distributing, std::string& why) {
  ClusterInfo* info = job.cluster_info;
  if (!info || info->transfer_request == 1 || distributing || job.steps.size() < 1) return 1;
  Step* first = job.steps[0];
  if (!first || !first->step_vars || !(first->step_vars->step_flags & StepVars::STEPVARS_FLAG_SCALE_ACROSS)) return 1;
  VnCluster* c = VnConfig::this_cluster;
  if (c && c->scale_across && c->isScaleAcrossMain()) return 1;
  why = "6317-895 Cluster " + text(info->sending_cluster) + " and cluster " + text(info->requested_cluster) +
        " do not have the same main scale-across cluster configured.";
  return 2;
}

int RemoteJobInboundTransaction::firstAck(Job& job, const std::string& peer_cluster, bool drained,
                                          bool (*inbound)(const std::string&), std::string& why) {
  const std::string jid = text(job.job_id);
  const std::string host = VnNetProcess::theVnNetProcess ? VnNetProcess::theVnNetProcess->my_hostname.c_str() : "";
  ClusterInfo* info = job.cluster_info;
  if (!info) {
    why = "6317-840 A remote job, " + jid + ", received by inbound Schedd " + host + " is not valid.";
    return 2;
  }
  const std::string claimed = info->sending_cluster.c_str();
  if (peer_cluster.empty() || claimed != peer_cluster) {
    why = "the remote job " + jid + " claims to come from cluster \"" + escapeForLog(claimed) +
          "\" but was sent by cluster \"" + escapeForLog(peer_cluster) + "\"";
    return 2;
  }
  if (ownerIsRoot(job) || ownerOf(job).empty()) {
    why = "the remote job " + jid + " is owned by \"" + escapeForLog(ownerOf(job)) +
          "\"; a remote job of root or of no owner is refused";
    return 2;
  }
  if (drained) {
    why = "6317-844 The selected inbound Schedd " + host + " is in the drained state.";
    return 6;
  }
  if (!inbound || !inbound(claimed)) {
    why = "6317-845 The selected inbound Schedd " + host + " is not configured to receive remote jobs from cluster " +
          escapeForLog(claimed) + ".";
    return 5;
  }
  return 1;
}

namespace {

// The network road's replies: acknowledgements to the sending daemon.
class StreamReplies : public ReceptionReplies {
 public:
  // The texts go back to `sender` (the outbound daemon that sent the job)
  // for its submitter, unless the job is a distributed copy.
  StreamReplies(VnStream& s, std::string jid, const char* program, std::string sender, bool distributing)
      : s_(s), jid_(std::move(jid)), program_(program), sender_(std::move(sender)), distributing_(distributing) {}
  void refuse(int ack, const std::string& why) override {
    dprintfx(D_ALWAYS, "(VODEVA) %s: %s: %s\n", kFn, program_, why.c_str());
    // Before the acknowledgement: the submitter reads this reason before
    // the outcome its daemon builds from that acknowledgement.
    progress(why);
    if (ack < 0) return;
    fwork::ControlReleased lent;
    if (VxDaemon::send_ack(s_, ack) <= 0)
      dprintfx(D_ALWAYS, "(VODEVA) %s: Error sending ack to outbound Schedd for remote job %s.\n", kFn,
               escapeForLog(jid_).c_str());
  }
  void progress(const std::string& text) override {
    if (!distributing_) remotereturn::relayText(jid_, sender_, text);
  }

 private:
  VnStream& s_;
  std::string jid_;
  const char* program_;
  std::string sender_;
  bool distributing_;
};

// Whether the host part of a job id ("host.number") is a configured machine
// of this cluster (read under the transaction's hold of the configuration).
bool namesALocalMachine(const string& job_id) {
  std::string id = job_id.c_str();
  const size_t dot = id.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string host = id.substr(0, dot);
  VnConfig* config = VnNetProcess::theConfig;
  if (!config) return false;
  for (VnMachine* m : config->machines)
    if (m && Machine::nameCompare(m->name.c_str(), host.c_str()) == 0) return true;
  return false;
}

// A peer's job is held to the bounds and names of a job submitted here,
// and its id must not name a machine of this cluster (it would take a
// number of that daemon's own): refused with 2.
bool peerJobNamesHold(VxDaemon& d, VxJob& job, ReceptionReplies& replies) {
  const std::string jid = text(job.job_id);
  std::string names;
  const int max_steps = d.settings.max_job_steps;
  if (max_steps > 0 && job.steps.size() > max_steps) {
    replies.refuse(2, "the remote job " + jid + " has " + std::to_string(job.steps.size()) +
                          " steps, more than MAX_JOB_STEPS allows (" + std::to_string(max_steps) + ")");
    return false;
  }
  if (!VxDaemon::safeJobNames(&job, names)) {
    replies.refuse(2, "the remote job " + jid + " is refused: " + (names.empty() ? "its step ids are not valid" : names));
    return false;
  }
  if (namesALocalMachine(job.job_id)) {
    replies.refuse(2, "the remote job " + jid + " is refused: its id names a machine of this cluster");
    return false;
  }
  return true;
}

}  // namespace

std::string RemoteJobInboundTransaction::localClusterName(VxDaemon& d) { return localCluster(d); }

bool RemoteJobInboundTransaction::admit(VxDaemon& d, VxJob& job, const std::string& peer_cluster, int distributing,
                                        bool (*inbound)(const std::string&), ReceptionReplies& replies) {
  std::string why;
  const int state = d.scheddState.load();
  const bool drained = state == scheddDrained || state == scheddDraining;
  int ack = scaleAcrossMainCheck(job, distributing, why);
  if (ack == 1) ack = firstAck(job, peer_cluster, drained, inbound, why);
  if (ack == 1) return true;
  replies.refuse(ack, why);
  return false;
}

bool RemoteJobInboundTransaction::takeOwner(VxDaemon& d, VxJob& job, ReceptionReplies& replies) {
  if (std::string* why = mapUserCredential(d, job)) {
    replies.refuse(2, *why);
    delete why;
    return false;
  }
  std::string listed;
  if (checkClusterUserExcludeInclude(job, listed) != 0) {
    replies.refuse(2, listed);
    return false;
  }
  return true;
}

void RemoteJobInboundTransaction::markDistributed(Job& job) {
  Step* first = job.steps.size() > 0 ? job.steps[0] : nullptr;
  if (first && first->step_vars) first->step_vars->step_flags |= StepVars::STEPVARS_FLAG_DISTRIBUTE;
}

bool RemoteJobInboundTransaction::distributedCopy(const Job& job) {
  const Step* first = job.steps.size() > 0 ? job.steps[0] : nullptr;
  return first && first->step_vars && (first->step_vars->step_flags & StepVars::STEPVARS_FLAG_DISTRIBUTE);
}

bool RemoteJobInboundTransaction::resolvePaths(VxDaemon& d, VxJob& job, ReceptionReplies& replies) {
  if (distributedCopy(job)) return true;
  dprintfx(D_MCLUSTER, "(VODEVA) %s: Calling resolvePathNames.\n", kFn);
  if (ScheddJob::resolvePathNames(job) == 0) return true;
  replies.refuse(0, "6317-842 The Schedd " + escapeForLog(d.my_hostname.c_str()) +
                        " cannot find the step for the recently arrived job " + text(job.job_id) + " in the job tree.");
  return false;
}

bool RemoteJobInboundTransaction::reparse(VxDaemon&, VxJob& job, const std::string& copy_option,
                                          ReceptionReplies& replies, KeptUserProxy* kept) {
  fwork::ControlReleased lent;
  const std::string jid = text(job.job_id);
  // The job command file is parsed again, as the job's owner here, and
  // what it gives replaces what the sending cluster said of the steps.
  UserProxyProcess* proxy = nullptr;
  std::string own, failure;
  std::string& message = kept ? kept->message : own;
  dprintfx(D_MCLUSTER, "(VODEVA) %s: Executing vnuserproxy to reparse user's JCF.\n", kFn);
  const int rc = job.startUserProxy(nullptr, message, proxy, copy_option);
  KeptUserProxy parsed;
  parsed.hold(proxy);
  if (kept && rc == 0 && job.hasClusterInputFiles()) kept->hold(parsed.release());
  if (rc != 0) failure = message.empty() ? "the job command file of job " + jid + " cannot be parsed again" : message;
  else if (!message.empty()) replies.progress(escapeForLog(message));
  // The classes and groups are those of the parse here.
  if (failure.empty() && checkClusterClassExcludeInclude(job, failure) == 0)
    (void)checkClusterGroupExcludeInclude(job, failure);
  if (failure.empty()) return true;
  dprintfx(D_MCLUSTER, "(VODEVA) %s: Sending ack %d to sender.\n", kFn, 0);
  replies.refuse(0, escapeForLog(failure));
  return false;
}

bool RemoteJobInboundTransaction::receiveInputFiles(VxJob& job, VnStream& s, KeptUserProxy& kept, std::string& why) {
  if (!job.hasClusterInputFiles()) return true;
  fwork::ControlReleased lent;
  dprintfx(D_MCLUSTER, "(VODEVA) %s: Receiving cluster input files.\n", kFn);
  kept.message.clear();
  const int rc = job.receiveClusterInputFiles(kept.get(), &s, kept.message);
  kept.drop();
  const std::string message = kept.message;
  if (rc == 0) return true;
  why = message.empty() ? "the cluster input files of job " + text(job.job_id) + " cannot be received" : message;
  return false;
}

int RemoteJobInboundTransaction::checkpointFolders(VxJob& job, std::string& why) {
  for (int i = 0; i < job.steps.size(); ++i) {
    Step* st = job.steps[i];
    StepVars* v = st ? st->step_vars : nullptr;
    if (!v || (v->checkpoint != StepVars::CHECKPOINT_YES && v->checkpoint != StepVars::CHECKPOINT_INTERVAL)) continue;
    const std::string exe = VxJob::masterExecutable(st);
    // A folder the job named that is only the executable's own says
    // nothing of where it is here.
    const std::string dir = v->ckpt_execute_dir().c_str();
    const size_t slash = exe.rfind('/');
    if (!dir.empty() && v->ckpt_execute_dir_source() == StepVars::FROM_JOB && slash != std::string::npos &&
        dir == exe.substr(0, slash)) {
      v->ckpt_execute_dir_source_w() = StepVars::NOT_SET;
      v->ckpt_execute_dir_w() = "";
    }
    struct stat sb {};
    if (v->ckpt_execute_dir().empty() && (exe.empty() || ::stat(exe.c_str(), &sb) != 0)) {
      why = "6381-034 File " + escapeForLog(exe) + " not found.";
      return -1;
    }
  }
  return 0;
}

// The submission here: stored, then announced.  A copy of a job spread
// over clusters is only announced: the job is its main cluster's.
bool RemoteJobInboundTransaction::submitHere(VxDaemon& d, VxJob& job, const std::string& cluster, std::string& why) {
  const std::string jid = text(job.job_id);
  dprintfx(D_MCLUSTER, "(VODEVA) processRemoteJob: Checking job %s for submission.\n", jid.c_str());
  if (distributedCopy(job)) {
    ScheddJob* sj = d.findJob(job.job_id);
    if (!sj) {
      why = "6381-373 Failure storing job " + jid + " in JobQueue.";
      return false;
    }
    d.announceArrivedJob(sj, &job, stepaccess::jobSteps(&job));
    sj->rel_jobRef(kFn);
    dprintfx(D_FULLDEBUG, "SA: Job %s has been submitted to cluster \"%s\"\n", jid.c_str(),
             escapeForLog(cluster).c_str());
    return true;
  }
  if (checkpointFolders(job, why) != 0) {
    dprintfx(D_ALWAYS, "(VODEVA) %s: vnsubmit: %s\n", kFn, why.c_str());
    d.clearSpoolDirectory(&job, 1);
    d.terminateJob(&job, 0, 0);
    return false;
  }
  const bool stored = d.storeArrivedJob(&job, true);
  ScheddJob* sj = stored ? d.findJob(job.job_id) : nullptr;
  if (sj) {
    d.announceArrivedJob(sj, &job, stepaccess::jobSteps(&job));
    sj->rel_jobRef(kFn);
    dprintfx(D_ALWAYS, "Job %s has been submitted to cluster \"%s\"\n", jid.c_str(), escapeForLog(cluster).c_str());
    return true;
  }
  why = "6381-373 Failure storing job " + jid + " in JobQueue.";
  dprintfx(D_ALWAYS, "(VODEVA) %s: vnsubmit: %s\n", kFn, why.c_str());
  // A job not stored is gone already; one stored that left the trees
  // leaves the queue and spool too.
  if (stored) {
    d.clearSpoolDirectory(&job, 1);
    d.terminateJob(&job, 0, 0);
  }
  return false;
}

void RemoteJobInboundTransaction::do_command() {
  VxDaemon* d = VxDaemon::theVxDaemon;
  status = 1;
  if (!d || !stream) return;
  const PeerIdentity& id = identity();
  const std::string from = escapeForLog(id.host);
  // The cluster the connection proved: TLS names it, without TLS it is the
  // configured cluster of the sending gateway.
  std::string peer_cluster = id.cluster;
  if (peer_cluster.empty()) {
    if (VnMCluster* mc = VnConfig::this_cluster ? VnConfig::this_cluster->getRemoteCluster(string(id.host.c_str())) : nullptr) {
      peer_cluster = mc->_name.c_str();
      mc->rel_ref(kFn);
    }
  }
  dprintfx(D_MCLUSTER, "(VODEVA) %s: Receiving remote job from %s.\n", kFn, from.c_str());

  // The request, read without the control lock and no further than
  // MAX_JOB_SIZE allows.
  Element* e = nullptr;
  bool decoded = false;
  int distributing = 0;
  {
    fwork::ControlReleased lent;
    stream->setTimeout(kReplyTimeoutMs);
    stream->routeFlag(VN_XactSchedd, VN_XactSchedd, RemoteJobCmd);
    stream->decode();
    const long long max_size = d->settings.max_job_size;
    stream->limitInput(max_size > 0 ? static_cast<long>(max_size) : -1);
    const int version = id.version >= 0 ? id.version : stream->peerVersion();
    if (version >= 180 && !stream->route(distributing)) {
      dprintfx(D_ALWAYS, "SA: %s: Cannot receive distributing from outbound Schedd %s.\n", kFn, from.c_str());
      return;
    }
    decoded = Element::route_decode(*stream, e) && e;
    stream->limitInput(-1);
  }
  VxJob* job = decoded && e->sub_type() == VN_JobType ? dynamic_cast<VxJob*>(e) : nullptr;
  if (!job) {
    Element::discard(e);
    dprintfx(D_ALWAYS, "(VODEVA) %s: Cannot receive job from outbound Schedd %s.\n", kFn, from.c_str());
    return;
  }
  Ref<VxJob> hold(job, kFn);
  dprintfx(D_DAEMON, "RemoteJobCmd: job %s is received.\n", text(job->job_id).c_str());
  // A copy of a scale-across job spread over clusters is marked in its
  // first step: it comes without its executables and keeps its paths.
  if (distributing) markDistributed(*job);
  const char* program = job->cluster_info && job->cluster_info->transfer_request == 1 ? "vnmovejob" : "vnsubmit";
  StreamReplies replies(*stream, std::string(job->job_id.c_str(), job->job_id.length()), program, id.host,
                        distributing != 0);
  if (admit(*d, *job, peer_cluster, distributing, inboundHere, replies)) receive(*d, *stream, job, id, replies);
}

// Past the checks: the job enters the trees and the spool under a spool
// number of this daemon (A1), its executables and job command file come,
// and it is stored and announced here (A2; A3 for peers of version 180 or
// more: 0 when submitted, 1 when not).  Every failure clears what was kept.
void RemoteJobInboundTransaction::receive(VxDaemon& d, VnStream& s, VxJob* job, const PeerIdentity& id,
                                          ReceptionReplies& replies) {
  const std::string jid = text(job->job_id);
  const int version = id.version >= 0 ? id.version : s.peerVersion();
  InboundRemoteJobList guard(job->job_id.c_str());
  job->cluster_info->sending_schedd = id.host.c_str();
  if (!peerJobNamesHold(d, *job, replies)) return;
  // The owner here: the user mapper's answer (when one is configured) for
  // the submitting user, as this machine knows it; then this cluster's
  // user lists.
  if (!takeOwner(d, *job, replies)) return;
  // The job keeps its id; its files here are named by a number of this
  // daemon.  It enters the trees only once its job command file has been
  // parsed again, so that nothing else touches it while it changes.
  if (ScheddJob* other = d.findJob(job->job_id)) {
    other->rel_jobRef(kFn);
    replies.refuse(3, "6317-841 The Schedd cannot insert job " + jid + " into the Schedd BTrees.");
    return;
  }
  job->spool_number = d.createCluster();
  if (job->spool_number < 1) {
    replies.refuse(3, "6317-841 The Schedd cannot insert job " + jid + " into the Schedd BTrees.");
    return;
  }
  dprintfx(D_MCLUSTER, "(VODEVA) %s: Setting the jobqueue_key for job, %s, to %d.\n", kFn, jid.c_str(),
           job->spool_number);
  // Before the job is in the trees only its files are to remove.
  auto drop = [&](const std::string& why) {
    if (!why.empty()) dprintfx(D_ALWAYS, "(VODEVA) %s: vnsubmit: %s\n", kFn, why.c_str());
    d.removeJobFiles(job);
  };
  auto cleanup = [&](const std::string& why) {
    dprintfx(D_ALWAYS, "(VODEVA) %s: vnsubmit: %s\n", kFn, why.c_str());
    d.clearSpoolDirectory(job, 1);
    d.terminateJob(job, 0, 0);
  };
  bool sent = false;
  bool parsed = false;
  const bool copy = distributedCopy(*job);
  KeptUserProxy kept;
  {
    fwork::ControlReleased lent;
    dprintfx(D_MCLUSTER, "(VODEVA) %s: Sending first ack.\n", kFn);
    sent = VxDaemon::send_ack(s, 1) > 0;
    if (sent) {
      d.waitForSpoolCleanup(job->spool_number);
      s.decode();
      dprintfx(D_MCLUSTER, "(VODEVA) %s: Receiving executables.\n", kFn);
      std::string failure;
      if (!copy && job->executable_count > 0 && (!s.skiprecord() || !d.receiveSubmitExecutables(s, job))) {
        failure = "6317-838 The remote Schedd " + escapeForLog(d.my_hostname.c_str()) +
                  " cannot receive the executables from the outbound Schedd for job " + jid + ".";
      } else {
        dprintfx(D_MCLUSTER, "(VODEVA) %s: Receiving users JCF.\n", kFn);
        if (!s.skiprecord() || !d.receiveSubmitUsersJCF(s, job))
          failure = "6317-839 The remote Schedd " + escapeForLog(d.my_hostname.c_str()) +
                    " cannot receive the user's JCF from the outbound Schedd for job " + jid + ".";
      }
      if (!failure.empty()) replies.refuse(0, failure);
      else parsed = resolvePaths(d, *job, replies) && reparse(d, *job, "-w", replies, &kept);
      // The parse gives the steps their settings anew: a copy stays marked.
      if (parsed && copy) markDistributed(*job);
    }
  }
  if (!sent) return drop("Error sending ack to outbound Schedd for remote job " + jid + ".");
  if (!parsed) return drop("");
  job->cluster_info->appendScheddHistory(d.my_hostname);
  dprintfx(D_MCLUSTER, "(VODEVA) %s: Setting job's scheddHost to %s.\n", kFn, d.my_hostname.c_str());
  job->schedd_host = d.my_hostname;
  // The job runs here: its steps are accounted, and get their history
  // records, as this cluster's accounting switches say.
  for (VxStep* st : stepaccess::jobSteps(job)) {
    st->accting_bits = d.acct_flags.load() & (Step::ACCTING_ON | Step::ACCTING_DETAIL);
    st->history_written = 0;
  }
  if (d.insertJob(job, 0) != 0) {
    replies.refuse(0, "6317-841 The Schedd cannot insert job " + jid + " into the Schedd BTrees.");
    return drop("");
  }
  {
    fwork::ControlReleased lent;
    dprintfx(D_MCLUSTER, "(VODEVA) %s: Sending second ack.\n", kFn);
    sent = VxDaemon::send_ack(s, 1) > 0;
  }
  if (!sent) return cleanup("Error sending ack to outbound Schedd for remote job " + jid + ".");
  std::string why;
  if (!receiveInputFiles(*job, s, kept, why)) {
    cleanup(why);
    if (version >= 180) {
      fwork::ControlReleased lent;
      (void)VxDaemon::send_ack(s, 1);
    }
    return;
  }
  // A sender that waits for the outcome and has closed the connection gave
  // up on the job (its bound ran out while this daemon was held up): it
  // told its submitter that the job failed, so the job is not kept here.
  if (version >= 180 && s.peerStirred())
    return cleanup("The outbound Schedd " + escapeForLog(id.host) + " gave up on remote job " + jid +
                   " before it was stored; it is not kept.");
  const bool submitted = submitHere(d, *job, localCluster(d), why);
  if (version >= 180) {
    fwork::ControlReleased lent;
    dprintfx(D_FULLDEBUG, "SA %s: Sending third ack.\n", kFn);
    (void)VxDaemon::send_ack(s, submitted ? 0 : 1);
  }
  // A copy announced here leaves the trees: its central manager has it.
  if (submitted && distributedCopy(*job)) {
    d.deleteJob(job);
    dprintfx(D_FULLDEBUG, "SA: delete the distributing SA job %s\n", jid.c_str());
  }
}

}  // namespace schedd
