// CtlParms: the parameters of a control request (vnrctl through the master
// to a daemon): which control it is and the strings it names (the event
// name of a capture, the classes of a class drain or resume, the hosts of
// a purge).
// Input:  filled by the control command; relayed whole by the master.
// Action: routed by specification numbers after the command parameters;
//         the control type is range-checked when decoded.
// Caveat: the receiver checks the sender through the connection's
//         authenticated peer, not through the user the parameters name.
#pragma once

#include "lib/model/CmdParms.h"

class VnStream;

class CtlParms : public CmdParms {
 public:
  enum CtlType {
    BOOT = 0, SHUTDOWN = 1, RECYCLE = 2, REREAD_CONFIG = 3, DRAIN = 4, DRAINSTARTD = 5, DRAINSCHEDD = 6,
    DRAINCLASS = 7, FLUSH = 8, PURGE = 9, SUSPEND = 10, RESUME = 11, RESUMESTARTD = 12, RESUMESCHEDD = 13,
    RESUMECLASS = 14, CAPTURE = 15, VERSION = 16, PURGESCHEDD = 17, BOOTDRAINED = 18, DUMPLOGS = 19,
    CKCONFIG = 20, RMSHM = 21, DUMPLOCKS = 22
  };
  VN_ENUM_RANGE(CtlType, BOOT, DUMPLOCKS)

  explicit CtlParms(CmdType origin = CMD_FROM_USER) : CmdParms(origin) {}
  ~CtlParms() override = default;

  CtlType ctl_type = BOOT;
  Vector<string> command_list{0, 5};

  using Fields = FieldTable<Field<VN_VarCtlParmsCtlType, &CtlParms::ctl_type>,
                            Field<VN_VarCtlParmsCommandList, &CtlParms::command_list>>;
  VN_ROUTABLE(CtlParms, CmdParms, VN_CtlParmsType)

  // Decodes the parameters a request carries and skips to the end of its
  // record.  Null when the request holds none (after "<who>: Cannot receive
  // <what> parameters, command not executed."); the caller discards the
  // answer with Element::discard.
  static CtlParms* receive(VnStream& stream, const char* who, const char* what);

  // The control command's keyword and its words (argv[optind] on) give the
  // control type and the strings: 0 when they do; -1 an unknown keyword or
  // word; -2 capture without an event name; -3 a word dumplogs does not
  // take.
  int setResmgrCtlParms(int argc, char** argv, int optind);
};
