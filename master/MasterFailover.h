// MasterFailover: the master's side of the manager fail-over: the role
// timers, the heartbeats between the candidates' masters (68 central
// manager, 194 resource manager, 198 region manager) and the retiring
// messages of a holder that hands a role back (70, 196, 200).
// Input:  heartbeats and retiring messages: an empty record from another
//         master, root or the cluster's daemon user on a configured machine
//         (the rows' rule) that is a candidate of the role (checked here on
//         the connection's proven machine, never on the record).
// Action: a heartbeat refreshes its candidate's entry; one from a candidate
//         that counted as down is news of a holder (Master::cm_notify and
//         its twins).  A retiring message to the holder restarts its
//         daemon when it has held the role for more than one heartbeat
//         interval.  The timers run each role's state machine
//         (ManagerFailover).
// Caveat: a datagram heartbeat that cannot be sent is sent once more as a
//         stream; a stream heartbeat is then given up.  Retiring messages
//         are retried by the queue.
#pragma once

#include "lib/thread/IntervalTimer.h"
#include "lib/trans/InboundTransAction.h"
#include "lib/trans/OutboundTransAction.h"
#include "master/MasterManagerTimeouts.h"

namespace master {

// The periodic action of one role (CMRTimer, RESDRTimer, RegMgrRTimer).
class ManagerRoleTimer : public IntervalTimer {
 public:
  explicit ManagerRoleTimer(ManagerRole r) : role(r) {}
  ~ManagerRoleTimer() override { stop(); }
  void IntervalAction() override;
  const ManagerRole role;
};

// 68, 194, 198 to the master of a candidate below this one.
class ManagerHeartbeatCommandOut : public OutboundTransAction {
 public:
  ManagerHeartbeatCommandOut(ManagerRole r, SocketType type, std::string to);
  void do_command() override;
  int reInit(int attempt) override;
  const ManagerRole role;
  const SocketType sock_type;
  const std::string host;  // the destination machine

 protected:
  ~ManagerHeartbeatCommandOut() override;
};

class ManagerHeartbeatCommandIn : public InboundTransAction {
 public:
  ManagerHeartbeatCommandIn(VnStream* s, Machine* m, ManagerRole r) : InboundTransAction(s, m), role(r) {}
  void senderRefused() override;
  void do_command() override;
  const ManagerRole role;
};

class CMheartbeatCommandIn : public ManagerHeartbeatCommandIn {
 public:
  CMheartbeatCommandIn(VnStream* s, Machine* m) : ManagerHeartbeatCommandIn(s, m, ManagerRole::Central) {}
};
class RESDheartbeatCommandIn : public ManagerHeartbeatCommandIn {
 public:
  RESDheartbeatCommandIn(VnStream* s, Machine* m) : ManagerHeartbeatCommandIn(s, m, ManagerRole::Resource) {}
};
class RegMgrheartbeatCommandIn : public ManagerHeartbeatCommandIn {
 public:
  RegMgrheartbeatCommandIn(VnStream* s, Machine* m) : ManagerHeartbeatCommandIn(s, m, ManagerRole::Region) {}
};

// 70, 196, 200 to the master of the candidate the role is handed back to.
class ManagerRetiringCommandOut : public OutboundTransAction {
 public:
  explicit ManagerRetiringCommandOut(ManagerRole r);
  void do_command() override;
  const ManagerRole role;

 protected:
  ~ManagerRetiringCommandOut() override;
};

class ManagerRetiringCommandIn : public InboundTransAction {
 public:
  ManagerRetiringCommandIn(VnStream* s, Machine* m, ManagerRole r) : InboundTransAction(s, m), role(r) {}
  void senderRefused() override;
  void do_command() override;
  const ManagerRole role;
};

class CMretiringCommandIn : public ManagerRetiringCommandIn {
 public:
  CMretiringCommandIn(VnStream* s, Machine* m) : ManagerRetiringCommandIn(s, m, ManagerRole::Central) {}
};
class RESDretiringCommandIn : public ManagerRetiringCommandIn {
 public:
  RESDretiringCommandIn(VnStream* s, Machine* m) : ManagerRetiringCommandIn(s, m, ManagerRole::Resource) {}
};
class RegMgrretiringCommandIn : public ManagerRetiringCommandIn {
 public:
  RegMgrretiringCommandIn(VnStream* s, Machine* m) : ManagerRetiringCommandIn(s, m, ManagerRole::Region) {}
};

}  // namespace master
