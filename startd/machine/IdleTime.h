// IdleTime: the machine's keyboard idle time: the least idle time of the
// terminals of logged-in users, of the configured keyboard and mouse
// devices, and of the last X input event the keyboard daemon reported.
// Input:  the login records "/var/run/utmp" and device access times under
//         "/dev" (both through KernelRoot); the time of the last X event.
// Action: userIdleTime() advances the idle time with the wall clock and
//         lowers it to what the devices show.
// Caveat: called with the machine lock held; an unreadable login file gives
//         the largest idle time and leaves the state alone.
#pragma once

#include <ctime>
#include <string>

namespace startd {

class IdleTime {
 public:
  // At configuration: idle since a day, counted from now.
  void reset(time_t now);

  int userIdleTime(time_t now);
  int userIdleTime() { return userIdleTime(time(nullptr)); }

  // Seconds since "/dev/" + device was last accessed; 0 when negative; an
  // unreadable device counts as accessed at the epoch.
  static int ttyIdleTime(const std::string& device, time_t now);

  std::string kbd_device;
  std::string mouse_device;
  int user_idle = 86400;
  int last_idle_update = 0;
  int last_x_event = 0;
  // The login records were missing at the last reading (logged once).
  bool utmp_missing_logged = false;
};

}  // namespace startd
