// HierJobCmd: see HierJobCmd.h.
#include "lib/fwork/HierJobCmd.h"

HierJobCmd::AllocFcn HierJobCmd::_allocFcn = &HierJobCmd::createHierJobCmd;

namespace {
Context* makeCmd() { return HierJobCmd::_allocFcn(); }
}  // namespace

void HierJobCmd::installFactory() { context_factory()->add_context_allocator(VN_HierJobCmdType, &makeCmd); }

bool HierJobCmd::routeField(int spec, VnStream&) {
  switch (spec) {
    case VN_VarHierarchicalJobCmdFailNodes: return fail_nodes.size() > 0;
    case VN_VarHierarchicalJobCmdDepartureNodes: return departure_nodes.size() > 0;
    case VN_VarHierarchicalJobCmdArrivalNodes: return arrival_nodes.size() > 0;
    default: return true;
  }
}
