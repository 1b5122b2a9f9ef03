// Startd: construction and destruction of the node daemon object.
#include "startd/Startd.h"

Startd* Startd::theStartd = nullptr;

Startd::Startd() { theStartd = this; }

Startd::~Startd() {
  delete local_machine;
  local_machine = nullptr;
  if (theStartd == this) theStartd = nullptr;
}
