// convertStrVectorToString (see StringVectorUtil.h).
#include "lib/util/StringVectorUtil.h"

// Joins into a local text and assigns last, so out may be an element of v.
string& convertStrVectorToString(SimpleVector<string>& v, string& out, int /*size_hint*/, char sep) {
  string joined;
  for (int i = 0; i < v.size(); ++i) {
    if (i > 0) joined += sep;
    joined += v[i];
  }
  out = joined;
  return out;
}
