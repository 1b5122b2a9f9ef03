// Varn_resource_mgr: the resource manager daemon.  Builds the daemon object
// and hands over to the daemon skeleton (see ResMgrDaemon.h).
#include "resmgr/ResMgrDaemon.h"

using namespace resmgr;

int main(int argc, char** argv) {
  auto* d = new ResMgrDaemon();
  int rc = d->main(argc, argv);
  delete d;
  return rc;
}
