// ClusterAccess: configuration values and machine services for the daemon.
#include "schedd/core/ClusterAccess.h"

#include <netdb.h>

#include "lib/config/VnConfig.h"
#include "lib/model/VnCluster.h"
#include "lib/model/VnMCluster.h"
#include "lib/model/VnMachine.h"
#include "lib/trans/InboundTransAction.h"
#include "lib/trans/PeerMachine.h"
#include "lib/log/Printer.h"
#include "lib/process/VnNetProcess.h"
#include "lib/trans/MachineQueueTable.h"
#include "schedd/core/ScheddMachine.h"
#include "schedd/core/VxDaemon.h"

namespace schedd {

namespace cluster {

namespace {
// Answers the daemon core's questions about settings, the local machine and a transaction's peer
// from process-wide objects, testing the daemon, process and configuration pointers for null
// before use. The settings getters read through cfg(), which falls back to one static,
// default-built ScheddSettings while no daemon object exists. The peer checks turn a transaction
// into a machine name with peerName and look that name up in VnConfig::this_cluster; a cluster
// found this way carries a reference that somebody has to release.
const ScheddSettings& cfg() {
  static const ScheddSettings defaults;
  return VxDaemon::theVxDaemon ? VxDaemon::theVxDaemon->settings : defaults;
}
}  // namespace

int scheddStreamPort() { return cfg().schedd_stream_port; }
int scheddStatusPort() { return cfg().schedd_status_port; }
string scheddLog() { return string(cfg().schedd_log.c_str()); }
// The pointer leads into the live settings string, so it must not be kept across a change of the
// settings; scheddLog hands out a copy instead.
const char* scheddDebug() { return cfg().schedd_debug.c_str(); }
long long scheddMaxLogSize() { return cfg().schedd_max_log_size; }
long long scheddMaxLogBufferSize() { return cfg().schedd_max_logbuffer_size; }
int scheddTruncLogOnOpen() { return cfg().schedd_trunc_log_on_open; }
int configCount() { return VnConfig::global_config_count; }
int scheddInterval() { return cfg().schedd_interval; }
int ckptCleanupInterval() { return cfg().ckpt_cleanup_interval; }
std::string ckptCleanupProgram() { return cfg().ckpt_cleanup_program; }
std::string administratorUser() {
  VnConfig* c = VnNetProcess::theConfig;
  return c && c->master_config_data ? c->master_config_data->varn_userid : std::string("varn");
}
int cmRecoveryTimeout() {
  return VxDaemon::theVxDaemon ? VxDaemon::theVxDaemon->cm_recovery_timeout : 0;
}

std::vector<string> adminList() {
  std::vector<string> out;
  for (const std::string& a : cfg().admin_list) out.push_back(string(a.c_str()));
  return out;
}

string peerName(InboundTransAction* t) { return string(fwork::machineName(t->machine).c_str()); }

int nameCompare(const string& a, const string& b) { return Machine::nameCompare(a, b); }

bool isLocalMasterOrAdmin(const PeerIdentity& id) {
  // Identity fields count for nothing until the peer is authenticated, so this test has to stay
  // ahead of the uid and name tests.
  if (!id.authenticated) return false;
  VnNetProcess* p = VnNetProcess::theVnNetProcess;
  bool local = p && (Machine::nameCompare(id.host.c_str(), p->my_hostname.c_str()) == 0 ||
                     id.host == "localhost" || id.host == "127.0.0.1");
  // Uid 0 is enough only from this host; root of another machine gets through only if its user
  // name is in the admin list.
  if (id.uid == 0 && local) return true;
  for (const string& a : adminList())
    if (a == string(id.user.c_str())) return true;
  return false;
}

VnMCluster* peerCluster(InboundTransAction* t) {
  VnCluster* c = VnConfig::this_cluster;
  if (!c) return nullptr;
  VnMCluster* mc = c->getRemoteCluster(peerName(t));
  // The second lookup runs only when the first finds nothing. Whichever one succeeds, its
  // reference passes to the caller.
  return mc ? mc : c->getRemoteClusterManagedFrom(peerName(t));
}

bool fromOtherClusterDaemon(InboundTransAction* t) {
  if (!VnNetProcess::isClusterDaemonUser(t->identity())) return false;
  VnMCluster* mc = peerCluster(t);
  if (!mc) return false;
  // Only the existence of the cluster matters here, so the reference from peerCluster is given
  // back at once; returning without this would leak it.
  mc->rel_ref("cluster::fromOtherClusterDaemon");
  return true;
}

string managingCluster(InboundTransAction* t) {
  VnCluster* c = VnConfig::this_cluster;
  if (!c || !VnNetProcess::isClusterDaemonUser(t->identity())) return string();
  VnMCluster* mc = c->getRemoteClusterManagedFrom(peerName(t));
  if (!mc) return string();
  // The name is taken while the reference is still held, because mc must not be touched after
  // rel_ref. A cluster marked local yields the same empty string as no match.
  string name = mc->local ? string() : mc->_name;
  mc->rel_ref("cluster::managingCluster");
  return name;
}

ScheddMachine* localMachine() {
  VnNetProcess* p = VnNetProcess::theVnNetProcess;
  if (!p) return nullptr;
  Machine* m = Machine::get_machine(p->my_hostname);
  // A first call may add this host to the machine table. The cast below gives null when the entry
  // is not a ScheddMachine, so callers test the result as storeMachineCounts does.
  if (!m) m = Machine::add_machine(p->my_hostname.c_str());
  return dynamic_cast<ScheddMachine*>(m);
}

void storeMachineCounts(const MachineCounts& k, int state, int steps) {
  ScheddMachine* m = localMachine();
  if (!m) return;
  m->setCounts(k.running, k.starting, k.pending, k.idle, k.unexpanded, k.held, k.removed,
               k.remove_pending, k.completed, k.not_run, state, steps);
}

int queueToLocalMaster(OutboundTransAction* t) {
  VnNetProcess* p = VnNetProcess::theVnNetProcess;
  // Without a process object or a transaction nothing is queued and the answer is 0.
  if (!p || !t) return 0;
  return MachineQueueTable::queueTransaction(std::string(p->my_hostname.c_str()), "master",
                                             cfg().master_port, t, SockStream, 0);
}

std::vector<string> knownMachineNames() {
  // all_machines copies the table under its lock; the machines live as long
  // as the table.
  std::vector<string> out;
  for (Machine* m : Machine::all_machines()) out.push_back(m->name);
  return out;
}

void resolveMachine(const string& name) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // The addresses are freed unread and a failed lookup goes unreported, so the caller learns
  // nothing from the call, though it may block while the resolver works. The list is freed only on
  // success, when res is valid.
  if (getaddrinfo(name.c_str(), nullptr, &hints, &res) == 0 && res) freeaddrinfo(res);
}

void finishLogging(int) {}

}  // namespace cluster

}  // namespace schedd
