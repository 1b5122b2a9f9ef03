// writeAll: the whole of a buffer to a file descriptor.
#pragma once

#include <errno.h>
#include <unistd.h>

#include <cstddef>

namespace util {

// Writes `size` bytes from `data` to `fd`, again after an interrupted or
// short write; false at the first write that fails (errno as it left it)
// or writes nothing.
inline bool writeAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace util
