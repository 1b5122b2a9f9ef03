// KeptStream: the connection a starter's request left open for its next
// request to the same daemon.
// Input:  a connection whose start offered further transactions, once its
//         request has left its input at a record's start and its output
//         with the daemon; the peer it goes to (daemon and user).
// Action: take() gives the kept connection back for a request to the same
//         peer while it is younger than kMaxAgeMs (well below the daemons'
//         wait for a further request) and the daemon has not closed it;
//         otherwise it closes it and answers null.  keep() holds one
//         connection (a second one is closed).
// Caveat: the lock guards the slot only: no socket operation is made
//         under it.  The caller owns what take() answers.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

class VnStream;

namespace starter {

class KeptStream {
 public:
  static constexpr int kMaxAgeMs = 2000;

  KeptStream() = default;
  ~KeptStream();
  KeptStream(const KeptStream&) = delete;
  KeptStream& operator=(const KeptStream&) = delete;

  VnStream* take(const std::string& peer);
  void keep(VnStream* s, const std::string& peer);

 private:
  std::mutex lock_;
  VnStream* stream_ = nullptr;  // under lock_, owned
  std::string peer_;
  std::chrono::steady_clock::time_point at_;
};

}  // namespace starter
