// ConfigFile: the text form of the cluster configuration file and of the
// master configuration file, before it is turned into objects.
// Input:  a file (or a text, for tests) of lines
//           # comment
//           KEYWORD = value            (a global keyword; the last one counts)
//           name: type = machine       (a stanza header)
//              key = value             (indented: belongs to the stanza above)
//         Values may hold $(KEYWORD) references to global keywords; they are
//         expanded when a value is asked for, so a keyword may be used before
//         the line that defines it.
// Action: parse() keeps every global keyword and every stanza with its line
//         numbers; value() answers an expanded value.
// Caveat: keywords and stanza keys compare without regard to case; stanza
//         names keep their case. Errors are thrown as VnError naming the file,
//         the line and the keyword.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "lib/log/VnError.h"

struct ConfigEntry {
  std::string key;    // as written
  std::string value;  // raw, not expanded
  int line = 0;
};

struct ConfigStanza {
  std::string name;
  std::string type;  // lower case
  int line = 0;
  std::vector<ConfigEntry> entries;  // in file order

  // The last entry of `key` (any case), or null.
  const ConfigEntry* find(const std::string& key) const;
};

class ConfigFile {
 public:
  // Longest line and value the reader accepts.
  static constexpr size_t kMaxLine = 64 * 1024;
  // Deepest chain of $(KEYWORD) references.
  static constexpr int kMaxDepth = 32;

  // Reads and parses `path`; throws VnError when it cannot be read or parsed.
  void parse(const std::string& path);
  // Parses `text` as if it were the file `path`.
  void parseText(const std::string& text, const std::string& path);

  const std::string& path() const { return path_; }
  const std::vector<ConfigStanza>& stanzas() const { return stanzas_; }
  // The global keywords, upper-cased key -> last entry.
  const std::map<std::string, ConfigEntry>& globals() const { return globals_; }

  // Whether the global keyword is set in the file.
  bool has(const std::string& key) const;
  // The global entry of `key`, or null.
  const ConfigEntry* find(const std::string& key) const;
  // The expanded value of the global keyword, or `fallback` (itself expanded)
  // when the file does not set it.
  std::string value(const std::string& key, const std::string& fallback = "") const;
  // Expands the $(KEYWORD) references of `text`, found at `line` while
  // reading `keyword` (for the error message).
  std::string expand(const std::string& text, int line, const std::string& keyword) const;

  // Values of keywords that the file does not set (upper-cased key -> raw
  // text); $(KEYWORD) falls back to them. The map must outlive the file.
  void setDefaults(const std::map<std::string, std::string>* defaults) { defaults_ = defaults; }

  // Upper-cased copy.
  static std::string upper(const std::string& s);
  static std::string lower(const std::string& s);

 private:
  std::string expandDepth(const std::string& text, int line, const std::string& keyword,
                          int depth, std::vector<std::string>& chain) const;

  std::string path_;
  std::map<std::string, ConfigEntry> globals_;
  std::vector<ConfigStanza> stanzas_;
  const std::map<std::string, std::string>* defaults_ = nullptr;
};
