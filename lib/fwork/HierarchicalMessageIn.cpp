// HierarchicalMessageIn: see HierarchicalMessageIn.h.
#include "lib/fwork/HierarchicalMessageIn.h"

#include "lib/thread/ControlLock.h"
#include "lib/fwork/HierarchicalCommunique.h"
#include "lib/fwork/HierarchicalData.h"
#include "lib/thread/Semaphore.h"
#include "lib/log/dprintfx.h"
#include "lib/model/Ref.h"
#include "lib/net/VnStream.h"

HierarchicalMessageIn::HierarchicalMessageIn(VnStream* s, Machine* m) : InboundTransAction(s, m) {}
HierarchicalMessageIn::~HierarchicalMessageIn() = default;

void HierarchicalMessageIn::set_thread_control() { fwork::loseControl(); }

// Every inbound transaction runs under a shared hold of the configuration.
// A message lets its hold go while it waits for its local delivery and for
// the machines below it (the delivery runs on a queue thread that takes a
// hold of its own).
using fwork::ConfigurationHoldLetGo;

void HierarchicalMessageIn::do_command() {
  // A new communique holds one reference: it goes back on every way out.
  Ref<HierarchicalCommunique> c =
      Ref<HierarchicalCommunique>::adopt(new HierarchicalCommunique(0, 0, 0), __PRETTY_FUNCTION__);
  stream->decode();
  if (!c->route(*stream) || !c->data() || c->destinations().empty()) {
    dprintfx(D_ALWAYS, "%s: cannot read the hierarchical message.\n", __PRETTY_FUNCTION__);
    status = 0;
    return;
  }
  const string self = c->destinations().front();
  HierarchicalData* item = c->data();
  if (!takes(*item)) {
    status = 0;
    return;
  }
  dprintfx(D_HIERARCHY, "%s: %s, depth %d, from %s, %d machine(s) below.\n", __PRETTY_FUNCTION__,
           self.c_str(), c->depth(), c->parent().c_str(),
           static_cast<int>(c->below().size()));
  // Delivered here first (the item may change while it is delivered), then
  // passed on.
  Semaphore done(0, 0, SEM_DEFAULT);
  int result = HIC_OK;
  item->deliver(&done, result, *c);
  {
    ConfigurationHoldLetGo let_go;
    done.p();
    c->forward();
  }
  // A result with HIC_OK set was taken here (a job command answers 3).
  if ((result & HIC_OK) == 0) item->addErrorMachine(self, result);

  int count = item->errorMachineCount();
  stream->encode();
  int ok = stream->route(count);
  for (int i = 0; ok && i < count; ++i) {
    string name;
    int code = 0;
    item->getErrorMachine(i, name, code);
    ok = stream->route(name) && stream->route(code);
  }
  if (ok) ok = stream->endofrecord(1);
  if (!ok)
    dprintfx(D_ALWAYS, "%s: cannot report to %s.\n", __PRETTY_FUNCTION__, c->parent().c_str());
  status = ok ? 1 : 0;
}
