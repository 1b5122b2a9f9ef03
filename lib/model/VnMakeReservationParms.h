// VnMakeReservationParms: a request to make an advance reservation, as a
// user sends it to the job-queue daemon and the daemon forwards it to the
// central manager: what is asked (start, duration, machines, recurrence,
// or the machines of a job step), the host that numbered it and the number
// there, which together name the reservation, and who asked.
// Input:  filled by the user's command; the daemon sets the number, its
//         host, the user and the administrator flag from the connection.
// Action: routed by specification numbers after the command parameters;
//         name() is the reservation's id (makeReservationId).
// Caveat: the user name and administrator flag are the daemon's to set;
//         whatever a user's command puts there is overwritten.
#pragma once

#include <string>

#include "lib/model/CmdParms.h"
#include "lib/model/Reservation.h"

class VnMakeReservationParms : public CmdParms {
 public:
  // The kinds of reservation data.
  static constexpr int RESERVATION_BY_NODE = 1, RESERVATION_BY_HOSTLIST = 2, RESERVATION_BY_JOBSTEP = 9;

  explicit VnMakeReservationParms(CmdType origin = CMD_FROM_SCHEDD) : CmdParms(origin) {}
  ~VnMakeReservationParms() override = default;

  string host;
  int number = 0;
  int data_kind = RESERVATION_BY_HOSTLIST;
  int administrator = 0;
  int bind_steps = 0;  // by job step: bind every step of the job
  long start_time = 0;
  int duration = 0;
  Vector<string> machines{0, 5};
  int reservation_type = Reservation::ONE_TIME;
  int recurrence_interval = 0, recurrence_count = 0;

  std::string name() const { return makeReservationId(host.c_str(), number); }
  bool byJobStep() const { return data_kind == RESERVATION_BY_JOBSTEP; }
  int verify_content() override {
    if (machines.size() > Reservation::kMaxMachines || duration < 0 || start_time < 0 || recurrence_interval < 0 ||
        recurrence_count < 0) {
      dprintfx(D_ALWAYS, "%s: a request for %d machines, duration %d; record refused.\n", "VnMakeReservationParms",
               machines.size(), duration);
      return 0;
    }
    return 1;
  }

  using Fields = FieldTable<Field<VN_VarMakeReservationParmsHost, &VnMakeReservationParms::host>,
                            Field<VN_VarMakeReservationParmsNumber, &VnMakeReservationParms::number>,
                            Field<VN_VarMakeReservationParmsDataKind, &VnMakeReservationParms::data_kind>,
                            Field<VN_VarMakeReservationParmsAdministrator, &VnMakeReservationParms::administrator>,
                            Field<VN_VarMakeReservationParmsBindSteps, &VnMakeReservationParms::bind_steps>,
                            Field<VN_VarMakeReservationParmsStartTime, &VnMakeReservationParms::start_time>,
                            Field<VN_VarMakeReservationParmsDuration, &VnMakeReservationParms::duration>,
                            Field<VN_VarMakeReservationParmsMachines, &VnMakeReservationParms::machines>,
                            Field<VN_VarMakeReservationParmsType, &VnMakeReservationParms::reservation_type>,
                            Field<VN_VarMakeReservationParmsRecurrenceInterval,
                                  &VnMakeReservationParms::recurrence_interval>,
                            Field<VN_VarMakeReservationParmsRecurrenceCount,
                                  &VnMakeReservationParms::recurrence_count>>;
  VN_ROUTABLE(VnMakeReservationParms, CmdParms, VN_MakeReservationParmsType)
};

// The text of a reservation request's return code.
inline const char* reservation_rc(int rc) {
  switch (rc) {
    case 0: return "RESERVATION_OK";
    case -8: return "RESERVATION_NO_ANSWER";
    case -9: return "RESERVATION_NO_NUMBER";
    case -15: return "RESERVATION_BUSY";
    default: return "RESERVATION_FAILED";
  }
}
