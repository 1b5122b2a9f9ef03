// MemoryReturn: gives the memory the process's large buffers held back to
// the system once enough of it was freed.
// Input:  the sizes of large buffers as they are freed (noteFreed: the
//         streams' output buffers and kept output); points where the
//         calling thread holds no lock (returnFreed).
// Action: the allocator keeps freed memory in its per-thread pools, so a
//         burst of large answers (many clients at once) would leave the
//         process that large after they have gone.  Once kTrimAfter bytes
//         were freed since the last time, returnFreed has the allocator give
//         its free pages back (malloc_trim); so it does once the process
//         is quiet (`quiet`: no connection is being served) after any large
//         buffer was freed.  fixThresholds (once, at the start of a daemon)
//         has every allocation of kOwnMapFrom bytes or more mapped on its
//         own, so that it goes back to the system when freed, and has each
//         pool give back a free end of more than kPoolTrim bytes: left to
//         itself the allocator raises both bounds after each large free, and
//         its per-thread pools then keep what a burst of answers held.
// Caveat: returnFreed walks every pool of the allocator: call it where a
//         short wait costs nobody else anything (no lock held).
#pragma once

#include <cstddef>

namespace memreturn {

constexpr size_t kNoteFrom = 64u * 1024;   // smaller buffers are not counted
constexpr size_t kTrimAfter = 16u << 20;
constexpr size_t kOwnMapFrom = 256u * 1024;
constexpr size_t kPoolTrim = 256u * 1024;

void fixThresholds();

void noteFreed(size_t bytes);
// True when it gave memory back.
bool returnFreed(bool quiet);

}  // namespace memreturn
