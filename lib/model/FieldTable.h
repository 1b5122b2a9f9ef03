// FieldTable: a routable class's routed members, declared once as
// (specification number, member) pairs; encode, decode, fetch, insert,
// equality, dump and a bare fixed-order route all come from the one table.
// Input:  Field<spec, &Class::member>... ; each member type needs a
//         FieldCodec (integers and enums of up to 32 bits, 64-bit integers,
//         floating values, string, datum, Vector of int / unsigned / long /
//         double / string, routable objects by value or by pointer).
// Action: see Context.h for how a class uses it (VN_ROUTABLE).
// Caveat: decoding accepts a value of another basic type where it converts
//         (an integer into a 64-bit or floating member and back); anything
//         else fails the decoding with a log line.  An enum member needs its
//         range declared beside the enum (VN_ENUM_RANGE, or VN_ENUM_RANGE_NS
//         for an enum outside a class): a decoded value outside it fails the
//         decoding, so no number from a peer reaches a switch as an enum it
//         is not.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "lib/model/Vector.h"
#include "lib/log/dprintfx.h"
#include "lib/model/Context.h"
#include "lib/model/Elements.h"
#include "lib/net/VnStream.h"

// The values an enum member may take, first to last.
struct VnEnumRange {
  int first, last;
  const char* name;
};
#define VN_ENUM_RANGE(E, FIRST, LAST)                                  \
  friend constexpr VnEnumRange vn_enum_range(E*) {                     \
    return {static_cast<int>(FIRST), static_cast<int>(LAST), #E};      \
  }
#define VN_ENUM_RANGE_NS(E, FIRST, LAST)                               \
  constexpr VnEnumRange vn_enum_range(E*) {                            \
    return {static_cast<int>(FIRST), static_cast<int>(LAST), #E};      \
  }

// How one member type is routed as a field. Specialise it for a type of your
// own with the same static members as the ones below.
template <class T, class Enable = void>
struct FieldCodec;

namespace vn_field_detail {

// Reads a value of type `wire` (already read) as an element; null after a
// failure, which is logged.
inline Element* decode_value(VnStream& s, int wire) {
  if (!s.enterNested()) {
    dprintfx(D_ALWAYS, "%s: objects nested deeper than %d; record refused.\n", "FieldTable",
             VnStream::kMaxDepth);
    return nullptr;
  }
  Element* e = Element::make(wire);
  if (!e) {
    dprintfx(D_ALWAYS, "%s: no element of type %s (%d) can be made; record refused.\n",
             "FieldTable", type_to_string(wire), wire);
  } else if (!e->route(s)) {
    Element::discard(e);
    e = nullptr;
  }
  s.leaveNested();
  return e;
}

// A value of another type on the wire: decoded as an element, then
// converted by the codec's from_element.
template <class Codec, class T>
int get_other(VnStream& s, T& v, int wire) {
  Element* e = decode_value(s, wire);
  if (!e) return 0;
  int ok = Codec::from_element(v, e);
  if (!ok)
    dprintfx(D_ALWAYS, "%s: a %s (%d) does not fit a %s value; record refused.\n", "FieldTable",
             type_to_string(wire), wire, type_to_string(Codec::wire_type(v)));
  Element::discard(e);
  return ok;
}

template <class T>
concept HasEnumRange = requires { vn_enum_range(static_cast<T*>(nullptr)); };

// Whether a decoded number is a value of T (any number for an integer).
template <class T>
bool in_range(int x) {
  if constexpr (std::is_enum_v<T>) {
    static_assert(HasEnumRange<T>, "a routed enum needs its range: VN_ENUM_RANGE beside it");
    constexpr VnEnumRange r = vn_enum_range(static_cast<T*>(nullptr));
    if (x < r.first || x > r.last) {
      dprintfx(D_ALWAYS, "%s: %d is not a %s value (%d to %d); record refused.\n", "FieldTable", x, r.name,
               r.first, r.last);
      return false;
    }
  }
  return true;
}

inline void append(string& out, const char* text) { out += text; }

inline bool same_text(const string& a, const string& b) {
  return a.len == b.len && (a.len == 0 || std::memcmp(a.rep, b.rep, a.len) == 0);
}

template <class C>
concept HasFieldsEqual = requires(const C& a, const C& b) { a.fieldsEqual(b); };
template <class C>
concept HasDumpFields = requires(const C& a, string& out) { a.dumpFields(out); };

// The base class's part of equality and dump, where the base has fields.
template <class B, class C>
bool base_equal(const C& a, const C& b) {
  if constexpr (HasFieldsEqual<B>) return a.B::fieldsEqual(static_cast<const B&>(b));
  else return true;
}
template <class B, class C>
void base_dump(const C& a, string& out) {
  if constexpr (HasDumpFields<B>) {
    a.B::dumpFields(out);
    out += "; ";
  }
}

}  // namespace vn_field_detail

// Integers and enums of up to 32 bits: an integer element (29).
template <class T>
struct FieldCodec<T, std::enable_if_t<(std::is_integral_v<T> || std::is_enum_v<T>) && sizeof(T) <= 4>> {
  static int wire_type(const T&) { return VN_IntegerType; }
  static bool present(const T&) { return true; }
  static int put(VnStream& s, T& v) {
    int type = VN_IntegerType;
    int x = static_cast<int>(v);
    return s.route(type) && s.route(x);
  }
  static int get(VnStream& s, T& v, int wire) {
    if (wire != VN_IntegerType) return vn_field_detail::get_other<FieldCodec>(s, v, wire);
    int x = 0;
    if (!s.route(x) || !vn_field_detail::in_range<T>(x)) return 0;
    v = static_cast<T>(x);
    return 1;
  }
  static Element* to_element(T& v) { return Element::allocate_int(static_cast<int>(v)); }
  static int from_element(T& v, Element* e) {
    int x = 0;
    if (!e->to_int(x) || !vn_field_detail::in_range<T>(x)) return 0;
    v = static_cast<T>(x);
    return 1;
  }
  static bool equal(const T& a, const T& b) { return a == b; }
  static void dump(string& out, const T& v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%d", static_cast<int>(v));
    out += buf;
  }
  static int fast(VnStream& s, T& v) {
    int x = static_cast<int>(v);
    if (!s.route(x)) return 0;
    if (s.decoding()) {
      if (!vn_field_detail::in_range<T>(x)) return 0;
      v = static_cast<T>(x);
    }
    return 1;
  }
};

// An integer that other threads read and set at any time (a peer's protocol
// version): routed as the plain integer, loaded and stored atomically.
template <class T>
struct FieldCodec<std::atomic<T>, std::enable_if_t<std::is_integral_v<T> && sizeof(T) <= 4>> {
  using Plain = FieldCodec<T>;
  static int wire_type(const std::atomic<T>&) { return VN_IntegerType; }
  static bool present(const std::atomic<T>&) { return true; }
  static int put(VnStream& s, std::atomic<T>& v) {
    T x = v.load();
    return Plain::put(s, x);
  }
  static int get(VnStream& s, std::atomic<T>& v, int wire) {
    T x{};
    if (!Plain::get(s, x, wire)) return 0;
    v.store(x);
    return 1;
  }
  static Element* to_element(std::atomic<T>& v) {
    T x = v.load();
    return Plain::to_element(x);
  }
  static int from_element(std::atomic<T>& v, Element* e) {
    T x{};
    if (!Plain::from_element(x, e)) return 0;
    v.store(x);
    return 1;
  }
  static bool equal(const std::atomic<T>& a, const std::atomic<T>& b) { return a.load() == b.load(); }
  static void dump(string& out, const std::atomic<T>& v) { Plain::dump(out, v.load()); }
  static int fast(VnStream& s, std::atomic<T>& v) {
    T x = v.load();
    if (!Plain::fast(s, x)) return 0;
    if (s.decoding()) v.store(x);
    return 1;
  }
};

// 64-bit integers: a 64-bit integer element.
template <class T>
struct FieldCodec<T, std::enable_if_t<std::is_integral_v<T> && sizeof(T) == 8>> {
  static int wire_type(const T&) { return VN_Integer64Type; }
  static bool present(const T&) { return true; }
  static int put(VnStream& s, T& v) {
    int type = VN_Integer64Type;
    long x = static_cast<long>(v);
    return s.route(type) && s.route(x);
  }
  static int get(VnStream& s, T& v, int wire) {
    if (wire != VN_Integer64Type) return vn_field_detail::get_other<FieldCodec>(s, v, wire);
    long x = 0;
    if (!s.route(x)) return 0;
    v = static_cast<T>(x);
    return 1;
  }
  static Element* to_element(T& v) { return Element::allocate_int64(static_cast<long>(v)); }
  static int from_element(T& v, Element* e) {
    long x = 0;
    if (!e->to_int64(x)) return 0;
    v = static_cast<T>(x);
    return 1;
  }
  static bool equal(const T& a, const T& b) { return a == b; }
  static void dump(string& out, const T& v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%ld", static_cast<long>(v));
    out += buf;
  }
  static int fast(VnStream& s, T& v) {
    long x = static_cast<long>(v);
    if (!s.route(x)) return 0;
    if (s.decoding()) v = static_cast<T>(x);
    return 1;
  }
};

// Floating values: a float element (XDR double).
template <class T>
struct FieldCodec<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static int wire_type(const T&) { return VN_FloatType; }
  static bool present(const T&) { return true; }
  static int put(VnStream& s, T& v) {
    int type = VN_FloatType;
    double x = static_cast<double>(v);
    return s.route(type) && s.route(x);
  }
  static int get(VnStream& s, T& v, int wire) {
    if (wire != VN_FloatType) return vn_field_detail::get_other<FieldCodec>(s, v, wire);
    double x = 0;
    if (!s.route(x)) return 0;
    v = static_cast<T>(x);
    return 1;
  }
  static Element* to_element(T& v) { return Element::allocate_float(static_cast<double>(v)); }
  static int from_element(T& v, Element* e) {
    double x = 0;
    if (!e->to_float(x)) return 0;
    v = static_cast<T>(x);
    return 1;
  }
  static bool equal(const T& a, const T& b) { return a == b; }
  static void dump(string& out, const T& v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.17g", static_cast<double>(v));
    out += buf;
  }
  static int fast(VnStream& s, T& v) {
    double x = static_cast<double>(v);
    if (!s.route(x)) return 0;
    if (s.decoding()) v = static_cast<T>(x);
    return 1;
  }
};

// Text: a string element (55).
template <>
struct FieldCodec<string> {
  static int wire_type(const string&) { return VN_StringType; }
  static bool present(const string&) { return true; }
  static int put(VnStream& s, string& v) {
    int type = VN_StringType;
    return s.route(type) && s.route(v);
  }
  static int get(VnStream& s, string& v, int wire) {
    if (wire != VN_StringType) return vn_field_detail::get_other<FieldCodec>(s, v, wire);
    return s.route(v);
  }
  static Element* to_element(string& v) { return Element::allocate_string(v); }
  static int from_element(string& v, Element* e) {
    auto* t = dynamic_cast<StringElement*>(e);
    if (!t) return 0;
    v = t->value;
    return 1;
  }
  static bool equal(const string& a, const string& b) { return vn_field_detail::same_text(a, b); }
  static void dump(string& out, const string& v) {
    out += "\"";
    out += v;
    out += "\"";
  }
  static int fast(VnStream& s, string& v) { return s.route(v); }
};

// Byte buffers: a datum element.
template <>
struct FieldCodec<datum> {
  static int wire_type(const datum&) { return VN_DatumType; }
  static bool present(const datum&) { return true; }
  static int put(VnStream& s, datum& v) {
    int type = VN_DatumType;
    return s.route(type) && s.route(v);
  }
  static int get(VnStream& s, datum& v, int wire) {
    if (wire != VN_DatumType) return vn_field_detail::get_other<FieldCodec>(s, v, wire);
    return s.route(v);
  }
  static Element* to_element(datum& v) { return new DatumElement(v); }
  static int from_element(datum& v, Element* e) {
    auto* d = dynamic_cast<DatumElement*>(e);
    if (!d) return 0;
    v = d->value;
    return 1;
  }
  static bool equal(const datum& a, const datum& b) { return a == b; }
  static void dump(string& out, const datum& v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "<%d bytes>", v.dsize);
    out += buf;
  }
  static int fast(VnStream& s, datum& v) { return s.route(v); }
};

// Arrays of plain values: an array element of the element type.
template <class X> struct ArrayTypeOf;
template <> struct ArrayTypeOf<int> { static constexpr int value = VN_IntArrayType; };
template <> struct ArrayTypeOf<unsigned int> { static constexpr int value = VN_UnsignedArrayType; };
template <> struct ArrayTypeOf<long> { static constexpr int value = VN_Integer64ArrayType; };
template <> struct ArrayTypeOf<double> { static constexpr int value = VN_FloatArrayType; };
template <> struct ArrayTypeOf<string> { static constexpr int value = VN_StringArrayType; };

template <class X>
struct FieldCodec<Vector<X>, std::void_t<decltype(ArrayTypeOf<X>::value)>> {
  static constexpr int kType = ArrayTypeOf<X>::value;
  using ElementType = ArrayElement<X, kType>;
  static int wire_type(const Vector<X>&) { return kType; }
  static bool present(const Vector<X>&) { return true; }
  static int put(VnStream& s, Vector<X>& v) {
    int type = kType;
    return s.route(type) && v.route(s);
  }
  static int get(VnStream& s, Vector<X>& v, int wire) {
    if (wire != kType) return vn_field_detail::get_other<FieldCodec>(s, v, wire);
    return v.route(s);
  }
  static Element* to_element(Vector<X>& v) { return new ElementType(v); }
  static int from_element(Vector<X>& v, Element* e) {
    auto* a = dynamic_cast<ElementType*>(e);
    if (!a) return 0;
    v = a->value;
    return 1;
  }
  static bool equal(const Vector<X>& a, const Vector<X>& b) {
    auto& ma = const_cast<Vector<X>&>(a);
    auto& mb = const_cast<Vector<X>&>(b);
    if (ma.size() != mb.size()) return false;
    for (int i = 0; i < ma.size(); ++i)
      if (!FieldCodec<X>::equal(ma[i], mb[i])) return false;
    return true;
  }
  static void dump(string& out, const Vector<X>& v) {
    auto& m = const_cast<Vector<X>&>(v);
    out += "[";
    for (int i = 0; i < m.size(); ++i) {
      if (i) out += ", ";
      FieldCodec<X>::dump(out, m[i]);
    }
    out += "]";
  }
  static int fast(VnStream& s, Vector<X>& v) { return v.route(s); }
};

// A routable object held by value: its type number, then the object.
template <class T>
struct FieldCodec<T, std::enable_if_t<std::is_base_of_v<Context, T>>> {
  static int wire_type(const T& v) { return v.sub_type(); }
  static bool present(const T&) { return true; }
  static int put(VnStream& s, T& v) { return Element::route_encode(s, &v); }
  static int get(VnStream& s, T& v, int wire) {
    if (wire != v.sub_type()) {
      dprintfx(D_ALWAYS, "%s: received a %s (%d) where a %s (%d) belongs; record refused.\n",
               "FieldTable", type_to_string(wire), wire, v.type_name(), v.sub_type());
      return 0;
    }
    if (!s.enterNested()) return 0;
    int rc = v.route(s);
    s.leaveNested();
    return rc;
  }
  static Element* to_element(T& v) { return &v; }
  static int from_element(T& v, Element* e) { return e == &v; }
  static bool equal(const T& a, const T& b) {
    if constexpr (vn_field_detail::HasFieldsEqual<T>) return a.fieldsEqual(b);
    else return true;
  }
  static void dump(string& out, const T& v) {
    out += "{";
    if constexpr (vn_field_detail::HasDumpFields<T>) v.dumpFields(out);
    out += "}";
  }
  static int fast(VnStream& s, T& v) { return v.routeFastPath(s); }
};

// A routable object held by pointer: left out while null; a decoded object
// of another identity replaces the held one (the field holds one reference).
template <class P>
struct FieldCodec<P*, std::enable_if_t<std::is_base_of_v<Context, P>>> {
  static int wire_type(P* const& v) { return v ? v->sub_type() : static_cast<int>(VN_NullType); }
  static bool present(P* const& v) { return v != nullptr; }
  static int put(VnStream& s, P*& v) { return Element::route_encode(s, v); }
  static void replace(P*& v, P* fresh) {
    if (fresh == v) return;
    if (fresh) fresh->get_ref("FieldCodec::replace");
    if (v) v->rel_ref("FieldCodec::replace");
    v = fresh;
  }
  static int get(VnStream& s, P*& v, int wire) {
    if (v && v->sub_type() == wire) {
      if (!s.enterNested()) return 0;
      int rc = v->route(s);
      s.leaveNested();
      return rc;
    }
    Element* e = vn_field_detail::decode_value(s, wire);
    if (!e) return 0;
    if (!from_element(v, e)) {
      dprintfx(D_ALWAYS, "%s: a %s (%d) does not belong here; record refused.\n", "FieldTable",
               type_to_string(wire), wire);
      Element::discard(e);
      return 0;
    }
    return 1;
  }
  static Element* to_element(P*& v) { return v; }
  static int from_element(P*& v, Element* e) {
    auto* p = dynamic_cast<P*>(e);
    if (!p) return 0;
    replace(v, p);
    return 1;
  }
  static bool equal(P* const& a, P* const& b) {
    if (!a || !b) return a == b;
    return FieldCodec<P>::equal(*a, *b);
  }
  static void dump(string& out, P* const& v) {
    if (!v) out += "null";
    else FieldCodec<P>::dump(out, *v);
  }
  static int fast(VnStream& s, P*& v) {
    int type = wire_type(v);
    if (!s.route(type)) return 0;
    if (s.op() != XDR_DECODE) return v ? v->routeFastPath(s) : 1;
    if (type == VN_NullType) {
      replace(v, nullptr);
      return 1;
    }
    if (!(v && v->sub_type() == type)) {
      Context* made = Context::allocate_context(type);
      auto* p = dynamic_cast<P*>(made);
      if (!p) {
        dprintfx(D_ALWAYS, "%s: no object of type %s (%d) belongs here; record refused.\n",
                 "FieldTable", type_to_string(type), type);
        Element::discard(made);
        return 0;
      }
      if (!s.enterNested()) {
        Element::discard(p);
        return 0;
      }
      int ok = p->routeFastPath(s);
      s.leaveNested();
      if (!ok) {
        Element::discard(p);
        return 0;
      }
      replace(v, p);
      return 1;
    }
    return v->routeFastPath(s);
  }
};

// One routed member: its specification number and the member pointer.
// read() answers the member for reading, get() for writing.
template <int Spec, auto Member>
struct Field {
  static constexpr int spec = Spec;
  static constexpr auto member = Member;
  template <class C>
  static auto& get(C& obj) { return obj.*Member; }
  template <class C>
  static const auto& read(const C& obj) { return obj.*Member; }
  template <class C>
  static bool atDefault(const C&) { return true; }
};

// A member of the object's side block (SideBlock.h): `Member` points into
// the block type `C::SideFields`, held as `C::side_`.  Reading a field of an
// object without a block reads the default; decoding, inserting and fetching
// make the block (the owner trims it after decoding, see sideAtDefault).
template <int Spec, auto Member>
struct SideField {
  static constexpr int spec = Spec;
  static constexpr auto member = Member;
  template <class C>
  static auto& get(C& obj) { return obj.side_.make().*Member; }
  template <class C>
  static const auto& read(const C& obj) { return obj.side_.get().*Member; }
  template <class C>
  static bool atDefault(const C& obj) {
    using T = std::remove_cvref_t<decltype(obj.side_.get().*Member)>;
    return FieldCodec<T>::equal(obj.side_.get().*Member, obj.side_.defaults().*Member);
  }
};

template <class... F>
struct FieldTable {
  static constexpr int size = sizeof...(F);

  static constexpr bool unique() {
    if constexpr (sizeof...(F) == 0) {
      return true;
    } else {
      const int specs[] = {F::spec...};
      for (int i = 0; i < size; ++i) {
        if (specs[i] == VN_VarEndOfContext) return false;
        for (int j = i + 1; j < size; ++j)
          if (specs[i] == specs[j]) return false;
      }
      return true;
    }
  }

  static constexpr bool has(int spec) { return ((F::spec == spec) || ...); }

  // Writes (number, element) for every present member, in table order.  A
  // stream that wants only some values (VnStream::wantFields) asks its
  // filter once per table and thread, not once per member and object.
  template <class C>
  static int encode(C& obj, VnStream& s) {
    int ok = 1;
    if (VnStream::FieldsWanted wanted = s.fieldsWanted()) {
      [[maybe_unused]] const bool* keep = wantedMask(wanted);
      [[maybe_unused]] int i = 0;
      ((ok = ok && (!keep[i] || encode_one<F>(obj, s)), ++i), ...);
      return ok;
    }
    ((ok = ok && encode_one<F>(obj, s)), ...);
    return ok;
  }

  // Decodes the value of `spec` into its member: -1 when the number is not
  // in the table, else 1 or 0.  A table whose numbers lie close together
  // finds the member through an array indexed by number.
  template <class C>
  static int decode(C& obj, int spec, VnStream& s) {
    if constexpr (kDense) {
      if (spec < kLowest || spec > kHighest) return -1;
      auto fn = kDecoders<C>[spec - kLowest];
      return fn ? fn(obj, s) : -1;
    } else {
      int rc = -1;
      ((rc == -1 && F::spec == spec ? (rc = decode_one<F>(obj, s)) : 0), ...);
      return rc;
    }
  }

  // The value of `spec` as an element (found false when not in the table).
  template <class C>
  static Element* fetch(C& obj, int spec, bool& found) {
    Element* e = nullptr;
    found = false;
    ((!found && F::spec == spec ? (found = true, e = codec_t<F, C>::to_element(F::get(obj)))
                                : nullptr),
     ...);
    return e;
  }

  // Stores an element into the member of `spec` and disposes of it: -1 when
  // the number is not in the table, else 1, or 0 when it does not fit.
  template <class C>
  static int insert(C& obj, int spec, Element* e) {
    int rc = -1;
    ((rc == -1 && F::spec == spec ? (rc = insert_one<F>(obj, e)) : 0), ...);
    return rc;
  }

  template <class C>
  static bool equal(const C& a, const C& b) {
    return (codec_t<F, C>::equal(F::read(a), F::read(b)) && ...);
  }

  // "name = value" per member, separated by "; ".
  template <class C>
  static void dump(const C& obj, string& out) {
    int n = 0;
    ((out += n++ ? "; " : "", out += specification_name(F::spec), out += " = ",
      codec_t<F, C>::dump(out, F::read(obj))),
     ...);
  }

  // The members bare, in table order (a fast path in that order).
  template <class C>
  static int routeFast(C& obj, VnStream& s) {
    int ok = 1;
    ((ok = ok && codec_t<F, C>::fast(s, s.decoding() ? F::get(obj) : writable(F::read(obj)))), ...);
    return ok;
  }

  // Whether every side-block field holds its default (plain fields count
  // as such): a block for which this holds may be freed.
  template <class C>
  static bool sideAtDefault(const C& obj) {
    return (F::atDefault(obj) && ...);
  }

 private:
  static constexpr int kLowest = size ? std::min({F::spec..., 0x7fffffff}) : 0;
  static constexpr int kHighest = size ? std::max({F::spec..., 0}) : 0;
  static constexpr bool kDense = size > 0 && kHighest - kLowest < 4 * size + 64;

  template <class C>
  static constexpr auto makeDecoders() {
    std::array<int (*)(C&, VnStream&), kDense ? kHighest - kLowest + 1 : 1> t{};
    if constexpr (kDense) ((t[F::spec - kLowest] = &decode_one<F, C>), ...);
    return t;
  }
  template <class C>
  static constexpr auto kDecoders = makeDecoders<C>();

  template <class Fd, class C>
  using codec_t = FieldCodec<std::remove_cvref_t<decltype(Fd::read(std::declval<const C&>()))>>;

  // The codecs' encoders take the value by reference but only read it; a
  // side field without a block is encoded from the shared defaults.
  template <class T>
  static T& writable(const T& v) { return const_cast<T&>(v); }

  // What `wanted` answers for each member, in table order.
  static const bool* wantedMask(VnStream::FieldsWanted wanted) {
    thread_local VnStream::FieldsWanted asked = nullptr;
    thread_local std::array<bool, size + 1> mask{};
    if (asked != wanted) {
      [[maybe_unused]] int i = 0;
      ((mask[static_cast<size_t>(i++)] = wanted(F::spec)), ...);
      asked = wanted;
    }
    return mask.data();
  }

  // One member, when present (a stream's filter has already let it through).
  template <class Fd, class C>
  static int encode_one(C& obj, VnStream& s) {
    using Codec = codec_t<Fd, C>;
    auto& m = writable(Fd::read(obj));
    if (!Codec::present(m)) return 1;
    if constexpr (requires { obj.routeField(Fd::spec, s); }) {
      if (!obj.routeField(Fd::spec, s)) return 1;
    }
    int spec = Fd::spec;
    if (!s.route(spec) || !Codec::put(s, m)) {
      dprintfx(D_ALWAYS, "%s: Failed to route %s (%d) in %s\n", "FieldTable::encode",
               specification_name(Fd::spec), Fd::spec, obj.type_name());
      return 0;
    }
    return 1;
  }

  template <class Fd, class C>
  static int decode_one(C& obj, VnStream& s) {
    int wire = 0;
    if (!s.route(wire)) return 0;
    if (wire == VN_NullType) return 1;
    return codec_t<Fd, C>::get(s, Fd::get(obj), wire);
  }

  template <class Fd, class C>
  static int insert_one(C& obj, Element* e) {
    using Codec = codec_t<Fd, C>;
    auto& m = Fd::get(obj);
    if (static_cast<const void*>(e) == static_cast<const void*>(&m)) return 1;
    int ok = Codec::from_element(m, e);
    if (!ok) {
      dprintfx(D_ALWAYS, "%s: a %s does not fit %s of %s.\n", "FieldTable::insert", e->type_name(),
               specification_name(Fd::spec), obj.type_name());
      Element::discard(e);
      return 0;
    }
    // A routable object taken over by a pointer member stays; values go.
    if (!dynamic_cast<Context*>(e)) e->deallocate();
    return 1;
  }
};

// Declares the routable operations of `Class` from its `Fields` table; see
// Context.h for an example. `Base` is the routable class it derives from,
// `TypeNumber` the VN_Type its objects carry.
#define VN_ROUTABLE(Class, Base, TypeNumber)                                                  \
 public:                                                                                      \
  static_assert(Fields::unique(), "duplicate or reserved specification number in " #Class);   \
  int sub_type() const override { return TypeNumber; }                                        \
  int encode(VnStream& vn_s) override { return Base::encode(vn_s) && Fields::encode(*this, vn_s); } \
  int decode(VN_Specification vn_spec, VnStream& vn_s) override {                             \
    int vn_rc = Fields::decode(*this, vn_spec, vn_s);                                         \
    return vn_rc >= 0 ? vn_rc : Base::decode(vn_spec, vn_s);                                  \
  }                                                                                           \
  using Base::fetch;                                                                          \
  Element* fetch(VN_Specification vn_spec) override {                                         \
    bool vn_found = false;                                                                    \
    Element* vn_e = Fields::fetch(*this, vn_spec, vn_found);                                  \
    return vn_found ? vn_e : Base::fetch(vn_spec);                                            \
  }                                                                                           \
  int insert(VN_Specification vn_spec, Element* vn_e) override {                              \
    int vn_rc = Fields::insert(*this, vn_spec, vn_e);                                         \
    return vn_rc >= 0 ? vn_rc : Base::insert(vn_spec, vn_e);                                  \
  }                                                                                           \
  bool fieldsEqual(const Class& vn_o) const {                                                 \
    return vn_field_detail::base_equal<Base>(*this, vn_o) && Fields::equal(*this, vn_o);      \
  }                                                                                           \
  void dumpFields(string& vn_out) const {                                                     \
    vn_field_detail::base_dump<Base>(*this, vn_out);                                          \
    Fields::dump(*this, vn_out);                                                              \
  }
