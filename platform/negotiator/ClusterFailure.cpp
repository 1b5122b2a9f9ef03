// ClusterFailure: 187 and 116 from an administrator to the job-queue
// daemons.
#include "platform/negotiator/ClusterFailure.h"

#include <vector>

#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/model/BoundedStrings.h"
#include "lib/net/VN_RouteDaemon.h"
#include "lib/net/VnStream.h"
#include "lib/thread/ControlLock.h"
#include "lib/trans/AllCommands.h"
#include "lib/trans/PeerMachine.h"
#include "platform/negotiator/Negotiator.h"

namespace {

// Takes an order about clusters from one connection and passes it on to each job-queue daemon in
// the negotiator's list of reported ones. ClusterOrderInbound reads the order within the bounds
// below, acknowledges it and queues one ClusterOrderOutboundTransaction per host, which writes the
// same fields again. The command selects the layout on both sides, so a change to one side must be
// made to the other. The acknowledgement says that the order was read, not that a daemon has acted
// on it.
constexpr int kStreamTimeoutMs = 30000;
// The bounds of the job-queue daemon's reading: texts of a list, bytes of
// one.
constexpr int kMaxListed = 65536;
constexpr int kMaxName = 1024;

std::string shown(const std::string& s) { return escapeForLog(s); }

}  // namespace

void ClusterOrderInbound::do_command() {
  const int command = stream->routeCommand();
  const std::string from = shown(fwork::machineName(machine));
  stream->setTimeout(kStreamTimeoutMs);
  stream->decode();
  string cluster;
  int conditional = 0;
  Vector<string> names(0, 5);
  // ClusterFailureCmd carries a cluster name and a list of steps. The other order carries a flag
  // of 0 or 1, and a list follows only after 1, so none may be read after 0.
  bool read = command == ClusterFailureCmd
                  ? stream->route(cluster, kMaxName) && readStringVector(*stream, names, kMaxListed, kMaxName)
                  : stream->route(conditional) && conditional >= 0 && conditional <= 1 &&
                        (conditional == 0 || readStringVector(*stream, names, kMaxListed, kMaxName));
  if (!read) {
    dprintfx(D_ALWAYS, "NEGOTIATOR: Cannot read the cluster order %d of %s.\n", command, from.c_str());
    status = 0;
    return;
  }
  stream->skiprecord();
  // Sent before the order is queued to the daemons, so the sender does not wait for them.
  status = send_ack(1);
  const std::string name(cluster.c_str(), cluster.length());
  const std::vector<std::string> hosts = Negotiator::the()->reportedSchedds();
  if (command == ClusterFailureCmd)
    dprintfx(D_ALWAYS, "NEGOTIATOR: Cluster %s is down (order of %s): %d steps to vacate, told to %zu job-queue "
             "daemons.\n", shown(name).c_str(), from.c_str(), names.count, hosts.size());
  else
    dprintfx(D_ALWAYS, "NEGOTIATOR: Jobs of %s to be fetched again (order of %s), told to %zu job-queue daemons.\n",
             conditional ? "the listed clusters" : "every cluster", from.c_str(), hosts.size());
  for (const std::string& host : hosts) {
    auto* t = new ClusterOrderOutboundTransaction(command, name, conditional, names);
    // This reference keeps the transaction alive while it is handed to the queue; it is released
    // below whether or not the queueing worked.
    t->get_ref("ClusterOrderInbound");
    if (!Negotiator::the()->queueToSchedd(host, t))
      dprintfx(D_ALWAYS, "NEGOTIATOR: Cannot queue the cluster order %d to %s.\n", command, host.c_str());
    t->rel_ref("ClusterOrderInbound");
  }
}

ClusterOrderOutboundTransaction::ClusterOrderOutboundTransaction(int command, const std::string& cluster,
                                                                 int conditional, const Vector<string>& names)
    : OutboundTransAction(command, SockStream), cluster_(cluster), conditional_(conditional), names_(names) {
  origin = VN_XactCM;
  destination = VN_XactSchedd;
  retry_max = 3;
}

// Sent and answered without the control lock, as the start orders are.
void ClusterOrderOutboundTransaction::set_thread_control() { fwork::loseControl(); }

void ClusterOrderOutboundTransaction::do_command() {
  stream->setTimeout(kStreamTimeoutMs);
  stream->encode();
  string name(cluster_.c_str());
  // With conditional_ at 0 the list is left out, just as the reading side expects.
  bool sent = command == ClusterFailureCmd ? stream->route(name) && stream->route(names_)
                                           : stream->route(conditional_) && (conditional_ == 0 || stream->route(names_));
  sent = sent && stream->endofrecord(1);
  int reply = 0;
  if (!sent || !receive_ack(reply)) {
    dprintfx(D_ALWAYS, "NEGOTIATOR: No answer to the cluster order %d from %s.\n", command,
             getQueueMachineName().c_str());
    status = 0;
    return;
  }
  status = 1;
  // Any answer that could be read completes the transaction; its value is logged but does not
  // cause another attempt.
  dprintfx(D_ALWAYS, "NEGOTIATOR: Cluster order %d answered %d by %s.\n", command, reply,
           getQueueMachineName().c_str());
}

int ClusterOrderOutboundTransaction::reInit(int) {
  // With retry_max at 3 and a count starting from 0, the first three calls ask for a retry and the
  // fourth takes the order off the queue, logging 4 attempts.
  if (++retry_count <= retry_max) return RETRY;
  dprintfx(D_ALWAYS, "NEGOTIATOR: The cluster order %d to %s given up after %d attempts.\n", command,
           getQueueMachineName().c_str(), retry_count);
  return DEQUEUE;
}
