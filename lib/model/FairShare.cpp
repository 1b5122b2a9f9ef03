// FairShare: the process-wide fair-share switches (see FairShare.h).
#include "lib/model/FairShare.h"

#include "lib/log/DebugFlags.h"
#include "lib/log/dprintfx.h"

std::atomic<int> FairShare::isOn{0};
std::atomic<int> FairShare::fair_share_interval{0};
const char* const FairShare::fair_share_orders[2] = {"FAIR_SHARE_RESET", "FAIR_SHARE_RESTORE"};

// Both bounds are tested before indexing: order 1 gives FAIR_SHARE_RESTORE, while 2 or -1 gives
// null.
const char* FairShare::orderName(int order) {
  return order >= 0 && order < 2 ? fair_share_orders[order] : nullptr;
}

// Each switch is loaded on its own, so one line may mix values from before and after a change.
void FairShare::printData(const char* label) {
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Fair Share Scheduling is %s, FAIR_SHARE_INTERVAL = %d\n",
           label ? label : "", isOn.load() ? "on" : "off", fair_share_interval.load());
}
