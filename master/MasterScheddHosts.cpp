// MasterScheddHosts: see MasterScheddHosts.h.
#include "master/MasterScheddHosts.h"

#include <mutex>
#include <shared_mutex>

#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/model/Element.h"
#include "lib/model/Elements.h"
#include "lib/model/VnMachine.h"
#include "lib/net/VnStream.h"
#include "lib/trans/AllCommands.h"
#include "lib/trans/PeerMachine.h"
#include "master/Master.h"

namespace master {

namespace {
// An answer names at most this many hosts.
constexpr int kMaxHosts = 100000;
constexpr int kMaxName = 1024;
// The protocol versions a reset may name.
}  // namespace

// ---- the timer ----

void ScheddHostTimer::IntervalAction() {
  Master* m = Master::theMaster;
  if (!m) return;
  auto* out = new GetActiveScheddsOutboundTransaction();
  out->get_ref(__PRETTY_FUNCTION__);
  m->queueResourceManager(out);
  out->rel_ref(__PRETTY_FUNCTION__);
  const int now = interval();
  const int next = nextScheddHostPeriod(now);
  if (now > 0 && next != now) update_interval(next);
}

// ---- 14 ----

GetActiveScheddsOutboundTransaction::GetActiveScheddsOutboundTransaction()
    : OutboundTransAction(GetActiveScheddsCmd, SockStream) {}

void GetActiveScheddsOutboundTransaction::do_command() {
  stream->encode();
  if (!(status = stream->endofrecord(1))) {
    dprintfx(D_ALWAYS, "Unable to send endofrecord to central manager for active schedd request.\n");
    return;
  }
  dprintfx(D_FULLDEBUG, "Requesting list of active schedds from central manager.\n");
  stream->decode();
  std::vector<std::string> hosts;
  int read = 0;
  for (;;) {
    Element* e = nullptr;
    status = Element::route_decode(*stream, e);
    if (!status || !e) {
      status = 0;
      break;
    }
    if (e->type() == VN_IntegerType) {
      Element::discard(e);
      break;
    }
    if (++read > kMaxHosts) {
      Element::discard(e);
      status = 0;
      break;
    }
    string text;
    e->to_string(text);
    Element::discard(e);
    if (text.length() > kMaxName) continue;
    // Only machines this master knows; the others are skipped.
    Machine* mm = Machine::find_machine(text, 1);
    if (!mm) continue;
    hosts.push_back(fwork::machineName(mm));
    mm->rel_ref(__PRETTY_FUNCTION__);
  }
  if (!status) {
    dprintfx(D_ALWAYS, "Unable to receive active schedd name from central manager.\n");
    return;
  }
  stream->skiprecord();
  if (hosts.empty() || !Master::theMaster) return;
  dprintfx(D_FULLDEBUG, "Received %d active schedds from central manager.\n", static_cast<int>(hosts.size()));
  Master::theMaster->setActiveSchedds(hosts);
}

// ---- 15 ----

void GetScheddListInboundTransaction::do_command() {
  std::vector<std::string> hosts;
  if (Master::theMaster) hosts = Master::theMaster->getActivePublicSchedds();
  dprintfx(D_TRACE, "@@@ GetScheddListTx\n");
  Vector<string> names(0, 5);
  for (const std::string& h : hosts) names.insert(string(h.c_str()));
  auto* e = new StringArrayElement(names);
  stream->encode();
  status = Element::route_encode(*stream, e);
  if (status) status = stream->endofrecord(1);
  Element::discard(e);
}

// ---- the list ----

void Master::setActiveSchedds(const std::vector<std::string>& hosts) {
  std::unique_lock<std::shared_mutex> hold(active_schedd_lock);
  active_schedd_hosts = hosts;
}

std::vector<std::string> Master::getActivePublicSchedds() {
  std::vector<std::string> out;
  std::unique_lock<std::shared_mutex> hold(active_schedd_lock);
  std::vector<bool> is_public;
  for (const std::string& h : active_schedd_hosts) {
    Machine* mm = Machine::find_machine(string(h.c_str()), 1);
    auto* vm = dynamic_cast<VnMachine*>(mm);
    is_public.push_back(vm && vm->get_schedd_host());
    if (mm) mm->rel_ref(__PRETTY_FUNCTION__);
  }
  for (int i : rotatePublic(is_public, active_schedd_cursor)) out.push_back(active_schedd_hosts[size_t(i)]);
  return out;
}

std::vector<std::string> Master::getActiveSchedds() {
  std::shared_lock<std::shared_mutex> hold(active_schedd_lock);
  return active_schedd_hosts;
}

// ---- 36 ----

void MasterProtocolResetCommand::do_command() {
  dprintfx(D_TRACE, "@@@ ProtocolReset\n");
  InProtocolResetCommand::do_command();
  if (status && Master::theMaster) Master::theMaster->reset_protocol(machine_name, version);
}

std::vector<int> Master::protocolResetSlots() { return {CM, STARTD, SCHEDD, RESD, REGMGR}; }

void Master::reset_protocol(const string& name, int v) {
  std::shared_lock<std::shared_mutex> hold(daemon_list_lock);
  for (int slot : protocolResetSlots()) {
    if (!daemon_processes[size_t(slot)]) continue;
    const char* who = slot == CM       ? "central manager"
                      : slot == STARTD ? "node daemon"
                      : slot == SCHEDD ? "job-queue daemon"
                      : slot == RESD   ? "resource manager"
                                       : "region manager";
    dprintfx(D_FULLDEBUG, "Passing the protocol reset of %s (version %d) on to the %s.\n",
             escapeForLog(name.c_str()).c_str(), v, who);
    auto* reset = new OutProtocolResetCommand(name, v);
    reset->origin = VN_XactMaster;
    queueOrder(slot, reset);
  }
}

}  // namespace master
