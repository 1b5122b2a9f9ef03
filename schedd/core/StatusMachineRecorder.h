// StatusMachineRecorder: a view of the work the step state machine starts
// outside itself (completion, rejection, vacate, removal, the second phase
// of a start, reports to the central manager, mail, the spool, events).
// Input:  installed by a test with StatusMachineRecorder::install.
// Action: while one is installed, every such call is handed to record()
//         with its name, the step and its argument (a machine index or a
//         state); when record() answers true the call is taken as done and
//         does not run, so a table of states can be walked on a daemon that
//         talks to nobody.  The state machine itself always runs.
// Caveat: one recorder per process; install and remove it while no status
//         is being applied.
#pragma once

namespace schedd {

class ScheddStep;

class StatusMachineRecorder {
 public:
  virtual ~StatusMachineRecorder() = default;
  // `call` names the operation ("handleCompletion", "tryToEnqueue", ...).
  virtual bool record(const char* call, ScheddStep* ss, int arg) = 0;

  static void install(StatusMachineRecorder* r);
  static StatusMachineRecorder* current();
  // True when an installed recorder took the call.
  static bool taken(const char* call, ScheddStep* ss, int arg = -1);
};

}  // namespace schedd
