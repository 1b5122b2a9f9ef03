// StartdJobStart: the two roads of a start order into the node daemon.
// Input:  the direct road: JobStart (3), whose record carries the whole job;
//         the tree road: a hierarchical message (103) whose start-order item
//         the library makes as a StartdJobStartOrder (the factory the daemon
//         registers) and delivers here.
// Action: JobStartInboundTransaction prepares and accepts the step, answers
//         one integer (1 accepted, 2 the same dispatch is already here, 0
//         status file error, -1 refused) and, once the answer is sent,
//         enters the step and starts it.  StartdJobStartOrder::deliver
//         queues a LocalJobStartTransaction on the local machine's queue,
//         which re-builds the job cut down to this node (every element is
//         offered to enableRoute while the job is written into a memory
//         buffer), records the step's place in the tree, accepts it, enters
//         it and starts it; the delivery result goes back to the tree.
// Caveat: the direct road takes orders only from root or the administrator
//         (the job-queue daemon's identity).  The local transaction holds
//         the node-tree lock for reading from the re-build to the entry of
//         the step, and releases the delivery's semaphore in its destructor.
#pragma once

#include <string>

#include "lib/fwork/JobStartOrder.h"
#include "lib/trans/OutboundTransAction.h"
#include "startd/core/InboundStartd.h"

class HierarchicalCommunique;
class Job;
class Semaphore;

namespace startd {

class StartdStep;

class JobStartInboundTransaction : public InboundStartd {
 public:
  JobStartInboundTransaction(VnStream* s, Machine* m);
  void senderRefused() override;
  void do_command() override;

  Job* job = nullptr;
  StartdStep* step = nullptr;
  std::string hostname;

 protected:
  ~JobStartInboundTransaction() override;
};

class StartdJobStartOrder : public JobStartOrder {
 public:
  explicit StartdJobStartOrder(int target_is_master) : JobStartOrder(target_is_master) {}
  static JobStartOrder* allocStartdJobStartOrder(int target_is_master);
  void deliver(Semaphore* sem, int& result, HierarchicalCommunique& c) override;
  // What the order starts, read from its job or its job buffer: a
  // scale-across step, another step, or nothing this daemon can decode.
  enum class Starts { ScaleAcrossStep, OtherStep, Undecodable };
  Starts starts() const;
};

class LocalJobStartTransaction : public OutboundTransAction {
 public:
  LocalJobStartTransaction(Semaphore* sem, int& result, HierarchicalCommunique& c);
  void set_thread_control() override;
  void do_command() override;
  int enableRoute(Element* e) override;
  int reInit(int) override { return DEQUEUE; }

  Semaphore* _semaphore;
  Job* full_job = nullptr;
  int* _status;
  Job* job = nullptr;
  StartdStep* step = nullptr;
  HierarchicalCommunique* hic;
  datum* data = nullptr;
  int _depth = 0;
  int oldest_vn_version = 0;

 protected:
  ~LocalJobStartTransaction() override;

 private:
  // The accept and entry of the re-built step; answers ok_to_start.
  int enterStep();
};

// Maps an accept or entry result of the tree road into the delivery result.
int hicResultOf(int ok_to_start, int current);

}  // namespace startd
