// ArgList: an argument vector built word by word or from a command line,
// for Process::spawnv and friends (no shell is involved).
// Input:  words (add) or a command line split at blanks and tabs (make).
// Action: keeps the words and a null-terminated char* array over them.
// Caveat: argv() stays valid until the list changes or is destroyed; make
//         answers -1 for an empty command line.
#pragma once

#include <string>
#include <vector>

class ArgList {
 public:
  ArgList() = default;
  ArgList(const ArgList& o) : words_(o.words_) {}
  ArgList& operator=(const ArgList& o) {
    words_ = o.words_;
    ptrs_.clear();
    return *this;
  }

  void add(const char* word);
  // Replaces the list with the words of `cmdline`; answers the count, or -1.
  int make(const char* cmdline);
  void clear() { words_.clear(); ptrs_.clear(); }

  int count() const { return static_cast<int>(words_.size()); }
  const std::string& operator[](int i) const { return words_[static_cast<size_t>(i)]; }
  char* const* argv();

 private:
  std::vector<std::string> words_;
  std::vector<char*> ptrs_;
};
