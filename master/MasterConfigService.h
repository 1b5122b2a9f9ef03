// MasterConfigService: the configuration service of a master whose
// configuration comes from a database: 79 (the raw configuration buffers),
// 13 (the configuration statistics, answered after a database pass) and
// 224 (the peer leaves the registered hosts), on the master configuration
// port, and the database thread that runs the passes.
// Input:  requests from the daemon user or root of a configured machine
//         (the command rows' rule, proven by the connection's credential).
// Action: a pass compares the database's change count and the master
//         configuration file with those of the configuration in force and
//         reconfigures the master when they differ; every statistics
//         request waiting when a pass ends is answered by it.
//         The raw buffers are followed by this machine's MUNGE credential
//         over their digest, so that the asking configurator can tell that
//         they come from this master unchanged.
// Caveat: none of the three holds the global control lock, and none holds
//         the configuration lock across a socket or database operation: the
//         buffers and statistics are immutable objects whose pointers are
//         copied under the read lock.  A statistics request waits at most
//         60 seconds for a pass, then answers -2.
#pragma once

#include "lib/trans/InboundTransAction.h"

namespace master {

class VnConfigStatsInboundTx : public InboundTransAction {
 public:
  VnConfigStatsInboundTx(VnStream* s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;

 protected:
  ~VnConfigStatsInboundTx() override = default;
};

class InboundRawConfiguratorTransAction : public InboundTransAction {
 public:
  InboundRawConfiguratorTransAction(VnStream* s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;

 protected:
  ~InboundRawConfiguratorTransAction() override = default;
};

class DeregisterHostCommandIn : public InboundTransAction {
 public:
  DeregisterHostCommandIn(VnStream* s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;

 protected:
  ~DeregisterHostCommandIn() override = default;
};

}  // namespace master
