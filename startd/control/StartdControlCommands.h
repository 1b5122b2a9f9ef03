// StartdControlCommands: the node daemon's node-wide control commands:
// drain (45), resume (46), flush (47), suspend (48) and the verification of
// active steps (50).
// Input:  an empty request (the command alone says it).
// Action: 45-48 act on the starter table and come only from the local
//         machine's master (root or the administrator on this host); 50
//         verifies the steps in READY state and comes only from the cluster's
//         central manager.  None answers.
// Caveat: refused while the daemon shuts down (InboundStartd).
#pragma once

#include "startd/core/InboundStartd.h"

namespace startd {

class DrainInboundTransaction : public InboundStartd {
 public:
  using InboundStartd::InboundStartd;
  void do_command() override;
};

class ResumeInboundTransaction : public InboundStartd {
 public:
  using InboundStartd::InboundStartd;
  void do_command() override;
};

class FlushInboundTransaction : public InboundStartd {
 public:
  using InboundStartd::InboundStartd;
  void do_command() override;
};

class SuspendInboundTransaction : public InboundStartd {
 public:
  using InboundStartd::InboundStartd;
  void do_command() override;
};

class VerifyActiveInboundTransaction : public InboundStartd {
 public:
  using InboundStartd::InboundStartd;
  // Only the central manager of the cluster may ask (its row).
  void do_command() override;
};

}  // namespace startd
