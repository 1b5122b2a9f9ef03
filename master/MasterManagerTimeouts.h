// MasterManagerTimeouts: a local daemon's report that it could not reach a
// manager (66 central manager, 192 resource manager, 197 region manager),
// the masters' questions who holds a manager role (69, 195, 199), and the
// notices by which the master tells its local daemons the manager it knows
// (67, 193, 189).
// Input:  66, 192 and 197: one record holding the silent manager's host
//         name, only from a daemon of this machine (root or the cluster's
//         daemon user); 69, 195 and 199: an empty record from a master
//         (root or the cluster's daemon user on its machine).
// Action: a report naming another manager than the master knows tells the
//         local daemons the master's name; a report about the manager that
//         runs here mails the administrators; any other report asks the
//         master of every candidate of the role.  The master that holds the
//         role answers a question with a notice of the holder to the
//         asking master.  No reply is sent on any of them.
//         193 from this machine's resource manager spreads its name to the
//         masters of the cluster and the local daemons; 193 from another
//         master names a candidate of the role, which the local daemons
//         are told.
// Caveat: questions that cannot be delivered are dropped; a notice is
//         tried twice, and only once while the master shuts down.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "lib/trans/InboundTransAction.h"
#include "lib/trans/OutboundTransAction.h"
#include "lib/util/String.h"
#include "master/ManagerFailover.h"

namespace master {


// 66, 192, 197: a local daemon's report of a silent manager.
class ManagerTimeoutCommand : public InboundTransAction {
 public:
  ManagerTimeoutCommand(VnStream* s, Machine* m, ManagerRole r) : InboundTransAction(s, m), role(r) {}
  void senderRefused() override;
  void do_command() override;
  const ManagerRole role;
  string manager;  // the manager the daemon could not reach
};

class CMtimeoutCommand : public ManagerTimeoutCommand {
 public:
  CMtimeoutCommand(VnStream* s, Machine* m) : ManagerTimeoutCommand(s, m, ManagerRole::Central) {}
};
class RESDtimeoutCommand : public ManagerTimeoutCommand {
 public:
  RESDtimeoutCommand(VnStream* s, Machine* m) : ManagerTimeoutCommand(s, m, ManagerRole::Resource) {}
};
class RegMgrtimeoutCommand : public ManagerTimeoutCommand {
 public:
  RegMgrtimeoutCommand(VnStream* s, Machine* m) : ManagerTimeoutCommand(s, m, ManagerRole::Region) {}
};

// 69, 195, 199 from another master: who holds the role?
class ManagerRequestCommandIn : public InboundTransAction {
 public:
  ManagerRequestCommandIn(VnStream* s, Machine* m, ManagerRole r) : InboundTransAction(s, m), role(r) {}
  void senderRefused() override;
  void do_command() override;
  const ManagerRole role;
};

class CMrequestCommandIn : public ManagerRequestCommandIn {
 public:
  CMrequestCommandIn(VnStream* s, Machine* m) : ManagerRequestCommandIn(s, m, ManagerRole::Central) {}
};
class RESDrequestCommandIn : public ManagerRequestCommandIn {
 public:
  RESDrequestCommandIn(VnStream* s, Machine* m) : ManagerRequestCommandIn(s, m, ManagerRole::Resource) {}
};
class RegMgrrequestCommandIn : public ManagerRequestCommandIn {
 public:
  RegMgrrequestCommandIn(VnStream* s, Machine* m) : ManagerRequestCommandIn(s, m, ManagerRole::Region) {}
};

// 67: the central manager of this machine announces itself (an empty
// record: the local daemons are told), or a master names the holder of the
// central manager's role (one record holding the host name), taken only
// when it is a candidate of the role.
class CMnotifyCommandIn : public InboundTransAction {
 public:
  CMnotifyCommandIn(VnStream* s, Machine* m) : InboundTransAction(s, m) {}
  void senderRefused() override;
  void do_command() override;
  string central_manager;
};

// 193: the resource manager of this machine announces itself (an empty
// record), or a master names the resource manager it learned (one record
// holding the host name): an empty record from another machine is refused.
class RESDnotifyCommandIn : public InboundTransAction {
 public:
  RESDnotifyCommandIn(VnStream* s, Machine* m) : InboundTransAction(s, m) {}
  void senderRefused() override;
  void do_command() override;
  string resource_manager;
};

// 189: the region manager of this machine announces itself (an empty
// record), or a master names the region manager it learned (one record
// holding the host name).  Only a region manager of this machine's region
// is taken.
class RegMgrnotifyCommandIn : public InboundTransAction {
 public:
  RegMgrnotifyCommandIn(VnStream* s, Machine* m) : InboundTransAction(s, m) {}
  void senderRefused() override;
  void do_command() override;
  string regional_manager;
};

// The question to another master: an empty record; never retried.
class ManagerRequestCommandOut : public OutboundTransAction {
 public:
  explicit ManagerRequestCommandOut(ManagerRole r);
  void do_command() override;
  int reInit(int attempt) override;
  const ManagerRole role;

 protected:
  ~ManagerRequestCommandOut() override;
};

// The wait of a spread for the versions of the peers it told: one share
// per notice, given back when the notice is done with (delivered, failed
// or dropped).  Shared by the notices, so that a wait that gave up leaves
// it valid for the notices still queued.
class NoticeLatch {
 public:
  explicit NoticeLatch(int shares) : left_(shares) {}
  void release();
  // True when every share came back within `limit_ms`.
  bool wait(int limit_ms);

 private:
  std::mutex m_;
  std::condition_variable c_;
  int left_;
};

// 67, 193, 189 to a daemon of this machine or to an asking master: one
// record holding the manager's host name; one retry, more for a daemon of this
// machine (none during shutdown).
class ManagerNotifyStreamCommandOut : public OutboundTransAction {
 public:
  ManagerNotifyStreamCommandOut(ManagerRole r, const string& name);
  void do_command() override;
  int reInit(int attempt) override;
  const ManagerRole role;
  string manager;
  int retries_left = 1;
  // With a latch: the peer's protocol version, when known after the send,
  // goes to `learned`; the latch's share is given back at the end.
  std::shared_ptr<NoticeLatch> latch;
  std::function<void(int)> learned;

 protected:
  ~ManagerNotifyStreamCommandOut() override;
};

}  // namespace master
