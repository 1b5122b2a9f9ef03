// Varn_startd: the node daemon.  Builds the daemon object, removes the
// processor sets of finished steps, and hands over to the daemon's run.
#include <unistd.h>

#include "startd/Startd.h"
#include "startd/StartdEuid.h"

long VN_CLK_TCK = sysconf(_SC_CLK_TCK);

int main(int argc, char** argv) {
  Startd* sd = new Startd();
  StartdEuid::setEuid(0);
  sd->deleteCpuSet();
  StartdEuid::unsetEuid();
  int rc = sd->run(argc, argv);
  delete sd;
  return rc;
}
