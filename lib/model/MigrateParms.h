// MigrateParms: the parameters of one migrate order (start, abort or resume
// of the migration of a running step): the step, its checkpoint/restart job
// id, the machines to move from and to, who waits for the result and where,
// and the job owner's credential for the tools run as the owner.
// Input:  filled by the sender of the order; decoded by its receiver.
// Action: routed by specification numbers after the command parameters;
//         the object holds one reference on its credential.
// Caveat: the waiting host is never routed: a receiver takes it from the
//         connection, and sends results only there.
#pragma once

#include "lib/model/CmdParms.h"
#include "lib/model/Credential.h"

class MigrateParms : public CmdParms {
 public:
  enum migrate_type_t { MIGRATE_START = 0, MIGRATE_ABORT = 1, MIGRATE_RESUME = 2 };
  VN_ENUM_RANGE(migrate_type_t, MIGRATE_START, MIGRATE_RESUME)
  enum migate_message_option { MIGRATE_MESSAGE_NONE = 0, MIGRATE_MESSAGE_VERBOSE = 1 };

  explicit MigrateParms(CmdType origin = CMD_FROM_USER) : CmdParms(origin) {}
  ~MigrateParms() override { credential(nullptr); }

  migrate_type_t migrate_type = MIGRATE_START;
  string vexalon_job_id;
  string api_host;  // not routed
  int api_port = -1;
  int wait_option = 1;
  int message_option = MIGRATE_MESSAGE_NONE;
  Vector<string> from_list{0, 5};
  Vector<string> to_list{0, 5};
  string reservation_id;
  Credential* credential_ = nullptr;

  Credential* credential() const { return credential_; }
  // Holds `c` (a reference of its own) in place of the one held.
  void credential(Credential* c) {
    if (c) c->get_ref("MigrateParms::credential");
    if (credential_) credential_->rel_ref("MigrateParms::credential");
    credential_ = c;
  }
  static const char* typeName(int type) {
    switch (type) {
      case MIGRATE_START: return "MIGRATE_START";
      case MIGRATE_ABORT: return "MIGRATE_ABORT";
      case MIGRATE_RESUME: return "MIGRATE_RESUME";
    }
    return "MIGRATE_UNKNOWN";
  }
  const char* typeName() const { return typeName(migrate_type); }

  using Fields = FieldTable<Field<VN_VarMigrateParmsVexalonJobId, &MigrateParms::vexalon_job_id>,
                            Field<VN_VarMigrateParmsType, &MigrateParms::migrate_type>,
                            Field<VN_VarMigrateParmsPort, &MigrateParms::api_port>,
                            Field<VN_VarMigrateParmsWaitOption, &MigrateParms::wait_option>,
                            Field<VN_VarMigrateParmsMessageOption, &MigrateParms::message_option>,
                            Field<VN_VarMigrateParmsFromList, &MigrateParms::from_list>,
                            Field<VN_VarMigrateParmsToList, &MigrateParms::to_list>,
                            Field<VN_VarMigrateParmsReservationId, &MigrateParms::reservation_id>,
                            Field<VN_VarMigrateParmsCredential, &MigrateParms::credential_>>;
  VN_ROUTABLE(MigrateParms, CmdParms, VN_MigrateParmsType)
};
