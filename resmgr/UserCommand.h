// UserCommand: the base of the resource manager's queries.
// Input:  a query's connection, with its authenticated user (CmdUser); the
//         query parameters the subclass decodes.
// Action: holds the selection lists a query copies out of its parameters
//         and writes the ending integer that closes every answer: bit 1
//         when the authenticated requester is one of the configured
//         administrators, bit 2 when the job cache may lack jobs, then the
//         end of the record.
// Caveat: the ending integer only informs the requester; nothing takes it
//         as a permission.  Queries run without the global control lock.
#pragma once

#include "lib/trans/InboundTransAction.h"
#include "lib/util/String.h"
#include "lib/model/Vector.h"

class Step;

namespace resmgr {

class UserCommand : public VnUserCommand {
 public:
  // Routing words of answers: to a command, to the user interface.
  static constexpr unsigned kToCommand = 0xC1000000u;
  static constexpr unsigned kToUserInterface = 0xC8000000u;

  UserCommand(VnStream* s, Machine* m) : VnUserCommand(s, m) {}
  void set_thread_control() override;
  virtual int check_step(Step*) { return 1; }
  // Holds the query back while the job cache still lacks job-queue
  // daemons' job lists (within the wait after the start); the answer then
  // says whether it is complete.
  void awaitJobLists();
  void send_ending_integer();

  // The ending integer's bits: the requester is an administrator; the
  // answer may lack jobs (a job-queue daemon has not sent its list since
  // the resource manager started).
  static constexpr int kEndingAdministrator = 1;
  static constexpr int kEndingIncomplete = 2;
  bool incomplete = false;

  Vector<string> CmdUserList{0, 5};
  Vector<string> CmdHostList{0, 5};
  Vector<string> CmdStepList{0, 5};
  Vector<string> CmdJobList{0, 5};
  Vector<string> CmdGroupList{0, 5};
  Vector<string> CmdClassList{0, 5};
  int CmdT = 0;
  int CmdStepFound = 0;
  int check_host = 1;

 protected:
  ~UserCommand() override = default;
};

}  // namespace resmgr
