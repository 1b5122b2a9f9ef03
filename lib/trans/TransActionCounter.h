// TransActionCounter: per-peer counts of connections and transactions.
// Input:  incrData(countType) from the inbound driver and the machine queues.
// Action: adds one to the named counter under the counter's own lock.
// Caveat: each peer machine owns one (VnMachine::trans_counter); counts only
//         grow while the process runs.
#pragma once

#include <mutex>

class TransActionCounter {
 public:
  enum countType {
    TOTAL_CONNECTIONS = 0,
    TOTAL_OUT_TRANSACTIONS = 1,
    TOTAL_IN_TRANSACTIONS = 2,
    FAILED_IN_TRANSACTIONS = 3,
    FAILED_CONNECTIONS = 4,
    FAILED_OUT_TRANSACTIONS = 5,
    COUNT_TYPES = 6,
  };

  void incrData(countType type) {
    if (type < 0 || type >= COUNT_TYPES) return;
    std::lock_guard<std::mutex> hold(lock_);
    ++data_[type];
  }
  long getData(countType type) const {
    if (type < 0 || type >= COUNT_TYPES) return 0;
    std::lock_guard<std::mutex> hold(lock_);
    return data_[type];
  }

 private:
  mutable std::mutex lock_;
  long data_[COUNT_TYPES] = {0, 0, 0, 0, 0, 0};
};
