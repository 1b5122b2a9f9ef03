// HierarchicalData: defaults and the failure list.
#include "lib/fwork/HierarchicalData.h"

HierarchicalData::HierarchicalData() = default;
HierarchicalData::~HierarchicalData() = default;

void HierarchicalData::reportSuccess() {}
void HierarchicalData::reportFailure() {}
void HierarchicalData::reUseConnections(VnMachine*) {}
int HierarchicalData::get_oldest_vn_version() { return 0; }

void HierarchicalData::deliver(Semaphore* sem, int&, HierarchicalCommunique&) {
  if (sem) sem->v();
}

void HierarchicalData::addErrorMachine(const string& name, int code) {
  std::lock_guard<std::mutex> hold(fail_lock_);
  for (auto& f : fail_list_)
    if (f.first == name) {
      f.second |= code;
      return;
    }
  fail_list_.emplace_back(name, code);
}

int HierarchicalData::errorMachineCount() {
  std::lock_guard<std::mutex> hold(fail_lock_);
  return static_cast<int>(fail_list_.size());
}

int HierarchicalData::getErrorMachine(int i, string& name, int& code) {
  std::lock_guard<std::mutex> hold(fail_lock_);
  if (i < 0 || i >= static_cast<int>(fail_list_.size())) return 0;
  name = fail_list_[i].first;
  code = fail_list_[i].second;
  return 1;
}

void HierarchicalData::clearErrorMachines() {
  std::lock_guard<std::mutex> hold(fail_lock_);
  fail_list_.clear();
}

void HierarchicalData::hicErrorString(int code, string& text) {
  static const struct {
    int bit;
    const char* name;
  } names[] = {{HIC_OK, "HIC_OK"},
               {HIC_COMM_ERROR, "HIC_COMM_ERROR"},
               {HIC_STEP_NOT_FOUND, "HIC_STEP_NOT_FOUND"},
               {HIC_STEP_TERMINATED, "HIC_STEP_TERMINATED"},
               {HIC_NOT_SEND, "HIC_NOT_SEND"},
               {HIC_DELIVERY_TIMEOUT, "HIC_DELIVERY_TIMEOUT"},
               {HIC_UNABLE_TO_START_STEP, "HIC_UNABLE_TO_START_STEP"},
               {HIC_STEP_ALREADY_RUNNING, "HIC_STEP_ALREADY_RUNNING"}};
  text = "";
  for (const auto& n : names)
    if (code & n.bit) {
      if (!text.empty()) text += " ";
      text += n.name;
    }
}
