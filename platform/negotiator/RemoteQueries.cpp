// RemoteQueries: see RemoteQueries.h.
#include "platform/negotiator/RemoteQueries.h"

#include <shared_mutex>
#include <vector>

#include "lib/config/VnConfig.h"
#include "lib/log/dprintfx.h"
#include "lib/model/QueryParms.h"
#include "lib/model/Vector.h"
#include "lib/model/VnMachine.h"
#include "lib/net/VnStream.h"
#include "lib/net/datum.h"
#include "lib/trans/AllCommands.h"
#include "lib/trans/PeerMachine.h"
#include "platform/negotiator/Negotiator.h"
#include "platform/negotiator/UserJobControl.h"

namespace {
constexpr int kEndingValue = 9;
}  // namespace

void RemoteQueryInbound::do_command() {
  const std::string host = fwork::machineName(machine);
  const int command = stream->routeCommand();
  stream->decode();
  Element* e = nullptr;
  stream->limitInput(1L << 20);
  const bool decoded = Element::route_decode(*stream, e) && e && e->sub_type() == VN_QueryParmsType;
  stream->limitInput(-1);
  if (!decoded) {
    dprintfx(D_ALWAYS, "NEGOTIATOR: Cannot receive the query parameters from %s.\n", host.c_str());
    Element::discard(e);
    status = 0;
    return;
  }
  stream->skiprecord();
  auto* p = static_cast<QueryParms*>(e);
  p->get_ref("RemoteQueryInbound");
  PeerIdentity as;
  const bool served = userjobs::relayedRequester(this, *p, as);
  p->rel_ref("RemoteQueryInbound");

  stream->encode();
  stream->routeFlag(VN_XactSchedd, VN_XactSchedd, command);
  bool ok = true;
  int sent = 0;
  if (command == QueryClassesCmd) {
    // Four lists: the class names, their slots, their free slots and their
    // limits over the cluster; then the end of record.
    Vector<string> names;
    Vector<int> max, free, constraints;
    if (served)
      for (const auto& [name, c] : Negotiator::the()->matcher.classSlots()) {
        names.insert(string(name.c_str()));
        max.insert(c.max);
        free.insert(c.free);
        constraints.insert(c.max_jobs);
      }
    ok = stream->route(names) && stream->route(max) && stream->route(free) && stream->route(constraints) &&
         stream->endofrecord(1);
    dprintfx(D_ALWAYS, "NEGOTIATOR: Query %d of %s answered with %d classes%s.\n", command, host.c_str(),
             names.size(), ok ? "" : " (the answer failed)");
    status = ok ? 1 : 0;
    return;
  }
  if (served && command == QueryJobsCmd) {
    // Routed in memory under the matcher's lock, then written out.
    datum buf;
    {
      VnStream jobs(buf, XDR_ENCODE);
      jobs.takeSettings(*stream);
      sent = Negotiator::the()->matcher.routeKnownJobs(jobs);
      ok = sent == 0 || (sent > 0 && jobs.xdrbuf_flush());
    }
    ok = ok && (sent == 0 || stream->putEncoded(buf.dptr, static_cast<size_t>(buf.dsize)));
  } else if (served && command == QueryMachinesCmd && VnNetProcess::theConfig) {
    for (VnMachine* m : VnNetProcess::theConfig->machines) {
      if (!m || !ok) continue;
      std::shared_lock<std::shared_mutex> hold(m->object_lock);
      ok = Element::route_encode(*stream, m) != 0;
      if (ok) ++sent;
    }
  }
  Element* end = Element::allocate_int(kEndingValue);
  ok = ok && Element::route_encode(*stream, end) && stream->endofrecord(1);
  Element::discard(end);
  dprintfx(D_ALWAYS, "NEGOTIATOR: Query %d of %s answered with %d objects%s.\n", command, host.c_str(), sent,
           ok ? "" : " (the answer failed)");
  status = ok ? 1 : 0;
}
