// datum: a counted byte buffer that crosses the wire whole (a job buffer, a
// configuration buffer, a memory stream's output).
// Input:  bytes copied in, or handed over by a memory stream.
// Action: owns its bytes: copying copies them, destruction frees them, and
//         routing one in the stream's free direction releases them.
// Caveat: `dptr` is null whenever `dsize` is 0.
#pragma once

#include <cstddef>

struct datum {
  char* dptr = nullptr;
  int dsize = 0;

  datum() = default;
  datum(const void* bytes, int size);
  datum(const datum& other);
  datum(datum&& other) noexcept;
  datum& operator=(const datum& other);
  datum& operator=(datum&& other) noexcept;
  ~datum();

  // Copies `size` bytes in place of the current ones.
  void assign(const void* bytes, int size);
  // Takes over a malloc'ed array of `size` bytes.
  void adopt(char* bytes, int size);
  // Frees the bytes.
  void release();
  bool operator==(const datum& other) const;
};
