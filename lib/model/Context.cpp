// Context and the object factories: see Context.h.
#include "lib/model/Context.h"

#include <cstdlib>
#include <cstring>

#include "lib/log/DebugFlags.h"
#include "lib/log/dprintfx.h"
#include "lib/net/VnStream.h"

// Routes an object as numbered values closed by an end number, counts its references and makes new
// objects by type number. On decoding, route() passes each number to decode(), which reads an
// element and gives it to insert() and from there to do_insert(), where a subclass may step in at
// any stage. The factory keeps low type numbers in lock-free slots and the rest in a locked map.
Context::~Context() = default;

int Context::route(VnStream& s) {
  switch (s.op()) {
    case XDR_ENCODE: {
      if (!encode(s)) return 0;
      int end = VN_VarEndOfContext;
      return s.route(end);
    }
    case XDR_DECODE:
      for (;;) {
        int spec = 0;
        if (!s.route(spec)) return 0;
        // The check runs after the values are stored, so a refused object is left filled in.
        if (spec == VN_VarEndOfContext) return verify_content();
        if (!decode(static_cast<VN_Specification>(spec), s)) {
          dprintfx(D_ALWAYS, "%s: cannot decode %s (%d) of %s.\n", "Context::route",
                   specification_name(spec), spec, type_name());
          return 0;
        }
      }
    case XDR_FREE:
      return 1;
  }
  return 0;
}

int Context::encode(VnStream&) { return 1; }

int Context::decode(VN_Specification spec, VnStream& s) {
  Element* e = nullptr;
  if (!Element::route_decode(s, e)) return 0;
  if (!e) return 1;  // a null value: nothing to store
  return insert(spec, e);
}

Element* Context::fetch(VN_Specification) { return nullptr; }

Element* Context::fetch(const char* name) {
  int spec = specification_number(name);
  return spec < 0 ? nullptr : fetch(static_cast<VN_Specification>(spec));
}

int Context::insert(VN_Specification spec, Element* e) { return do_insert(spec, e); }

// Takes over `e` and answers 1, so that an unknown value does not end the loop in route().
int Context::do_insert(VN_Specification spec, Element* e) {
  dprintfx(debugflags::D_ROUTE, "%s: %s (%d) is not a value of %s; skipped.\n", "Context::insert",
           specification_name(spec), static_cast<int>(spec), type_name());
  Element::discard(e);
  return 1;
}

int Context::get_ref(const char*) { return ref_count.fetch_add(1, std::memory_order_relaxed) + 1; }

// The count starts at 0: get_ref then rel_ref deletes the object, while rel_ref without a get_ref
// reaches -1 and aborts.
int Context::rel_ref(const char*) {
  // Release: what this holder wrote is seen by the one that deletes.
  int n = ref_count.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (n < 0) {
    dprintfx(D_ALWAYS, "%s: reference count of %s below zero (%d).\n", "Context::rel_ref",
             type_name(), n);
    std::abort();
  }
  if (n == 0) delete this;
  // `n` is a local copy, since the object may be gone here.
  return n;
}

int Context::display_ref() { return ref_count.load(std::memory_order_relaxed); }

int Context::route_variable(VnStream& s, VN_Specification spec) {
  Element* e = fetch(spec);
  if (!e) return 1;
  int number = spec;
  int rc = s.route(number) && Element::route_encode(s, e);
  // A plain element is released after writing; a Context is left alone, as it may be a live
  // member.
  if (!dynamic_cast<Context*>(e)) e->deallocate();
  return rc;
}

Context* Context::allocate_context(int type) { return context_factory()->allocate(type); }

// Type 511 goes into a slot; 512 or a negative number goes into the map.
void ContextFactory::add_context_allocator(int type, Allocator fn) {
  if (type >= 0 && type < kDirect) {
    direct_[type].store(fn, std::memory_order_release);
    return;
  }
  std::unique_lock<std::shared_mutex> g(lock_);
  table_[type] = fn;
}

ContextFactory::Allocator ContextFactory::allocator(int type) {
  if (type >= 0 && type < kDirect) return direct_[type].load(std::memory_order_acquire);
  std::shared_lock<std::shared_mutex> g(lock_);
  auto it = table_.find(type);
  return it == table_.end() ? nullptr : it->second;
}

Context* ContextFactory::allocate(int type) {
  Allocator fn = allocator(type);
  // The new object comes without a reference taken here.
  return fn ? fn() : nullptr;
}

ContextFactory* context_factory() {
  static ContextFactory factory;
  return &factory;
}
