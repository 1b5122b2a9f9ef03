// FairShareHashtable (see FairShareHashtable.h).
#include "lib/model/FairShareHashtable.h"

#include <cstdio>

#include "lib/thread/LockTrace.h"
#include "lib/log/dprintfx.h"

namespace {
constexpr unsigned long long kFairShareFlag = D_FAIRSHARE;

string history_name(const string& table) {
  char buf[512];
  std::snprintf(buf, sizeof buf, "Lock for FairShareHashtable %s", table.rep);
  return string(buf);
}
}  // namespace

FairShareHashtable::FairShareHashtable(const char* n) : name(n ? n : "NewTable"), table(), table_lock(1, 0, SEM_DEFAULT) {
  dprintfx(kFairShareFlag, "FAIRSHARE: FairShareHashtable %s has been created.\n", name.rep);
}

FairShareHashtable::~FairShareHashtable() {
  string label = name + " Destructor";
  write_lock(label.rep, __PRETTY_FUNCTION__, __LINE__);
  do_clear(label.rep, 0);
  release(label.rep, __PRETTY_FUNCTION__, __LINE__);
}

void FairShareHashtable::write_lock(const char* label, const char* function, int line) {
  string hist = history_name(name);
  if (dprintf_flag_is_set(kLockTraceFlag))
    dprintfx(kLockTraceFlag, "FAIRSHARE: %s: Attempting to lock FairShareHashtable %s for write, value = %d\n", label,
             name.rep, table_lock.value());
  loglock(&table_lock, LOCK_REQUEST, 1, function, line, hist.rep);
  table_lock.p();
  if (dprintf_flag_is_set(kLockTraceFlag))
    dprintfx(kLockTraceFlag, "FAIRSHARE: %s: Got FairShareHashtable write lock, value = %d\n", label,
             table_lock.value());
  loglock(&table_lock, LOCK_HOLD, 1, function, line, hist.rep);
}

void FairShareHashtable::release(const char* label, const char* function, int line) {
  string hist = history_name(name);
  if (dprintf_flag_is_set(kLockTraceFlag))
    dprintfx(kLockTraceFlag, "FAIRSHARE: %s: Releasing lock on FairShareHashtable %s , value = %d\n", label, name.rep,
             table_lock.value());
  loglock(&table_lock, LOCK_RELEASE, 2, function, line, hist.rep);
  table_lock.v();
}

void FairShareHashtable::add(FairShareHashtable* other, const char* label) {
  if (!label) label = __PRETTY_FUNCTION__;
  write_lock(label, __PRETTY_FUNCTION__, __LINE__);
  do_add(other, label);
  release(label, __PRETTY_FUNCTION__, __LINE__);
}

void FairShareHashtable::do_add(FairShareHashtable* other, const char* /*label*/) {
  if (!other || other == this) return;
  other->table_lock.pr();
  for (auto it = other->table.begin(); it != other->table.end(); ++it) table.insert(it.key(), it.value());
  other->table_lock.v();
}

void FairShareHashtable::do_clear(const char* /*label*/, int /*unused*/) { table.clear(); }
