// StartdClassControl: draining and resuming single run classes of the
// machine (the class drain and resume commands).
// Input:  class names; "allclasses" first means every class.
// Action: under the machine lock the class's RunclassDrain flag is set or
//         cleared and the class's flags attribute marked; then the
//         configuration time is renewed and a report forced, so that the
//         managers see the change at once.
// Caveat: a name that no class of the run policy has is skipped.
#include <strings.h>
#include <sys/time.h>

#include "lib/log/dprintfx.h"
#include "lib/model/VnRunpolicy.h"
#include "startd/machine/StartdMachine.h"

namespace startd {

namespace {

void changeClasses(StartdMachine& m, const std::vector<std::string>& classes, bool drain) {
  dprintfx(D_ALWAYS, drain ? "Got DRAIN_CLASS command.\n" : "Got RESUMECLASS command.\n");
  if (classes.empty()) return;
  m.withLock(__PRETTY_FUNCTION__, [&] {
    VnRunpolicy* rp = m.ensureRunpolicy();
    auto apply = [&](VnRunclass* rc) {
      if (!rc) return;
      int f = drain ? (rc->flags | VnRunclass::RunclassDrain) : (rc->flags & ~VnRunclass::RunclassDrain);
      rc->set_flags(f);
      rc->setChangeBit(VN_VarRunclassFlags);
    };
    if (classes.front() == "allclasses") {
      for (int i = 0; i < rp->runclass_list.size(); ++i) apply(rp->runclass_list[i]);
    } else {
      for (const std::string& name : classes) apply(rp->get_runclass(string(name.c_str())));
    }
    dprintfx(D_DAEMON, "%s: The max_starters  are (%d) and the starters in use are (%d).\n",
             __PRETTY_FUNCTION__, rp->max_starters, rp->starters_in_use);
  });
  m.renewConfigTime();
  if (m.force_report) m.force_report();
}

}  // namespace

void StartdMachine::drain_class(const std::vector<std::string>& classes) { changeClasses(*this, classes, true); }

void StartdMachine::resume_class(const std::vector<std::string>& classes) {
  changeClasses(*this, classes, false);
}

void StartdMachine::renewConfigTime() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  withLock(__PRETTY_FUNCTION__, [&] {
    config_time_sec = static_cast<int>(tv.tv_sec);
    config_time_usec = static_cast<int>(tv.tv_usec);
  });
}

}  // namespace startd
