// SenderRules: who a command's sender is, decided once for every program
// from the connection's proven identity (the uid and user its credential
// proved, the host its socket came from), never from a name in the request.
// Input:  a sender rule of a command row (lib/trans/CommandRow.h), the
//         identity and peer machine of the connection; the configuration
//         read last (VnNetProcess::theConfig, the cluster object).
// Action: install() makes these the kinds the command driver checks; the
//         single answers below serve the classes that check the request's
//         data on top of their row (the owner of this job, one of this
//         step's machines).
//           Root             uid 0 on this machine
//           DaemonUser       root or VarnUserid on this machine
//           Administrator    a user of the administrator list
//           LocalMaster      root or VarnUserid on this machine
//           CentralManager   root or VarnUserid on the current central
//                            manager's host
//           ClusterDaemon    root or VarnUserid on a configured machine
//           NodeDaemon       ... on a configured machine with a node daemon
//           QueueDaemon      ... on a configured machine with a job-queue
//                            daemon
//           OtherClusterDaemon  ... on a gateway of another configured
//                            cluster or on its central manager's host
//           RegionManager    ... on a machine a configured region lists
//                            among its region managers
//           PeerCluster      the daemon of another cluster that TLS proved
//                            (PeerIdentity::cluster); without TLS in the
//                            multicluster, the daemon user on a gateway of
//                            another configured cluster
// Caveat: "this machine" is the peer host naming the local host (its name,
//         localhost or 127.0.0.1).  A daemon whose machines are kept in
//         objects of its own overrides VnNetProcess::configuredAs.
#pragma once

#include <string>

struct PeerIdentity;
class Machine;

namespace sender {

// Installs the check into the command driver (VnNetProcess does at start).
void install();

bool isLocalHost(const std::string& host);
bool isDaemonUser(const PeerIdentity& id);  // root or VarnUserid, any host
bool isAdministrator(const PeerIdentity& id);
bool isCentralManager(const PeerIdentity& id, Machine* m);
// Whether `host` is named by a configured region among its region
// managers; with `region` given, by that region.
bool isRegionManagerHost(const std::string& host, const std::string& region = std::string());
// The kinds of `rule` that `id` from `m` is (the driver's check).
bool check(unsigned rule, const PeerIdentity& id, Machine* m);
// The job's owner: the proven uid is the owner's, or the proven user name
// is the owner's name.
bool isJobOwner(const PeerIdentity& id, long owner_uid, const std::string& owner_name);
// One of a step's machines: the daemon user on one of `hosts`.
template <class Hosts>
bool isStepMachine(const PeerIdentity& id, Machine* m, const Hosts& hosts);
bool isDaemonUserOnHost(const PeerIdentity& id, Machine* m, const std::string& host);

template <class Hosts>
bool isStepMachine(const PeerIdentity& id, Machine* m, const Hosts& hosts) {
  for (const auto& h : hosts)
    if (isDaemonUserOnHost(id, m, std::string(h.c_str()))) return true;
  return false;
}

}  // namespace sender
