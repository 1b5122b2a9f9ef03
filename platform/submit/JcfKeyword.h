// JcfKeyword: the keywords of a job command file and the checks of their
// values.
// Input:  a keyword name as written after "#VNR" (any case) and its value
//         text.
// Action: find() answers the keyword's entry (its kind, whether it belongs
//         to the job rather than to a step, the words it accepts); check()
//         tells whether a value is well formed for its kind; the to* helpers
//         turn a checked value into the numbers and lists it stands for.
// Caveat: the table is the whole vocabulary: a keyword not in it is an
//         error, never ignored.  Values are checked on their own here; rules
//         that join several keywords (a serial step with several nodes, a
//         file that must exist) belong to whoever builds the job.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct JcfKeyword {
  enum Kind {
    Text,        // any text
    Word,        // one word, no blanks
    Name,        // a step name: letter or '_' first, then letters, digits, '_'
    Path,        // a file or folder name
    Count,       // a whole number from 1
    Percent,     // a whole number from 0 to 100
    NodeRange,   // N or MIN,MAX
    TimeLimit,   // HARD[,SOFT], each "unlimited" or [[hh:]mm:]ss
    Choice,      // one of the words in `choices`
    Environment, // NAME=value or NAME items, separated by ';'
    Expression,  // an expression (requirements, dependency)
    Network,     // network usages, separated by ';' (see toNetworks)
  };

  const char* name;          // lower case
  Kind kind;
  bool job_level;            // belongs to the job: allowed in its first step only
  const char* const* choices;  // Choice: null-ended list of lower-case words
  bool repeatable = false;   // may be given more than once (each adds one item)

  // The keyword of that name (any case), or null.
  static const JcfKeyword* find(const std::string& name);
  // Every keyword, in table order.
  static const std::vector<const JcfKeyword*>& all();

  // Whether `value` is well formed; `why` explains when it is not.
  bool check(const std::string& value, std::string& why) const;

  // Conversions of checked values.
  static bool toCount(const std::string& value, int& out);
  static bool toPercent(const std::string& value, int& out);
  static bool toNodeRange(const std::string& value, int& min, int& max);
  // Seconds; -1 for "unlimited".  A value without a soft part has soft = hard.
  static bool toTimeLimit(const std::string& value, long& hard, long& soft);
  // The index of the word in `choices`, or -1.
  int toChoice(const std::string& value) const;
  // The items of an environment value: (name, value, has_value).
  struct EnvItem {
    std::string name;
    std::string value;
    bool has_value = false;
  };
  static bool toEnvironment(const std::string& value, std::vector<EnvItem>& out, std::string& why);
  // The network usages of a network value: items separated by ';', each
  // "PROTOCOL,MODE[,key=value]...": MODE is US or IP; the keys are
  // network_id (0: every network of the machine), instances (0 to 65535),
  // windows (1 to 65535), context_id (0 to 1023) and type (switch,
  // ethernet, multilink or default).
  struct NetworkItem {
    std::string protocol;
    bool user_space = true;
    long network_id = 0;
    int instances = 1, windows = 1, endpoints = 1, context_id = 0, type = 0;
  };
  static bool toNetworks(const std::string& value, std::vector<NetworkItem>& out, std::string& why);
};
