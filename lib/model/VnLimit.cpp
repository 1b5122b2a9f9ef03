// VnLimit, ProcessLimit: labels of the resource kinds and the factories of
// the two limit classes (registered with the job model's factories).  See lib/model/VnLimit.h.
#include "lib/model/VnLimit.h"

VnLimit::VnLimit(resource k) : kind(k) {}

bool VnLimit::knownKind(int k) { return k >= LIMIT_CPU && k <= LIMIT_CKPT_TIME; }

namespace {
// The name and unit of a kind.
void labelsOf(int kind, const char*& name, const char*& unit) {
  name = "unknown";
  unit = "";
  switch (kind) {
    case VnLimit::LIMIT_CPU: name = "cpu"; unit = "seconds"; break;
    case VnLimit::LIMIT_FILE: name = "file"; unit = "bytes"; break;
    case VnLimit::LIMIT_DATA: name = "data"; unit = "bytes"; break;
    case VnLimit::LIMIT_STACK: name = "stack"; unit = "bytes"; break;
    case VnLimit::LIMIT_CORE: name = "core"; unit = "bytes"; break;
    case VnLimit::LIMIT_RSS: name = "rss"; unit = "bytes"; break;
    case VnLimit::LIMIT_AS: name = "as"; unit = "bytes"; break;
    case VnLimit::LIMIT_NPROC: name = "nproc"; unit = "processes"; break;
    case VnLimit::LIMIT_MEMLOCK: name = "memlock"; unit = "bytes"; break;
    case VnLimit::LIMIT_LOCKS: name = "locks"; unit = "locks"; break;
    case VnLimit::LIMIT_NOFILE: name = "nofile"; unit = "files"; break;
    case VnLimit::LIMIT_TASK_CPU: name = "task_cpu"; unit = "seconds"; break;
    case VnLimit::LIMIT_WALL_CLOCK: name = "wall_clock"; unit = "seconds"; break;
    case VnLimit::LIMIT_CKPT_TIME: name = "ckpt_time"; unit = "seconds"; break;
  }
}
}  // namespace

LimitLabel VnLimit::nameLabel() const {
  const char *name, *unit;
  labelsOf(kind, name, unit);
  return LimitLabel(name);
}

LimitLabel VnLimit::unitLabel() const {
  const char *name, *unit;
  labelsOf(kind, name, unit);
  return LimitLabel(unit);
}

void register_limits() {
  ContextFactory* f = context_factory();
  f->add_context_allocator(VN_VnLimitType, []() -> Context* { return new VnLimit(); });
  f->add_context_allocator(VN_ProcessLimitType, []() -> Context* { return new ProcessLimit(); });
}
