// PeerMachine: the framework's view of the machine table.
#include "lib/trans/PeerMachine.h"

#include <atomic>

namespace fwork {

namespace {
// Constant-initialised to null, so a static constructor in another source file can register a
// directory at any point of start-up. Only the pointer is kept: the directory must outlive its use
// here.
std::atomic<const PeerDirectory*> directory_{nullptr};
}

void setPeerDirectory(const PeerDirectory* directory) { directory_.store(directory); }

Machine* peerMachine(const std::string& host) {
  // Loaded once into a local, so the null test and the call use the same directory even if another
  // thread replaces it in between; the functions below do likewise.
  const PeerDirectory* d = directory_.load();
  return d ? d->machine(host) : nullptr;
}

TransActionCounter* transCounter(Machine* m) {
  const PeerDirectory* d = directory_.load();
  return m && d ? d->counter(m) : nullptr;
}

std::string machineName(Machine* m) {
  const PeerDirectory* d = directory_.load();
  return m && d ? d->name(m) : std::string();
}

int lastKnownVersion(Machine* m) {
  const PeerDirectory* d = directory_.load();
  return m && d ? d->version(m) : -1;
}

void setLastKnownVersion(Machine* m, int version) {
  const PeerDirectory* d = directory_.load();
  if (m && d) d->setVersion(m, version);
}

}  // namespace fwork
