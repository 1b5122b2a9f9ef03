// Varn_negotiator: the stand-in central manager (see Negotiator.h).
#include "platform/negotiator/Negotiator.h"

int main(int argc, char** argv) {
  auto* d = new Negotiator();
  int rc = d->main(argc, argv);
  delete d;
  return rc;
}
