// DaemonProcess: one daemon the master runs on its machine (central manager,
// job-queue daemon, node daemon, keyboard daemon, region manager, resource
// manager), and the supervision of its process.
// Input:  the daemon's program, log and core-dump directory from the cluster
//         configuration (configParms); the master's communication directory,
//         restart budget and -d option.
// Action: validate() checks the configuration; spawn() starts the program as
//         a child of the master in a process group of its own with exactly
//         the daemon's command line (no shell, no descriptor of the master
//         but 0, 1 and 2); the supervising thread (startDaemonThread,
//         runDaemon) restarts a daemon that ends, within the hourly budget,
//         mails an obituary for the first death after a quiet time and
//         shuts the master down when the budget is spent or a start fails.
// Caveat: reference-counted (get_ref/rel_ref): the master's slot holds one
//         reference, the supervising thread another; the last release
//         deletes the object.  _lock guards the child, _runs_here and
//         _restarts; it is never held while the child runs.  _event is
//         posted whenever no child of the daemon runs.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "lib/thread/Event.h"
#include "lib/util/String.h"
#include "lib/process/Process.h"

namespace master {

enum DaemonTermRC {
  MASTER_DIRECTED_TERMINATION = 0,
  INSUFFICIENT_MEMORY = 1,
  RESTARTS_EXCEEDED = 2,
  UNSPECIFIED_TERMINATION = 3,
};

class DaemonProcess : public Process {
 public:
  DaemonProcess();
  ~DaemonProcess() override;

  // A new object of the daemon of `daemon_index` (Master::daemon_index),
  // no reference taken; null for any other value.
  static DaemonProcess* allocateDaemonProcess(int daemon_index);

  // Child side: the daemon gets a process group of its own.
  int initialize() override;
  void exec_failure() override;

  // 1 when the daemon can be started, -1 when not (messages written).
  virtual int validate();
  // Starts the program; the child's pid, or negative.
  virtual int spawn();
  int get_ref(const char* label);
  int rel_ref(const char* label);
  int display_ref();
  virtual void configParms();
  virtual void endDaemon(DaemonTermRC rc);

  void reconfigDaemon();
  void terminateDaemon();
  void sendSignal(int signal);
  void decrementRestartCount();
  void wait();
  // Waits at most `ms` for no child to run; true when none runs.
  bool waitFor(int ms);
  // Kills the daemon's whole process group (the stop's last resort).
  void killGroup();
  // Under _lock: no longer wanted (the master's shutdown), SIGTERM to a
  // running child.
  void stopForShutdown();

  string getName();
  string getExecutable();
  string getCommDirectory();
  // The arguments spawn gives the program (argument 0 first).
  virtual std::vector<std::string> commandLine();

  void startDaemonThread();
  static void startDaemon(void* self);
  DaemonTermRC runDaemon();

  // The child runs (started and not yet reaped).
  bool childRuns();

  string _name;
  string _executable;
  string _log;
  string _coredumpdir;
  std::mutex ref_lock;
  int ref_count = 0;
  std::mutex _lock;
  Event _event;
  string _comm_directory;
  int _restarts_per_hour = 0;
  int _runs_here = 1;
  int _restarts = 0;

 protected:
  // Validates program and log of this object: 1, or -1 after the messages.
  int validateOwn();
  // Sets the daemon's own values from the configuration (subclasses).
  virtual void configOwn() {}

};

class CMProcess : public DaemonProcess {
 public:
  ~CMProcess() override { stopDelivery(); }
 protected:
  void configOwn() override;
};
class ScheddProcess : public DaemonProcess {
 public:
  ~ScheddProcess() override { stopDelivery(); }
 protected:
  void configOwn() override;
};
class StartdProcess : public DaemonProcess {
 public:
  ~StartdProcess() override { stopDelivery(); }
  int validate() override;
  std::vector<std::string> commandLine() override;
  int _start_drained = 0;

 protected:
  void configOwn() override;
};
class KbddProcess : public DaemonProcess {
 public:
  ~KbddProcess() override { stopDelivery(); }
 protected:
  void configOwn() override;
};
class RegMgrProcess : public DaemonProcess {
 public:
  ~RegMgrProcess() override { stopDelivery(); }
 protected:
  void configOwn() override;
};
class ResMgrProcess : public DaemonProcess {
 public:
  ~ResMgrProcess() override { stopDelivery(); }
 protected:
  void configOwn() override;
};
// Only validated, as part of the node daemon's validation; never started.
class StarterProcess : public DaemonProcess {
 public:
  ~StarterProcess() override { stopDelivery(); }
 protected:
  void configOwn() override;
};

}  // namespace master
