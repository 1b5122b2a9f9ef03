// FairShareHashtable: a named table of fair-share entries (FairShareData by
// "USER:<name>" / "GROUP:<name>") with its lock, its place in the spool and
// its wait-to-be-sent flag.
// Input:  a table name (default "NewTable"); entries merged from other
//         tables (a step's data, a table the central manager restores);
//         the spool that keeps the table between runs (setSpoolLocation).
// Action: add()/do_add() sum each entry into the entry of the same name (a
//         copy is inserted for a new name); do_clear() drops every entry;
//         route() carries the entries on a stream (count, then each entry);
//         update() writes named entries through the spool, update_all()
//         replaces the spool's whole content with the table's, and
//         readFairShareQueue() loads the spool into the table.  Every
//         acquire and release of table_lock is traced ("FAIRSHARE: ..."
//         under D_LOCKS) and recorded in the lock history as "Lock for
//         FairShareHashtable <name>".
// Caveat: the table owns its entries (one reference each).  Writes to the
//         spool are serialised by spool_lock, taken before table_lock and
//         never while table_lock is held: table_lock is held only while a
//         copy of the entries to write is taken, never across the disk.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "lib/model/FairShareData.h"
#include "lib/thread/Semaphore.h"
#include "lib/util/Hashtable.h"
#include "lib/util/String.h"

class VnStream;

// Where a table's entries are kept between runs (the job-queue daemon's
// fair-share queue in its spool).
class FairShareSpool {
 public:
  virtual ~FairShareSpool() = default;
  // Stores `entries` (each under its tableKey()) and removes the stored
  // entries named in `removed`, in one commit; with `replace_all` every
  // other stored entry is removed as well.  0, or -1 (nothing changed).
  virtual int storeFairShare(const std::vector<FairShareData*>& entries,
                             const std::vector<std::string>& removed, bool replace_all) = 0;
  // Calls fn with each stored entry (fn owns one reference on it); the
  // number of entries, or -1 when the spool cannot be read.
  virtual int readFairShare(const std::function<int(FairShareData*)>& fn) = 0;
};

class FairShareHashtable {
 public:
  using table_t = Hashtable<string, FairShareData*, hashfunction<string>, std::equal_to<string>>;
  // The most entries one table takes from a stream.
  static constexpr int kMaxEntries = 65536;

  string name;
  table_t table;
  Semaphore table_lock;
  // Data of this table waits to be sent to the central manager.
  std::atomic<bool> wait_to_be_sent{false};

  explicit FairShareHashtable(const char* name = nullptr);
  FairShareHashtable(const FairShareHashtable&) = delete;
  FairShareHashtable& operator=(const FairShareHashtable&) = delete;
  virtual ~FairShareHashtable();

  // Merges other's entries into this table under this table's write lock
  // (other is read under its own lock); label names the caller in the
  // traces (the operation's own name when null).
  void add(FairShareHashtable* other, const char* label);
  // add(), then writes the changed entries through the spool; the result of
  // the write (0, or -1; 0 without a spool).
  int addAndUpdate(FairShareHashtable* other, const char* label);

  // The merge and the clearing themselves; the caller holds table_lock for
  // writing.  do_add sums each of other's entries into the entry of the same
  // name, or inserts a copy; do_clear drops every entry.
  void do_add(FairShareHashtable* other, const char* label);
  void do_clear(const char* label, int unused);
  // Inserts `data` (one reference taken) or sums it into the entry of its
  // name (a copy is not made: the caller keeps its own reference).
  void do_insert(FairShareData* data);

  // Copies of the entries (the caller owns them), in table order; a copy
  // of one entry or null.  Both under the read lock.
  std::vector<FairShareData*> entries(const char* label);
  FairShareData* entry(const string& key, const char* label);
  int count(const char* label);

  // Encodes the entries (count, then each entry as a routed object) under
  // the read lock, or decodes entries into this table (a count above
  // kMaxEntries, an object that is not an entry or an unusable entry fails
  // the decoding).  1 or 0.
  int route(VnStream& s);
  // A table's name on a stream: its specification number
  // (VN_VarFairShareHashtableName), then the text; traced as a routed value
  // under D_ROUTE, a failure logged with the caller's name `fn`.  1 or 0.
  static int routeTableName(VnStream& s, string& name, const char* fn);

  // The spool of the table: `where` answers it at each use (null: none).
  void setSpoolLocation(std::function<FairShareSpool*()> where);
  // Writes the entries named by `keys` (a name the table no longer has is
  // removed from the spool).  0, or -1; 0 without a spool.
  int update(const std::vector<std::string>& keys, const char* label);
  // Replaces the spool's content with the whole table.  0, or -1; 0
  // without a spool.
  int update_all(const char* label, int unused);
  // Adds every entry of the spool to the table; 0, or -1 when the spool
  // cannot be read (or the table has no spool).
  int readFairShareQueue();

  // Traced locks of table_lock.
  void write_lock(const char* label, const char* function, int line);
  void read_lock(const char* label, const char* function, int line);
  void release(const char* label, const char* function, int line);

 private:
  int store(std::vector<FairShareData*>& copies, const std::vector<std::string>& removed, bool all,
            const char* label);

  std::function<FairShareSpool*()> spool_location;
  std::mutex spool_lock;
};
