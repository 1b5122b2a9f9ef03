// VnrConfigArgs: the configuration database command's command line, the
// regrouping of its keyword=value words and the display of keyword values.
// Input:  the command's arguments (after the program name); the result texts
//         of a display ("host:keyword=value").
// Action: two option passes ("?Hv", then "qiNst:f^h^d^c^a^r^", where "^"
//         takes the words up to the next option), the exclusions met in the
//         order the options come, the operation code and its checks; the
//         regrouping of words into keyword=value items (values may hold
//         blanks and the operators "!=", "==", ">=", "<="); the lines a
//         display prints.
// Caveat: pure functions; nothing is printed here, the caller prints the
//         texts answered and ends with the exit code answered.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vnrconfig {

enum ConfigOp {
  R_CONFIG_I = 0,
  R_CONFIG_C = 1,
  R_CONFIG_D = 2,
  R_CONFIG_STANZA_C = 3,
  R_CONFIG_STANZA_D = 4,
  R_CONFIG_STANZA_A = 5,
  R_CONFIG_STANZA_R = 6,
  R_CONFIG_STANZA_F = 7,
};

struct Parsed {
  // Set when the command ends at once: its exit code, and the texts to
  // print (in order) on standard output.
  std::optional<int> exit_code;
  std::vector<std::string> output;
  bool usage = false;          // the short usage follows the output
  bool extended_help = false;  // -H
  bool version = false;        // -v

  int op = -1;
  bool quiet = false;
  bool no_reconfig = false;
  std::string topology;
  std::vector<std::string> words;  // handed over for the operation
  std::vector<std::string> hosts;  // "default" without -h
};

// The short usage text, with the program name.
std::string usageText(const std::string& program);

// Parses the arguments (argv[1..]).
Parsed parseArguments(const std::string& program, const std::vector<std::string>& args);

// Regroups words into items split at `delimiter` (see the file's contract);
// none when the words do not regroup.
std::optional<std::vector<std::string>> stringsConvert(const std::vector<std::string>& words,
                                                       char delimiter);

// The lines one display result prints (none for a text without "=").
std::vector<std::string> displayLines(const std::string& result);

}  // namespace vnrconfig
