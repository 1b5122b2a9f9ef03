// ObjectQueue: a persistent queue of encoded objects in the spool directory.
// Input:  the spool directory, open flags and file mode for the database
//         file, and an error handler called with the name of a failing
//         function; records are a text key and the object's encoding.
// Action: one SQLite database file per queue ("<base>.db" in the spool
//         directory, WAL journal, synchronous=FULL).  A store, update or
//         remove returns only after its commit is on disk, so whatever the
//         caller acknowledges afterwards survives kill -9 and power loss.
//         Each row is wrapped in a RowEnvelope (version, compat, length).
//         Next-identifier keys ("VnObject.Job.next", ...) live in the same file.
// Caveat: every failure reports through the error handler and answers -1,
//         and drops the database connection; the next operation opens it
//         again, so a spool that comes back works without a restart.  A write
//         first checks that the spool directory can be written (a file system
//         that went read-only or was covered by another mount fails the write
//         instead of writing where nobody reads), and a connection that
//         could only read is not kept.  All operations are serialised by one
//         mutex per queue.  Group commit: stores and next identifiers asked
//         for by several threads at once are made durable together, in one
//         commit (one sync of the journal) for all that are waiting, and
//         each caller is answered only once that commit is on disk.  A
//         record stored with `folder_first` belongs to files just made in
//         the queue's own folder: the folder is synced before the commit
//         that holds it, once for all such records of that commit, so that
//         no committed record names a file a crash could take back.
//         closeForGood() ends the queue while other threads may still call
//         it: every later operation answers -1 (logged, without the error
//         handler) and nothing opens the database again.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace objectq {

class ObjectQueue {
 public:
  using ErrorHandler = void (*)(const char* function);
  // Called for each record by scanRecords: key, payload (envelope removed).
  // A negative answer stops the scan, which then answers -1.
  using RecordFn = std::function<int(const std::string& key, std::string_view payload)>;

  // base: file base name inside dir ("job_queue" gives "<dir>/job_queue.db").
  ObjectQueue(const std::string& dir, const std::string& base, int flags, int mode,
              ErrorHandler onError);
  virtual ~ObjectQueue();
  ObjectQueue(const ObjectQueue&) = delete;
  ObjectQueue& operator=(const ObjectQueue&) = delete;

  // Next identifiers.  getNextID answers the identifier to use now and keeps
  // the following one (committed), or -1.  Identifiers start at 1.
  void setNextIDKey(const std::string& key) { next_key_ = key; }
  const std::string& nextIDKey() const { return next_key_; }
  int getNextID();
  // Keeps `count` identifiers (1 .. 65536) at once: answers the first of
  // them, the following count - 1 being the caller's to hand out; the one
  // after them is the next that getNextID answers (committed), or -1.
  int getNextIDs(int count);
  // Makes id the next identifier getNextID answers; 0 or -1.
  int setNextID(int id);

  // Stores (inserts or replaces) one record; 0 or -1.  A replaced record keeps
  // its place in the scan order.  `folder_first`: the queue's folder is
  // synced before the commit (names made there are durable first); a
  // failed folder sync fails the store.
  int storeRecord(const std::string& key, std::string_view payload, bool folder_first = false);
  // Stores many records in one commit (one fsync); 0 or -1 (nothing stored).
  int storeRecords(const std::vector<std::pair<std::string, std::string>>& records);
  // A place in the queue's order of writes, taken with the caller's other
  // locks held (while what it will store cannot change): every write asked
  // for after it, by any thread, commits after it, so that what the holder
  // encoded is never overwritten by an older encoding.  Taking it waits for
  // nothing.  The holder gives its records (give) and waits for their
  // commit (wait) after letting its other locks go; store does both.
  // Holds of several threads that wait at once commit together (one sync).
  // Until it has given its records the holder may call nothing else of the
  // queue (a later write would wait for them).  Reads do not wait: they see
  // what has committed.
  class WriteHold {
   public:
    explicit WriteHold(ObjectQueue& q);
    // Gives nothing if nothing was given, and waits for the commit.
    ~WriteHold();
    WriteHold(const WriteHold&) = delete;
    WriteHold& operator=(const WriteHold&) = delete;
    // Stores the records in one commit (give, then wait); 0 or -1 (nothing
    // stored).  Once only.
    int store(const std::vector<std::pair<std::string, std::string>>& records);
    // Puts the records in the hold's place; they are committed in one
    // transaction, in the order of the places.  Once only; waits for nothing.
    void give(std::vector<std::pair<std::string, std::string>> records);
    // Waits for the commit of what was given: 0 or -1 (nothing of it stored).
    int wait();

   private:
    ObjectQueue& q_;
    struct Place;
    Place* place_;
    bool given_ = false;
    bool waited_ = false;
    int result_ = -1;
  };
  // Removes the records named in `removed` (with `remove_others`: every
  // record), then stores `records`, all in one commit; 0 or -1 (nothing
  // changed).
  int commitRecords(const std::vector<std::pair<std::string, std::string>>& records,
                    const std::vector<std::string>& removed, bool remove_others);
  // Replaces an existing record; -1 when it is not there or on failure.
  int updateRecord(const std::string& key, std::string_view payload);
  // Removes a record; 0 (also when it was not there) or -1.  A removal
  // that fails (a full disk) is kept and tried again with every later
  // removal that succeeds and by retryRemovals, unless the record is
  // stored again meanwhile: a record its owner gave up is not read back.
  int removeRecord(const std::string& key);
  // Tries the kept removals again; the number still kept.
  int retryRemovals();
  // Reads one record's payload; 1 found, 0 not there, -1 failure.
  int fetchRecord(const std::string& key, std::string& payload);
  // Calls fn for every record in the order they were first stored.  Answers
  // the number of records delivered, or -1 when the queue cannot be read, a
  // row is not one this version can read, or fn answered negative.
  int scanRecords(const RecordFn& fn);
  // Reads every record (key, payload) in that order into `rows`; the number
  // read, or -1 as scanRecords.
  int readRecords(std::vector<std::pair<std::string, std::string>>& rows);
  // Hands each record to fn as it is read, in that order, while the queue
  // is held (fn must not use this queue); the views last until fn returns.
  // fn answering false ends the read quietly.  The number of records read,
  // or -1 as scanRecords (and when fn ended the read).
  using RowFn = std::function<bool(std::string_view key, std::string_view payload)>;
  int streamRecords(const RowFn& fn);
  // Number of records, or -1.
  int count();

  // Closes the database for good (after an operation under way has ended);
  // every later operation answers -1 without touching the spool.  For a
  // daemon that shuts down while some of its threads may still store.
  void closeForGood();

  const std::string& dir() const { return dir_; }
  const std::string& path() const { return path_; }
  const std::string& baseName() const { return base_; }

  // Old-format spool of this queue ("<base>.pag" / "<base>.dir").
  bool oldSpoolExists() const;
  void removeOldSpool() const;

 protected:
  // Reports a failure: logs it and calls the error handler with function.
  void fail(const char* function, const char* what);

 private:
  bool openLocked(const char* function);
  bool writableLocked(const char* function);
  void closeLocked();
  static long long walCommittedBytes(int fd);
  bool execLocked(const char* sql);
  // One statement of `sql`, stepped to its end through the statement cache.
  bool runLocked(const char* sql);
  // A statement in use (defined with the queue's code).
  struct Stmt;
  // Sets st.s to the cached statement of `sql` (prepared once per open
  // connection), reset and without bindings; null (reported) when it cannot
  // be prepared (reported unless `function` is null).  `st` resets it again
  // when it goes.
  void prepareLocked(Stmt& st, const char* sql, const char* function);
  // Finalizes every cached statement (before the connection closes).
  void finalizeCachedLocked();
  int storeLocked(const std::string& key, std::string_view payload, bool mustExist,
                  const char* function);
  void report(const char* function, const std::string& what);
  int storeRecordsLocked(const std::vector<std::pair<std::string, std::string>>& records);
  void reportPending();

  std::string dir_;
  std::string base_;
  std::string path_;
  int flags_;
  int mode_;
  ErrorHandler on_error_;
  std::string next_key_;
  // One waiting store or identifier request of the group commit.
  struct Waiting {
    const std::string* key = nullptr;  // null: next identifiers
    int count = 1;                      // how many identifiers
    std::string_view payload;
    bool folder_first = false;
    // A write hold's place: its records, once given (ready).
    bool held = false;
    bool ready = true;
    bool counted = false;  // counted in holds_
    std::vector<std::pair<std::string, std::string>> records;
    int result = -1;
    bool done = false;
  };
  // Queues `w` and answers once a commit holding it is on disk: the first
  // waiting thread commits for all that wait.
  void groupCommit(Waiting& w);
  // Queues `w` in the commit order without waiting (a write hold's place).
  void enqueue(Waiting& w);
  // Waits until `w` (queued) has committed, committing for all that wait.
  void awaitCommit(std::unique_lock<std::mutex>& hold, Waiting& w);
  // A write that does not go through the group commit waits here for the
  // holds taken before it.
  void awaitHolds();
  void commitLocked(std::vector<Waiting*>& batch);
  // Syncs the folder when a member of `batch` needs it first; on failure
  // those members are answered -1 and leave the batch.
  void syncFolderFor(std::vector<Waiting*>& batch, std::vector<Waiting*>& failed);

  std::mutex group_lock_;
  std::condition_variable group_done_;
  std::vector<Waiting*> group_;
  bool committing_ = false;
  int holds_ = 0;  // write holds not yet committed

  // The removal of each kept key; false (reported unless `function` is
  // null) when it failed.
  bool removeLocked(const std::string& key, const char* function);
  void retryRemovalsLocked();

  std::mutex mutex_;
  sqlite3* db_ = nullptr;
  std::set<std::string> unremoved_;  // removals that failed, by key
  // Prepared statements of db_ by their text (a handful: the queue's own).
  std::vector<std::pair<std::string, sqlite3_stmt*>> statements_;
  unsigned epoch_ = 0;  // counts finalizations of statements_
  bool closed_ = false;  // closeForGood: never opened again
  // Failures found while the mutex is held, reported after it is released;
  // the notes are only logged.
  std::vector<std::pair<const char*, std::string>> pending_errors_;
  std::vector<std::pair<const char*, std::string>> pending_notes_;
};

}  // namespace objectq
