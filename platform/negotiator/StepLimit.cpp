// StepLimit: see StepLimit.h.
#include "platform/negotiator/StepLimit.h"

#include <string>
#include <vector>

#include "lib/config/VnConfig.h"
#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/model/VnCluster.h"
#include "lib/net/RouteDaemon.h"
#include "lib/net/VnStream.h"
#include "lib/thread/ControlLock.h"
#include "lib/trans/AllCommands.h"
#include "lib/trans/MachineQueueTable.h"
#include "lib/trans/PeerMachine.h"
#include "platform/negotiator/Negotiator.h"

namespace {

// Any value but 2 is named as the soft limit, so 3 needs no case of its own.
const char* limitName(int type) { return type == 2 ? "Hard Wall Clock" : "Soft Wall Clock"; }

// Whether this central manager started the step and it is under way.
bool underWay(const std::string& step_id) {
  // The id is compared again, so an entry that lookup gives for another id does not count.
  for (const Matcher::Known& k : Negotiator::the()->matcher.lookup(step_id))
    if (k.step_id == step_id && k.under_way) return true;
  return false;
}

}  // namespace

void StepLimitInbound::do_command() {
  const std::string host = fwork::machineName(machine);
  stream->decode();
  std::string step_id;
  int type = 0;
  // A record that cannot be read leaves here with status 0, before any lookup, answer or order.
  if (!stream->routeText(step_id, 1024) || !stream->routeInt(type)) {
    dprintfx(D_ALWAYS, "NEGOTIATOR: Cannot receive a step limit from %s.\n", escapeForLog(host).c_str());
    status = 0;
    return;
  }
  stream->skiprecord();
  // Only the wall-clock limits are reported this way.
  const int limit_type = type == 2 ? 2 : 3;
  const std::string id = escapeForLog(step_id);
  // Looked up once, so that the log line, the answer and the decision to send an order agree.
  const bool known = underWay(step_id);
  dprintfx(D_ALWAYS, "NEGOTIATOR: %s limit of step %s reported by %s%s.\n", limitName(limit_type), id.c_str(),
           escapeForLog(host).c_str(), known ? "" : ": the step is not under way here");
  status = send_ack(known ? 1 : 0);
  if (!known) return;
  // limit_type is 2 or 3 by now: a reported 0 or 7 goes out as 3. The order gets the raw step id,
  // as the escaped one is for the log.
  auto* t = new StepLimitOrderOutboundTransaction(step_id, limit_type);
  VnCluster* c = VnConfig::this_cluster;
  int port = c ? c->startd_stream_port : 0;
  if (!MachineQueueTable::queueTransaction(host, "startd", port, t, SockStream, 0)) {
    dprintfx(D_ALWAYS, "NEGOTIATOR: Cannot queue the step limit order for step %s to %s.\n", id.c_str(),
             escapeForLog(host).c_str());
    // The protected destructor rules out a plain delete; taking and dropping one reference frees
    // the order. It must not be used after this.
    t->get_ref("StepLimitInbound");
    t->rel_ref("StepLimitInbound");  // never queued: gone
  }
}

StepLimitOrderOutboundTransaction::StepLimitOrderOutboundTransaction(const std::string& step_id, int limit_type)
    : OutboundTransAction(StepLimitCmd, SockStream), step_id_(step_id), limit_type_(limit_type) {
  origin = VN_XactCM;
  destination = VN_XactStartd;
  retry_max = 3;
}

// The control lock is not held while the node daemon's answer is awaited; do_command works from
// the order's own copies and reads nothing of the matcher.
void StepLimitOrderOutboundTransaction::set_thread_control() { fwork::loseControl(); }

void StepLimitOrderOutboundTransaction::do_command() {
  const std::string peer = getQueueMachineName();
  const std::string id = escapeForLog(step_id_);
  stream->encode();
  // Copies are routed, so the members stay as they were for another attempt.
  string sid = step_id_.c_str();
  int type = limit_type_;
  if (!stream->route(sid) || !stream->route(type) || !stream->endofrecord(1)) {
    dprintfx(D_ALWAYS, "NEGOTIATOR: Cannot send the step limit order for step %s to %s.\n", id.c_str(), peer.c_str());
    status = 0;
    return;
  }
  int reply = 0;
  if (!receive_ack(reply)) {
    dprintfx(D_ALWAYS, "NEGOTIATOR: No answer to the step limit order for step %s from %s.\n", id.c_str(),
             peer.c_str());
    status = 0;
    return;
  }
  // Any answer completes the order, even 0; status 0 is kept for a failed send or receive.
  status = 1;
  dprintfx(D_ALWAYS, "NEGOTIATOR: %s limit order for step %s answered %d by %s.\n", limitName(limit_type_), id.c_str(),
           reply, peer.c_str());
}

int StepLimitOrderOutboundTransaction::reInit(int) {
  // Counted from 0, failures one to three give RETRY and the fourth gives up, logging 4 attempts.
  if (++retry_count <= retry_max) return RETRY;
  dprintfx(D_ALWAYS, "NEGOTIATOR: The step limit order for step %s given up after %d attempts.\n",
           escapeForLog(step_id_).c_str(), retry_count);
  return DEQUEUE;
}
