// MachineQueries: see MachineQueries.h.
#include "resmgr/MachineQueries.h"

#include <set>
#include <string>
#include <vector>

#include "lib/config/VnConfig.h"
#include "lib/store/VnDatabase.h"
#include "lib/log/DebugFlags.h"
#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/model/Elements.h"
#include "lib/model/QueryParms.h"
#include "lib/model/Ref.h"
#include "lib/model/VnCluster.h"
#include "lib/model/VnRegion.h"
#include "lib/net/VnStream.h"
#include "lib/process/QueryAnswers.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/ResMgrMachine.h"

namespace resmgr {

namespace {

// Answers the queries about machines, machine groups, regions, the cluster and registered hosts,
// and passes on a job-queue daemon's version request. The four queries with parameters share one
// path: readParms decodes them, the stream gets the query's routing word and turns to encoding,
// the selected objects go out, then the ending integer, and the word goes back to 0. If the
// parameters cannot be read, no answer is sent and status stays 0. The registered-host query
// instead sends one merged list of names, closed by an end of record. shownHere and
// QueryMachines::writes apply the same rule for which machines appear.
constexpr unsigned kWordMachines = 0xc8000020u;
constexpr unsigned kWordGroups = 0xc80000e6u;
constexpr unsigned kWordRegions = 0xc80000cfu;
constexpr unsigned kWordClusters = 0xc8000012u;

// The resource manager's answers show the current machines that have
// reported to it.
bool shownHere(Machine* base, std::string* group) {
  // The read lock covers both the test and the copy of the group name, so the two belong to one
  // state of the machine. `group` is written only when the result is true, and may be null when no
  // name is wanted.
  auto* m = dynamic_cast<ResMgrMachine*>(base);
  if (!m) return false;
  MachineLock hold(m, "bool shownHere(Machine*)", MachineLock::Read);
  if (!(m->isCurrent() && m->hasBits(RM_REPORTED))) return false;
  if (group) *group = m->machine_group_name.c_str();
  return true;
}

// Decodes the query's parameters (referenced for the caller), or null.
QueryParms* readParms(VnStream& s, const char* failure) {
  // The reference taken here passes to the caller, who adopts it under the same label "readParms";
  // the failure path gives it back itself.
  auto* parms = new QueryParms(CmdParms::CMD_FROM_USER);
  parms->get_ref("readParms");
  s.decode();
  Element* e = parms;
  // route_decode may leave an object in `e` other than the one handed in. The parameters would
  // then not be in `parms`, so this counts as a failure and the stray object is discarded
  // separately.
  if (!Element::route_decode(s, e) || e != parms) {
    if (e != parms) Element::discard(e);
    dprintfx(D_ALWAYS, "%s", failure);
    parms->rel_ref("readParms");
    return nullptr;
  }
  s.skiprecord();
  return parms;
}

void copyList(const Vector<string>& from, Vector<string>& to) {
  for (int i = 0; i < from.count; ++i) to.insert(from.rep[i]);
}

}  // namespace

// ---- 32: machines

bool QueryMachines::writes(Element* e) {
  // Elements other than machines pass unfiltered. A machine that is not a ResMgrMachine is
  // refused, as it has no reported bit to test.
  if (e->sub_type() != VN_MachineType) return true;
  auto* m = dynamic_cast<ResMgrMachine*>(e);
  return m && m->isCurrent() && m->hasBits(RM_REPORTED);
}

void QueryMachines::do_command() {
  dprintfx(D_FULLDEBUG, "Got Query machines command\n");
  dprintfx(D_TRACE, "@@@ QueryMachines\n");
  Ref<QueryParms> parms =
      Ref<QueryParms>::adopt(readParms(*stream, "QueryMachines cannot receive QueryParms.\n"), "readParms");
  // Stays 0 through each early return below and becomes 1 only after the ending integer.
  status = 0;
  if (!parms.get()) return;
  copyList(parms->host_list, CmdHostList);
  CmdT = parms->query_flags;
  stream->routeFlag(kWordMachines);
  stream->encode();
  queryanswer::selectMachines(*parms, mrouter, shownHere);
  // Compares the whole flag word, unlike QueryRegions, which tests the one bit. Were QUERY_ALL 1,
  // flags of 1 would turn the filter on, while flags of 3 would let `enable` pass everything
  // selected.
  const bool exact_all = CmdT == QueryParms::QUERY_ALL;
  auto enable = [&](Element* e) { return !exact_all || writes(e); };
  if (!mrouter.route_machines(*stream, enable)) {
    dprintfx(D_ALWAYS, "QueryMachines cannot send machine data.\n");
    return;
  }
  // Without the all-machines filter the selection itself holds only
  // current machines that reported.
  send_ending_integer();
  stream->routeFlag(0u);
  status = 1;
}

// ---- 230: machine groups

void QueryMachineGroup::do_command() {
  dprintfx(D_FULLDEBUG, "Got Query machine group command\n");
  dprintfx(D_TRACE, "@@@ QueryMachineGroup\n");
  Ref<QueryParms> parms =
      Ref<QueryParms>::adopt(readParms(*stream, "QueryMachineGroup cannot receive QueryParms.\n"), "readParms");
  status = 0;
  if (!parms.get()) return;
  copyList(parms->host_list, CmdHostList);
  CmdT = parms->query_flags;
  stream->routeFlag(kWordGroups);
  stream->encode();
  queryanswer::selectGroups(*parms, mrouter, shownHere);
  if (!mrouter.route_machines(*stream, nullptr)) {
    dprintfx(D_ALWAYS, "QueryMachineGroup cannot send machine data.\n");
    return;
  }
  send_ending_integer();
  stream->routeFlag(0u);
  status = 1;
}

// ---- 207: regions

void QueryRegions::do_command() {
  ResMgrDaemon* d = ResMgrDaemon::theResMgr;
  dprintfx(D_FULLDEBUG, "Got Query regions command\n");
  dprintfx(D_TRACE, "@@@ QueryRegions\n");
  Ref<QueryParms> parms =
      Ref<QueryParms>::adopt(readParms(*stream, "QueryRegions cannot receive QueryParms.\n"), "readParms");
  status = 0;
  if (!parms.get()) return;
  CmdT = parms->query_flags;
  stream->routeFlag(kWordRegions);
  stream->encode();
  // Set before the work: a request without QUERY_ALL, or a daemon without a cluster, still gets an
  // answer made of the ending integer alone. Only a region that cannot be sent turns it back to 0.
  status = 1;
  if (!(CmdT & QueryParms::QUERY_ALL)) {
    dprintfx(D_ALWAYS, "Unknown query regions command type\n");
  } else {
    VnCluster* c = d ? d->my_cluster : nullptr;
    bool all = true;
    for (int i = 0; c && i < c->region_list.count; ++i) {
      VnRegion* r = c->region_list.rep[i];
      if (!r) continue;
      // Keeps the region alive while it is encoded. Its name is copied because the failure message
      // after rel_ref still needs it.
      r->get_ref("virtual void QueryRegions::do_command()");
      const std::string name = r->get_name().c_str();
      dprintfx(D_FULLDEBUG, "vnrstatus: send region %s\n", name.c_str());
      int ok;
      {
        // Held for the encoding alone. The inner block ends it before rel_ref, which may destroy
        // the region together with this lock.
        std::shared_lock<std::shared_mutex> hold(r->region_lock);
        ok = Element::route_encode(*stream, r);
      }
      r->rel_ref("virtual void QueryRegions::do_command()");
      if (!ok) {
        dprintfx(D_ALWAYS, "Cannot send region %s\n", name.c_str());
        status = 0;
        all = false;
        break;
      }
    }
    if (all) dprintfx(D_ALWAYS, "vnrstatus: All regions sent\n");
  }
  send_ending_integer();
  stream->routeFlag(0u);
}

// ---- 18: the cluster

void QueryClusters::do_command() {
  ResMgrDaemon* d = ResMgrDaemon::theResMgr;
  dprintfx(D_FULLDEBUG, "Got Query clusters command\n");
  dprintfx(D_TRACE, "@@@ QueryClusters\n");
  Ref<QueryParms> parms = Ref<QueryParms>::adopt(readParms(*stream, ""), "readParms");
  status = 0;
  if (!parms.get() || !d) return;
  CmdT = parms->query_flags;
  stream->routeFlag(kWordClusters);
  stream->encode();
  // A failure here leaves status 0 and skips the ending integer, so a cut-off answer is not closed
  // like a whole one.
  if (!queryanswer::routeClusterAnswer(*stream, CmdT, d->my_cluster, d->ownName())) return;
  send_ending_integer();
  stream->routeFlag(0u);
  status = 1;
}

// ---- 223: the registered hosts

namespace {

// The hosts registered in the configuration database, when the
// configuration comes from one (none otherwise); 0, or -1 with `error`.
int registeredHosts(std::vector<std::string>& out, std::string& error) {
  // No configuration, no master data or a source other than a database each return 0 with `out`
  // untouched; the caller then goes on with an empty list, not an error.
  VnConfig* cfg = VnNetProcess::theConfig;
  const MasterConfigData* master = cfg ? cfg->master_config_data.get() : nullptr;
  if (!master || !(master->_flags & MasterConfigData::SOURCE_IS_DB)) return 0;
  auto db = vndb::VnDatabase::open(master->odbc_stanza, "", "", false, 1, &error);
  if (!db) return -1;
  if (db->getRegisteredHostList(out) != 0) {
    error = db->lastError();
    return -1;
  }
  return 0;
}

}  // namespace

void QueryRegisteredHostsInboundTransaction::do_command() {
  const char* fn = "virtual void QueryRegisteredHostsInboundTransaction::do_command()";
  const char* who = machine ? machine->name.c_str() : "an unknown machine";
  dprintfx(D_TRACE, "@@@ QueryRegisteredHosts transaction received from %s\n", who);
  stream->skiprecord();
  stream->encode();
  Vector<string> names(0, 5);
  std::set<std::string> seen;
  // With the configuration in a database, its registered hosts come first,
  // in the database's order.
  std::vector<std::string> registered;
  std::string error;
  if (registeredHosts(registered, error) != 0) {
    dprintfx(D_ALWAYS, "%s: cannot read the registered hosts for %s: %s\n", fn, who,
             escapeForLog(error).c_str());
    // An unreadable database ends the query without a list, instead of with one that holds only
    // the configured machines.
    status = 0;
    return;
  }
  for (const std::string& h : registered) {
    // These names go in without a lookup; `seen` just records them for the pass below. With a and
    // b registered and b and c configured, the list becomes a, b, c.
    names.insert(string(h.c_str()));
    seen.insert(h);
  }
  // Then the configured machines of every group ('+' groups included) that
  // are not listed yet (the names compared exactly), each once.
  auto listed = [&](const string& n) { return !seen.insert(n.c_str()).second; };
  for (Machine* base : Machine::all_machines()) {
    auto* m = dynamic_cast<ResMgrMachine*>(base);
    if (!m || !m->isCurrent()) continue;
    string group;
    {
      // Held only while the group name is copied; the list work and logging after it run without
      // the machine's lock.
      MachineLock hold(m, fn, MachineLock::Read);
      group = m->machine_group_name;
    }
    // The empty group is tested first, so a machine without a group is not recorded in `seen`.
    if (group.empty() || listed(m->name)) continue;
    dprintfx(D_FULLDEBUG, "Merging configured host %s to registered hosts\n", m->name.c_str());
    names.insert(m->name);
  }
  dprintfx(D_FULLDEBUG, "Registered hostlist size =%d\n", names.count);
  for (int i = 0; i < names.count; ++i)
    dprintfx(D_FULLDEBUG, "Found registered host[%d]=%s in list\n", i, escapeForLog(names.rep[i].c_str()).c_str());
  if (!names.route(*stream)) {
    dprintfx(D_ALWAYS, "%s: Cannot send the registered host list to %s\n",
             "virtual void QueryRegisteredHostsInboundTransaction::do_command()", who);
    status = 0;
    return;
  }
  status = stream->endofrecord(1);
  if (!status)
    dprintfx(D_FULLDEBUG, "%s: unable to send endofrecord\n",
             "virtual void QueryRegisteredHostsInboundTransaction::do_command()");
}

// ---- 234: the node daemons' versions for a job-queue daemon

void QueryMachineVersionCommand::do_command() {
  ResMgrDaemon* d = ResMgrDaemon::theResMgr;
  auto* m = dynamic_cast<ResMgrMachine*>(machine);
  const char* who = machine ? machine->name.c_str() : "an unknown machine";
  dprintfx(D_FULLDEBUG, "Got QueryMachineVersion command from %s\n", who);
  // The request carries no values, so skipping its record is the whole read. The result stays as
  // the status even when the next check returns without forwarding.
  status = stream->skiprecord();
  if (!status) {
    dprintfx(D_ALWAYS, "%s: Error route endofrecord from schedd daemon on %s.\n",
             "virtual void QueryMachineVersionCommand::do_command()", who);
    return;
  }
  if (!d || !m) return;
  dprintfx(D_FULLDEBUG, "calling forwardStartdUpdateInfoToSchedd to %s\n", who);
  // A list of one: the forward is meant for the asking daemon alone.
  std::vector<ResMgrMachine*> to = {m};
  d->forwardStartdUpdateInfoToSchedd(to, 0);
}

}  // namespace resmgr
