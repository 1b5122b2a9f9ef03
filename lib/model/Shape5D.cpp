// Shape5D and RSetReq: the shape queries and the factories of the two
// classes (registered with the job model's factories).  See
// lib/model/Shape5D.h and lib/model/RSetReq.h.
#include "lib/model/Shape5D.h"

#include <cstring>

#include "lib/model/RSetReq.h"
#include "lib/model/VnNetworkUsage.h"
#include "lib/model/VnSwitchTable.h"

namespace {
// The size test matters because a vector may hold fewer entries than the shape has dimensions.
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

void Shape5D::setABCD(int a, int b, int c, int d) {
  // Without the clear, a second call would add to the earlier values instead of replacing them.
  midplane_size.clear();
  for (int v : {a, b, c, d}) midplane_size.insert(v);
}

void Shape5D::setConnABCD(int a, int b, int c, int d) {
  connectivity.clear();
  for (int v : {a, b, c, d}) connectivity.insert(v);
}

int parseDimension(const char* text, int dims[4]) {
  if (!text) return 0;
  // The numbers are collected here first, so dims is untouched when a later part of the text is
  // refused.
  int got[4];
  const char* p = text;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (*p != 'x' && *p != 'X') return 0;
      ++p;
    }
    if (*p < '0' || *p > '9') return 0;
    long v = 0;
    while (*p >= '0' && *p <= '9') {
      v = v * 10 + (*p++ - '0');
      // Testing after each digit keeps v at 40969 or less, so a long run of digits cannot overflow
      // it. Leading zeros pass: "0004" reads as 4.
      if (v > 4096) return 0;
    }
    got[i] = static_cast<int>(v);
  }
  // Refuses anything after the fourth number, such as "1x2x3x4x5".
  if (*p) return 0;
  for (int i = 0; i < 4; ++i) dims[i] = got[i];
  return 1;
}

int Shape5D::getNodeSize(int d) const { return at(node_size, d); }
int Shape5D::getMidplaneSize(int d) const { return at(midplane_size, d); }
kqz_connectivity_t Shape5D::getConnectivity(int d) const { return static_cast<kqz_connectivity_t>(at(connectivity, d)); }

void register_step_resources() {
  ContextFactory* f = context_factory();
  f->add_context_allocator(VN_Shape5DType, []() -> Context* { return new Shape5D(); });
  f->add_context_allocator(VN_RSetReqType, []() -> Context* { return new RSetReq(); });
  f->add_context_allocator(VN_NetworkUsageType, []() -> Context* { return new VnNetworkUsage(); });
}

int VnNetworkUsage::verify_content() {
  if (instances < 0 || instances > 65535 || windows < 0 || windows > 65535) return 0;
  // At least one endpoint is required, whereas instances and windows may be 0.
  if (endpoints < 1 || endpoints > 65535) return 0;
  if (network_type < SWITCH_NETWORK || network_type > DEFAULT_NETWORK) return 0;
  // The protocol is one printable word (it goes into logs and tables).
  const char* p = protocol.c_str();
  if (!*p || std::strlen(p) > 64) return 0;
  // The cast makes bytes from 0x80 up compare as positive whether or not char is signed. Space is
  // refused along with the control characters, which keeps the protocol to one word.
  for (; *p; ++p)
    if (static_cast<unsigned char>(*p) <= ' ' || static_cast<unsigned char>(*p) >= 0x7f) return 0;
  return 1;
}
