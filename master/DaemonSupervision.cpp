// DaemonSupervision: the supervising thread of each daemon and the restart
// timer that gives the hourly budget back.
#include <sys/wait.h>

#include <cstdio>
#include <thread>

#include "master/DaemonProcess.h"
#include "master/Master.h"
#include "master/OrvexErrorLog.h"
#include "lib/log/dprintfx.h"
#include "lib/process/NetProcess.h"
#include "lib/thread/Thread.h"

namespace master {


// Runs one thread per daemon that starts the child, waits for its end and starts it again until
// the daemon is unwanted, a start fails or the restart budget is used up. startDaemonThread takes
// a reference for the thread, startDaemon reports the outcome and gives the reference back, and
// runDaemon holds the loop. _lock is held while deciding and starting, and released while the
// child runs. RestartTimer lowers the restart counts that runDaemon raises.
void DaemonProcess::startDaemonThread() {
  Master* m = Master::theMaster;
  if (m && m->NotFlag) {
    dprintfx(D_ALWAYS, "NOT Starting \"%s\" because the -n option was specified.\n", _executable.c_str());
    return;
  }
  int count = get_ref(__PRETTY_FUNCTION__);
  dprintfx(D_REFCOUNT, "%s : %s reference count incremented to %d\n", __PRETTY_FUNCTION__, _name.c_str(), count);
  // One supervising thread per daemon for the daemon's life, named after it
  // and joined at the end of the program.
  const std::string thread_name = "sv " + std::string(_name.c_str());
  int rc = Thread::start(&DaemonProcess::startDaemon, this, UNCONTROLLED_THREAD, thread_name.c_str());
  if (rc < 0) {
    dprintfx(D_ALWAYS, "Cannot start new %s thread. rc = %d\n", _name.c_str(), rc);
    // No thread exists to give this reference back. If it was the last one the object is gone, so
    // only the local m is used afterwards.
    rel_ref(__PRETTY_FUNCTION__);
    if (m) m->exit(1);
  }
}

void DaemonProcess::startDaemon(void* self) {
  auto* d = static_cast<DaemonProcess*>(self);
  DaemonTermRC rc = d->runDaemon();
  Master* m = Master::theMaster;
  if (m) m->config_lock.pr("DaemonProcess::startDaemon");
  if (rc == RESTARTS_EXCEEDED && m) m->mail_exceeded_restarts_per_hour(d->_name.c_str());
  d->endDaemon(rc);
  if (m) m->config_lock.v("DaemonProcess::startDaemon");
  // Copied because rel_ref may delete the object before the message is written.
  string name = d->_name;
  int count = d->rel_ref(__PRETTY_FUNCTION__);
  dprintfx(D_REFCOUNT, "%s : %s reference count decremented to %d\n", __PRETTY_FUNCTION__, name.c_str(), count);
}

DaemonTermRC DaemonProcess::runDaemon() {
  dprintfx(D_FULLDEBUG, "Entering %s for %s\n", __PRETTY_FUNCTION__, _name.c_str());
  Master* m = Master::theMaster;
  const char* host = m ? m->my_hostname.c_str() : "";
  DaemonTermRC rc;
  std::unique_lock<std::mutex> hold(_lock);
  for (;;) {
    if (_runs_here == 0) {
      _event.post_ready();
      rc = MASTER_DIRECTED_TERMINATION;
      break;
    }
    // Reset before the start, so the post of a child that ends at once is not wiped out.
    _event.reset();
    int switched = NetProcess::setEuid(0);
    int child = spawn();
    // Undone only if the switch succeeded; otherwise there is nothing to take back.
    if (switched == 0) NetProcess::unsetEuid();
    if (child < 0) {
      dprintfx(D_ALWAYS, "Cannot spawn new %s Process\n", _name.c_str());
      _event.post_ready();
      rc = INSUFFICIENT_MEMORY;
      break;
    }
    dprintfx(D_ALWAYS, "%s started, pid = %d\n", _name.c_str(), child);
    char text[512];
    std::snprintf(text, sizeof text, "Started %s, pid and pgroup = %d", _name.c_str(), child);
    VN_ERROR_LOG(0, text);

    // The child runs: no lock is held, so stops and signals never wait.
    string name = _name, program = _executable, log = _log;
    hold.unlock();
    _event.wait();
    // The event is posted just before the process layer marks the child
    // ended; a restart waits for that mark.
    int status = Process::wait();
    // When wait() has no status to give, the one recorded in exit_status is used.
    if (status == -1) status = exit_status;
    int runs, restarts;
    {
      std::lock_guard<std::mutex> peek(_lock);
      runs = _runs_here;
      restarts = _restarts;
    }
    bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    // Mail goes out only for a daemon still wanted, not ended by SIGKILL, and with no restart on
    // its count. config_lock is taken while _lock is free, so this thread never waits for it
    // holding _lock.
    if (runs == 1 && !killed && restarts == 0 && m) {
      m->config_lock.pr("DaemonProcess::runDaemon");
      m->obituary(status, name, program, log);
      m->config_lock.v("DaemonProcess::runDaemon");
    }
    hold.lock();
    // Checked again, because terminateDaemon can run while the lock is released; such an end is no
    // death to restart.
    if (_runs_here == 0) {
      rc = MASTER_DIRECTED_TERMINATION;
      break;
    }
    if (WIFSIGNALED(status))
      dprintfx(D_ALWAYS, "\"%s\" on \"%s\" died due to signal %d, attempting to restart\n", _name.c_str(), host,
               WTERMSIG(status));
    else
      dprintfx(D_ALWAYS, "\"%s (configured as %s)\" on \"%s\" exited with status %d, attempting to restart.\n",
               _name.c_str(), _executable.c_str(), host, WEXITSTATUS(status));
    std::snprintf(text, sizeof text, "The %s (process %d) died.\n", _name.c_str(), child);
    VN_ERROR_LOG(0, text);
    ++_restarts;
    // With a budget of 2, the first and second deaths restart the daemon and the third makes the
    // count 3 and ends the loop. With 0 the first death ends it.
    if (_restarts <= _restarts_per_hour) continue;
    rc = RESTARTS_EXCEEDED;
    break;
  }
  hold.unlock();
  dprintfx(D_FULLDEBUG, "Leaving %s for %s, rc = %d\n", __PRETTY_FUNCTION__, _name.c_str(), static_cast<int>(rc));
  return rc;
}

// ---- the restart budget ----

void RestartTimer::IntervalAction() {
  dprintfx(D_FULLDEBUG, "Entering RestartTimer::IntervalAction \n");
  if (Master::theMaster) Master::theMaster->decrementRestartCounts();
}

void Master::decrementRestartCounts() {
  // Shared access is enough: the list is only read, and each count changes under its daemon's own
  // _lock.
  std::shared_lock<std::shared_mutex> hold(daemon_list_lock);
  for (DaemonProcess* d : daemon_processes)
    if (d) d->decrementRestartCount();
}

}  // namespace master
