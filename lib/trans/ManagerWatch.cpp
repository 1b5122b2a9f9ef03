// ManagerWatch: see ManagerWatch.h.
#include "lib/trans/ManagerWatch.h"

#include <climits>

void ManagerWatch::follow(const std::string& host, time_t now) {
  if (host == host_) return;
  // The first host watched keeps the count from the watch's start; a new
  // manager has not been silent yet.
  if (!host_.empty()) {
    last_contact_ = now;
    failed_ = false;
  }
  host_ = host;
}

void ManagerWatch::delivered(const std::string& host, time_t now) {
  std::lock_guard<std::mutex> hold(lock_);
  follow(host, now);
  last_contact_ = now;
  failed_ = false;
}

void ManagerWatch::failed(const std::string& host, time_t now) {
  std::lock_guard<std::mutex> hold(lock_);
  follow(host, now);
  failed_ = true;
}

bool ManagerWatch::silence(int timeout, std::string& name, int& seconds, time_t now) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!failed_ || host_.empty()) return false;
  long long quiet = static_cast<long long>(now) - static_cast<long long>(last_contact_);
  if (quiet <= timeout) return false;
  name = host_;
  seconds = quiet > INT_MAX ? INT_MAX : static_cast<int>(quiet);
  last_contact_ = now;
  failed_ = false;
  return true;
}
