// NegotiatorInbound: the requests the central manager serves, from the
// job-queue daemons and the node daemons.
// Input:  a connection's stream after its command number (CommandDriver).
// Action: each class reads its record, tells the matcher, answers as its
//         sender expects, and lets the daemon match again:
//           7, 171  job announcement: the job (routed object), the ending
//                   integer; answer 1 (171: binding id 0, then 1, one record)
//           8-12, 98, 99, 114  step report: step id, dispatch time, the rest
//                   of the record (flags, machine, completion code) skipped;
//                   answer 1
//           19, 20  machine information: the machine (routed object) inside
//                   a byte buffer; 19 is answered the fair-share interval
//                   (0: fair share off)
//           22      daemon reset: empty; the daemon's steps are forgotten
//           24      daemon shutdown: empty; the same
//           156     spool move: job id, the host of the daemon that held
//                   it (fenced), the host of the daemon that holds it now;
//                   answer 1 (its steps now belong to the new daemon), 2
//                   job unknown, 4 the old daemon not fenced, 5 the new one
//                   fenced ("schedd_fenced" of the machine stanza)
//           93      checkpoint update: the update (routed object); a
//                   checkpoint request is answered 0, the rest not
//           169     a master's notice that its machine runs neither a
//                   node daemon nor a job-queue daemon: the two flags
//                   (each 0 or 1), logged; no answer
//           153     fair-share data: the table's name and entries, each
//                   entry logged; answered the fair-share interval (with
//                   fair share off: skipped, answered 0)
//           228     machine information forwarded by the resource manager:
//                   one datum holding, per machine group, its name, the
//                   group, the count of machines sent and each machine with
//                   its changed values, then "END"; each machine's values
//                   go into this process's machine of that name, so values
//                   not sent keep what they were; no answer
// Caveat: a record that cannot be read ends its transaction with nothing
//         changed and no answer; the peer is the authenticated sender.
#pragma once

#include "lib/thread/ControlLock.h"
#include "lib/trans/InboundTransAction.h"

// The requests run without the process's control lock (their rows say
// so): the matcher keeps
// its own lock.  A daemon that has opened a connection to this process and
// waits for its own control lock before it sends the record (because this
// process's start order holds that lock on the daemon's side) is then never
// answered by a request that holds this process's control lock while it
// waits for that record, which stalled both until the read timed out.
class NegotiatorInbound : public InboundTransAction {
 public:
  NegotiatorInbound(VnStream* s, Machine* m) : InboundTransAction(s, m) {}
};

class JobNewInbound : public NegotiatorInbound {
 public:
  JobNewInbound(VnStream* s, Machine* m) : NegotiatorInbound(s, m) {}
  void do_command() override;
};

class StepReportInbound : public NegotiatorInbound {
 public:
  StepReportInbound(VnStream* s, Machine* m) : NegotiatorInbound(s, m) {}
  void do_command() override;
};

class MachineInfoInbound : public NegotiatorInbound {
 public:
  MachineInfoInbound(VnStream* s, Machine* m) : NegotiatorInbound(s, m) {}
  void do_command() override;
};

class ScheddResetInbound : public NegotiatorInbound {
 public:
  ScheddResetInbound(VnStream* s, Machine* m) : NegotiatorInbound(s, m) {}
  void do_command() override;
};

// 93 from a job-queue daemon: a checkpoint of one of its steps started,
// failed to start or ended; logged.  A request to checkpoint is answered
// 0 (this manager grants none); the other events get no answer.
class CkptUpdateInbound : public NegotiatorInbound {
 public:
  CkptUpdateInbound(VnStream* s, Machine* m) : NegotiatorInbound(s, m) {}
  void do_command() override;
};

// 206 from a region manager: the machines whose interfaces changed; each
// named in the log, acknowledged.
class HeartbeatStatusInbound : public NegotiatorInbound {
 public:
  HeartbeatStatusInbound(VnStream* s, Machine* m) : NegotiatorInbound(s, m) {}
  void do_command() override;
};

class ForwardStartdInfoInbound : public NegotiatorInbound {
 public:
  ForwardStartdInfoInbound(VnStream* s, Machine* m) : NegotiatorInbound(s, m) {}
  void do_command() override;
};

// 246: the cluster's energy coefficients from the resource manager (kept
// for the log only: this central manager does not schedule by energy).
class EnergyAwareInfoInbound : public NegotiatorInbound {
 public:
  using NegotiatorInbound::NegotiatorInbound;
  void do_command() override;
};

class MoveSpoolInbound : public NegotiatorInbound {
 public:
  MoveSpoolInbound(VnStream* s, Machine* m) : NegotiatorInbound(s, m) {}
  void do_command() override;
};

class DaemonsRunsHereInbound : public NegotiatorInbound {
 public:
  DaemonsRunsHereInbound(VnStream* s, Machine* m) : NegotiatorInbound(s, m) {}
  void do_command() override;
};

class FairShareDataInbound : public NegotiatorInbound {
 public:
  FairShareDataInbound(VnStream* s, Machine* m) : NegotiatorInbound(s, m) {}
  void do_command() override;
};

// A job-queue daemon asks to hold or release jobs or steps (40): the
// request is logged and acknowledged (nothing is held here).  A user's
// hold or release (origin CMD_FROM_USER, from vnrhold) is served by
// UserJobControl.
class HoldInbound : public NegotiatorInbound {
 public:
  HoldInbound(VnStream* s, Machine* m) : NegotiatorInbound(s, m) {}
  void do_command() override;
};
