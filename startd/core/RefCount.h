// The counting half of the node daemon's reference-counted records: the
// count changes and is read only under the record's reference lock.  A count
// below zero is a broken invariant and ends the program; deleting a record
// at zero is the record's own business (its rel_ref does it).
#pragma once

#include <cstdlib>

#include "lib/thread/Semaphore.h"

namespace startd {

namespace refcount {

inline int change(Semaphore& lock, int& count, int by) {
  lock.p();
  int n = (count += by);
  lock.v();
  if (n < 0) std::abort();
  return n;
}

inline int read(Semaphore& lock, const int& count) {
  lock.p();
  int n = count;
  lock.v();
  return n;
}

}  // namespace refcount

}  // namespace startd
