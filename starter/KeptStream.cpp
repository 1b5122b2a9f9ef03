// KeptStream: see KeptStream.h.
#include "starter/KeptStream.h"

#include "lib/net/VnStream.h"

namespace starter {

KeptStream::~KeptStream() { delete stream_; }

VnStream* KeptStream::take(const std::string& peer) {
  VnStream* s = nullptr;
  bool usable = false;
  {
    std::lock_guard<std::mutex> g(lock_);
    s = stream_;
    stream_ = nullptr;
    usable = peer_ == peer && std::chrono::steady_clock::now() - at_ <= std::chrono::milliseconds(kMaxAgeMs);
  }
  // Too old, for another peer, or closed by the daemon (or holding what
  // nobody asked for).
  if (s && (!usable || s->peerStirred())) {
    delete s;
    s = nullptr;
  }
  return s;
}

void KeptStream::keep(VnStream* s, const std::string& peer) {
  {
    std::lock_guard<std::mutex> g(lock_);
    if (!stream_) {
      stream_ = s;
      peer_ = peer;
      at_ = std::chrono::steady_clock::now();
      return;
    }
  }
  delete s;
}

}  // namespace starter
