// VnNetProcessSpecific: the per-thread data of a daemon (see
// VnNetProcessSpecific.h).
#include "lib/process/VnNetProcessSpecific.h"

#include <memory>

namespace {
// The calling thread's object; freed when the thread ends.
thread_local std::unique_ptr<VnNetProcessSpecific> thread_data;
}  // namespace

VnNetProcessSpecific::AllocFcn VnNetProcessSpecific::_allocFcn =
    &VnNetProcessSpecific::allocVnNetProcessSpecific;

VnNetProcessSpecific::~VnNetProcessSpecific() = default;

VnNetProcessSpecific* VnNetProcessSpecific::createNew() {
  AllocFcn fn = _allocFcn ? _allocFcn : &allocVnNetProcessSpecific;
  return fn();
}

VnNetProcessSpecific* VnNetProcessSpecific::forCallingThread() { return thread_data.get(); }

void VnNetProcessSpecific::store(VnNetProcessSpecific* d) { thread_data.reset(d); }
