// FcfsPlan: see FcfsPlan.h.
#include "platform/extsched/FcfsPlan.h"

#include <algorithm>

void FcfsPlan::machineUp(const std::string& name) {
  if (name.empty()) return;
  down_.erase(name);
  if (std::find(machines_.begin(), machines_.end(), name) == machines_.end()) machines_.push_back(name);
}

// The name stays in machines_, so a machine that comes up again keeps its place, and a step
// already holding it keeps it.
void FcfsPlan::machineDown(const std::string& name) { down_.insert(name); }

void FcfsPlan::stepIdle(const StepInfo& step) {
  if (step.step_id.empty()) return;
  if (started_.count(step.step_id)) {
    // Back to idle after a start: its machines are free again.
    release(step.step_id);
    started_.erase(step.step_id);
    // next() counts the starts: with kMaxStarts 3, a step back after its first or second start
    // queues again, after its third it is given up.
    if (starts_[step.step_id] >= kMaxStarts) {
      if (idle_.erase(step.step_id))
        order_.erase(std::remove(order_.begin(), order_.end(), step.step_id), order_.end());
      given_up_.push_back(step.step_id);
      return;
    }
  }
  if (!idle_.count(step.step_id)) order_.push_back(step.step_id);
  idle_[step.step_id] = step;
}

void FcfsPlan::stepUnderWay(const std::string& step_id) {
  // started_ and taken_ stay as they are, so a later stepIdle() still sees a return from a start.
  if (idle_.erase(step_id)) order_.erase(std::remove(order_.begin(), order_.end(), step_id), order_.end());
}

void FcfsPlan::stepGone(const std::string& step_id) {
  stepUnderWay(step_id);
  release(step_id);
  started_.erase(step_id);
  starts_.erase(step_id);
}

void FcfsPlan::startRefused(const std::string& step_id, bool retry) {
  release(step_id);
  auto it = started_.find(step_id);
  if (it == started_.end()) return;
  StepInfo step = it->second;
  // Must go before stepIdle(), which would otherwise take the refusal for a return from a start
  // and test the limit.
  started_.erase(it);
  --starts_[step_id];  // a refused start is not counted
  if (retry) stepIdle(step);
  else starts_.erase(step_id);
}

std::vector<std::string> FcfsPlan::givenUp() {
  std::vector<std::string> out;
  // The swap empties given_up_, so each entry is reported once.
  out.swap(given_up_);
  return out;
}

void FcfsPlan::release(const std::string& step_id) {
  for (auto it = taken_.begin(); it != taken_.end();)
    it = it->second == step_id ? taken_.erase(it) : std::next(it);
}

std::vector<FcfsPlan::Start> FcfsPlan::next() {
  std::vector<Start> out;
  for (auto it = order_.begin(); it != order_.end();) {
    const StepInfo& s = idle_[*it];
    // Built anew for each step, as the steps before it may have taken machines.
    std::vector<std::string> free;
    for (const std::string& m : machines_)
      if (!down_.count(m) && !taken_.count(m)) free.push_back(m);
    Start st;
    st.step = s;
    size_t k = 0;
    bool fits = true;
    const std::vector<NodeShape> nodes = s.nodes.empty() ? std::vector<NodeShape>{NodeShape{}} : s.nodes;
    for (const NodeShape& n : nodes) {
      const int instances = s.parallel ? std::max(1, n.instances) : 1;
      for (int i = 0; i < instances; ++i) {
        if (k >= free.size()) {
          fits = false;
          break;
        }
        // Free A, B, C and a parallel step with nodes of 2 instances of 4 tasks and 1 of 1 give A
        // 4, B 4, C 1.
        st.machines.emplace_back(free[k++], s.parallel ? std::max(1, n.tasks) : 1);
      }
      if (!fits || !s.parallel) break;
    }
    if (!fits) {
      ++it;
      continue;
    }
    // Marked only once the whole step fits, so one that falls short holds nothing.
    for (const auto& m : st.machines) taken_[m.first] = s.step_id;
    started_[s.step_id] = s;
    ++starts_[s.step_id];
    out.push_back(st);
    // s refers into idle_, so its copies are made before this erase.
    idle_.erase(*it);
    it = order_.erase(it);
  }
  return out;
}
