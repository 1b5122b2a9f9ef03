// QrnEventOutboundTransaction: tells an interactive job's API process (the
// process that submitted it and listens on a port of its host) about one
// of its steps (29): the job id, the step id and the whole step.
// APINotifyOutboundTransaction: the same notice which, once the queue has
// finished with it (delivered, dropped or cancelled), marks the job as
// completing, stops its heartbeat and forces the step off the listener's
// machine when that machine is one of the step's.
// Input:  the step wrapper and the daemon; the listener is the job's
//         api_host and api_port.
// Action: one request record, one reply integer (not used).  Tried three
//         times at most.
// Caveat: holds a reference to the job wrapper while it lives; the step
//         is routed under its lock taken shared.
#pragma once

#include <string>

#include "schedd/core/OutboundStepTransAction.h"

namespace schedd {

class VxDaemon;
class ScheddJob;

class QrnEventOutboundTransaction : public OutboundStepTransAction {
 public:
  QrnEventOutboundTransaction(ScheddStep* ss, VxDaemon& daemon);
  void do_command() override;
  int reInit(int attempt) override;

  VxDaemon* daemon;
  int retry_count = 0;
  int retry_max = 2;

 protected:
  ~QrnEventOutboundTransaction() override;
  ScheddJob* schedd_job = nullptr;
};

class APINotifyOutboundTransaction : public QrnEventOutboundTransaction {
 public:
  APINotifyOutboundTransaction(ScheddStep* ss, VxDaemon& daemon) : QrnEventOutboundTransaction(ss, daemon) {}
  void enqueued(MachineQueue* q) override;

 protected:
  ~APINotifyOutboundTransaction() override;

 private:
  std::string queue_machine_;  // the listener's machine, kept for the end
};

}  // namespace schedd
