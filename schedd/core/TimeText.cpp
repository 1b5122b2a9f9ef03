// TimeText: see TimeText.h.
#include "schedd/core/TimeText.h"

#include <ctime>

namespace schedd {

string localTimeText(long long t) {
  if (t == 0) return string("UNKNOWN");
  time_t tt = static_cast<time_t>(t);
  struct tm tmv;
  char buf[64];
  // localtime_r fills the caller's own tmv rather than a shared buffer, so threads may format
  // times at the same moment.
  if (!localtime_r(&tt, &tmv) || strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Y", &tmv) == 0)
    return string("UNKNOWN");
  return string(buf);
}

}  // namespace schedd
