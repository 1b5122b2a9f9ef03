// SendJobStepInboundTransaction (88) and MpichTerminateStepInboundTransaction
// (166): a running step's starter asks the job-queue daemon for its step,
// or to end the step after an MPICH error.
// Input:  88: the step id.  166: the step id and the error message.
// Action: 88 answers 1 and sends the step's job with only that step in it
//         (routing word job-queue daemon to starter, 88), then reads the
//         starter's one int; 0 when the step is not here.  166 appends the
//         message to the step's messages and removes the step.
// Caveat: a starter runs as the cluster's daemon user on one of the step's
//         machines: a request from anybody else is refused (88 answers 0,
//         166 nothing) and logged, since the job carries its owner's
//         environment and a removal ends the owner's work.
#pragma once

#include "lib/trans/InboundTransAction.h"
#include "lib/util/String.h"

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
