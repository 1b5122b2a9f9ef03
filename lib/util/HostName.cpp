// Host-name comparison (see HostName.h).
#include "lib/util/HostName.h"

#include <cctype>
#include <cstring>
#include <strings.h>

// Tries the whole texts first, then lets a name without a dot match the other's part before its
// first dot.
int machineNameCompare(const char* a, const char* b) {
  if (!a) a = "";
  if (!b) b = "";
  int r = ::strcasecmp(a, b);
  if (r == 0) return 0;
  const char* da = std::strchr(a, '.');
  const char* db = std::strchr(b, '.');
  if ((da == nullptr) == (db == nullptr)) return r;  // both short or both long
  const char* shortname = da ? b : a;
  const char* full = da ? a : b;
  size_t n = (size_t)((da ? da : db) - full);
  // "node12" against "node1.site" has n 5: the first five characters agree, so only the length
  // test rejects it.
  if (std::strlen(shortname) == n && ::strncasecmp(shortname, full, n) == 0) return 0;
  return r;
}

int machineNameCompare(const string& a, const string& b) { return machineNameCompare(a.rep, b.rep); }
