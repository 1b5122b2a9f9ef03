// MachineFailureInboundTransaction: the central manager's notice that
// machines of a step have failed (command 2).
// Input:  the step id (a string element) and the names of the failed
//         machines (a string-array element), from the current central
//         manager.
// Action: under the step's lock marks every listed machine that still has
//         work for the step STATE_MACHINE_DOWN, explains the failure in the
//         last one's status, answers 1 (something changed), -2 (nothing to
//         change) or -1 (unknown step, or a machine that is not the step's)
//         and, once the answer is out, runs the state machine for the last
//         changed machine.  When the answer cannot be sent the change is
//         undone, so a repeated notice finds the step as before.
// Caveat: the step is rewritten in the spool after each change or undo.
#pragma once

#include "lib/util/String.h"
#include "lib/model/Vector.h"
#include "schedd/orders/ScheddControlTransactions.h"

class Step;
class Status;
class VnMachine;

namespace schedd {

class ScheddStep;

class MachineFailureInboundTransaction : public InboundCmTransAction {
 public:
  MachineFailureInboundTransaction(VnStream* s, Machine* m) : InboundCmTransAction(s, m) {}
  void do_command() override;
  // Runs under the step's lock; answers the reply value.
  int updateStatusObjects();

  string sid;
  ScheddStep* ss = nullptr;
  Step* step = nullptr;
  Status* status = nullptr;
  Element* elem = nullptr;
  VnMachine* first_vx = nullptr;
  Vector<string> failed_machs{0, 5};
  Vector<Status*> changed_status{0, 5};

 protected:
  ~MachineFailureInboundTransaction() override;
};

}  // namespace schedd
