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

namespace debugflags {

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

// Category bits with names (the rest are reached by number).
#define D_ERROR 0x2ULL
#define D_TRANSACTION 0x8ULL
#define D_THREAD 0x10ULL
#define D_LOCKS 0x20ULL
#define D_STREAM 0x40ULL
#define D_CKPT 0x200ULL
#define D_ROUTE 0x400ULL
#define D_TREE 0x8000ULL
#define D_MACHINE 0x10000ULL
#define D_CONFIG 0x20000ULL
#define D_CONFIGSERVICE 0x80000ULL
#define D_DAEMON 0x100000ULL
#define D_HIERARCHY 0x200000ULL
#define D_DUMPS 0x400000ULL
#define D_ADAPTER 0x2000000ULL
#define D_RESERVATION 0x100000000ULL
#define D_REFCOUNT 0x200000000ULL
#define D_MCLUSTER 0x800000000ULL
#define D_FAIRSHARE 0x2000000000ULL
#define D_AFFINITY 0x4000000000ULL
#define D_USAGE 0x8000000000ULL
#define D_TRACE 0x20000000000ULL
#define D_PARALLEL 0x80000000000ULL
#define D_LOCKLOG 0x100000000000ULL
