// CMtimeoutOutboundTransaction: a daemon tells the master of its own machine
// that its central manager has been silent too long (command 66).
// Input:  the silent central manager's host name and the sending daemon's
//         kind (the routing word's origin).
// Action: one record holding the name; no reply.  The master decides what
//         to do about the silent manager.
// Caveat: queued to the local master's stream queue, which owns it.
#pragma once

#include "lib/net/VN_RouteDaemon.h"
#include "lib/trans/OutboundTransAction.h"
#include "lib/util/String.h"

class CMtimeoutOutboundTransaction : public OutboundTransAction {
 public:
  explicit CMtimeoutOutboundTransaction(const string& cm, int from = VN_XactSchedd);
  void do_command() override;
  string cm_name;

 protected:
  ~CMtimeoutOutboundTransaction() override;
};
