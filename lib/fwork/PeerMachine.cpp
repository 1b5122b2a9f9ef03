// PeerMachine: the framework's view of the machine table.
#include "lib/fwork/PeerMachine.h"

#include "lib/config/VnMachine.h"

namespace fwork {

Machine* peerMachine(const std::string& host) { return Machine::add_machine(host.c_str()); }

TransActionCounter* transCounter(Machine* m) { return m ? &m->trans_counter : nullptr; }

std::string machineName(Machine* m) { return m ? std::string(m->name.c_str()) : std::string(); }

int lastKnownVersion(Machine* m) { return m ? m->lastKnownVersion() : -1; }

void setLastKnownVersion(Machine* m, int version) {
  if (m) m->setVersion(version);
}

}  // namespace fwork
