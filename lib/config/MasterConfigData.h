// MasterConfigData: the master configuration file (/etc/Varn.cfg).
// Input:  the file named by VARN_CONFIG_FILE (honoured only when the program
//         is not set-user-id or set-group-id, or its real user is root),
//         else /etc/Varn.cfg. Keywords: VarnUserid, VarnGroupid (the
//         administrator user and group), VarnConfig (path of the cluster
//         configuration file), VarnDB (the database's data source stanza;
//         "none" or absent: no database), VarnConfigHosts (the
//         configuration hosts whose masters serve the configuration read
//         from their database, separated by blanks or commas, each
//         "host" or "host:port" with its master configuration port),
//         VarnConfigShmKey.
// Action: read() fills the fields and the source flags; an absent or
//         unreadable file, or one that names no configuration file, database
//         or configuration host, is an error (VnError naming file, line and keyword).
// Caveat: a relative VarnConfig path is taken relative to the master file's
//         folder.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "lib/log/VnError.h"

class MasterConfigData {
 public:
  enum Config_flags_t {
    SOURCE_IS_DB = 1,
    SOURCE_IS_FILES = 2,
    SOURCE_IS_SERVER = 4,
    SHM_KEY_IS_CONFIGURED = 8,
  };

  static constexpr const char* kDefaultPath = "/etc/Varn.cfg";
  static constexpr const char* kEnvVariable = "VARN_CONFIG_FILE";

  int _flags = 0;
  std::string odbc_stanza;
  std::vector<std::string> server_hosts;
  std::string shmkey_pathname;
  std::string master_config_file;
  key_t configured_shmkey = 0;

  std::string varn_userid = "varn";
  std::string varn_groupid = "varn";
  std::string varn_config;  // the cluster configuration file (absolute)

  // The path of the master configuration file this process should read.
  static std::string masterConfigPath();
  // Whether this process may take its master configuration file from the
  // environment (not set-id, or run by root).
  static bool environmentTrusted();

  // Reads `path` (masterConfigPath() when empty); throws VnError.
  void read(const std::string& path = "");
};

// Path of the master configuration file when it exists, else null; the
// answer stays valid until the next call.
const char* get_varn_cfg();
// The value of `keyword` (any case) in the master configuration file `file`;
// empty when absent or the file cannot be read.
std::string get_config_value(const std::string& file, const std::string& keyword);
