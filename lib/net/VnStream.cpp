// VnStream: see VnStream.h.
#include "lib/net/VnStream.h"

#include "lib/util/SimpleVector.h"
#include "lib/log/dprintfx.h"

VnStream::~VnStream() = default;

int VnStream::route32(long& value) {
  switch (op()) {
    case XDR_FREE:
      return 1;
    case XDR_ENCODE: {
      int v = i64toi32(value);
      return xdr_int(stream, &v);
    }
    case XDR_DECODE: {
      int v = 0;
      if (!xdr_int(stream, &v)) return 0;
      value = v;
      return 1;
    }
  }
  return 0;
}

int VnStream::route(GenericVector& v) { return v.route(*this); }

bool VnStream::enterNested() {
  if (depth_ >= kMaxDepth) return false;
  ++depth_;
  return true;
}
