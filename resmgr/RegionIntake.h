// RegionIntake: what the region managers tell the resource manager.
// Input:  189 RegMgrNotify (one region object: the sender is now its
//         region's active manager), 208 RegionMgrInfo (empty: it is
//         alive), 206 HeartbeatStatus (one datum: a count, then each
//         machine's name and machine with its node state and adapters;
//         answered with the int 1), 228 ForwardStartdInfo (one datum: the
//         region's machine groups with their changed machines, "END" last;
//         no answer).
// Action: 189 and 208 keep the sender's region-manager state and its
//         region's active manager and heartbeat settings; a 206 or 228
//         buffer is copied off the connection and applied on the region
//         manager machine's local queue, one after another; a 228 is then
//         relayed to the central manager as it came.
// Caveat: the rows let only the daemon user on a machine that a configured
//         region lists among its managers send these; a 189 must name a
//         region that lists its sender, and a 206 or 228 entry is applied
//         only to a machine of a region the sender manages (any other is
//         read past and logged).  Every buffer is owned by exactly one
//         object on every path.
#pragma once

#include <memory>
#include <string>

#include "lib/net/datum.h"
#include "lib/trans/OutboundTransAction.h"
#include "resmgr/ResMgrReports.h"

namespace resmgr {

class ResMgrMachine;

// Whether `region_manager` may report on `m` (a machine of a region that
// lists it as a manager).
bool managesMachine(const std::string& region_manager, ResMgrMachine* m);

class RegMgrNotifyCommand : public InboundColTransAction {
 public:
  RegMgrNotifyCommand(VnStream* s, Machine* m) : InboundColTransAction(s, m, RegionMgrHost) {}
  void do_command() override;
};

class RegMgrInfoInboundTransaction : public InboundColTransAction {
 public:
  RegMgrInfoInboundTransaction(VnStream* s, Machine* m) : InboundColTransAction(s, m, RegionMgrHost) {}
  void do_command() override;
};

class HeartbeatStatusInboundTransaction : public InboundColTransAction {
 public:
  HeartbeatStatusInboundTransaction(VnStream* s, Machine* m) : InboundColTransAction(s, m, RegionMgrHost) {}
  void do_command() override;
};

class ForwardStartdInfoInboundTransaction : public InboundColTransAction {
 public:
  ForwardStartdInfoInboundTransaction(VnStream* s, Machine* m) : InboundColTransAction(s, m, RegionMgrHost) {}
  void do_command() override;
};

// Applies a 206 or 228 buffer on the region manager machine's local queue
// (runs once; owns the buffer until it hands a 228's on to the relay).
class RegionLocalTransaction : public OutboundTransAction {
 public:
  RegionLocalTransaction(int command, ResMgrMachine* region_manager, std::unique_ptr<datum> data);
  void set_thread_control() override;
  void do_command() override;
  int reInit(int attempt) override;

 protected:
  ~RegionLocalTransaction() override;

 private:
  void applyHeartbeatStatus();
  void applyForward();
  ResMgrMachine* regmgr_;
  std::unique_ptr<datum> data_;
};

// A region manager's 228, sent on to the central manager byte for byte; it
// keeps its buffer for its attempts, at most kTries.
class RelayStartdInfoOutboundTransaction : public OutboundTransAction {
 public:
  static constexpr int kTries = 3;
  explicit RelayStartdInfoOutboundTransaction(std::unique_ptr<datum> data);
  void set_thread_control() override;
  void do_command() override;
  int reInit(int attempt) override;

 protected:
  ~RelayStartdInfoOutboundTransaction() override = default;

 private:
  std::unique_ptr<datum> data_;
  int attempts_ = 0;
};

}  // namespace resmgr
