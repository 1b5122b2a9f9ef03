// DebugFlags: the names of the debug categories and the rule that decides
// whether a dprintfx flag word is written.
// Input:  the debug text of the configuration ("<PROGRAM>_DEBUG = D_LOCKS
//         D_STREAM 0x200"), and flag words of log calls.
// Action: maps names and numbers to category bits; applies the rule: bit 1
//         always, otherwise any named category that is enabled, except the
//         flag words listed as needing every one of their bits.
// Caveat: bit 0x80 is the catalog marker, never a category.
#pragma once

#include <string>
#include <vector>

#include "lib/log/dprintfx.h"

namespace debugflags {

// Category bits with names (the rest are reached by number).
constexpr unsigned long long D_ERROR = 0x2ULL;
constexpr unsigned long long D_TRANSACTION = 0x8ULL;
constexpr unsigned long long D_THREAD = 0x10ULL;
constexpr unsigned long long D_LOCKS = 0x20ULL;
constexpr unsigned long long D_STREAM = 0x40ULL;
constexpr unsigned long long D_CKPT = 0x200ULL;
constexpr unsigned long long D_ROUTE = 0x400ULL;
constexpr unsigned long long D_TREE = 0x8000ULL;
constexpr unsigned long long D_MACHINE = 0x10000ULL;
constexpr unsigned long long D_CONFIG = 0x20000ULL;
constexpr unsigned long long D_CONFIGSERVICE = 0x80000ULL;
constexpr unsigned long long D_DAEMON = 0x100000ULL;
constexpr unsigned long long D_HIERARCHY = 0x200000ULL;
constexpr unsigned long long D_DUMPS = 0x400000ULL;
constexpr unsigned long long D_ADAPTER = 0x2000000ULL;
constexpr unsigned long long D_RESERVATION = 0x100000000ULL;
constexpr unsigned long long D_REFCOUNT = 0x200000000ULL;
constexpr unsigned long long D_MCLUSTER = 0x800000000ULL;
constexpr unsigned long long D_FAIRSHARE = 0x2000000000ULL;
constexpr unsigned long long D_AFFINITY = 0x4000000000ULL;
constexpr unsigned long long D_USAGE = 0x8000000000ULL;
constexpr unsigned long long D_TRACE = 0x20000000000ULL;
constexpr unsigned long long D_PARALLEL = 0x80000000000ULL;
constexpr unsigned long long D_LOCKLOG = 0x100000000000ULL;

struct Name {
  const char* name;
  unsigned long long bits;
};

// The table of names, in bit order.
const std::vector<Name>& names();

// Parses `text`; unknown words are appended to `bad` when it is given.
unsigned long long parse(const char* text, std::vector<std::string>* bad = nullptr);

// The name of one bit, or "" when the bit has none.
const char* nameOf(unsigned long long bit);

// Whether a log call with `flags` is written when `enabled` are on.
bool written(unsigned long long flags, unsigned long long enabled);

}  // namespace debugflags
