// ArgList: argument vectors without a shell.
#include "lib/process/ArgList.h"

#include "lib/process/Process.h"

// Keeps the words and rebuilds the pointer array over them on each argv() call; every change
// empties that array, since growing or replacing can move the strings.
void ArgList::add(const char* word) {
  words_.emplace_back(word ? word : "");
  ptrs_.clear();
}

int ArgList::make(const char* cmdline) {
  words_ = Process::splitWords(cmdline);
  ptrs_.clear();
  return words_.empty() ? -1 : static_cast<int>(words_.size());
}

char* const* ArgList::argv() {
  ptrs_.clear();
  for (std::string& w : words_) ptrs_.push_back(w.data());
  ptrs_.push_back(nullptr);
  return ptrs_.data();
}
