// FairShareHashtable: the fair-share names' table with its name and lock.
// Input:  a table name (default "NewTable"), entries of FairShareData by name.
// Action: add() merges another table's entries under this table's write
//         lock; the destructor clears the table under the same lock.  Every
//         acquire and release is traced ("FAIRSHARE: ..." under 0x20) and
//         recorded in the lock history as "Lock for FairShareHashtable <name>".
// Caveat: the table holds FairShareData pointers and never deletes them: the
//         fair-share data's owner does.  Reads of the table take table_lock.
#pragma once

#include <functional>

#include "lib/thread/Semaphore.h"
#include "lib/util/Hashtable.h"
#include "lib/util/String.h"

class FairShareData;

class FairShareHashtable {
 public:
  using table_t = Hashtable<string, FairShareData*, hashfunction<string>, std::equal_to<string>>;

  string name;
  table_t table;
  Semaphore table_lock;

  explicit FairShareHashtable(const char* name = nullptr);
  FairShareHashtable(const FairShareHashtable&) = delete;
  FairShareHashtable& operator=(const FairShareHashtable&) = delete;
  virtual ~FairShareHashtable();

  // Merges other's entries into this table (other is read under its own
  // lock); label names the caller in the traces (the operation's own name
  // when null).
  void add(FairShareHashtable* other, const char* label);

  // The merge and the clearing themselves; the caller holds table_lock for
  // writing.  do_add adds the names this table does not have yet and leaves
  // the ones it has; do_clear drops every entry (the data stay).
  void do_add(FairShareHashtable* other, const char* label);
  void do_clear(const char* label, int unused);

  // Traced write lock and release of table_lock.
  void write_lock(const char* label, const char* function, int line);
  void release(const char* label, const char* function, int line);
};
