// StartdMasterPort: the port of a parallel step's master task as it reaches
// this node through the node tree, and its passing to the step's starter
// (SendMasterPort, 163).
// Input:  the tree's master-port item (step id, port, the master's host).
// Action: deliver() finds the step among the active ones and queues the
//         port and host to its starter; a step not here is logged.  The
//         delivery result is always 3 (taken).  A port the starter cannot
//         be given vacates the step.
// Caveat: the node daemon makes every decoded master-port item one of these
//         (HierMasterPort::_allocFcn, set by config).
#pragma once

#include "lib/fwork/HierMasterPort.h"
#include "startd/starters/StarterTransactions.h"

namespace startd {

class StartdMasterPort : public HierMasterPort {
 public:
  static HierMasterPort* allocStartdMasterPort() { return new StartdMasterPort(); }
  void deliver(Semaphore* sem, int& result, HierarchicalCommunique& c) override;
};

class SendMasterPortOutboundTransaction : public StartdOutboundTransaction {
 public:
  SendMasterPortOutboundTransaction(StartdStep* s, int port, const std::string& master);
  void do_command() override;
  int reInit(int attempt) override;
  int _port;
  std::string _master;
};

}  // namespace startd
