// Context: the base of every routable object of the data model.
//
// How to declare a routable class
// -------------------------------
// Give each routed member a specification number (numbers/*.def) and list
// the members once, as the class's field table; VN_ROUTABLE then derives
// encode, decode, fetch, insert, equality (fieldsEqual) and a dump
// (dumpFields) from that table:
//
//   #include "lib/model/FieldTable.h"
//
//   class Rusage : public Context {
//    public:
//     int ru_utime = 0;               // any integer or enum: integer element
//     long ru_maxrss = 0;             // 64-bit: Integer64 element
//     double ratio = 0;               // Float element
//     string host;                    // String element
//     Vector<string> names{0, 5};     // StringArray element (also int,
//                                     // unsigned, long, double arrays)
//     Status status;                  // a routable object held by value
//     Credential* cred = nullptr;     // a routable object held by pointer
//                                     // (holds one reference; see below)
//     using Fields = FieldTable<
//         Field<VN_VarRusageUtime, &Rusage::ru_utime>,
//         Field<VN_VarRusageMaxrss, &Rusage::ru_maxrss>,
//         Field<VN_VarRusageRatio, &Rusage::ratio>,
//         Field<VN_VarRusageHost, &Rusage::host>,
//         Field<VN_VarRusageNames, &Rusage::names>,
//         Field<VN_VarRusageStatus, &Rusage::status>,
//         Field<VN_VarRusageCred, &Rusage::cred>>;
//     VN_ROUTABLE(Rusage, Context, VN_RusageType)
//   };
//
// The second argument is the class the fields are added to (a subclass with
// fields of its own names its routable base, and encode writes the base's
// fields first). The third is the type number that sub_type() answers and
// that goes on the wire in front of the object. A class may further define
//   bool routeField(int spec, VnStream& s)   // false: leave this field out
// to send only some fields (changed values, peer versions); it is asked for
// each field when encoding. A fixed-order fast path is the class's own
// routeFastPath; `Fields::routeFast(*this, s)` routes the members bare in
// table order where that is the order wanted. Any member type can be routed
// by specialising FieldCodec<T> (FieldTable.h).
//
// A pointer field holds one reference on its object: decoding a new object
// into it takes one and gives back the old object's; the class gives the
// last one back (rel_ref) in its destructor.
//
// How to register a factory
// -------------------------
// Objects decoded from a stream are made by type number:
//   static Context* makeStartdStep() { return new StartdStep(); }
//   context_factory()->add_context_allocator(VN_StepType, makeStartdStep);
// after which Context::allocate_context(VN_StepType), and every decoding of
// a Step from a stream, makes a StartdStep. Registering a type again
// replaces the earlier function. The basic value elements (integer, text,
// arrays, ...) need no registration.
//
// Wire form (see docs/wire.md): an object is its type number, then each
// routed value as (specification number, element), then the end number
// VN_VarEndOfContext (0). Decoding hands each number to decode(spec, s);
// a number no class knows is skipped when its value is an element of a
// known type, anything else fails the decoding (answer 0, one log line).
#pragma once

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "lib/model/Element.h"

class NameRef;

class Context : public Element {
 public:
  Context() = default;
  Context(const Context&) : Element() {}
  Context& operator=(const Context&) { return *this; }
  ~Context() override;

  int type() const override { return VN_ContextType; }
  int sub_type() const override { return VN_ContextType; }
  void deallocate() override {}
  void clear() override {}

  // Encoding: encode(s), then the end number. Decoding: specification
  // numbers one by one, each passed to decode(spec, s), up to the end
  // number; then verify_content(). Free: nothing.
  int route(VnStream& s) override;

  virtual int encode(VnStream& s);
  // Default: reads the value as an element and hands it to insert.
  virtual int decode(VN_Specification spec, VnStream& s);
  virtual Element* fetch(VN_Specification spec);
  // The value of a specification given by its name ("VN_VarStepState").
  virtual Element* fetch(const char* name);
  virtual int insert(VN_Specification spec, Element* e);
  // Default: a value no class knows is dropped; answers 1.
  virtual int do_insert(VN_Specification spec, Element* e);
  virtual int verify_content() { return 1; }
  virtual void do_init() {}
  virtual int routeFastPath(VnStream&) { return 1; }
  virtual Element* fetch_reference(NameRef*) { return nullptr; }
  virtual int get_ref(const char* label);
  virtual int rel_ref(const char* label);
  virtual int display_ref();
  virtual void contextLock(VnStream*) {}
  virtual void contextReadLock(VnStream*) {}
  virtual void contextUnLock(VnStream*) {}

  // What lists and sets ask of their members.
  virtual Element* key() { return nullptr; }
  virtual int matches(Element*) { return 0; }
  virtual int enableRoute() { return 1; }
  static Context* locate(Element&) { return nullptr; }
  static Context* allocate(Element&) { return nullptr; }

  // Writes `spec` and the value fetch(spec) gives (nothing when it gives
  // none); answers 0 on a failed write.
  int route_variable(VnStream& s, VN_Specification spec);

  // A new object of the type from the registered factories, or null.
  static Context* allocate_context(int type);

 private:
  // Every job holds some dozens of objects: a reference count is all the
  // base keeps.  Objects that are locked as a whole (jobs, configuration
  // stanzas such as machines) carry their own object_lock.
  std::atomic<int> ref_count{0};
};

// The object factories, by type number.  Every decoded object asks here:
// the type numbers of the data model are looked up without a lock (each
// slot written whole, read whole); other numbers in a locked table.
class ContextFactory {
 public:
  using Allocator = Context* (*)();
  void add_context_allocator(int type, Allocator fn);
  Context* allocate(int type);
  Allocator allocator(int type);

 private:
  static constexpr int kDirect = 512;  // above every type number of the model
  std::atomic<Allocator> direct_[kDirect] = {};
  std::shared_mutex lock_;
  std::unordered_map<int, Allocator> table_;
};

ContextFactory* context_factory();

// A specification number by its name, or -1.
int specification_number(const char* name);
