// StartdNodeCommands: the node daemon's commands about the whole node that
// its master, the managers and the keyboard daemon send, besides drain,
// resume, flush and suspend: class drain and resume (85, 86), the
// workload-manager statistics query (97), the
// X event (28), the notices of a new central manager (67), resource
// manager (193) and region manager (189), the heartbeat map (190); and the
// two notices the node
// daemon sends about its region manager: to the old one that it may stop
// watching this node (201), to the local master that it is silent (197).
// Input:  85 and 86 one CtlParms (class names); 97 one
//         QueryParms; 67, 193 and 189 one record with the new manager's host
//         name; 28 nothing.
// Action: 85, 86, 67, 193 and 189 come only from the local machine's
//         master (root or the administrator on this host), 28 only from a
//         process of this machine.  A manager notice marks the whole machine
//         for the next report, moves the daemon to the new manager under the
//         configuration lock held for writing, and forces the report, which
//         goes to the manager that is now current.  Only 97 answers.
// Caveat: refused while the daemon shuts down (InboundStartd).
#pragma once

#include "lib/trans/OutboundTransAction.h"
#include "lib/util/String.h"
#include "startd/core/InboundStartd.h"

namespace startd {

class DrainClassInboundTransaction : public InboundStartd {
 public:
  using InboundStartd::InboundStartd;
  void senderRefused() override;
  void do_command() override;
};

class ResumeClassInboundTransaction : public InboundStartd {
 public:
  using InboundStartd::InboundStartd;
  void senderRefused() override;
  void do_command() override;
};

class WlmStatCommand : public InboundStartd {
 public:
  using InboundStartd::InboundStartd;
  void do_command() override;
};

class XEventCommand : public InboundStartd {
 public:
  using InboundStartd::InboundStartd;
  int commandFilter() override;
  void do_command() override;
};

// The three manager notices share their work; `kind` says which one.
class ManagerNoticeCommand : public InboundStartd {
 public:
  enum Kind { CENTRAL = 67, RESOURCE = 193, REGION = 189 };
  ManagerNoticeCommand(VnStream* s, Machine* m, Kind k) : InboundStartd(s, m), kind(k) {}
  void senderRefused() override;
  void do_command() override;
  const Kind kind;
  string manager;  // the new manager's host name
};

class CMnotifyCommand : public ManagerNoticeCommand {
 public:
  CMnotifyCommand(VnStream* s, Machine* m) : ManagerNoticeCommand(s, m, CENTRAL) {}
};

class RESDnotifyCommand : public ManagerNoticeCommand {
 public:
  RESDnotifyCommand(VnStream* s, Machine* m) : ManagerNoticeCommand(s, m, RESOURCE) {}
};

class RegMgrNotifyCommand : public ManagerNoticeCommand {
 public:
  RegMgrNotifyCommand(VnStream* s, Machine* m) : ManagerNoticeCommand(s, m, REGION) {}
};

// 190 from the current region manager: this node's heartbeat map; arms the
// heartbeat timer with the map's interval.  Only the current region
// manager, as the cluster's daemon user, may send it.
class AdapterHeartbeatInboundTransaction : public InboundStartd {
 public:
  using InboundStartd::InboundStartd;
  int commandFilter() override;
  void senderRefused() override;
  void do_command() override;
};

// To the old region manager: this node has a new one (an empty record).
class RemoveStartdMonitoringOutboundTransaction : public OutboundTransAction {
 public:
  explicit RemoveStartdMonitoringOutboundTransaction(const string& old_region_manager);
  void do_command() override;
  string region_mgr;  // not sent

 protected:
  ~RemoveStartdMonitoringOutboundTransaction() override = default;
};

// To the local master: the region manager has been silent too long.
class RegMgrtimeoutOutboundTransaction : public OutboundTransAction {
 public:
  explicit RegMgrtimeoutOutboundTransaction(const string& region_manager);
  void do_command() override;
  string region_manager;

 protected:
  ~RegMgrtimeoutOutboundTransaction() override = default;
};

// A starter could not unload the network table of some windows of an
// adapter (92): the adapter keeps them as bad windows and has failed.
// Record: the adapter's name, the window ids; answer 0.  Only from a
// process of root or the administrator on this machine (the starters).
class SwitchTableFailureInboundTransaction : public InboundStartd {
 public:
  using InboundStartd::InboundStartd;
  void senderRefused() override;
  void do_command() override;
  string adapter_name;
};

}  // namespace startd
