// JobModifyInboundTransaction: the central manager's order to change
// queued or running steps (35), after it has checked that the user who
// asked owns them or is an administrator.
// Input:  one record holding a VnModifyParms: the operation codes (with
//         their flag bits), one value per code, the step ids.
// Action: applies every operation, in order, to every listed step under its
//         step lock and rewrites each changed step in the job queue; a
//         wall-clock change under a gang or API scheduler is passed on to the
//         node daemon of the step's primary machine.  No answer.
// Caveat: taken only from the current central manager (command table kind
//         Cm).  A value of the wrong type or out of range skips its
//         operation (logged); a request whose code and value lists differ in
//         length is refused whole.  Wall-clock limits that are not set stay
//         unset, and sums are held to the integer range.
#pragma once

#include "lib/process/InboundCmTransAction.h"

class Element;
class VnModifyParms;

namespace schedd {

class ScheddStep;

class JobModifyInboundTransaction : public InboundCmTransAction {
 public:
  JobModifyInboundTransaction(VnStream* s, Machine* m) : InboundCmTransAction(s, m) {}
  void do_command() override;

 protected:
  ~JobModifyInboundTransaction() override = default;

 private:
  // The flags in force for the rest of the request.
  bool hard_ = false, soft_ = false, gang_ = false;
  void apply(ScheddStep* ss, int op, Element* value);
  void wallClock(ScheddStep* ss, int op, long value);
};

}  // namespace schedd
