// NetNamespaces: several machines on this one for a test: each a network
// namespace of its own with its own address, host name and hosts table,
// joined by a bridge in the root namespace.
// Input:  the number of machines; the test's programs to run on them.
// Action: makes namespaces "vnt<pid>-<n>-<i>", one veth pair each (eth0
//         inside, on the bridge "vb<pid>-<n>" outside), addresses
//         10.213.<subnet>.<i+2>/24 (the bridge is .1, so the test itself
//         reaches every machine), and /etc/netns/<namespace>/hosts naming
//         every machine (and the test's side as <prefix>-gw), so that names
//         resolve alike on every machine.  run() wraps a command line so
//         that it runs in a machine's namespace under its own host name (a
//         UTS namespace of its own).  The destructor removes the
//         namespaces, the bridge and the hosts folders; namespaces and
//         bridges that a killed test process left behind are removed by the
//         next set made.  The subnet is leased for the life of the set (an
//         flock on /tmp/varn-netns/<subnet>), so tests run in parallel.
//         endProcesses() kills whatever still runs in a machine's
//         namespace (processes that left their parent's session, such as a
//         node daemon's starters); the destructor does so for every machine
//         before it removes the namespaces, and the processes left in the
//         namespaces of a killed test process are killed with them.
// Caveat: needs root and the ip and unshare programs: available() says why
//         not, for GTEST_SKIP.  A process started in a namespace is the
//         test's to end: the programs it knows of are best stopped first,
//         each its own way.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/harness/Harness.h"

namespace harness {

class NetNamespaces {
 public:
  struct Machine {
    std::string ns;       // the namespace
    std::string host;     // its host name
    std::string address;  // its address
  };

  // Whether namespaces can be made here; `why` says why not.
  static bool available(std::string& why);
  // Whether a test of the cluster's programs on namespaces can run here:
  // namespaces can be made, munged runs and every one of `users` exists;
  // `why` says what is missing.
  static bool usableWith(const std::vector<std::string>& users, std::string& why);

  explicit NetNamespaces(int machines);
  ~NetNamespaces();
  NetNamespaces(const NetNamespaces&) = delete;
  NetNamespaces& operator=(const NetNamespaces&) = delete;

  // Whether every namespace, link and address was made; error() says what
  // failed.
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  const std::vector<Machine>& machines() const { return machines_; }
  const Machine& operator[](size_t i) const { return machines_.at(i); }
  // The address of the test's side (the bridge), and its name in the
  // machines' hosts tables.
  const std::string& gateway() const { return gateway_; }
  const std::string& gatewayHost() const { return gateway_host_; }

  // `argv` as it runs on machine `i`: in its namespace, under its host name.
  std::vector<std::string> run(size_t i, const std::vector<std::string>& argv) const;
  // The processes in machine `i`'s namespace now.
  std::vector<int> processes(size_t i) const;
  // Kills (SIGKILL) every process in machine `i`'s namespace and waits
  // (bounded) until none is left; answers how many it killed.
  int endProcesses(size_t i);
  // Cuts machine `i` off the network (its link goes down) or back on.
  bool setLink(size_t i, bool up);
  // Joins machines `members` by a subnet of their own: a bridge of its own
  // and one veth pair per member, named `ifname` inside; the k-th subnet
  // added (from 1) has the addresses 10.<213+k>.<the set's subnet>.<j+2>/24
  // for its j-th member.  Answers the members' addresses (empty when
  // something failed: error() says what).
  std::vector<std::string> addSubnet(const std::vector<size_t>& members, const std::string& ifname);
  // A second interface `ifname` of machine `i` on the set's own bridge, with
  // the address 10.213.<subnet>.<100+i>/24; answers it ("" on failure).
  std::string addInterface(size_t i, const std::string& ifname);
  // Sets the interface `ifname` of machine `i` down or up.
  bool setInterface(size_t i, const std::string& ifname, bool up);
  // Starts a MUNGE daemon of machine `i`'s own (the machine's key, its
  // address as the credentials' origin, its socket in `dir`), so that its
  // programs' credentials are seen as made on it; answers the socket ("" when
  // it did not start).  Ended with the set.
  std::string startMunge(size_t i, const std::string& dir);
  // The same for the test's side, in this namespace: its credentials are
  // seen as made on the bridge's address, the one its connections to the
  // machines come from (as a second machine's MUNGE daemon names its
  // network address, not its loopback).  Answers the socket ("" when it did
  // not start).  Ended with the set.
  std::string startGatewayMunge(const std::string& dir);

 private:
  bool sh(const std::string& command);
  // munged under `host`'s name with `address` as its origin, its files in
  // `dir`, its command line wrapped by `on`.
  std::string launchMunge(const std::string& host, const std::string& address, const std::string& dir,
                          const std::function<std::vector<std::string>(const std::vector<std::string>&)>& on);
  static int killIn(const std::string& ns);
  void removeStale();

  std::vector<Machine> machines_;
  std::vector<std::unique_ptr<Process>> munged_;
  std::string tag_, bridge_, gateway_, gateway_host_;
  std::vector<std::string> subnet_bridges_;
  int subnet_ = -1;
  int lease_fd_ = -1;
  bool ok_ = false;
  std::string error_;
};

}  // namespace harness
