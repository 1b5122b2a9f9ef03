// MemoryReturn: see MemoryReturn.h.
#include "lib/net/MemoryReturn.h"

#include <malloc.h>

#include <atomic>

namespace memreturn {

namespace {
// Adds up the bytes of large freed buffers in one process-wide counter, which returnFreed sets
// back to zero when it reaches the bound and trims the allocator.
std::atomic<size_t> g_freed{0};
}  // namespace

void fixThresholds() {
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnMapFrom));
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kPoolTrim));
}

void noteFreed(size_t bytes) {
  if (bytes >= kNoteFrom) g_freed.fetch_add(bytes, std::memory_order_relaxed);
}

bool returnFreed(bool quiet) {
  size_t freed = g_freed.load(std::memory_order_relaxed);
  // One thread trims for all that freed meanwhile.
  while (freed >= (quiet ? kNoteFrom : kTrimAfter)) {
    // A failed swap reloads `freed`, so a thread that lost to another usually sees a small count
    // and leaves without trimming.
    if (g_freed.compare_exchange_weak(freed, 0, std::memory_order_relaxed)) {
      ::malloc_trim(0);
      return true;
    }
  }
  return false;
}

}  // namespace memreturn
