// DiskSpace: free file-system space (see DiskSpace.h).
#include "startd/machine/DiskSpace.h"

#include <sys/statvfs.h>

namespace startd {

namespace DiskSpace {

int64_t free_fs_blocks(const char* path) {
  struct statvfs s;
  if (!path || ::statvfs(path, &s) != 0) return 0;
  unsigned long long bytes = static_cast<unsigned long long>(s.f_bavail) * s.f_frsize;
  return static_cast<int64_t>(bytes / 1024);
}

int64_t calcDisk(const char* path) { return free_fs_blocks(path) - 512; }

}  // namespace DiskSpace

}  // namespace startd
