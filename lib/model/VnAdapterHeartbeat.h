// VnAdapterHeartbeat: a node's heartbeat map from its region manager: the
// pairs (node interface address, region-manager interface address) on one
// subnet, the heartbeat port and the interval in seconds.
// Input:  routeFastPath on a stream: the interval, the port, the number of
//         pairs and each pair's two address texts, as XDR values.
// Action: holds the map under its lock (`lock`); decoding appends the pairs
//         read (the receiver empties the list first).
// Caveat: a decoded map is bounded: at most kMaxPairs pairs of texts of at
//         most kMaxAddress bytes, an interval of 1 to kMaxInterval seconds
//         and a port of 1 to 65535, addresses written as numbers (letters,
//         digits, ".", ":", "%", "_", "-"); anything else fails the decode.
#pragma once

#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

class NetStream;

class VnAdapterHeartbeat {
 public:
  static constexpr int kMaxPairs = 1024;
  static constexpr int kMaxAddress = 128;
  static constexpr int kMaxInterval = 86400;

  // Encodes or decodes (the stream's direction) the whole map; 1 on
  // success.  Decoding into a shared map needs `lock` held for writing.
  int routeFastPath(NetStream& s);
  void insertHeartbeatPair(const std::string& node, const std::string& regmgr);
  // The listing of the map, one line per pair.
  std::string dump() const;

  std::shared_mutex lock;
  int interval = 0;  // seconds
  int port = 0;
  std::vector<std::pair<std::string, std::string>> pairs;
};
