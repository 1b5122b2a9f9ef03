// ChangeBits: the bit vector in which a routable object marks the values
// that changed since they were last sent.
// Input:  a base specification number (the class's ORIGIN) and a size.
// Action: the bit of specification S is S - base - 1; set() ignores a
//         number whose bit falls outside the vector.
// Caveat: no lock of its own; the object's owner serialises changes.
#pragma once

#include <vector>

class ChangeBits {
 public:
  ChangeBits(int base = 0, int size = 0) : base_(base), size_(size), bits_(size > 0 ? size : 0) {}

  int base() const { return base_; }
  int size() const { return size_; }
  // Index of `spec`, or -1 outside the vector.
  int index(int spec) const {
    int i = spec - base_ - 1;
    return (i >= 0 && i < size_) ? i : -1;
  }
  void set(int spec) {
    int i = index(spec);
    if (i >= 0) bits_[i] = true;
  }
  void clear(int spec) {
    int i = index(spec);
    if (i >= 0) bits_[i] = false;
  }
  bool test(int spec) const {
    int i = index(spec);
    return i >= 0 && bits_[i];
  }
  bool any() const {
    for (bool b : bits_)
      if (b) return true;
    return false;
  }
  int count() const {
    int n = 0;
    for (bool b : bits_) n += b ? 1 : 0;
    return n;
  }
  void reset() { bits_.assign(bits_.size(), false); }
  void setAll() { bits_.assign(bits_.size(), true); }

 private:
  int base_;
  int size_;
  std::vector<bool> bits_;
};
