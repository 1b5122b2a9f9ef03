// VnMakeReservationParms: a request to make an advance reservation, as the
// job-queue daemon forwards it to the central manager: the host that asked
// and the request's number there, which together name the reservation.
// Input:  filled by the daemon from the user's request.
// Action: routed by specification numbers after the command parameters;
//         name() is "host.number.r".
// Caveat: the reservation's times, size and users are the central
//         manager's to add when that request is served here.
#pragma once

#include <string>

#include "lib/model/CmdParms.h"

class VnMakeReservationParms : public CmdParms {
 public:
  explicit VnMakeReservationParms(CmdType origin = CMD_FROM_SCHEDD) : CmdParms(origin) {}
  ~VnMakeReservationParms() override = default;

  string host;
  int number = 0;

  std::string name() const { return std::string(host.c_str()) + "." + std::to_string(number) + ".r"; }

  using Fields = FieldTable<Field<VN_VarMakeReservationParmsHost, &VnMakeReservationParms::host>,
                            Field<VN_VarMakeReservationParmsNumber, &VnMakeReservationParms::number>>;
  VN_ROUTABLE(VnMakeReservationParms, CmdParms, VN_MakeReservationParmsType)
};

// The text of a reservation request's return code.
inline const char* reservation_rc(int rc) {
  switch (rc) {
    case 0: return "RESERVATION_OK";
    case -8: return "RESERVATION_NO_ANSWER";
    case -15: return "RESERVATION_BUSY";
    default: return "RESERVATION_FAILED";
  }
}
