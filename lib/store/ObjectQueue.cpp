// ObjectQueue: SQLite-backed persistent queue of encoded objects.
#include "lib/store/ObjectQueue.h"

#include <algorithm>
#include <climits>

#include <fcntl.h>
#include <cerrno>
#include <cstring>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/log/dprintfx.h"
#include "lib/store/OldSpoolFile.h"
#include "lib/store/RowEnvelope.h"

namespace objectq {

namespace {

// Keeps encoded objects as rows of an SQLite table and hands out identifiers from a second table.
// Stores and identifier requests queue up as Waiting entries, and one of the waiting threads
// commits the whole batch in a single transaction; the other writes first let earlier holds commit
// and then run their own statements. The connection, its cached statements and the pending errors
// are shared under mutex_, while group_lock_ guards the batch. A failed write closes the
// connection, and the next operation opens it again. Errors are gathered under the mutex and
// reported after it is released.
const char* kSchema =
    "CREATE TABLE IF NOT EXISTS next_ids(name TEXT PRIMARY KEY, value INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS objects(seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    " key TEXT NOT NULL UNIQUE, data BLOB NOT NULL);";

}  // namespace

// A cached statement in use: reset, and its bindings dropped, on every path
// (unless the connection was closed meanwhile, which finalized it).
struct ObjectQueue::Stmt {
  ObjectQueue& q;
  sqlite3_stmt* s = nullptr;
  // The value of epoch_ when prepareLocked filled this in. A function may call closeLocked while
  // its Stmt is still in scope, as fetchRecord does on a read error; the epochs then differ and
  // the destructor leaves the finalized statement alone.
  unsigned epoch = 0;
  explicit Stmt(ObjectQueue& queue) : q(queue) {}
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt() {
    if (s && epoch == q.epoch_) {
      // A select left before its last row would otherwise keep its read transaction open, and the
      // cached statement could not be bound again for its next use.
      sqlite3_reset(s);
      sqlite3_clear_bindings(s);
    }
  }
};

ObjectQueue::ObjectQueue(const std::string& dir, const std::string& base, int flags, int mode,
                         ErrorHandler onError)
    : dir_(dir), base_(base), path_(dir + "/" + base + ".db"), flags_(flags), mode_(mode),
      on_error_(onError) {
  std::lock_guard<std::mutex> g(mutex_);
  // A spool that cannot be opened now is reported by the first operation
  // that needs it (the start-up scan), not here.
  openLocked("ObjectQueue::ObjectQueue");
  // What the failed open reported is dropped, so the error handler is not called from the
  // constructor. db_ stays null, and the next operation tries again.
  pending_errors_.clear();
}

ObjectQueue::~ObjectQueue() {
  std::lock_guard<std::mutex> g(mutex_);
  closeLocked();
}

// Called with mutex_ held, so it only queues the text; OQ_REPORT_PENDING delivers it once the
// mutex is free. The function name is kept as a pointer, so it must outlive the call: pass a
// literal.
void ObjectQueue::report(const char* function, const std::string& what) {
  pending_errors_.emplace_back(function, what);
}

void ObjectQueue::fail(const char* function, const char* what) {
  dprintfx(D_ALWAYS, "%s: spool queue %s: %s\n", function, path_.c_str(), what);
  if (on_error_) on_error_(function);
}

// Checks the folder before every write, even with a connection open, because the folder may have
// stopped taking writes since. On failure the connection is closed, so that no descriptor stays on
// the spool. A queue closed for good skips the check and gets its note from openLocked.
bool ObjectQueue::writableLocked(const char* function) {
  if (closed_) return openLocked(function);
  if (::access(dir_.c_str(), W_OK) == 0) return openLocked(function);
  report(function, std::string("the spool directory cannot be written: ") + strerror(errno));
  closeLocked();
  return false;
}

bool ObjectQueue::openLocked(const char* function) {
  if (closed_) {
    // A note, not an error: it is logged, but the error handler is not called for it.
    pending_notes_.emplace_back(function, "the queue is closed (the daemon is ending); not done");
    return false;
  }
  if (db_) return true;
  struct stat st;
  bool existed = ::stat(path_.c_str(), &st) == 0;
  if (existed && st.st_size == 0) {
    // SQLite takes an empty file for an empty database, but a queue file is
    // never empty once made (its schema is written when it is created): an
    // empty one lost its contents, and reading it as a queue without jobs
    // would lose them for good.  Unless its write-ahead log holds them.
    struct stat wal;
    std::string wal_path = path_ + "-wal";
    if (::stat(wal_path.c_str(), &wal) != 0 || wal.st_size == 0) {
      report(function, "the queue file is empty: it is not a queue");
      return false;
    }
  }
  if ((flags_ & O_CREAT) && !existed) {
    // Create the file ourselves so that it gets the queue's mode; SQLite
    // gives its journal files the same mode.
    int fd = ::open(path_.c_str(), (flags_ & ~O_TRUNC) | O_CLOEXEC, mode_);
    if (fd < 0) {
      report(function, std::string("cannot create the database file: ") + strerror(errno));
      return false;
    }
    ::close(fd);
  }
  // Without SQLITE_OPEN_CREATE a missing file is an error unless O_CREAT made it above. SQLite's
  // own connection mutex is left out because the connection is used only under mutex_.
  int rc = sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // SQLite may set db_ even when the open fails. The message is taken from it first, and
    // closeLocked then releases it.
    report(function, std::string("cannot open the database: ") +
                         (db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc)));
    closeLocked();
    return false;
  }
  sqlite3_busy_timeout(db_, 10000);

  // A read-write open can succeed on a file that only lets itself be read, so success above does
  // not yet prove that stores will work.
  if (sqlite3_db_readonly(db_, "main") == 1) {
    // The file system no longer takes writes: hold no descriptor on it.
    report(function, "the database can only be read (read-only file system)");
    closeLocked();
    return false;
  }
  // The write-ahead log is cut back to at most 4 MB after each
  // checkpoint, so a large transaction does not hold its disk space.  The
  // page cache is held to 512 kB: the queue is read whole only at start-up,
  // and commits touch few pages; a larger cache mostly holds pages of jobs
  // the daemon keeps in memory anyway.
  if (!execLocked("PRAGMA journal_mode=WAL;") || !execLocked("PRAGMA synchronous=FULL;") ||
      !execLocked("PRAGMA journal_size_limit=4194304;") ||
      !execLocked("PRAGMA cache_size=-512;") ||
      !execLocked(kSchema)) {
    report(function, std::string("cannot prepare the database: ") + sqlite3_errmsg(db_));
    closeLocked();
    return false;
  }
  return true;
}

// The bytes of the write-ahead log that hold committed transactions: the
// frames from the start of the log that carry its salts and a valid running
// checksum, up to the last one that ends a commit (what SQLite's own
// recovery keeps).  -1 when the log cannot be read or is not one.
long long ObjectQueue::walCommittedBytes(int fd) {
  unsigned char hdr[32];
  // An empty or short log ends here with -1, which closeLocked takes as "cut nothing".
  if (::pread(fd, hdr, sizeof hdr, 0) != static_cast<ssize_t>(sizeof hdr)) return -1;
  auto be32 = [](const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
  };
  const uint32_t magic = be32(hdr);
  if (magic != 0x377f0682u && magic != 0x377f0683u) return -1;
  const bool big_endian = magic == 0x377f0683u;
  const uint32_t page = be32(hdr + 8);
  // The page size must be a power of two: 4096 & 4095 is 0 and passes, 5000 & 4999 is not 0 and
  // fails. Checking it here also bounds the frame buffer allocated below.
  if (page < 512 || page > 65536 || (page & (page - 1)) != 0) return -1;
  // The running checksum over 8-byte words, in the order the magic names.
  uint32_t s0 = 0, s1 = 0;
  // Carries s0 and s1 from call to call, so each frame's checksum depends on everything before it.
  // From 0 and 0, the words 1, 2 give s0 = 1, s1 = 3; the words 3, 4 then give s0 = 7, s1 = 14.
  auto sum = [&](const unsigned char* p, size_t n) {
    for (size_t k = 0; k + 8 <= n; k += 8) {
      uint32_t x0, x1;
      if (big_endian) {
        x0 = be32(p + k);
        x1 = be32(p + k + 4);
      } else {
        std::memcpy(&x0, p + k, 4);
        std::memcpy(&x1, p + k + 4, 4);
      }
      s0 += x0 + s1;
      s1 += x1 + s0;
    }
  };
  sum(hdr, 24);
  if (s0 != be32(hdr + 24) || s1 != be32(hdr + 28)) return -1;
  std::vector<unsigned char> frame(24 + page);
  // With 4096-byte pages a frame takes 24 + 4096 = 4120 bytes. If three frames are valid and the
  // second ends a commit, `at` reaches 12392 while `committed` stays at 32 + 2 * 4120 = 8272.
  long long at = 32, committed = 32;
  for (;;) {
    if (::pread(fd, frame.data(), frame.size(), at) != static_cast<ssize_t>(frame.size())) break;
    // Frames left from before the log was restarted carry other salts, so they end the valid part
    // even if they are whole.
    if (std::memcmp(frame.data() + 8, hdr + 16, 8) != 0 || be32(frame.data()) == 0) break;
    // Only the first 8 bytes of the frame header and the page are summed; the salts and the stored
    // checksum itself are not.
    sum(frame.data(), 8);
    sum(frame.data() + 24, page);
    if (s0 != be32(frame.data() + 16) || s1 != be32(frame.data() + 20)) break;
    at += static_cast<long long>(frame.size());
    // This word is nonzero only in the frame that ends a transaction, where it gives the database
    // size in pages.
    if (be32(frame.data() + 4) != 0) committed = at;
  }
  return committed;
}

void ObjectQueue::closeLocked() {
  if (db_) {
    // Every failure ends here.  A transaction that failed for a full disk
    // leaves its pages behind the last commit of the write-ahead log, where
    // they keep the disk full for every later store and spool file: they
    // are cut off (nothing reads past the last commit), and the log is then
    // emptied of what was committed and cut to nothing where the disk lets
    // the database take it.
    int fd = ::open((path_ + "-wal").c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
      struct stat st;
      long long keep = walCommittedBytes(fd);
      // A log of 12392 bytes with 8272 committed loses its last 4120 here. The lower bound of 32
      // keeps a log that was not recognised (-1) from being cut.
      if (keep >= 32 && ::fstat(fd, &st) == 0 && st.st_size > keep) {
        dprintfx(D_ALWAYS, "ObjectQueue: spool queue %s: %lld bytes of an unfinished write given back.\n",
                 path_.c_str(), static_cast<long long>(st.st_size) - keep);
        if (::ftruncate(fd, keep) != 0) { /* the checkpoint below may still free it */ }
      }
      ::close(fd);
    }
    // Statements go before the connection: sqlite3_close_v2 would keep a connection with
    // unfinalized statements alive, and a statement still reading could hold up the checkpoint.
    finalizeCachedLocked();
    // The result is not needed: frames that could not be moved stay in the log and are read from
    // there at the next open.
    sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

// For the SQL run while opening. sqlite3_exec runs every statement of a text, which kSchema with
// its two needs; a prepared statement would hold only the first.
bool ObjectQueue::execLocked(const char* sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
  if (err) sqlite3_free(err);
  return rc == SQLITE_OK;
}

// Looks the statement up by its SQL text and compiles it on first use. st.s stays null on failure,
// which each caller must check. Two live Stmt objects must not use the same text, since they would
// share one statement and its bindings. A null `function` keeps the failure unreported.
void ObjectQueue::prepareLocked(Stmt& st, const char* sql, const char* function) {
  st.s = nullptr;
  st.epoch = epoch_;
  for (const auto& [text, stmt] : statements_)
    if (text == sql) {
      st.s = stmt;
      return;
    }
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
    if (function) report(function, std::string("cannot prepare a statement: ") + sqlite3_errmsg(db_));
    sqlite3_finalize(s);
    return;
  }
  statements_.emplace_back(sql, s);
  st.s = s;
}

bool ObjectQueue::runLocked(const char* sql) {
  Stmt st(*this);
  // Not reported on its own: the caller reports what failed.
  prepareLocked(st, sql, nullptr);
  if (!st.s) return false;
  int rc;
  while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
  }
  return rc == SQLITE_DONE;
}

void ObjectQueue::finalizeCachedLocked() {
  for (auto& entry : statements_) sqlite3_finalize(entry.second);
  statements_.clear();
  // Tells every Stmt still in scope that its statement is gone.
  ++epoch_;
}

// Runs the public operation body under the mutex, then reports what failed.
#define OQ_REPORT_PENDING()                                            \
  do {                                                                 \
    decltype(pending_errors_) errs, notes;                             \
    {                                                                  \
      std::lock_guard<std::mutex> g2(mutex_);                          \
      errs.swap(pending_errors_);                                      \
      notes.swap(pending_notes_);                                      \
    }                                                                  \
    for (auto& [fn, what] : notes)                                     \
      dprintfx(D_ALWAYS, "%s: spool queue %s: %s\n", fn, path_.c_str(), \
               what.c_str());                                          \
    for (auto& [fn, what] : errs) fail(fn, what.c_str());              \
  } while (0)

// After this openLocked refuses, so later stores answer -1 with only a note in the log. The flag
// is set under the same mutex as the close, so no operation can reopen the queue in between.
void ObjectQueue::closeForGood() {
  std::lock_guard<std::mutex> g(mutex_);
  closed_ = true;
  closeLocked();
}

int ObjectQueue::getNextID() { return getNextIDs(1); }

// Answers the first of `count` consecutive identifiers. With 5 stored, a count of 3 answers 5, for
// 5 to 7, and leaves 8 stored. A Waiting with neither key nor hold is what commitLocked takes for
// an identifier request.
int ObjectQueue::getNextIDs(int count) {
  if (count < 1 || count > 65536) return -1;
  Waiting w;
  w.count = count;
  groupCommit(w);
  OQ_REPORT_PENDING();
  return w.result;
}

// The group keeps a pointer to the caller's own Waiting; this works because awaitCommit does not
// return before it is done.
void ObjectQueue::groupCommit(Waiting& w) {
  std::unique_lock<std::mutex> hold(group_lock_);
  group_.push_back(&w);
  awaitCommit(hold, w);
}

// Takes a place in the commit order without waiting, so `w` must live until it is done. `counted`
// marks the places that raised holds_, so that the empty place of awaitHolds, which does not come
// through here, does not lower it.
void ObjectQueue::enqueue(Waiting& w) {
  std::lock_guard<std::mutex> hold(group_lock_);
  if (w.held) {
    ++holds_;
    w.counted = true;
  }
  group_.push_back(&w);
}

// Called with group_lock_ held. The first thread to find no commit running commits for everyone
// queued; the others wait. If B and C arrive while A is writing, they form the next batch, and one
// of the two commits both with a single sync.
void ObjectQueue::awaitCommit(std::unique_lock<std::mutex>& hold, Waiting& w) {
  while (!w.done) {
    if (committing_) {
      group_done_.wait(hold);
      continue;
    }
    committing_ = true;
    std::vector<Waiting*> batch, failed;
    batch.swap(group_);
    // A hold in the batch whose records are not given yet: its holder is
    // letting its other locks go, and gives them next.
    auto unready = [&] {
      for (Waiting* b : batch)
        if (!b->ready) return true;
      return false;
    };
    while (unready()) group_done_.wait(hold);
    // Released during the disk work so that others can queue meanwhile. It also means mutex_ is
    // not taken while group_lock_ is held.
    hold.unlock();
    syncFolderFor(batch, failed);
    bool writes = false;
    // Holds given no records need no transaction; they get 0 without touching the database.
    for (Waiting* b : batch) writes = writes || !b->held || !b->records.empty();
    if (writes) {
      std::lock_guard<std::mutex> g(mutex_);
      commitLocked(batch);
    } else {
      for (Waiting* b : batch) b->result = 0;
    }
    hold.lock();
    // Done is set under group_lock_, because a waiter that sees it may return at once and destroy
    // its Waiting.
    for (Waiting* b : batch) {
      if (b->counted) --holds_;
      b->done = true;
    }
    for (Waiting* b : failed) b->done = true;
    committing_ = false;
    group_done_.notify_all();
  }
}

// Called by the writes that bypass the group, so that a store held earlier cannot land after them
// and, say, bring back a removed record. Call it before taking mutex_, which the commit needs. A
// thread that still owes records to its own hold would wait here for itself.
void ObjectQueue::awaitHolds() {
  {
    std::lock_guard<std::mutex> hold(group_lock_);
    if (holds_ == 0) return;
  }
  // An empty place after them: once it has committed, so have they.
  Waiting w;
  w.held = true;
  groupCommit(w);
}

// One sync serves the whole batch. If it fails, only the members that asked for it move to
// `failed` with -1; the others stay and are committed.
void ObjectQueue::syncFolderFor(std::vector<Waiting*>& batch, std::vector<Waiting*>& failed) {
  bool wanted = false;
  for (Waiting* w : batch) wanted = wanted || w->folder_first;
  if (!wanted) return;
  int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // EINVAL and EROFS from fsync mean that the file system does not sync folders or takes no
  // writes; neither fails the stores here.
  bool ok = fd >= 0 && (::fsync(fd) == 0 || errno == EINVAL || errno == EROFS);
  // Saved before close, which may change errno.
  const int err = errno;
  if (fd >= 0) ::close(fd);
  if (ok) return;
  {
    std::lock_guard<std::mutex> g(mutex_);
    report("ObjectQueue::store", std::string("cannot sync the queue's folder: ") + strerror(err));
  }
  std::vector<Waiting*> kept;
  for (Waiting* w : batch) {
    if (w->folder_first) {
      w->result = -1;
      failed.push_back(w);
    } else {
      kept.push_back(w);
    }
  }
  batch.swap(kept);
}

// One transaction for the whole batch: the identifiers asked for, in
// order, and every record.  When it fails as a whole each member is tried
// again alone, so that one bad record fails only its own store.
void ObjectQueue::commitLocked(std::vector<Waiting*>& batch) {
  static const char* fn = "ObjectQueue::commit";
  // Every early return below thus counts as a failure for all members.
  for (Waiting* w : batch) w->result = -1;
  const bool ids_only = std::all_of(batch.begin(), batch.end(), [](Waiting* w) { return !w->key && !w->held; });
  if (!writableLocked(ids_only ? "ObjectQueue::getNextID" : "ObjectQueue::store")) return;
  const std::string id_key = next_key_.empty() ? std::string("VnObject.next") : next_key_;
  auto run = [&](const std::vector<Waiting*>& members) -> bool {
    // IMMEDIATE takes the write lock before the identifier is read, so no other connection can
    // read the same value and hand it out too.
    if (!runLocked("BEGIN IMMEDIATE;")) return false;
    bool ok = true;
    int ids = 0;
    for (Waiting* w : members)
      if (!w->key && !w->held) ids += w->count;
    if (ids > 0) {
      // The first identifier when the table has no row for this key yet.
      int value = 1;
      Stmt sel(*this);
      prepareLocked(sel, "SELECT value FROM next_ids WHERE name=?;", fn);
      ok = sel.s != nullptr;
      if (ok) {
        sqlite3_bind_text(sel.s, 1, id_key.c_str(), -1, SQLITE_TRANSIENT);
        int rc = sqlite3_step(sel.s);
        if (rc == SQLITE_ROW) value = sqlite3_column_int(sel.s, 0);
        else if (rc != SQLITE_DONE) ok = false;
      }
      if (ok) {
        Stmt up(*this);
        prepareLocked(up, 
            "INSERT INTO next_ids(name, value) VALUES(?, ?) "
            "ON CONFLICT(name) DO UPDATE SET value=excluded.value;",
            fn);
        ok = up.s != nullptr;
        if (ok) {
          sqlite3_bind_text(up.s, 1, id_key.c_str(), -1, SQLITE_TRANSIENT);
          // Compared by subtraction so that the sum cannot overflow. Past INT_MAX the transaction
          // fails instead of wrapping to negative identifiers.
          ok = value <= INT_MAX - ids;
          if (ok) sqlite3_bind_int(up.s, 2, value + ids);
          ok = ok && sqlite3_step(up.s) == SQLITE_DONE;
        }
      }
      // Ranges follow the batch order: with 10 stored and counts of 2 and 3, the members get 10
      // and 12, and 15 was written above.
      for (Waiting* w : members)
        if (!w->key && !w->held) {
          w->result = value;
          value += w->count;
        }
    }
    for (Waiting* w : members) {
      if (ok && w->key) ok = storeLocked(*w->key, w->payload, false, "ObjectQueue::store") == 0;
      for (size_t i = 0; ok && w->held && i < w->records.size(); ++i)
        ok = storeLocked(w->records[i].first, w->records[i].second, false, "ObjectQueue::store") == 0;
    }
    if (ok) ok = runLocked("COMMIT;");
    if (!ok) {
      // The message is read before ROLLBACK, which would replace it.
      report(fn, std::string("cannot commit: ") + sqlite3_errmsg(db_));
      runLocked("ROLLBACK;");
      // Also takes back the identifiers assigned above, since their new next value was rolled
      // back.
      for (Waiting* w : members) w->result = -1;
      return false;
    }
    for (Waiting* w : members)
      if (w->key || w->held) w->result = 0;
    return true;
  };
  if (run(batch)) return;
  if (batch.size() > 1) {
    for (Waiting* w : batch) {
      if (!db_ && !writableLocked(fn)) break;
      run({w});
    }
  }
  bool all = true;
  for (Waiting* w : batch) all = all && w->result >= 0;
  // Closing cuts the failed transaction's pages off the log. Members that committed alone keep
  // their results.
  if (!all) closeLocked();
}

int ObjectQueue::setNextID(int id) {
  static const char* fn = "ObjectQueue::setNextID";
  awaitHolds();
  int result = -1;
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (writableLocked(fn)) {
      // Must be the same name that commitLocked reads, or the number set here would not be the one
      // handed out.
      const std::string key = next_key_.empty() ? std::string("VnObject.next") : next_key_;
      Stmt up(*this);
      prepareLocked(up, 
          "INSERT INTO next_ids(name, value) VALUES(?, ?) "
          "ON CONFLICT(name) DO UPDATE SET value=excluded.value;",
          fn);
      if (up.s) {
        sqlite3_bind_text(up.s, 1, key.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(up.s, 2, id);
        if (sqlite3_step(up.s) == SQLITE_DONE) result = 0;
      }
      if (result != 0) {
        report(fn, std::string("cannot set the next identifier: ") + sqlite3_errmsg(db_));
        closeLocked();
      }
    }
  }
  OQ_REPORT_PENDING();
  return result;
}

// Answers 0 when written, -1 on an error (reported), and -2 when mustExist finds no row. Outside a
// transaction the statement commits by itself, as in updateRecord.
int ObjectQueue::storeLocked(const std::string& key, std::string_view payload, bool mustExist,
                             const char* function) {
  // Declared before `st`, so it outlives the binding: SQLITE_STATIC makes SQLite read these bytes
  // in place.
  std::string row = RowEnvelope::wrap(payload);
  Stmt st(*this);
  // Rewriting an existing key keeps its seq, so the record keeps its place in the scan order. The
  // numbered parameters let both texts be bound alike.
  prepareLocked(st, mustExist ? "UPDATE objects SET data=?2 WHERE key=?1;"
                                 : "INSERT INTO objects(key, data) VALUES(?1, ?2) "
                                   "ON CONFLICT(key) DO UPDATE SET data=excluded.data;",
                       function);
  if (!st.s) return -1;
  sqlite3_bind_text(st.s, 1, key.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_blob(st.s, 2, row.data(), static_cast<int>(row.size()), SQLITE_STATIC);
  if (sqlite3_step(st.s) != SQLITE_DONE) {
    report(function, std::string("cannot write record ") + key + ": " + sqlite3_errmsg(db_));
    return -1;
  }
  if (mustExist && sqlite3_changes(db_) == 0) return -2;
  // A key stored anew must leave the list of failed removals, or the next retry would delete the
  // new record.
  unremoved_.erase(key);
  return 0;
}

// Key and payload are only borrowed by the Waiting; they stay valid because the caller is blocked
// until the commit is over.
int ObjectQueue::storeRecord(const std::string& key, std::string_view payload, bool folder_first) {
  Waiting w;
  w.key = &key;
  w.payload = payload;
  w.folder_first = folder_first;
  groupCommit(w);
  OQ_REPORT_PENDING();
  return w.result < 0 ? -1 : 0;
}

// Needs mutex_ held. The records go in together or not at all.
int ObjectQueue::storeRecordsLocked(const std::vector<std::pair<std::string, std::string>>& records) {
  static const char* fn = "ObjectQueue::store";
  if (!writableLocked(fn)) return -1;
  bool ok = runLocked("BEGIN IMMEDIATE;");
  for (size_t i = 0; ok && i < records.size(); ++i)
    ok = storeLocked(records[i].first, records[i].second, false, fn) == 0;
  if (ok) ok = runLocked("COMMIT;");
  if (ok) return 0;
  report(fn, std::string("cannot commit records: ") + sqlite3_errmsg(db_));
  runLocked("ROLLBACK;");
  closeLocked();
  return -1;
}

// The pending lists are shared by all threads, so a caller may deliver an error from another
// thread's operation. Call it without mutex_, which it takes itself.
void ObjectQueue::reportPending() { OQ_REPORT_PENDING(); }

int ObjectQueue::storeRecords(const std::vector<std::pair<std::string, std::string>>& records) {
  awaitHolds();
  int result = -1;
  {
    std::lock_guard<std::mutex> g(mutex_);
    result = storeRecordsLocked(records);
  }
  reportPending();
  return result;
}

struct ObjectQueue::WriteHold::Place : ObjectQueue::Waiting {};

// Fixes the place in the commit order now, while the records come later. A commit that picks the
// place up waits for give(), and everything queued behind it waits too, so the time between the
// two should be short.
ObjectQueue::WriteHold::WriteHold(ObjectQueue& q) : q_(q), place_(new Place) {
  place_->held = true;
  place_->ready = false;
  q_.enqueue(*place_);
}

// The group may still point at the place, so it is committed, empty if nothing was given, before
// it is deleted.
ObjectQueue::WriteHold::~WriteHold() {
  wait();
  delete place_;
}

// Only the first call counts. The records are set before `ready`, under the lock the committing
// thread checks it with, and the notify wakes that thread.
void ObjectQueue::WriteHold::give(std::vector<std::pair<std::string, std::string>> records) {
  if (given_) return;
  given_ = true;
  std::lock_guard<std::mutex> hold(q_.group_lock_);
  place_->records = std::move(records);
  place_->ready = true;
  q_.group_done_.notify_all();
}

int ObjectQueue::WriteHold::wait() {
  if (waited_) return result_;
  // Does nothing if records were given already. Otherwise it makes the place ready, as this thread
  // could end up committing the batch and would wait for itself.
  give({});
  waited_ = true;
  {
    std::unique_lock<std::mutex> hold(q_.group_lock_);
    q_.awaitCommit(hold, *place_);
  }
  q_.reportPending();
  result_ = place_->result < 0 ? -1 : 0;
  return result_;
}

int ObjectQueue::WriteHold::store(const std::vector<std::pair<std::string, std::string>>& records) {
  if (given_) return -1;
  give(records);
  return wait();
}

// Removals and stores share one transaction, removals first, so a key in both lists ends up
// stored, with a new seq at the end of the order. With remove_others the table is emptied and
// `removed` is not looked at.
int ObjectQueue::commitRecords(const std::vector<std::pair<std::string, std::string>>& records,
                               const std::vector<std::string>& removed, bool remove_others) {
  awaitHolds();
  static const char* fn = "ObjectQueue::store";
  int result = -1;
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (writableLocked(fn)) {
      bool ok = runLocked("BEGIN IMMEDIATE;");
      if (ok && remove_others) ok = runLocked("DELETE FROM objects;");
      for (size_t i = 0; ok && !remove_others && i < removed.size(); ++i) {
        // One Stmt per round, so that the cached statement is reset before it is bound to the next
        // key.
        Stmt st(*this);
        prepareLocked(st, "DELETE FROM objects WHERE key=?;", fn);
        ok = st.s != nullptr;
        if (ok) {
          sqlite3_bind_text(st.s, 1, removed[i].c_str(), -1, SQLITE_TRANSIENT);
          ok = sqlite3_step(st.s) == SQLITE_DONE;
        }
      }
      for (size_t i = 0; ok && i < records.size(); ++i)
        ok = storeLocked(records[i].first, records[i].second, false, fn) == 0;
      if (ok) ok = runLocked("COMMIT;");
      if (ok) {
        result = 0;
      } else {
        report(fn, std::string("cannot commit records: ") + sqlite3_errmsg(db_));
        runLocked("ROLLBACK;");
        closeLocked();
      }
    }
  }
  OQ_REPORT_PENDING();
  return result;
}

int ObjectQueue::updateRecord(const std::string& key, std::string_view payload) {
  static const char* fn = "ObjectQueue::update";
  awaitHolds();
  int result = -1;
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (writableLocked(fn)) {
      int rc = storeLocked(key, payload, true, fn);
      // Only a database error closes the connection. A key without a row (-2) also answers -1, but
      // nothing is reported and the connection stays open.
      if (rc == -1) closeLocked();
      result = rc == 0 ? 0 : -1;
    }
  }
  OQ_REPORT_PENDING();
  return result;
}

// Removing a key that has no row succeeds, so repeating a removal does no harm.
bool ObjectQueue::removeLocked(const std::string& key, const char* function) {
  Stmt st(*this);
  prepareLocked(st, "DELETE FROM objects WHERE key=?;", function);
  if (!st.s) return false;
  sqlite3_bind_text(st.s, 1, key.c_str(), -1, SQLITE_TRANSIENT);
  if (sqlite3_step(st.s) == SQLITE_DONE) return true;
  if (function) report(function, std::string("cannot remove record ") + key + ": " + sqlite3_errmsg(db_));
  return false;
}

void ObjectQueue::retryRemovalsLocked() {
  for (auto it = unremoved_.begin(); it != unremoved_.end();)
    it = removeLocked(*it, nullptr) ? unremoved_.erase(it) : std::next(it);
}

int ObjectQueue::removeRecord(const std::string& key) {
  static const char* fn = "ObjectQueue::terminate";
  awaitHolds();
  int result = -1;
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (writableLocked(fn)) {
      if (removeLocked(key, fn)) {
        result = 0;
        unremoved_.erase(key);
        // The database has just taken a write, so removals that failed earlier get another try.
        retryRemovalsLocked();
      } else {
        closeLocked();
      }
    }
    // The row may still be on disk and would come back as a live record at the next scan; the key
    // is remembered so that the removal can be retried.
    if (result != 0) unremoved_.insert(key);
  }
  OQ_REPORT_PENDING();
  return result;
}

// Answers how many removals are still owed. With none owed the database is not opened.
int ObjectQueue::retryRemovals() {
  awaitHolds();
  std::lock_guard<std::mutex> g(mutex_);
  if (!unremoved_.empty() && writableLocked("ObjectQueue::terminate")) retryRemovalsLocked();
  return static_cast<int>(unremoved_.size());
}

// Answers 1 when found, 0 when there is no such key and -1 on failure; `payload` changes only for
// 1. Holds are not waited for, so a record still held is not seen.
int ObjectQueue::fetchRecord(const std::string& key, std::string& payload) {
  static const char* fn = "ObjectQueue::fetch";
  int result = -1;
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (openLocked(fn)) {
      Stmt st(*this);
      prepareLocked(st, "SELECT data FROM objects WHERE key=?;", fn);
      if (st.s) {
        sqlite3_bind_text(st.s, 1, key.c_str(), -1, SQLITE_TRANSIENT);
        int rc = sqlite3_step(st.s);
        if (rc == SQLITE_DONE) {
          result = 0;
        } else if (rc == SQLITE_ROW) {
          std::string_view row(static_cast<const char*>(sqlite3_column_blob(st.s, 0)),
                               static_cast<size_t>(sqlite3_column_bytes(st.s, 0)));
          std::string_view body;
          uint16_t version = 0;
          RowEnvelope::Result r = RowEnvelope::unwrap(row, body, version);
          if (r == RowEnvelope::Result::Ok) {
            // Copied here because the view points into memory SQLite owns, valid only until the
            // statement is reset.
            payload.assign(body);
            result = 1;
          } else {
            report(fn, std::string("record ") + key + ": " + RowEnvelope::resultName(r));
          }
        } else {
          report(fn, std::string("cannot read record ") + key + ": " + sqlite3_errmsg(db_));
          closeLocked();
        }
      }
    }
  }
  OQ_REPORT_PENDING();
  return result;
}

int ObjectQueue::scanRecords(const RecordFn& fn) {
  std::vector<std::pair<std::string, std::string>> rows;
  // Everything is read before the first callback, so `fn` runs without mutex_ and may use the
  // queue, at the cost of holding all rows in memory.
  if (readRecords(rows) < 0) return -1;
  int n = 0;
  for (const auto& [k, body] : rows) {
    if (fn && fn(k, body) < 0) return -1;
    ++n;
  }
  return n;
}

int ObjectQueue::readRecords(std::vector<std::pair<std::string, std::string>>& rows) {
  rows.clear();
  return streamRecords([&rows](std::string_view key, std::string_view body) {
    rows.emplace_back(std::string(key), std::string(body));
    return true;
  });
}

// Calls `fn` with mutex_ held, so `fn` must not use this queue, and other operations wait while it
// blocks. The views it gets are valid only during the call. When `fn` answers false the result is
// -1 as well, but nothing is reported and the connection stays open.
int ObjectQueue::streamRecords(const RowFn& fn) {
  static const char* name = "ObjectQueue::scan";
  bool ok = false, stopped = false;
  int n = 0;
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (openLocked(name)) {
      Stmt st(*this);
      prepareLocked(st, "SELECT key, data FROM objects ORDER BY seq;", name);
      if (st.s) {
        int rc;
        ok = true;
        while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
          const char* k = reinterpret_cast<const char*>(sqlite3_column_text(st.s, 0));
          std::string_view row(static_cast<const char*>(sqlite3_column_blob(st.s, 1)),
                               static_cast<size_t>(sqlite3_column_bytes(st.s, 1)));
          std::string_view body;
          uint16_t version = 0;
          RowEnvelope::Result r = RowEnvelope::unwrap(row, body, version);
          if (r != RowEnvelope::Result::Ok) {
            report(name, std::string("record ") + (k ? k : "") + ": " +
                             RowEnvelope::resultName(r));
            // One unreadable row ends the scan; the rows before it were already delivered.
            ok = false;
            break;
          }
          if (!fn(k ? std::string_view(k) : std::string_view(), body)) {
            stopped = true;
            break;
          }
          ++n;
        }
        // rc tells how the stepping ended only if the loop was not left by a break.
        if (ok && !stopped && rc != SQLITE_DONE) {
          report(name, std::string("cannot read the queue: ") + sqlite3_errmsg(db_));
          ok = false;
        }
      }
      if (!ok) closeLocked();
    }
  }
  OQ_REPORT_PENDING();
  return ok && !stopped ? n : -1;
}

int ObjectQueue::count() {
  static const char* fn = "ObjectQueue::count";
  int result = -1;
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (openLocked(fn)) {
      Stmt st(*this);
      prepareLocked(st, "SELECT count(*) FROM objects;", fn);
      if (st.s && sqlite3_step(st.s) == SQLITE_ROW) result = sqlite3_column_int(st.s, 0);
    }
  }
  OQ_REPORT_PENDING();
  return result;
}

bool ObjectQueue::oldSpoolExists() const { return OldSpoolFile::exists(dir_, base_); }

// JobQueue::scan_old_spool does not call this, so its caller can keep the dump until the migration
// has answered 0.
void ObjectQueue::removeOldSpool() const { OldSpoolFile::remove(dir_, base_); }

}  // namespace objectq
