// MasterParams: the master's environment and its reading and checking of the
// configuration (at start-up and at every reconfiguration).
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/model/VnCluster.h"
#include "lib/config/ClusterKeywords.h"
#include "lib/config/VnConfig.h"
#include "lib/model/VnMachine.h"
#include "lib/process/TrustedProgram.h"
#include "master/Master.h"
#include "master/MasterScheddHosts.h"
#include "master/MasterControl.h"
#include "master/MasterNames.h"
#include "master/OrvexErrorLog.h"
#include "lib/log/dprintfx.h"
#include "lib/log/LogText.h"
#include "lib/process/DaemonRas.h"
#include "lib/process/Process.h"
#include "lib/process/UserIds.h"

extern char** environ;

namespace master {

using namespace master_names;

namespace {
constexpr const char* kDefaultPath = "PATH=/bin:/usr/bin:/usr/ucb:/etc:/usr/etc";
constexpr int kMaxRestartsPerHour = 120;
constexpr int kZeroBudgetInterval = 32767;  // ms, the restart timer with no budget
constexpr int kMaxVnrcPath = 4096;

// The keyword table's default of an integer keyword.
int keywordDefault(const char* keyword) {
  const auto& d = clusterKeywordDefaults();
  auto it = d.find(keyword);
  return it == d.end() ? 0 : std::atoi(it->second.c_str());
}
// The heartbeat interval (seconds) and the heartbeats of the time-out that
// replace invalid values.
int defaultHeartbeat() { return keywordDefault("CENTRAL_MANAGER_HEARTBEAT_INTERVAL"); }
int defaultTimeoutHeartbeats() { return keywordDefault("CENTRAL_MANAGER_TIMEOUT"); }
}  // namespace

// ---- environment ----

void Master::init_environ() {
  int n = 0;
  while (environ && environ[n]) ++n;
  // The table and the private PATH copies live for the rest of the process.
  char** table = static_cast<char**>(std::calloc(static_cast<size_t>(n) + 25, sizeof(char*)));
  if (!table) return;
  bool has_path = false;
  int k = 0;
  for (int i = 0; i < n; ++i) {
    char* e = environ[i];
    if (std::strncmp(e, "PATH", 4) == 0) {
      size_t len = std::strlen(e);
      char* copy = static_cast<char*>(std::malloc(len + 100));
      if (copy) {
        std::memcpy(copy, e, len + 1);
        e = copy;
      }
      has_path = true;
    }
    table[k++] = e;
  }
  if (!has_path) table[k++] = const_cast<char*>(kDefaultPath);
  table[k] = nullptr;
  environ = table;
  dprintfx(D_FULLDEBUG, "New environment\n");
  for (int i = 0; i < k; ++i) dprintfx(D_FULLDEBUG, "%s\n", table[i]);
}

// ---- derived values ----

MasterParamValues Master::computeParams(const VnCluster* c) {
  MasterParamValues v;
  int rph = c ? c->get_restarts_per_hour() : 0;
  if (rph < 0) rph = 0;  // a negative budget would give a negative period
  if (rph > kMaxRestartsPerHour) {
    rph = kMaxRestartsPerHour;
    v.restarts_reduced = true;
  }
  v.restarts_per_hour = rph;
  v.restart_interval = rph == 0 ? kZeroBudgetInterval : 3600000 / rph;
  int hb = c ? c->get_failover_heartbeat_interval() : 0;
  int retries = c ? c->get_failover_heartbeat_retries() : 0;
  if (hb < 1) {
    hb = defaultHeartbeat();
    v.heartbeat_defaulted = true;
  }
  int timeout;
  if (retries < 1) {
    timeout = defaultTimeoutHeartbeats() * hb;
    v.timeout_defaulted = true;
  } else {
    timeout = retries * hb;
  }
  // The three roles take the same two values.
  v.cm_heartbeat = v.resd_heartbeat = v.regmgr_heartbeat = hb;
  v.cm_timeout = v.resd_timeout = v.regmgr_timeout = timeout;
  return v;
}

// ---- reading the configuration ----

void Master::terminate(const char* text) {
  dprintfx(D_ALWAYS, "%s", text);
  sigShutdownFailed();
}

int Master::init_params() {
  // 1, 2: environment settings the daemons cannot run with.
  if (FullVersion == 0) {
    const char* mt = std::getenv("MALLOCTYPE");
    if (mt && *mt) {
      const char* vmt = std::getenv("VN_MALLOCTYPE");
      if (!vmt || std::strcmp(mt, vmt) != 0) {
        dprintfx(D_ALWAYS, "MALLOCTYPE = %s\n", mt);
        terminate(
            "Varnock daemons cannot be run with environment variable MALLOCTYPE set. Varnock has NOT been "
            "started.\n");
      }
    }
    const char* ldr = std::getenv("LDR_CNTRL");
    if (ldr && *ldr && (strcasecmp(ldr, "large_page_data=y") == 0 || strcasecmp(ldr, "large_page_data=m") == 0)) {
      dprintfx(D_ALWAYS, "LDR_CNTRL = %s\n", ldr);
      terminate(
          "Varnock daemons cannot be run with large pages enabled.\n You must disable large pages in your "
          "environment before starting Varnock.  Varnock has NOT been started.\n");
    }
  }
  // 3.
  const char* reuse = std::getenv("VN_ENABLE_TCP_REUSE");
  if (reuse && strcasecmp(reuse, "yes") == 0) tcp_reuse_env_var_set = true;

  // 4: until the log opens, the default printer writes to standard error,
  // which is still the terminal at the first start.
  // 5: the library reads the configuration.
  int rc = VnNetProcess::init_params();
  if (rc != 0) return rc;
  init_regional_manager_queues();
  init_regional_manager();
  const VnCluster* c = VnConfig::this_cluster;
  if (!c) {
    dprintfx(D_ALWAYS, "%s: the configuration holds no cluster object.\n", myName());
    return 1;
  }
  // The managers this master knows, until a fail-over names others.
  initManagerRoles();

  // 6. Security mechanisms this release does not support.
  for (const char* mech : {"DCE", "ZORVEC"}) {
    bool dce = std::strcmp(mech, "DCE") == 0;
    if ((dce && c->sec_mechanism == 1) || strcasecmp(c->sec_mechanism_name.c_str(), mech) == 0) {
      dprintfx(D_ALWAYS | D_CATALOG, 1, 78, "%1$s: 6381-047 Version %2$s of Varnock for Linux does not support %3$s security.\n",
               myName(), kRelease, mech);
      terminate("Varnock will be terminated.\n");
      break;
    }
  }

  // 7. The administrator user.
  std::string admin_user = theConfig && theConfig->master_config_data ? theConfig->master_config_data->varn_userid
                                                                       : std::string("varn");
  int uid = -1, gid = -1;
  if (vn_getUserID(admin_user.c_str(), &uid, &gid) == -1) {
    dprintfx(D_ALWAYS | D_CATALOG, 1, 153,
             "%1$s: 6381-712 Varnock daemons cannot be run while VarnUserid \"%2$s\" is not in /etc/passwd file.\n",
             myName(), admin_user.c_str());
    terminate("Varnock will be terminated.\n");
  }

  // 8. The master's own program.
  MasterExec = c->get_master_executable();
  if (MasterExec.empty()) {
    VN_ERROR_LOG(0, "MASTER not specified in config file. Exiting");
    terminate("MASTER not specified in config file.\n");
    dprintfx(D_ALWAYS, "Varnock will be terminated\n");
  } else {
    dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - Master_executable = %s\n", MasterExec.c_str());
    int arc = ::access(MasterExec.c_str(), X_OK);
    if (arc != 0) {
      int err = errno;
      char text[4200];
      std::snprintf(text, sizeof text, "MASTER=%s: cannot execute. Exiting", MasterExec.c_str());
      VN_ERROR_LOG(0, text);
      dprintfx(D_ALWAYS, "MASTER=%s: cannot execute, accessx rc = %d, errno = %d\n", MasterExec.c_str(), arc, err);
      terminate("Varnock will be terminated\n");
    } else {
      // The master starts itself again as root: only a program nobody but
      // root or the daemon user could change.
      std::string why;
      if (!trusted::programIsTrusted(MasterExec.c_str(), {trusted::uidOf(admin_user)}, why)) {
        char text[4200];
        std::snprintf(text, sizeof text, "MASTER=%s is not run: %s. Exiting", MasterExec.c_str(), why.c_str());
        VN_ERROR_LOG(0, text);
        dprintfx(D_ALWAYS, "%s\n", text);
        terminate("Varnock will be terminated\n");
      }
    }
  }

  // 9. The master's log.
  MasterLog = c->get_master_log();
  if (MasterLog.empty()) {
    VN_ERROR_LOG(0, "MASTER_LOG not specified in config file. Exiting.");
    terminate("MASTER_LOG not specified in config file.\n");
    dprintfx(D_ALWAYS, "Varnock will be terminated\n");
  } else {
    dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - Master_log = %s\n", MasterLog.c_str());
  }

  // 10. This machine on the cluster's machine list.
  Machine_Authenticate = c->get_machine_authenticate();
  dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - Machine_Authenticate = %d\n", Machine_Authenticate);
  bool listed = false;
  const Vector<string>& machines = c->get_machine_list();
  for (int i = 0; i < machines.count; ++i)
    if (Machine::nameCompare(machines.rep[i], my_hostname) == 0) {
      dprintfx(D_FULLDEBUG, "%s is on the cluster machine list\n", my_hostname.c_str());
      listed = true;
      break;
    }
  if (!listed && Machine_Authenticate) {
    VN_ERROR_LOG(0, "This machine is not in machine list. Exiting");
    terminate("Varnock cannot continue; this host not in machine list\n");
  }

  // 11. Administrators.
  const Vector<string>& admins = c->get_administrator_list();
  if (admins.count == 0 || admins.rep[0].empty()) {
    VN_ERROR_LOG(0, "VARN_ADMIN not specified in config file. Exiting");
    terminate("VARN_ADMIN not specified in config file\n");
    dprintfx(D_ALWAYS, "Varnock will be terminated\n");
  } else {
    for (int i = 0; i < admins.count && !admins.rep[i].empty(); ++i)
      dprintfx(D_FULLDEBUG, "%s is a Varnock administrator \n", admins.rep[i].c_str());
  }

  // 12. The program directory.
  VarnBin = c->get_bin();
  if (VarnBin.empty())
    dprintfx(D_ALWAYS, "BIN not specified in config file; function may be lost.\n");
  else
    dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - VarnBin = %s\n", VarnBin.c_str());
  LogDir = c->get_log_directory();

  // 13. The manager candidate lists are rebuilt by the fail-over.
  MachineType = 0;

  // 14. Obituaries and the restart budget.
  MasterParamValues v = computeParams(c);
  PublishObituaries = c->get_publish_obituaries();
  Lines = c->get_obituary_log_length();
  dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - PublishObituaries = %d\n", PublishObituaries);
  dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - Lines = %d\n", Lines);
  dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - RestartsPerHour = %d\n", c->get_restarts_per_hour());
  if (v.restarts_reduced) dprintfx(D_FULLDEBUG, "Reduced RESTARTS_PER_HOUR to %d\n", kMaxRestartsPerHour);
  RestartsPerHour = v.restarts_per_hour;
  RestartInterval = v.restart_interval;
  theRestartTimer.update_interval(RestartInterval);

  // 15. Policies the master only warns about.
  if (c->get_job_limit_policy() < 1) {
    dprintfx(D_ALWAYS, "WARNING: Value specified for JOB_LIMIT_POLICY (%d) is invalid\n", c->get_job_limit_policy());
    dprintfx(D_ALWAYS, "%8s Default value (POLLING_FREQUENCY*POLLS_PER_UPDATE)\n", " ");
    dprintfx(D_ALWAYS, "%8s will be used\n\n", " ");
  }
  if (c->get_job_acct_q_policy() < 1) {
    dprintfx(D_ALWAYS, "WARNING: Value specified for JOB_ACCT_Q_POLICY (%d) is invalid\n",
             c->get_job_acct_q_policy());
    dprintfx(D_ALWAYS, "%8s Default value (%d) will be used\n\n", " ", keywordDefault("JOB_ACCT_Q_POLICY"));
  }

  // 16 to 18. The three manager roles: heartbeat interval and time-out.
  struct Role {
    const char* hb_text;
    const char* hb_keyword;
    const char* to_text;
    const char* to_keyword;
    int* heartbeat;
    int* timeout;
  };
  const Role roles[] = {
      {"CONFIG - Master::init_params - CM_heartbeat = %d\n", "CENTRAL_MANAGER_HEARTBEAT_INTERVAL",
       "CONFIG - Master::init_params - CM_timeout = %d\n", "CENTRAL_MANAGER_TIMEOUT", &CM_heartbeat, &CM_timeout},
      {"CONFIG - Master::init_params - RESD_heartbeat = %d\n", "RESOURCE_MANAGER_HEARTBEAT_INTERVAL",
       "CONFIG - Master::init_params - RESD_timeout = %d\n", "RESOURCE_MANAGER_TIMEOUT", &RESD_heartbeat,
       &RESD_timeout},
      {"CONFIG - Master::init_params - REGMGR_heartbeat = %d\n", "FAILOVER_HEARTBEAT_INTERVAL",
       "CONFIG - Master::init_params - REGMGR_timeout = %d\n", "FAILOVER_HEARTBEAT_RETRIES", &RegMgr_heartbeat,
       &RegMgr_timeout},
  };
  for (const Role& r : roles) {
    dprintfx(D_FULLDEBUG, r.hb_text, c->get_failover_heartbeat_interval());
    if (v.heartbeat_defaulted) {
      dprintfx(D_ALWAYS, "WARNING: Value specified for %s\n", r.hb_keyword);
      dprintfx(D_ALWAYS, "%8s (%d) is invalid. Default value (%d) will be used.\n\n", " ",
               c->get_failover_heartbeat_interval(), defaultHeartbeat());
    }
    *r.heartbeat = v.cm_heartbeat;
    dprintfx(D_FULLDEBUG, r.to_text, c->get_failover_heartbeat_retries());
    if (v.timeout_defaulted) {
      dprintfx(D_ALWAYS, "WARNING: Value specified for %s (%d) \n", r.to_keyword, c->get_failover_heartbeat_retries());
      dprintfx(D_ALWAYS, "%8s is invalid. Default value (%d) will be used.\n\n", " ", v.cm_timeout);
    }
    *r.timeout = v.cm_timeout;
  }

  // The role timers run at the periods of the roles just built.
  setManagerTimers();
  // A reconfiguration restarts the job-queue host questions on the active
  // resource manager's machine and stops them elsewhere.
  if (serving && theScheddHostTimer)
    theScheddHostTimer->update_interval(roleState(int(ManagerRole::Resource)) == 2 ? kScheddHostFirstMs : 0);

  // 19. The reliability log, kept while this master holds a manager role.
  if (roleState(0) != 0 || roleState(1) != 0 || roleState(2) != 0) {
    _ras_timer.update_interval(10000);
    std::string dir = c->get_ras_directory().empty() ? c->get_log_directory().c_str() : c->get_ras_directory().c_str();
    daemonras::install(dir + "/MASTER.RAS", _ras_timer);
  }

  // The file-system monitor, built anew at every reading; at the first
  // start once the log is open (init_printer), so that its lines are kept.
  params_read = true;
  if (printer_initialized) start_fs_monitor();

  // 20. The administrator's start-up script.
  run_varnrc();

  // 21. A machine that runs neither daemon tells the central manager.
  sendDaemonsRunsHere();
  return 0;
}

void Master::run_varnrc() {
  std::string admin_user = theConfig && theConfig->master_config_data ? theConfig->master_config_data->varn_userid
                                                                       : std::string("varn");
  struct passwd pw;
  char* buffer = nullptr;
  if (getpwnam_vn(admin_user.c_str(), &pw, &buffer, 0) != 0) {
    std::free(buffer);
    return;
  }
  std::string path = std::string(pw.pw_dir ? pw.pw_dir : "") + "/.vnrc";
  const uid_t admin = pw.pw_uid;
  std::free(buffer);
  if (path.size() >= static_cast<size_t>(kMaxVnrcPath)) path.resize(kMaxVnrcPath - 1);
  if (::access(path.c_str(), F_OK) != 0) return;
  runStartupScript(path, admin);
}

void Master::sendDaemonsRunsHere() {
  Machine* local = Machine::find_machine(my_hostname, 1);
  auto* vm = dynamic_cast<VnMachine*>(local);
  const int startd_runs = vm && vm->startd_runs_here == 1 ? 1 : 0;
  const int schedd_runs = vm && vm->schedd_runs_here == 1 ? 1 : 0;
  if (local) local->rel_ref(__PRETTY_FUNCTION__);
  if (!vm || startd_runs != 0 || schedd_runs != 0) return;
  dprintfx(D_FULLDEBUG, "Startd and Schedd are both configured to FALSE, updating Central Manager. \n");
  auto* out = new SendCMDaemonsRunsHereOutboundTransaction(startd_runs, schedd_runs);
  out->get_ref(__PRETTY_FUNCTION__);
  queueNegotiator(out);
  out->rel_ref(__PRETTY_FUNCTION__);
}

bool Master::runStartupScript(const std::string& path, uid_t admin) {
  // A script that another user could change would run with root's rights.
  std::string why;
  if (!trusted::programIsTrusted(path, {admin}, why)) {
    dprintfx(D_ALWAYS, "The start-up script %s is not run: %s.\n", escapeForLog(path, 4096).c_str(),
             escapeForLog(why, 8192).c_str());
    return false;
  }
  // The script runs as a shell command, its path handed to the shell as a
  // word of its own (never parsed as shell text).
  Process sh;
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\"", path};
  if (sh.spawn(nullptr, -1, nullptr, "/bin/sh", argv) < 0) return false;
  sh.wait();
  return true;
}

}  // namespace master
