// VnDatabase: the configuration database (clusters' keywords and stanzas,
// the configuration's change count, the registered hosts).
// Input:  the database location (a SQLite file), a user name and a
//         password; keywords, stanzas and host names from administrators
//         and from authenticated peers.
// Action: a small pool of connections to one SQLite file (made 0600 when it
//         is created), transactions that roll back unless committed, and the
//         row operations the configuration command, the configurator and the
//         master use.  Every value reaches SQL as a bound parameter.  Every
//         change moves the configuration's change count, so a reader can
//         tell that its copy of the configuration is old.
// Caveat: the user name and the password are accepted for the location's
//         sake and never stored, logged or put in an error text.  Values,
//         keywords and stanza names holding a line break or "#" are refused
//         (host names also blanks, ":" and "="): the configuration text is
//         rebuilt from these rows, and such a value would change its meaning.
//         All operations are safe to call from several threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

struct sqlite3;

namespace vndb {

// One keyword of one stanza ("machine", "class", "user", ... with its
// name; the stanza type "cluster" with name "" holds the global keywords).
struct KeywordRow {
  std::string stanza_type;
  std::string stanza_name;
  std::string keyword;
  std::string value;
  bool operator==(const KeywordRow&) const = default;
};

class VnDatabase;

// A connection taken from the pool; goes back to it when destroyed.
class PooledConnection {
 public:
  PooledConnection() = default;
  PooledConnection(VnDatabase* owner, sqlite3* db) : owner_(owner), db_(db) {}
  ~PooledConnection();
  PooledConnection(PooledConnection&& other) noexcept;
  PooledConnection& operator=(PooledConnection&& other) noexcept;
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  sqlite3* get() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }

 private:
  VnDatabase* owner_ = nullptr;
  sqlite3* db_ = nullptr;
};

// A transaction on a pooled connection: rolled back when destroyed unless
// commit() succeeded.
class Transaction {
 public:
  explicit Transaction(PooledConnection& conn);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  bool ok() const { return begun_; }
  // 0 or -1 (the transaction is then rolled back).
  int commit();

 private:
  sqlite3* db_;
  bool begun_ = false;
  bool done_ = false;
};

class VnDatabase {
 public:
  // Opens the database at `path` with a pool of at most `pool_size`
  // connections (1 .. 16).  With `create`, a missing file is made (0600)
  // with its tables; without it, a missing file is an error.  On failure
  // answers null and sets `error` (which never holds the password).
  static std::unique_ptr<VnDatabase> open(const std::string& path, const std::string& user,
                                          const std::string& password, bool create,
                                          int pool_size, std::string* error);
  ~VnDatabase();
  VnDatabase(const VnDatabase&) = delete;
  VnDatabase& operator=(const VnDatabase&) = delete;

  const std::string& path() const { return path_; }
  const std::string& user() const { return user_; }
  // The last error's text (never the password).
  std::string lastError() const;

  // A pooled connection, waiting at most `wait` for one; empty on time-out.
  PooledConnection acquire(std::chrono::milliseconds wait = std::chrono::seconds(10));

  // Keywords.  Each answers 0 or -1 (lastError() tells why).
  int setKeyword(const KeywordRow& row);
  int setKeywords(const std::vector<KeywordRow>& rows);  // one transaction
  int removeKeyword(const std::string& stanza_type, const std::string& stanza_name,
                    const std::string& keyword);
  int removeStanza(const std::string& stanza_type, const std::string& stanza_name);
  // In one transaction: stores `rows`, removes the keywords named by
  // `unset` (their values are not looked at) and the stanzas (type, name)
  // of `drop`.
  int editStanzas(const std::vector<KeywordRow>& rows, const std::vector<KeywordRow>& unset,
                  const std::vector<std::pair<std::string, std::string>>& drop);
  // Every keyword, ordered by stanza type, stanza name, keyword.
  int keywords(std::vector<KeywordRow>& out);
  // Replaces the whole configuration in one transaction.
  int replaceAll(const std::vector<KeywordRow>& rows);

  // The configuration's change count (0 for a new database), or -1.
  int64_t changeCount();

  // Registered hosts.
  int registerHost(const std::string& host, const std::string& local_host);
  int deregisterHost(const std::string& host);
  // Appends the registered host names, in registration order; 0 or -1.
  int getRegisteredHostList(std::vector<std::string>& out);

  // Validation of the texts stored (see the file's caveat).
  static bool validText(const std::string& text);
  static bool validName(const std::string& text);
  static bool validHost(const std::string& text);

 private:
  friend class PooledConnection;
  VnDatabase(std::string path, std::string user, int pool_size);
  sqlite3* openConnection(std::string* error);
  void release(sqlite3* db);
  void setError(std::string text);
  int bump(sqlite3* db);
  int writeRows(sqlite3* db, const std::vector<KeywordRow>& rows);

  const std::string path_;
  const std::string user_;
  const int pool_size_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<sqlite3*> idle_;
  int open_count_ = 0;
  std::string last_error_;
};

}  // namespace vndb
