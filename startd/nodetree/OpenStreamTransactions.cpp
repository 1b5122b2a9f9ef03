// OpenStreamTransactions: the connection a step's reports travel up on, and
// the steps' requests for re-usable streams (see OpenStreamTransactions.h).
#include "startd/nodetree/OpenStreamTransactions.h"

#include <map>
#include <mutex>

#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/model/VnCluster.h"
#include "lib/model/VnMachine.h"
#include "lib/config/VnConfig.h"
#include "lib/net/VnStream.h"
#include "lib/trans/AllCommands.h"
#include "lib/trans/CommandRow.h"
#include "startd/jobcontrol/ScaleAcrossSender.h"
#include "startd/core/StartdStep.h"

namespace startd {

namespace {

// Per machine name: how many requests of steps are open.
std::mutex requests_lock;
// Built on first use. The callers hold requests_lock for as long as they use the map.
std::map<std::string, int>& requests() {
  static std::map<std::string, int> m;
  return m;
}

// Used for the log lines only; 0 when no cluster is configured.
int streamPort() {
  VnCluster* c = VnConfig::this_cluster;
  return c ? c->startd_stream_port : 0;
}

}  // namespace

bool reusableStreamsRequested(const std::string& host) {
  std::lock_guard<std::mutex> g(requests_lock);
  // Walks the whole map because names are matched with nameCompare(), while a lookup by key would
  // demand the exact spelling.
  for (const auto& [name, n] : requests())
    if (n > 0 && VnMachine::nameCompare(name.c_str(), host.c_str()) == 0) return true;
  return false;
}

OpenStreamOutboundTransaction::OpenStreamOutboundTransaction() : OutboundTransAction(PingCmd, SockStream) {
  origin = VN_XactStartd;
  destination = VN_XactStartd;
}

void OpenStreamOutboundTransaction::do_command() {
  dprintfx(D_FULLDEBUG, "@@@ Send OpenStream to %s.\n", getQueueMachineName().c_str());
  // Ending the record without routing a field sends an empty one. No answer is read, and without a
  // stream the command counts as failed.
  status = stream ? stream->endofrecord(1) : 0;
}

void OpenStreamInboundTransaction::do_command() {
  // It names no step: another cluster's node daemon sends it only from a
  // machine of a scale-across step held here.
  if (!sender::allowed(sender::DaemonUser | sender::ClusterDaemon, identity(), machine) &&
      !isMachineOfHeldScaleAcrossStep(identity(), machine)) {
    dprintfx(D_ALWAYS, "OpenStream from %s refused: the sender (uid %d) is not a daemon of the cluster.\n",
             escapeForLog(identity().host).c_str(), int(identity().uid));
    status = 0;
    return;
  }
  dprintfx(D_FULLDEBUG, "@@@ Received OpenStream from %s.\n",
           escapeForLog(machine ? machine->name.c_str() : "").c_str());
  // Success is reported without reading or answering, which matches the sender.
  status = 1;
}

// A step counts once per machine however often it asks. requests_lock guards the step's own list
// as well as the map, so the two change together.
void StartdStep::reUseConnections(const std::string& machine) {
  const char* fn = __PRETTY_FUNCTION__;
  std::lock_guard<std::mutex> g(requests_lock);
  for (const std::string& m : reusable_streams_machlist)
    if (VnMachine::nameCompare(m.c_str(), machine.c_str()) == 0) {
      dprintfx(D_HIERARCHY, "%s: Step %s previously requested re-usable streams for port %d on machine %s.\n", fn,
               stepId().c_str(), streamPort(), machine.c_str());
      return;
    }
  dprintfx(D_HIERARCHY, "%s: Step %s requests re-usable streams for port %d on machine %s.\n", fn, stepId().c_str(),
           streamPort(), machine.c_str());
  // Two steps asking for one machine make the count 2; when the first stops it is 1 and streams
  // are still reused, and when the second stops the entry is erased.
  ++requests()[machine];
  reusable_streams_machlist.push_back(machine);
}

void StartdStep::stopReUsingStreams() {
  const char* fn = __PRETTY_FUNCTION__;
  std::lock_guard<std::mutex> g(requests_lock);
  std::vector<std::string> list;
  // Emptying the step's list first makes a second call do nothing, so each request is withdrawn
  // once.
  list.swap(reusable_streams_machlist);
  for (const std::string& m : list) {
    dprintfx(D_HIERARCHY, "%s: Step %s removes request for re-usable streams for port %d on machine %s.\n", fn,
             stepId().c_str(), streamPort(), m.c_str());
    // The list holds the same string that was used as the key, so an exact lookup finds the entry.
    auto it = requests().find(m);
    if (it != requests().end() && --it->second <= 0) requests().erase(it);
  }
}

}  // namespace startd
