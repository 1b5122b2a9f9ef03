// VnDatabase: see VnDatabase.h.
#include "lib/store/VnDatabase.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace vndb {

namespace {

// Keeps configuration keywords, a change counter and a list of registered hosts in one SQLite
// file, reached through a small pool of connections. An operation borrows a connection with
// acquire, and the PooledConnection gives it back when it goes out of scope. Keyword changes run
// inside a Transaction that also raises the counter, so a reader comparing changeCount values sees
// a change exactly when it has committed. The mutex guards the idle list, the open count and the
// last error text, not the SQL work itself.
const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS vnr_keyword ("
    " stanza_type TEXT NOT NULL, stanza_name TEXT NOT NULL,"
    " keyword TEXT NOT NULL, value TEXT NOT NULL,"
    " PRIMARY KEY (stanza_type, stanza_name, keyword));"
    "CREATE TABLE IF NOT EXISTS vnr_change (id INTEGER PRIMARY KEY CHECK (id = 1),"
    " count INTEGER NOT NULL);"
    "INSERT OR IGNORE INTO vnr_change (id, count) VALUES (1, 0);"
    "CREATE TABLE IF NOT EXISTS vnr_registered_host ("
    " seq INTEGER PRIMARY KEY AUTOINCREMENT, host TEXT NOT NULL UNIQUE,"
    " local_host TEXT NOT NULL);";

// A prepared statement finalised on every path.
class Statement {
 public:
  // A statement that cannot be prepared leaves s_ null; callers test the object before binding or
  // stepping, and the reason stays in the connection's error message.
  Statement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &s_, nullptr) != SQLITE_OK) {
      sqlite3_finalize(s_);
      s_ = nullptr;
    }
  }
  ~Statement() { sqlite3_finalize(s_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  explicit operator bool() const { return s_ != nullptr; }
  // SQLITE_TRANSIENT makes SQLite take its own copy, so text may go away before the statement is
  // stepped. Indexes start at 1.
  bool bind(int index, const std::string& text) {
    return sqlite3_bind_text(s_, index, text.data(), static_cast<int>(text.size()),
                             SQLITE_TRANSIENT) == SQLITE_OK;
  }
  int step() { return sqlite3_step(s_); }
  // Needed between two rows of a loop: SQLite refuses new bindings on a statement that has been
  // stepped and not reset.
  void reset() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  // The text is fetched before its byte count, because the count then refers to the UTF-8 form
  // just produced. A NULL column reads as an empty string.
  std::string text(int column) {
    const unsigned char* p = sqlite3_column_text(s_, column);
    return p ? std::string(reinterpret_cast<const char*>(p),
                           static_cast<size_t>(sqlite3_column_bytes(s_, column)))
             : std::string();
  }
  int64_t integer(int column) { return sqlite3_column_int64(s_, column); }

 private:
  sqlite3_stmt* s_ = nullptr;
};

// The zero byte needs its own search: bad is a C string, so find_first_of stops at its terminator
// and can never look for one.
bool hasAny(const std::string& text, const char* bad) {
  return text.find_first_of(bad) != std::string::npos || text.find('\0') != std::string::npos;
}

}  // namespace

// A moved-from object holds null in both fields, so each borrowed connection is released once.
PooledConnection::~PooledConnection() {
  if (owner_ && db_) owner_->release(db_);
}

PooledConnection::PooledConnection(PooledConnection&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), db_(std::exchange(other.db_, nullptr)) {}

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    // The connection held so far goes back to its pool first; overwriting db_ without this would
    // take a slot out of the pool for good.
    if (owner_ && db_) owner_->release(db_);
    owner_ = std::exchange(other.owner_, nullptr);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

// IMMEDIATE takes the write lock at the start, so waiting for another writer happens here and not
// halfway through the changes. The Transaction borrows the handle and must end before the
// PooledConnection does; callers ensure this by declaring it after conn.
Transaction::Transaction(PooledConnection& conn) : db_(conn.get()) {
  begun_ = db_ && sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
}

Transaction::~Transaction() {
  if (begun_ && !done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

int Transaction::commit() {
  // Refuses when BEGIN failed or the commit is already done, so a caller that skipped ok() still
  // gets -1.
  if (!begun_ || done_) return -1;
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) {
    done_ = true;
    return 0;
  }
  return -1;  // the destructor rolls back
}

VnDatabase::VnDatabase(std::string path, std::string user, int pool_size)
    : path_(std::move(path)), user_(std::move(user)), pool_size_(pool_size) {}

// Closes the idle connections. Borrowed ones must be back by then, since their release would use
// this object.
VnDatabase::~VnDatabase() {
  std::lock_guard<std::mutex> lock(mu_);
  for (sqlite3* db : idle_) sqlite3_close_v2(db);
}

std::unique_ptr<VnDatabase> VnDatabase::open(const std::string& path, const std::string& user,
                                             const std::string& password, bool create,
                                             int pool_size, std::string* error) {
  // SQLite has no login: the password is only checked to be one line and
  // then forgotten.
  auto fail = [&](std::string text) -> std::unique_ptr<VnDatabase> {
    if (error) *error = std::move(text);
    return nullptr;
  };
  if (hasAny(password, "\n") || hasAny(user, "\n ")) return fail("invalid user name or password");
  if (pool_size < 1 || pool_size > 16) return fail("invalid connection pool size");
  if (path.empty() || hasAny(path, "\n")) return fail("invalid database location");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (!create) return fail("cannot open the database " + path + ": no such database");
    // openConnection does not ask SQLite to create files, so an empty one is made here, which
    // SQLite accepts as a new database. O_EXCL makes the call fail if the name has appeared since
    // the stat, and 0600 limits access to the owner.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail("cannot create the database " + path);
    ::close(fd);
  } else if (!S_ISREG(st.st_mode)) {
    return fail("the database " + path + " is not a regular file");
  }
  std::unique_ptr<VnDatabase> db(new VnDatabase(path, user, pool_size));
  std::string why;
  sqlite3* first = db->openConnection(&why);
  if (!first) return fail(why);
  // A database this process may only read (a user's command reading the
  // cluster's configuration) is not set up: its tables must be there.
  const bool read_only = sqlite3_db_readonly(first, "main") == 1;
  // The schema can run at every writable open: IF NOT EXISTS keeps the tables and OR IGNORE keeps
  // the count already reached. The SELECT fails when the table is missing, which is how an
  // unprepared read-only database is noticed.
  const char* setup = read_only ? "SELECT count FROM vnr_change WHERE id = 1" : kSchema;
  if (sqlite3_exec(first, setup, nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::string text = "cannot set up the database " + path + ": " + sqlite3_errmsg(first);
    sqlite3_close_v2(first);
    return fail(text);
  }
  {
    std::lock_guard<std::mutex> lock(db->mu_);
    // open_count_ covers idle and borrowed connections together, so the first one counts although
    // nobody uses it yet.
    db->open_count_ = 1;
    db->idle_.push_back(first);
  }
  return db;
}

sqlite3* VnDatabase::openConnection(std::string* error) {
  sqlite3* db = nullptr;
  // NOMUTEX leaves out SQLite's own locking per connection, so a connection must serve one thread
  // at a time; the pool lends each to a single holder. The handle is closed on failure too,
  // because SQLite may hand one out even then.
  int rc = sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    if (error) *error = "cannot open the database " + path_ + ": " + sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return nullptr;
  }
  // A statement that meets another process's or connection's lock retries for up to 10 seconds
  // before it fails as busy.
  sqlite3_busy_timeout(db, 10000);
  sqlite3_exec(db, "PRAGMA foreign_keys=ON", nullptr, nullptr, nullptr);
  // A file that is not a database shows here.
  if (sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) !=
      SQLITE_OK) {
    if (error) *error = "cannot open the database " + path_ + ": " + sqlite3_errmsg(db);
    sqlite3_close_v2(db);
    return nullptr;
  }
  return db;
}

PooledConnection VnDatabase::acquire(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mu_);
  auto deadline = std::chrono::steady_clock::now() + wait;
  // The deadline is fixed before the loop, so wakeups that find no free slot do not lengthen the
  // wait. After a timeout the condition is tested once more, and a connection returned at the last
  // moment is still used.
  while (idle_.empty() && open_count_ >= pool_size_) {
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
        open_count_ >= pool_size_) {
      // Assigned directly because mu_ is held here; setError would lock it a second time.
      last_error_ = "Could not get connection from the connection pool!";
      return {};
    }
  }
  if (!idle_.empty()) {
    sqlite3* db = idle_.back();
    idle_.pop_back();
    return PooledConnection(this, db);
  }
  // The slot is taken before the lock is let go. With pool_size_ 2 and one connection open, the
  // count becomes 2 at once, and another caller waits instead of opening a third.
  ++open_count_;
  lock.unlock();
  std::string why;
  sqlite3* db = openConnection(&why);  // disk work outside the pool's lock
  lock.lock();
  if (!db) {
    // Gives the reserved slot back and wakes one waiter, which may now try to open a connection
    // itself.
    --open_count_;
    last_error_ = why;
    cv_.notify_one();
    return {};
  }
  return PooledConnection(this, db);
}

// open_count_ stays as it is, since the connection remains open and merely becomes idle.
void VnDatabase::release(sqlite3* db) {
  std::lock_guard<std::mutex> lock(mu_);
  idle_.push_back(db);
  cv_.notify_one();
}

void VnDatabase::setError(std::string text) {
  std::lock_guard<std::mutex> lock(mu_);
  last_error_ = std::move(text);
}

std::string VnDatabase::lastError() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_error_;
}

// An empty value passes here, while validName and validHost refuse empty text and also the
// separators ':', '=', space and tab.
bool VnDatabase::validText(const std::string& text) { return !hasAny(text, "\n\r#"); }

bool VnDatabase::validName(const std::string& text) {
  return !text.empty() && !hasAny(text, "\n\r#:= \t");
}

bool VnDatabase::validHost(const std::string& text) {
  return !text.empty() && text.size() <= 255 && !hasAny(text, "\n\r#:= \t");
}

// Call it inside the transaction of the change it counts, so that a rollback takes the increment
// back as well.
int VnDatabase::bump(sqlite3* db) {
  Statement s(db, "UPDATE vnr_change SET count = count + 1 WHERE id = 1");
  return s && s.step() == SQLITE_DONE ? 0 : -1;
}

// Answers 0, -1 for an SQLite failure, or -2 for a refused row. With -2 the error text is already
// set, and callers must not replace it with SQLite's message. When two rows share type, name and
// keyword, the later value stays. Rows written before a failure are undone by the caller's
// transaction.
int VnDatabase::writeRows(sqlite3* db, const std::vector<KeywordRow>& rows) {
  Statement s(db,
              "INSERT INTO vnr_keyword (stanza_type, stanza_name, keyword, value)"
              " VALUES (?1, ?2, ?3, ?4) ON CONFLICT (stanza_type, stanza_name, keyword)"
              " DO UPDATE SET value = excluded.value");
  if (!s) return -1;
  for (const KeywordRow& row : rows) {
    // The stanza name alone may be empty; type and keyword must be valid names.
    if (!validName(row.stanza_type) || !(row.stanza_name.empty() || validName(row.stanza_name)) ||
        !validName(row.keyword) || !validText(row.value)) {
      setError("refused keyword " + row.keyword + ": a name or value holds a forbidden character");
      return -2;
    }
    if (!s.bind(1, row.stanza_type) || !s.bind(2, row.stanza_name) || !s.bind(3, row.keyword) ||
        !s.bind(4, row.value) || s.step() != SQLITE_DONE)
      return -1;
    s.reset();
  }
  return 0;
}

int VnDatabase::setKeyword(const KeywordRow& row) { return setKeywords({row}); }

int VnDatabase::setKeywords(const std::vector<KeywordRow>& rows) {
  PooledConnection conn = acquire();
  if (!conn) return -1;
  Transaction tx(conn);
  int rc = tx.ok() ? writeRows(conn.get(), rows) : -1;
  // The steps stop at the first failure, and the commit comes last, so the rows and the counter
  // become visible together. An empty list of rows still raises the counter.
  if (rc == 0 && bump(conn.get()) == 0 && tx.commit() == 0) return 0;
  // The message is read while the transaction is still open, because the ROLLBACK run on return
  // can replace it.
  if (rc != -2) setError(std::string("cannot store keywords: ") + sqlite3_errmsg(conn.get()));
  return -1;
}

// The delete and the inserts share one transaction: if a single new row is refused, the former
// configuration stays whole. An empty list clears the table.
int VnDatabase::replaceAll(const std::vector<KeywordRow>& rows) {
  PooledConnection conn = acquire();
  if (!conn) return -1;
  Transaction tx(conn);
  int rc = tx.ok() ? 0 : -1;
  if (rc == 0) {
    Statement del(conn.get(), "DELETE FROM vnr_keyword");
    rc = del && del.step() == SQLITE_DONE ? 0 : -1;
  }
  if (rc == 0) rc = writeRows(conn.get(), rows);
  if (rc == 0 && bump(conn.get()) == 0 && tx.commit() == 0) return 0;
  if (rc != -2) setError(std::string("cannot store the configuration: ") + sqlite3_errmsg(conn.get()));
  return -1;
}

int VnDatabase::removeKeyword(const std::string& stanza_type, const std::string& stanza_name,
                              const std::string& keyword) {
  PooledConnection conn = acquire();
  if (!conn) return -1;
  Transaction tx(conn);
  Statement s(conn.get(),
              "DELETE FROM vnr_keyword WHERE stanza_type = ?1 AND stanza_name = ?2 AND keyword = ?3");
  // tx.ok() is tested first, because without a transaction the DELETE would commit by itself.
  // Deleting a keyword that is not there also ends in SQLITE_DONE, so it answers 0 and raises the
  // counter.
  if (tx.ok() && s && s.bind(1, stanza_type) && s.bind(2, stanza_name) && s.bind(3, keyword) &&
      s.step() == SQLITE_DONE && bump(conn.get()) == 0 && tx.commit() == 0)
    return 0;
  setError(std::string("cannot remove a keyword: ") + sqlite3_errmsg(conn.get()));
  return -1;
}

int VnDatabase::removeStanza(const std::string& stanza_type, const std::string& stanza_name) {
  PooledConnection conn = acquire();
  if (!conn) return -1;
  Transaction tx(conn);
  Statement s(conn.get(), "DELETE FROM vnr_keyword WHERE stanza_type = ?1 AND stanza_name = ?2");
  if (tx.ok() && s && s.bind(1, stanza_type) && s.bind(2, stanza_name) &&
      s.step() == SQLITE_DONE && bump(conn.get()) == 0 && tx.commit() == 0)
    return 0;
  setError(std::string("cannot remove a stanza: ") + sqlite3_errmsg(conn.get()));
  return -1;
}

// Works in a fixed order, rows, then unset, then drop, all in one commit. A keyword given in rows
// whose stanza is also in drop is therefore written and then deleted, and one named in both rows
// and unset ends up absent.
int VnDatabase::editStanzas(const std::vector<KeywordRow>& rows, const std::vector<KeywordRow>& unset,
                            const std::vector<std::pair<std::string, std::string>>& drop) {
  PooledConnection conn = acquire();
  if (!conn) return -1;
  Transaction tx(conn);
  int rc = tx.ok() ? writeRows(conn.get(), rows) : -1;
  if (rc == 0) {
    Statement s(conn.get(),
                "DELETE FROM vnr_keyword WHERE stanza_type = ?1 AND stanza_name = ?2 AND keyword = ?3");
    for (const KeywordRow& row : unset) {
      if (!s || !s.bind(1, row.stanza_type) || !s.bind(2, row.stanza_name) || !s.bind(3, row.keyword) ||
          s.step() != SQLITE_DONE) {
        rc = -1;
        break;
      }
      s.reset();
    }
  }
  if (rc == 0) {
    Statement s(conn.get(), "DELETE FROM vnr_keyword WHERE stanza_type = ?1 AND stanza_name = ?2");
    for (const auto& [type, name] : drop) {
      if (!s || !s.bind(1, type) || !s.bind(2, name) || s.step() != SQLITE_DONE) {
        rc = -1;
        break;
      }
      s.reset();
    }
  }
  if (rc == 0 && bump(conn.get()) == 0 && tx.commit() == 0) return 0;
  if (rc != -2) setError(std::string("cannot change stanzas: ") + sqlite3_errmsg(conn.get()));
  return -1;
}

// Appends to out without clearing it, and a read that fails midway leaves the rows gathered so
// far. The single SELECT sees one committed state even while another connection writes.
int VnDatabase::keywords(std::vector<KeywordRow>& out) {
  PooledConnection conn = acquire();
  if (!conn) return -1;
  Statement s(conn.get(),
              "SELECT stanza_type, stanza_name, keyword, value FROM vnr_keyword"
              " ORDER BY stanza_type, stanza_name, keyword");
  if (!s) {
    setError(std::string("cannot read keywords: ") + sqlite3_errmsg(conn.get()));
    return -1;
  }
  int rc;
  while ((rc = s.step()) == SQLITE_ROW) out.push_back({s.text(0), s.text(1), s.text(2), s.text(3)});
  if (rc == SQLITE_DONE) return 0;
  setError(std::string("cannot read keywords: ") + sqlite3_errmsg(conn.get()));
  return -1;
}

int64_t VnDatabase::changeCount() {
  PooledConnection conn = acquire();
  if (!conn) return -1;
  Statement s(conn.get(), "SELECT count FROM vnr_change WHERE id = 1");
  // The counter starts at 0 and is only ever raised here, so -1 cannot be mistaken for a real
  // count.
  if (s && s.step() == SQLITE_ROW) return s.integer(0);
  setError(std::string("cannot read the change count: ") + sqlite3_errmsg(conn.get()));
  return -1;
}

// A single statement commits by itself, so no Transaction is used, and the change counter does not
// move for hosts. A host already registered keeps its seq, and with it its place in the list,
// while local_host is replaced.
int VnDatabase::registerHost(const std::string& host, const std::string& local_host) {
  if (!validHost(host) || !validHost(local_host)) {
    setError("refused host name: it holds a forbidden character");
    return -1;
  }
  PooledConnection conn = acquire();
  if (!conn) return -1;
  Statement s(conn.get(),
              "INSERT INTO vnr_registered_host (host, local_host) VALUES (?1, ?2)"
              " ON CONFLICT (host) DO UPDATE SET local_host = excluded.local_host");
  if (s && s.bind(1, host) && s.bind(2, local_host) && s.step() == SQLITE_DONE) return 0;
  setError(std::string("cannot register a host: ") + sqlite3_errmsg(conn.get()));
  return -1;
}

// Answers 0 for a host that is not registered too. AUTOINCREMENT never reuses a seq, so a host
// removed and registered again moves to the end of the list.
int VnDatabase::deregisterHost(const std::string& host) {
  PooledConnection conn = acquire();
  if (!conn) return -1;
  Statement s(conn.get(), "DELETE FROM vnr_registered_host WHERE host = ?1");
  if (s && s.bind(1, host) && s.step() == SQLITE_DONE) return 0;
  setError(std::string("cannot deregister a host: ") + sqlite3_errmsg(conn.get()));
  return -1;
}

// Hosts come in the order of their first registration, appended to what out already holds.
int VnDatabase::getRegisteredHostList(std::vector<std::string>& out) {
  PooledConnection conn = acquire();
  if (!conn) return -1;
  Statement s(conn.get(), "SELECT host FROM vnr_registered_host ORDER BY seq");
  if (!s) {
    setError(std::string("cannot read the registered hosts: ") + sqlite3_errmsg(conn.get()));
    return -1;
  }
  int rc;
  while ((rc = s.step()) == SQLITE_ROW) out.push_back(s.text(0));
  if (rc == SQLITE_DONE) return 0;
  setError(std::string("cannot read the registered hosts: ") + sqlite3_errmsg(conn.get()));
  return -1;
}

}  // namespace vndb
