// ConfigDatabase: the configuration database of a daemon (see ConfigDatabase.h).
#include "lib/process/ConfigDatabase.h"

#include "lib/config/VnConfig.h"
#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/process/VnNetProcess.h"

namespace configdb {

const MasterConfigData* configured() {
  VnConfig* cfg = VnNetProcess::theConfig;
  const MasterConfigData* master = cfg ? cfg->master_config_data.get() : nullptr;
  if (!master || !(master->_flags & MasterConfigData::SOURCE_IS_DB)) return nullptr;
  return master;
}

std::unique_ptr<vndb::VnDatabase> open(const char* fn, int connections, std::string* error) {
  const MasterConfigData* master = configured();
  if (!master) return nullptr;
  // The location carries no user of its own: the daemon's user opens it.
  // Only the type, the location and the user are ever logged.
  dprintfx(D_FULLDEBUG, "%s: create a db(%s) connection with db=%s, user=%s, schema=%s\n", fn, "sqlite",
           escapeForLog(master->odbc_stanza).c_str(), "", "");
  std::string why;
  auto db = vndb::VnDatabase::open(master->odbc_stanza, "", "", false, connections, &why);
  if (!db) {
    dprintfx(D_FULLDEBUG, "%s: %s\n", fn, escapeForLog(why).c_str());
    if (error) *error = why;
    return nullptr;
  }
  dprintfx(D_FULLDEBUG, "%s: A new db connection has been established.\n", fn);
  return db;
}

}  // namespace configdb
