// GetDceProcess: the step's credential proxy.
#include "lib/process/CredentialProxy.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "lib/model/Credential.h"
#include "lib/process/ProcessIdentity.h"

GetDceProcess* GetDceProcess::start(const Credential& cred) {
  ProcessIdentity id;
  if (cred.user_name.length() == 0 || id.getCredentials(cred.user_name.c_str()) != ProcessIdentity::CRED_OK ||
      id.isPrivileged())
    return nullptr;
  auto* p = new GetDceProcess();
  p->get_ref();
  p->setCredential(id);
  // It waits for its end, and ends with this program should the step
  // never get to end it.
  std::string pid = "--pid=" + std::to_string(::getpid());
  if (p->spawnl(nullptr, 0, nullptr, "/usr/bin/tail", "tail", pid.c_str(), "-f", "/dev/null",
                static_cast<char*>(nullptr)) < 0) {
    p->rel_ref();
    return nullptr;
  }
  return p;
}

int GetDceProcess::get_ref() {
  std::lock_guard<std::mutex> g(ref_lock_);
  return ++refs_;
}

int GetDceProcess::rel_ref() {
  int n;
  {
    std::lock_guard<std::mutex> g(ref_lock_);
    n = --refs_;
  }
  if (n < 0) std::abort();
  if (n == 0) delete this;
  return n;
}

int GetDceProcess::refCount() {
  std::lock_guard<std::mutex> g(ref_lock_);
  return refs_;
}
