// ConfigService: the configurator's side of the configuration service of a
// configuration host's master (79 RawCfgCmd, 13 ConfigStatsCmd, 224
// DeregisterHostCmd), the request that a master reads its configuration
// again (71 ControlCmd, RECONFIG), and the statistics object both sides route.
// Input:  a configuration host's name and master configuration port.
// Action: each call opens one authenticated connection, sends the empty
//         request and reads the answer within bounded times: 79 the
//         acknowledgement, the count (exactly eight) and the raw buffers;
//         13 the acknowledgement and the statistics; 224 nothing.
//         The master seals the buffers: after them comes a credential of
//         its machine's MUNGE daemon, made by root or the daemon user, whose
//         payload names the buffers' digest; the configurator takes the
//         buffers only when it verifies.
// Caveat: the log lines name the operation `op` and the server; a reply
//         that is cut, refused or holds another count leaves `buffers`
//         empty and answers -1.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/config/VnConfig.h"

class NetStream;

namespace config_service {

// Routing word of the statistics object in a 13 reply.
constexpr unsigned kStatsRouting = 0xD900000Du;
// The master configuration port when the cluster gives none.
constexpr int kDefaultPort = 9601;

// Routes the statistics in the stream's direction; 1 on success.
int routeStats(NetStream& s, VnConfigDBStats& stats);

// The seal's payload for `buffers`: "RawCfgCmd " and their SHA-256 digest.
std::string sealPayload(const std::vector<std::string>& buffers);
// 79: 0 with the eight raw buffers in `buffers`, else -1.  `daemon_user`:
// the configured VarnUserid, whose seal (besides root's) is accepted.
int getRawConfig(const std::string& host, int port, std::vector<std::string>& buffers, const char* op,
                 const std::string& daemon_user = "");
// 13: the acknowledgement (0 with `stats` filled, -1, -2, ...), or -3 when
// no answer came.
int getConfigStats(const std::string& host, int port, VnConfigDBStats& stats, const char* op);
// 224: 0 when the request was sent, else -1.
int deregisterHost(const std::string& host, int port, const char* op);
// 71 with the control type REREAD_CONFIG to the master at host:port, within
// bounded times: the master's acknowledgement (0 accepted, -1 refused: not
// an administrator), or -3 when no answer came (`error` says why).
int requestReconfig(const std::string& host, int port, std::string& error);

}  // namespace config_service
