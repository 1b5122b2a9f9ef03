// DebugFlags: names of the debug categories and the write rule.
#include "lib/log/DebugFlags.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "lib/log/dprintfx.h"

namespace debugflags {

// The table is built on the first call and shared by parse and nameOf. Row order matters to
// nameOf, which takes the first match: D_JOB has the bits of D_DAEMON and stands after it, so that
// value is never reported as D_JOB.
const std::vector<Name>& names() {
  static const std::vector<Name> table = {
      {"D_ALWAYS", D_ALWAYS},
      {"D_ERROR", D_ERROR},
      {"D_TRANSACTION", D_TRANSACTION},
      {"D_THREAD", D_THREAD},
      {"D_LOCKS", D_LOCKS},
      {"D_STREAM", D_STREAM},
      {"D_CKPT", D_CKPT},
      {"D_ROUTE", D_ROUTE},
      {"D_TREE", D_TREE},
      {"D_MACHINE", D_MACHINE},
      {"D_FULLDEBUG", D_FULLDEBUG},
      {"D_CONFIGSERVICE", D_CONFIGSERVICE},
      {"D_DAEMON", D_DAEMON},
      {"D_JOB", D_DAEMON},
      {"D_HIERARCHY", D_HIERARCHY},
      {"D_DUMPS", D_DUMPS},
      {"D_SPOOL", D_SPOOL},
      {"D_ADAPTER", D_ADAPTER},
      {"D_QUEUETREE", D_QUEUETREE},
      {"D_PROCUSAGE", D_PROCUSAGE},
      {"D_RESERVATION", D_RESERVATION},
      {"D_REFCOUNT", D_REFCOUNT},
      {"D_MCLUSTER", D_MCLUSTER},
      {"D_FAIRSHARE", D_FAIRSHARE},
      {"D_AFFINITY", D_AFFINITY},
      {"D_USAGE", D_USAGE},
      {"D_TRACE", D_TRACE},
      {"D_PARALLEL", D_PARALLEL},
      {"D_LOCKLOG", D_LOCKLOG},
      {"D_ALL", ~(D_ALWAYS | D_CATALOG)},
  };
  return table;
}

// Words are split at white space or commas and their bits are joined, so "D_LOCKS,0x200" gives
// D_LOCKS | 0x200. Null or empty text gives 0.
unsigned long long parse(const char* text, std::vector<std::string>* bad) {
  unsigned long long bits = 0;
  if (!text) return 0;
  const char* p = text;
  while (*p) {
    while (*p && (std::isspace(static_cast<unsigned char>(*p)) || *p == ',')) ++p;
    if (!*p) break;
    const char* start = p;
    while (*p && !std::isspace(static_cast<unsigned char>(*p)) && *p != ',') ++p;
    std::string word(start, p);
    bool known = false;
    if (std::isdigit(static_cast<unsigned char>(word[0]))) {
      // strtoull reports overflow through errno and leaves it alone on success, so an old value
      // would make a good number look bad.
      errno = 0;
      char* end = nullptr;
      // Base 0 reads "0x200" as 512 and "010" as 8. A word such as "12ab" stops before its end and
      // counts as unknown.
      unsigned long long v = std::strtoull(word.c_str(), &end, 0);
      if (errno == 0 && end && *end == '\0') {
        bits |= v & ~D_CATALOG;
        known = true;
      }
    } else {
      for (const Name& n : names()) {
        if (strcasecmp(n.name, word.c_str()) == 0) {
          bits |= n.bits;
          known = true;
          break;
        }
      }
    }
    if (!known && bad) bad->push_back(word);
  }
  // D_ALWAYS is accepted as a word but adds no bit, since written() passes such calls whatever is
  // enabled.
  return bits & ~D_ALWAYS;
}

// Compares the whole value, so two categories joined together give "".
const char* nameOf(unsigned long long bit) {
  for (const Name& n : names()) {
    if (n.bits == bit) return n.name;
  }
  return "";
}

// Traces that need every one of their category bits on: machine references
// (reference counts and machines) and cluster attribute references
// (reference counts and multicluster).
static const unsigned long long kAllBitsNeeded[] = {
    D_REFCOUNT | D_MACHINE,
    D_REFCOUNT | D_MCLUSTER,
};

bool written(unsigned long long flags, unsigned long long enabled) {
  if (flags & D_ALWAYS) return true;
  unsigned long long cats = flags & ~(D_ALWAYS | D_CATALOG);
  if (cats == 0) return false;
  for (unsigned long long both : kAllBitsNeeded) {
    // Applies only to exactly these two bits; with a third category in the flags, one enabled
    // category is enough again.
    if (cats == both) return (enabled & both) == both;
  }
  return (cats & enabled) != 0;
}

}  // namespace debugflags
