// WlmStat: the factory of decoded workload statistics.
#include "lib/model/WlmStat.h"

void register_wlm_stat() {
  context_factory()->add_context_allocator(VN_WlmStatType, []() -> Context* { return new WlmStat(); });
}
