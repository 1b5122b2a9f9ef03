// StartdEuid: the node daemon's effective-user switch, the common library's
// per-operation switch (see StartdEuid.h).  A switch that failed is not
// undone by its unsetEuid (the library kept nothing for it).
#include "startd/core/StartdEuid.h"

#include <vector>

#include "lib/process/NetProcess.h"

namespace startd {

namespace {
thread_local std::vector<bool> switched;
}

namespace StartdEuid {

int setEuid(uid_t uid) {
  int rc = NetProcess::setEuid(uid);
  switched.push_back(rc == 0);
  return rc;
}

int unsetEuid() {
  if (switched.empty()) return -1;
  bool ok = switched.back();
  switched.pop_back();
  return ok ? NetProcess::unsetEuid() : 0;
}

}  // namespace StartdEuid

}  // namespace startd
