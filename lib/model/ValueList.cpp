// ValueList: see VnModifyParms.h.  On its own, so that the decoders that
// only know elements (Element::make) need nothing else of the request.
#include <cstring>

#include "lib/model/Elements.h"
#include "lib/model/VnModifyParms.h"

namespace {

bool plainValue(int type) {
  return type == VN_IntegerType || type == VN_Integer64Type || type == VN_FloatType || type == VN_StringType;
}

Element* copyValue(const Element* e) {
  if (!e) return nullptr;
  if (auto* i = dynamic_cast<const IntegerElement*>(e)) return Element::allocate_int(i->value);
  if (auto* l = dynamic_cast<const Integer64Element*>(e)) return Element::allocate_int64(l->value);
  if (auto* f = dynamic_cast<const FloatElement*>(e)) return Element::allocate_float(f->value);
  if (auto* t = dynamic_cast<const StringElement*>(e)) return Element::allocate_string(t->value);
  return nullptr;
}

}  // namespace

ValueList::ValueList(const ValueList& other) : Element() {
  for (Element* e : other.items)
    if (Element* c = copyValue(e)) items.push_back(c);
}

void ValueList::clear() {
  for (Element* e : items) Element::discard(e);
  items.clear();
}

int ValueList::route(VnStream& s) {
  if (s.op() == XDR_FREE) return 1;
  int n = size();
  if (!s.route(n)) return 0;
  if (s.op() == XDR_ENCODE) {
    for (Element* e : items)
      if (!Element::route_encode(s, e)) return 0;
    return 1;
  }
  long left = s.remaining();
  if (n < 0 || n > kMaxCount || (left >= 0 && static_cast<long>(n) * 4 > left)) {
    dprintfx(D_ALWAYS, "%s: value count %d is out of bounds; record refused.\n", "ValueList::route", n);
    return 0;
  }
  clear();
  for (int i = 0; i < n; ++i) {
    Element* e = nullptr;
    if (!Element::route_decode(s, e)) return 0;
    if (!e || !plainValue(e->sub_type())) {
      dprintfx(D_ALWAYS, "%s: value %d is a %s, not a number or a text; record refused.\n", "ValueList::route",
               i, e ? e->type_name() : "null");
      Element::discard(e);
      return 0;
    }
    items.push_back(e);
  }
  return 1;
}

bool FieldCodec<ValueList>::equal(const ValueList& a, const ValueList& b) {
  if (a.size() != b.size()) return false;
  for (int i = 0; i < a.size(); ++i) {
    string x, y;
    if (a[i]->sub_type() != b[i]->sub_type() || std::strcmp(a[i]->to_string(x).c_str(), b[i]->to_string(y).c_str()))
      return false;
  }
  return true;
}

void FieldCodec<ValueList>::dump(string& out, const ValueList& v) {
  out += "[";
  for (int i = 0; i < v.size(); ++i) {
    string t;
    if (i) out += ", ";
    out += v[i]->to_string(t);
  }
  out += "]";
}

