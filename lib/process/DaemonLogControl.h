// DaemonLogControl: a daemon's side of the master's log orders: logging on
// or off (111), log saving on or off (112), the log buffer written out
// (170) and the lock trace written out (229).
// Input:  111 and 112: one integer element, nonzero on and 0 off; 170 and
//         229: an empty record.  Only from the master of this machine (the
//         command rows' sender rule).
// Action: 111 switches the daemon's own log (the lines around the switch
//         say so in the log); 112 switches the cluster's save-logs setting;
//         both answer 1 once the element was read.  170 writes the kept log
//         lines to the log; 229 logs that no lock trace is kept.
// Caveat: a value that is not an integer changes nothing (still answered).
#pragma once

#include "lib/trans/InboundTransAction.h"

class ControlLogCommandIn : public InboundTransAction {
 public:
  ControlLogCommandIn(VnStream* s, Machine* m, bool savelog = false) : InboundTransAction(s, m), savelog(savelog) {}
  void do_command() override;
  const bool savelog;

 protected:
  ~ControlLogCommandIn() override = default;
};

class ControlSavelogCommandIn : public ControlLogCommandIn {
 public:
  ControlSavelogCommandIn(VnStream* s, Machine* m) : ControlLogCommandIn(s, m, true) {}
};

class DumplogsCommandIn : public InboundTransAction {
 public:
  DumplogsCommandIn(VnStream* s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;

 protected:
  ~DumplogsCommandIn() override = default;
};

class DumplocksCommandIn : public InboundTransAction {
 public:
  DumplocksCommandIn(VnStream* s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;

 protected:
  ~DumplocksCommandIn() override = default;
};
