// VnrInit: the pieces of the configuration database's initialisation that
// touch the administrator and the master configuration file.
// Input:  the master configuration file's path, the data source name to
//         point it at; an answer stream; a topology file.
// Action: askYesNo reads one answer per line ("y"/"n" in either case; any
//         other asks again with "Enter y or n: "; end of input is "n").
//         MasterFile keeps the file's exact bytes and mode before its first
//         rewrite, comments out the old VarnDB and VarnConfig lines, appends
//         the new VarnDB line, and rolls back to those bytes.  genTmpConfigs
//         turns the "vn-config", "vn-setup" and "vn-regions" stanzas of a
//         topology file into a configuration file and an administration file.
// Caveat: a rewrite goes through a temporary file in the same folder and a
//         rename, so a failure never leaves half a master file; the
//         roll-back restores the bytes exactly (a missing final newline
//         too) and removes a file the command created.
#pragma once

#include <sys/types.h>

#include <iosfwd>
#include <optional>
#include <string>

namespace vnrconfig {

// 1 for yes, 0 for no or end of input.
int askYesNo(std::istream& in, std::ostream& out, const std::string& question);

class MasterFile {
 public:
  explicit MasterFile(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }
  // Loads the file; false when it does not exist (then created() applies).
  bool load();
  bool exists() const { return exists_; }
  mode_t mode() const { return mode_; }
  // The value of `keyword` (compared without regard to case), if any.
  std::optional<std::string> value(const std::string& keyword) const;
  // Creates the file with the three lines for `dsn` (mode 0644); false on failure.
  bool create(const std::string& dsn);
  // Comments out the VarnDB lines and appends "VarnDB = dsn"; false on failure.
  bool pointAt(const std::string& dsn);
  // Comments out the VarnConfig lines (not VarnConfigShmKey); false on failure.
  bool commentVarnConfig();
  // Puts the file back as it was before the first change.
  void rollback();
  const std::string& text() const { return text_; }

 private:
  bool rewrite(const std::string& word, const std::string& but_not, const std::string& append);
  bool writeText(const std::string& text);

  std::string path_;
  bool exists_ = false;
  bool created_ = false;
  bool changed_ = false;
  mode_t mode_ = 0644;
  std::string text_;   // current content
  std::string saved_;  // the bytes before the first change
};

// Converts the topology file; answers the number of "vn-config" and
// "vn-regions" stanzas converted.  `error` receives the administration
// file's path when it cannot be opened.
int genTmpConfigs(const std::string& topology, const std::string& tmpcfg,
                  const std::string& tmpadm, std::string* error);

}  // namespace vnrconfig
