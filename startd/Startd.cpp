// Startd: construction and destruction of the node daemon object.
#include "startd/Startd.h"

Startd* Startd::theStartd = nullptr;

Startd::Startd() { theStartd = this; }

Startd::~Startd() {
  if (theStartd == this) theStartd = nullptr;
}
