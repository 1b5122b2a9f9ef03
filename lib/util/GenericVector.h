// GenericVector: the element-type-free base of the system's growable arrays.
// Input:  none of its own; the data model and the streams hold arrays through
//         this type without knowing what they carry.
// Action: size() and assign() are the array's; route() of the base sends and
//         reads nothing and reports success (1).
// Caveat: Vector<T> (lib/model/Vector.h) overrides route to put the array on a
//         stream; SimpleVector<T> does not route.
#pragma once

class VnStream;

class GenericVector {
 public:
  GenericVector() = default;
  GenericVector(const GenericVector&) = default;
  GenericVector& operator=(const GenericVector&) = default;
  virtual ~GenericVector() {}
  virtual int size() const = 0;
  virtual int route(VnStream&) { return 1; }
  // Moves this array's contents into `other` (see SimpleVector::assign).
  virtual void assign(GenericVector* other) = 0;
};
