// Varn_startd: the node daemon.  Builds the daemon object, removes the
// processor sets of finished steps, and hands over to the daemon skeleton.
#include <unistd.h>

#include "startd/core/Startd.h"
#include "startd/core/StartdEuid.h"

using namespace startd;

long VN_CLK_TCK = sysconf(_SC_CLK_TCK);

int main(int argc, char** argv) {
  Startd* sd = new Startd();
  StartdEuid::setEuid(0);
  sd->deleteCpuSet();
  StartdEuid::unsetEuid();
  int rc = sd->main(argc, argv);
  // The orderly shutdown ends the process itself once it is done.
  if (sd->isShuttingDown()) {
    sd->skeletonReturned();
    for (;;) pause();
  }
  delete sd;
  return rc;
}
