// JobStartOrder: see JobStartOrder.h.
#include "lib/fwork/JobStartOrder.h"

#include "lib/net/VnStream.h"

JobStartOrder::AllocFcn JobStartOrder::_allocFcn = &JobStartOrder::createJobStartOrder;

JobStartOrder* JobStartOrder::createJobStartOrder(int target_is_master) {
  return new JobStartOrder(target_is_master);
}

namespace {
Context* makeOrder() { return JobStartOrder::_allocFcn(0); }
}  // namespace

void JobStartOrder::installFactory() {
  context_factory()->add_context_allocator(VN_JobStartOrderType, &makeOrder);
}

JobStartOrder::JobStartOrder(int tim) : target_is_master(tim) {}

JobStartOrder::~JobStartOrder() {
  if (job) job->rel_ref("JobStartOrder::~JobStartOrder");
}

void JobStartOrder::setJob(Job* j) {
  if (j) j->get_ref("JobStartOrder::setJob");
  if (job) job->rel_ref("JobStartOrder::setJob");
  job = j;
}

bool JobStartOrder::routeField(int spec, VnStream&) {
  if (spec == VN_VarJobStartOrderJobMap || spec == VN_VarJobStartOrderCredMap) return false;
  if (spec == VN_VarJobStartOrderJobBuffer) return job_buffer.dsize > 0;
  return true;
}
