// NetworkTableTxQueues: per-table queues to the targets (see
// NetworkTableTxQueues.h).
#include "startd/start/NetworkTableTxQueues.h"
#include "startd/core/RefCount.h"


#include "lib/model/VnCluster.h"
#include "lib/config/VnConfig.h"
#include "lib/thread/LockTrace.h"
#include "lib/trans/MachineQueue.h"
#include "lib/model/VnMachine.h"

namespace startd {

NetworkTableTxQueues::NetworkTableTxQueues(uint64_t network_id, int context_id, int table_id)
    : _network_id(network_id), _context_id(context_id), _table_id(table_id) {}

NetworkTableTxQueues::~NetworkTableTxQueues() { clearQueueList(); }

int NetworkTableTxQueues::get_ref(const char*) { return refcount::change(ref_lock, ref_count, 1); }

int NetworkTableTxQueues::rel_ref(const char*) {
  int n = refcount::change(ref_lock, ref_count, -1);
  if (n == 0) delete this;
  return n;
}

int NetworkTableTxQueues::display_ref() { return refcount::read(ref_lock, ref_count); }

MachineQueue* NetworkTableTxQueues::getQueue(VnMachine* machine) {
  if (!machine || machine->name.length() == 0) return nullptr;
  MachineQueue* q = nullptr;
  VN_READ_LOCK(_queue_list_lock, "_queue_list_lock");
  auto it = _queue_list.find(machine);
  if (it != _queue_list.end()) {
    q = it->second;
    q->get_ref(__PRETTY_FUNCTION__);
  }
  VN_UNLOCK(_queue_list_lock, "_queue_list_lock");
  if (q) return q;

  VN_WRITE_LOCK(_queue_list_lock, "_queue_list_lock");
  it = _queue_list.find(machine);
  if (it != _queue_list.end()) {
    q = it->second;
  } else {
    VnCluster* c = VnConfig::this_cluster;
    q = new MachineQueue(machine->name.c_str(), c ? c->startd_stream_port : 0, SockStream, AfInet);
    machine->get_ref(__PRETTY_FUNCTION__);
    _queue_list[machine] = q;
  }
  q->get_ref(__PRETTY_FUNCTION__);
  VN_UNLOCK(_queue_list_lock, "_queue_list_lock");
  return q;
}

void NetworkTableTxQueues::clearQueueList() {
  VN_WRITE_LOCK(_queue_list_lock, "_queue_list_lock");
  for (auto& [machine, q] : _queue_list) {
    machine->rel_ref(__PRETTY_FUNCTION__);
    q->rel_ref(__PRETTY_FUNCTION__);
  }
  _queue_list.clear();
  VN_UNLOCK(_queue_list_lock, "_queue_list_lock");
}

}  // namespace startd
