// VnGetOpt: the option parser of the commands.
#include "lib/ui/VnGetOpt.h"

#include <cstring>

VnGetOpt::VnGetOpt(int argc, char** argv, const char* spec) : spec_(spec ? spec : "") {
  for (int i = 0; i < argc; ++i) args_.emplace_back(argv[i] ? argv[i] : "");
  for (size_t i = 0; i < spec_.size(); ++i) {
    char c = spec_[i];
    if (c == ':' || c == '^' || c == '!' || c == '%' || c == '-') {
      if (i == 0) spec_ok_ = false;
      continue;
    }
  }
}

int VnGetOpt::kindOf(char letter) const {
  for (size_t i = 0; i < spec_.size(); ++i) {
    char c = spec_[i];
    if (c == ':' || c == '^' || c == '!' || c == '%') continue;
    if (c != letter) continue;
    if (i + 1 < spec_.size()) {
      if (spec_[i + 1] == ':') return kValue;
      if (spec_[i + 1] == '^') return kList;
      if (spec_[i + 1] == '!' && i + 2 < spec_.size() && spec_[i + 2] == '%') return kPercentList;
    }
    return kFlag;
  }
  return -1;
}

int VnGetOpt::next() {
  has_value_ = false;
  value_.clear();
  has_list_ = false;
  list_words_.clear();
  list_ptrs_.clear();
  option_text_.clear();

  if (in_word_ == 0) {
    if (index_ >= args_.size()) return -1;
    const std::string& w = args_[index_];
    if (!options_done_ && w == "--") {
      options_done_ = true;
      ++index_;
      return next();
    }
    if (options_done_ || w.size() < 2 || w[0] != '-') {
      // A run of words of no option.
      while (index_ < args_.size()) {
        const std::string& p = args_[index_];
        if (!options_done_ && p.size() >= 2 && p[0] == '-') break;
        list_words_.push_back(p);
        ++index_;
      }
      has_list_ = true;
      option_text_ = list_words_.front();
      return '@';
    }
    in_word_ = 1;
  }
  const std::string& w = args_[index_];
  char letter = w[in_word_];
  option_text_ = std::string("-") + letter;
  ++in_word_;
  bool word_done = in_word_ >= w.size();
  int kind = kindOf(letter);
  if (kind < 0) {
    if (word_done) {
      in_word_ = 0;
      ++index_;
    }
    return kUnknown;
  }
  if (kind == kFlag) {
    if (word_done) {
      in_word_ = 0;
      ++index_;
    }
    return static_cast<unsigned char>(letter);
  }
  // An option with an argument: the rest of the word counts as its first.
  std::string rest = word_done ? std::string() : w.substr(in_word_);
  in_word_ = 0;
  ++index_;
  if (kind == kValue) {
    if (!rest.empty()) {
      value_ = rest;
      has_value_ = true;
    } else if (index_ < args_.size() && !(args_[index_].size() >= 2 && args_[index_][0] == '-')) {
      value_ = args_[index_++];
      has_value_ = true;
    }
    return static_cast<unsigned char>(letter);
  }
  has_list_ = true;
  if (!rest.empty()) list_words_.push_back(rest);
  while (index_ < args_.size()) {
    const std::string& p = args_[index_];
    if (p.size() >= 2 && p[0] == '-') break;
    if (kind == kPercentList && (p.empty() || p[0] != '%')) break;
    list_words_.push_back(p);
    ++index_;
  }
  return static_cast<unsigned char>(letter);
}

char** VnGetOpt::list() {
  if (!has_list_ || list_words_.empty()) return nullptr;
  list_ptrs_.clear();
  for (std::string& w : list_words_) list_ptrs_.push_back(w.data());
  list_ptrs_.push_back(nullptr);
  return list_ptrs_.data();
}

void VnGetOpt::freelist() {
  list_ptrs_.clear();
  list_words_.clear();
  has_list_ = false;
}
