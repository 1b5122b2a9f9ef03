// MigrationPlacement: the central manager's part in a migration.
//   MigrateOrderInbound (238): a job-queue daemon asks where a running
//     step's tasks may go; the matcher chooses free machines and the
//     placement goes back as a migrate start (240) with the machine pairs,
//     or a refusal as a failed migration end (239) from the central
//     manager.
//   MigrateUpdateInbound (239): the job-queue daemon tells how the
//     migration ended; the matcher moves the step onto its new machines or
//     gives them back.
// Input:  the routed order or update from the daemon user of a cluster
//         machine.
// Action: answers only to the job-queue daemon of the step, on the host
//         the order came from.
// Caveat: no control lock; the matcher has its own.
#pragma once

#include "platform/negotiator/NegotiatorInbound.h"

class MigrateOrderInbound : public NegotiatorInbound {
 public:
  MigrateOrderInbound(VnStream* s, Machine* m) : NegotiatorInbound(s, m) {}
  void do_command() override;
};

class MigrateUpdateInbound : public NegotiatorInbound {
 public:
  MigrateUpdateInbound(VnStream* s, Machine* m) : NegotiatorInbound(s, m) {}
  void do_command() override;
};
