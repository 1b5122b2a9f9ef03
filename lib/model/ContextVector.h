// ContextVector<T>: an owning, routable array of data-model objects (the
// steps of a job, the tasks of a node, the adapters of a machine, ...).
// Input:  objects added with add() (one reference taken each), or decoded
//         from a stream.
// Action: routes as its type (VN_ContextVectorType), a count, then each
//         object as an element (type number, then the object); decoding
//         releases what it held, makes each object through the factories
//         and keeps one reference on it; the count is bounded.  Encoding
//         sends only the objects the running thread's current transaction
//         lets through (TransAction::enableRoute), so a filter such as a job
//         query by step id carries only the steps asked for.
// Caveat: held by value as a field of its owner. A decoded object of a type
//         that is not a T fails the decoding.
#pragma once

#include "lib/thread/ControlLock.h"
#include "lib/trans/TransAction.h"
#include "lib/model/Vector.h"
#include "lib/log/dprintfx.h"
#include "lib/model/Context.h"
#include "lib/model/FieldTable.h"
#include "lib/net/VnStream.h"

template <class T>
class ContextVector : public Context {
 public:
  static constexpr int kMaxCount = 1 << 16;

  ContextVector() = default;
  ContextVector(const ContextVector&) = delete;
  ContextVector& operator=(const ContextVector&) = delete;
  ~ContextVector() override { clearList(); }

  int sub_type() const override { return VN_ContextVectorType; }
  const char* type_name() const override { return "ContextVector"; }

  int size() const { return items.count; }
  T* operator[](int i) const { return (i >= 0 && i < items.count) ? items.rep[i] : nullptr; }
  // Appends `obj` and takes a reference on it.
  void add(T* obj) {
    if (!obj) return;
    obj->get_ref("ContextVector::add");
    items.insert(obj);
  }
  // Releases every object and empties the array.
  void clearList() {
    for (int i = 0; i < items.count; ++i)
      if (items.rep[i]) items.rep[i]->rel_ref("ContextVector::clear");
    items.clear();
  }

  int route(VnStream& s) override {
    if (s.op() == XDR_FREE) return 1;
    if (s.op() == XDR_ENCODE) {
      TransAction* filter = fwork::currentTransaction();
      auto passes = [&](int i) { return !filter || filter->enableRoute(items.rep[i]) != 0; };
      int sent = 0;
      for (int i = 0; i < items.count; ++i)
        if (passes(i)) ++sent;
      if (!s.route(sent)) return 0;
      for (int i = 0; i < items.count; ++i)
        if (passes(i) && !Element::route_encode(s, items.rep[i])) return 0;
      return 1;
    }
    int n = 0;
    if (!s.route(n)) return 0;
    long left = s.remaining();
    if (n < 0 || n > kMaxCount || (left >= 0 && static_cast<long>(n) * 4 > left)) {
      dprintfx(D_ALWAYS, "%s: object count %d is out of bounds; record refused.\n",
               "ContextVector::route", n);
      return 0;
    }
    clearList();
    for (int i = 0; i < n; ++i) {
      Element* e = nullptr;
      if (!Element::route_decode(s, e)) return 0;
      if (!e) continue;
      T* obj = dynamic_cast<T*>(e);
      if (!obj) {
        dprintfx(D_ALWAYS, "%s: an object of type %s does not belong here; record refused.\n",
                 "ContextVector::route", e->type_name());
        Element::discard(e);
        return 0;
      }
      add(obj);
    }
    return 1;
  }

  // Equal when both hold equal objects in the same order.
  bool fieldsEqual(const ContextVector& o) const {
    if (items.count != o.items.count) return false;
    for (int i = 0; i < items.count; ++i) {
      T* a = items.rep[i];
      T* b = o.items.rep[i];
      if (!a || !b) {
        if (a != b) return false;
        continue;
      }
      if (a->sub_type() != b->sub_type() || !FieldCodec<T>::equal(*a, *b)) return false;
    }
    return true;
  }
  void dumpFields(string& out) const {
    for (int i = 0; i < items.count; ++i) {
      if (i) out += ", ";
      if (items.rep[i]) FieldCodec<T>::dump(out, *items.rep[i]);
    }
  }

  Vector<T*> items{0, 5};
};

// Registers the factory that lets a decoder make (and skip) a list of any
// objects; called once by the library's start-up.
void register_context_vector();
