// PeerMachine: the framework's view of the machine table.
#include "lib/fwork/PeerMachine.h"

#include <map>
#include <memory>
#include <mutex>

// Until the data model's machine table is in the tree, the framework keeps
// one record per host; a Machine* handed out here points at that record.
namespace {
struct PeerRecord {
  std::string name;
  TransActionCounter counter;
  int version = -1;
  std::mutex lock;
};

std::mutex g_table_lock;
std::map<std::string, std::unique_ptr<PeerRecord>>& table() {
  static auto* t = new std::map<std::string, std::unique_ptr<PeerRecord>>();
  return *t;
}

PeerRecord* rec(Machine* m) { return reinterpret_cast<PeerRecord*>(m); }
}  // namespace

namespace fwork {

Machine* peerMachine(const std::string& host) {
  std::lock_guard<std::mutex> hold(g_table_lock);
  auto& slot = table()[host];
  if (!slot) {
    slot = std::make_unique<PeerRecord>();
    slot->name = host;
  }
  return reinterpret_cast<Machine*>(slot.get());
}

TransActionCounter* transCounter(Machine* m) { return m ? &rec(m)->counter : nullptr; }

std::string machineName(Machine* m) { return m ? rec(m)->name : std::string(); }

int lastKnownVersion(Machine* m) {
  if (!m) return -1;
  std::lock_guard<std::mutex> hold(rec(m)->lock);
  return rec(m)->version;
}

void setLastKnownVersion(Machine* m, int version) {
  if (!m) return;
  std::lock_guard<std::mutex> hold(rec(m)->lock);
  rec(m)->version = version;
}

}  // namespace fwork
