// BoundedStrings: reads a list of texts as a Vector<string> travels, within
// bounds the reader sets.
// Input:  a decoding stream at the list (count, increment, then each text).
// Action: fills `out` with the texts.
// Caveat: false, with `out` partly filled, when the count is negative or
//         above `max_count`, a text is longer than `max_len` bytes, or the
//         record ends early.
#pragma once

#include "lib/net/VnStream.h"
#include "lib/util/SimpleVector.h"

inline bool readStringVector(VnStream& s, SimpleVector<string>& out, int max_count, int max_len) {
  int count = 0, increment = 0;
  if (!s.route(count) || count < 0 || count > max_count || !s.route(increment)) return false;
  out.clear();
  for (int i = 0; i < count; ++i) {
    string v;
    if (!s.route(v, max_len)) return false;
    out.insert(v);
  }
  return true;
}
