// VxClusterAttribute: a scale-across step's attribute of one cluster.
#include "schedd/core/VxClusterAttribute.h"

#include "lib/model/VnMCluster.h"
#include "lib/log/dprintfx.h"
#include "lib/model/Elements.h"
#include "lib/net/VnStream.h"

namespace schedd {

namespace {
// Job-queue daemon (2) to job queue file (6), command 0; to a command (1),
// command 31.
constexpr unsigned kSpoolWord = (2u << 28) | (6u << 24);
// The sender's kind starts at bit 28, the receiver's at bit 24, and the command fills the low
// bits: 2, 1 and 31 make 0x2100001F.
constexpr unsigned kQueryWord = (2u << 28) | (1u << 24) | 31u;

// Passes the result of route_variable on, so encode can chain calls with && and stop at the first
// item that fails.
int routeOne(VxClusterAttribute& a, VnStream& s, VN_Specification spec, const char* fn) {
  int ok = a.route_variable(s, spec);
  if (ok)
    dprintfx(D_ROUTE, "%s: Routed %s (%ld) in %s\n", dprintf_command(), specification_name(spec),
             static_cast<long>(spec), fn);
  else
    dprintfx(D_CATALOG | D_ALWAYS | D_ERROR, 33, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", dprintf_command(),
             specification_name(spec), static_cast<long>(spec), fn);
  return ok;
}

// fetch has no case for the two maps, so the number that decode matches is written here by hand,
// ahead of the map itself.
int routeMap(VnStream& s, VN_Specification spec, datum& map) {
  int n = spec;
  return s.route(n) && s.route(map);
}
}  // namespace

VxClusterAttribute::VxClusterAttribute() = default;

VxClusterAttribute::~VxClusterAttribute() {
  if (cluster_job_map) {
    dprintfx(D_MCLUSTER, "SA: Freeing job map buffer.\n");
    delete cluster_job_map;
    cluster_job_map = nullptr;
  }
  if (cluster_cred_map) {
    dprintfx(D_MCLUSTER, "SA: Freeing cred map buffer.\n");
    delete cluster_cred_map;
    cluster_cred_map = nullptr;
  }
  // Passing null takes no new reference and only gives back the one still held.
  setCluster(nullptr);
}

Context* VxClusterAttribute::createNew() { return new VxClusterAttribute(); }

// The new reference is taken before the old one goes, so setting the same cluster again cannot let
// its count reach zero in between.
void VxClusterAttribute::setCluster(VnMCluster* c) {
  if (c) c->get_ref("VxClusterAttribute::mcluster");
  if (mcluster) mcluster->rel_ref("VxClusterAttribute::mcluster");
  mcluster = c;
}

int VxClusterAttribute::encode(VnStream& s) {
  static const char* fn = "virtual int VxClusterAttribute::encode(VnStream&)";
  unsigned word = s.routeFlag();
  if (word == kSpoolWord) {
    int ok = routeOne(*this, s, VN_VarVxClusterAttributeState, fn) &&
             routeOne(*this, s, VN_VarVxClusterAttributeMachines, fn) &&
             routeOne(*this, s, VN_VarVxClusterDispatchTime, fn);
    // A map that is not held is left out together with its number, so decode allocates nothing for
    // it when the record is read back.
    if (ok && cluster_job_map) ok = routeMap(s, VN_VarVxClusterAttributeJobMap, *cluster_job_map);
    if (ok && cluster_cred_map) ok = routeMap(s, VN_VarVxClusterAttributeCredMap, *cluster_cred_map);
    return ok ? 1 : 0;
  }
  if (word == kQueryWord) return routeOne(*this, s, VN_VarVxClusterAttributeMachines, fn) ? 1 : 0;
  return 1;
}

int VxClusterAttribute::decode(VN_Specification spec, VnStream& s) {
  if (spec == VN_VarVxClusterAttributeJobMap || spec == VN_VarVxClusterAttributeCredMap) {
    // map is a reference to the member pointer, so a datum made below stays with the object even
    // if routing fails, and the destructor frees it; a second arrival reuses it.
    datum*& map = spec == VN_VarVxClusterAttributeJobMap ? cluster_job_map : cluster_cred_map;
    if (!map) map = new datum();
    return s.route(*map);
  }
  return VnClusterAttribute::decode(spec, s);
}

Element* VxClusterAttribute::fetch(VN_Specification spec) {
  static const char* fn = "virtual Element* VxClusterAttribute::fetch(VN_Specification)";
  switch (spec) {
    // The set is handed out as the member itself, not as a copy, while the scalars go out as
    // elements obtained for the call.
    case VN_VarVxClusterAttributeMachines: return &machine_set;
    case VN_VarVxClusterDispatchTime: return Element::allocate_int(static_cast<int>(dispatch_time));
    case VN_VarVxClusterAttributeState: return Element::allocate_int(static_cast<int>(_state));
    default: break;
  }
  dprintfx(D_CATALOG | D_ALWAYS | D_ERROR, 33, 3, "%1$s: %2$s does not recognize specification %3$s(%4$ld)\n", dprintf_command(), fn,
           specification_name(spec), static_cast<long>(spec));
  dprintfx(D_CATALOG | D_ALWAYS | D_ERROR, 33, 4, "%1$s: 6317-568 %2$s is returning a NULL element for specification %3$s(%4$ld)\n",
           dprintf_command(), fn, specification_name(spec), static_cast<long>(spec));
  return nullptr;
}

// Takes e over and discards it on both ways out. Other specifications, and values that to_int
// cannot read, change nothing yet still return 1; only a state out of range returns 0.
int VxClusterAttribute::insert(VN_Specification spec, Element* e) {
  int v = 0;
  if (spec == VN_VarStepState && e && e->to_int(v)) {
    if (v < Step::STATE_IDLE || v > Step::STATE_MIGRATE_TERMINATING) {
      dprintfx(D_ALWAYS, "%s: %d is not a step state; record refused.\n", "VxClusterAttribute::insert", v);
      Element::discard(e);
      return 0;
    }
    _state = static_cast<Step::state_code>(v);
  } else if (spec == VN_VarVxClusterDispatchTime && e && e->to_int(v)) dispatch_time = v;
  Element::discard(e);
  return 1;
}

int VxClusterAttribute::moveMachineToFront(VnMachine* m) {
  if (!m) return 0;
  UiLink<VnMachine>* cursor = nullptr;
  VnMachine* first = machine_set.next(cursor);
  Status* status = machine_set.find(*m);
  if (!status) return 0;
  if (first && Machine::nameCompare(first->name, m->name) == 0) return 1;
  // The status and the machine stay alive while they are out of the set.
  status->get_ref("VxClusterAttribute::moveMachineToFront");
  m->get_ref("VxClusterAttribute::moveMachineToFront");
  // With A, B, C in the set and m = C, the result is C, A, B. The cursor is cleared before each
  // call because the last one may have left it on a link that is gone.
  cursor = nullptr;
  machine_set.delete_elem(*m, cursor);
  cursor = nullptr;
  machine_set.insert_first(*m, status, cursor);
  m->rel_ref("VxClusterAttribute::moveMachineToFront");
  status->rel_ref("VxClusterAttribute::moveMachineToFront");
  return 1;
}

}  // namespace schedd
