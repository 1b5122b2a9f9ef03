// VnStream: see VnStream.h.
#include "platform/vnrapi/net/VnStream.h"

#include "lib/util/SimpleVector.h"
#include "platform/vnrapi/log/dprintfx.h"
#include "platform/vnrapi/model/Element.h"

VnStream::~VnStream() = default;

// Carries a long as a 32-bit XDR int. A failed decode leaves `value` unchanged.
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

int VnStream::route(Element* const& e) {
  switch (op()) {
    case XDR_FREE:
      return 1;
    case XDR_ENCODE:
      return Element::route_encode(*this, e);
    case XDR_DECODE: {
      if (!e) {
        dprintfx(D_ALWAYS, "%s: nothing to decode into.\n", "VnStream::route(Element*)");
        return 0;
      }
      // The caller's pointer is const, so decoding goes through a copy: the existing object can be
      // filled, but a replaced pointer would not reach the caller.
      Element* target = e;
      int rc = Element::route_decode(*this, target);
      return rc;
    }
  }
  return 0;
}

int VnStream::route(Element*& e) {
  if (op() == XDR_DECODE) return Element::route_decode(*this, e);
  // The cast selects the const overload; without it this call would resolve to itself and recurse
  // endlessly.
  return route(static_cast<Element* const&>(e));
}

bool VnStream::enterNested() {
  // A refused call leaves depth_ unchanged, so only a successful one needs undoing.
  if (depth_ >= kMaxDepth) return false;
  ++depth_;
  return true;
}
