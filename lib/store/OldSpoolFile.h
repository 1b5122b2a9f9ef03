// OldSpoolFile: reader (and writer, for migration tests) of the spool format
// that came before the database queues: "<name>.pag" and "<name>.dir".
// Input:  the spool directory and the queue's base name ("job_queue", ...).
// Action: "<name>.pag" is a plain key/value dump: records of
//           [u32 key length][key bytes][u32 value length][value bytes]
//         (big-endian lengths) until the end of the file.  The key of the
//         queue's next identifier (for example "VnObject.Job.next") holds a
//         4-byte big-endian integer; every other key holds one object's XDR
//         encoding.  "<name>.dir" is the dump's index (one key per line); the
//         reader does not need it, but either file marks an old spool.
// Caveat: a record cut short at the end of the dump ends the read with an
//         error; the records before it are still delivered.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace objectq {

class OldSpoolFile {
 public:
  using Entry = std::pair<std::string, std::string>;  // key, value

  static std::string pagPath(const std::string& dir, const std::string& base);
  static std::string dirPath(const std::string& dir, const std::string& base);
  // True when either of the two files exists.
  static bool exists(const std::string& dir, const std::string& base);
  // Reads every record of the dump in file order.  Returns 0 when the whole
  // dump was read (also when the .pag file is missing), -1 when it is cut short
  // or unreadable; entries holds what was read up to there.
  static int read(const std::string& dir, const std::string& base, std::vector<Entry>& entries);
  // Writes a dump (both files).  0 on success.
  static int write(const std::string& dir, const std::string& base,
                   const std::vector<Entry>& entries);
  // Removes both files; missing files are not an error.
  static void remove(const std::string& dir, const std::string& base);

  static std::string encodeInt(int v);
  static bool decodeInt(const std::string& bytes, int& v);
};

}  // namespace objectq
