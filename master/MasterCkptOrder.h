// MasterCkptOrder: the master runs the checkpoint tool of a step of the
// checkpoint/restart product, as the job's user.
//   MasterUserProcess: a child of the master that takes the user's groups
//     and identity, in a process group of its own, before the tool runs;
//     the master's list of them lets an abort find a run by step id and
//     the shutdown end them all.
//   MasterCkptOrderInboundTransaction (94): an order from this machine's
//     node daemon.  The start goes back to the node daemon as an update
//     (93); a thread of its own runs the tool, reads everything it writes
//     on both its outputs, waits for it, and sends the end with the tool's
//     code and error text to the step's job-queue daemon.  An abort order
//     interrupts the running tool (SIGINT).
// Input:  the order's parameters with the job owner's credential.
// Action: the tool's argv is built word by word, never through a shell: the
//         product's job id, the checkpoint folder ("/ckpt_1" or "/ckpt_0"
//         after the step's folder) and "-k" for a checkpoint that ends the
//         step.
// Caveat: an order without a credential, for root or for a system account
//         (uid below kMinUserUid), for a user this machine does not know,
//         with a job id that is not a number or a folder that is not an
//         absolute path of plain components is refused before any fork.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "lib/model/CkptUpdateData.h"
#include "lib/model/VexalonCkptParms.h"
#include "lib/process/Process.h"
#include "lib/process/ProcessIdentity.h"
#include "lib/trans/InboundTransAction.h"

class VnMachine;

// The lowest uid a checkpoint tool runs as.
constexpr unsigned kMinUserUid = 100;

class MasterUserProcess : public Process {
 public:
  enum process_type { GENERAL = 0, VEXA_CHECKPOINT = 1 };

  MasterUserProcess(const ProcessIdentity& credential, const std::string& cmd_name, const std::string& id);
  ~MasterUserProcess() override;

  int initialize() override;
  void exec_failure() override;
  virtual int type() const { return GENERAL; }

  int get_ref(const char* label);
  int rel_ref(const char* label);

  std::string cmdName;
  std::string _id;

 private:
  std::mutex ref_lock;
  int ref_count = 0;
};

class MasterUserVexaCheckpointProcess : public MasterUserProcess {
 public:
  using MasterUserProcess::MasterUserProcess;
  int type() const override { return VEXA_CHECKPOINT; }
  // Set by an abort order that the soft time limit caused.
  bool soft_limit_exceeded = false;
};

class MasterCkptOrderInboundTransaction : public VnUserCommand {
 public:
  MasterCkptOrderInboundTransaction(VnStream* s, Machine* m);
  void do_command() override;

  static void ckptProcessThread(void* arg);
  void runCkptProcess();

  std::string _step_id;
  time_t _ckpt_start_time = 0;
  std::string _startd_host;
  std::string _schedd_host;
  VexalonCkptParms* _ckpt_parms = nullptr;
  ProcessIdentity _identity;

 protected:
  ~MasterCkptOrderInboundTransaction() override;
};

// The folder of the checkpoint product's tools: the starter program's, ""
// when the configuration names none.
std::string vexaToolFolder();
// Starts the tool `argv` (path first) as `up`'s user, entered in the
// master's list of user processes before it starts, so that an abort finds
// it at once; fds get its standard input, output and error.  The pid, or
// -1 with the 6381-905 text for `name` in `error` (the process stays in
// the list: its caller takes it out).
int startUserTool(MasterUserVexaCheckpointProcess* up, const char* name, std::vector<std::string>& argv, int fds[3],
                  std::string& error);

// The checkpoint subfolder's tag: 0 (write "ckpt_1") when dir/ckpt_1 is
// missing or not newer than dir/ckpt_0, else 1 (write "ckpt_0").
int getVexalonCkptTag(const std::string& dir);
// The tool's argv for an order (path first).
std::vector<std::string> vexaCheckpointArgs(const std::string& tool, const VexalonCkptParms& p);
