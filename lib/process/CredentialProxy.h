// GetDceProcess: the credential proxy process of a job step, which keeps the
// job owner's outside credentials alive while the step runs.
// Input:  the job's credential (its owner by name).
// Action: start() runs the proxy as the owner (unknown owners and root are
//         refused) and answers it holding one reference; the step keeps it
//         and sends it SIGTERM when the step goes.
// Caveat: this system holds no outside credentials: the proxy is a child
//         that only waits to be ended (or for this program's end), so that
//         whoever needs a running proxy gets one with the owner's identity.
#pragma once

#include <mutex>

#include "lib/process/Process.h"

class Credential;

class GetDceProcess : public Process {
 public:
  // The proxy for `cred`'s owner, holding one reference; null when it
  // cannot be started.
  static GetDceProcess* start(const Credential& cred);

  int get_ref();
  // Frees the object at zero (the child, if still running, is reaped
  // without it).
  int rel_ref();
  int refCount();

 private:
  GetDceProcess() = default;
  ~GetDceProcess() override { stopDelivery(); }
  std::mutex ref_lock_;
  int refs_ = 0;
};
