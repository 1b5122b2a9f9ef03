// Element: a typed value of the data model: a number, a text, an array, or
// a routable object (Context). Every value routed by specification number
// travels as an Element: its type number (an XDR int), then its value.
// Input:  values made by the allocate_* helpers, or decoded from a stream.
// Action: converts to plain values (to_int, to_string, ...), routes its own
//         value, and decodes typed values from a stream (route_decode),
//         making objects through the factories (Context::allocate_context).
// Caveat: an Element made here is returned with deallocate(); a routable
//         object's deallocate does nothing (objects live by references), so
//         code that only wants to drop a decoded value calls discard().
#pragma once

#include "lib/util/String.h"
#include "lib/model/VN_Specification.h"
#include "lib/model/VN_Type.h"

class VnStream;
class GenericVector;
class Context;
template <class T>
class Vector;
struct datum;
// The expression evaluator's own value and operator types; values of the data
// model take no part in expressions unless a class overrides the hooks below.
struct ELEM;
enum Operator : int;

class Element {
 public:
  virtual ~Element();

  virtual int type() const = 0;
  virtual int sub_type() const { return type(); }
  virtual const char* type_name() const { return type_to_string(sub_type()); }
  virtual string& to_string(string& out) const;
  virtual int to_int(int&) const { return 0; }
  virtual int to_int64(long&) const { return 0; }
  virtual int to_float(double&) const { return 0; }
  virtual int to_vector(GenericVector&) const { return 0; }
  virtual int to_ELEM(ELEM*&) const { return 0; }
  virtual void deallocate() { delete this; }
  // Routes the value alone (no type number).
  virtual int route(VnStream& s) = 0;
  // Expression hooks: an element that takes no part in expressions answers
  // null (no result).
  virtual Element* arithmetic(Element*, Operator) { return nullptr; }
  virtual Element* logical(Element*, Operator) { return nullptr; }
  virtual Element* unary_plus() { return nullptr; }
  virtual Element* unary_minus() { return nullptr; }
  virtual Element* unary_not() { return nullptr; }
  virtual Element* eval(Vector<Context*>&) { return nullptr; }
  virtual Element* copy() { return this; }
  virtual void clear() = 0;

  // Reads a type number and a value. Into `e` when it is set (the type must
  // be e's), else into a new element made from the type. A null element on
  // the wire (type VN_NullType) answers 1 and leaves `e` as it was.
  // Answers 0, with a log line, for a type nothing can make, a type that
  // does not fit `e`, nesting deeper than VnStream::kMaxDepth, or a failed
  // value read; then a new element is freed and `e` is unchanged.
  static int route_decode(VnStream& s, Element*& e);
  // Reads one whole record into an object of the caller's own making: the
  // stream turned to decoding, the object read (its type must be on the
  // wire), the rest of the record skipped. Answers whether it was read.
  static bool decode_record(VnStream& s, Element* into);
  // Writes the type number and the value (a null pointer as VN_NullType).
  static int route_encode(VnStream& s, Element* e);

  static Element* allocate_int(int v);
  static Element* allocate_int64(long v);
  static Element* allocate_float(double v);
  static Element* allocate_string(const string& v);
  static Element* allocate_string(const char* v);
  // An empty element of a type: the basic values here, objects through the
  // factories; null when nothing makes the type.
  static Element* make(int type);
  // Drops a value nobody else holds: a routable object without references
  // is deleted, any other element deallocated. Null is fine.
  static void discard(Element* e);
};

// An object or value with its type on a stream: encoding writes the
// element's type and value; decoding reads into the element pointed at,
// which must be of the type on the wire.
int routeElement(VnStream& s, Element* const& e);
// As above, but decoding into a null pointer makes the element from the
// type on the wire (through the factories).
int routeElement(VnStream& s, Element*& e);
