// MasterDaemons: which daemons this machine runs, their validation, and the
// moves that bring the running daemons in line with the configuration (at
// start-up, after the SIGINT restart and at every reconfiguration).
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/model/VnCluster.h"
#include "lib/config/MasterConfigData.h"
#include "lib/config/VnConfig.h"
#include "lib/log/LogText.h"
#include "lib/process/Process.h"
#include "lib/process/TrustedProgram.h"
#include "lib/model/VnMachine.h"
#include "lib/model/VnRegion.h"
#include "master/DaemonProcess.h"
#include "master/Master.h"
#include "master/MasterNames.h"
#include "lib/log/dprintfx.h"

namespace master {


namespace {
// How long a reconfiguration waits for the configurator (its statistics
// request alone may wait a minute and a half for the host's master).
constexpr int kConfiguratorMs = 180000;

const char* tf(int v) { return v == 1 ? "true" : "false"; }

// The first line of a version file (at most 8192 bytes, its end included);
// false when it cannot be read.
bool first_line(const char* path, std::string& line) {
  FILE* f = std::fopen(path, "r");
  if (!f) return false;
  char buf[8193];
  bool ok = std::fgets(buf, sizeof buf, f) != nullptr;
  std::fclose(f);
  if (ok) line = buf;
  return ok;
}
}  // namespace

void Master::runnableDaemons(SimpleVector<int>& running_daemons) {
  static const char* fn = "void Master::runnableDaemons(SimpleVector<int>&)";
  for (int i = 0; i < MAX_DAEMON_COUNT; ++i) running_daemons[i] = 0;
  const VnCluster* c = VnConfig::this_cluster;
  if (!c) return;
  string cm = c->get_primary_cm();
  if (!cm.empty() && Machine::nameCompare(cm, my_hostname) == 0) {
    running_daemons[CM] = 1;
    dprintfx(D_FULLDEBUG, "%s - CM_runs_here = true\n", fn);
  }
  string resd = c->get_primary_resd();
  if (!resd.empty() && Machine::nameCompare(resd, my_hostname) == 0) {
    running_daemons[RESD] = 1;
    dprintfx(D_FULLDEBUG, "%s - RESD_runs_here = true\n", fn);
  }
  Machine* local = Machine::find_machine(my_hostname, 1);
  auto* vm = dynamic_cast<VnMachine*>(local);
  running_daemons[STARTD] = vm && vm->startd_runs_here == 1 ? 1 : 0;
  dprintfx(D_FULLDEBUG, "%s - Startd_runs_here = %s\n", fn, tf(running_daemons[STARTD]));
  running_daemons[SCHEDD] = vm && vm->schedd_runs_here == 1 ? 1 : 0;
  dprintfx(D_FULLDEBUG, "%s - Schedd_runs_here = %s\n", fn, tf(running_daemons[SCHEDD]));
  running_daemons[KBDD] = c->get_kbdd_runs_here() == 1 ? 1 : 0;
  dprintfx(D_FULLDEBUG, "%s - Kbdd_runs_here = %s\n", fn, tf(running_daemons[KBDD]));
  running_daemons[REGMGR] = 0;
  if (vm && !vm->getMyRegion().empty()) {
    VnRegion* region = const_cast<VnCluster*>(c)->getRegion(vm->getMyRegion());
    if (region) {
      Vector<string> managers(0, 5);
      region->get_region_mgr_list(managers);
      region->rel_ref(fn);
      // A region without managers, or whose first manager is no known
      // machine, runs no region manager here.
      if (managers.count > 0 && !managers.rep[0].empty()) {
        Machine* first = Machine::find_machine(managers.rep[0], 1);
        if (first) {
          if (first == local) running_daemons[REGMGR] = 1;
          first->rel_ref(fn);
        } else {
          dprintfx(D_ALWAYS, "%s: region manager %s of region %s is not a known machine.\n", fn,
                   managers.rep[0].c_str(), vm->getMyRegion().c_str());
        }
      }
    }
  }
  dprintfx(D_FULLDEBUG, "%s - RegMgr_runs_here = %s\n", fn, tf(running_daemons[REGMGR]));
  if (local) local->rel_ref(fn);
}

int Master::validateRunnableDaemons(SimpleVector<int>& running_daemons) {
  runnableDaemons(running_daemons);
  int result = 1;
  for (int i = CM; i <= RESD; ++i) {
    if (running_daemons[i] != 1) continue;
    DaemonProcess* d = DaemonProcess::allocateDaemonProcess(i);
    if (!d) continue;
    int rc = d->validate();
    int count = d->get_ref(__PRETTY_FUNCTION__);
    dprintfx(D_REFCOUNT, "%s : %s reference count incremented to %d\n", __PRETTY_FUNCTION__, d->_name.c_str(), count);
    string name = d->_name;
    count = d->rel_ref(__PRETTY_FUNCTION__);
    dprintfx(D_REFCOUNT, "%s : %s reference count decremented to %d\n", __PRETTY_FUNCTION__, name.c_str(), count);
    if (result == 1) result = rc;
  }
  return result;
}

int Master::checkInstalledVersions() {
  std::string resmgr, scheduler;
  if (!first_line(master_names::kResmgrVersionFile, resmgr)) return 0;
  if (!first_line(master_names::kSchedulerVersionFile, scheduler)) return 0;
  if (resmgr == scheduler) return 0;
  dprintfx(D_ALWAYS | D_CATALOG, 1, 8,
           "Varnock cannot start because different versions of the scheduler and resource manager are installed on "
           "this machine:\n\tScheduler version = %1$s\tResource manager version = %2$s",
           scheduler.c_str(), resmgr.c_str());
  return -1;
}

// ---- moves ----

int Master::startStopReconfig(SimpleVector<int>& running_daemons, UiList<DaemonProcess>& stopped_daemons) {
  int result = 1;
  std::unique_lock<std::shared_mutex> hold(daemon_list_lock);
  for (int i = 0; i < MAX_DAEMON_COUNT; ++i) {
    DaemonProcess*& slot = daemon_processes[i];
    bool wanted = running_daemons[i] != 0;
    int v = 1;
    if (slot && wanted) {
      // Still wanted: new values take effect at its next start; a running
      // daemon re-reads its configuration.
      v = slot->validate();
      if (v > 0) slot->reconfigDaemon();
    } else if (slot) {
      slot->terminateDaemon();
      stopped_daemons.insert_last(slot);
      slot = nullptr;
    } else if (wanted) {
      DaemonProcess* d = DaemonProcess::allocateDaemonProcess(i);
      if (d) {
        int count = d->get_ref(__PRETTY_FUNCTION__);
        dprintfx(D_REFCOUNT, "%s : %s reference count incremented to %d\n", __PRETTY_FUNCTION__, d->_name.c_str(),
                 count);
        v = d->validate();
        if (v < 1) {
          d->rel_ref(__PRETTY_FUNCTION__);
        } else {
          slot = d;
          d->startDaemonThread();
        }
      }
    }
    if (result == 1 && v != 1) result = v;
  }
  return result;
}

void Master::moveDaemons() {
  int result = 1;
  UiList<DaemonProcess> stopped;
  {
    std::shared_lock<std::shared_mutex> hold(shutting_down_lock);
    if (shutting_down == SHUTDOWN_NOT_ACTIVE) {
      SimpleVector<int> wanted(0, 5);
      runnableDaemons(wanted);
      result = startStopReconfig(wanted, stopped);
    }
  }
  // The stopped daemons are waited for with no lock of the master held.
  while (DaemonProcess* d = stopped.delete_first()) {
    if (!d->waitFor(stop_grace_ms)) {
      d->killGroup();
      d->wait();
    }
    string name = d->_name;
    int count = d->rel_ref(__PRETTY_FUNCTION__);
    dprintfx(D_REFCOUNT, "%s : %s reference count decremented to %d\n", __PRETTY_FUNCTION__, name.c_str(), count);
  }
  if (result < 0) {
    dprintfx(D_ALWAYS, "Varnock will be terminated.\n");
    sigShutdownFailed();
  }
}

void Master::reconfigCmd() {
  ++reconfig_count;
  showMessageSaveDir = 1;
  // An alternate that holds a manager role gives it back to the primary
  // before the roles are built again.
  handBackForReconfig();
  dprintfx(D_LOCKS, "LOCK: %s: Attempting to lock Configuration for write, (Current state is %s)\n",
           __PRETTY_FUNCTION__, config_lock.state());
  config_lock.v("Master::reconfigCmd");
  config_lock.p("Master::reconfigCmd");
  dprintfx(D_LOCKS, "%s: Got Configuration write lock, (Current state is %s)\n", __PRETTY_FUNCTION__,
           config_lock.state());
  if (init_params() != 0)
    dprintfx(D_ALWAYS, "%s: the configuration could not be read again; the daemons keep the one read before.\n",
             __PRETTY_FUNCTION__);
  config_lock.v("Master::reconfigCmd");
  config_lock.pr("Master::reconfigCmd");
  moveDaemons();
}

void Master::refreshFromConfigHosts() {
  const char* fn = "Master::refreshFromConfigHosts";
  bool from_hosts = false;
  std::string exec, daemon_user = "varn";
  config_lock.pr(fn);
  if (theConfig && theConfig->master_config_data) daemon_user = theConfig->master_config_data->varn_userid;
  if (theConfig && theConfig->master_config_data)
    from_hosts = !(theConfig->master_config_data->_flags &
                   (MasterConfigData::SOURCE_IS_FILES | MasterConfigData::SOURCE_IS_DB));
  exec = MasterExec.c_str();
  config_lock.v(fn);
  if (!from_hosts) return;
  const char* env = std::getenv("VARN_CONFIGURATOR");
  std::string program;
  if (env && *env) {
    program = env;
  } else {
    size_t slash = exec.rfind('/');
    program = (slash == std::string::npos ? std::string(".") : exec.substr(0, slash)) + "/Varn_configurator";
  }
  std::string why;
  const uid_t daemon_uid = trusted::uidOf(daemon_user);
  if (!trusted::programIsTrusted(program, {daemon_uid}, why)) {
    dprintfx(D_ALWAYS, "%s: The configurator %s is not run: %s.\n", fn, escapeForLog(program).c_str(), why.c_str());
    return;
  }
  Process child;
  if (child.spawn(nullptr, 0, nullptr, program, {"Varn_configurator"}) < 0) {
    dprintfx(D_ALWAYS, "%s: Cannot run the configurator %s: %s\n", fn, escapeForLog(program).c_str(),
             std::strerror(errno));
    return;
  }
  int status = child.wait(kConfiguratorMs);
  if (status == -1) {
    dprintfx(D_ALWAYS, "%s: The configurator did not end within %d seconds; it is stopped.\n", fn,
             kConfiguratorMs / 1000);
    ::kill(child.getpid(), SIGKILL);
    child.wait();
    return;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    dprintfx(D_ALWAYS, "%s: The configurator ended with status %d; the segment may hold the configuration read before.\n",
             fn, status);
}

void Master::handleSighup() {
  dprintfx(D_ALWAYS, "Received SIGHUP. Rereading configuration files...\n");
  refreshFromConfigHosts();
  config_lock.pr("Master::handleSighup");
  reconfigCmd();
  config_lock.v("Master::handleSighup");
}

}  // namespace master
