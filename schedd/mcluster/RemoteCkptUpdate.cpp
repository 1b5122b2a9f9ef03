// RemoteCkptUpdate: see RemoteCkptUpdate.h.
#include "schedd/mcluster/RemoteCkptUpdate.h"

#include <cerrno>
#include <mutex>
#include <vector>

#include "lib/model/Element.h"
#include "lib/fwork/UpdateOutboundTransaction.h"
#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/model/CkptParms.h"
#include "lib/model/CkptUpdateData.h"
#include "lib/model/RemoteCmdParms.h"
#include "lib/model/VnMachine.h"
#include "lib/net/VN_RouteDaemon.h"
#include "lib/net/VnStream.h"
#include "lib/process/SenderRules.h"
#include "lib/process/SubmitReturn.h"
#include "lib/process/VnNetProcess.h"
#include "lib/thread/ControlReleased.h"
#include "lib/trans/AllCommands.h"
#include "lib/trans/MachineQueue.h"
#include "schedd/mcluster/RemoteCommandHub.h"

namespace schedd {

namespace {

// In milliseconds. Both ends of the 146 exchange set it on their stream, and outboundWaitMs adds
// it on top of the hub's wait.
constexpr int kStreamTimeoutMs = 30000;
// The most one update may take on the wire.
constexpr long kMaxUpdateSize = 64L * 1024;
// A checkpoint that waits for its end is waited for this long at the hub.
constexpr int kCkptOutcomeWaitMs = 480000;

// For values that go into log lines and reply texts. The length is passed along, so a zero byte
// inside the value does not cut it short before it is escaped.
std::string text(const string& s) { return escapeForLog(std::string(s.c_str(), s.length())); }

// The cast gives null for any order that is not a checkpoint, so those count as not waiting, as
// does a checkpoint with another wait option.
bool waitsForEnd(const CmdParms& p) {
  auto* c = dynamic_cast<const CkptParms*>(&p);
  return c && c->wait_option == CkptParms::WAIT;
}

// ---- the job's daemon: the relay fields of the orders that wait

struct KeptRelay {
  std::string step_id;
  // The table owns one reference, taken in copyOf under the label "remoteckpt". Whoever takes the
  // entry out must release it under the same label.
  RemoteCmdParms* rp;
  // Only compared as an address to tell orders apart, never dereferenced, so the order itself need
  // not outlive the entry.
  const void* order;
};

// Guards `kept` alone. It is held just for the table work, so logging and sending happen after it
// is released.
std::mutex kept_mutex;
std::vector<KeptRelay> kept;

// Returns a heap copy with one reference for the caller. The reply channel is cleared because it
// means something only at the hub, which puts its own back from the waiting table before it
// replies.
RemoteCmdParms* copyOf(const RemoteCmdParms& rp) {
  auto* r = new RemoteCmdParms(rp);
  r->reply_channel.clear();
  r->get_ref("remoteckpt");
  return r;
}

// The fields kept for `step_id` (or for `order`, when given), taken out of
// the table (one reference for the caller); null when none are.
RemoteCmdParms* takeKept(const std::string& step_id, const void* order) {
  std::lock_guard<std::mutex> g(kept_mutex);
  for (auto it = kept.begin(); it != kept.end(); ++it) {
    // A given order decides alone and the step id is then ignored. Without one, the first entry
    // for the step matches, which is the oldest, since entries are appended at the end.
    if (order ? it->order != order : it->step_id != step_id) continue;
    RemoteCmdParms* r = it->rp;
    kept.erase(it);
    return r;
  }
  return nullptr;
}

// 146 from the job's daemon to the hub: the update and its relay fields;
// the hub answers one integer.
class RemoteCkptUpdateOutboundTransaction : public UpdateOutboundTransaction<CkptUpdateData> {
 public:
  explicit RemoteCkptUpdateOutboundTransaction(CkptUpdateData* u)
      : UpdateOutboundTransaction(RemoteCkptUpdateCmd, u, VN_XactSchedd, VN_XactSchedd, 3,
                                  "RemoteCkptUpdateOutboundTransaction") {}

  void do_command() override {
    // Stays 0 unless an answer is read, so a missing stream or update, a failed send and a lost
    // answer all count as failure.
    status = 0;
    if (!stream || !update) return;
    stream->setTimeout(kStreamTimeoutMs);
    int ack = 0;
    if (sendUpdate()) {
      stream->decode();
      // Success means that an integer arrived. Its value is only logged, and the hub sends it
      // before it looks for the waiting request, so it says nothing about whether the result was
      // passed on.
      status = stream->routeInt(ack) ? 1 : 0;
      (void)stream->skiprecord();
    }
    if (!status) {
      dprintfx(D_ALWAYS, "(VODEVA)RemoteCkptUpdateOutbound: %s Could not send the checkpoint update to %s, errno=%d.\n",
               text(update->step_id).c_str(), getQueueMachineName().c_str(), errno);
      return;
    }
    dprintfx(D_MCLUSTER, "(VODEVA)RemoteCkptUpdateOutbound: %s Received ack = %d.\n", text(update->step_id).c_str(),
             ack);
  }
  int reInit(int) override { return retryOrGiveUp("(VODEVA)RemoteCkptUpdateOutbound", "Checkpoint"); }

 protected:
  // Protected, so outside code can neither delete the transaction nor put it on the stack. It has
  // to live on the heap and be let go through its reference count.
  ~RemoteCkptUpdateOutboundTransaction() override = default;
};

// ---- the hub: the relayed requests that wait for their result

struct Waiting {
  std::string orig_cluster, orig_host, orig_user, step_id, job_host, channel;
  int socket_port;
  // Kept from the request itself, so that the replies go where it asked and not where the returned
  // update says.
  std::string local_outbound;
};

std::mutex waiting_mutex;
std::vector<Waiting> waiting;

// The request that `u` answers, taken out of the table when `host` is the
// one its order went to; why not in `why`.
bool takeWaiting(const CkptUpdateData& u, InboundTransAction& t, Waiting& out, std::string& why) {
  const RemoteCmdParms& rp = *u.remote_cmd_parms;
  std::lock_guard<std::mutex> g(waiting_mutex);
  for (auto it = waiting.begin(); it != waiting.end(); ++it) {
    // All five fields must agree. The step id alone is not enough, since several requests may wait
    // for the same step, and the socket port tells apart two commands of one user on one host.
    if (it->step_id != u.step_id.c_str() || it->orig_cluster != rp.orig_cluster_name.c_str() ||
        it->orig_host != rp.orig_host_name.c_str() || it->orig_user != rp.orig_user_name.c_str() ||
        it->socket_port != rp.socket_port)
      continue;
    // The sender must be the daemon on the host recorded by awaitResult. On a mismatch the entry
    // stays in the table, so a stray update cannot use up the request and the right daemon can
    // still answer it.
    if (!sender::isDaemonUserOnHost(t.identity(), t.machine, it->job_host)) {
      why = "it does not come from the job-queue daemon on " + escapeForLog(it->job_host);
      return false;
    }
    out = *it;
    waiting.erase(it);
    return true;
  }
  why = "no request waits for it";
  return false;
}

// Sends the outcome in `result` with the relay fields `rp` (whose reference
// it takes) to the hub they name.
void sendResult(const std::string& step_id, const CkptUpdateData& result, RemoteCmdParms* rp) {
  static const char* const fn = "remoteckpt::sendResult";
  // The outcome is copied field by field into a new update, so `result` stays the caller's and is
  // not changed. A field added to CkptUpdateData reaches the hub only if it is copied here too.
  auto* u = new CkptUpdateData();
  u->get_ref(fn);
  u->step_id = step_id.c_str();
  u->event = result.event;
  u->start_time = result.start_time;
  u->event_time = result.event_time;
  u->ckpt_rc = result.ckpt_rc;
  u->primary_error = result.primary_error;
  u->secondary_error = result.secondary_error;
  u->extended_error = result.extended_error;
  u->error_text = result.error_text;
  u->will_terminate = result.will_terminate;
  u->wall_clock_used = result.wall_clock_used;
  u->setRemoteCmdParms(rp);
  // Gives up the caller's reference. `rp` is still read on the next line, so the update must hold
  // its own reference by now; keep this after setRemoteCmdParms.
  rp->rel_ref("remoteckpt");
  const std::string host = std::string(rp->remote_inbound_schedd.c_str());
  VnMachine* m = dynamic_cast<VnMachine*>(Machine::get_machine(host.c_str()));
  // An unknown host and a machine object of another type both give a null queue here, and the
  // result is then logged and dropped.
  MachineQueue* q = m ? m->schedd_queue() : nullptr;
  if (!q) {
    dprintfx(D_ALWAYS, "%s Unable to send CkptUpdate transaction to host %s, machine object not found.\n",
             escapeForLog(step_id).c_str(), escapeForLog(host).c_str());
  } else {
    auto* t = new RemoteCkptUpdateOutboundTransaction(u);
    // This reference keeps the transaction valid across enqueue, whether or not the queue accepts
    // it. The release below leaves it to the queue.
    t->get_ref(fn);
    if (!q->enqueue(t))
      dprintfx(D_ALWAYS, "(VODEVA)%s The checkpoint update for host %s cannot be queued.\n",
               escapeForLog(step_id).c_str(), escapeForLog(host).c_str());
    t->rel_ref(fn);
  }
  u->rel_ref(fn);
}

}  // namespace

namespace remoteckpt {

// A checkpoint that waits for its end gets 480000 ms, eight minutes, in place of `usual_ms`;
// everything else keeps its usual wait.
int hubWaitMs(const CmdParms& p, int usual_ms) { return waitsForEnd(p) ? kCkptOutcomeWaitMs : usual_ms; }

// For a waiting checkpoint this is 480000 + 30000 = 510000 ms. It is longer than the hub's own
// wait, so the hub's late text can still arrive before the issuing side stops listening.
int outboundWaitMs(const CmdParms& p, int usual_ms) {
  return waitsForEnd(p) ? kCkptOutcomeWaitMs + kStreamTimeoutMs : usual_ms;
}

std::string lateText(const CmdParms& p) {
  const RemoteCmdParms* rp = p.remote_cmd_parms;
  // Without relay fields the cluster name is left empty in the text.
  const std::string cluster = rp ? text(rp->remote_cluster) : std::string();
  if (auto* c = dynamic_cast<const CkptParms*>(&p))
    return "RemoteCmd: The checkpoint of job step " + text(c->step_id) + " has not ended in cluster " + cluster +
           " in time; its result is not awaited any longer.\n";
  if (p.sub_type() == VN_QueryParmsType)
    return "RemoteCmd: The remote query got no answer in cluster " + cluster + " in time.\n";
  return "RemoteCmd: 6317-849 The Schedd failed to send the remote command to the central manager in cluster " +
         cluster + ".\n";
}

bool keepRelay(const std::string& step_id, const RemoteCmdParms& rp, const void* order) {
  {
    std::lock_guard<std::mutex> g(kept_mutex);
    // With 1023 entries one more fits; with 1024 the order is turned away. The copy is made only
    // once there is room, so a refusal leaves no reference behind.
    if (static_cast<int>(kept.size()) < kMaxWaiting) {
      kept.push_back({step_id, copyOf(rp), order});
      return true;
    }
  }
  dprintfx(D_ALWAYS, "(VODEVA)%s The result of the checkpoint cannot be kept for cluster %s: %d are waiting.\n",
           escapeForLog(step_id).c_str(), text(rp.orig_cluster_name).c_str(), kMaxWaiting);
  return false;
}

// True means that relay fields were kept for the step, not that the hub got the result: sendResult
// reports its own failures only in the log. The entry is gone either way, so a second call for the
// same order finds nothing.
bool returnResult(const std::string& step_id, const CkptUpdateData& result) {
  RemoteCmdParms* rp = takeKept(step_id, nullptr);
  if (!rp) return false;
  sendResult(step_id, result, rp);
  return true;
}

void returnStartError(const std::string& step_id, const CkptUpdateData& result, const RemoteCmdParms& rp,
                      const void* order) {
  // Drops the entry that keepRelay may have made for this order, so that a later result for the
  // step is not sent for an order that never started.
  if (RemoteCmdParms* was = takeKept(step_id, order)) was->rel_ref("remoteckpt");
  // sendResult uses up a reference, and `rp` belongs to the caller, so it gets a copy of its own.
  sendResult(step_id, result, copyOf(rp));
}

// The order must carry relay fields, as they are used without a check. The entry leaves the table
// through takeWaiting when the result comes, or through forget.
bool awaitResult(const CkptParms& p, const std::string& job_host) {
  const RemoteCmdParms& rp = *p.remote_cmd_parms;
  {
    std::lock_guard<std::mutex> g(waiting_mutex);
    if (static_cast<int>(waiting.size()) < kMaxWaiting) {
      // The values follow the field order of Waiting. Most are strings, so two swapped by mistake
      // would still compile, and takeWaiting would then find no match.
      waiting.push_back({rp.orig_cluster_name.c_str(), rp.orig_host_name.c_str(), rp.orig_user_name.c_str(),
                         p.step_id.c_str(), job_host, rp.reply_channel, rp.socket_port,
                         rp.local_outbound_schedd.c_str()});
      return true;
    }
  }
  dprintfx(D_ALWAYS, "(VODEVA)%s The result of the remote checkpoint cannot be awaited: %d requests wait.\n",
           text(p.step_id).c_str(), kMaxWaiting);
  return false;
}

void forget(const std::string& channel) {
  // An empty channel names no request. Without this check it would remove the first entry that was
  // stored without one.
  if (channel.empty()) return;
  std::lock_guard<std::mutex> g(waiting_mutex);
  for (auto it = waiting.begin(); it != waiting.end(); ++it) {
    if (it->channel != channel) continue;
    waiting.erase(it);
    return;
  }
}

}  // namespace remoteckpt

// ---- 146 at the hub

void ScheddRemoteCkptUpdateInboundTransaction::do_command() {
  static const char* const fn = "ScheddRemoteCkptUpdateInbound::do_command";
  status = 1;
  if (!stream) return;
  auto* u = new CkptUpdateData();
  u->get_ref(fn);
  dprintfx(D_MCLUSTER, "(VODEVA) %s:Receiving CkptUpdate data.\n", fn);
  dprintfx(D_FULLDEBUG, "@@@ RemoteCkptUpdate\n");
  bool ok = false;
  {
    fwork::ControlReleased lent;
    stream->setTimeout(kStreamTimeoutMs);
    stream->decode();
    // Bounds what a peer can make the decoder read to 64 KB. The limit is lifted again with -1
    // after the decode, whether it worked or not.
    stream->limitInput(kMaxUpdateSize);
    Element* e = u;
    // The decoder takes the pointer by reference and may change it, so the result counts only if
    // it still points to the update made here.
    ok = Element::route_decode(*stream, e) && e == u;
    stream->limitInput(-1);
  }
  if (!ok) {
    dprintfx(D_ALWAYS, "(VODEVA) %s: Could not receive checkpoint update data, errno=%d.\n", fn, errno);
    u->rel_ref(fn);
    return;
  }
  dprintfx(D_MCLUSTER, "(VODEVA) %s: %s Received CkptUpdate, event = %s.\n", fn, text(u->step_id).c_str(),
           u->eventName());
  {
    fwork::ControlReleased lent;
    stream->encode();
    // If the acknowledgement fails, the method stops before the waiting table is touched, so the
    // request is still there when the sender tries again.
    if (send_ack(1) <= 0) {
      dprintfx(D_ALWAYS, "(VODEVA) %s: Could not send ack after receiving checkpoint update data, errno=%d.\n", fn,
               errno);
      u->rel_ref(fn);
      return;
    }
    dprintfx(D_MCLUSTER, "(VODEVA) %s: Call skiprecord.\n", fn);
    stream->decode();
    (void)stream->skiprecord();
  }

  Waiting w;
  std::string why = u->remote_cmd_parms ? std::string() : "it carries no relay fields";
  if (why.empty()) (void)takeWaiting(*u, *this, w, why);
  if (!why.empty()) {
    const PeerIdentity& id = identity();
    dprintfx(D_ALWAYS, "(VODEVA) %s: The checkpoint update for step %s from %s on %s is refused: %s.\n", fn,
             text(u->step_id).c_str(), escapeForLog(id.user).c_str(), escapeForLog(id.host).c_str(), why.c_str());
    u->rel_ref(fn);
    return;
  }

  // The waiting request's own relay fields, where its replies go.
  RemoteCmdParms rp(*u->remote_cmd_parms);
  // The job's daemon sent the fields back with an empty channel. The channel and outbound daemon
  // come from the matched entry, not from the peer.
  rp.reply_channel = w.channel;
  rp.local_outbound_schedd = w.local_outbound.c_str();
  dprintfx(D_MCLUSTER,
           "(VODEVA) ScheddRemoteCkptUpdateInboundTransaction::sendCkptUpdateData: Send CkptUpdate back to waiting "
           "command.\n");
  dprintfx(D_MCLUSTER,
           "(VODEVA) ScheddRemoteCkptUpdateInboundTransaction::sendCkptUpdateData: Call sendReturnData to send return "
           "data to the local outbound Schedd. OrigClusterName = %s, LocalOutboundSchedd = %s\n",
           text(rp.orig_cluster_name).c_str(), escapeForLog(w.local_outbound).c_str());
  // A note that goes ahead of the result; the result itself follows in the second call below, over
  // the same channel.
  remotecmd::sendCmdReturnData(rp, remotecmd::CMD_FROM_REMOTE_SCHEDD, RemoteCmd, 0,
                               "The remote Schedd " + escapeForLog(w.local_outbound) +
                                   " is returning a CkptUpdate to the local outbound Schedd.\n",
                               false);
  // The checkpoint's own outcome travels in the text; the reply's code is 0.
  std::string result = "The checkpoint of job step " + text(u->step_id);
  if (u->event == CkptUpdateData::CKPT_START_FAIL)
    result += " did not start.";
  else
    result += " ended, return code " + std::to_string(u->ckpt_rc) + ".";
  std::string more = u->error_text.c_str();
  // Line breaks become blanks and trailing blanks go, so the reply stays one line with a single
  // break at its end. An error text "disk full\n" is added as " disk full", and one made only of
  // line breaks adds nothing.
  for (char& c : more)
    if (c == '\n') c = ' ';
  while (!more.empty() && more.back() == ' ') more.pop_back();
  if (!more.empty()) result += " " + more;
  remotecmd::sendCmdReturnData(rp, remotecmd::CMD_FROM_REMOTE_SCHEDD, RemoteCmd, 0, result + "\n");
  u->rel_ref(fn);
}

}  // namespace schedd
