// ScheddSettings: reads the job-queue daemon's configuration values.
#include "schedd/ScheddSettings.h"

#include <cstdlib>
#include <sstream>

#include "platform/vnrapi/config/ConfigFile.h"
#include "platform/vnrapi/config/MasterConfigData.h"
#include "platform/vnrapi/config/VnError.h"

namespace {
// Fills the daemon's settings in two stages: the master configuration names the cluster file, and
// that file supplies the values. Numbers pass through a strict parser and lists through a
// splitter, while plain strings are copied as they are. A malformed number throws and ends the
// load at that field.
int toInt(const ConfigFile& cf, const std::string& key, int fallback) {
  std::string v = cf.value(key);
  if (v.empty()) return fallback;
  char* end = nullptr;
  long n = std::strtol(v.c_str(), &end, 10);
  // The whole value must be a number: "12k" stops at the k and throws, as does "12 " with a
  // trailing blank.
  if (*end != '\0' || n < -2147483647L || n > 2147483647L) {
    const ConfigEntry* e = cf.find(key);
    throw VnError(cf.path(), e ? e->line : 0, key, "value \"" + v + "\" is not a number");
  }
  return int(n);
}
std::vector<std::string> words(const std::string& v) {
  std::vector<std::string> out;
  std::string t = v;
  // Commas become blanks, so "a, b,,c" gives a, b and c with no empty entries.
  for (char& c : t)
    if (c == ',') c = ' ';
  std::istringstream in(t);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}
}  // namespace

void ScheddSettings::load() {
  MasterConfigData master;
  master.read();
  config_file = master.varn_config;
  ConfigFile cf;
  cf.parse(config_file);
  spool_dir = cf.value("SPOOL");
  log_dir = cf.value("LOG");
  schedd_log = cf.value("SCHEDD_LOG", "$(LOG)/SchedLog");
  schedd_debug = cf.value("SCHEDD_DEBUG");
  schedd_max_log_size = toInt(cf, "MAX_SCHEDD_LOG", 0);
  schedd_stream_port = toInt(cf, "SCHEDD_STREAM_PORT", 9605);
  schedd_status_port = toInt(cf, "SCHEDD_STATUS_PORT", 9606);
  schedd_interval = toInt(cf, "SCHEDD_INTERVAL", 0);
  ckpt_cleanup_interval = toInt(cf, "CKPT_CLEANUP_INTERVAL", 0);
  admin_list = words(cf.value("VARN_ADMIN"));
  cm_list = words(cf.value("CENTRAL_MANAGER_LIST"));
  negotiator_port = toInt(cf, "NEGOTIATOR_STREAM_PORT", 9614);
  // The fallback is the port just read, so negotiator_port must be set first.
  collector_port = toInt(cf, "COLLECTOR_STREAM_PORT", negotiator_port);
  resource_mgr_list = words(cf.value("RESOURCE_MGR_LIST"));
  resource_mgr_port = toInt(cf, "RESOURCE_MGR_STREAM_PORT", 9618);
  master_port = toInt(cf, "MASTER_STREAM_PORT", 9616);
  cm_recovery_timeout = toInt(cf, "CENTRAL_MANAGER_TIMEOUT", 300);
  mail_program = cf.value("MAIL");
}
