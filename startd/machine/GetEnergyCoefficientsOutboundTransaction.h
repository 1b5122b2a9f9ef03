// GetEnergyCoefficientsOutboundTransaction: asks the region manager or the
// resource manager (command 249) whether energy management is on and, when
// it is, for this node's energy coefficients.
// Input:  the destination (1 resource manager, 2 region manager) and the
//         node daemon, whose energy state the answer sets.
// Action: sends an empty request record and reads one integer flag: 0 turns
//         the energy function off (isEnergyAware 0), -1 means "not ready, ask
//         later" (the state stays unknown), 1 or more is followed by the
//         routed coefficients object, stored as node_coeff (isEnergyAware 1).
// Caveat: the state changes only under the daemon's energylock; at most
//         three retries.
#pragma once

#include "lib/trans/OutboundTransAction.h"

namespace startd {

class Startd;

class GetEnergyCoefficientsOutboundTransaction : public OutboundTransAction {
 public:
  GetEnergyCoefficientsOutboundTransaction(int to_whom, Startd& daemon);

  void do_command() override;
  int reInit(int attempt) override;

  int _retries = 3;
  int to_whom;

 protected:
  ~GetEnergyCoefficientsOutboundTransaction() override = default;

 private:
  Startd& daemon_;
};

}  // namespace startd
