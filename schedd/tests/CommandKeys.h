// The command keys of a cluster's release folder, as an administrator
// makes them.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "lib/process/CommandStamp.h"

namespace testutil {

// A command key of `bytes` bytes for `cluster` in the release folder.
inline void writeCommandKey(const std::string& release, const std::string& cluster, const std::string& bytes) {
  const std::string dir = release + "/security/private/command_keys";
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
  const std::string path = commandstamp::keyPath(release, cluster);
  std::ofstream(path) << bytes;
  ::chmod(path.c_str(), 0600);
}

}  // namespace testutil
