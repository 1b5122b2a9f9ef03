// SimpleVector<T>: growable array that grows when it is indexed past its end.
// Input:  a capacity and a growth increment (the daemons use 0 and 5).
// Action: operator[] at or past the capacity grows the storage to twice the
//         capacity, or to index + 1 when that is still too small, when the
//         increment is above 0; with increment 0 or below it answers the last
//         allocated slot and changes nothing.  A negative index answers slot 0.
//         Indexing at size() and assigning is the way elements are appended.
// Caveat: pointer elements are never deleted.  Indexing an array that has no
//         slot at all to answer throws std::out_of_range (there is nothing to
//         refer to).  No lock: the owner serialises access.
#pragma once

#include <stdexcept>

#include "lib/util/GenericVector.h"
#include "lib/util/String.h"

namespace simple_vector_detail {
template <typename T>
inline bool equal(const T& a, const T& b) {
  return a == b;
}
inline bool equal(const string& a, const string& b) { return strcmpx(a.rep, b.rep) == 0; }
}  // namespace simple_vector_detail

template <typename T>
class SimpleVector : public GenericVector {
 public:
  using compare_fn = int (*)(const T&, const T&);

  int max;        // slots allocated
  int count;      // slots in use, at most max
  int increment;  // above 0: the array may grow
  T* rep;         // max slots, or null when max is 0

  SimpleVector(int capacity = 0, int incr = 5)
      : max(capacity > 0 ? capacity : 0), count(0), increment(incr), rep(nullptr) {
    if (max > 0) rep = new T[max]();
  }

  SimpleVector(const SimpleVector& o) : GenericVector(o), max(0), count(0), increment(o.increment), rep(nullptr) {
    copy_from(o);
  }

  SimpleVector& operator=(const SimpleVector& o) {
    if (this != &o) copy_from(o);
    return *this;
  }

  ~SimpleVector() override { clear(); }

  int size() const override { return count; }

  T& operator[](int i) {
    if (i < 0) return slot0();
    if (i < max) {
      if (i >= count) count = i + 1;
      return rep[i];
    }
    if (resize(i) < 0) {
      if (max <= 0 || !rep) throw std::out_of_range("SimpleVector: array has no slot to index");
      return rep[max - 1];
    }
    count = i + 1;
    return rep[i];
  }

  // Read access: never grows; past the capacity answers the last slot.
  const T& operator[](int i) const {
    if (max <= 0 || !rep) throw std::out_of_range("SimpleVector: array has no slot to index");
    if (i < 0) return rep[0];
    if (i >= max) return rep[max - 1];
    return rep[i];
  }

  // Makes room for index n and sets count to n; -1 when n is negative or the
  // array would have to grow and may not.
  int resize(int n) {
    if (n < 0) return -1;
    if (n >= max) {
      if (increment <= 0) return -1;
      long long want = (n < 2LL * max) ? 2LL * max : (long long)n + 1;
      if (want > 0x7fffffffLL) throw std::length_error("SimpleVector: capacity too large");
      grow((int)want);
    }
    count = n;
    return n;
  }

  int insert(T x) {
    int at = count;
    (*this)[at] = x;
    return at;
  }

  // Appends every element of other, writing the last one first so that the
  // array grows at most once.
  SimpleVector& insert(const SimpleVector& other) {
    if (&other == this) {
      SimpleVector copy(other);
      return insert(copy);
    }
    int base = count;
    for (int i = other.count - 1; i >= 0; --i) (*this)[base + i] = other.rep[i];
    return *this;
  }

  // 1 when both have the same size and equal elements at every index.
  int operator==(const SimpleVector& o) const {
    if (size() != o.size()) return 0;
    for (int i = 0; i < count; ++i)
      if (!simple_vector_detail::equal(rep[i], o.rep[i])) return 0;
    return 1;
  }

  int find(T x, compare_fn cmp = nullptr) const { return locate_from(x, 0, cmp) >= 0 ? 1 : 0; }

  int locate(T x, int start = 0, compare_fn cmp = nullptr) const { return locate_from(x, start, cmp); }

  // Moves this array into other: other's storage is released and it takes
  // max, count, increment and storage; this array is left empty (increment
  // unchanged).  An other of another element type is left alone.
  void assign(GenericVector* other) override {
    auto* d = dynamic_cast<SimpleVector<T>*>(other);
    if (!d || d == this) return;
    d->clear();
    d->max = max;
    d->count = count;
    d->increment = increment;
    d->rep = rep;
    max = 0;
    count = 0;
    rep = nullptr;
  }

  // Destroys the elements, releases the storage; increment stays.
  void clear() {
    delete[] rep;
    rep = nullptr;
    max = 0;
    count = 0;
  }

  // Storage for exactly n slots, count n (the decoding of a routed array);
  // n of 0 leaves the array empty.  Answers 0 for a negative n, else 1.
  int route_size(int n) {
    if (n < 0) return 0;
    if (n == 0) {
      clear();
      return 1;
    }
    delete[] rep;
    rep = new T[n]();
    max = n;
    count = n;
    return 1;
  }

 private:
  T& slot0() {
    if (max <= 0 || !rep) throw std::out_of_range("SimpleVector: array has no slot to index");
    return rep[0];
  }

  void grow(int newmax) {
    if (newmax <= 0) throw std::length_error("SimpleVector: no capacity to grow to");
    T* p = new T[static_cast<size_t>(newmax)]();
    for (int i = 0; i < count; ++i) p[i] = rep[i];
    delete[] rep;
    rep = p;
    max = newmax;
  }

  void copy_from(const SimpleVector& o) {
    T* p = o.max > 0 ? new T[o.max]() : nullptr;
    for (int i = 0; i < o.count; ++i) p[i] = o.rep[i];
    delete[] rep;
    rep = p;
    max = o.max;
    count = o.count;
    increment = o.increment;
  }

  int locate_from(const T& x, int start, compare_fn cmp) const {
    for (int i = start < 0 ? 0 : start; i < count; ++i) {
      if (cmp ? cmp(rep[i], x) == 0 : simple_vector_detail::equal(rep[i], x)) return i;
    }
    return -1;
  }
};
