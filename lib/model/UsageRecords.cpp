// Factories of the usage and query records (DispatchUsage, EventUsage,
// QueryParms, VnHoldParms, CancelParms, PrioParms, RemoteCmdParms, MoveJobParms,
// CkptParms, VexalonCkptParms, CkptUpdateData,
// MigrateParms, MigrateUpdateData, CtlParms, the external scheduler's
// registration, start and migration records), so that they can be decoded from streams by type
// number.  Called once with the job model's factories.
#include "lib/model/CkptParms.h"
#include "lib/model/CkptUpdateData.h"
#include "lib/model/VexalonCkptParms.h"
#include "lib/model/CtlParms.h"
#include "lib/model/MigrateParms.h"
#include "lib/model/MigrateUpdateData.h"
#include "lib/model/MoveJobParms.h"
#include "lib/model/QueryParms.h"
#include "lib/model/ExternalSchedulerParms.h"
#include "lib/model/UserJobParms.h"
#include "lib/model/VnHoldParms.h"
#include "lib/model/UsageRecords.h"

void register_usage_records() {
  ContextFactory* f = context_factory();
  f->add_context_allocator(VN_DispatchUsageType, []() -> Context* { return new DispatchUsage(); });
  f->add_context_allocator(VN_EventUsageType, []() -> Context* { return new EventUsage(); });
  f->add_context_allocator(VN_QueryParmsType, []() -> Context* { return new QueryParms(); });
  f->add_context_allocator(VN_HoldParmsType, []() -> Context* { return new VnHoldParms(); });
  f->add_context_allocator(VN_CancelParmsType, []() -> Context* { return new CancelParms(); });
  f->add_context_allocator(VN_PrioParmsType, []() -> Context* { return new PrioParms(); });
  f->add_context_allocator(VN_RemoteCmdParmsType, []() -> Context* { return new RemoteCmdParms(); });
  f->add_context_allocator(VN_MoveJobParmsType, []() -> Context* { return new MoveJobParms(); });
  f->add_context_allocator(VN_CkptParmsType, []() -> Context* { return new CkptParms(); });
  f->add_context_allocator(VN_VexalonCkptParmsType, []() -> Context* { return new VexalonCkptParms(); });
  f->add_context_allocator(VN_CkptUpdateType, []() -> Context* { return new CkptUpdateData(); });
  f->add_context_allocator(VN_MigrateParmsType, []() -> Context* { return new MigrateParms(); });
  f->add_context_allocator(VN_MigrateUpdateType, []() -> Context* { return new MigrateUpdateData(); });
  f->add_context_allocator(VN_CtlParmsType, []() -> Context* { return new CtlParms(); });
  f->add_context_allocator(VN_RmRegistrationParmsType, RmRegistrationParms::createNew);
  f->add_context_allocator(VN_RmStartJobStepParmsType, []() -> Context* { return new RmStartJobStepParms(); });
  f->add_context_allocator(VN_RmStartJobMigrationParmsType,
                           []() -> Context* { return new RmStartJobMigrationParms(); });
  f->add_context_allocator(VN_VnrMachineDataType, []() -> Context* { return new VnrMachineData(); });
  f->add_context_allocator(VN_VnrTaskDataType, []() -> Context* { return new VnrTaskData(); });
  f->add_context_allocator(VN_VnrNetworkUsageDataType, []() -> Context* { return new VnrNetworkUsageData(); });
}
