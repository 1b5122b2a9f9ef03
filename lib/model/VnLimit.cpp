// VnLimit, ProcessLimit: labels of the resource kinds and the factories of
// the two limit classes (registered with the job model's factories).  See lib/model/VnLimit.h.
#include "lib/model/VnLimit.h"

VnLimit::VnLimit(resource k) : kind(k) { setLabels(); }

bool VnLimit::knownKind(int k) { return k >= LIMIT_CPU && k <= LIMIT_CKPT_TIME; }

void VnLimit::setLabels() {
  const char* name = "unknown";
  const char* unit = "";
  switch (kind) {
    case LIMIT_CPU: name = "cpu"; unit = "seconds"; break;
    case LIMIT_FILE: name = "file"; unit = "bytes"; break;
    case LIMIT_DATA: name = "data"; unit = "bytes"; break;
    case LIMIT_STACK: name = "stack"; unit = "bytes"; break;
    case LIMIT_CORE: name = "core"; unit = "bytes"; break;
    case LIMIT_RSS: name = "rss"; unit = "bytes"; break;
    case LIMIT_AS: name = "as"; unit = "bytes"; break;
    case LIMIT_NPROC: name = "nproc"; unit = "processes"; break;
    case LIMIT_MEMLOCK: name = "memlock"; unit = "bytes"; break;
    case LIMIT_LOCKS: name = "locks"; unit = "locks"; break;
    case LIMIT_NOFILE: name = "nofile"; unit = "files"; break;
    case LIMIT_TASK_CPU: name = "task_cpu"; unit = "seconds"; break;
    case LIMIT_WALL_CLOCK: name = "wall_clock"; unit = "seconds"; break;
    case LIMIT_CKPT_TIME: name = "ckpt_time"; unit = "seconds"; break;
  }
  name_label = name;
  unit_label = unit;
}

void register_limits() {
  ContextFactory* f = context_factory();
  f->add_context_allocator(VN_VnLimitType, []() -> Context* { return new VnLimit(); });
  f->add_context_allocator(VN_ProcessLimitType, []() -> Context* { return new ProcessLimit(); });
}
