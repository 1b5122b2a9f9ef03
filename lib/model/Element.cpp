// Element and the basic value elements: see Element.h and Elements.h.
#include "lib/model/Element.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "lib/log/dprintfx.h"
#include "lib/model/Context.h"
#include "lib/model/Elements.h"
#include "lib/model/VnModifyParms.h"
#include "lib/net/VnStream.h"

Element::~Element() = default;

namespace {

// A routable object of a class the reader does not know by type (a list or a
// set travels as a plain Context, type 17): decoded to be dropped, so that a
// value the reader does not know can be skipped also when it is a list or a
// set. Besides plain values it knows the member runs of lists (5001) and
// sets (2001).
class OpaqueContext : public Context {
 public:
  int decode(VN_Specification spec, VnStream& s) override {
    if (spec == VN_VarContextListItems) return skip_members(s, ".end of context list.", 1);
    if (spec == VN_VarAttributedListItems) return skip_members(s, ".end of attributed list.", 2);
    return Context::decode(spec, s);
  }

 private:
  static int skip_members(VnStream& s, const char* end, int values_per_key) {
    for (int n = 0; n < (1 << 20); ++n) {
      Element* key = nullptr;
      if (!Element::route_decode(s, key)) return 0;
      if (!key) return 1;
      string text;
      bool last = key->sub_type() == VN_StringType && std::strcmp(key->to_string(text).rep, end) == 0;
      Element::discard(key);
      if (last) return 1;
      for (int i = 0; i < values_per_key; ++i) {
        Element* v = nullptr;
        int ok = Element::route_decode(s, v);
        Element::discard(v);
        if (!ok) return 0;
      }
    }
    return 0;
  }
};

}  // namespace

string& Element::to_string(string& out) const {
  out = "";
  return out;
}

Element* Element::allocate_int(int v) { return new IntegerElement(v); }
Element* Element::allocate_int64(long v) { return new Integer64Element(v); }
Element* Element::allocate_float(double v) { return new FloatElement(v); }
Element* Element::allocate_string(const string& v) { return new StringElement(v); }
Element* Element::allocate_string(const char* v) { return new StringElement(string(v)); }

Element* Element::make(int type) {
  switch (type) {
    case VN_IntegerType: return new IntegerElement();
    case VN_Integer64Type: return new Integer64Element();
    case VN_FloatType: return new FloatElement();
    case VN_StringType: return new StringElement();
    case VN_DatumType: return new DatumElement();
    case VN_IntArrayType: return new IntArrayElement();
    case VN_UnsignedArrayType: return new UnsignedArrayElement();
    case VN_Integer64ArrayType: return new Integer64ArrayElement();
    case VN_FloatArrayType: return new FloatArrayElement();
    case VN_StringArrayType: return new StringArrayElement();
    case VN_ValueListType: return new ValueList();
    case VN_ContextType:
      if (Context* c = Context::allocate_context(type)) return c;
      return new OpaqueContext();
    default: return Context::allocate_context(type);
  }
}

void Element::discard(Element* e) {
  if (!e) return;
  if (auto* c = dynamic_cast<Context*>(e)) {
    if (c->display_ref() <= 0) delete c;
    return;
  }
  e->deallocate();
}

int Element::route_encode(VnStream& s, Element* e) {
  int type = e ? e->sub_type() : static_cast<int>(VN_NullType);
  if (!s.route(type)) return 0;
  return e ? e->route(s) : 1;
}

bool Element::decode_record(VnStream& s, Element* into) {
  s.decode();
  Element* e = into;
  const bool ok = into && route_decode(s, e) && e == into;
  s.skiprecord();
  return ok;
}

int Element::route_decode(VnStream& s, Element*& e) {
  int type = 0;
  if (!s.route(type)) return 0;
  if (type == VN_NullType) return 1;
  if (!s.enterNested()) {
    dprintfx(D_ALWAYS, "%s: objects nested deeper than %d; record refused.\n",
             "Element::route_decode", VnStream::kMaxDepth);
    return 0;
  }
  int rc = 0;
  if (e) {
    if (e->sub_type() == type) {
      rc = e->route(s);
    } else {
      dprintfx(D_ALWAYS, "%s: received a %s (%d) where a %s (%d) belongs; record refused.\n",
               "Element::route_decode", type_to_string(type), type, e->type_name(), e->sub_type());
    }
  } else {
    Element* made = make(type);
    if (!made) {
      dprintfx(D_ALWAYS, "%s: no element of type %s (%d) can be made; record refused.\n",
               "Element::route_decode", type_to_string(type), type);
    } else if ((rc = made->route(s)) != 0) {
      e = made;
    } else {
      discard(made);
    }
  }
  s.leaveNested();
  return rc;
}

string& IntegerElement::to_string(string& out) const {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%d", value);
  out = buf;
  return out;
}

string& Integer64Element::to_string(string& out) const {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%ld", value);
  out = buf;
  return out;
}

int Integer64Element::to_int(int& v) const {
  v = value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : static_cast<int>(value);
  return 1;
}

string& FloatElement::to_string(string& out) const {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.17g", value);
  out = buf;
  return out;
}

int routeElement(VnStream& s, Element* const& e) {
  switch (s.op()) {
    case XDR_FREE:
      return 1;
    case XDR_ENCODE:
      return Element::route_encode(s, e);
    case XDR_DECODE: {
      if (!e) {
        dprintfx(D_ALWAYS, "%s: nothing to decode into.\n", "routeElement");
        return 0;
      }
      Element* target = e;
      int rc = Element::route_decode(s, target);
      return rc;
    }
  }
  return 0;
}

int routeElement(VnStream& s, Element*& e) {
  if (s.op() == XDR_DECODE) return Element::route_decode(s, e);
  return routeElement(s, static_cast<Element* const&>(e));
}
