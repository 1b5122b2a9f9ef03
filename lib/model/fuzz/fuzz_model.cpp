// Fuzzes the decoding of every routable class of the common library (jobs
// with their steps, statuses, tasks and limits, machines with their
// adapters, usage and query records, fair-share data, the framework's
// orders and messages) from bytes that start as the byte-exact samples of
// the test tree.  The first byte chooses the routing word (the routes the
// classes are sent on; its low bits) and whether the object is read as a
// typed object (its number first) or in its fixed-order fast form (bit
// 0x80: a type number, then the fast form of that type); the rest is the
// encoding.  Whatever decodes as a typed object must encode, decode and
// encode again to the same bytes; nothing may crash or leak, whatever the
// bytes.  As in a daemon, the machine table holds the cluster's machines
// (those the samples name), so that what a peer sends about a machine meets
// the daemon's own object for it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lib/fwork/HierJobCmd.h"
#include "lib/fwork/HierMasterPort.h"
#include "lib/fwork/JobStartOrder.h"
#include "lib/model/Context.h"
#include "lib/model/ModelFactories.h"
#include "lib/model/VnMachine.h"
#include "lib/net/RouteDaemon.h"
#include "lib/net/VnStream.h"
#include "lib/trans/AllCommands.h"

namespace {

// The routes objects travel on (origin, destination, command).
const unsigned kRoutes[] = {
    VnStream::makeRouteFlag(VN_XactCommand, VN_XactSchedd, 34),               // job arrival
    VnStream::makeRouteFlag(VN_XactCM, VN_XactSchedd, JobStartCmd),           // start order
    VnStream::makeRouteFlag(VN_XactSchedd, VN_XactStartd, HierarchicalMessageCmd),
    VnStream::makeRouteFlag(VN_XactStartd, VN_XactSchedd, JobStatusCmd),      // step status
    VnStream::makeRouteFlag(VN_XactCommand, VN_XactSchedd, QueryJobsCmd),     // query and its answer
    VnStream::makeRouteFlag(VN_XactSchedd, VN_XactCM, SendAllJobsCmd),        // all jobs to the manager
    VnStream::makeRouteFlag(VN_XactSchedd, VN_XactQueue, 0),                  // the job queue's spool
    0u,
};

void registerEverything() {
  static bool done = false;
  if (done) return;
  done = true;
  register_model_factories();
  JobStartOrder::installFactory();
  HierJobCmd::installFactory();
  HierMasterPort::installFactory();
  for (const char* host : {"node01.example.com", "node02.example.com", "node03.example.com", "sub01.example.com"})
    Machine::add_machine(host);
}

std::string encodeElement(Element* e, unsigned route) {
  datum buf;
  VnStream out(buf, XDR_ENCODE);
  out.routeFlag(route);
  if (!routeElement(out, e)) std::abort();
  out.xdrbuf_flush();
  return std::string(buf.dptr ? buf.dptr : "", buf.dsize);
}

Element* decodeElement(const char* data, size_t size, unsigned route) {
  datum buf(data, static_cast<int>(size));
  VnStream in(buf, XDR_DECODE);
  in.routeFlag(route);
  Element* e = nullptr;
  if (!routeElement(in, e)) return nullptr;
  return e;
}

// The fast form: a type number, then that type's fixed-order fields.
void decodeFast(const char* data, size_t size, unsigned route) {
  datum buf(data, static_cast<int>(size));
  VnStream in(buf, XDR_DECODE);
  in.routeFlag(route);
  int type = 0;
  if (!in.route(type)) return;
  Context* c = Context::allocate_context(type);
  if (!c) return;
  c->get_ref("fuzz_model");
  if (c->routeFastPath(in)) {
    datum again;
    VnStream out(again, XDR_ENCODE);
    out.routeFlag(route);
    c->routeFastPath(out);
  }
  c->rel_ref("fuzz_model");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  registerEverything();
  if (size < 1) return 0;
  unsigned route = kRoutes[data[0] % (sizeof kRoutes / sizeof kRoutes[0])];
  const char* body = reinterpret_cast<const char*>(data + 1);
  size_t length = size - 1;
  if (data[0] & 0x80) {
    decodeFast(body, length, route);
    return 0;
  }
  Element* e = decodeElement(body, length, route);
  if (!e) return 0;
  std::string once = encodeElement(e, route);
  Element::discard(e);
  Element* again = decodeElement(once.data(), once.size(), route);
  if (!again) std::abort();  // what we wrote we must read back
  std::string twice = encodeElement(again, route);
  Element::discard(again);
  if (once != twice) std::abort();
  return 0;
}
