// ConfigDatabase: a daemon's way to the cluster's configuration database,
// where the energy coefficients and the energy policy tags live.
// Input:  the master configuration data of the daemon's configuration
//         (VarnDB names the database).
// Action: configured() answers the master data when the configuration comes
//         from a database; open() opens that database with a pool of the
//         given size, logging the location (never a password) and the new
//         connection under `fn`.
// Caveat: the database is opened as the daemon's own user: no effective
//         user id is switched, so other threads are never affected.
#pragma once

#include <memory>

#include "lib/config/MasterConfigData.h"
#include "lib/store/VnDatabase.h"

namespace configdb {

// The master configuration data when it names a database, else null.
const MasterConfigData* configured();

// The configured database with at most `connections` connections; null
// (logged under `fn`) when none is configured or it cannot be opened.
std::unique_ptr<vndb::VnDatabase> open(const char* fn, int connections, std::string* error = nullptr);

}  // namespace configdb
