// UserJobModify: see UserJobModify.h.
#include "platform/negotiator/UserJobModify.h"

#include <map>
#include <string>
#include <vector>

#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/model/Elements.h"
#include "lib/model/VnModifyParms.h"
#include "lib/net/RouteDaemon.h"
#include "lib/net/VnStream.h"
#include "lib/thread/ControlLock.h"
#include "lib/trans/AllCommands.h"
#include "lib/trans/PeerMachine.h"
#include "platform/negotiator/Negotiator.h"
#include "platform/negotiator/UserJobControl.h"

namespace {

// The most a request's parameters may take on the wire.
constexpr long kMaxRequestBytes = 1L << 20;
// The most ids one request is answered for.
constexpr size_t kMaxAnswered = VnModifyParms::kMaxIds;

struct Outcome {
  std::vector<int> codes;
  std::vector<std::string> messages;
  // The steps ordered, by the host of their job-queue daemon.
  std::map<std::string, std::vector<std::string>> steps;
};

// Checks one job or step id for `who`; its steps go to `out.steps`.
void check(const PeerIdentity& who, const std::string& id, Outcome& out) {
  std::vector<Matcher::Known> steps = Negotiator::the()->matcher.lookup(id);
  const std::string shown = escapeForLog(id);
  if (steps.empty()) {
    dprintfx(D_ALWAYS, "NEGOTIATOR: modify of %s by %s: not known here.\n", shown.c_str(), who.user.c_str());
    out.codes.push_back(userjobs::NotKnown);
    out.messages.push_back("Job or step " + shown + " is not known to the central manager.");
    return;
  }
  for (const Matcher::Known& k : steps)
    if (!userjobs::mayControl(who, k.owner)) {
      dprintfx(D_ALWAYS, "NEGOTIATOR: modify of %s by %s on %s refused: the step belongs to %s.\n", shown.c_str(),
               who.user.c_str(), who.host.c_str(), k.owner.c_str());
      out.codes.push_back(userjobs::NotAllowed);
      out.messages.push_back("User " + escapeForLog(who.user) + " may not modify " + shown +
                             ": it is neither the owner nor an administrator.");
      return;
    }
  for (const Matcher::Known& k : steps) {
    dprintfx(D_ALWAYS, "NEGOTIATOR: modify of step %s by %s.\n", k.step_id.c_str(), who.user.c_str());
    out.steps[k.schedd_host].push_back(k.step_id);
  }
  out.codes.push_back(userjobs::Ordered);
}

// The order of `p`'s changes for `steps`: the codes without the central
// manager's own flag (it runs no gang or API scheduler), the values copied.
VnModifyParms* orderFor(const VnModifyParms& p, const std::vector<std::string>& steps) {
  auto* q = new VnModifyParms(CmdParms::CMD_FROM_CM);
  for (int i = 0; i < p.typelist.size(); ++i) q->typelist.insert(p.typelist[i] & ~VnModifyParms::MODIFY_GANG_OR_API);
  ValueList values(p.datalist);
  q->datalist.items.swap(values.items);
  for (const std::string& s : steps) q->steplist.insert(string(s.c_str()));
  return q;
}

// 0 alone when every id was ordered; otherwise 1, then the codes and the
// messages.
int answer(VnStream* s, const Outcome& out) {
  bool all = !out.codes.empty();
  for (int c : out.codes) all = all && c == userjobs::Ordered;
  s->encode();
  int ack = all ? 0 : 1;
  if (!s->routeInt(ack) || !s->endofrecord(1)) return 0;
  if (all) return 1;
  Vector<int> codes(0, 5);
  for (int c : out.codes) codes.insert(c);
  Vector<string> messages(0, 5), more(0, 5);
  for (const std::string& m : out.messages) messages.insert(string(m.c_str()));
  Element* lists[] = {new IntArrayElement(codes), new StringArrayElement(messages), new StringArrayElement(more)};
  bool ok = true;
  for (Element* e : lists) {
    ok = ok && Element::route_encode(*s, e);
    Element::discard(e);
  }
  return ok && s->endofrecord(1);
}

}  // namespace

void UserModifyInbound::do_command() {
  const std::string host = fwork::machineName(machine);
  stream->routeFlag(VN_XactSchedd, VN_XactCM, JobModifyCmd);
  stream->decode();
  Element* e = nullptr;
  stream->limitInput(kMaxRequestBytes);
  const bool decoded = Element::route_decode(*stream, e) && e && e->sub_type() == VN_ModifyParmsType;
  stream->limitInput(-1);
  if (!decoded) {
    dprintfx(D_ALWAYS, "NEGOTIATOR: Cannot receive the modify parameters from %s.\n", host.c_str());
    Element::discard(e);
    status = 0;
    return;
  }
  stream->skiprecord();
  auto* p = static_cast<VnModifyParms*>(e);
  p->get_ref("UserModifyInbound");
  // A modify relayed from another cluster is the mapped user's, never the
  // relaying daemon's.
  PeerIdentity who = identity();
  Outcome out;
  if (p->remote_cmd_parms && !userjobs::relayedRequester(this, *p, who)) {
    out.messages.push_back("The central manager refused the relayed request.");
  } else {
    // At most one answer per id of the limit, whatever the two lists hold.
    for (int i = 0; i < p->joblist.size() && out.codes.size() < kMaxAnswered; ++i)
      check(who, p->joblist[i].c_str(), out);
    for (int i = 0; i < p->steplist.size() && out.codes.size() < kMaxAnswered; ++i)
      check(who, p->steplist[i].c_str(), out);
    for (const auto& [schedd, steps] : out.steps) {
      auto* t = new ModifyOrderOutboundTransaction(orderFor(*p, steps));
      if (!Negotiator::the()->queueToSchedd(schedd, t)) {
        dprintfx(D_ALWAYS, "NEGOTIATOR: Cannot queue the modify order to %s.\n", schedd.c_str());
        t->get_ref("UserModifyInbound");
        t->rel_ref("UserModifyInbound");
      }
    }
  }
  p->rel_ref("UserModifyInbound");
  status = answer(stream, out);
}

ModifyOrderOutboundTransaction::ModifyOrderOutboundTransaction(VnModifyParms* parms)
    : OutboundTransAction(JobModifyCmd, SockStream), parms_(parms) {
  origin = VN_XactCM;
  destination = VN_XactSchedd;
  retry_max = 3;
  parms_->get_ref("ModifyOrderOutboundTransaction");
}

ModifyOrderOutboundTransaction::~ModifyOrderOutboundTransaction() {
  parms_->rel_ref("ModifyOrderOutboundTransaction");
}

void ModifyOrderOutboundTransaction::set_thread_control() { fwork::loseControl(); }

void ModifyOrderOutboundTransaction::do_command() {
  stream->encode();
  Element* e = parms_;
  if (!Element::route_encode(*stream, e) || !stream->endofrecord(1)) {
    dprintfx(D_ALWAYS, "NEGOTIATOR: Cannot send the modify order to %s.\n", getQueueMachineName().c_str());
    status = 0;
    return;
  }
  status = 1;
  dprintfx(D_ALWAYS, "NEGOTIATOR: Modify order of %d steps sent to %s.\n", parms_->steplist.size(),
           getQueueMachineName().c_str());
}

int ModifyOrderOutboundTransaction::reInit(int) {
  if (++retry_count <= retry_max) return RETRY;
  dprintfx(D_ALWAYS, "NEGOTIATOR: The modify order to %s given up after %d attempts.\n",
           getQueueMachineName().c_str(), retry_count);
  return DEQUEUE;
}
