// HierarchicalFailureIn: see HierarchicalFailureIn.h.
#include "lib/fwork/HierarchicalFailureIn.h"

#include "lib/trans/AllCommands.h"
#include "lib/fwork/HierarchicalData.h"
#include "lib/net/RouteDaemon.h"
#include "lib/log/dprintfx.h"
#include "lib/net/VnStream.h"

HierarchicalFailureIn::HierarchicalFailureIn(VnStream* s, Machine* m) : InboundTransAction(s, m) {}
HierarchicalFailureIn::~HierarchicalFailureIn() = default;

void HierarchicalFailureIn::do_command() {
  stream->decode();
  Element* e = nullptr;
  int count = -1;
  HierarchicalData* item = nullptr;
  bool ok = routeElement(*stream, e) && e && (item = dynamic_cast<HierarchicalData*>(e)) != nullptr &&
            stream->route(count) && count >= 0 && count <= (1 << 16);
  if (item) item->get_ref(__PRETTY_FUNCTION__);
  for (int i = 0; ok && i < count; ++i) {
    string name;
    int code = 0;
    ok = stream->route(name, 1024) && stream->route(code);
    if (ok) item->addErrorMachine(name, code);
  }
  if (!ok) {
    dprintfx(D_ALWAYS, "%s: cannot read the hierarchical failure report.\n", __PRETTY_FUNCTION__);
    if (item)
      item->rel_ref(__PRETTY_FUNCTION__);
    else
      Element::discard(e);
    send_ack(0);
    status = 0;
    return;
  }
  item->reportFailure();
  item->rel_ref(__PRETTY_FUNCTION__);
  status = send_ack(1);
}
