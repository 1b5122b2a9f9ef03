// ClusterAccess: the configuration values and machine-table services the
// job-queue daemon's core reads, in one place.
// Input:  the daemon's values copied out of the cluster object that the
//         framework's configuration step read (VxDaemon::settings, from
//         VnNetProcess::my_cluster), the framework's members, the machine
//         table, the authenticated peer of a connection.
// Action: ports, log settings, intervals (with the defaults that apply
//         without a cluster object), the administrators, the local machine
//         and the peer checks of the daemon's transactions.
// Caveat: values are read where they are used, so a reconfiguration takes
//         effect at their next use.
#pragma once

#include <string>
#include <vector>

#include "lib/thread/ControlLock.h"
#include "lib/util/String.h"

class InboundTransAction;
class OutboundTransAction;
class VnMachine;
class VnMCluster;

namespace schedd {

class ScheddMachine;

namespace cluster {

int scheddStreamPort();        // 0 without a cluster object
int scheddStatusPort();        // 0 without a cluster object
string scheddLog();
const char* scheddDebug();
long long scheddMaxLogSize();
long long scheddMaxLogBufferSize();
int scheddTruncLogOnOpen();
int configCount();
int scheddInterval();          // 0: use the default
int ckptCleanupInterval();
std::string ckptCleanupProgram();
// The administrator user (VarnUserid).
std::string administratorUser();
int cmRecoveryTimeout();
std::vector<string> adminList();

string peerName(InboundTransAction* t);
int nameCompare(const string& a, const string& b);
// The local machine's root (its master) or an administrator of the cluster.
bool isLocalMasterOrAdmin(const PeerIdentity& id);
// The configured cluster, other than this one, that the peer of `t` is a
// gateway host or the central manager of, with a reference for the caller;
// null when there is none.
VnMCluster* peerCluster(InboundTransAction* t);
// The peer is the daemon user on a gateway host of another configured
// cluster (what that cluster's central manager sends from).
bool fromOtherClusterDaemon(InboundTransAction* t);
// The name of the other configured cluster whose central manager sent `t`
// as the daemon user; "" when it came from anyone else.
string managingCluster(InboundTransAction* t);

ScheddMachine* localMachine();
struct MachineCounts {
  int running, starting, pending, idle, unexpanded, held, removed, remove_pending, completed,
      not_run;
};
void storeMachineCounts(const MachineCounts& c, int state, int steps);
int queueToLocalMaster(OutboundTransAction* t);
std::vector<string> knownMachineNames();
void resolveMachine(const string& name);
// Flushes the log before the process ends with `status`.
void finishLogging(int status);

}  // namespace cluster

}  // namespace schedd
