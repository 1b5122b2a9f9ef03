// VnGetOpt: the option parser of the commands.
// Input:  argc and argv of a command and an option list: each
//         option letter, followed by ":" when it takes one value (the rest
//         of its word, or the next word), by "^" when it takes the list of
//         words up to the next word beginning with "-", or by "!%" when it
//         takes the list of following words that begin with "%".
// Action: next() answers each option letter in command-line order, '@' for
//         a run of words that belong to no option (their list() is the
//         run), kUnknown for a letter the option list lacks and -1 at
//         the end; "--" ends the options (every later word is a word of no
//         option). Letters may be grouped ("-lW").
// Caveat: list() is valid until the next call of next(); freelist() may be
//         called but need not be.
#pragma once

#include <string>
#include <vector>

class VnGetOpt {
 public:
  static constexpr int kUnknown = 0x100;

  VnGetOpt(int argc, char** argv, const char* spec);

  // 0 when the option list is well formed, -1 otherwise.
  int check_valid_optlist() const { return spec_ok_ ? 0 : -1; }
  int next();
  // The value of a ':' option (null when it had none).
  const char* value() const { return has_value_ ? value_.c_str() : nullptr; }
  // The null-terminated words of a list option or of a run of plain words;
  // null when the option took no word.
  char** list();
  void freelist();
  // The option text of the last answer ("-x"), for messages.
  const std::string& optionText() const { return option_text_; }

 private:
  enum Kind { kFlag, kValue, kList, kPercentList };
  int kindOf(char letter) const;  // -1 when the letter is not in the option list

  std::vector<std::string> args_;
  std::string spec_;
  bool spec_ok_ = true;
  size_t index_ = 1;      // next word
  size_t in_word_ = 0;    // position in a grouped word, 0 when none
  bool options_done_ = false;
  std::string value_;
  bool has_value_ = false;
  std::vector<std::string> list_words_;
  std::vector<char*> list_ptrs_;
  bool has_list_ = false;
  std::string option_text_;
};
