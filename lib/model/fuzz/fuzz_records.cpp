// Fuzzes the record marking: the input is read as a record stream (from a
// file descriptor), object after object, each record skipped after its
// object.
#include <sys/mman.h>
#include <unistd.h>

#include "lib/model/fuzz/FuzzClasses.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  register_fuzz_factories();
  static int fd = memfd_create("fuzz_records", 0);
  if (fd < 0) return 0;
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  lseek(fd, 0, SEEK_SET);
  VnStream in(fd, false);
  in.decode();
  for (int i = 0; i < 8; ++i) {
    Element* e = nullptr;
    int ok = routeElement(in, e);
    Element::discard(e);
    if (!ok || !in.skiprecord()) break;
  }
  return 0;
}
