// VxJobStructure, VxJob: the job-queue daemon's job.
#include "schedd/core/VxJob.h"

#include "lib/model/StepVars.h"
#include "lib/log/dprintfx.h"
#include "lib/model/Elements.h"
#include "lib/net/VnStream.h"

namespace schedd {

namespace {
constexpr VN_Specification kScheddFlags = static_cast<VN_Specification>(22022);
constexpr VN_Specification kMoveSpoolStepCount = static_cast<VN_Specification>(22024);
// Job-queue daemon (2) to job queue file (6), command 0.
constexpr unsigned kSpoolWord = (2u << 28) | (6u << 24);

int routeVariable(VnStream& s, VN_Specification spec, Element* e, const char* fn) {
  int n = spec;
  int ok = e && s.route(n) && Element::route_encode(s, e);
  if (ok) dprintfx(D_ROUTE, "%s: Routed %s (%ld) in %s\n", "Varn_schedd",
                   specification_name(spec), static_cast<long>(spec), fn);
  else dprintfx(D_CATALOG | D_ALWAYS | D_ERROR, 33, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", "Varn_schedd",
                specification_name(spec), static_cast<long>(spec), fn);
  Element::discard(e);
  return ok;
}
}  // namespace

VxJobStructure::VxJobStructure() = default;
VxJobStructure::~VxJobStructure() = default;

int VxJobStructure::encode(VnStream& s) {
  static const char* fn = "virtual int VxJobStructure::encode(VnStream&)";
  int rc = Job::encode(s);
  if (!rc || s.routeFlag() != kSpoolWord) return rc;
  rc = routeVariable(s, kScheddFlags, fetch(kScheddFlags), fn);
  if (rc) rc = routeVariable(s, kMoveSpoolStepCount, fetch(kMoveSpoolStepCount), fn);
  return rc;
}

Element* VxJobStructure::fetch(VN_Specification spec) {
  if (spec == kScheddFlags) return Element::allocate_int64(static_cast<long>(schedd_flags));
  if (spec == kMoveSpoolStepCount) return Element::allocate_int(movespool_step_count);
  return Job::fetch(spec);
}

int VxJobStructure::insert(VN_Specification spec, Element* e) {
  if (spec == kScheddFlags) {
    long v = 0;
    if (e && e->to_int64(v)) schedd_flags = static_cast<uint64_t>(v);
    Element::discard(e);
    return 1;
  }
  if (spec == kMoveSpoolStepCount) {
    int v = 0;
    if (e && e->to_int(v)) movespool_step_count = v;
    Element::discard(e);
    return 1;
  }
  return Job::insert(spec, e);
}

void VxJobStructure::incrementMoveSpoolStepCount() {
  ++movespool_step_count;
  dprintfx(D_FULLDEBUG, "%s: movespool_step_count = %d\n",
           "void VxJobStructure::incrementMoveSpoolStepCount()", movespool_step_count);
}

void VxJobStructure::decrementMoveSpoolStepCount() {
  --movespool_step_count;
  dprintfx(D_FULLDEBUG, "%s: movespool_step_count = %d\n",
           "void VxJobStructure::decrementMoveSpoolStepCount()", movespool_step_count);
}

VxJob::VxJob() = default;
VxJob::~VxJob() = default;
Job* VxJob::createVxJob() { return new VxJob(); }

int VxJob::jobNotification() {
  for (int i = 0; i < steps.size(); ++i) {
    Step* s = steps[i];
    if (!s || !s->step_vars) continue;
    int n = s->step_vars->notification;
    if (n != 1 && n != 3) return 1;  // neither NOTIFY_ERROR nor NOTIFY_NEVER
  }
  return 0;
}

}  // namespace schedd
