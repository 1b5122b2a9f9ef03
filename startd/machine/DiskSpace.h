// DiskSpace: free space of the file system that holds a path, for the
// machine's disk (execute directory) and tmp figures.
// Input:  a path.
// Action: free_fs_blocks() gives the space an unprivileged user may still
//         use, in kilobytes; calcDisk() is that less 512.
// Caveat: a path whose file system cannot be examined has 0 free.
#pragma once

#include <cstdint>

namespace startd {

namespace DiskSpace {

int64_t free_fs_blocks(const char* path);
int64_t calcDisk(const char* path);

}  // namespace DiskSpace

}  // namespace startd
