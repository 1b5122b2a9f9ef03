// StartdJobCmd: a job command that reached this node down the step's tree of
// node daemons (a hierarchical message, 103, carrying a HierJobCmd).
// Input:  the step id, the command code, the step's dispatch time, the
//         children named as failed, a signal and the command's flags.
// Action: deliver() finds the step here (active, or kept for the tree),
//         suppresses a command this node has already passed on for the step
//         (a second kill, complete or verify before the subtree answered),
//         carries it out (kill, vacate, verify, complete, removal of the
//         step or of its files, signal, barrier, preempt and resume, the
//         accounting of a checkpoint, the steps of a migration) and leaves
//         the delivery result: 3 taken, 8 the step is not known here, 16 it
//         has ended here, 17 it ended here under this dispatch.  Children named as failed count
//         as reported in the step's status cycle.
// Caveat: the lookup holds the node-tree lock for writing, so a command
//         waits while a start order of this node enters its step.  The
//         tree's messages are taken only from the cluster's daemons
//         (StartdHierarchicalMessageIn).
#pragma once

#include <string>
#include <vector>

#include "lib/fwork/HierJobCmd.h"
#include "lib/fwork/HierarchicalMessageIn.h"

namespace startd {

class StartdStep;

class StartdJobCmd : public HierJobCmd {
 public:
  StartdJobCmd() = default;
  ~StartdJobCmd() override = default;
  static HierJobCmd* allocStartdJobCmd() { return new StartdJobCmd(); }

  void deliver(Semaphore* sem, int& result, HierarchicalCommunique& c) override;

  // 1 when the step passes command `code` on (its expectation is then set
  // after the cycle was abandoned), 0 when this node already did.  The
  // caller holds the step's _childrenStatusLock.
  static int passOn(StartdStep& s, int code);

  // Ends step `step_id` here as a removal, on a thread of its own; when no
  // thread can be had outside the shutdown (which ends the step anyway) the
  // daemon exits.
  static void removeStepLater(const std::string& step_id);

  void killJob(int& result, int* sig);
  void vacateJob(int& result, int* sig);
  void verifyJob(int& result);
  void completeJob(int& result);
  void removeStep();
  void rmStartdFiles();
  void barrier();
  void preempt();
  void preemptStep();
  void resume();
  void checkpointEnd();
  // 253 to 256: the step's side of a migration.
  void migration();

  StartdStep* step = nullptr;

 private:
  std::string id() const { return step_id.c_str(); }
  std::string terminatedFile() const;
};

// The node daemon's hierarchical message: from the cluster's daemons only.
class StartdHierarchicalMessageIn : public HierarchicalMessageIn {
 public:
  StartdHierarchicalMessageIn(VnStream* s, Machine* m) : HierarchicalMessageIn(s, m) {}
  void senderRefused() override;

 protected:
  ~StartdHierarchicalMessageIn() override = default;
  // A daemon of this cluster sends any message; another cluster's daemon
  // only the start order of a scale-across step.
  bool takes(HierarchicalData& item) override;
};

}  // namespace startd
