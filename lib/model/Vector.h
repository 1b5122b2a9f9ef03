// Vector<T>: a SimpleVector<T> that routes itself on a stream.
// Input:  a stream in the encode, decode or free direction.
// Action: the count (XDR int), the growth increment (XDR int), then the
//         elements in index order: numbers as XDR values, texts and byte
//         buffers through the stream, nested arrays through their own route,
//         object pointers as elements (type number, then the object). The
//         free direction releases the byte buffers the elements hold.
// Caveat: decoding refuses a negative count and one above kMaxCount (or
//         above what the rest of a memory buffer can hold), then reallocates
//         the array to exactly the count; a count of 0 leaves it empty.
#pragma once

#include <type_traits>

#include "lib/util/SimpleVector.h"
#include "lib/log/dprintfx.h"
#include "lib/model/Element.h"
#include "lib/net/VnStream.h"

namespace vn_vector_detail {

template <class T>
int route_item(VnStream& s, T& item) {
  if constexpr (std::is_pointer_v<T>) {
    using Pointee = std::remove_pointer_t<T>;
    static_assert(std::is_base_of_v<Element, Pointee>, "Vector of pointers to non-elements");
    if (s.op() == XDR_FREE) return 1;
    if (s.op() == XDR_ENCODE) return Element::route_encode(s, item);
    Element* e = item;
    bool fresh = e == nullptr;
    if (!Element::route_decode(s, e)) return 0;
    if (!e) return 1;
    auto* typed = dynamic_cast<T>(e);
    if (!typed) {
      dprintfx(D_ALWAYS, "%s: array element of type %s does not belong here; record refused.\n",
               "Vector::route", e->type_name());
      if (fresh) Element::discard(e);
      return 0;
    }
    item = typed;
    return 1;
  } else if constexpr (std::is_base_of_v<GenericVector, T>) {
    return s.route(static_cast<GenericVector&>(item));
  } else {
    return s.route(item);
  }
}

}  // namespace vn_vector_detail

template <class T>
class Vector : public SimpleVector<T> {
 public:
  static constexpr int kMaxCount = 1 << 20;

  Vector(int capacity = 0, int increment = 5) : SimpleVector<T>(capacity, increment) {}
  Vector(const Vector& other) : SimpleVector<T>(0, other.increment) { *this = other; }
  Vector& operator=(const Vector& other) {
    SimpleVector<T>::operator=(other);
    return *this;
  }
  Vector& operator=(const SimpleVector<T>& other) {
    SimpleVector<T>::operator=(other);
    return *this;
  }
  ~Vector() override = default;

  int route(VnStream& s) override {
    if (s.op() == XDR_FREE) {  // releases what the elements hold (byte buffers)
      for (int i = 0; i < this->count; ++i) vn_vector_detail::route_item(s, this->rep[i]);
      return 1;
    }
    int n = this->count;
    if (!s.route(n)) return 0;
    if (s.op() == XDR_DECODE) {
      long left = s.remaining();
      if (n < 0 || n > kMaxCount || (left >= 0 && static_cast<long>(n) * 4 > left)) {
        dprintfx(D_ALWAYS, "%s: array count %d is out of bounds; record refused.\n",
                 "Vector::route", n);
        return 0;
      }
      this->clear();
      if (n > 0) {
        this->rep = new T[n]();
        this->max = n;
        this->count = n;
      }
    }
    if (!s.route(this->increment)) return 0;
    for (int i = 0; i < this->count; ++i)
      if (!vn_vector_detail::route_item(s, this->rep[i])) return 0;
    return 1;
  }
};
