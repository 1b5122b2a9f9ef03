// StartdStep: the node daemon's step, as far as the daemon core needs it:
// rebuilding a step from its status file after a restart, telling whether it
// has ended, and sending its (final) status on.
// Input:  a status file ("job_status.<step id>") and the directory that holds
//         it and the step's usage file.
// Action: reconstruct() reads the records the node daemon and the starter
//         wrote; processStatus() hands the status to the daemon's status
//         sender, or queues the status transaction (63) to the step's
//         job-queue daemon when none is installed.  The usage records of the
//         status file hold a Rusage each, in its fast path.
// Caveat: callers hold _statusLock for writing around processStatus() and
//         _childrenStatusLock around changes of _hstate.
#pragma once

#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "lib/model/Step.h"

class StartdStep : public Step {
 public:
  explicit StartdStep(int flags) : Flags(flags) {}
  // The factory the daemon installs as Step::_allocFcn: every step the
  // library decodes in the node daemon is a StartdStep.
  static Step* createStartdStep() { return new StartdStep(0); }

  // Rebuilds the step from `file` (a name in `dir`, or a path); true when
  // every record the daemon needs was read.
  bool reconstruct(const char* file, const char* dir);
  // Status states 6-17, and any state outside 1-20, count as ended.
  bool isTerminated() const;
  // 0 when no collection from child node daemons was started.
  int reCollectHierStatus();
  // Sends the step's status on: to the installed sender when there is one,
  // else straight to the step's job-queue daemon.
  void processStatus();
  // The step's status on this machine, as a new object (the caller owns it).
  Status* currentStatus() const;
  // Queues the step's status for its job-queue daemon (command 63); 0 when
  // it could not be queued.
  int sendStatusToSchedd();
  void processStatusAlways() { processStatus(); }
  void failedRecovery();

  std::string stepId() const { return step_id.c_str(); }

  // When set, takes the step's status in place of the direct report (the
  // node tree's code, tests).
  static std::function<void(StartdStep&)> statusSender;

  int StarterPid = 0;
  int Flags = 0;
  int _hstate = 0;
  std::shared_mutex _childrenStatusLock;
  std::shared_mutex _statusLock;

  std::string schedd_host;
  std::string class_name;
  std::string message;
  int status_state = 0;  // the step's status (Status::state_code) on this node
  int uid = -1;
  std::vector<std::string> all_children;
  std::string status_file;  // path of the file the step was rebuilt from
};

// Whether `id` can name files and directories in the execute directory: not
// empty, at most 255 bytes, no "/", no NUL, not "." or "..".
bool validStepId(const std::string& id);
