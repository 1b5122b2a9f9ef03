// VxDaemon: the replies that route the daemon's jobs (queries, the full job
// list for the central manager), their transactions, the ending integer,
// the step tree dump, and the history file transfer.
// Input:  query parameters, the central manager's request, the collector's
//         request for a history file.
// Action: every reply that routes jobs collects counted references under the
//         job tree lock, releases it, then routes each job under its own read
//         lock; query replies end with the ending integer (an integer element
//         of value 9); the central manager's list ends with the job count as
//         an integer element.
// Caveat: no stream work under the job tree lock.  A job id is derived from
//         a step id by cutting at the step id's last ".", since host names
//         hold dots.
#include <fcntl.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "lib/model/VnCluster.h"
#include "lib/config/VnConfig.h"
#include "lib/model/FairShare.h"
#include "lib/model/FairShareHashtable.h"
#include "lib/trans/AllCommands.h"
#include "lib/thread/ControlLock.h"
#include "lib/model/Job.h"
#include "lib/model/QueryParms.h"
#include "lib/model/Step.h"
#include "lib/model/VnMachine.h"
#include "lib/net/NetFile.h"
#include "lib/log/DebugFlags.h"
#include "lib/log/dprintfx.h"
#include "lib/model/VN_Type.h"
#include "lib/net/VnStream.h"
#include "lib/process/UserIds.h"
#include "lib/thread/ControlReleased.h"
#include "schedd/core/ClusterAccess.h"
#include "schedd/fairshare/FairShareTransactions.h"
#include "schedd/queries/HistoryFile.h"
#include "schedd/core/ScheddJob.h"
#include "schedd/queries/ScheddQueryTransactions.h"
#include "schedd/core/StepAccess.h"
#include "schedd/core/VxDaemon.h"
#include "schedd/core/VxJob.h"
#include "lib/log/LogText.h"
#include "schedd/mcluster/ScaleAcrossDistribution.h"

namespace schedd {

namespace {

constexpr unsigned kQueryWord = 0x2100001fu;     // job-queue daemon to command, 31
constexpr unsigned kAllJobsWord = 0x23000019u;   // job-queue daemon to central manager, 25
constexpr const char* kBuiltInScheduler = "_Varnock_scheduler_ID_";
constexpr size_t kAnswerBatch = 64 * 1024;  // bytes of an answer sent at once

// Routes the listed jobs (one counted reference each, dropped here).  A job
// is encoded under its own read lock and the read lock of each of its steps
// (job lock first, then the steps in step order), since a step's machines
// and statuses change under the step lock alone.
// A reply to a user (`restricted`) shows a job's private values (its steps'
// environments) only to the job's owner, the administrators and the local
// root; `reader` is the authenticated requester (none: nobody is shown them).
bool mayReadPrivate(const PeerIdentity* reader, Job* job) {
  if (!reader || !reader->authenticated) return false;
  if (cluster::isLocalMasterOrAdmin(*reader)) return true;
  Credential* owner = job ? job->credential() : nullptr;
  return owner && !reader->user.empty() && std::string(owner->user_name.c_str()) == reader->user;
}

void routeJobs(VnStream& s, std::vector<ScheddJob*>& list, unsigned word, const char* label,
               bool restricted = false, const PeerIdentity* reader = nullptr) {
  // The walk reads each job under that job's locks alone, so it gives the
  // control lock up: the daemon serves on while a long answer goes, and the
  // answer streams to the peer as it is made instead of being kept whole.
  // Output waits for the peer only between jobs, with no lock held, and
  // goes in sends of about kAnswerBatch bytes.
  fwork::ControlReleased lent;
  s.encode();
  s.keepOutput(true);
  // Each job is encoded into memory first, where every value is written
  // directly, then handed to the stream in one piece (the same bytes).
  datum scratch;
  VnStream job_bytes(scratch, XDR_ENCODE);
  job_bytes.takeSettings(s);
  std::vector<Step*> held;
  VxDaemon* daemon = VxDaemon::theVxDaemon;
  for (ScheddJob* sj : list) {
    // Once the connection has failed (its peer took nothing in time, or
    // kept too much unread) nothing more is encoded for it.
    if (s.failed()) {
      sj->rel_jobRef(label);
      continue;
    }
    // A job read from the queue at start is shown once it is settled.
    if (daemon) daemon->waitJobSettled(sj);
    sj->ShareLock(label);
    job_bytes.hidePrivate(restricted && !mayReadPrivate(reader, sj->_job));
    held.clear();
    if (Job* job = sj->_job)
      for (int i = 0; i < job->steps.size(); ++i)
        if (Step* st = job->steps[i]) {
          stepaccess::lockStep(st, false);
          held.push_back(st);
        }
    s.routeFlag(word);
    job_bytes.routeFlag(word);
    job_bytes.clearOutput();
    Element* e = sj->_job;
    if (e) routeElement(job_bytes, e);  // a routing failure is the requester's to see
    for (auto it = held.rbegin(); it != held.rend(); ++it) stepaccess::unlockStep(*it);
    sj->UnLock(label);
    sj->rel_jobRef(label);
    // The job's bytes go to the peer a batch at a time: what is kept for a
    // peer that reads slowly is one batch, whatever the size of the job.
    std::string_view bytes = job_bytes.written();
    for (size_t at = 0; at < bytes.size() && !s.failed(); at += kAnswerBatch) {
      s.putEncoded(bytes.data() + at, std::min(kAnswerBatch, bytes.size() - at));
      if (s.pendingOutput() >= kAnswerBatch) s.flush();  // a failure fails the writes after it
    }
  }
  if (s.pendingOutput() > 0) s.flush();
  s.keepOutput(false);
  list.clear();
}

// The authenticated requester of a query: its transaction's sender, or the
// connection being served.
const PeerIdentity* requester(QueryInboundTransaction* t) {
  return t ? &t->identity() : fwork::currentIdentity();
}

int takeRef(ScheddJob* sj, const char* label) {
  int n = sj->get_ref(label);
  if (sj->_job && sj->_job->job_id.len > 0)
    dprintfx(D_REFCOUNT, "%s: Job %s, jobRef count incremented to %d.\n", label,
             sj->_job->job_id.c_str(), n);
  return n;
}

// The job id of a step id: everything before its last ".".
string jobIdOfStep(const string& step_id) {
  std::string s = step_id.c_str();
  size_t dot = s.rfind('.');
  return string(dot == std::string::npos ? s.c_str() : s.substr(0, dot).c_str());
}

bool userNameOf(unsigned uid, std::string& name) {
  struct passwd pw;
  char* buf = nullptr;
  int rc = getpwuid_vn(static_cast<uid_t>(uid), &pw, &buf, 0);
  if (rc == 0) name = pw.pw_name;
  std::free(buf);
  return rc == 0;
}

}  // namespace

// --- the ending integer ---

int VxDaemon::sendEndingInteger(VnStream& stream) {
  stream.encode();
  Element* e = Element::allocate_int(9);
  int rc = Element::route_encode(stream, e);
  Element::discard(e);
  if (!rc) {
    dprintfx(D_ALWAYS, "sendEndingInteger: Error routing ending integer.\n");
    return 0;
  }
  rc = stream.endofrecord(1);
  if (!rc) dprintfx(D_ALWAYS, "sendEndingInteger: Error routing end of record.\n");
  return rc;
}

// --- the walks ---

void VxDaemon::queryAllCmd(VnStream& stream, QueryInboundTransaction* t) {
  static const char* label = "void VxDaemon::queryAllCmd(VnStream&, QueryInboundTransaction*)";
  std::vector<ScheddJob*> list;
  lockScheddTree(label);
  for (auto& [id, sj] : globalScheddJobTree) {
    takeRef(sj, label);
    list.push_back(sj);
  }
  unlockScheddTree(label);
  routeJobs(stream, list, kQueryWord, label, true, requester(t));
  sendEndingInteger(stream);
}

void VxDaemon::queryCmd(VnStream& stream, QueryInboundTransaction* t) {
  static const char* label = "void VxDaemon::queryCmd(VnStream&, QueryInboundTransaction*)";
  QueryParms* q = t ? t->qu_parms : nullptr;
  bool by_user = q && (q->query_flags & QueryParms::QUERY_USER);
  std::vector<ScheddJob*> list;
  lockScheddTree(label);
  for (auto& [id, sj] : globalScheddJobTree) {
    if (by_user) {
      Credential* c = sj->_job ? sj->_job->credential() : nullptr;
      if (!c) continue;
      bool match = false;
      for (int i = 0; i < q->user_list.size() && !match; ++i)
        match = q->user_list[i] == c->user_name;
      if (!match) continue;
    }
    takeRef(sj, label);
    list.push_back(sj);
  }
  unlockScheddTree(label);
  routeJobs(stream, list, kQueryWord, label, true, requester(t));
  sendEndingInteger(stream);
}

void VxDaemon::queryIdCmd(VnStream& stream, QueryInboundTransaction* t) {
  static const char* label = "void VxDaemon::queryIdCmd(VnStream&, QueryInboundTransaction*)";
  QueryParms* q = t->qu_parms;
  std::vector<string> job_ids;
  for (int i = 0; i < q->job_list.size(); ++i) job_ids.push_back(q->job_list[i]);
  std::vector<ScheddJob*> list;
  if (q->query_flags & QueryParms::QUERY_JOBID) {
    dprintfx(D_ALWAYS, "QUERY: Starting QUERY_JOBID.\n");
    lockScheddTree(label);
    for (const string& id : job_ids) {
      dprintfx(D_DAEMON, "QUERY: Looking for jobid %s.\n", id.c_str());
      if (ScheddJob* sj = doFindJob(id)) {
        dprintfx(D_DAEMON, "QUERY: Found job %s.\n", id.c_str());
        list.push_back(sj);
      }
    }
    unlockScheddTree(label);
    routeJobs(stream, list, kQueryWord, label, true, requester(t));
  }
  for (int i = 0; i < q->step_list.size(); ++i) t->stepid_list.push_back(q->step_list[i]);
  if (q->query_flags & QueryParms::QUERY_STEPID) {
    q->query_flags &= ~QueryParms::QUERY_JOBID;
    dprintfx(D_ALWAYS, "QUERY: Starting QUERY_STEPID.\n");
    std::vector<string> derived;
    for (const string& sid : t->stepid_list) {
      string jid = jobIdOfStep(sid);
      if (std::find(job_ids.begin(), job_ids.end(), jid) != job_ids.end()) continue;
      if (std::find(derived.begin(), derived.end(), jid) != derived.end()) continue;
      derived.push_back(jid);
    }
    lockScheddTree(label);
    for (const string& id : derived) {
      dprintfx(D_DAEMON, "QUERY: Looking for stepid %s.\n", id.c_str());
      if (ScheddJob* sj = doFindJob(id)) {
        dprintfx(D_DAEMON, "QUERY: Found job %s.\n", id.c_str());
        list.push_back(sj);
      }
    }
    unlockScheddTree(label);
    routeJobs(stream, list, kQueryWord, label, true, requester(t));
  }
  sendEndingInteger(stream);
}

int VxDaemon::sendAllJobs(VnStream& stream) {
  static const char* label = "int VxDaemon::sendAllJobs(VnStream&)";
  std::vector<ScheddJob*> list;
  lockScheddTree(label);
  for (auto& [id, sj] : globalScheddJobTree) {
    if (!sj->_job || sj->_job->scheduler_id != string(kBuiltInScheduler)) continue;
    // A job on its way to another cluster is not this cluster's to run.
    if (leavesCluster(sj->_job)) continue;
    takeRef(sj, label);
    list.push_back(sj);
  }
  unlockScheddTree(label);
  int n = static_cast<int>(list.size());
  routeJobs(stream, list, kAllJobsWord, label);
  // The central manager that asked for every job gets the fair-share data
  // too; with fair share off here, the data waits to be sent.
  FairShareHashtable* fs = globalScheddFairShareHashtable;
  if (FairShare::isOn) {
    if (fs) queueFairShareData(*this, fs, false);
  } else if (fs && !fs->wait_to_be_sent.exchange(true)) {
    dprintfx(D_FAIRSHARE, "FAIRSHARE: wait_to_be_sent is set to %s in %s\n", "true", fs->name.c_str());
  }
  return n;
}

void VxDaemon::print_Step(char* file) {
  static const char* label = "void VxDaemon::print_Step(char*)";
  if (!file || !dprintf_flag_is_set(D_DUMPS)) return;
  shareScheddTree(label);
  if (!globalScheddStepTree.empty()) {
    // A fixed name in a shared folder: never follow a link, never write a
    // file that is not a plain one, and keep it to the daemon.
    int fd = ::open(file, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      std::string text;
      for (auto& [id, ss] : globalScheddStepTree) {
        (void)ss;
        text += "Step " + std::string(id) + "\n";
      }
      ssize_t w = ::write(fd, text.data(), text.size());
      (void)w;
    }
    if (fd >= 0) ::close(fd);
  }
  unlockScheddTree(label);
}

// --- QueryJobs (31) ---

QueryInboundTransaction::~QueryInboundTransaction() { delete qu_parms; }

int QueryInboundTransaction::enableRoute(Element* e) {
  int flags = qu_parms ? qu_parms->query_flags : 0;
  if (flags & (QueryParms::QUERY_ALL | QueryParms::QUERY_JOBID | QueryParms::QUERY_USER)) return 1;
  if (flags & QueryParms::QUERY_STEPID) {
    if (!e || e->sub_type() != VN_StepType) return 1;
    Step* s = dynamic_cast<Step*>(e);
    if (!s) return 1;
    for (const string& id : stepid_list)
      if (id == s->id()) return 1;
    return 0;
  }
  dprintfx(D_ALWAYS, "QUERY_ENABLE_ROUTE: Unknown query command type.\n");
  return 1;
}

void QueryInboundTransaction::do_command() {
  VxDaemon* d = VxDaemon::theVxDaemon;
  qu_parms = new QueryParms();
  dprintfx(D_TRACE, "@@@ Query\n");
  stream->routeFlag(VN_XactCommand, VN_XactSchedd, QueryJobsCmd);
  stream->decode();
  Element* e = qu_parms;
  status = Element::route_decode(*stream, e);
  if (!status) {
    dprintfx(D_ALWAYS, "QUERY: Cannot receive command parameters.\n");
    d->sendEndingInteger(*stream);
    dprintfx(D_DAEMON, "QUERY: Completed request from user %s.\n", qu_parms->user_name.c_str());
    return;
  }
  stream->skiprecord();
  // Who asks is the user the connection proved; the request must say the same.
  std::string db_name;
  if (qu_parms->uid < 0 || !userNameOf(static_cast<unsigned>(qu_parms->uid), db_name)) {
    dprintfx(D_ALWAYS, "QUERY: Invalid userid %d specified for vnrq.\n", qu_parms->uid);
    d->sendEndingInteger(*stream);
    return;
  }
  const PeerIdentity& id = identity();
  if (db_name != qu_parms->user_name.c_str() || !id.authenticated || id.user != db_name) {
    const char* sent = qu_parms->user_name.c_str();
    dprintfx(D_ALWAYS, "QUERY: Sender %s doesn't match userid %s for id %d.\n",
             id.authenticated && id.user != db_name ? id.user.c_str() : sent, db_name.c_str(),
             qu_parms->uid);
    d->sendEndingInteger(*stream);
    return;
  }
  int flags = qu_parms->query_flags;
  if (flags & QueryParms::QUERY_ALL) {
    dprintfx(D_DAEMON, "QUERY: Starting QUERY_ALL from user %d (%s).\n", qu_parms->uid,
             qu_parms->user_name.c_str());
    d->queryAllCmd(*stream, this);
  } else if (flags & (QueryParms::QUERY_JOBID | QueryParms::QUERY_STEPID)) {
    dprintfx(D_DAEMON, "QUERY: Starting QUERY_ID from user %d (%s).\n", qu_parms->uid,
             qu_parms->user_name.c_str());
    d->queryIdCmd(*stream, this);
  } else if (flags & QueryParms::QUERY_USER) {
    dprintfx(D_DAEMON, "QUERY: Starting QUERY from user %d (%s).\n", qu_parms->uid,
             qu_parms->user_name.c_str());
    d->queryCmd(*stream, this);
  } else {
    dprintfx(D_ALWAYS, "QUERY: Unknown query command type.\n");
    d->sendEndingInteger(*stream);
  }
  dprintfx(D_DAEMON, "QUERY: Completed request from user %s.\n", qu_parms->user_name.c_str());
}

int QueryInboundTransaction::validateFailure() {
  dprintfx(D_FULLDEBUG, "QUERY: Validation check failed, returning ack. \n");
  status = send_ack(1);
  if (!status) dprintfx(D_ALWAYS, "QUERY: Unable to send ack. \n");
  return status;
}

// --- SendAllJobs (25) and RemoteSendAllJobs (181) ---

void SendAllJobsInboundTransaction::log_trans_start() {
  if (stream && stream->routeCommand() == SendAllJobsCmd && VxDaemon::theVxDaemon) {
    // The queue threads that deliver to the central manager need the
    // control lock, and a reconfiguration waiting for the configuration
    // lock would hold up every other request: wait for the queues holding
    // neither.
    fwork::ControlReleased lent;
    fwork::ConfigurationHoldLetGo config;
    VxDaemon::theVxDaemon->drainNegotiator();
  }
  ScheddSendAllJobsInbound::log_trans_start();
}

int SendAllJobsInboundTransaction::enableRoute(Element* e) {
  if (!remote || !e || e->sub_type() != VN_MachineType) return 1;
  auto* m = dynamic_cast<Machine*>(e);
  if (!m) return 1;
  for (const string& name : _target)
    if (Machine::nameCompare(name, m->name) == 0) return 1;
  return 0;
}

void SendAllJobsInboundTransaction::do_command() {
  static const char* fn = "virtual void SendAllJobsInboundTransaction::do_command()";
  VxDaemon* d = VxDaemon::theVxDaemon;
  int command = stream->routeCommand();
  dprintfx(D_TRACE, "@@@ SEND_ALL_JOBS from CM\n");
  int count = 0;
  if (command == RemoteSendAllJobsCmd) {
    remote = true;
    stream->decode();
    string cluster_name;
    if (!stream->route(cluster_name, scaleacross::kMaxName)) {
      dprintfx(D_ALWAYS, "%s: Failed to receive cluster name.\n", fn);
      status = 0;
      return;
    }
    // A central manager is given its own cluster's jobs only.
    const string asking = cluster::managingCluster(this);
    if (asking.empty() || !(asking == cluster_name))
      dprintfx(D_ALWAYS, "%s: The central manager of cluster %s asked for the jobs of cluster %s; none sent.\n", fn,
               escapeForLog(asking.c_str()).c_str(), escapeForLog(cluster_name.c_str()).c_str());
    else
      count = d->remoteSendAllJobs(*stream, cluster_name);
  } else {
    count = d->sendAllJobs(*stream);
  }
  stream->encode();
  int type = VN_IntegerType;
  status = stream->route(type) && stream->route(count) && stream->endofrecord(1);
  if (status)
    dprintfx(D_DAEMON, "%s: %s completed, sent %d jobs.\n", fn, transaction_name(command), count);
  else
    dprintfx(D_ALWAYS, "%s: Error encountered routing job list to %s, for transaction %s.\n", fn,
             cluster::peerName(this).c_str(), transaction_name(command));
}

// --- GetHistory (49) ---

void GetHistoryInboundTransaction::do_command() {
  VxDaemon* d = VxDaemon::theVxDaemon;
  dprintfx(D_TRACE, "@@@ GET_HISTORY\n");
  int ready = 0;
  // The history files hold every user's accounting: administrators only.
  if (!cluster::isLocalMasterOrAdmin(identity())) {
    dprintfx(D_ALWAYS, "GET_HISTORY: Username failed to match admin names.\n");
    ready = -3;
  }
  int want_reservations = 0;
  stream->decode();
  if (stream->peerVersion() > 89 && !stream->route(want_reservations)) want_reservations = 0;
  HistoryFile* file = nullptr;
  if (ready != -3) {
    if (want_reservations) {
      dprintfx(D_DAEMON | D_RESERVATION, "GET_HISTORY(RES): get reservation history file.\n");
      file = d->reservationHistory;
    } else {
      dprintfx(D_DAEMON, "GET_HISTORY: get job history file.\n");
      file = d->jobHistory;
    }
    ready = file ? file->init() : -2;
  }
  int truncate = 0;
  if (ready != 1) {
    stream->encode();
    status = stream->route(ready) && stream->endofrecord(1);
    if (ready == -2) dprintfx(D_ALWAYS, "GET_HISTORY:  No history file available. \n");
    if (ready == -1)
      dprintfx(D_ALWAYS, "GET_HISTORY: History file has a length of 0, file not sent.\n");
  } else {
    stream->skiprecord();
    stream->encode();
    NetFile f(file->path().c_str(), file->fd(), *stream);
    status = stream->route(ready) && f.send() > 0 && stream->endofrecord(1);
    if (!status) {
      dprintfx(D_ALWAYS, "GET_HISTORY: Error sending history file. errno = %d\n", errno);
    } else {
      dprintfx(D_DAEMON, "GET_HISTORY: Sent %s bytes.\n", std::to_string(f.bytesMoved()).c_str());
      stream->decode();
      int ack = 0;
      if (stream->route(ack)) truncate = ack;
    }
  }
  if (file) file->complete(truncate);
}

int GetHistoryInboundTransaction::validateFailure() {
  int v = -2;
  dprintfx(D_FULLDEBUG, "GET_HISTORY: Validation check failed, returning %d size.\n", v);
  stream->encode();
  status = stream->route(v) && stream->endofrecord(1);
  if (!status) dprintfx(D_ALWAYS, "GET_HISTORY: Cannot send file size.\n");
  return status;
}

}  // namespace schedd
