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

// The categories (dprintfx.h), also by their qualified names.
using ::D_ADAPTER, ::D_AFFINITY, ::D_CKPT, ::D_CONFIGSERVICE, ::D_DAEMON, ::D_DUMPS, ::D_ERROR,
    ::D_FAIRSHARE, ::D_FULLDEBUG, ::D_HIERARCHY, ::D_LOCKLOG, ::D_LOCKS, ::D_MACHINE, ::D_MCLUSTER,
    ::D_PARALLEL, ::D_PROCUSAGE, ::D_QUEUETREE, ::D_REFCOUNT, ::D_RESERVATION, ::D_ROUTE, ::D_SPOOL,
    ::D_STREAM, ::D_THREAD, ::D_TRACE, ::D_TRANSACTION, ::D_TREE, ::D_USAGE;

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
