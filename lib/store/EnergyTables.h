// EnergyTables: the energy data of the configuration database: the
// clusters' ids (TVN_Cluster), the energy policy tags (TVNR_EnergyPolicyTag,
// one row per tag and frequency) and the energy coefficients
// (TVNR_EnergyCoEfficients, one row per frequency).
// Input:  an open configuration database; selections made of request
//         values (user ids, tag names, job and step ids, a deadline).
// Action: reads a cluster's id and coefficients, walks the tag rows of a
//         selection (highest frequency first), counts and deletes them in
//         one transaction, writes every row of a new tag in one transaction
//         (stored whole or not at all), records a tag's last use, and adds
//         rows (the administrator's coefficients, tests' tags).
// Caveat: every value reaches SQL as a bound parameter; a job id selects by
//         an exact prefix (no pattern characters), so "%" and "_" in it
//         match only themselves.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/store/VnDatabase.h"

struct sqlite3_stmt;

namespace vndb {

struct EnergyTagRow {
  std::string tag_name;
  int user_id = -1;
  std::string job_id;
  std::string user_name;
  int64_t last_used = 0;
  int frequency = 0;
  double estimated_energy = 0;
  double energy_saving_pct = 0;
  int estimated_time = 0;
  double perf_degrad_pct = 0;
};

enum class EnergyTagOrder { ByFrequency, BySaving, ByDegradation };

// Which tag rows of a cluster: each member that is set narrows it.
struct EnergyTagSelection {
  int cluster_id = -1;
  bool by_user = false;
  int user_id = -1;
  std::string tag_name;    // empty: any
  std::string job_prefix;  // rows whose job_step_id begins with it; empty: any
  std::string step_id;     // rows whose job_step_id equals it; empty: any
  int64_t used_before = 0; // rows last used before it; 0 or less: any
  EnergyTagOrder order = EnergyTagOrder::ByFrequency;
};

// Where a tag's write failed: the row and the SQL status.
struct EnergyTagWriteFailure {
  int index = -1;
  int sql_status = 0;
};

// The id of the cluster `name` in TVN_Cluster (in a database of one
// cluster, that cluster's), or -1.
int clusterId(VnDatabase& db, const std::string& name);
// Adds the cluster `name` (its id is the answer), or -1.
int addCluster(VnDatabase& db, const std::string& name);

// Appends one record per coefficient row of the cluster: the frequency,
// then fa, fb, fc, fd, fe, ff.  The number of rows read, or -1.
int readCoefficients(VnDatabase& db, int cluster_id, std::vector<std::array<double, 7>>& out);
int addCoefficients(VnDatabase& db, int cluster_id, const std::array<double, 7>& record);

int addEnergyTag(VnDatabase& db, int cluster_id, const EnergyTagRow& row);
// Every row of one tag in one transaction: the number of rows, or -1 with
// nothing stored (and, when asked, the failing row in `failure`).
int writeEnergyTag(VnDatabase& db, int cluster_id, const std::vector<EnergyTagRow>& rows,
                   EnergyTagWriteFailure* failure = nullptr);
// Sets the last used time of every row of a user's tag: 0, or -1.
int updateEnergyTagLastUsed(VnDatabase& db, int cluster_id, const std::string& tag_name, int user_id, int64_t time);

// The rows of a selection, highest frequency first.  fetch(): 0 a row was
// read, 100 no more rows, any other value an error.
class EnergyTagQuery {
 public:
  EnergyTagQuery(VnDatabase& db, const EnergyTagSelection& sel);
  ~EnergyTagQuery();
  EnergyTagQuery(const EnergyTagQuery&) = delete;
  EnergyTagQuery& operator=(const EnergyTagQuery&) = delete;
  // 0 when the query runs, -1 when it could not be made.
  int status() const { return stmt_ ? 0 : -1; }
  int fetch(EnergyTagRow& row);

 private:
  PooledConnection conn_;
  sqlite3_stmt* stmt_ = nullptr;
};

// In one transaction: the distinct tag names of the selection (in the
// order met) into `names`, then the deletion of its rows.  The number of
// rows deleted, or -1 (nothing deleted).
int removeEnergyTags(VnDatabase& db, const EnergyTagSelection& sel, std::vector<std::string>& names);

}  // namespace vndb
