// MigrateUpdateData: the progress of one migration of a step (a machine is
// ready, the tasks are paused and moved, the migration ended, a message for
// the requester, a question where the migration stands), as the node
// daemons, the master of the migration host, the central manager and the
// job-queue daemon pass it on.
// Input:  filled by the sender; decoded by the receiver, which sets the
//         sending machine (never routed).
// Action: routed by specification numbers; processData calls the hook of
//         the update's event, which each daemon overrides.
// Caveat: the message is the sender's; receivers escape it before they
//         log it.
#pragma once

#include "lib/model/FieldTable.h"

class Step;
class VnMachine;

class MigrateUpdateData : public Context {
 public:
  enum event_code {
    MIGRATE_READY = 0,
    MIGRATE_PAUSED = 1,
    MIGRATE_END = 2,
    MIGRATE_MESSAGE = 3,
    MIGRATE_VERIFY = 4,
  };
  VN_ENUM_RANGE(event_code, MIGRATE_READY, MIGRATE_VERIFY)
  enum migrate_ret_code { MIGRATE_OK = 0, MIGRATE_FAILED = 1, MIGRATE_FAILED_VACATE_JOB = 2 };
  enum update_origin { UPDATE_FROM_CM = 0, UPDATE_FROM_STARTD = 1, UPDATE_FROM_SCHEDD = 2, UPDATE_FROM_MASTER = 3 };
  VN_ENUM_RANGE(update_origin, UPDATE_FROM_CM, UPDATE_FROM_MASTER)

  MigrateUpdateData() = default;
  ~MigrateUpdateData() override = default;

  string step_id;
  event_code event = MIGRATE_READY;
  int migrate_start_time = 0;
  int event_time = 0;
  Vector<int> migrate_status{0, 5};
  int migrate_rc = MIGRATE_OK;
  Vector<string> hosts{0, 5};
  string message;
  int wall_clock_used = 0;
  string vexalon_job_id;
  update_origin sending_process = UPDATE_FROM_SCHEDD;
  VnMachine* machine = nullptr;  // the sender's machine; not routed

  static const char* eventName(int event);
  const char* eventName() const { return eventName(event); }

  // Calls the hook of the update's event.
  int processData(Step* step);
  virtual void abortMigration() {}
  virtual int processMigrateEnd(Step*) { return 0; }
  virtual int processMigrateMessage(Step*) { return 0; }
  virtual int processMigrateReady(Step*) { return 0; }
  virtual int processMigratePaused(Step*) { return 0; }
  virtual int processMigrateVerify(Step*) { return 0; }

  using Fields = FieldTable<Field<VN_VarMigrateUpdateStepId, &MigrateUpdateData::step_id>,
                            Field<VN_VarMigrateUpdateEvent, &MigrateUpdateData::event>,
                            Field<VN_VarMigrateUpdateStartTime, &MigrateUpdateData::migrate_start_time>,
                            Field<VN_VarMigrateUpdateEventTime, &MigrateUpdateData::event_time>,
                            Field<VN_VarMigrateUpdateStatus, &MigrateUpdateData::migrate_status>,
                            Field<VN_VarMigrateUpdateRc, &MigrateUpdateData::migrate_rc>,
                            Field<VN_VarMigrateUpdateHosts, &MigrateUpdateData::hosts>,
                            Field<VN_VarMigrateUpdateMessage, &MigrateUpdateData::message>,
                            Field<VN_VarMigrateUpdateWallClockUsed, &MigrateUpdateData::wall_clock_used>,
                            Field<VN_VarMigrateUpdateVexalonJobId, &MigrateUpdateData::vexalon_job_id>,
                            Field<VN_VarMigrateUpdateSendingProcess, &MigrateUpdateData::sending_process>>;
  VN_ROUTABLE(MigrateUpdateData, Context, VN_MigrateUpdateType)
};
