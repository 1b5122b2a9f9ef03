// StartdSettings: reads the node daemon's configuration values (see
// StartdSettings.h).
#include "startd/StartdSettings.h"

#include <grp.h>
#include <pwd.h>
#include <strings.h>

#include <cstdlib>
#include <sstream>

#include "platform/vnrapi/config/ConfigFile.h"
#include "platform/vnrapi/config/MasterConfigData.h"
#include "platform/vnrapi/config/VnError.h"

namespace {

// A missing or empty value gives the fallback. Otherwise the whole text must be a decimal number:
// "9611" passes, "96x" leaves end at the x and throws. Where long has 64 bits, a number too large
// for strtol comes back as the largest long, so the range test refuses that too.
int toInt(const ConfigFile& cf, const std::string& key, int fallback) {
  std::string v = cf.value(key);
  if (v.empty()) return fallback;
  char* end = nullptr;
  long n = std::strtol(v.c_str(), &end, 10);
  if (*end != '\0' || n < -2147483647L || n > 2147483647L) {
    const ConfigEntry* e = cf.find(key);
    throw VnError(cf.path(), e ? e->line : 0, key, "value \"" + v + "\" is not a number");
  }
  return int(n);
}

// Words match in either case, but any other text, such as "on" or "2", counts as false without an
// error.
bool toBool(const std::string& v) {
  return !strcasecmp(v.c_str(), "true") || !strcasecmp(v.c_str(), "yes") || v == "1";
}

// Names match in full or by the part before the first dot, ignoring case: "n1" matches "N1.a", and
// "n1.a" also matches "n1.b". Without a dot, find gives npos and substr keeps the whole name.
bool sameHost(const std::string& a, const std::string& b) {
  auto shortName = [](const std::string& s) { return s.substr(0, s.find('.')); };
  return !strcasecmp(a.c_str(), b.c_str()) || !strcasecmp(shortName(a).c_str(), shortName(b).c_str());
}

}  // namespace

// The master file must be read first, as it names the cluster file parsed below. Fields are
// assigned as they are read, so a VnError part way leaves the earlier ones new and the later ones
// as they were.
void StartdSettings::load(const std::string& host) {
  MasterConfigData master;
  master.read();
  config_file = master.varn_config;
  admin_user = master.varn_userid;
  if (struct passwd* pw = getpwnam(admin_user.c_str())) {
    admin_uid = pw->pw_uid;
    admin_gid = pw->pw_gid;
  }
  ConfigFile cf;
  cf.parse(config_file);
  release_dir = cf.value("RELEASEDIR");
  execute_dir = cf.value("EXECUTE");
  log_dir = cf.value("LOG");
  startd_log = cf.value("STARTD_LOG", "$(LOG)/StartLog");
  starter_log = cf.value("STARTER_LOG", "$(LOG)/StarterLog");
  // STARTER wins; otherwise the program is looked for under BIN, or directly under RELEASEDIR when
  // BIN is not set. With none of the three the path stays empty.
  starter_program = cf.has("STARTER") ? cf.value("STARTER")
                                      : (cf.has("BIN") || cf.has("RELEASEDIR")
                                             ? cf.value("BIN", "$(RELEASEDIR)") + "/Varn_starter"
                                             : std::string());
  startd_debug = cf.value("STARTD_DEBUG");
  job_prolog = cf.value("JOB_PROLOG");
  job_epilog = cf.value("JOB_EPILOG");
  action_on_switch_table_error = cf.value("ACTION_ON_SWITCH_TABLE_ERROR");
  process_tracking_extension = cf.value("PROCESS_TRACKING_EXTENSION");
  process_tracking = toBool(cf.value("PROCESS_TRACKING", "false"));
  startd_stream_port = toInt(cf, "STARTD_STREAM_PORT", 9611);
  startd_dgram_port = toInt(cf, "STARTD_DGRAM_PORT", 9615);
  resource_mgr_port = toInt(cf, "RESOURCE_MGR_STREAM_PORT", 9618);
  // The list is appended to below, so without this a second load would double its hosts.
  resource_mgr_list.clear();
  std::istringstream rl(cf.value("RESOURCE_MGR_LIST"));
  for (std::string h; rl >> h;) resource_mgr_list.push_back(h);
  polling_frequency = toInt(cf, "POLLING_FREQUENCY", 0);
  polls_per_update = toInt(cf, "POLLS_PER_UPDATE", 0);
  job_acct_q_policy = toInt(cf, "JOB_ACCT_Q_POLICY", 0);
  job_limit_policy = toInt(cf, "JOB_LIMIT_POLICY", 0);
  start_expr = cf.value("START");
  custom_metric_command = cf.value("CUSTOM_METRIC_COMMAND");
  region_mgr_port = toInt(cf, "REGION_MGR_STREAM_PORT", 9680);

  // The machine stanza of this host, over the "default" machine stanza.
  have_machine = false;
  const ConfigStanza* def = nullptr;
  const ConfigStanza* mine = nullptr;
  // There is no early exit: when several stanzas match, the last one counts. A stanza named
  // "default" is never taken as this host's own.
  for (const ConfigStanza& s : cf.stanzas()) {
    if (s.type != "machine") continue;
    if (s.name == "default") def = &s;
    else if (sameHost(s.name, host)) mine = &s;
  }
  have_machine = mine != nullptr;
  // Looks in the host's stanza, then in the default one, then takes the fallback. A key present in
  // the host's stanza hides the default stanza's even when its value is empty.
  auto get = [&](const char* key, const std::string& fallback) {
    if (mine)
      if (const ConfigEntry* e = mine->find(key)) return cf.expand(e->value, e->line, key);
    if (def)
      if (const ConfigEntry* e = def->find(key)) return cf.expand(e->value, e->line, key);
    return fallback;
  };
  // An empty value counts as not given and yields the caller's fallback, not the default stanza's
  // number.
  auto getInt = [&](const char* key, int fallback) {
    std::string v = get(key, "");
    if (v.empty()) return fallback;
    char* end = nullptr;
    long n = std::strtol(v.c_str(), &end, 10);
    if (*end != '\0') throw VnError(cf.path(), mine ? mine->line : 0, key,
                                    "value \"" + v + "\" is not a number");
    return int(n);
  };
  machine_group = get("machine_group", "");
  // The region of this machine and its region managers.
  region = get("region", "");
  region_mgr_list.clear();
  for (const ConfigStanza& st : cf.stanzas()) {
    // Needs region to be set already. Region names must match exactly, and several stanzas of the
    // same region add up their managers.
    if (st.type != "region" || region.empty() || st.name != region) continue;
    if (const ConfigEntry* e = st.find("region_mgr_list")) {
      std::istringstream ml(cf.expand(e->value, e->line, "region_mgr_list"));
      for (std::string h; ml >> h;) region_mgr_list.push_back(h);
    }
  }
  max_starters = getInt("max_starters", 1);
  dstg_max_starters = getInt("dstg_max_starters", 0);
  prestarted_starters = getInt("prestarted_starters", 1);
  std::string speed = get("speed", "1.0");
  // Text that does not start with a number converts to 0, so it ends up as 1.0 like zero and
  // negative factors; no error is thrown.
  machine_factor = std::strtof(speed.c_str(), nullptr);
  if (machine_factor <= 0) machine_factor = 1.0f;
}
