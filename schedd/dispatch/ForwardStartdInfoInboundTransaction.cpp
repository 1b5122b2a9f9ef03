// ForwardStartdInfoInboundTransaction and QueryMachineVersionOutboundTransaction:
// see ForwardStartdInfoInboundTransaction.h.
#include "schedd/dispatch/ForwardStartdInfoInboundTransaction.h"

#include "lib/model/VnMachine.h"
#include "lib/trans/AllCommands.h"
#include "lib/thread/ControlLock.h"
#include "lib/trans/PeerMachine.h"
#include "lib/model/Vector.h"
#include "lib/log/dprintfx.h"
#include "lib/net/VnStream.h"
#include "schedd/core/VxDaemon.h"

namespace schedd {

// Records the protocol versions that the resource manager reports for machines and wakes the
// threads waiting for them. The query goes out as one transaction, which reads no answer itself;
// the versions come in through the other, as two parallel lists. The daemon's is_query_on_way flag
// and the startd_upd_cond condition, both handled under startd_upd_mtx, tie the answer to the rest
// of the daemon.
void ForwardStartdInfoInboundTransaction::set_thread_control() { fwork::loseControl(); }

void ForwardStartdInfoInboundTransaction::do_command() {
  static const char* fn = "virtual void ForwardStartdInfoInboundTransaction::do_command()";
  dprintfx(D_FULLDEBUG | D_DAEMON, "Got ForwardStartdInfoTransaction cmd\n");
  std::string peer = fwork::machineName(machine);
  Vector<string> names(0, 5);
  Vector<int> versions(0, 5);
  stream->decode();
  // The names must be read before the versions, because both lists are taken from the same stream
  // in that order.
  if (!names.route(*stream)) {
    dprintfx(D_ALWAYS, "%s: Error route mach_list from Resource Manager on %s.\n", fn, peer.c_str());
    status = 0;
    return;
  }
  if (!versions.route(*stream)) {
    dprintfx(D_ALWAYS, "%s: Error route protocol_list from Resource Manager on %s.\n", fn, peer.c_str());
    status = 0;
    return;
  }
  if (names.size() == 0) return;
  // Entry i of one list belongs to entry i of the other. With 3 names and 2 versions the pairing
  // is unknown, so the message is dropped before any machine is touched.
  if (names.size() != versions.size()) {
    dprintfx(D_ALWAYS, "%s: %d machines but %d protocol versions from Resource Manager on %s; nothing changed.\n",
             fn, names.size(), versions.size(), peer.c_str());
    status = 0;
    return;
  }
  bool changed = false;
  for (int i = 0; i < names.size(); ++i) {
    Machine* m = Machine::find_machine(names[i], 1);
    // A name that yields no machine is skipped, and the rest of the list is still handled.
    if (!m) continue;
    VnMachine* vm = dynamic_cast<VnMachine*>(m);
    dprintfx(D_LOCKS, "%s: Requesting lock for machine %s.\n", fn, m->name.c_str());
    // Held from reading the known version until the new one is stored, so the comparison and the
    // update act on the same value.
    m->object_lock.lock();
    dprintfx(D_LOCKS, "%s: Acquired lock for machine %s.\n", fn, m->name.c_str());
    int known = m->lastKnownVersion();
    int v = versions[i];
    if (known == v) {
      dprintfx(D_DAEMON, "%s, mach %s protocol version is not changed from last Tx: %d.\n", fn,
               m->name.c_str(), v);
    } else {
      dprintfx(D_DAEMON, "%s, mach %s protocol version will be updated from %d to %d.\n", fn,
               m->name.c_str(), known, v);
      // A received -1 does not overwrite the version already stored.
      if (v != -1) m->setVersion(v);
      // Only a VnMachine has change bits to set; for another kind of Machine the cast gave null
      // and just the version is updated.
      if (vm) vm->setChangeBit(VN_VarProtocol);
      changed = true;
    }
    m->object_lock.unlock();
    dprintfx(D_LOCKS, "%s: Released lock for machine %s.\n", fn, m->name.c_str());
    // Gives back the reference from the lookup, after the last use of m.
    m->rel_ref(fn);
  }
  VxDaemon* d = VxDaemon::theVxDaemon;
  // Taken once the loop has released every machine lock, so this method never holds both kinds at
  // once.
  d->startd_upd_mtx.lock();
  if (changed) {
    dprintfx(D_DAEMON, "%s, broadcast that some nodes protocol version received from resmgr.\n", fn);
    d->startd_upd_cond.broadcast();
  }
  // Cleared even when no version differed, since the query has been answered either way.
  d->is_query_on_way = 0;
  d->startd_upd_mtx.unlock();
}

QueryMachineVersionOutboundTransaction::QueryMachineVersionOutboundTransaction()
    : OutboundTransAction(QueryMachineVersionCmd, SockStream) {
  origin = VN_XactSchedd;
  destination = VN_XactResd;
}

void QueryMachineVersionOutboundTransaction::set_thread_control() { fwork::loseControl(); }

void QueryMachineVersionOutboundTransaction::do_command() {
  stream->encode();
  // The request has no body: the end of the record is all that is sent here, and its result
  // becomes the transaction's status.
  status = stream->endofrecord(1);
}

}  // namespace schedd
