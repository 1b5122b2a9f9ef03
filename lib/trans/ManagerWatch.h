// ManagerWatch: how long a manager (the central manager, a region manager)
// has not been reached, as the deliveries of the queues to it tell.
// Input:  delivered(host) and failed(host) from the delivery threads of the
//         queues watched; silence(...) from the daemon's own timer.
// Action: keeps the time of the last delivery that reached the manager
//         (the watch's start while there was none).  silence answers true,
//         with the manager's name and the seconds since that time, when a
//         delivery failed since the last answer and the manager has not
//         been reached for longer than the time-out; the count then starts
//         again, so a manager that stays silent is reported once per
//         time-out, never at every failed attempt.
// Caveat: shared by the queues and the daemon (std::shared_ptr); one lock
//         guards it, never held while anything else is called.  A delivery
//         to another host (the manager changed) starts the count afresh.
#pragma once

#include <ctime>
#include <mutex>
#include <string>

class ManagerWatch {
 public:
  explicit ManagerWatch(time_t start = std::time(nullptr)) : last_contact_(start) {}

  void delivered(const std::string& host, time_t now = std::time(nullptr));
  void failed(const std::string& host, time_t now = std::time(nullptr));
  // True when the manager is silent longer than `timeout` seconds and a
  // delivery failed since the last true answer; `name` and `seconds` say
  // which manager and for how long.
  bool silence(int timeout, std::string& name, int& seconds, time_t now = std::time(nullptr));

 private:
  void follow(const std::string& host, time_t now);

  std::mutex lock_;
  std::string host_;
  time_t last_contact_;
  bool failed_ = false;
};
