// FcfsPlan: the stand-in external scheduler's bookkeeping: the machines it
// heard of, the idle steps of its jobs in the order it heard of them, and
// which machines its started steps hold.
// Input:  what the events say (machines up or down, a step's state and
//         shape: its job-queue host, serial or parallel, and per node its
//         instances and tasks per instance).
// Action: next() answers, first come first served, the steps that fit the
//         free machines now, each with its machines (one per node
//         instance, the first free ones in the order heard of) and marks
//         those machines taken; a step that ends, goes back to idle or is
//         removed gives them back.  A step that does not fit waits and
//         holds up no later one.  A step that came back to idle after
//         kMaxStarts starts (its machines reject it) is given up.
// Caveat: one step per machine at a time; no priorities, no preemption.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

class FcfsPlan {
 public:
  static constexpr int kMaxStarts = 3;
  struct NodeShape {
    int instances = 1;
    int tasks = 1;  // tasks on each machine of the node
  };
  struct StepInfo {
    std::string step_id;
    std::string schedd_host;
    bool parallel = false;
    std::vector<NodeShape> nodes;
  };
  struct Start {
    StepInfo step;
    // Per machine of the step, in order: its name and its task count.
    std::vector<std::pair<std::string, int>> machines;
  };

  void machineUp(const std::string& name);
  void machineDown(const std::string& name);
  // An idle step to start (known already: its shape is updated, its place
  // in the order kept).
  void stepIdle(const StepInfo& step);
  // A step that runs (its machines stay taken), or that ended (its machines
  // are free again; it is forgotten).
  void stepUnderWay(const std::string& step_id);
  void stepGone(const std::string& step_id);
  // A start that was refused: its machines are free again; with `retry`
  // the step queues again (at the end).
  void startRefused(const std::string& step_id, bool retry);

  std::vector<Start> next();
  // The steps given up since the last call.
  std::vector<std::string> givenUp();

  const std::vector<std::string>& machines() const { return machines_; }
  size_t queued() const { return order_.size(); }

 private:
  void release(const std::string& step_id);

  std::vector<std::string> machines_;              // in the order heard of
  std::set<std::string> down_;
  std::map<std::string, std::string> taken_;       // machine -> step
  std::vector<std::string> order_;                 // idle steps, first come first
  std::map<std::string, StepInfo> idle_;
  std::map<std::string, StepInfo> started_;        // started and not yet ended
  std::map<std::string, int> starts_;              // starts per step
  std::vector<std::string> given_up_;
};
