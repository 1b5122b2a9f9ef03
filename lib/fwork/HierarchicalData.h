// HierarchicalData: the item a hierarchical communique carries down the tree
// of node daemons (a start order, a job command, a master port).
// Input:  made by the sender and routed (a routable object); on each node the
//         registered factory of its type makes the node's own class.
// Action: deliver is called once on every node the communique reaches;
//         reportSuccess or reportFailure once on the sender when the whole
//         tree has answered, with every machine that failed and its HIC bits
//         in the failure list.
// Caveat: deliver must release the semaphore it is given (v) when the
//         node's work is done or handed off, and may set `status` to the HIC
//         bits of a failure; it stays HIC_OK otherwise.  Reference counted.
#pragma once

#include <mutex>
#include <utility>
#include <vector>

#include "lib/thread/Semaphore.h"
#include "lib/util/String.h"
#include "lib/model/Context.h"

class HierarchicalCommunique;
class VnMachine;

enum HIC_ERRORS_TYPES {
  HIC_OK = 2,
  HIC_COMM_ERROR = 4,
  HIC_STEP_NOT_FOUND = 8,
  HIC_STEP_TERMINATED = 16,
  HIC_NOT_SEND = 32,
  HIC_DELIVERY_TIMEOUT = 64,
  HIC_UNABLE_TO_START_STEP = 128,
  HIC_STEP_ALREADY_RUNNING = 256,
};

class HierarchicalData : public Context {
 public:
  HierarchicalData();
  ~HierarchicalData() override;

  virtual void reportSuccess();
  virtual void reportFailure();
  virtual void reUseConnections(VnMachine* m);
  virtual int get_oldest_vn_version();
  virtual void deliver(Semaphore* sem, int& status, HierarchicalCommunique& c);

  // The machines that failed, with their HIC bits.
  void addErrorMachine(const string& name, int code);
  int errorMachineCount();
  // 1 and the i-th failure, or 0 past the end.
  int getErrorMachine(int i, string& name, int& code);
  void clearErrorMachines();
  // The names of the bits set in `code`, separated by blanks.
  static void hicErrorString(int code, string& text);

 private:
  std::mutex fail_lock_;
  std::vector<std::pair<string, int>> fail_list_;
};
