// CommandRow: one row of a program's command list: the command number, the
// name its table gives it, the run function of its transaction class, who
// may send it and how it holds the global control lock.
// Input:  a program's list of rows, written once as an X-macro file
//         (<program>/<Program>Commands.def) of
//           VN_COMMAND(command, "table name", class, sender rule, lock mode)
//           VN_COMMAND_NAMED(command, "table name")   (named, not served)
//         and turned into rows with VN_COMMAND_ROWS (see below).
// Action: the sender rule is a set of the kinds of sender below; the driver
//         (CommandDriver) runs the transaction only when the connection's
//         proven identity is one of them.  A row without any (sender::None)
//         is refused, as is a number with no row.
// Caveat: rules that compare the request's data (the owner of this job,
//         one of this step's machines) are the class's own, checked on top
//         of the row's rule once the request is read: such a row names the
//         wider sender (sender::AnyUser, sender::ClusterDaemon) and the
//         class's check.  The kinds are decided by the process layer (see
//         lib/process/SenderRules.h); here they are only named.
#pragma once

#include "lib/trans/CommandTable.h"

struct PeerIdentity;
class Machine;

namespace sender {

enum Rule : unsigned {
  None = 0,
  // Any authenticated user: for the users' own commands.
  AnyUser = 1u << 0,
  // Root on this machine.
  Root = 1u << 1,
  // The daemon user (root or the configured VarnUserid) on this machine.
  DaemonUser = 1u << 2,
  // A user of the configuration's administrator list, from any machine.
  Administrator = 1u << 3,
  // The local master: root or the daemon user on this machine.
  LocalMaster = 1u << 4,
  // The current central manager: the daemon user on its host.
  CentralManager = 1u << 5,
  // A daemon of this cluster: the daemon user on a configured machine.
  ClusterDaemon = 1u << 6,
  // The daemon user on a machine the configuration gives a node daemon.
  NodeDaemon = 1u << 7,
  // The daemon user on a machine the configuration gives a job-queue daemon.
  QueueDaemon = 1u << 8,
  // The daemon user on a gateway of another configured cluster.
  OtherClusterDaemon = 1u << 9,
  // The daemon user on a machine that a region of the configuration names
  // among its region managers.
  RegionManager = 1u << 10,
  // The daemon of another cluster of the multicluster: over TLS, the
  // cluster its certificate proved (from one of its gateway hosts); without
  // TLS, the daemon user on a gateway host of another configured cluster of
  // a multicluster that does not ask for TLS.  A connection from another
  // cluster over TLS is no other kind: it may send only rows that name
  // this one.
  PeerCluster = 1u << 11,
  kAllKinds = (1u << 12) - 1,
};

constexpr Rule operator|(Rule a, Rule b) { return static_cast<Rule>(unsigned(a) | unsigned(b)); }

// The kinds of `rule`, for logs ("root|administrator"); "none" for none.
const char* describe(unsigned rule, char* buf, unsigned size);

// Whether the proven sender `id` (of a connection from `m`) is one of the
// kinds of `rule`: never without an authenticated identity nor for a rule
// without a kind; AnyUser passes any authenticated one; the other kinds
// are answered by the check the process layer installs (none installed:
// refused).
using Check = bool (*)(unsigned rule, const PeerIdentity& id, Machine* m);
void setCheck(Check c);
bool allowed(unsigned rule, const PeerIdentity& id, Machine* m);

}  // namespace sender

namespace command_lock {
enum Mode : int {
  // The transaction takes the global control lock (its class may give it
  // up on the way).
  Control = 0,
  // The transaction runs without the global control lock.
  NoControl = 1,
  // The transaction runs holding the configuration lock for writing (its
  // class takes it).
  ConfigWrite = 2,
};
}  // namespace command_lock

struct CommandRow {
  int number;
  const char* name;
  CommandRun run;  // null: named in the table, served by no class here
  unsigned rule;
  int lock;
};

// The rows of a program's list: the program defines VN_COMMAND and
// VN_COMMAND_NAMED as these, includes its list inside an array of
// CommandRow and fills its table from it.  A table name "" is the
// command's own (its AllCommands name).
#define VN_COMMAND_ROW(command, name, cls, rule, lock) \
  CommandRow{command, (name)[0] ? (name) : #command, &CommandDriver<cls>::run, (rule), (lock)},
#define VN_COMMAND_ROW_NAMED(command, name) \
  CommandRow{command, (name)[0] ? (name) : #command, nullptr, sender::None, command_lock::Control},
