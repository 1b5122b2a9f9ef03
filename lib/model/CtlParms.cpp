// CtlParms: receiving the parameters of a control request.
#include "lib/model/CtlParms.h"

#include "lib/log/dprintfx.h"
#include "lib/net/VnStream.h"

CtlParms* CtlParms::receive(VnStream& stream, const char* who, const char* what) {
  stream.decode();
  Element* e = nullptr;
  bool ok = Element::route_decode(stream, e) && e;
  auto* parms = ok ? dynamic_cast<CtlParms*>(e) : nullptr;
  if (!parms) {
    if (e) Element::discard(e);
    dprintfx(D_ALWAYS, "%s: Cannot receive %s parameters, command not executed.\n", who, what);
    return nullptr;
  }
  stream.skiprecord();
  return parms;
}
