// VnError: the error object of a failed configuration read or a fatal set-up
// error.
// Input:  the file, line and keyword the error is about (any may be empty or
//         0) and the text that explains it.
// Action: explain() writes the text to the log (always written) as
//         "file:line: keyword: text"; fatal() explains it and ends the program
//         with the error's exit code (1 unless given).
// Caveat: programs throw or return it; it never crosses a transaction.
#pragma once

#include <string>

class VnError {
 public:
  VnError() = default;
  VnError(std::string file, int line, std::string keyword, std::string text, int exit_code = 1)
      : file_(std::move(file)), line_(line), keyword_(std::move(keyword)),
        text_(std::move(text)), exit_code_(exit_code) {}
  virtual ~VnError() = default;

  const std::string& file() const { return file_; }
  int line() const { return line_; }
  const std::string& keyword() const { return keyword_; }
  const std::string& text() const { return text_; }
  int exitCode() const { return exit_code_; }

  // The whole message: "file:line: keyword: text" with the empty parts left out.
  std::string message() const;
  // Writes message() to the log (always written).
  virtual void explain() const;
  // explain(), then exit(exitCode()).
  [[noreturn]] void fatal() const;

 private:
  std::string file_;
  int line_ = 0;
  std::string keyword_;
  std::string text_;
  int exit_code_ = 1;
};
