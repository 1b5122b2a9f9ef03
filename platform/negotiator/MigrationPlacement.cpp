// MigrationPlacement: see MigrationPlacement.h.
#include "platform/negotiator/MigrationPlacement.h"

#include <string>
#include <vector>

#include "lib/fwork/MigrateUpdateOutboundTransaction.h"
#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/model/MigrateParms.h"
#include "lib/model/MigrateUpdateData.h"
#include "lib/model/Step.h"
#include "lib/net/RouteDaemon.h"
#include "lib/net/VnStream.h"
#include "lib/trans/AllCommands.h"
#include "platform/negotiator/Negotiator.h"

namespace {

// The placement: the step id, then a step carrying only the machine pairs.
class MigrateStartOutbound : public OutboundTransAction {
 public:
  // Builds the whole order up front, so a retry sends the same id and step again without asking
  // the matcher anew.
  MigrateStartOutbound(const std::string& step_id, const std::vector<std::pair<std::string, std::string>>& pairs)
      : OutboundTransAction(MigrateStartCmd, SockStream, 0, 3, 0), step_id_(step_id) {
    origin = VN_XactCM;
    destination = VN_XactSchedd;
    step_ = new Step();
    // This reference lasts until the destructor gives it back, so the step is there for each
    // retry.
    step_->get_ref("MigrateStartOutbound");
    step_->step_id = step_id.c_str();
    step_->state = Step::STATE_MIGRATE_PENDING;
    for (const auto& [from, to] : pairs) {
      // Writing at index size() appends, so one index names one pair in both lists: the pairs (a,
      // c) and (b, d) give departures a, b and arrivals c, d.
      step_->departure_hosts[step_->departure_hosts.size()] = from.c_str();
      step_->arrival_hosts[step_->arrival_hosts.size()] = to.c_str();
    }
  }
  void set_thread_control() override { fwork::loseControl(); }
  void do_command() override {
    stream->encode();
    string id = step_id_.c_str();
    Element* e = step_;
    int ack = 0;
    // The chain stops at the first part that fails and leaves status 0. The id must go before the
    // step, and the acknowledgement can only be awaited once the record is closed.
    status = stream->route(id) && Element::route_encode(*stream, e) && stream->endofrecord(1) && receive_ack(ack);
    dprintfx(D_ALWAYS, "NEGOTIATOR: Migration placement for step %s %s %s.\n", step_id_.c_str(),
             status ? "taken by" : "could not be sent to", getQueueMachineName().c_str());
  }
  // Counts before it compares: from a retry_count of 0 and a retry_max of 3, three calls return
  // RETRY and the fourth gives up. Giving up must tell the matcher that the migration failed,
  // since no daemon will report an end for an order it did not get.
  int reInit(int) override {
    if (++retry_count <= retry_max) return RETRY;
    Negotiator::the()->matcher.migrationEnded(step_id_, false);
    return DEQUEUE;
  }

 protected:
  // Protected, so the order cannot be deleted directly; it goes when its last reference is given
  // back.
  ~MigrateStartOutbound() override { step_->rel_ref("MigrateStartOutbound"); }

 private:
  std::string step_id_;
  Step* step_ = nullptr;
};

// Hands t to the queue, or ends it when the queue refuses it. A refused transaction has no holder
// yet, so taking one reference and giving it back brings the count to zero and destroys it. After
// false the caller must not touch t again.
template <class T>
bool queueOrDrop(const std::string& host, T* t) {
  if (Negotiator::the()->queueToSchedd(host, t)) return true;
  t->get_ref("MigrationPlacement");
  t->rel_ref("MigrationPlacement");
  return false;
}

std::vector<std::string> names(const Vector<string>& list) {
  std::vector<std::string> out;
  for (int i = 0; i < list.size(); ++i) out.emplace_back(list[i].c_str());
  return out;
}

}  // namespace

void MigrateOrderInbound::do_command() {
  static const char* fn = "MigrateOrderInbound::do_command";
  auto* p = new MigrateParms();
  p->get_ref(fn);
  bool ok = Element::decode_record(*stream, p);
  status = ok;
  // The step's daemon is the one that asked.
  std::string schedd_host = identity().host;
  // Copied out because p is given back below, while the id is still needed for the log, the order
  // and the refusal.
  std::string step_id = p->step_id.c_str();
  if (!ok || p->migrate_type != MigrateParms::MIGRATE_START) {
    p->rel_ref(fn);
    return;
  }
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string why;
  Matcher& matcher = Negotiator::the()->matcher;
  bool placed = false;
  // A lookup by job id yields that job's steps (MoveRequest.cpp uses it so), hence the exact
  // comparison of the id. The host must match too, so a daemon can only have its own steps placed.
  for (const Matcher::Known& k : matcher.lookup(step_id))
    if (k.step_id == step_id && k.schedd_host == schedd_host)
      placed = matcher.placeMigration(step_id, names(p->from_list), names(p->to_list), pairs, why);
  // When no entry passed both tests, placeMigration was not called and why is still empty.
  if (!placed && why.empty()) why = "the step is not known here";
  p->rel_ref(fn);
  if (placed) {
    for (const auto& [from, to] : pairs)
      dprintfx(D_ALWAYS, "NEGOTIATOR: Step %s migrates from %s to %s.\n", escapeForLog(step_id).c_str(),
               from.c_str(), to.c_str());
    // An order that cannot be queued never reaches reInit, so the placement is ended here instead.
    if (!queueOrDrop(schedd_host, new MigrateStartOutbound(step_id, pairs))) matcher.migrationEnded(step_id, false);
    return;
  }
  dprintfx(D_ALWAYS, "NEGOTIATOR: Migration of step %s cannot be placed: %s.\n", escapeForLog(step_id).c_str(),
           why.c_str());
  auto* u = new MigrateUpdateData();
  // Held until the end of the method, because a transaction that cannot be queued is destroyed at
  // once, inside queueOrDrop.
  u->get_ref(fn);
  u->step_id = step_id.c_str();
  u->event = MigrateUpdateData::MIGRATE_END;
  u->sending_process = MigrateUpdateData::UPDATE_FROM_CM;
  u->migrate_rc = MigrateUpdateData::MIGRATE_FAILED;
  u->message = ("The central manager cannot place the migration of step " + step_id + ": " + why + ".\n").c_str();
  // The result can be ignored: nothing was placed on this path, so there is nothing to take back
  // in the matcher.
  queueOrDrop(schedd_host, new MigrateUpdateOutboundTransaction(u, VN_XactCM, VN_XactSchedd));
  u->rel_ref(fn);
}

void MigrateUpdateInbound::do_command() {
  static const char* fn = "MigrateUpdateInbound::do_command";
  auto* u = new MigrateUpdateData();
  u->get_ref(fn);
  bool ok = Element::decode_record(*stream, u);
  if (ok) {
    std::string step_id = u->step_id.c_str();
    dprintfx(D_ALWAYS, "NEGOTIATOR: Migration update %s for step %s, return code %d.\n", u->eventName(),
             escapeForLog(step_id).c_str(), u->migrate_rc);
    // Becomes true only for a step known under exactly this id and belonging to the sending host.
    bool ours = false;
    for (const Matcher::Known& k : Negotiator::the()->matcher.lookup(step_id))
      if (k.step_id == step_id && k.schedd_host == identity().host) ours = true;
    // Other events, and ends sent from another host, are only logged. The return code becomes a
    // yes or no: MIGRATE_OK gives true, any other code false.
    if (ours && u->event == MigrateUpdateData::MIGRATE_END)
      Negotiator::the()->matcher.migrationEnded(step_id, u->migrate_rc == MigrateUpdateData::MIGRATE_OK);
  }
  u->rel_ref(fn);
  stream->encode();
  // The answer is 1 whatever was read, so it tells the sender that the update arrived, not that
  // the matcher acted on it.
  int ack = 1;
  status = stream->route(ack) && stream->endofrecord(1);
}
