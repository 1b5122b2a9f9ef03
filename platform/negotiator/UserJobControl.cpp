// UserJobControl: see UserJobControl.h.
#include "platform/negotiator/UserJobControl.h"

#include <string>
#include <vector>

#include "lib/config/VnConfig.h"
#include "lib/log/dprintfx.h"
#include "lib/model/Step.h"
#include "lib/model/VnCluster.h"
#include "lib/log/LogText.h"
#include "lib/model/UserJobParms.h"
#include "lib/model/VnHoldParms.h"
#include "lib/model/VnMCluster.h"
#include "lib/net/RouteDaemon.h"
#include "lib/net/VnStream.h"
#include "lib/process/CommandStamp.h"
#include "lib/process/RelayedRequester.h"
#include "lib/thread/ControlLock.h"
#include "lib/trans/AllCommands.h"
#include "lib/trans/CommandRow.h"
#include "lib/trans/MachineQueueTable.h"
#include "lib/trans/PeerMachine.h"
#include "platform/negotiator/Negotiator.h"

namespace {

// The terminate kinds of order 133.
constexpr int kTerminateByRemove = 0;
constexpr int kTerminateByUserHold = 2;

constexpr int kMaxIds = 1024;

}  // namespace

bool userjobs::isAdministrator(const PeerIdentity& id) {
  if (!id.authenticated) return false;
  VnNetProcess* p = VnNetProcess::theVnNetProcess;
  bool local = p && (Machine::nameCompare(id.host.c_str(), p->my_hostname.c_str()) == 0 ||
                     id.host == "localhost" || id.host == "127.0.0.1");
  if (id.uid == 0 && local) return true;
  VnCluster* c = VnConfig::this_cluster;
  if (!c) return false;
  for (int i = 0; i < c->admin_list.size(); ++i)
    if (std::string(c->admin_list[i].c_str()) == id.user) return true;
  return false;
}

bool userjobs::mayControl(const PeerIdentity& id, const std::string& owner) {
  if (!id.authenticated) return false;
  return (!owner.empty() && id.user == owner) || isAdministrator(id);
}

namespace {

using userjobs::mayControl;

void queueOrder(const std::string& host, const std::string& step_id, int command,
                std::vector<StepOrderOutboundTransaction::Value> values) {
  auto* t = new StepOrderOutboundTransaction(command, step_id, std::move(values));
  if (!Negotiator::the()->queueToSchedd(host, t)) {
    dprintfx(D_ALWAYS, "NEGOTIATOR: Cannot queue order %d for step %s to %s.\n", command, step_id.c_str(),
             host.c_str());
    t->get_ref("queueOrder");
    t->rel_ref("queueOrder");
  }
}

StepOrderOutboundTransaction::Value text(const std::string& s) {
  StepOrderOutboundTransaction::Value v;
  v.text = true;
  v.s = s;
  return v;
}
StepOrderOutboundTransaction::Value num(int i) {
  StepOrderOutboundTransaction::Value v;
  v.i = i;
  return v;
}

// The flags order (4) of a step as it is now.
void sendFlags(const Matcher::Known& k) {
  queueOrder(k.schedd_host, k.step_id, JobFlagsCmd,
             {num(k.flags), num(k.user_hold_time), num(k.last_hold_time), num(k.last_system_hold_time)});
}

// One answer record: the count, then one result per id.
int answer(InboundTransAction* t, const std::vector<int>& results) {
  VnStream* s = t->stream;
  s->encode();
  int n = static_cast<int>(results.size());
  if (!s->routeInt(n)) return 0;
  for (int r : results) {
    int v = r;
    if (!s->routeInt(v)) return 0;
  }
  return s->endofrecord(1);
}

enum class Act { Cancel, Hold, Release, Priority };

// `priority`: the new priority of Act::Priority.
int act(const PeerIdentity& who, const std::string& id, Act what, int priority = 0) {
  Negotiator* n = Negotiator::the();
  std::vector<Matcher::Known> steps = n->matcher.lookup(id);
  const char* verb = what == Act::Cancel     ? "cancel"
                     : what == Act::Hold     ? "hold"
                     : what == Act::Release  ? "release"
                                             : "priority";
  if (steps.empty()) {
    dprintfx(D_ALWAYS, "NEGOTIATOR: %s of %s by %s: not known here.\n", verb, id.c_str(), who.user.c_str());
    return userjobs::NotKnown;
  }
  for (const Matcher::Known& k : steps)
    if (!mayControl(who, k.owner)) {
      dprintfx(D_ALWAYS, "NEGOTIATOR: %s of %s by %s on %s refused: the step belongs to %s.\n", verb, id.c_str(),
               who.user.c_str(), who.host.c_str(), k.owner.c_str());
      return userjobs::NotAllowed;
    }
  bool rematch = false;
  for (const Matcher::Known& k : steps) {
    dprintfx(D_ALWAYS, "NEGOTIATOR: %s of step %s by %s.\n", verb, k.step_id.c_str(), who.user.c_str());
    Matcher::Known now;
    switch (what) {
      case Act::Cancel:
        queueOrder(k.schedd_host, k.step_id, JobTerminateCmd, {text(who.user), num(kTerminateByRemove)});
        break;
      case Act::Hold:
        if (!n->matcher.setHeld(k.step_id, true, now)) break;
        if (k.under_way)
          queueOrder(k.schedd_host, k.step_id, JobTerminateCmd, {text(who.user), num(kTerminateByUserHold)});
        else
          sendFlags(now);
        break;
      case Act::Release:
        if (!n->matcher.setHeld(k.step_id, false, now)) break;
        sendFlags(now);
        // A step the job-queue daemon keeps in its hold state goes back to
        // idle (an idle one answers that its state refuses, and stays).
        queueOrder(k.schedd_host, k.step_id, JobIdleCmd, {text("")});
        rematch = true;
        break;
      case Act::Priority:
        queueOrder(k.schedd_host, k.step_id, JobPrioCmd, {num(priority)});
        break;
    }
  }
  if (rematch) n->dispatch();
  return userjobs::Ordered;
}

}  // namespace

int userjobs::daemonHold(const std::string& id, int hold_type) {
  Negotiator* n = Negotiator::the();
  bool release = hold_type == VN_HOLD_RELEASE || hold_type == VN_HOLD_REL_MOVE_JOB;
  bool system = hold_type == VN_HOLD_SYSTEM;
  // The end of a move releases its own hold only: a user's or the system's
  // hold stays.
  int bits = hold_type == VN_HOLD_REL_MOVE_JOB ? Step::FLAG_MOVE_JOB_HOLD
             : release ? (Step::FLAG_USER_HOLD | Step::FLAG_SYSTEM_HOLD | Step::FLAG_MOVE_JOB_HOLD)
             : system  ? Step::FLAG_SYSTEM_HOLD
                       : Step::FLAG_USER_HOLD;
  std::vector<Matcher::Known> steps = n->matcher.lookup(id);
  for (const Matcher::Known& k : steps) {
    Matcher::Known now;
    if (!n->matcher.setHeld(k.step_id, !release, now, bits)) continue;
    dprintfx(D_ALWAYS, "NEGOTIATOR: Step %s %s for its job-queue daemon.\n", k.step_id.c_str(),
             release ? "released" : system ? "put on system hold" : "put on user hold");
    sendFlags(now);
  }
  return static_cast<int>(steps.size());
}

void UserRemoveInbound::do_command() {
  std::string host = fwork::machineName(machine);
  stream->decode();
  int count = 0;
  std::vector<std::string> ids;
  if (stream->routeInt(count) && count == CancelParms::kRelayedWord) {
    serveRelayedCancel(host);
    return;
  }
  bool ok = count > 0 && count <= kMaxIds;
  for (int i = 0; ok && i < count; ++i) {
    std::string id;
    ok = stream->routeText(id, 1024);
    if (ok) ids.push_back(id);
  }
  if (!ok) {
    dprintfx(D_ALWAYS, "NEGOTIATOR: Cannot receive the ids to cancel from %s.\n", host.c_str());
    status = 0;
    return;
  }
  stream->skiprecord();
  std::vector<int> results;
  for (const std::string& id : ids) results.push_back(act(identity(), id, Act::Cancel));
  status = answer(this, results);
}

bool userjobs::relayedRequester(InboundTransAction* t, CmdParms& p, PeerIdentity& as) {
  return relayed::requester(*t, p, VnConfig::this_cluster, "NEGOTIATOR: A remote command", as);
}

void UserRemoveInbound::serveRelayedCancel(const std::string& host) {
  Element* e = nullptr;
  stream->limitInput(1L << 20);
  const bool decoded = Element::route_decode(*stream, e) && e && e->sub_type() == VN_CancelParmsType;
  stream->limitInput(-1);
  if (!decoded) {
    dprintfx(D_ALWAYS, "NEGOTIATOR: Cannot receive the relayed cancel parameters from %s.\n", host.c_str());
    Element::discard(e);
    status = 0;
    return;
  }
  stream->skiprecord();
  auto* p = static_cast<CancelParms*>(e);
  p->get_ref("serveRelayedCancel");
  PeerIdentity as;
  std::vector<int> results;
  if (userjobs::relayedRequester(this, *p, as)) {
    for (int i = 0; i < p->job_list.size() && results.size() < kMaxIds; ++i)
      results.push_back(act(as, p->job_list[i].c_str(), Act::Cancel));
    for (int i = 0; i < p->step_list.size() && results.size() < kMaxIds; ++i)
      results.push_back(act(as, p->step_list[i].c_str(), Act::Cancel));
  }
  p->rel_ref("serveRelayedCancel");
  status = answer(this, results);
}

void PrioInbound::do_command() {
  const std::string host = fwork::machineName(machine);
  stream->decode();
  Element* e = nullptr;
  stream->limitInput(1L << 20);
  const bool decoded = Element::route_decode(*stream, e) && e && e->sub_type() == VN_PrioParmsType;
  stream->limitInput(-1);
  if (!decoded) {
    dprintfx(D_ALWAYS, "NEGOTIATOR: Cannot receive the priority parameters from %s.\n", host.c_str());
    Element::discard(e);
    status = 0;
    return;
  }
  stream->skiprecord();
  auto* p = static_cast<PrioParms*>(e);
  p->get_ref("PrioInbound");
  // Only a request relayed for a user of another cluster is served here.
  PeerIdentity as;
  std::vector<int> results;
  if (userjobs::relayedRequester(this, *p, as)) {
    for (int i = 0; i < p->job_list.size() && results.size() < kMaxIds; ++i)
      results.push_back(act(as, p->job_list[i].c_str(), Act::Priority, p->priority));
    for (int i = 0; i < p->step_list.size() && results.size() < kMaxIds; ++i)
      results.push_back(act(as, p->step_list[i].c_str(), Act::Priority, p->priority));
  }
  p->rel_ref("PrioInbound");
  status = answer(this, results);
}

void userjobs::serveHold(InboundTransAction* t, VnHoldParms* p) {
  bool release = p->hold_type == VN_HOLD_RELEASE;
  if (!release && p->hold_type != VN_HOLD_USER) {
    dprintfx(D_ALWAYS, "NEGOTIATOR: A user's hold of type %d is not served.\n", p->hold_type);
    std::vector<int> none(static_cast<size_t>(p->job_list.size() + p->step_list.size()), NotAllowed);
    t->status = answer(t, none);
    return;
  }
  // A hold relayed from another cluster is the mapped user's, never the
  // relaying daemon's.
  PeerIdentity who = t->identity();
  if (p->remote_cmd_parms && !relayedRequester(t, *p, who)) {
    t->status = answer(t, {});
    return;
  }
  std::vector<int> results;
  for (int i = 0; i < p->job_list.size() && results.size() < kMaxIds; ++i)
    results.push_back(act(who, p->job_list[i].c_str(), release ? Act::Release : Act::Hold));
  for (int i = 0; i < p->step_list.size() && results.size() < kMaxIds; ++i)
    results.push_back(act(who, p->step_list[i].c_str(), release ? Act::Release : Act::Hold));
  t->status = answer(t, results);
}

// ---- the orders ----

StepOrderOutboundTransaction::StepOrderOutboundTransaction(int command, const std::string& step_id,
                                                           std::vector<Value> values)
    : OutboundTransAction(command, SockStream), step_id_(step_id), values_(std::move(values)) {
  origin = VN_XactCM;
  destination = VN_XactSchedd;
  retry_max = 3;
}

void StepOrderOutboundTransaction::set_thread_control() { fwork::loseControl(); }

void StepOrderOutboundTransaction::do_command() {
  sendRequest();
  if (status) readAnswer();
}

void StepOrderOutboundTransaction::sendRequest() {
  stream->encode();
  string id = step_id_.c_str();
  bool ok = stream->route(id);
  for (Value& v : values_) {
    if (!ok) break;
    if (v.text) {
      string s = v.s.c_str();
      ok = stream->route(s);
    } else {
      ok = stream->route(v.i);
    }
  }
  if (!ok || !stream->endofrecord(1)) {
    dprintfx(D_ALWAYS, "NEGOTIATOR: Cannot send order %d for step %s to %s.\n", command, step_id_.c_str(),
             getQueueMachineName().c_str());
    status = 0;
    return;
  }
  status = 1;
}

void StepOrderOutboundTransaction::readAnswer() {
  int reply = 0;
  if (!receive_ack(reply)) {
    dprintfx(D_ALWAYS, "NEGOTIATOR: No answer to order %d for step %s from %s.\n", command, step_id_.c_str(),
             getQueueMachineName().c_str());
    status = 0;
    return;
  }
  status = 1;
  dprintfx(D_ALWAYS, "NEGOTIATOR: Order %d (%s) for step %s answered %d by %s.\n", command,
           transaction_name(command), step_id_.c_str(), reply, getQueueMachineName().c_str());
}

int StepOrderOutboundTransaction::reInit(int) {
  if (++retry_count <= retry_max) return RETRY;
  dprintfx(D_ALWAYS, "NEGOTIATOR: Order %d for step %s given up after %d attempts.\n", command, step_id_.c_str(),
           retry_count);
  return DEQUEUE;
}
