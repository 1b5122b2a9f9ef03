// PeerMachine: what the transaction framework needs of the machine table.
// Input:  a host name from a connection or a queue.
// Action: peerMachine answers the machine object of that host (made when the
//         table has none), transCounter its transaction counter, and the
//         version calls its last known protocol version.
// Caveat: the only place the framework touches machine objects; it holds no
//         reference of its own (machines live as long as the table).  The
//         machine table lies in the data model, above this layer: it hands
//         its directory in with setPeerDirectory when it is linked in, and
//         until then every call answers as for an unknown machine.
#pragma once

#include <string>

#include "lib/trans/TransActionCounter.h"

class Machine;

namespace fwork {

// What the machine table does for the framework.
struct PeerDirectory {
  Machine* (*machine)(const std::string& host);
  TransActionCounter* (*counter)(Machine* m);
  std::string (*name)(Machine* m);
  int (*version)(Machine* m);
  void (*setVersion)(Machine* m, int version);
};
void setPeerDirectory(const PeerDirectory* directory);

Machine* peerMachine(const std::string& host);
TransActionCounter* transCounter(Machine* m);
std::string machineName(Machine* m);
int lastKnownVersion(Machine* m);        // -1 when unknown
void setLastKnownVersion(Machine* m, int version);

}  // namespace fwork
