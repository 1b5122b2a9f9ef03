// CMtimeoutOutboundTransaction: tells the local master that the central
// manager has gone silent (command 66, stream socket).
// Input:  the silent central manager's host name.
// Action: sends the name as a string and ends the record; the status is the
//         result of the last step (a name that cannot be routed leaves the
//         record unfinished and the status 0).
// Caveat: retried until delivered (the default reInit).
#pragma once

#include "lib/fwork/OutboundTransAction.h"
#include "lib/util/String.h"

class CMtimeoutOutboundTransaction : public OutboundTransAction {
 public:
  explicit CMtimeoutOutboundTransaction(const string& cm);
  void do_command() override;

  string central_manager;

 protected:
  ~CMtimeoutOutboundTransaction() override;
};
