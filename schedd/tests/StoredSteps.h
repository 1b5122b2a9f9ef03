// StoredSteps: jobs put straight into a test cluster's spool before its
// job-queue daemon starts, and the state changes the daemon logs for them.
// Input:  the cluster, the job number, the owner, the step's state and the
//         machines it runs on.
// Action: storeStep writes a one-step job through the daemon's own queue
//         code (a step under way runs on its machines, an idle one has
//         none); reached reads the daemon's log.
// Caveat: call storeStep before the daemon starts: the spool is opened
//         here without the daemon's lock.
#pragma once

#include <fcntl.h>

#include <functional>
#include <string>
#include <vector>

#include "lib/model/Credential.h"
#include "lib/model/Status.h"
#include "lib/model/StepVars.h"
#include "lib/store/JobQueue.h"
#include "schedd/tests/DispatchCluster.h"

using namespace schedd;

namespace testutil {

// `adjust`, when given, changes the step before it is stored;
// `cred_flags` are the owner's credential's flags.
inline bool storeStep(DispatchCluster& c, int number, const std::string& owner, int state,
                      const std::vector<std::string>& machines, int flags = 0, const char* job_name = "stored",
                      const std::function<void(VxStep*)>& adjust = {}, int cred_flags = 0) {
  return c.storeOneStep(number, machines, [](size_t) { return Status::STATE_RUNNING; },
                        [&](VxJob* job, VxStep* st) {
                          job->job_name = job_name;
                          job->submit_time = 1700000000;
                          auto* cred = new Credential();
                          cred->initFromUser(owner.c_str());
                          cred->flags = cred_flags;
                          job->credential(*cred);
                          st->state = static_cast<Step::state_code>(state);
                          st->flags = flags;
                          st->dispatch_time = machines.empty() ? 0 : 1700000005;
                          st->start_time = st->dispatch_time;
                          auto* vars = new StepVars();
                          vars->notification = StepVars::NOTIFY_NEVER;
                          st->setStepVars(vars);
                          if (adjust) adjust(st);
                        });
}

// The daemon logged the step's move into `state`.
inline bool reached(DispatchCluster& c, const std::string& sid, const char* state) {
  std::string t = harness::readFile(c.log());
  std::string key = "VN: Step " + sid + ": state change ";
  for (size_t at = t.find(key); at != std::string::npos; at = t.find(key, at + 1)) {
    std::string line = t.substr(at, t.find('\n', at) - at);
    if (line.find(std::string("->") + state + "(new)") != std::string::npos) return true;
  }
  return false;
}

}  // namespace testutil
