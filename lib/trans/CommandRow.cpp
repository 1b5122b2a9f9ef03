// CommandRow: the sender check the driver asks and the rule names.
#include "lib/trans/CommandRow.h"

#include <cstdio>
#include <cstring>

#include "lib/thread/ControlLock.h"
#include "lib/trans/AllCommands.h"
#include "lib/trans/InboundTransAction.h"
#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/net/VnStream.h"

namespace sender {

namespace {
// Indexed by bit position: entry i names the kind 1u << i of sender::Rule, so a new kind needs its
// name at the same place, and kAllKinds must grow with it.
const char* const kNames[] = {"any user",        "root",          "daemon user",   "administrator",
                              "local master",    "central manager", "cluster daemon", "node daemon",
                              "job-queue daemon", "other cluster's daemon", "region manager",
                              "peer cluster's daemon"};
Check g_check = nullptr;
}  // namespace

// Joins the names of the set bits in bit order. Root|Administrator is bits 1 and 3: "root" brings
// used to 4, then "|administrator" brings it to 18. The text lives in the caller's buffer, except
// for the empty literal given when there is no buffer.
const char* describe(unsigned rule, char* buf, unsigned size) {
  if (!buf || size == 0) return "";
  buf[0] = '\0';
  if ((rule & kAllKinds) == 0) {
    std::strncpy(buf, "none", size - 1);
    buf[size - 1] = '\0';
    return buf;
  }
  size_t used = 0;
  for (unsigned i = 0; i < sizeof kNames / sizeof kNames[0]; ++i) {
    if (!(rule & (1u << i))) continue;
    const char* sep = used ? "|" : "";
    int n = std::snprintf(buf + used, size - used, "%s%s", sep, kNames[i]);
    // snprintf returns the length it wanted, not what it wrote; a name that does not fit ends the
    // list, leaving cut but terminated text.
    if (n < 0 || used + static_cast<size_t>(n) >= size) break;
    used += static_cast<size_t>(n);
  }
  return buf;
}

void setCheck(Check c) { g_check = c; }

bool allowed(unsigned rule, const PeerIdentity& id, Machine* m) {
  // Bits outside kAllKinds count as no rule, so they are refused before the installed check is
  // asked.
  if (!id.authenticated || (rule & kAllKinds) == 0) return false;
  // Another cluster's daemon is never a user of this one.
  if (id.peerCluster()) return (rule & PeerCluster) != 0;
  // Must follow the peer cluster test; placed earlier, a row for AnyUser would let in another
  // cluster's daemon.
  if (rule & AnyUser) return true;
  return g_check ? g_check(rule, id, m) : false;
}

}  // namespace sender

namespace fwork {

bool senderPasses(InboundTransAction* t, const CommandTableMember* row) {
  // With no current row the rule is 0, which allowed() refuses for every sender.
  const unsigned rule = row ? row->rule : 0;
  const PeerIdentity& id = t->identity();
  const int command = t->stream ? static_cast<int>(t->stream->routeCommand()) : -1;
  // The peer's host name is the resolver's: escaped like any peer text.
  const std::string host = id.host.empty() ? std::string("an unknown host") : escapeForLog(id.host);
  if (id.peerCluster()) {
    const bool passes = sender::allowed(rule, id, t->machine);
    dprintfx(passes ? D_FULLDEBUG : D_ALWAYS, "%s: Command %d (%s) from the daemon of cluster %s on %s %s.\n",
             dprintf_command(), command, row ? row->name.c_str() : transaction_name(command),
             escapeForLog(id.cluster).c_str(), host.c_str(),
             passes ? "passes its sender rule" : "refused: a peer cluster may not send it");
    if (!passes) t->senderRefused();
    return passes;
  }
  // Passing proves that row is not null, since a missing row has rule 0; that is why the line
  // below reads row->name unguarded while the refusal falls back to transaction_name.
  if (sender::allowed(rule, id, t->machine)) {
    dprintfx(D_FULLDEBUG, "%s: Command %d (%s) from user %s (uid %d) on %s passes its sender rule.\n",
             dprintf_command(), command, row->name.c_str(), id.user.c_str(), static_cast<int>(id.uid),
             host.c_str());
    return true;
  }
  // Gives the class its chance to explain the refusal; the driver then skips execute.
  t->senderRefused();
  char kinds[160];
  const bool no_rule = (rule & sender::kAllKinds) == 0;
  dprintfx(D_ALWAYS, "%s: Command %d (%s) from user %s (uid %d) on %s refused: %s%s.\n",
           dprintf_command(), command, row ? row->name.c_str() : transaction_name(command),
           id.authenticated ? id.user.c_str() : "(not authenticated)", static_cast<int>(id.uid),
           host.c_str(), no_rule ? "the command has no sender rule" : "the sender is not ",
           no_rule ? "" : sender::describe(rule, kinds, sizeof kinds));
  return false;
}

}  // namespace fwork
