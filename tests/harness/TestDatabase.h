// TestDatabase: a fresh configuration database in a test's folder.
// Input:  the test's TempDir; the password and pool size to open it with.
// Action: creates "cfg.db" in the folder and opens it; the test fails (not
//         aborts) when it cannot, and gets null.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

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

}  // namespace harness
