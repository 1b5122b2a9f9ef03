// datum: see datum.h.
#include "lib/net/datum.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

// Copies go through assign and moves empty their source, so each malloc'ed array has one owner,
// and release resets pointer and count to null and 0, which makes a second release a no-op.
datum::datum(const void* bytes, int size) { assign(bytes, size); }

datum::datum(const datum& other) { assign(other.dptr, other.dsize); }

datum::datum(datum&& other) noexcept
    : dptr(std::exchange(other.dptr, nullptr)), dsize(std::exchange(other.dsize, 0)) {}

datum& datum::operator=(const datum& other) {
  if (this != &other) assign(other.dptr, other.dsize);
  return *this;
}

datum& datum::operator=(datum&& other) noexcept {
  if (this != &other) {
    release();
    dptr = std::exchange(other.dptr, nullptr);
    dsize = std::exchange(other.dsize, 0);
  }
  return *this;
}

datum::~datum() { release(); }

void datum::assign(const void* bytes, int size) {
  // The copy is made before the old array goes, so `bytes` may point into this buffer, and a
  // bad_alloc leaves the old contents whole.
  char* copy = nullptr;
  if (size > 0) {
    copy = static_cast<char*>(std::malloc(size));
    if (!copy) throw std::bad_alloc();
    std::memcpy(copy, bytes, size);
  }
  release();
  dptr = copy;
  dsize = size > 0 ? size : 0;
}

void datum::adopt(char* bytes, int size) {
  release();
  dptr = size > 0 ? bytes : nullptr;
  dsize = size > 0 ? size : 0;
  // Ownership passes even when the size is 0 or negative: the array is freed here instead of kept.
  if (size <= 0) std::free(bytes);
}

void datum::release() {
  std::free(dptr);
  dptr = nullptr;
  dsize = 0;
}

bool datum::operator==(const datum& other) const {
  return dsize == other.dsize && (dsize == 0 || std::memcmp(dptr, other.dptr, dsize) == 0);
}
