// HierarchicalMessageIn: a node's side of a hierarchical communique (103).
// Input:  the communique record from the parent; the item is made by the
//         factory registered for its type (the daemon's own item class).
// Action: delivers the item here (deliver, waiting on the semaphore it
//         releases), then passes the communique on to this node's subtree,
//         waits for it, and answers the parent with every machine that
//         failed and its HIC bits (this node included when its delivery did
//         not answer with HIC_OK set).
// Caveat: runs without the global control lock (the subtree may take long);
//         an item's deliver takes it when its work needs it.
#pragma once

#include "lib/trans/InboundTransAction.h"

class HierarchicalData;

class HierarchicalMessageIn : public InboundTransAction {
 public:
  HierarchicalMessageIn(VnStream* s, Machine* m);
  void set_thread_control() override;
  void do_command() override;

 protected:
  ~HierarchicalMessageIn() override;
  // Whether this node takes `item` from this sender, once read and before
  // it is delivered or passed on (the row's sender rule has passed); a
  // message it does not take is dropped unanswered.
  virtual bool takes(HierarchicalData&) { return true; }
};
