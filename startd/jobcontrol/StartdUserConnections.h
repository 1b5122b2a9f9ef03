// StartdUserConnections: user connections handed to a running step's
// starter: the launcher's open-socket request (76, "PassOpenSocketStartd"),
// its request for a task manager (130, "SpawnParallelTaskManager"), the
// MPICH launcher's task request (167, "SpawnMpichParallelTaskCmd") and a
// request for an SSH daemon of the step (241, "SpawnSSHDCmd", served as
// 167 is).
// Input:  one record: the step id (the rest of the record is skipped);
//         what follows on the connection belongs to the starter.
// Action: 76 answers 1 first.  The connection (its descriptor) goes with
//         the command word to the step's starter over
//         <comm>/.<starter pid>_pos_sun: one write of the 4-byte word in
//         host order, then one sendmsg of 2 zero bytes carrying the
//         descriptor.  A step that is not in the starter table is answered
//         -8 on the connection; a step whose starter does not take
//         connections (not READY yet) -2.
// Caveat: a connection that names a step runs commands as its owner, so it
//         is passed only for the step's owner (the connection's proven
//         user) or a daemon of the cluster; anybody else is answered
//         kNotAuthorised (-14) and nothing is passed.  Refused while the
//         daemon shuts down.
#pragma once

#include <string>

#include "startd/core/InboundStartd.h"

namespace startd {

class UserConnectionCommand : public InboundStartd {
 public:
  UserConnectionCommand(VnStream* s, Machine* m) : InboundStartd(s, m) {}
  void do_command() override;
  static constexpr int kUnknownStep = -8;
  static constexpr int kNotReady = -2;
  static constexpr int kNotAuthorised = -14;

 protected:
  ~UserConnectionCommand() override = default;
};

class PassOpenSocketCommand : public UserConnectionCommand {
 public:
  PassOpenSocketCommand(VnStream* s, Machine* m) : UserConnectionCommand(s, m) {}

 protected:
  ~PassOpenSocketCommand() override = default;
};

class SpawnParallelTaskManagerInboundTransaction : public UserConnectionCommand {
 public:
  SpawnParallelTaskManagerInboundTransaction(VnStream* s, Machine* m) : UserConnectionCommand(s, m) {}

 protected:
  ~SpawnParallelTaskManagerInboundTransaction() override = default;
};

class SpawnMpichParallelTaskInboundTransaction : public UserConnectionCommand {
 public:
  SpawnMpichParallelTaskInboundTransaction(VnStream* s, Machine* m) : UserConnectionCommand(s, m) {}

 protected:
  ~SpawnMpichParallelTaskInboundTransaction() override = default;
};

class SpawnSSHDInboundTransaction : public SpawnMpichParallelTaskInboundTransaction {
 public:
  SpawnSSHDInboundTransaction(VnStream* s, Machine* m) : SpawnMpichParallelTaskInboundTransaction(s, m) {}

 protected:
  ~SpawnSSHDInboundTransaction() override = default;
};

// Passes `fd` with `command` to the starter listening on `path`; 0 when
// passed, else an errno.  Every wait is bounded (5 s).
int passOpenSocket(const std::string& path, int command, int fd);

}  // namespace startd
