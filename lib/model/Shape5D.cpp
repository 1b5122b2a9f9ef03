// Shape5D and RSetReq: the shape queries and the factories of the two
// classes (registered with the job model's factories).  See
// lib/model/Shape5D.h and lib/model/RSetReq.h.
#include "lib/model/Shape5D.h"

#include "lib/model/RSetReq.h"

namespace {
int at(const Vector<int>& v, int d) { return d >= 0 && d < v.size() ? v[d] : 0; }
}  // namespace

const char* enum_to_string(kqz_connectivity_t c) {
  switch (c) {
    case KQZ_TORUS: return "Torus";
    case KQZ_MESH: return "Mesh";
    case KQZ_EITHER: return "Either";
  }
  return "";
}

int Shape5D::getNodeSize(int d) const { return at(node_size, d); }
int Shape5D::getMidplaneSize(int d) const { return at(midplane_size, d); }
kqz_connectivity_t Shape5D::getConnectivity(int d) const { return static_cast<kqz_connectivity_t>(at(connectivity, d)); }

void register_step_resources() {
  ContextFactory* f = context_factory();
  f->add_context_allocator(VN_Shape5DType, []() -> Context* { return new Shape5D(); });
  f->add_context_allocator(VN_RSetReqType, []() -> Context* { return new RSetReq(); });
}
