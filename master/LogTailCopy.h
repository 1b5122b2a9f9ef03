// LogTailCopy: the copy of a log's last lines that a mail to the
// administrators carries.
// Input:  the log's path, the count of lines, the suffix of the copy's name
//         (".temp" for an obituary, ".temp1" for the master's own log).
// Action: reads the last lines of the log (a regular file only) and writes
//         them to a new file, created with O_EXCL in a fresh folder of its
//         own (mkdtemp under /tmp, mode 0700); the copy and its folder are
//         removed when the object goes.
// Caveat: path() names the copy even when it could not be written; the
//         reader then reports it cannot open it.
#pragma once

#include <string>

namespace master {

class LogTailCopy {
 public:
  LogTailCopy(const std::string& log, int lines, const char* suffix);
  ~LogTailCopy();
  LogTailCopy(const LogTailCopy&) = delete;
  LogTailCopy& operator=(const LogTailCopy&) = delete;
  const std::string& path() const { return path_; }
  const std::string& folder() const { return folder_; }

 private:
  std::string folder_, path_;
};

}  // namespace master
