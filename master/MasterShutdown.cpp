// MasterShutdown: the orderly shutdown, the direct exit, the daemon restart
// on SIGINT, the signals, and the TIME-WAIT recycling switch.
#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "master/DaemonProcess.h"
#include "lib/process/DaemonRas.h"
#include "master/Master.h"
#include "master/MasterScheddHosts.h"
#include "master/MasterFailover.h"
#include "master/MasterCkptOrder.h"
#include "master/MasterNames.h"
#include "lib/log/Printer.h"
#include "lib/log/dprintfx.h"
#include "lib/thread/Thread.h"

namespace master {


bool Master::isShuttingDown() {
  std::shared_lock<std::shared_mutex> hold(shutting_down_lock);
  return shutting_down == SHUTDOWN_ACTIVE;
}

void Master::sigShutdown() { sigShutdownWith(0); }
void Master::sigShutdownFailed() { sigShutdownWith(1); }

void Master::sigShutdownWith(int rc) {
  {
    std::unique_lock<std::shared_mutex> hold(shutting_down_lock);
    if (shutting_down != SHUTDOWN_NOT_ACTIVE) return;
    shutdown_rc = rc;
    shutting_down = SHUTDOWN_ACTIVE;
  }
  // A thread of its own (joined at the end of the program): the signal
  // thread goes on taking signals while the daemons stop.
  int rc_start = Thread::start(&Master::startShutdown, this, UNCONTROLLED_THREAD, "shutdown");
  if (rc_start < 0) {
    dprintfx(D_ALWAYS, "Cannot start new shutdown thread. rc = %d\n", rc_start);
    std::fflush(nullptr);
    ::_exit(1);
  }
}

void Master::startShutdown(void* master) {
  auto* m = static_cast<Master*>(master);
  m->stopTimers();
  m->modifyTCPreuse();
  m->terminateDaemons();
  m->terminateUserProcesses();
  m->shutdown();
}

void Master::stopTimers() {
  theRestartTimer.update_interval(0);
  if (theScheddHostTimer) theScheddHostTimer->update_interval(0);
  // No role is taken over or handed back while the master ends.
  for (auto* timer : {theCMRTimer.get(), theRESDRTimer.get(), theRegMgrRTimer.get()})
    if (timer) timer->update_interval(0);
}

void Master::terminateDaemons() {
  std::vector<DaemonProcess*> stopped;
  {
    std::unique_lock<std::shared_mutex> hold(daemon_list_lock);
    for (DaemonProcess*& d : daemon_processes)
      if (d) {
        d->stopForShutdown();
        stopped.push_back(d);
        d = nullptr;
      }
  }
  for (DaemonProcess* d : stopped) {
    // A daemon that ignores SIGTERM is not waited for without end.
    if (!d->waitFor(stop_grace_ms)) {
      d->killGroup();
      d->wait();
    }
    string name = d->_name;
    int count = d->rel_ref(__PRETTY_FUNCTION__);
    dprintfx(D_REFCOUNT, "%s : %s reference count decremented to %d\n", __PRETTY_FUNCTION__, name.c_str(), count);
  }
}

void Master::terminateUserProcesses() {
  // The checkpoint tools still running are ended with the master.
  std::shared_lock<std::shared_mutex> hold(user_process_list_lock);
  UiLink<MasterUserProcess>* c = nullptr;
  for (MasterUserProcess* up = user_process_list.next(c); up; up = user_process_list.next(c)) up->kill(SIGTERM);
}

void Master::shutdown() {
  restoreTCPreuse();
  {
    std::shared_lock<std::shared_mutex> hold(shutting_down_lock);
    exit_code = shutdown_rc;
  }
  dprintfx(D_ALWAYS, "%s on %s is ending, exit code %d.\n", myName(), my_hostname.c_str(), exit_code);
  _ras_timer.stop();
  daemonras::finish();
  // The skeleton wakes the listeners, waits for them and ends the process
  // with exit_code.
  VnNetProcess::shutdown();
}

void Master::exit(int rc) {
  bool under_way;
  {
    std::unique_lock<std::shared_mutex> hold(shutting_down_lock);
    under_way = shutting_down != SHUTDOWN_NOT_ACTIVE;
    if (!under_way) {
      shutting_down = SHUTDOWN_ACTIVE;
      shutdown_rc = rc;
    }
  }
  if (under_way) {
    dprintfx(D_ALWAYS, "Master::exit() called during shutdown, exiting immediately.\n");
    rc = 1;
  }
  restoreTCPreuse();
  if (rc != 0 && Printer::defPrinter()) Printer::defPrinter()->dumpLogsToFile();
  std::fflush(nullptr);
  // The process ends here whatever thread asked: daemons are not stopped.
  ::_exit(rc);
}

void Master::restart_master() {
  {
    std::unique_lock<std::shared_mutex> hold(shutting_down_lock);
    if (shutting_down != SHUTDOWN_NOT_ACTIVE) return;
    shutting_down = SHUTDOWN_ACTIVE;
  }
  stopTimers();
  modifyTCPreuse();
  terminateDaemons();
  restoreTCPreuse();
  terminateUserProcesses();
  // Every socket and pipe of the process is close-on-exec: the new image
  // binds the same ports again, and no daemon holds them.
  std::string exec = MasterExec.c_str();
  std::fflush(nullptr);
  if (::geteuid() != 0 && ::seteuid(0) != 0)
    dprintfx(D_ALWAYS, "%s: cannot take the effective user id 0 (errno %d).\n", __PRETTY_FUNCTION__, errno);
  ::execl(exec.c_str(), base_name.c_str(), "-r", static_cast<char*>(nullptr));
  int err = errno;
  dprintfx(D_ALWAYS, "Error: Exec of \"%s\" on \"%s\" failed - errno = %d. Varnock will be terminated.\n",
           master_names::masterName, my_hostname.c_str(), err);
  {
    std::unique_lock<std::shared_mutex> hold(shutting_down_lock);
    shutting_down = SHUTDOWN_NOT_ACTIVE;
  }
  sigShutdown();
}

void Master::shutdownCmd() {
  dprintfx(D_ALWAYS, "Master shutting down now.\n");
  sigShutdown();
}

// ---- signals ----

void Master::set_sigs() {
  registerSignal(SIGHUP);
  registerSignal(SIGINT);
  registerSignal(SIGQUIT);
  registerSignal(SIGTERM);
  registerSignal(SIGUSR2);
  ignoreSignal(SIGPIPE);
  // The daemons' ends are reaped by the process layer's own reaper thread
  // (never by the signal thread, which may be waiting for a stopped daemon
  // in a reconfiguration) and posted to their objects' events.
}

void Master::handleSigterm() {
  dprintfx(D_ALWAYS, "Received SIGTERM, shutting down master...\n");
  sigShutdown();
}

void Master::handleSigquit() {
  dprintfx(D_ALWAYS, "Received SIGQUIT, shutting down master...\n");
  sigShutdown();
}

void Master::handleSigint() {
  dprintfx(D_ALWAYS, "Received SIGINT. Killing and restarting all daemons...\n");
  int rc = Thread::start(&Master::sigintShutdownRestart, this, UNCONTROLLED_THREAD, "restart all");
  if (rc < 0) {
    dprintfx(D_ALWAYS, "Cannot start new shutdown-restart thread. rc = %d\n", rc);
    std::fflush(nullptr);
    ::_exit(1);
  }
}

void Master::sigintShutdownRestart(void* master) {
  auto* m = static_cast<Master*>(master);
  m->modifyTCPreuse();
  m->terminateDaemons();
  m->restoreTCPreuse();
  m->terminateUserProcesses();
  m->config_lock.pr("Master::sigintShutdownRestart");
  m->moveDaemons();
  m->config_lock.v("Master::sigintShutdownRestart");
}


// ---- TIME-WAIT recycling ----

namespace {
// Replaces `from` by `to` as the first character of the setting; true when
// it did.
bool switch_setting(char from, char to) {
  FILE* f = std::fopen(master_names::kTcpReuseFile, "r+");
  if (!f) return false;
  char buf[1024];
  size_t n = std::fread(buf, 1, sizeof buf, f);
  bool done = false;
  if (n > 0 && buf[0] == from) {
    std::rewind(f);
    std::fputc(to, f);
    std::fflush(f);
    done = true;
  }
  std::fclose(f);
  return done;
}
}  // namespace

void Master::modifyTCPreuse() {
  if (!tcp_reuse_env_var_set) return;
  if (switch_setting('0', '1')) tcp_reuse_setting_modified = true;
}

void Master::restoreTCPreuse() {
  if (!tcp_reuse_env_var_set || !tcp_reuse_setting_modified) return;
  if (switch_setting('1', '0')) tcp_reuse_setting_modified = false;
}

}  // namespace master
