// StarterProcess: a starter process spawned by the node daemon: for a step
// (-s id), as a prestarted starter that waits for its step, or as a
// recovery starter (-r).
// Input:  the starter program path (Startd::Starter), the communication
//         directory, the cluster's starter core-dump directory and the
//         daemon's freezer directory.
// Action: builds the command line and, for a checkpointable or prestarted
//         starter, this daemon's environment with "MP_CHECKPOINT=yes";
//         spawns the program through the process manager (the child sets
//         its effective user to root) and starts one thread that waits for
//         its end (reaper), which hands the ended starter to the starter
//         table.
// Caveat: the reaper thread owns the object once it is started: it deletes
//         it after the starter table has let go of it.  A program that is
//         not executable is refused before any fork, so a missing starter
//         never becomes a child that dies at once.
#pragma once

#include <string>
#include <vector>

#include "lib/thread/Event.h"
#include "lib/process/Process.h"

namespace startd {

class StartdStep;

class StarterProcess : public Process {
 public:
  enum Kind { STEP = 0, PRESTARTED = 1, RECOVERY = 2 };

  StarterProcess() = default;
  ~StarterProcess() override;

  // The argument vector of each form; argument 0 is the program path.
  static std::vector<std::string> commandLine(Kind kind, const std::string& step_id);

  int exec_starter(const std::string& step_id);
  int exec_starter();
  int exec_recover_starter(const std::string& step_id);
  // In the child, before the program runs.
  int initialize() override;
  // Gives the step to this prestarted starter; answers its pid.
  int assignJobStep(StartdStep* s);
  // Starts the thread that waits for the child.
  void starterWait();
  // Removes <comm dir>/.<pid>_startd_sun when it exists.
  void deleteStarterUnixPath();
  // The waiting thread's body.
  static void reaper(void* self);
  // Signals every starter whose end a reaper thread still waits for: at
  // shutdown, also one no table holds any more (a prestarted starter whose
  // step has ended but which has not ended itself yet), so that the
  // daemon's end does not wait for it.
  static void signalAllWaitedFor(int sig);

  Event event;
  std::string step_id;
  int enable_checkpointing = 0;
  StartdStep* step = nullptr;
  Kind kind = STEP;
  bool counted_for_shutdown = false;
  // The starter's freezer group was emptied and removed by its reaper.
  bool tracking_swept = false;

 private:
  int spawnKind(Kind k, const std::string& step_id);
  // Registers the pid with process tracking; drains the node on failure.
  void registerTracking();
};

}  // namespace startd
