// JobCommandFile: a user's job command file, read into a plain description
// of its steps.
// Input:  a shell script (a file, standard input, or a text) whose directive
//         lines
//           #VNR keyword = value
//         set the keywords of a step; a line "#VNR step" closes one step.  A
//         file without a step line is one step.
// Action: parse() keeps the script's text and, per step, each keyword's
//         value with the line it came from.  Every value is checked against
//         the keyword table (JcfKeyword); the first fault stops the parse with
//         a VnError naming the file, the line and the keyword.
// Caveat: "#VNR" must open the line (blanks before it are allowed) and be
//         followed by a blank or the end of the line; other comments are the
//         script's own.  Each step starts empty (nothing is carried over from
//         the step before); a keyword may be given once per step; keywords of
//         the job (job_name) belong in the first step; directives after the
//         last step line belong to no step and are an error.
#pragma once

#include <string>
#include <vector>

#include "lib/log/VnError.h"
#include "platform/submit/JcfKeyword.h"

struct JcfValue {
  const JcfKeyword* keyword = nullptr;
  std::string written;  // the keyword as written
  std::string value;    // blanks around it removed
  int line = 0;
};

struct JcfStep {
  int number = 0;       // position in the file, from 0
  int first_line = 0;   // first line of the file that belongs to the step
  int step_line = 0;    // its "#VNR step" line; 0 for the one step of a file without
  std::vector<JcfValue> values;  // in file order

  // The value of that keyword (any case), or null.
  const JcfValue* find(const std::string& keyword) const;
};

class JobCommandFile {
 public:
  // Largest job command file and longest line accepted.
  static constexpr size_t kMaxSize = 16 * 1024 * 1024;
  static constexpr size_t kMaxLine = 64 * 1024;
  // The name standard input is known by in messages.
  static constexpr const char* kStdinName = "standard input";

  // Reads `path` ("-": standard input) and parses it; false with error().
  bool read(const std::string& path);
  // Parses `text` as the file `name`; false with error().
  bool parse(const std::string& text, const std::string& name);

  const std::string& name() const { return name_; }
  // The path read ("" for standard input or a parsed text).
  const std::string& path() const { return path_; }
  const std::string& text() const { return text_; }
  const std::vector<JcfStep>& steps() const { return steps_; }
  const VnError& error() const { return error_; }

 private:
  bool fail(int line, const std::string& keyword, const std::string& text);

  std::string name_;
  std::string path_;
  std::string text_;
  std::vector<JcfStep> steps_;
  VnError error_;
};
