// The basic value elements: integers (29), 64-bit integers, floats, texts
// (55), byte buffers and arrays of those.
// Input:  a value, or nothing for an element that is about to be decoded.
// Action: each routes its bare value (Element::route); the type number in
//         front of it is written by whoever routes the element.
// Caveat: arrays route as Vector<T> (count, increment, elements).
#pragma once

#include "lib/model/Vector.h"
#include "lib/model/Element.h"
#include "lib/net/VnStream.h"

class IntegerElement : public Element {
 public:
  explicit IntegerElement(int v = 0) : value(v) {}
  int type() const override { return VN_IntegerType; }
  string& to_string(string& out) const override;
  int to_int(int& v) const override { v = value; return 1; }
  int to_int64(long& v) const override { v = value; return 1; }
  int to_float(double& v) const override { v = value; return 1; }
  int route(VnStream& s) override { return s.route(value); }
  void clear() override { value = 0; }
  int value;
};

class Integer64Element : public Element {
 public:
  explicit Integer64Element(long v = 0) : value(v) {}
  int type() const override { return VN_Integer64Type; }
  string& to_string(string& out) const override;
  int to_int(int& v) const override;
  int to_int64(long& v) const override { v = value; return 1; }
  int to_float(double& v) const override { v = static_cast<double>(value); return 1; }
  int route(VnStream& s) override { return s.route(value); }
  void clear() override { value = 0; }
  long value;
};

class FloatElement : public Element {
 public:
  explicit FloatElement(double v = 0) : value(v) {}
  int type() const override { return VN_FloatType; }
  string& to_string(string& out) const override;
  int to_float(double& v) const override { v = value; return 1; }
  int route(VnStream& s) override { return s.route(value); }
  void clear() override { value = 0; }
  double value;
};

class StringElement : public Element {
 public:
  StringElement() = default;
  explicit StringElement(const string& v) : value(v) {}
  int type() const override { return VN_StringType; }
  string& to_string(string& out) const override { out = value; return out; }
  int route(VnStream& s) override { return s.route(value); }
  void clear() override { value = ""; }
  string value;
};

class DatumElement : public Element {
 public:
  DatumElement() = default;
  explicit DatumElement(const datum& v) : value(v) {}
  int type() const override { return VN_DatumType; }
  int route(VnStream& s) override { return s.route(value); }
  void clear() override { value.release(); }
  datum value;
};

// An array of plain values (int, unsigned, long, double, string).
template <class T, int TypeNumber>
class ArrayElement : public Element {
 public:
  ArrayElement() : value(0, 5) {}
  explicit ArrayElement(const Vector<T>& v) : value(0, 5) { value = v; }
  int type() const override { return TypeNumber; }
  int route(VnStream& s) override { return value.route(s); }
  void clear() override { value.clear(); }
  int to_vector(GenericVector& out) const override {
    auto* v = dynamic_cast<SimpleVector<T>*>(&out);
    if (!v) return 0;
    *v = value;
    return 1;
  }
  Vector<T> value;
};

using IntArrayElement = ArrayElement<int, VN_IntArrayType>;
using UnsignedArrayElement = ArrayElement<unsigned int, VN_UnsignedArrayType>;
using Integer64ArrayElement = ArrayElement<long, VN_Integer64ArrayType>;
using FloatArrayElement = ArrayElement<double, VN_FloatArrayType>;
using StringArrayElement = ArrayElement<string, VN_StringArrayType>;
