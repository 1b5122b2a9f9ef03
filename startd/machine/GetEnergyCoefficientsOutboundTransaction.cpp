// GetEnergyCoefficientsOutboundTransaction: the energy question (see header).
#include "startd/machine/GetEnergyCoefficientsOutboundTransaction.h"

#include <mutex>

#include "lib/trans/AllCommands.h"
#include "lib/net/RouteDaemon.h"
#include "lib/log/dprintfx.h"
#include "lib/model/Element.h"
#include "lib/net/VnStream.h"
#include "startd/core/Startd.h"

namespace startd {

namespace {
// Carries one question and its answer over a stream: the constructor picks the manager, do_command
// sends an empty record and stores the reply in the Startd, and reInit says whether to try again.
// The Startd is held by reference and must outlive the transaction.
const char* const kFn = "virtual void GetEnergyCoefficientsOutboundTransaction::do_command()";
}  // namespace

// A whom other than 2 is taken as 1, the resource manager.
GetEnergyCoefficientsOutboundTransaction::GetEnergyCoefficientsOutboundTransaction(int whom, Startd& d)
    : OutboundTransAction(GetEnergyCoEfficientsCmd, SockStream), to_whom(whom == 2 ? 2 : 1), daemon_(d) {
  origin = VN_XactStartd;
  destination = to_whom == 2 ? VN_XactRegMgr : VN_XactResd;
  dprintfx(D_DAEMON, "GetEnergyCoefficientsOutboundTransaction: Query coefficients from %s.\n",
           to_whom == 2 ? "region manager" : "resource manager");
}

void GetEnergyCoefficientsOutboundTransaction::do_command() {
  if (!stream) {
    status = 0;
    return;
  }
  dprintfx(D_DAEMON, "%s: Enter, query data from %s\n", kFn, getQueueMachineName().c_str());
  stream->encode();
  status = stream->endofrecord(1);
  if (!status) dprintfx(D_ALWAYS, "GetEnergyCoefficients: Failed to send endofrecord.\n");

  stream->decode();
  int flag = -2;
  // -2 matches no branch below, so a failed read leaves the energy state as it was.
  if (!stream->route(flag)) flag = -2;
  if (flag == 0) {
    std::unique_lock<std::shared_mutex> g(daemon_.energylock);
    daemon_.isEnergyAware = 0;
    dprintfx(D_DAEMON, "%s: The energy function is disabled!\n", kFn);
  } else if (flag == -1) {
    dprintfx(D_FULLDEBUG, "%s: The energy data is not ready in Region Manager, try later(%d).\n", kFn, flag);
  } else if (flag >= 1) {
    Element* coeff = nullptr;
    if (routeElement(*stream, coeff) && coeff) {
      // The object is received before the lock is taken, so users of the energy state do not wait
      // for the network. The old object is deleted here, so readers must hold energylock for as
      // long as they use node_coeff.
      std::unique_lock<std::shared_mutex> g(daemon_.energylock);
      delete daemon_.node_coeff;
      daemon_.node_coeff = coeff;
      daemon_.isEnergyAware = 1;
      dprintfx(D_DAEMON, "%s: The energy function is enabled!\n", kFn);
      dprintfx(D_DAEMON, "%s: dump the data received!\n", kFn);
    } else {
      dprintfx(D_ALWAYS, "ENERGY: Error while receiving node coefficients from %s .\n",
               getQueueMachineName().c_str());
      delete coeff;
    }
  }
  stream->skiprecord();
  dprintfx(D_DAEMON, "Leave %s:\n", kFn);
}

// With _retries at 3, three calls return RETRY and the fourth DEQUEUE; the argument is not used.
int GetEnergyCoefficientsOutboundTransaction::reInit(int) { return _retries-- > 0 ? RETRY : DEQUEUE; }

}  // namespace startd
