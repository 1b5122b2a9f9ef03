// Routable classes the fuzz targets decode into: the routing tests' own
// classes, and members for a list and a set.
#pragma once

#include <cstdint>
#include <string>

#include "lib/model/AttributedSetX.h"
#include "lib/model/ContextList.h"
#include "lib/util/HostName.h"
#include "lib/model/tests/TestThing.h"

constexpr int kFuzzItemType = 9940, kFuzzStateType = 9941;

class FuzzItem : public Context {
 public:
  string name;
  int load = 0;
  Vector<string> tags{0, 5};
  using Fields = FieldTable<Field<996001, &FuzzItem::name>, Field<996002, &FuzzItem::load>,
                            Field<996003, &FuzzItem::tags>>;
  VN_ROUTABLE(FuzzItem, Context, kFuzzItemType)
  Element* key() override { return Element::allocate_string(name); }
  // Keys compare as machine names, not as exact text, so an item named "n1" can also be met under
  // another spelling of the same host.
  int matches(Element* k) override {
    string t;
    k->to_string(t);
    return machineNameCompare(t, name) == 0;
  }
  int routeFastPath(VnStream& s) override { return Fields::routeFast(*this, s); }
  // Only the name is filled from the key; load and tags keep their defaults until the item's own
  // fields are decoded over them.
  static Context* allocate(Element& k) {
    auto* i = new FuzzItem();
    k.to_string(i->name);
    return i;
  }
};

class FuzzState : public Context {
 public:
  int state = 0;
  long when = 0;
  using Fields = FieldTable<Field<997001, &FuzzState::state>, Field<997002, &FuzzState::when>>;
  VN_ROUTABLE(FuzzState, Context, kFuzzStateType)
  int routeFastPath(VnStream& s) override { return Fields::routeFast(*this, s); }
};

inline void register_fuzz_factories() {
  // A fuzz target runs many times in one process, so the flag limits registration to the first
  // call.
  static bool done = false;
  if (done) return;
  done = true;
  context_factory()->add_context_allocator(kTestThingType, [] { return static_cast<Context*>(new TestThing()); });
  context_factory()->add_context_allocator(kTestInnerType, [] { return static_cast<Context*>(new TestInner()); });
  context_factory()->add_context_allocator(kFuzzItemType, [] { return static_cast<Context*>(new FuzzItem()); });
  context_factory()->add_context_allocator(kFuzzStateType, [] { return static_cast<Context*>(new FuzzState()); });
}

// A null dptr is replaced by "" because std::string may not be built from a null pointer; the
// explicit size keeps zero bytes inside the encoding.
inline std::string bytes_of(const datum& d) { return std::string(d.dptr ? d.dptr : "", d.dsize); }

// Encodes with `fn(stream)` into a buffer and answers the bytes.
template <class Fn>
std::string encode_with(Fn fn, int peer = -1) {
  datum buf;
  {
    // The block destroys the stream before buf is read, so anything it still writes at its end is
    // in the result.
    VnStream out(buf, XDR_ENCODE);
    out.peerVersion(peer);
    fn(out);
  }
  return bytes_of(buf);
}

// The trap stops the process on the failing input. The text is not printed; it only names the
// failed check at the call.
[[noreturn]] inline void fuzz_fail(const char* what) {
  __builtin_trap();
  (void)what;
}
