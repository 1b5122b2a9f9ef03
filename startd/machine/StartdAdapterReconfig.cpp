// StartdAdapterReconfig: the node daemon's adapters while it runs: the bad
// adapters' windows restored on every tick, the check before every machine
// report whether the adapters changed, the reconfiguration for adapter
// changes only, and the mail when the switch network services (GHWR)
// cannot be asked.
// Input:  the bad-adapter list; the library's evaluation of the machine's
//         adapters (VnAdapterConfig::evaluateDynamicAdapters).
// Action: a change asks for the adapter-only reconfiguration, which harvests
//         the adapters again (the configuration is not read again) and
//         sends the whole adapter list with the next report; a GHWR failure
//         mails the administrators once until an evaluation succeeds.
// Caveat: reconfigAdapters runs on the context timer's thread, which holds
//         the configuration lock for reading; it gives that hold up, takes
//         the lock for writing, and takes the read hold back at the end.
#include <vector>

#include "lib/config/VnAdapterConfig.h"
#include "lib/config/VnConfig.h"
#include "lib/log/dprintfx.h"
#include "lib/model/VnAdapter.h"
#include "lib/process/LocalMailer.h"
#include "startd/core/Startd.h"

namespace startd {

void Startd::restoreWindows() {
  std::vector<VnSwitchAdapter*> copy;
  {
    std::shared_lock<std::shared_mutex> g(bad_adapters_lock);
    UiLink<VnSwitchAdapter>* c = nullptr;
    for (VnSwitchAdapter* x = bad_adapters.next(c); x; x = bad_adapters.next(c)) {
      x->get_ref(__PRETTY_FUNCTION__);
      copy.push_back(x);
    }
  }
  for (VnSwitchAdapter* x : copy) {
    x->restoreWindows();
    x->rel_ref(__PRETTY_FUNCTION__);
  }
}

void Startd::checkReconfigAdapters() {
  static const char* const fn = "void Startd::checkReconfigAdapters()";
  bool ioctl_only = reconfig_adapters_ioctl_only;
  dprintfx(D_ALWAYS,
           "HB: Startd::checkReconfigAdapters: going to evaluate Dynamic Adapters with ioctl_only=%d. "
           "[0=GHWR discovery; 1=No GHWR discovery]\n",
           int(ioctl_only));
  int flags = VnAdapterConfig::evaluateDynamicAdapters(ioctl_only);
  dprintfx(D_TRACE | D_ADAPTER | D_DAEMON, "HB: %s: evaluateDynamicAdapters returned 0x%x\n", fn, flags);
  if (flags & EVAL_DYNAMIC_ADAPTERS_DO_RECONFIG) {
    dprintfx(D_TRACE | D_ADAPTER | D_DAEMON,
             "HB: %s: evaluateDynamicAdapters set EVAL_DYNAMIC_ADAPTERS_DO_RECONFIG flag\n", fn);
    set_reconfig_adapters();
    if (flags & EVAL_DYNAMIC_ADAPTERS_GHWR_FAILURE) {
      dprintfx(D_ALWAYS, "HB: %s: GHWR failure detected.\n", fn);
      if (sendGHWRErrorMailonce < 1) {
        ++sendGHWRErrorMailonce;
        dprintfx(D_ADAPTER | D_DAEMON, "HB: %s: Sent mail to admin (GHWR error mail flag = %i) \n", fn,
                 sendGHWRErrorMailonce);
        ghwrErrorMail();
      }
    } else if (sendGHWRErrorMailonce > 0) {
      sendGHWRErrorMailonce = 0;
      dprintfx(D_ADAPTER | D_DAEMON,
               "HB: %s: EVAL_DYNAMIC_ADAPTERS_SUCCESS - Resetting GHWR error mail flag to zero.\n", fn);
    }
  }
  if (get_reconfig_adapters()) {
    dprintfx(D_TRACE | D_ADAPTER | D_DAEMON, "HB: %s: Dynamic Reconfig (EVAL_DYNAMIC_ADAPTERS_DO_RECONFIG)......\n",
             fn);
    reconfigAdapters();
  }
}

void Startd::reconfigAdapters() {
  static const char* const fn = "static void Startd::reconfigAdapters()";
  Startd* sd = theStartd;
  if (!sd) return;
  dprintfx(D_ADAPTER, "%s: Preparing to dynamic reconfig for adapter changes for %s.\n", fn, sd->hostname.c_str());
  sd->config_lock.v(fn);
  sd->config_lock.p(fn);
  sd->clear_reconfig_adapters();
  VnConfig* cfg = sd->theConfig;
  if (cfg) cfg->adapter_reconfig = 1;
  sd->reconfig();
  if (cfg) cfg->adapter_reconfig = 0;
  dprintfx(D_ADAPTER, "%s: dynamic reconfig for adapter changes for %s has completed.\n", fn, sd->hostname.c_str());
  sd->config_lock.v(fn);
  sd->config_lock.pr(fn);
}

void Startd::ghwrErrorMail() {
  const char* host = hostname.c_str();
  dprintfx(D_ADAPTER | D_DAEMON,
           "Reporting GHWR failure to administrators. Error detected while contacting GHWR on %s\n", host);
  string subject;
  dprintfToBuf(subject, D_CATALOG, 22, 56, "Varnock cannot contact GHWR on machine %1$s \n", host);
  LocalMailer m;
  m.initialize(administrators().c_str(), "", subject.c_str());
  m.append_line("The ymk_command function timed out while trying to contact GHWR on machine %1$s. Check to see "
                "if GHWR is available on the machine.\n\n",
                host);
  m.append_line("Varnock will mark the switch adapters on this machine as unavailable until GHWR can be "
                "contacted.\n\n");
  m.send();
}

void Startd::harvestAdapters() {
  if (!local_machine) return;
  int rc = VnAdapterConfig::buildLocalAdapters(theConfig, get_reconfig_adapters_ioctl_only(), local_machine,
                                               &local_machine->adapterListLock());
  if (rc != 0) dprintfx(D_ALWAYS, "HB: failed to harvest adapter configuration.\n");
}

}  // namespace startd
