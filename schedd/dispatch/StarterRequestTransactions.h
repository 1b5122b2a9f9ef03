// SendJobStepInboundTransaction (88), MpichTerminateStepInboundTransaction
// (166), SendCredentialsInboundTransaction (81) and
// SendExecutableInboundTransaction (59): a running step's starter asks the
// job-queue daemon for its step, to end the step after an MPICH error, for
// the job owner's credential or for the step's spooled executable.
// Input:  88, 81, 59: the step id.  166: the step id and the error message.
// Action: 88 answers 1 and sends the step's job with only that step in it
//         (routing word job-queue daemon to starter, 88), then reads the
//         starter's one int; 0 when the step is not here.  166 appends the
//         message to the step's messages and removes the step.  81 sends
//         the job's credential (routing word job-queue daemon to starter,
//         81).  59 answers 1 and sends the executable's file, or answers 0
//         when the spool has none.
// Caveat: a starter runs as the cluster's daemon user on one of the step's
//         machines: a request from anybody else is refused (88 answers 0,
//         166, 81 and 59 nothing) and logged, since the job carries its
//         owner's environment, the credential and the executable are the
//         owner's and a removal ends the owner's work.  A step that is not
//         here gets no answer from 81 and 59.  59 gives up the global
//         control lock at once: the file is read under the step's
//         executable lock, which the spool's clean-up takes exclusively.
#pragma once

#include "lib/trans/InboundTransAction.h"
#include "lib/util/String.h"

namespace schedd {

class VxStep;

// Whether the request comes from a starter of the step: the cluster's
// daemon user (or root) on one of the step's machines.  Step locked (or not
// yet shared).
bool fromStepMachine(InboundTransAction* t, VxStep* step);

class SendJobStepInboundTransaction : public InboundTransAction {
 public:
  SendJobStepInboundTransaction(VnStream* s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;
  int enableRoute(Element* e) override;

  string sid;

 protected:
  ~SendJobStepInboundTransaction() override = default;
};

class MpichTerminateStepInboundTransaction : public InboundTransAction {
 public:
  MpichTerminateStepInboundTransaction(VnStream* s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;

  string sid;
  string error_msg;

 protected:
  ~MpichTerminateStepInboundTransaction() override = default;
};

class SendCredentialsInboundTransaction : public InboundTransAction {
 public:
  SendCredentialsInboundTransaction(VnStream* s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;

  string sid;

 protected:
  ~SendCredentialsInboundTransaction() override = default;
};

class SendExecutableInboundTransaction : public InboundTransAction {
 public:
  SendExecutableInboundTransaction(VnStream* s, Machine* m) : InboundTransAction(s, m) {}
  void set_thread_control() override;
  void do_command() override;

  string sid;

 protected:
  ~SendExecutableInboundTransaction() override = default;
};

}  // namespace schedd
