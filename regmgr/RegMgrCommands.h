// RegMgrCommands: the region manager's transactions.
// Input:  20 StartdInfo (one datum: the node's group instance, then its
//         machine's changed values), 27 StartdShutdown (empty), 120
//         SendAllAdapters (one datum), 201 RemoveStartdMonitoring (empty),
//         249 GetNodeCoEfficients (read past) from the node daemons of the
//         region; 193 RESDnotify (a host name) from the local master.
// Action: an update or a shutdown notice is applied on the machine's local
//         queue, one after another, and asks for a forward; a 193 moves the
//         resource manager queue and repeats the 189 and the 208; a 249 is
//         answered by the energy state (-1 while the resource manager has
//         sent nothing).  Outbound: 189 to the local master (empty), 189 to
//         the resource manager (the local machine's region with its adapter
//         heartbeat settings), 208 (empty), 249 (empty; its answer sets
//         the energy state), 228 (the region's machine groups with their
//         changed machines, "END" last).
// Caveat: a request from a machine that is not a current machine of this
//         region is read past and dropped with one log line; decoded
//         numbers and texts are bounded by the stream; a local transaction
//         runs once and owns its buffer.
#pragma once

#include <memory>
#include <string>

#include "lib/net/datum.h"
#include "lib/trans/CommandRow.h"
#include "lib/trans/InboundTransAction.h"
#include "lib/trans/OutboundTransAction.h"
#include "lib/util/String.h"

namespace varn::regmgr {

class RegMgrMachine;

namespace regmgrcmd {
void fillCommandTable(CommandTable& t);
}  // namespace regmgrcmd

// Base of the requests the region's node daemons send.
class RegionInbound : public InboundTransAction {
 public:
  RegionInbound(VnStream* s, Machine* m) : InboundTransAction(s, m) {}
  void senderRefused() override;

 protected:
  // The sender's machine when it is a current machine of this region; else
  // logs the drop (with `what`), reads past the record and answers null.
  RegMgrMachine* regionSender(const char* what);
};

class StartdInfoInboundTransaction : public RegionInbound {
 public:
  using RegionInbound::RegionInbound;
  void do_command() override;
};

class SendAllAdaptersInboundTransaction : public RegionInbound {
 public:
  using RegionInbound::RegionInbound;
  void do_command() override;
};

class StartdShutdownCommand : public RegionInbound {
 public:
  using RegionInbound::RegionInbound;
  void do_command() override;
};

// 191: a node's machine object, decoded into the sender's machine; no
// answer.
class AdapterStatusInboundTransaction : public RegionInbound {
 public:
  using RegionInbound::RegionInbound;
  void do_command() override;
};

class RemoveStartdMonitoringInboundTransaction : public RegionInbound {
 public:
  using RegionInbound::RegionInbound;
  void do_command() override;
};

class GetEnergyCoEfficientsCommand : public RegionInbound {
 public:
  using RegionInbound::RegionInbound;
  void do_command() override;
};

class RESDnotifyInboundTransaction : public InboundTransAction {
 public:
  RESDnotifyInboundTransaction(VnStream* s, Machine* m) : InboundTransAction(s, m) {}
  void senderRefused() override;
  void do_command() override;
  string resource_manager;
};

// An update (20) or a shutdown notice (27) applied on the machine's local
// queue.
class StartdLocalTransaction : public OutboundTransAction {
 public:
  StartdLocalTransaction(int command, RegMgrMachine* m, std::unique_ptr<datum> data);
  void set_thread_control() override;
  void do_command() override;
  int reInit(int attempt) override;

 protected:
  ~StartdLocalTransaction() override;

 private:
  RegMgrMachine* machine_;
  std::unique_ptr<datum> data_;
};

// 189 to the local master: an empty record.
class RegMgrNotifyOutboundTransAction : public OutboundTransAction {
 public:
  RegMgrNotifyOutboundTransAction();
  void set_thread_control() override;
  void do_command() override;

 protected:
  ~RegMgrNotifyOutboundTransAction() override = default;
};

// 189 to the resource manager: the local machine's region.
class RegMgrnotifyRESDOutboundTransaction : public OutboundTransAction {
 public:
  RegMgrnotifyRESDOutboundTransaction();
  void set_thread_control() override;
  void do_command() override;

 protected:
  ~RegMgrnotifyRESDOutboundTransaction() override = default;
};

// 249 to the resource manager: an empty request; the answer is an int (1:
// the coefficients object follows, 0: the energy function is off), which
// sets the region manager's energy state.
class GetEnergyCoefficientsOutboundTransaction : public OutboundTransAction {
 public:
  GetEnergyCoefficientsOutboundTransaction();
  void set_thread_control() override;
  void do_command() override;

 protected:
  ~GetEnergyCoefficientsOutboundTransaction() override = default;
};

// 208 to the resource manager: an empty record.
class RegMgrInfoOutboundTransAction : public OutboundTransAction {
 public:
  RegMgrInfoOutboundTransAction();
  void set_thread_control() override;
  void do_command() override;

 protected:
  ~RegMgrInfoOutboundTransAction() override = default;
};

// 228 to the resource manager; each attempt builds its buffer anew, at most
// kTries attempts.
class ForwardStartdInfoOutboundTransaction : public OutboundTransAction {
 public:
  static constexpr int kTries = 3;
  ForwardStartdInfoOutboundTransaction();
  void set_thread_control() override;
  void do_command() override;
  int reInit(int attempt) override;
  // Builds the forward of the region `region` (also used by tests).
  static bool buildBuffer(datum& out, const std::string& region);
  // Marks every value of every machine changed: the next attempt sends all.
  static void refreshStartdInfo();

  int _retries = kTries;

 protected:
  ~ForwardStartdInfoOutboundTransaction() override = default;
};

}  // namespace varn::regmgr
