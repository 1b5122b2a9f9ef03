// VnModifyParms: see VnModifyParms.h (ValueList is in ValueList.cpp).  Also the factories of
// the modification, reservation request and resource requirement objects.
#include "lib/model/VnModifyParms.h"

#include "lib/model/Elements.h"
#include "lib/model/VnMakeReservationParms.h"
#include "lib/model/VnResourceReq.h"

// Checks a decoded modification request before use, returning 1 to accept and 0 to refuse, and
// registers the allocators that create empty request and requirement objects by type number.
int VnModifyParms::verify_content() {
  if (typelist.size() > kMaxOps || steplist.size() > kMaxIds || joblist.size() > kMaxIds) {
    dprintfx(D_ALWAYS, "%s: %d operations for %d steps and %d jobs is more than a request may hold; record refused.\n",
             "VnModifyParms", typelist.size(), steplist.size(), joblist.size());
    return 0;
  }
  // A code and its value share an index, so 3 codes with 2 values are refused. Because typelist is
  // already bounded, equality bounds datalist too.
  if (typelist.size() != datalist.size()) {
    dprintfx(D_ALWAYS, "%s: %d operation codes but %d values; record refused.\n", "VnModifyParms",
             typelist.size(), datalist.size());
    return 0;
  }
  return 1;
}

void register_modify_factories() {
  ContextFactory* f = context_factory();
  // Each allocator default-constructs its object, so the command parameters start with their
  // class's default origin.
  f->add_context_allocator(VN_ModifyParmsType, []() -> Context* { return new VnModifyParms(); });
  f->add_context_allocator(VN_MakeReservationParmsType, []() -> Context* { return new VnMakeReservationParms(); });
  f->add_context_allocator(VN_ResourceReqType, []() -> Context* { return new VnResourceReq(); });
}
