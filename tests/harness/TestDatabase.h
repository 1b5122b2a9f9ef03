// TestDatabase: a fresh configuration database in a test's folder.
// Input:  the test's TempDir; the password and pool size to open it with.
// Action: creates "cfg.db" in the folder and opens it; the test fails (not
//         aborts) when it cannot, and gets null.  storeThreeFrequencyTag
//         stores an energy tag of a user as a measured run leaves it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <string>

#include "lib/store/EnergyTables.h"
#include "lib/store/VnDatabase.h"
#include "tests/harness/Harness.h"

namespace harness {

inline std::unique_ptr<vndb::VnDatabase> openTestDatabase(const TempDir& dir, const std::string& password = "pw",
                                                          int pool = 2) {
  std::string error;
  auto db = vndb::VnDatabase::open(dir.file("cfg.db"), "admin", password, true, pool, &error);
  EXPECT_TRUE(db) << error;
  return db;
}

// Stores tag `tag` of `user` (uid `uid`) in cluster `cluster` for the
// frequencies 3, 2 and 1 GHz (in kHz): savings 0, 0.12 and 0.20,
// degradations 0, 0.5 and 1, energies 100, 90 and 80, times 60, 90 and
// 120 s, from job h.1.0 last used at 100.
inline void storeThreeFrequencyTag(vndb::VnDatabase& db, int cluster, const std::string& tag, int uid,
                                   const std::string& user) {
  int k = 0;
  for (auto [f, saving] : {std::pair<int, double>{3000000, 0}, {2000000, 0.12}, {1000000, 0.20}}) {
    vndb::EnergyTagRow r;
    r.tag_name = tag;
    r.user_id = uid;
    r.job_id = "h.1.0";
    r.user_name = user;
    r.last_used = 100;
    r.frequency = f;
    r.estimated_energy = 100 - 10 * k;
    r.energy_saving_pct = saving;
    r.estimated_time = 60 + 30 * k;
    r.perf_degrad_pct = 0.5 * k++;
    ASSERT_EQ(vndb::addEnergyTag(db, cluster, r), 0);
  }
}

}  // namespace harness
