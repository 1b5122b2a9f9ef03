// JobSummary: the factory of decoded job summaries.
#include "lib/model/JobSummary.h"

void register_job_summary() {
  context_factory()->add_context_allocator(VN_JobSummaryType, []() -> Context* { return new JobSummary(); });
}
