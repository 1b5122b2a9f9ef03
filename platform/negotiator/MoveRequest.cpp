// MoveRequest: see MoveRequest.h.
#include "platform/negotiator/MoveRequest.h"

#include <string>
#include <vector>

#include "lib/config/VnConfig.h"
#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/model/MoveJobParms.h"
#include "lib/model/Step.h"
#include "lib/model/VnCluster.h"
#include "lib/model/VnMCluster.h"
#include "lib/net/VnStream.h"
#include "lib/thread/ControlLock.h"
#include "lib/trans/AllCommands.h"
#include "lib/trans/OutboundTransAction.h"
#include "platform/negotiator/Negotiator.h"
#include "platform/negotiator/UserJobControl.h"

namespace {

// Thirty seconds, set both on the requester's connection and on the one that carries the order to
// the daemon.
constexpr int kStreamTimeoutMs = 30000;
// 65536 bytes, the most that is read for one request's parameters.
constexpr long kMaxParmsBytes = 64 * 1024;

// Passes the length along, so a zero byte inside the text is escaped with the rest instead of
// cutting it short.
std::string text(const string& s) { return escapeForLog(std::string(s.c_str(), s.length())); }

// This cluster's name in its multicluster, "" outside one.
std::string localCluster() {
  VnCluster* c = VnConfig::this_cluster;
  VnMCluster* mc = c && c->multicluster ? c->getMCluster() : nullptr;
  // The name is copied before the reference is given back, as it belongs to the multicluster
  // object.
  if (!mc) return "";
  std::string name = mc->_name.c_str();
  mc->rel_ref("MoveRequest::localCluster");
  return name;
}

// Takes the move hold off the steps of `job` here (the order did not go).
void unhold(const std::string& job) {
  // Clears the same flag that MoveRequestInbound::do_command sets. Matching runs once, after the
  // last step is released, so that all of them can be considered together.
  Negotiator* n = Negotiator::the();
  for (const Matcher::Known& k : n->matcher.lookup(job)) {
    Matcher::Known now;
    n->matcher.setHeld(k.step_id, false, now, Step::FLAG_MOVE_JOB_HOLD);
  }
  n->dispatch();
}

// The move order (143) to the job's daemon: the parameters, then one int.
class MoveJobOutboundTransaction : public OutboundTransAction {
 public:
  explicit MoveJobOutboundTransaction(MoveJobParms* p) : OutboundTransAction(MoveJobCmd, SockStream), parms_(p) {
    origin = VN_XactCM;
    destination = VN_XactSchedd;
    retry_max = 3;
    // The order is sent later from a queue, after the request's handler has given back its own
    // reference; this one keeps the parameters until then.
    parms_->get_ref("MoveJobOutboundTransaction");
  }
  void set_thread_control() override { fwork::loseControl(); }
  void do_command() override {
    // Stays 0 on every early way out; only an acknowledged order sets it to 1.
    status = 0;
    stream->setTimeout(kStreamTimeoutMs);
    stream->encode();
    Element* e = parms_;
    int ack = 0;
    if (!Element::route_encode(*stream, e) || !stream->endofrecord(1) || !receive_ack(ack)) {
      dprintfx(D_ALWAYS, "NEGOTIATOR: Cannot send the move of job %s to %s.\n", text(parms_->job_id).c_str(),
               escapeForLog(getQueueMachineName()).c_str());
      return;
    }
    dprintfx(D_ALWAYS, "NEGOTIATOR: The move of job %s to cluster %s went to %s.\n", text(parms_->job_id).c_str(),
             text(parms_->cluster_name).c_str(), escapeForLog(getQueueMachineName()).c_str());
    status = 1;
  }
  // While retries are left the hold stays on. Once retry_count passes retry_max the job remains in
  // this cluster, so its steps must become matchable again.
  int reInit(int) override {
    if (++retry_count <= retry_max) return RETRY;
    dprintfx(D_ALWAYS, "NEGOTIATOR: The move of job %s could not be sent to %s; its hold is taken off.\n",
             text(parms_->job_id).c_str(), escapeForLog(getQueueMachineName()).c_str());
    unhold(parms_->job_id.c_str());
    return DEQUEUE;
  }

 protected:
  ~MoveJobOutboundTransaction() override { parms_->rel_ref("MoveJobOutboundTransaction"); }

 private:
  MoveJobParms* parms_;
};

// Writes the count, then the result: a job that is not known here is answered with 1, 1 and a
// refused requester with 1, 2.
int answer(VnStream& s, int result) {
  s.encode();
  int count = 1, r = result;
  return s.routeInt(count) && s.routeInt(r) && s.endofrecord(1);
}

}  // namespace

void MoveRequestInbound::do_command() {
  static const char* const fn = "MoveRequestInbound";
  const PeerIdentity& who = identity();
  stream->setTimeout(kStreamTimeoutMs);
  stream->decode();
  stream->limitInput(kMaxParmsBytes);
  Element* e = nullptr;
  const bool read = Element::route_decode(*stream, e) && e && stream->skiprecord();
  // Lifted before the checks, so that the failing paths leave no limit on the stream either.
  stream->limitInput(-1);
  // Null when the read failed or when the element is of another type; both end in the branch
  // below, without an answer.
  auto* p = read ? dynamic_cast<MoveJobParms*>(e) : nullptr;
  if (!p || p->job_id.length() == 0 || p->cluster_name.length() == 0) {
    dprintfx(D_ALWAYS, "NEGOTIATOR: Cannot receive the move parameters from %s.\n", escapeForLog(who.host).c_str());
    Element::discard(e);
    status = 0;
    return;
  }
  p->get_ref(fn);
  const std::string job = p->job_id.c_str();
  Negotiator* n = Negotiator::the();
  // The owner and the daemon's host are taken from the first entry and stand for the whole job.
  const std::vector<Matcher::Known> steps = n->matcher.lookup(job);
  int result = 0;
  // Emptiness is tested first because front() on an empty vector is undefined.
  if (steps.empty()) result = 1;
  else if (!userjobs::mayControl(who, steps.front().owner)) result = 2;
  dprintfx(D_ALWAYS, "NEGOTIATOR: Move of job %s to cluster %s by %s on %s: %s.\n", escapeForLog(job).c_str(),
           text(p->cluster_name).c_str(), escapeForLog(who.user).c_str(), escapeForLog(who.host).c_str(),
           result == 0 ? "ordered" : result == 1 ? "not known here" : "not the owner nor an administrator");
  if (result == 0) {
    // Held here until the job's daemon tells how the move went.
    for (const Matcher::Known& k : steps) {
      Matcher::Known now;
      // The hold must come before the order is queued. Set afterwards, it could follow the unhold
      // of an order that had already failed, and the steps would stay held; they could also be
      // matched in between.
      n->matcher.setHeld(k.step_id, true, now, Step::FLAG_MOVE_JOB_HOLD);
    }
    // Built anew from the connection's identity and this cluster's configuration, so the daemon
    // does not get the host and user that the request claims.
    auto* rp = new RemoteCmdParms();
    rp->orig_cluster_name = localCluster().c_str();
    rp->remote_cluster = p->cluster_name;
    rp->orig_host_name = who.host.c_str();
    rp->orig_user_name = who.user.c_str();
    // The port the command waits on for the outcome, on the host it
    // proved; nothing else it sent is kept.
    const RemoteCmdParms* sent = p->remote_cmd_parms;
    // Ports 1 to 65535 are kept; 0, 70000 or no relay fields at all give -1. It is read while p
    // still carries the fields that were sent, before setRemoteCmdParms puts rp in their place.
    rp->socket_port = sent && sent->socket_port > 0 && sent->socket_port <= 65535 ? sent->socket_port : -1;
    p->setRemoteCmdParms(rp);
    p->cmd_type = CmdParms::CMD_FROM_CM;
    // The name and uid in the request are overwritten with those of the connection, the same
    // identity that mayControl judged.
    p->user_name = who.user.c_str();
    p->uid = static_cast<int>(who.uid);
    auto* t = new MoveJobOutboundTransaction(p);
    if (!n->queueToSchedd(steps.front().schedd_host, t)) {
      dprintfx(D_ALWAYS, "NEGOTIATOR: Cannot queue the move of job %s to %s.\n", escapeForLog(job).c_str(),
               escapeForLog(steps.front().schedd_host).c_str());
      // Destroys the unqueued order, which gives back its reference to p; the handler's own
      // reference keeps p valid until the end.
      t->get_ref(fn);
      t->rel_ref(fn);
      unhold(job);
    }
  }
  p->rel_ref(fn);
  status = answer(*stream, result);
}
