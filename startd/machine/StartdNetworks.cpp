// StartdNetworks: the number of networks of the node, which the job-queue
// daemon asks for with its acknowledgement of a step status.
// Input:  the local machine's adapters, read under its adapter lock.
// Action: the aggregate adapters are counted and the count kept in
//         number_of_networks; a positive count is answered from there.
// Caveat: a count of 0 is kept but counted again at the next request; a
//         reconfiguration sets it back to -1.
#include "lib/model/VnAdapter.h"
#include "lib/log/dprintfx.h"
#include "startd/core/Startd.h"
#include "startd/machine/StartdMachine.h"

namespace startd {

int Startd::getNumberOfNetworks() {
  // Read and kept by the threads of start orders and of status reports.
  const int known = number_of_networks.load();
  if (known > 0) {
    dprintfx(D_PARALLEL, "QRN: number_of_networks is found to be %d\n", known);
    return known;
  }
  int n = 0;
  if (local_machine) {
    // A start order's machine set may be decoding into the adapter list.
    auto hold = local_machine->readLockMachineManagedSemaphore("Startd::getNumberOfNetworks");
    for (int i = 0; i < local_machine->adapter_list.size(); ++i) {
      VnAdapter* a = local_machine->adapter_list[i];
      if (!a) continue;
      dprintfx(D_PARALLEL, "QRN: Startd::getNumberOfNetworks: adapter type=%s, name=%s\n", a->type_name(),
               a->adapter_name.c_str());
      if (a->sub_type() == VN_AggregateAdapterType) {
        dprintfx(D_PARALLEL, "QRN: Startd::getNumberOfNetworks: VN_AggregateAdapterType==true for adapter %s\n",
                 a->adapter_name.c_str());
        ++n;
      }
    }
  }
  number_of_networks.store(n);
  dprintfx(D_PARALLEL, "QRN: Startd::getNumberOfNetworks: num_network=%d\n", n);
  return n;
}

}  // namespace startd
