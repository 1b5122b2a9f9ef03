// NetworkTableTxQueues: the stream queues one step uses to send one network
// table to its target node daemons, one queue per target.
// Input:  the table's network id, context id and table id; targets asked
//         for by getQueue.
// Action: getQueue finds or makes the target's queue (a stream queue to the
//         cluster's node-daemon stream port; the map holds a reference on
//         the target and on the queue) and answers it with one more
//         reference for the caller.  Reference counted: the last rel_ref
//         drops every queue and target (clearQueueList) and frees the record.
// Caveat: a count below 0 aborts the program.  Never touch the record after
//         your own rel_ref answered 0.
#pragma once

#include <cstdint>
#include <map>

#include "lib/thread/Semaphore.h"

class MachineQueue;

class VnMachine;

namespace startd {

class NetworkTableTxQueues {
 public:
  NetworkTableTxQueues(uint64_t network_id, int context_id, int table_id);
  NetworkTableTxQueues(const NetworkTableTxQueues&) = delete;
  NetworkTableTxQueues& operator=(const NetworkTableTxQueues&) = delete;

  virtual int get_ref(const char* label);
  virtual int rel_ref(const char* label);
  virtual int display_ref();

  // The target's queue with a reference for the caller; null without a
  // target or while the machine has no name.
  MachineQueue* getQueue(VnMachine* machine);
  // Lets go of every target and of the map's reference on its queue.
  void clearQueueList();

  uint64_t networkId() const { return _network_id; }
  int contextId() const { return _context_id; }
  int tableId() const { return _table_id; }

 protected:
  virtual ~NetworkTableTxQueues();

 private:
  Semaphore ref_lock{1, 0};
  int ref_count = 0;
  uint64_t _network_id;
  int _context_id;
  int _table_id;
  Semaphore _queue_list_lock{1, 0};
  std::map<VnMachine*, MachineQueue*> _queue_list;
};

}  // namespace startd
