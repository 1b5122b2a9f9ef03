// RemoteQueries: see RemoteQueries.h.
#include "platform/negotiator/RemoteQueries.h"

#include <shared_mutex>
#include <vector>

#include "lib/config/VnConfig.h"
#include "lib/log/dprintfx.h"
#include "lib/model/MachineRouter.h"
#include "lib/model/QueryParms.h"
#include "lib/model/Ref.h"
#include "lib/model/Step.h"
#include "lib/model/VnCluster.h"
#include "lib/model/Vector.h"
#include "lib/model/VnMachine.h"
#include "lib/net/VnStream.h"
#include "lib/net/datum.h"
#include "lib/process/QueryAnswers.h"
#include "lib/trans/AllCommands.h"
#include "lib/trans/PeerMachine.h"
#include "platform/negotiator/Negotiator.h"
#include "platform/negotiator/UserJobControl.h"

namespace {

// Written after the objects of an answer, so an answer with no objects is still a whole record.
constexpr int kEndingValue = 9;

// The match is exact and case-sensitive.
bool listed(const Vector<string>& list, const std::string& name) {
  for (int i = 0; i < list.count; ++i)
    if (name == list.rep[i].c_str()) return true;
  return false;
}

// This central manager shows every machine of its table.
bool shownHere(Machine* base, std::string* group) {
  // An entry that is not a VnMachine is left out of the selection; otherwise its group name is
  // copied under the object's shared lock, since another thread may be changing the machine.
  auto* m = dynamic_cast<VnMachine*>(base);
  if (!m) return false;
  if (group) {
    std::shared_lock<std::shared_mutex> hold(m->object_lock);
    *group = m->machine_group_name.c_str();
  }
  return true;
}

}  // namespace

// The objects of the answer before the ending integer; false when writing
// failed.  `sent` counts the objects (the jobs, summaries, or the machines
// and groups the selection holds).
bool RemoteQueryInbound::answer(int command, const QueryParms& p, int& sent) {
  Negotiator* n = Negotiator::the();
  switch (command) {
    case QueryJobsCmd: {
      // Routed in memory under the matcher's lock, then written out.
      const queryanswer::StepSelection selection = queryanswer::StepSelection::of(p);
      // A query for everything bypasses the selection, so each step the matcher knows passes the
      // filter.
      const bool all = (p.query_flags & QueryParms::QUERY_ALL) != 0;
      datum buf;
      bool ok;
      {
        // The buffer takes the connection's settings before anything is routed, because its bytes
        // are later put into that stream as they are. A slow peer then delays only the write and
        // not the matcher's lock.
        VnStream jobs(buf, XDR_ENCODE);
        jobs.takeSettings(*stream);
        sent = n->matcher.routeKnownJobs(jobs, [&](Step* s) { return all || selection.selects(s); });
        // No jobs is a good answer with nothing to flush or copy; a negative count is a failure
        // and makes the method return false.
        ok = sent == 0 || (sent > 0 && jobs.xdrbuf_flush());
      }
      return ok && (sent <= 0 || stream->putEncoded(buf.dptr, static_cast<size_t>(buf.dsize)));
    }
    case QueryMachinesCmd:
    case QueryMachineGroupCmd: {
      MachineRouter router;
      if (command == QueryMachineGroupCmd) {
        queryanswer::selectGroups(p, router, shownHere);
      } else {
        // The groups, their member machines, and for the whole cluster the
        // machines of no group too.
        queryanswer::selectMachines(p, router, shownHere);
        if ((p.query_flags & QueryParms::QUERY_ALL) && VnNetProcess::theConfig)
          for (VnMachine* m : VnNetProcess::theConfig->machines)
            if (m) router.addHost(m->name.c_str());
      }
      sent = static_cast<int>(router.hostCount());
      return router.route_machines(*stream, nullptr) != 0;
    }
    case QueryClustersCmd: {
      // The negotiator's own cluster object comes first and the configured one is the fallback;
      // with neither, sent is 0 and the host name passed on is empty.
      VnCluster* c = n->my_cluster ? n->my_cluster : VnConfig::this_cluster;
      sent = c ? 1 : 0;
      return queryanswer::routeClusterAnswer(*stream, p.query_flags, c, c ? c->resmgr_host_name.c_str() : "");
    }
    case QueryJobQueueSummaryCmd: {
      queryanswer::JobSummaries summaries(p.query_flags);
      // The walk over the known steps is skipped when the flags ask for no summary.
      if (summaries.wanted()) n->matcher.forEachKnownStep([&](Step* s, int state) { summaries.count(s, state); });
      sent = static_cast<int>(summaries.size());
      return summaries.route(*stream, "RemoteQueryInbound");
    }
    // An unlisted command writes nothing and still succeeds, so the caller sends the ending
    // integer alone.
    default: return true;
  }
}

void RemoteQueryInbound::do_command() {
  const std::string host = fwork::machineName(machine);
  const int command = stream->routeCommand();
  stream->decode();
  Element* e = nullptr;
  // The query may take at most 1 MiB (1L << 20) of input while it is decoded; the limit is lifted
  // right after, before either outcome is handled.
  stream->limitInput(1L << 20);
  // The subtype is checked here because the element is later cast to QueryParms without a further
  // check.
  const bool decoded = Element::route_decode(*stream, e) && e && e->sub_type() == VN_QueryParmsType;
  stream->limitInput(-1);
  if (!decoded) {
    dprintfx(D_ALWAYS, "NEGOTIATOR: Cannot receive the query parameters from %s.\n", host.c_str());
    Element::discard(e);
    status = 0;
    return;
  }
  stream->skiprecord();
  Ref<QueryParms> p(static_cast<QueryParms*>(e), "RemoteQueryInbound");
  PeerIdentity as;
  // A request that is not served still gets an answer of the normal shape, only empty, so the
  // sender's reading does not change.
  const bool served = userjobs::relayedRequester(this, *p, as);

  stream->encode();
  stream->routeFlag(VN_XactSchedd, VN_XactSchedd, command);
  bool ok = true;
  int sent = 0;
  if (command == QueryClassesCmd) {
    // Four lists: the class names, their slots, their free slots and their
    // limits over the cluster; then the end of record.
    Vector<string> names;
    // The four lists run in parallel: entry i of each belongs to the class names[i], so a skipped
    // class must be skipped in all of them.
    Vector<int> max, free, constraints;
    if (served)
      for (const auto& [name, c] : Negotiator::the()->matcher.classSlots()) {
        // The class list narrows the answer only when the flag is set and the list is not empty; a
        // flag with an empty list gives every class.
        if ((p->query_flags & QueryParms::QUERY_CLASS) && p->class_list.count &&
            !listed(p->class_list, name))
          continue;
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
  if (served) ok = answer(command, *p, sent);
  Element* end = Element::allocate_int(kEndingValue);
  // The ending integer is written only after the objects went out whole, so a broken answer never
  // looks complete.
  ok = ok && Element::route_encode(*stream, end) && stream->endofrecord(1);
  Element::discard(end);
  dprintfx(D_ALWAYS, "NEGOTIATOR: Query %d of %s answered with %d objects%s.\n", command, host.c_str(), sent,
           ok ? "" : " (the answer failed)");
  status = ok ? 1 : 0;
}
