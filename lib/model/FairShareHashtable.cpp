// FairShareHashtable (see FairShareHashtable.h).
#include "lib/model/FairShareHashtable.h"

#include <cstdio>

#include "lib/log/DebugFlags.h"
#include "lib/log/dprintfx.h"
#include "lib/net/VnStream.h"
#include "lib/thread/LockTrace.h"

namespace {

// A long table name is cut so that the text fits the buffer, ending null included.
string history_name(const string& table) {
  char buf[512];
  std::snprintf(buf, sizeof buf, "Lock for FairShareHashtable %s", table.rep);
  return string(buf);
}

// Emptying the vector keeps the caller from reaching pointers whose references are gone.
void release_all(std::vector<FairShareData*>& v, const char* label) {
  for (FairShareData* d : v) d->rel_ref(label);
  v.clear();
}
}  // namespace

FairShareHashtable::FairShareHashtable(const char* n) : name(n ? n : "NewTable"), table(), table_lock(1, 0, SEM_DEFAULT) {
  dprintfx(D_FAIRSHARE, "FAIRSHARE: FairShareHashtable %s has been created.\n", name.rep);
}

// Only the entries in memory are dropped; what the spool holds stays. The write lock is taken
// because do_clear() requires it, so destruction waits for a current holder.
FairShareHashtable::~FairShareHashtable() {
  string label = name + " Destructor";
  write_lock(label.rep, __PRETTY_FUNCTION__, __LINE__);
  do_clear(label.rep, 0);
  release(label.rep, __PRETTY_FUNCTION__, __LINE__);
}

// ---- locks ----

void FairShareHashtable::write_lock(const char* label, const char* function, int line) {
  string hist = history_name(name);
  if (dprintf_flag_is_set(D_LOCKS))
    dprintfx(D_LOCKS, "FAIRSHARE: %s: Attempting to lock FairShareHashtable %s for write, value = %d\n", label,
             name.rep, table_lock.value());
  // The request is recorded before p() can block, so a waiting thread shows in the history; the
  // hold is recorded only once the lock is obtained.
  loglock(&table_lock, LOCK_REQUEST, 1, function, line, hist.rep);
  table_lock.p();
  if (dprintf_flag_is_set(D_LOCKS))
    dprintfx(D_LOCKS, "FAIRSHARE: %s: Got FairShareHashtable write lock, value = %d\n", label, table_lock.value());
  loglock(&table_lock, LOCK_HOLD, 1, function, line, hist.rep);
}

void FairShareHashtable::read_lock(const char* label, const char* function, int line) {
  string hist = history_name(name);
  if (dprintf_flag_is_set(D_LOCKS))
    dprintfx(D_LOCKS, "FAIRSHARE: %s: Attempting to lock FairShareHashtable %s for read, value = %d\n", label,
             name.rep, table_lock.value());
  loglock(&table_lock, LOCK_REQUEST, 0, function, line, hist.rep);
  // pr() takes the lock for reading, where write_lock() uses p(); the history mode is 0 here and 1
  // there.
  table_lock.pr();
  if (dprintf_flag_is_set(D_LOCKS))
    dprintfx(D_LOCKS, "FAIRSHARE: %s: Got FairShareHashtable read lock, value = %d\n", label, table_lock.value());
  loglock(&table_lock, LOCK_HOLD, 0, function, line, hist.rep);
}

void FairShareHashtable::release(const char* label, const char* function, int line) {
  string hist = history_name(name);
  if (dprintf_flag_is_set(D_LOCKS))
    dprintfx(D_LOCKS, "FAIRSHARE: %s: Releasing lock on FairShareHashtable %s , value = %d\n", label, name.rep,
             table_lock.value());
  // Recorded while the lock is still held, so the next holder's record cannot come before this
  // one. Readers and writers both release through here.
  loglock(&table_lock, LOCK_RELEASE, 2, function, line, hist.rep);
  table_lock.v();
}

// ---- entries ----

void FairShareHashtable::add(FairShareHashtable* other, const char* label) {
  if (!label) label = __PRETTY_FUNCTION__;
  write_lock(label, __PRETTY_FUNCTION__, __LINE__);
  do_add(other, label);
  release(label, __PRETTY_FUNCTION__, __LINE__);
}

int FairShareHashtable::addAndUpdate(FairShareHashtable* other, const char* label) {
  if (!other || other == this) return 0;
  if (!label) label = __PRETTY_FUNCTION__;
  std::vector<std::string> keys;
  // Only the keys are needed, so each copy's reference is dropped at once.
  for (FairShareData* d : other->entries(label)) {
    keys.emplace_back(d->tableKey().c_str());
    d->rel_ref(label);
  }
  // add() has released table_lock by the time update() takes spool_lock, which keeps the order of
  // the two locks.
  add(other, label);
  return update(keys, label);
}

void FairShareHashtable::do_insert(FairShareData* data) {
  if (!data) return;
  string key = data->tableKey();
  // When the name exists, only the numbers are taken over and data itself is not kept.
  if (FairShareData** have = table.lookup(key)) {
    (*have)->add(*data);
    return;
  }
  data->get_ref("FairShareHashtable::do_insert");
  table.insert(key, data);
}

void FairShareHashtable::do_add(FairShareHashtable* other, const char* /*label*/) {
  // Merging a table into itself would wait here for a read lock on the semaphore the caller
  // already holds for writing.
  if (!other || other == this) return;
  other->table_lock.pr();
  for (auto it = other->table.begin(); it != other->table.end(); ++it) {
    FairShareData* d = it.value();
    if (!d) continue;
    if (FairShareData** have = table.lookup(it.key())) {
      (*have)->add(*d);
    } else {
      // A clone is inserted because later sums change the entry in place and must not alter
      // other's table.
      FairShareData* copy = d->clone();
      copy->get_ref("FairShareHashtable::do_add");
      table.insert(it.key(), copy);
    }
  }
  other->table_lock.v();
}

// Between the releases and table.clear() the table still holds pointers it no longer owns; the
// caller's write lock hides that state.
void FairShareHashtable::do_clear(const char* /*label*/, int /*unused*/) {
  for (auto it = table.begin(); it != table.end(); ++it)
    if (it.value()) it.value()->rel_ref("FairShareHashtable::do_clear");
  table.clear();
}

// Copies let the caller work on the values after the lock is released. Each carries one reference
// that the caller must drop.
std::vector<FairShareData*> FairShareHashtable::entries(const char* label) {
  std::vector<FairShareData*> out;
  read_lock(label, __PRETTY_FUNCTION__, __LINE__);
  out.reserve(table.size());
  for (auto it = table.begin(); it != table.end(); ++it) {
    if (!it.value()) continue;
    FairShareData* c = it.value()->clone();
    c->get_ref(label);
    out.push_back(c);
  }
  release(label, __PRETTY_FUNCTION__, __LINE__);
  return out;
}

FairShareData* FairShareHashtable::entry(const string& key, const char* label) {
  FairShareData* c = nullptr;
  read_lock(label, __PRETTY_FUNCTION__, __LINE__);
  if (FairShareData** have = table.lookup(key)) {
    c = (*have)->clone();
    c->get_ref(label);
  }
  release(label, __PRETTY_FUNCTION__, __LINE__);
  return c;
}

// The number may be out of date as soon as the lock is released.
int FairShareHashtable::count(const char* label) {
  read_lock(label, __PRETTY_FUNCTION__, __LINE__);
  int n = static_cast<int>(table.size());
  release(label, __PRETTY_FUNCTION__, __LINE__);
  return n;
}

// ---- the stream form: the number of entries, then each entry ----

int FairShareHashtable::route(VnStream& s) {
  static const char* label = "int FairShareHashtable::route(VnStream&)";
  if (s.encoding()) {
    // Count and entries come from one snapshot, so they agree even if the table changes meanwhile,
    // and no lock is held while the stream is written.
    std::vector<FairShareData*> copies = entries(label);
    int n = static_cast<int>(copies.size());
    int ok = s.route(n);
    for (size_t i = 0; ok && i < copies.size(); ++i) ok = Element::route_encode(s, copies[i]);
    // Reached after a failed write too, so the copies are released either way.
    release_all(copies, label);
    return ok;
  }
  if (!s.decoding()) return 1;
  int n = 0;
  if (!s.route(n)) return 0;
  // The count comes from the peer and is checked before the loop: 65536 is accepted, 65537 or -1
  // is refused.
  if (n < 0 || n > kMaxEntries) {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: %d FairShareData objects in %s refused (at most %d).\n", label, n,
             name.rep, kMaxEntries);
    return 0;
  }
  // Entries are added to what the table already holds, and those inserted before a failure stay in
  // it.
  for (int i = 0; i < n; ++i) {
    Element* e = nullptr;
    if (!Element::route_decode(s, e) || !e) return 0;
    FairShareData* d = dynamic_cast<FairShareData*>(e);
    if (!d) {
      dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: a %s in place of a FairShareData object in %s.\n", label,
               e->type_name(), name.rep);
      Element::discard(e);
      return 0;
    }
    d->get_ref(label);
    // The lock is taken per entry, so it is not held while the stream is read; other threads may
    // see a partly loaded table.
    write_lock(label, __PRETTY_FUNCTION__, __LINE__);
    do_insert(d);
    release(label, __PRETTY_FUNCTION__, __LINE__);
    d->rel_ref(label);
  }
  return 1;
}

int FairShareHashtable::routeTableName(VnStream& s, string& name, const char* fn) {
  int spec = VN_VarFairShareHashtableName;
  // Encoding sends the number; decoding overwrites spec with the one received, so the comparison
  // rejects a different field before the name is read.
  int ok = s.route(spec) && spec == VN_VarFairShareHashtableName && s.route(name, 1024);
  if (ok)
    dprintfx(D_ROUTE, "%s: Routed %s (%ld) in %s\n", dprintf_command(), "table_name",
             static_cast<long>(VN_VarFairShareHashtableName), fn);
  else
    dprintfx(D_ALWAYS | D_ERROR | D_CATALOG, 33, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n",
             dprintf_command(), "table_name", static_cast<long>(VN_VarFairShareHashtableName), fn);
  return ok;
}

// ---- the spool ----

void FairShareHashtable::setSpoolLocation(std::function<FairShareSpool*()> where) {
  std::lock_guard<std::mutex> g(spool_lock);
  spool_location = std::move(where);
}

// The caller holds spool_lock. The references in copies are taken over and released whether or not
// the write succeeds, so the vector is empty on return.
int FairShareHashtable::store(std::vector<FairShareData*>& copies, const std::vector<std::string>& removed, bool all,
                              const char* label) {
  // Called with spool_lock held, so the function must not call back into this table's spool
  // operations: the mutex is not recursive.
  FairShareSpool* spool = spool_location ? spool_location() : nullptr;
  int rc = 0;
  if (spool) {
    rc = spool->storeFairShare(copies, removed, all);
    if (rc < 0)
      dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Cannot write the FairShareData objects of %s to the spool.\n",
               label, name.rep);
    else
      dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %d FairShareData objects of %s written to the spool%s.\n", label,
               static_cast<int>(copies.size()), name.rep, all ? " (whole table)" : "");
  }
  release_all(copies, label);
  return rc;
}

int FairShareHashtable::update(const std::vector<std::string>& keys, const char* label) {
  if (!label) label = __PRETTY_FUNCTION__;
  std::lock_guard<std::mutex> g(spool_lock);
  // The copies are taken while spool_lock is held, so writes reach the spool
  // in the order of the table's states.
  std::vector<FairShareData*> copies;
  std::vector<std::string> removed;
  for (const std::string& k : keys) {
    if (FairShareData* d = entry(string(k.c_str()), label)) copies.push_back(d);
    else removed.push_back(k);
  }
  return store(copies, removed, false, label);
}

int FairShareHashtable::update_all(const char* label, int /*unused*/) {
  if (!label) label = __PRETTY_FUNCTION__;
  std::lock_guard<std::mutex> g(spool_lock);
  std::vector<FairShareData*> copies = entries(label);
  return store(copies, {}, true, label);
}

// Entries are summed into the table, so a second call would count usage twice: 10 seconds become
// 20. Unlike update(), a missing spool is a failure here.
int FairShareHashtable::readFairShareQueue() {
  static const char* label = "int FairShareHashtable::readFairShareQueue()";
  std::lock_guard<std::mutex> g(spool_lock);
  FairShareSpool* spool = spool_location ? spool_location() : nullptr;
  if (!spool) return -1;
  int n = spool->readFairShare([&](FairShareData* d) -> int {
    write_lock(label, __PRETTY_FUNCTION__, __LINE__);
    do_insert(d);
    release(label, __PRETTY_FUNCTION__, __LINE__);
    // Drops the reference the spool handed over; the table has taken its own if it kept the entry.
    d->rel_ref(label);
    return 0;
  });
  if (n < 0) return -1;
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %d FairShareData objects read from the spool into %s.\n", label, n, name.rep);
  return 0;
}
