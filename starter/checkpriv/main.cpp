// vncheckpriv: the privilege check the starter runs as the job's user (see
// starter/CheckPriv.h).
#include <cstdio>

#include "starter/CheckPriv.h"

using namespace starter;

int main(int argc, char** argv) {
  int rc = CheckPriv::run(argc, argv, stdout);
  std::fflush(stdout);
  return rc;
}
