// CkptUpdateData: the progress of one checkpoint of a step (a request to
// start, the start, a failure to start, the end with the tool's return
// code), as the daemons and the requester pass it on.
// Input:  filled by the node daemon, the master that runs the checkpoint
//         tool, or the job-queue daemon; decoded by the receiver.
// Action: routed by specification numbers; processData calls the hook of
//         the update's event, which each daemon overrides.
// Caveat: the error text is the sender's; receivers escape it before they
//         log it.  The answer to a request travels as an integer of its own.
#pragma once

#include "lib/model/FieldTable.h"
#include "lib/model/RemoteCmdParms.h"

class Step;

class CkptUpdateData : public Context {
 public:
  enum event_code {
    CKPT_REQUEST = 0,
    CKPT_START = 1,
    CKPT_END = 2,
    CKPT_STATUS = 3,
    CKPT_START_FAIL = 4,
    CKPT_REMOTE = 5,
  };
  VN_ENUM_RANGE(event_code, CKPT_REQUEST, CKPT_REMOTE)

  CkptUpdateData() = default;
  CkptUpdateData(const CkptUpdateData&) = delete;
  CkptUpdateData& operator=(const CkptUpdateData&) = delete;
  ~CkptUpdateData() override { setRemoteCmdParms(nullptr); }

  string step_id;
  event_code event = CKPT_START;
  int start_time = 0;
  int event_time = 0;
  int ckpt_rc = 0;
  int primary_error = 0, secondary_error = 0, extended_error = 0;
  string error_text;
  int will_terminate = 0;
  int wall_clock_used = 0;
  // The answer to a request; not routed.
  int response = 0;
  // The relay fields of the checkpoint request of a command that waits in
  // another cluster (one reference held); null otherwise, and then left
  // out on the wire.
  RemoteCmdParms* remote_cmd_parms = nullptr;

  // Holds `r` (a reference taken) in place of the current relay fields.
  void setRemoteCmdParms(RemoteCmdParms* r) {
    if (r == remote_cmd_parms) return;
    if (r) r->get_ref("CkptUpdateData");
    if (remote_cmd_parms) remote_cmd_parms->rel_ref("CkptUpdateData");
    remote_cmd_parms = r;
  }

  static const char* eventName(int event);
  const char* eventName() const { return eventName(event); }

  // Calls the hook of the update's event: a request or a start goes to
  // processCkptStart, a failed start to processCkptStartFail, an end or a
  // status to processCkptEnd.  A request's answer is requestCkpt's.
  int processData(Step* step);
  virtual int processCkptStart(Step* step);
  virtual int processCkptEnd(Step* step);
  virtual int processCkptStartFail(Step*) { return 0; }
  virtual int requestCkpt(Step*) { return 1; }

  using Fields = FieldTable<Field<VN_VarCkptUpdateStepId, &CkptUpdateData::step_id>,
                            Field<VN_VarCkptUpdateEvent, &CkptUpdateData::event>,
                            Field<VN_VarCkptUpdateStartTime, &CkptUpdateData::start_time>,
                            Field<VN_VarCkptUpdateEventTime, &CkptUpdateData::event_time>,
                            Field<VN_VarCkptUpdateRc, &CkptUpdateData::ckpt_rc>,
                            Field<VN_VarCkptUpdatePrimaryError, &CkptUpdateData::primary_error>,
                            Field<VN_VarCkptUpdateSecondaryError, &CkptUpdateData::secondary_error>,
                            Field<VN_VarCkptUpdateExtendedError, &CkptUpdateData::extended_error>,
                            Field<VN_VarCkptUpdateErrorText, &CkptUpdateData::error_text>,
                            Field<VN_VarCkptUpdateWillTerminate, &CkptUpdateData::will_terminate>,
                            Field<VN_VarCkptUpdateWallClockUsed, &CkptUpdateData::wall_clock_used>,
                            Field<VN_VarCkptUpdateRemoteCmdParms, &CkptUpdateData::remote_cmd_parms>>;
  VN_ROUTABLE(CkptUpdateData, Context, VN_CkptUpdateType)
};
