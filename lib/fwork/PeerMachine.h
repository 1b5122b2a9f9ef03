// PeerMachine: what the transaction framework needs of the machine table.
// Input:  a host name from a connection or a queue.
// Action: peerMachine answers the machine object of that host (made when the
//         table has none), transCounter its transaction counter, and the
//         version calls its last known protocol version.
// Caveat: the only place the framework touches machine objects; it holds no
//         reference of its own (machines live as long as the table).
#pragma once

#include <string>

#include "lib/fwork/TransActionCounter.h"

class Machine;

namespace fwork {

Machine* peerMachine(const std::string& host);
TransActionCounter* transCounter(Machine* m);
std::string machineName(Machine* m);
int lastKnownVersion(Machine* m);        // -1 when unknown
void setLastKnownVersion(Machine* m, int version);

}  // namespace fwork
