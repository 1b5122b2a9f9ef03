// DaemonProcess: the daemons' objects, their configuration, validation,
// command lines and signals.
#include "master/DaemonProcess.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/model/VnCluster.h"
#include "lib/config/MasterConfigData.h"
#include "lib/config/VnConfig.h"
#include "lib/process/TrustedProgram.h"
#include "lib/process/VnNetProcess.h"
#include "master/Master.h"
#include "master/MasterNames.h"
#include "master/OrvexErrorLog.h"
#include "lib/log/dprintfx.h"

namespace master {

using namespace master_names;

// Configures, checks and signals the daemons the master runs, and counts the references to them.
// validate() fills the fields from the master and the cluster under _lock and then tests them;
// spawn() and commandLine() later build a start from those same fields. The signal methods take
// _lock and act only while a child runs. _event is posted from construction on, so a wait before
// the first start does not block. The release that brings the count to zero deletes the object.
DaemonProcess::DaemonProcess() : _coredumpdir("/tmp") { _event.post_ready(); }

// The subclass destructors make this call first, while the object is still of their class, and it
// runs once more here, so stopDelivery must bear being repeated.
DaemonProcess::~DaemonProcess() { stopDelivery(); }

DaemonProcess* DaemonProcess::allocateDaemonProcess(int daemon_index) {
  DaemonProcess* p = nullptr;
  switch (daemon_index) {
    case Master::CM: p = new CMProcess(); break;
    case Master::SCHEDD: p = new ScheddProcess(); break;
    case Master::STARTD: p = new StartdProcess(); break;
    case Master::KBDD: return new KbddProcess();  // a program of its own
    case Master::REGMGR: p = new RegMgrProcess(); break;
    case Master::RESD: p = new ResMgrProcess(); break;
    default: return nullptr;
  }
  // The system's daemons take SIGHUP on their signal thread; one still
  // starting when the master passes a SIGHUP on is not ended by it.
  p->keepHangupBlocked();
  return p;
}

// The new group's id equals the child's pid, which killGroup relies on when it signals the negated
// pid.
int DaemonProcess::initialize() {
  // A process group of its own: the master's terminal signals and the
  // master's own group never reach the daemon by accident.
  ::setpgid(0, 0);
  return 0;
}

void DaemonProcess::exec_failure() {
  // In the child: plain stdio only.
  std::fprintf(stderr, "Error: exec of %s process failed, errno = %d.\n", _name.c_str(), errno);
}

// ---- configuration ----

void DaemonProcess::configParms() {
  // Without a master the communication directory and the restart budget keep their former values.
  // No lock is taken here; validate() already holds _lock.
  if (Master::theMaster) {
    _comm_directory = Master::theMaster->commDirectory();
    _restarts_per_hour = Master::theMaster->restartsPerHour();
  }
  configOwn();
}

namespace {
const VnCluster* cluster() { return VnConfig::this_cluster; }
}  // namespace

// A null cluster yields empty strings, replacing even the "/tmp" set by the constructor.
// validateOwn then refuses the empty program, and commandLine leaves out -C for the empty core
// directory.
#define CONFIG_FROM(cls, nm, exe, log, core)           \
  void cls::configOwn() {                              \
    _name = nm;                                        \
    const VnCluster* c = cluster();                    \
    _executable = c ? c->exe() : string();             \
    _log = c ? c->log() : string();                    \
    _coredumpdir = c ? c->core() : string();           \
  }

CONFIG_FROM(CMProcess, cmName, get_cm_executable, get_cm_log, get_negotiator_coredump_dir)
CONFIG_FROM(ScheddProcess, scheddName, get_schedd_executable, get_schedd_log, get_schedd_coredump_dir)
CONFIG_FROM(KbddProcess, kbddName, get_kbdd_executable, get_kbdd_log, get_kbdd_coredump_dir)
CONFIG_FROM(RegMgrProcess, regmgrName, get_regmgr_executable, get_regmgr_log, get_regmgr_coredump_dir)
CONFIG_FROM(ResMgrProcess, resdName, get_resd_executable, get_resd_log, get_resd_coredump_dir)
CONFIG_FROM(StarterProcess, starterName, get_starter_executable, get_starter_log, get_starter_coredump_dir)

void StartdProcess::configOwn() {
  _name = startdName;
  const VnCluster* c = cluster();
  _executable = c ? c->get_startd_executable() : string();
  _log = c ? c->get_startd_log() : string();
  _coredumpdir = c ? c->get_startd_coredump_dir() : string();
  _start_drained = Master::theMaster ? Master::theMaster->startStartdDrained() : 0;
}

#undef CONFIG_FROM

// ---- validation ----

int DaemonProcess::validateOwn() {
  char text[4096];
  if (_executable.empty()) {
    std::snprintf(text, sizeof text, "%s not specified in config file.", _name.c_str());
    VN_ERROR_LOG(0, text);
    dprintfx(D_ALWAYS, "%s\n", text);
    return -1;
  }
  // access() judges by the real user id, not the effective one. For root, X_OK succeeds on a
  // regular file as soon as one execute bit is set.
  int rc = ::access(_executable.c_str(), X_OK);
  if (rc != 0) {
    // Saved at once, because the formatting and logging calls below may change errno.
    int err = errno;
    std::snprintf(text, sizeof text, "%s=%s: cannot execute.", _name.c_str(), _executable.c_str());
    VN_ERROR_LOG(0, text);
    dprintfx(D_ALWAYS, "%s accessx rc = %d, errno = %d\n", text, rc, err);
    return -1;
  }
  // The master runs its daemons as root: only a program that nobody but
  // root or the daemon user could change.
  VnConfig* config = VnNetProcess::theConfig;
  const std::string daemon_user =
      config && config->master_config_data ? config->master_config_data->varn_userid : std::string("varn");
  std::string why;
  if (!trusted::programIsTrusted(_executable.c_str(), {trusted::uidOf(daemon_user)}, why)) {
    std::snprintf(text, sizeof text, "%s=%s is not run: %s.", _name.c_str(), _executable.c_str(), why.c_str());
    VN_ERROR_LOG(0, text);
    dprintfx(D_ALWAYS, "%s\n", text);
    return -1;
  }
  if (_log.empty()) {
    std::snprintf(text, sizeof text, "%s log not specified in config file.", _name.c_str());
    VN_ERROR_LOG(0, text);
    dprintfx(D_ALWAYS, "%s\n", text);
    return -1;
  }
  // Success is 1, not 0; StartdProcess::validate compares with exactly that value.
  return 1;
}

// One lock covers both steps, so the getters never see half-replaced values. The mutex is not
// recursive: configOwn and validateOwn must not call getName() or another method that locks it.
int DaemonProcess::validate() {
  std::lock_guard<std::mutex> hold(_lock);
  configParms();
  return validateOwn();
}

// The node daemon passes only if the starter's program and log pass too. The starter lives on the
// stack and is destroyed on return, so it must never go through rel_ref, which would delete it.
int StartdProcess::validate() {
  int rc = DaemonProcess::validate();
  if (rc != 1) return rc;
  StarterProcess starter;
  return starter.validate();
}

// ---- command lines ----

std::vector<std::string> DaemonProcess::commandLine() {
  // Argument 0 is the daemon's name, not its path. With directory /c and core directory /d the
  // result is: name -f -c /c -C /d.
  std::vector<std::string> argv = {_name.c_str(), "-f", "-c", _comm_directory.c_str()};
  if (!_coredumpdir.empty()) {
    argv.push_back("-C");
    argv.push_back(_coredumpdir.c_str());
  }
  return argv;
}

// Here -c comes last: a drained start with /c and /d gives name -f -d -C /d -c /c.
std::vector<std::string> StartdProcess::commandLine() {
  std::vector<std::string> argv = {_name.c_str(), "-f"};
  if (_start_drained) argv.push_back("-d");
  if (!_coredumpdir.empty()) {
    argv.push_back("-C");
    argv.push_back(_coredumpdir.c_str());
  }
  argv.push_back("-c");
  argv.push_back(_comm_directory.c_str());
  return argv;
}

int DaemonProcess::spawn() {
  // Copies: a concurrent configParms does not change a start in progress.
  std::vector<std::string> argv = commandLine();
  std::string path = _executable.c_str();
  return Process::spawn(&_event, -1, nullptr, path, argv);
}

// ---- references ----

int DaemonProcess::get_ref(const char*) {
  std::lock_guard<std::mutex> hold(ref_lock);
  return ++ref_count;
}

int DaemonProcess::rel_ref(const char*) {
  int count;
  {
    std::lock_guard<std::mutex> hold(ref_lock);
    count = --ref_count;
  }
  if (count < 0) {
    dprintfx(D_ALWAYS, "%s: reference count of %s below zero.\n", __PRETTY_FUNCTION__, _name.c_str());
    std::abort();
  }
  // Deleted only after the block above has released ref_lock, since the mutex is a member of this
  // object. After this line only the local count may be used.
  if (count == 0) delete this;
  return count;
}

int DaemonProcess::display_ref() {
  std::lock_guard<std::mutex> hold(ref_lock);
  return ref_count;
}

// ---- signals and state ----

bool DaemonProcess::childRuns() { return pid >= 0 && !ended(); }

void DaemonProcess::reconfigDaemon() {
  std::lock_guard<std::mutex> hold(_lock);
  if (childRuns()) kill(SIGHUP);
}

// Clearing _runs_here and signalling happen under one lock. runDaemon therefore either sees 0
// before it starts a child, or has already started the child that gets the SIGTERM.
void DaemonProcess::terminateDaemon() {
  std::lock_guard<std::mutex> hold(_lock);
  _runs_here = 0;
  if (childRuns()) kill(SIGTERM);
}

void DaemonProcess::stopForShutdown() { terminateDaemon(); }

void DaemonProcess::sendSignal(int signal) {
  std::lock_guard<std::mutex> hold(_lock);
  if (childRuns()) kill(signal);
}

void DaemonProcess::decrementRestartCount() {
  std::lock_guard<std::mutex> hold(_lock);
  // Stops at zero, so quiet hours do not pile up extra restarts.
  if (_restarts > 0) --_restarts;
}

void DaemonProcess::wait() { _event.wait(); }

bool DaemonProcess::waitFor(int ms) {
  int code = 0;
  return _event.timed_wait(ms, &code) == 0;
}

void DaemonProcess::killGroup() {
  if (!childRuns()) return;
  pid_t group = pid;
  dprintfx(D_ALWAYS, "%s (pid %d) did not end after SIGTERM; killing its process group.\n", _name.c_str(),
           static_cast<int>(group));
  kill(SIGKILL);
  // The direct child was signalled above; this reaches whatever it left in its group. The test
  // matters because childRuns accepts pid 0, and kill with 0 would hit the caller's own group.
  if (group > 0) ::kill(-group, SIGKILL);
}

// A stop the master asked for needs nothing more; every other reason brings the master itself
// down.
void DaemonProcess::endDaemon(DaemonTermRC rc) {
  if (rc != MASTER_DIRECTED_TERMINATION && Master::theMaster) Master::theMaster->sigShutdownFailed();
}

string DaemonProcess::getName() {
  std::lock_guard<std::mutex> hold(_lock);
  return _name;
}
string DaemonProcess::getExecutable() {
  std::lock_guard<std::mutex> hold(_lock);
  return _executable;
}
string DaemonProcess::getCommDirectory() {
  std::lock_guard<std::mutex> hold(_lock);
  return _comm_directory;
}

}  // namespace master
