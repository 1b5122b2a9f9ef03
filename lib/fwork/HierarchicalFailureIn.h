// HierarchicalFailureIn: a report of machines a hierarchical communique
// could not reach (command 102), sent to the communique's originator by a
// node that could not answer its parent.
// Input:  one record: the item (its type chooses the daemon's class), int
//         count, then per machine its name and HIC bits.
// Action: puts the machines in the item's failure list and calls the item's
//         reportFailure(); acknowledges with 1 (0 when the record is bad).
// Caveat: the originator's copy of the item is not this one: the daemon's
//         item class finds its own objects (the step) from the item's values.
#pragma once

#include "lib/trans/InboundTransAction.h"

class HierarchicalFailureIn : public InboundTransAction {
 public:
  HierarchicalFailureIn(VnStream* s, Machine* m);
  void do_command() override;

 protected:
  ~HierarchicalFailureIn() override;
};
