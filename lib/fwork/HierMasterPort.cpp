// HierMasterPort: see HierMasterPort.h.
#include "lib/fwork/HierMasterPort.h"

HierMasterPort::AllocFcn HierMasterPort::_allocFcn = &HierMasterPort::createHierMasterPort;

namespace {
Context* makePort() { return HierMasterPort::_allocFcn(); }
}  // namespace

void HierMasterPort::installFactory() {
  context_factory()->add_context_allocator(VN_HierMasterPortType, &makePort);
}
