// Varn_schedd: the job-queue daemon's program entry.
// Input:  the daemon options (-f, -c <communication directory>, -C <core
//         directory>, -v).
// Action: builds the daemon object and runs the framework's skeleton on it.
// Caveat: the daemon normally ends inside its shutdown, never returning here.
#include "schedd/core/VxDaemon.h"

using namespace schedd;

int main(int argc, char** argv) {
  VxDaemon* d = new VxDaemon(1);
  // A daemon that cannot start (configuration, ports) answers non-zero.
  int rc = d->main(argc, argv);
  delete d;
  return rc;
}
