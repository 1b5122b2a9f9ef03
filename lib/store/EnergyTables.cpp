// EnergyTables: see EnergyTables.h.
#include "lib/store/EnergyTables.h"

#include <sqlite3.h>

#include <algorithm>

namespace vndb {

namespace {

// Keeps clusters, energy tags and coefficients in SQLite tables. An operation takes a pooled
// connection through connect, which first creates missing tables, then prepares a statement, binds
// its values and steps it. The selection functions share one pair of helpers: condition writes the
// SQL text and bindSelection fills its placeholders, so the two must change together. Writing a
// whole tag, updating its last use and removing tags run inside a Transaction, and leaving early
// without a commit undoes their changes.
const char* const kEnergySchema =
    "CREATE TABLE IF NOT EXISTS TVN_Cluster ("
    " clusterID INTEGER PRIMARY KEY AUTOINCREMENT, cluster_name TEXT NOT NULL UNIQUE);"
    "CREATE TABLE IF NOT EXISTS TVNR_EnergyPolicyTag ("
    " clusterID INTEGER NOT NULL, energy_tag_name TEXT NOT NULL, userid INTEGER NOT NULL,"
    " job_step_id TEXT NOT NULL, user_name TEXT NOT NULL, frequency INTEGER NOT NULL,"
    " last_used_time INTEGER NOT NULL, estimated_energy REAL NOT NULL,"
    " energy_saving_pct REAL NOT NULL, estimated_time INTEGER NOT NULL,"
    " perf_degrad_pct REAL NOT NULL);"
    "CREATE TABLE IF NOT EXISTS TVNR_EnergyCoEfficients ("
    " clusterID INTEGER NOT NULL, frequency INTEGER NOT NULL, fa REAL NOT NULL, fb REAL NOT NULL,"
    " fc REAL NOT NULL, fd REAL NOT NULL, fe REAL NOT NULL, ff REAL NOT NULL);";

// A connection with the energy tables in place, or an empty one.
PooledConnection connect(VnDatabase& db) {
  // An empty result stands for both a failed acquire and a failed schema step, so callers need
  // only one test. IF NOT EXISTS makes repeating the schema on a later connection harmless to
  // existing rows.
  PooledConnection c = db.acquire();
  if (c && sqlite3_exec(c.get(), kEnergySchema, nullptr, nullptr, nullptr) != SQLITE_OK) return {};
  return c;
}

// Owns one prepared statement for the length of a scope. A null s means that preparing failed, and
// callers test it before binding; finalizing null does nothing, so the destructor needs no test.
struct Stmt {
  sqlite3_stmt* s = nullptr;
  Stmt(sqlite3* db, const std::string& sql) {
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
      sqlite3_finalize(s);
      s = nullptr;
    }
  }
  ~Stmt() { sqlite3_finalize(s); }
  // A copy would finalize the same statement twice.
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
};

bool bindText(sqlite3_stmt* s, int i, const std::string& t) {
  // The explicit length keeps embedded zero bytes, and SQLITE_TRANSIENT makes SQLite take its own
  // copy, so t need not outlive the call.
  return sqlite3_bind_text(s, i, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT) == SQLITE_OK;
}

std::string columnText(sqlite3_stmt* s, int i) {
  // The text is fetched before its byte count, so the count belongs to the UTF-8 form. A NULL
  // column becomes an empty string.
  const unsigned char* p = sqlite3_column_text(s, i);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(s, i)))
           : std::string();
}

// The condition of a selection and the binding of its values.
std::string condition(const EnergyTagSelection& sel) {
  std::string w = " WHERE clusterID = ?";
  if (sel.by_user) w += " AND userid = ?";
  if (!sel.tag_name.empty()) w += " AND energy_tag_name = ?";
  // The prefix is used twice, for its length and for the comparison. With "h.1." the first four
  // characters are compared, so "h.1.0" matches and "h.12.0" does not.
  if (!sel.job_prefix.empty()) w += " AND substr(job_step_id, 1, length(?)) = ?";
  if (!sel.step_id.empty()) w += " AND job_step_id = ?";
  if (sel.used_before > 0) w += " AND last_used_time < ?";
  return w;
}

bool bindSelection(sqlite3_stmt* s, const EnergyTagSelection& sel) {
  // Placeholders are numbered from 1 in the order condition wrote them, under the same tests. With
  // by_user and a job prefix set, the cluster is 1, the user 2, and the prefix takes both 3 and 4.
  // After a failed bind, ok stays false and later binds are skipped.
  int i = 1;
  bool ok = sqlite3_bind_int64(s, i++, sel.cluster_id) == SQLITE_OK;
  if (sel.by_user) ok = ok && sqlite3_bind_int64(s, i++, sel.user_id) == SQLITE_OK;
  if (!sel.tag_name.empty()) ok = ok && bindText(s, i++, sel.tag_name);
  if (!sel.job_prefix.empty()) {
    ok = ok && bindText(s, i++, sel.job_prefix);
    ok = ok && bindText(s, i++, sel.job_prefix);
  }
  if (!sel.step_id.empty()) ok = ok && bindText(s, i++, sel.step_id);
  if (sel.used_before > 0) ok = ok && sqlite3_bind_int64(s, i++, sel.used_before) == SQLITE_OK;
  return ok;
}

// The order of a tag's rows: ascending by one of the two fractions, else
// highest frequency first.
std::string orderClause(EnergyTagOrder order) {
  // rowid breaks ties, so rows with equal values come out in a fixed order.
  switch (order) {
    case EnergyTagOrder::BySaving:
      return " ORDER BY energy_saving_pct, rowid";
    case EnergyTagOrder::ByDegradation:
      return " ORDER BY perf_degrad_pct, rowid";
    case EnergyTagOrder::ByFrequency:
      break;
  }
  return " ORDER BY frequency DESC, rowid";
}

}  // namespace

int clusterId(VnDatabase& db, const std::string& name) {
  PooledConnection c = connect(db);
  if (!c) return -1;
  // The cluster of that name; in a database of one cluster, that one.
  Stmt q(c.get(),
         "SELECT clusterID FROM TVN_Cluster WHERE cluster_name = ?"
         " UNION ALL SELECT clusterID FROM TVN_Cluster WHERE (SELECT count(*) FROM TVN_Cluster) = 1");
  if (!q.s || !bindText(q.s, 1, name)) return -1;
  if (sqlite3_step(q.s) != SQLITE_ROW) return -1;
  const int64_t id = sqlite3_column_int64(q.s, 0);
  // An id outside 1 to 0x7fffffff is refused rather than cut down to an int, which also keeps -1
  // free to mean failure.
  return id >= 1 && id <= 0x7fffffff ? static_cast<int>(id) : -1;
}

int addCluster(VnDatabase& db, const std::string& name) {
  PooledConnection c = connect(db);
  if (!c) return -1;
  Stmt q(c.get(), "INSERT INTO TVN_Cluster (cluster_name) VALUES (?)");
  // The UNIQUE constraint on cluster_name makes a second insert of the same name fail here, giving
  // -1.
  if (!q.s || !bindText(q.s, 1, name) || sqlite3_step(q.s) != SQLITE_DONE) return -1;
  return static_cast<int>(sqlite3_last_insert_rowid(c.get()));
}

int readCoefficients(VnDatabase& db, int cluster_id, std::vector<std::array<double, 7>>& out) {
  PooledConnection c = connect(db);
  if (!c) return -1;
  Stmt q(c.get(),
         "SELECT frequency, fa, fb, fc, fd, fe, ff FROM TVNR_EnergyCoEfficients WHERE clusterID = ?"
         " ORDER BY rowid");
  if (!q.s || sqlite3_bind_int64(q.s, 1, cluster_id) != SQLITE_OK) return -1;
  int n = 0;
  // Rows are appended behind whatever out already holds. If a later step fails, the answer is -1
  // but the rows read so far remain in out.
  for (;;) {
    const int rc = sqlite3_step(q.s);
    if (rc == SQLITE_DONE) return n;
    if (rc != SQLITE_ROW) return -1;
    std::array<double, 7> r{};
    r[0] = static_cast<double>(sqlite3_column_int64(q.s, 0));
    for (int k = 1; k < 7; ++k) r[k] = sqlite3_column_double(q.s, k);
    out.push_back(r);
    ++n;
  }
}

int addCoefficients(VnDatabase& db, int cluster_id, const std::array<double, 7>& r) {
  PooledConnection c = connect(db);
  if (!c) return -1;
  Stmt q(c.get(),
         "INSERT INTO TVNR_EnergyCoEfficients (clusterID, frequency, fa, fb, fc, fd, fe, ff)"
         " VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
  if (!q.s) return -1;
  // The frequency travels as a double in r[0] and is stored as an integer, losing any fraction:
  // 2400.7 becomes 2400.
  bool ok = sqlite3_bind_int64(q.s, 1, cluster_id) == SQLITE_OK &&
            sqlite3_bind_int64(q.s, 2, static_cast<int64_t>(r[0])) == SQLITE_OK;
  // Placeholders 1 and 2 are taken by the cluster and the frequency, so r[1] goes to 3 and r[6] to
  // 8.
  for (int k = 1; k < 7; ++k) ok = ok && sqlite3_bind_double(q.s, k + 2, r[k]) == SQLITE_OK;
  return ok && sqlite3_step(q.s) == SQLITE_DONE ? 0 : -1;
}

namespace {

// One tag row into the policy tag table: SQLITE_DONE, or the SQL status.
int insertTagRow(sqlite3* c, int cluster_id, const EnergyTagRow& row) {
  Stmt q(c,
         "INSERT INTO TVNR_EnergyPolicyTag (clusterID, energy_tag_name, userid, job_step_id, user_name,"
         " frequency, last_used_time, estimated_energy, energy_saving_pct, estimated_time, perf_degrad_pct)"
         " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  if (!q.s) return sqlite3_errcode(c);
  const bool ok = sqlite3_bind_int64(q.s, 1, cluster_id) == SQLITE_OK && bindText(q.s, 2, row.tag_name) &&
                  sqlite3_bind_int64(q.s, 3, row.user_id) == SQLITE_OK && bindText(q.s, 4, row.job_id) &&
                  bindText(q.s, 5, row.user_name) && sqlite3_bind_int64(q.s, 6, row.frequency) == SQLITE_OK &&
                  sqlite3_bind_int64(q.s, 7, row.last_used) == SQLITE_OK &&
                  sqlite3_bind_double(q.s, 8, row.estimated_energy) == SQLITE_OK &&
                  sqlite3_bind_double(q.s, 9, row.energy_saving_pct) == SQLITE_OK &&
                  sqlite3_bind_int64(q.s, 10, row.estimated_time) == SQLITE_OK &&
                  sqlite3_bind_double(q.s, 11, row.perf_degrad_pct) == SQLITE_OK;
  // A failed bind is reported as SQLITE_MISUSE whatever its own status was; callers rely only on
  // it differing from SQLITE_DONE.
  if (!ok) return SQLITE_MISUSE;
  return sqlite3_step(q.s);
}

}  // namespace

int addEnergyTag(VnDatabase& db, int cluster_id, const EnergyTagRow& row) {
  PooledConnection c = connect(db);
  if (!c) return -1;
  return insertTagRow(c.get(), cluster_id, row) == SQLITE_DONE ? 0 : -1;
}

int writeEnergyTag(VnDatabase& db, int cluster_id, const std::vector<EnergyTagRow>& rows, EnergyTagWriteFailure* failure) {
  // A tag without rows is refused before a connection is taken.
  if (rows.empty()) return -1;
  PooledConnection c = connect(db);
  if (!c) return -1;
  // Declared after c, so it is destroyed first and can still roll back on the connection it was
  // begun on.
  Transaction tx(c);
  if (!tx.ok()) return -1;
  for (size_t i = 0; i < rows.size(); ++i) {
    const int rc = insertTagRow(c.get(), cluster_id, rows[i]);
    if (rc != SQLITE_DONE) {
      if (failure) {
        // The index counts from 0 within rows. failure is filled only when a row's insert fails,
        // not when the connection, the begin or the commit does.
        failure->index = static_cast<int>(i);
        failure->sql_status = rc;
      }
      return -1;  // the transaction rolls back: no row of the tag stays
    }
  }
  if (tx.commit() != 0) return -1;
  return static_cast<int>(rows.size());
}

int updateEnergyTagLastUsed(VnDatabase& db, int cluster_id, const std::string& tag_name, int user_id, int64_t time) {
  PooledConnection c = connect(db);
  if (!c) return -1;
  Transaction tx(c);
  if (!tx.ok()) return -1;
  Stmt q(c.get(),
         "UPDATE TVNR_EnergyPolicyTag SET last_used_time = ?"
         " WHERE clusterID = ? AND energy_tag_name = ? AND userid = ?");
  if (!q.s || sqlite3_bind_int64(q.s, 1, time) != SQLITE_OK || sqlite3_bind_int64(q.s, 2, cluster_id) != SQLITE_OK ||
      !bindText(q.s, 3, tag_name) || sqlite3_bind_int64(q.s, 4, user_id) != SQLITE_OK ||
      sqlite3_step(q.s) != SQLITE_DONE)
    return -1;
  // A tag that matches no row still answers 0, because an UPDATE that changes nothing also ends in
  // SQLITE_DONE.
  return tx.commit() == 0 ? 0 : -1;
}

EnergyTagQuery::EnergyTagQuery(VnDatabase& db, const EnergyTagSelection& sel) : conn_(connect(db)) {
  if (!conn_) return;
  const std::string sql =
      "SELECT energy_tag_name, userid, job_step_id, user_name, last_used_time, frequency, estimated_energy,"
      " energy_saving_pct, estimated_time, perf_degrad_pct FROM TVNR_EnergyPolicyTag" +
      condition(sel) + orderClause(sel.order);
  // Binding is tried only after a successful prepare. Either failure leaves stmt_ null, which
  // makes status() and fetch() answer -1.
  if (sqlite3_prepare_v2(conn_.get(), sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK || !bindSelection(stmt_, sel)) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
  }
}

// The statement is finalized here, before the member conn_ gives up the connection it was prepared
// on.
EnergyTagQuery::~EnergyTagQuery() { sqlite3_finalize(stmt_); }

int EnergyTagQuery::fetch(EnergyTagRow& row) {
  if (!stmt_) return -1;
  const int rc = sqlite3_step(stmt_);
  // The end marker 100 has the same value as SQLITE_ROW, so fetch's answer must not be compared
  // with SQLite's codes: a row that was read answers 0. At the end or on an error, row is left
  // untouched.
  if (rc == SQLITE_DONE) return 100;
  if (rc != SQLITE_ROW) return rc;
  row.tag_name = columnText(stmt_, 0);
  const int64_t uid = sqlite3_column_int64(stmt_, 1);
  // A stored id that does not fit a non-negative int, such as 3000000000, is reported as -1
  // instead of wrapping to some other user's id.
  row.user_id = uid >= 0 && uid <= 0x7fffffff ? static_cast<int>(uid) : -1;
  row.job_id = columnText(stmt_, 2);
  row.user_name = columnText(stmt_, 3);
  row.last_used = sqlite3_column_int64(stmt_, 4);
  row.frequency = sqlite3_column_int(stmt_, 5);
  row.estimated_energy = sqlite3_column_double(stmt_, 6);
  row.energy_saving_pct = sqlite3_column_double(stmt_, 7);
  row.estimated_time = sqlite3_column_int(stmt_, 8);
  row.perf_degrad_pct = sqlite3_column_double(stmt_, 9);
  return 0;
}

int removeEnergyTags(VnDatabase& db, const EnergyTagSelection& sel, std::vector<std::string>& names) {
  PooledConnection c = connect(db);
  if (!c) return -1;
  Transaction tx(c);
  if (!tx.ok()) return -1;
  {
    // The names are collected inside the transaction and before the deletion, since the rows that
    // carry them are about to go. The inner scope finalizes this query before the DELETE is
    // prepared.
    Stmt q(c.get(), "SELECT energy_tag_name FROM TVNR_EnergyPolicyTag" + condition(sel) + " ORDER BY rowid");
    if (!q.s || !bindSelection(q.s, sel)) return -1;
    for (;;) {
      const int rc = sqlite3_step(q.s);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return -1;
      std::string name = columnText(q.s, 0);
      // A tag with three frequencies has three rows but adds one name. Names the caller already
      // had in the vector also count as met.
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
  }
  Stmt d(c.get(), "DELETE FROM TVNR_EnergyPolicyTag" + condition(sel));
  if (!d.s || !bindSelection(d.s, sel) || sqlite3_step(d.s) != SQLITE_DONE) return -1;
  // Read straight after the DELETE, because a later change on this connection would replace the
  // count. It counts rows, not tags, and is 0 when nothing matched.
  const int rows = sqlite3_changes(c.get());
  if (tx.commit() != 0) return -1;
  return rows;
}

}  // namespace vndb
