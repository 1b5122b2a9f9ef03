// Varn_region_mgr: the region manager daemon.  Builds the daemon object and
// hands over to the daemon skeleton (see RegMgrDaemon.h).
#include "regmgr/RegMgrDaemon.h"

int main(int argc, char** argv) {
  auto* d = new varn::regmgr::RegMgrDaemon();
  // A listener that cannot open its socket ends the start with 1.
  int rc = d->main(argc, argv);
  delete d;
  return rc;
}
