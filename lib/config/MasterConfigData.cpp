// MasterConfigData: locating and reading the master configuration file.
#include "lib/config/MasterConfigData.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "lib/config/ConfigFile.h"

// Finds the master configuration file and reads its keywords into the fields and source bits of
// MasterConfigData. read() with an empty path goes through masterConfigPath(), which asks
// environmentTrusted() before it looks at the environment. Bad values are thrown as VnError with
// the file and keyword. The two free functions at the end report failure by null or an empty text
// instead.
bool MasterConfigData::environmentTrusted() {
  // A program started by user 1000 with effective user 0 has differing ids and gets false; started
  // by root it gets true.
  bool setid = getuid() != geteuid() || getgid() != getegid();
  return !setid || getuid() == 0;
}

std::string MasterConfigData::masterConfigPath() {
  if (environmentTrusted()) {
    const char* env = std::getenv(kEnvVariable);
    // A variable set to an empty text counts as not set.
    if (env && *env) return env;
  }
  return kDefaultPath;
}

void MasterConfigData::read(const std::string& path_in) {
  std::string path = path_in.empty() ? masterConfigPath() : path_in;
  ConfigFile f;
  f.parse(path);
  if (!f.stanzas().empty())
    throw VnError(path, f.stanzas().front().line, f.stanzas().front().name,
                  "the master configuration file holds no stanzas");
  master_config_file = path;
  _flags = 0;
  // An absent keyword keeps the field's present value, at first "varn"; one present but empty is
  // refused below.
  if (f.has("VarnUserid")) varn_userid = f.value("VarnUserid");
  if (f.has("VarnGroupid")) varn_groupid = f.value("VarnGroupid");
  if (varn_userid.empty()) throw VnError(path, f.find("VarnUserid")->line, "VarnUserid", "value is empty");
  if (varn_groupid.empty())
    throw VnError(path, f.find("VarnGroupid")->line, "VarnGroupid", "value is empty");
  std::string db = f.value("VarnDB");
  if (!db.empty() && ConfigFile::lower(db) != "none") {
    odbc_stanza = db;
    _flags |= SOURCE_IS_DB;
  }
  varn_config = f.value("VarnConfig");
  if (!varn_config.empty()) {
    if (varn_config[0] != '/') {
      // With /etc/Varn.cfg, "cluster.cfg" becomes /etc/cluster.cfg. A path without a slash gives
      // an empty folder, and the name stays as it is.
      std::string dir = path.substr(0, path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
      varn_config = dir + varn_config;
    }
    _flags |= SOURCE_IS_FILES;
  }
  // The configuration hosts: names separated by blanks or commas.
  std::string hosts = f.value("VarnConfigHosts");
  server_hosts.clear();
  // Each round skips a run of separators and takes one name, so "a, b" gives two hosts.
  for (size_t p = 0; p < hosts.size();) {
    size_t b = hosts.find_first_not_of(" \t,", p);
    if (b == std::string::npos) break;
    size_t e = hosts.find_first_of(" \t,", b);
    if (e == std::string::npos) e = hosts.size();
    std::string h = hosts.substr(b, e - b);
    // A host may carry its master configuration port: "host:port".
    size_t colon = h.find(':');
    bool bad_port = false;
    if (colon != std::string::npos) {
      std::string port = h.substr(colon + 1);
      char* end = nullptr;
      long n = std::strtol(port.c_str(), &end, 10);
      // strtol accepts a leading sign, so signs are refused apart. Thus h:9600 passes, while h:,
      // h:0, h:+80 and h:70000 fail.
      bad_port = port.empty() || *end != '\0' || n < 1 || n > 65535 || port[0] == '-' || port[0] == '+';
    }
    if (h[0] == '-' || colon == 0 || bad_port || h.find_first_of("=#") != std::string::npos ||
        h.find(':', colon == std::string::npos ? h.size() : colon + 1) != std::string::npos)
      throw VnError(path, f.find("VarnConfigHosts")->line, "VarnConfigHosts", "\"" + h + "\" is not a host name");
    server_hosts.push_back(h);
    p = e;
  }
  if (!server_hosts.empty()) _flags |= SOURCE_IS_SERVER;
  if (f.has("VarnConfigShmKey")) {
    const ConfigEntry* e = f.find("VarnConfigShmKey");
    std::string v = f.value("VarnConfigShmKey");
    char* end = nullptr;
    // Base 0 takes the prefix into account: 0x10 is 16 and 010 is 8.
    long k = std::strtol(v.c_str(), &end, 0);
    if (v.empty() || *end != '\0')
      throw VnError(path, e->line, "VarnConfigShmKey", "\"" + v + "\" is not a number");
    configured_shmkey = static_cast<key_t>(k);
    _flags |= SHM_KEY_IS_CONFIGURED;
  }
  // The shared memory key alone is not a source.
  if (!(_flags & (SOURCE_IS_DB | SOURCE_IS_FILES | SOURCE_IS_SERVER)))
    throw VnError(path, 0, "VarnConfig", "the master configuration file names no configuration file");
}

const char* get_varn_cfg() {
  // One buffer per thread: a call in another thread leaves this thread's pointer valid.
  static thread_local std::string path;
  path = MasterConfigData::masterConfigPath();
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return nullptr;
  return path.c_str();
}

std::string get_config_value(const std::string& file, const std::string& keyword) {
  try {
    ConfigFile f;
    f.parse(file);
    return f.value(keyword);
  } catch (const VnError&) {
    return "";
  }
}
