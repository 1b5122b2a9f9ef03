// MasterStartup: the root check, the checks on the terminal at the first
// start and the detaching from it, the version listings, and the start of
// the listeners.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/model/VnCluster.h"
#include "lib/config/VnConfig.h"
#include "master/DaemonProcess.h"
#include "master/Master.h"
#include "master/MasterScheddHosts.h"
#include "master/MasterNames.h"
#include "master/OrvexErrorLog.h"
#include "lib/log/dprintfx.h"
#include "lib/net/ListenInfo.h"
#include "lib/process/Process.h"

namespace master {

using namespace master_names;

// ---- the root check ----

int Master::main(int argc, char** argv) {
  if (::getuid() == 0 || ::geteuid() == 0) return NetProcess::main(argc, argv);
  dprintfx(D_ALWAYS, "The %s binary must be owned by root and have its set-user-id bit set.\n", masterName);
  char text[1024];
  std::snprintf(text, sizeof text, "%s owner must be root, and set-user-id bit set. Exiting.",
                argc > 0 && argv[0] ? argv[0] : masterName);
  VN_ERROR_LOG(0x7E329831u, text);
  exit(1);
  return 1;
}

void Master::detachFromParent() {
  if (detach_fd < 0) return;
  char byte = 'D';
  while (::write(detach_fd, &byte, 1) < 0 && errno == EINTR) {
  }
  ::close(detach_fd);
  detach_fd = -1;
}

// ---- the printer hook: the terminal phase, then the log ----

void Master::init_printer(int) {
  write_to_stderr();
  if (TermLog) {
    // The log stays on the terminal's standard error.
    printer_initialized = 1;
    const char* flags = get_debugflags();
    if (flags && *flags) dprintf_set_debug(flags);
  } else {
    VnNetProcess::init_printer(4);
  }
  dprintfx(D_ALWAYS, "%s started on %s, pid = %d\n", masterName, my_hostname.c_str(), static_cast<int>(::getpid()));
  if (params_read && !isShuttingDown()) start_fs_monitor();
  if (!TermLog && VnConfig::global_config_count == 1) {
    int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
      ::dup2(fd, 2);
      ::close(fd);
    }
  }
}

void Master::write_to_stderr() {
  // 1. A restarted master ends the process that waits for it at once.
  if (Master_Recycle && background == 1) detachFromParent();
  // 2. Only at the first start; a master already shutting down (a fatal
  // configuration value) does not detach: its waiting parent ends with its
  // exit code.
  if (reconfig_count > 0 || Master_Recycle || NotFlag || isShuttingDown()) return;
  const VnCluster* c = VnConfig::this_cluster;

  // 3. The primary resource manager.
  string resd = c ? c->get_primary_resd() : string();
  if (resd.empty()) {
    dprintfx(D_ALWAYS, "Cannot get name of Primary Resource Manager. Cannot continue.\n");
    sigShutdownFailed();
  }
  // 5. The full listing ends the process.
  if (FullVersion) fullVersionListing();
  if (isShuttingDown()) return;

  // 7. Installed versions.
  if (checkInstalledVersions() != 0) {
    sigShutdownFailed();
    return;
  }
  // The communication directory every daemon is given (the check ends
  // the master when it is not usable by every user).
  commDirectory();
  // 8. The daemons this machine runs.
  SimpleVector<int> running(0, 5);
  if (validateRunnableDaemons(running) < 0) {
    dprintfx(D_ALWAYS, "Varnock will be terminated.\n");
    sigShutdownFailed();
    return;
  }
  // 9, 10. Daemons or ports already in use.
  set_daemon_port_numbers();
  StartupError = 0;
  struct PortCheck {
    const char* name;
    int port;
  };
  int startd = c ? c->startd_stream_port : 0, schedd = c ? c->schedd_stream_port : 0;
  int schedd_status = c ? c->schedd_status_port : 0;
  const PortCheck ports[] = {
      {"Varn_startd", startd},
      {"Varn_negotiator", negotiator_port},
      {"Varn_negotiator_collector", collector_port},
      {"Varn_schedd", schedd},
      {"Varn_schedd_status", schedd_status},
      {"Varn_master", netprocessStreamPort()},
      {"Varn_resource_mgr", resmgr_port},
      {"Varn_region_mgr", regmgr_port},
  };
  for (const PortCheck& p : ports)
    if (p.port > 0 && daemon_running(p.port)) {
      StartupError = 1;
      give_startup_errors(p.name, p.port);
    }
  if (StartupError == 1) give_startup_errors("final", 0);

  // 11. The version line and the resource manager, on standard output.
  if (quietmode != 1) {
    vn_print_version_line(base_name.c_str());
    std::printf("ResourceManager = %s\n", resd.c_str());
    std::fflush(stdout);
  }
  // 13. Standard input and output to /dev/null; the start command returns.
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (in < 0)
    dprintfx(D_ALWAYS, "Unable to open /dev/null (errno = %d) to re-direct stdin. Continuing.\n", errno);
  else {
    ::dup2(in, 0);
    ::close(in);
  }
  int out = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (out < 0)
    dprintfx(D_ALWAYS, "Unable to open /dev/null (errno = %d) to re-direct stdout. Continuing.\n", errno);
  else {
    ::dup2(out, 1);
    ::close(out);
  }
  if (background == 1) detachFromParent();

  // 14. Daemons not to be started.
  if (c && c->get_start_daemons() == 0) {
    VN_ERROR_LOG(0xAF2764D6u, "START_DAEMONS flag was set to False. Exiting.");
    dprintfx(D_ALWAYS, "START_DAEMONS flag was set to False.  Exiting.\n");
    exit(1);
  }
}

void Master::give_startup_errors(const char* service, int port) {
  if (first_startup_error) {
    dprintfx(D_ALWAYS | D_CATALOG, 23, 5,
             "Varnock daemons are already running on this machine or the ports they require are already in use.\n");
    dprintfx(D_ALWAYS | D_CATALOG, 23, 6,
             "The following daemons must be killed, or the corresponding ports made available, before startup can "
             "continue:\n");
    first_startup_error = false;
  }
  if (std::strcmp(service, "final") == 0) {
    dprintfx(D_ALWAYS | D_CATALOG, 23, 7, "Varnock not started.\n");
    exit(1);
  }
  dprintfx(D_ALWAYS, "\t%s, port %d\n", service, port);
}

// ---- version listings ----

void Master::runVersion(const std::string& path) {
  if (path.empty()) return;
  std::fflush(stdout);
  Process p;
  std::vector<std::string> argv = {path, "-v"};
  if (p.spawn(nullptr, -1, nullptr, path, argv) < 0) return;
  p.wait();
}

void Master::fullVersionListing() {
  const VnCluster* c = VnConfig::this_cluster;
  // The listing goes to standard output.
  std::printf("***********************************************\n");
  std::printf("%s\n", my_hostname.c_str());
  vn_print_version_line(base_name.c_str());
  auto get = [c](const string& (VnCluster::*g)() const) { return c ? std::string((c->*g)().c_str()) : std::string(); };
  int switched = setEuid(0);
  runVersion(VarnBin.empty() ? std::string() : std::string(VarnBin.c_str()) + "/Varn_region_mgr");
  runVersion(get(&VnCluster::get_resd_executable));
  runVersion(get(&VnCluster::get_schedd_executable));
  runVersion(get(&VnCluster::get_startd_executable));
  runVersion(get(&VnCluster::get_starter_executable));
  runVersion(get(&VnCluster::get_kbdd_executable));
  if (switched == 0) unsetEuid();
  if (FullVersion == 1) {
    switched = setEuid(0);
    runVersion(get(&VnCluster::get_cm_executable));
    if (switched == 0) unsetEuid();
    VarnBin = c ? c->get_bin() : string();
    if (VarnBin.empty()) {
      dprintfx(D_ALWAYS, "BIN not specified in config file; version option cannot complete.\n");
      exit(1);
    }
    static const char* const commands[] = {
        "vnacctmrg", "vnacctval",   "vnbind",    "vncancel",    "vncheckpriv",   "vnchres",   "vnclass",
        "vnclusterauth", "vnconfig", "vnctl",    "vnfavorjob",  "vnfavoruser",   "vnfs",      "vnhold",
        "vnmkres",   "vnmodify",    "vnmovejob", "vnmovespool", "vnpreempt",     "vnprio",    "vnq",
        "vnqres",    "vnrmres",     "vnrunscheduler", "vnspawn", "vnspawn.stdio", "vnstatus", "vnsubmit",
        "vnsummary", "vnuserproxy"};
    for (const char* cmd : commands) runVersion(std::string(VarnBin.c_str()) + "/" + cmd);
    exit(0);
  }
  VarnResmgrBin = kResmgrBin;
  struct stat st;
  if (::stat(kResmgrBin, &st) != 0) {
    dprintfx(D_ALWAYS, "%s does not exist; version option cannot complete.\n", kResmgrBin);
    exit(1);
  }
  static const char* const commands[] = {"vnracctmrg", "vnrclusterauth", "vnrconfig", "vnrctl",
                                         "vnrmovespool", "vnrq", "vnrstatus"};
  for (const char* cmd : commands) runVersion(std::string(kResmgrBin) + "/" + cmd);
  exit(0);
}

// ---- listeners, then the daemons ----

int Master::startThreads() {
  if (isShuttingDown()) return 0;
  auto* stream = new InetListenInfo(netprocessStreamPort(), netprocessService(), SockStream);
  auto* dgram = new InetListenInfo(netprocessDgramPort(), netprocessService(), SockDgram);
  own_listeners_.push_back(stream);
  own_listeners_.push_back(dgram);
  if (startStreamConnectionThread(*stream) != 0) handleOpenReturn(-1);
  if (startDgramConnectionThread(*dgram) != 0) handleOpenReturn(-1);
  bool from_db = false;
  config_lock.pr("Master::startThreads");
  from_db = configFromDB();
  config_lock.v("Master::startThreads");
  if (from_db) {
    // The thread's state exists before the first request can come.
    startGetConfigFromDBThread();
    startConfigConnectionThread();
  }
  // Every listener has tried to open its socket before the daemons start.
  synchronizeListeners(60000);
  serving = true;
  if (theScheddHostTimer && roleState(int(ManagerRole::Resource)) == 2) {
    theScheddHostTimer->update_interval(kScheddHostFirstMs);
    theScheddHostTimer->wakeup();
  }
  if (isShuttingDown()) return 0;
  moveDaemons();
  return 0;
}

void Master::handleOpenReturn(int rc) {
  if (rc != 0) sigShutdownFailed();
}

}  // namespace master
