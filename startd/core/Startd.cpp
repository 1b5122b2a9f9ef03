// Startd: construction and destruction of the node daemon object.
#include "startd/core/Startd.h"

#include "lib/config/VnAdapterConfig.h"
#include "lib/log/Printer.h"
#include "lib/model/VnAdapter.h"

#include "lib/model/Element.h"
#include "lib/trans/MachineQueue.h"

namespace startd {

Startd* Startd::theStartd = nullptr;

Startd::Startd() : VnNetProcess(1) {
  theStartd = this;
  // If this is empty, init_params fills it from gethostname.
  hostname = my_hostname.c_str();
}

// The argument is ignored: both uids are recorded as root's.
void Startd::setMyEffectiveUid(unsigned) {
  my_effective_uid = 0;
  effective_uid = 0;
}

Startd::~Startd() {
  // Timers stop first: the context timer's tick works on bad_adapters, which is emptied below.
  context_timer.stop();
  terminated_job_timer.stop();
  hbTimer.stop();
  process_tracking_freezer_umount();
  if (starterPrinter) starterPrinter->rel_ref();
  starterPrinter = nullptr;
  {
    // The list owns one reference on each adapter, given back as it leaves.
    std::unique_lock<std::shared_mutex> g(bad_adapters_lock);
    while (VnSwitchAdapter* a = bad_adapters.delete_first()) a->rel_ref("Startd::~Startd");
  }
  if (rm_queue) rm_queue->rel_ref("Startd::~Startd");
  rm_queue = nullptr;
  if (regmgr_queue) regmgr_queue->rel_ref("Startd::~Startd");
  regmgr_queue = nullptr;
  delete node_coeff;
  node_coeff = nullptr;
  if (local_machine) local_machine->rel_ref("Startd::~Startd");
  local_machine = nullptr;
  // The harvest's adapters were this daemon's machine's.
  VnAdapterConfig::reset();
  // Cleared last, and only if a later-built Startd has not replaced it.
  if (theStartd == this) theStartd = nullptr;
}

}  // namespace startd
