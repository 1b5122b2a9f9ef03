// StartdAdapterWindows: the node daemon's list of failed switch adapters,
// the handling of a switch-table error, and the review of the list after a
// reconfiguration.
// Input:  the library's news of an adapter failing or recovering; the
//         reconfiguration; the configured action and drain setting for
//         switch-table errors (ACTION_ON_SWITCH_TABLE_ERROR,
//         DRAIN_ON_SWITCH_TABLE_ERROR).
// Action: bad_adapters holds one reference on each failed adapter; every
//         change marks the adapter list for the next machine report.  A
//         switch-table error mails the administrators (with an adapter),
//         runs the action through the shell and drains the node when the
//         cluster asks for it, once until the node is resumed.  The review
//         drops adapters that are no longer configured (their bad windows
//         are forgotten) and resumes the node when none is left.
// Caveat: the list changes under bad_adapters_lock held for writing; mails,
//         the action and the adapters' own operations run after it is
//         released, on references the local lists hold.
#include <sys/wait.h>

#include <cstdlib>
#include <vector>

#include "lib/model/VnAdapter.h"
#include "lib/thread/Thread.h"
#include "lib/log/dprintfx.h"
#include "lib/process/LocalMailer.h"
#include "lib/process/Mailer.h"
#include "lib/process/Process.h"
#include "startd/core/Startd.h"

namespace startd {

void Startd::adapterFailure(VnSwitchAdapter* a) {
  if (!a) return;
  {
    std::unique_lock<std::shared_mutex> g(bad_adapters_lock);
    bool listed = false;
    UiLink<VnSwitchAdapter>* c = nullptr;
    for (VnSwitchAdapter* x = bad_adapters.next(c); x; x = bad_adapters.next(c)) listed = listed || x == a;
    if (!listed) {
      bad_adapters.insert_last(a);
      a->get_ref("bad adapters");
    }
    _adapter_windows_changed = true;
  }
  handleSWTBLerror(a);
}

void Startd::adapterRecovery(VnSwitchAdapter* a) {
  if (a) {
    int remaining = 0;
    {
      std::unique_lock<std::shared_mutex> g(bad_adapters_lock);
      if (bad_adapters.delete_elem(a)) a->rel_ref("bad adapters");
      _adapter_windows_changed = true;
      remaining = bad_adapters.number();
    }
    if (remaining > 0) return;
  }
  Starters.resumeStartdOnAdapterRecovery(settings.drain_on_switch_table_error);
}

int Startd::badAdapterCount() {
  std::shared_lock<std::shared_mutex> g(bad_adapters_lock);
  return bad_adapters.number();
}

void Startd::handleSWTBLerror(VnSwitchAdapter* a) {
  if (swtblErrorReported) return;
  swtblErrorReported = 1;
  if (a) swtblErrorMail(a);
  if (!actionOnSwitchTableError.empty()) {
    dprintfx(D_ALWAYS, "Executing action_on_switch_table_error: \"%s\"\n", actionOnSwitchTableError.c_str());
    // The administrator's own command line, run through the shell on purpose
    // (as a Process: its signals back to their defaults, none blocked).
    Process sh;
    if (sh.spawnShell(nullptr, -1, nullptr, actionOnSwitchTableError.c_str()) > 0) sh.wait();
  }
  if (settings.drain_on_switch_table_error) {
    int rc = Thread::start(&Startd::drainStartdOnSWTBLerror, this, UNCONTROLLED_THREAD,
                           "Startd::drainStartdOnSWTBLerror");
    if (rc < 0) {
      dprintfx(D_ALWAYS, "Can't start new thread to drain startd. rc = %d\n", rc);
      ::exit(1);
    }
  }
}

void Startd::drainStartdOnSWTBLerror(void* daemon) {
  static_cast<Startd*>(daemon)->Starters.drain(StarterTable::SWTBL_ERROR);
}

bool Startd::adapterIsCurrent(VnSwitchAdapter* a) {
  if (!a || !local_machine) return false;
  for (int i = 0; i < local_machine->adapter_list.size(); ++i)
    if (local_machine->adapter_list[i] == a) return true;
  return false;
}

void Startd::reviewWindows() {
  std::vector<VnSwitchAdapter*> gone;
  int remaining = 0;
  {
    std::unique_lock<std::shared_mutex> g(bad_adapters_lock);
    UiLink<VnSwitchAdapter>* c = nullptr;
    std::vector<VnSwitchAdapter*> all;
    for (VnSwitchAdapter* x = bad_adapters.next(c); x; x = bad_adapters.next(c)) all.push_back(x);
    for (VnSwitchAdapter* x : all) {
      if (adapterIsCurrent(x)) continue;
      bad_adapters.delete_elem(x);  // the list's reference moves to `gone`
      gone.push_back(x);
    }
    if (!gone.empty()) _adapter_windows_changed = true;
    remaining = bad_adapters.number();
  }
  for (VnSwitchAdapter* x : gone) {
    x->resetBadWindows();
    x->rel_ref("bad adapters");
  }
  if (remaining > 0)
    handleSWTBLerror(nullptr);
  else
    Starters.resumeStartdOnAdapterRecovery(settings.drain_on_switch_table_error);
}

void Startd::swtblErrorMail(VnSwitchAdapter* a) {
  dprintfx(D_DAEMON, "Reporting Switch Table failure to administrators.\n");
  const char* host = hostname.c_str();
  const bool drains = settings.drain_on_switch_table_error;
  LocalMailer m;
  m.initialize(administrators().c_str(), "", MAIL_SUBJECT_PROBLEM);
  m.append_line("Error unloading the switch table on \"%s\"\n\n", host);
  if (drains) m.append_line("The %s daemon on \"%s\" is being drained.\n\n", program_name.c_str(), host);
  (void)a;  // every switch adapter here is of the one kind
  m.append_line("See the diagnosis chapter on the switch table services in the system support "
                "software documentation to find the cause.\n");
  if (drains)
    m.append_line("Once the switch table problem has been corrected the startd \ncan be resumed "
                  "using the command \"vnrctl -h <host> resume startd\".\n");
  m.send();
}

}  // namespace startd
