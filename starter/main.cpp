// Varn_starter: the per-step process of an executing machine.  Builds the
// starter object and hands over to the net-process skeleton.
#include "starter/Starter.h"

using namespace starter;

int main(int argc, char** argv) {
  Starter* s = new Starter();
  s->main(argc, argv);
  delete s;
  return 0;
}
