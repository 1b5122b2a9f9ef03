// IdleTime: keyboard idle time (see IdleTime.h).
#include "startd/machine/IdleTime.h"

#include <sys/stat.h>
#include <utmp.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "lib/log/dprintfx.h"
#include "lib/util/KernelRoot.h"

namespace startd {

namespace {
}

// Keeps a running idle time: reset starts it at one day, and userIdleTime ages it by the seconds
// since the last update, then lowers it to the least figure from terminals, devices and the last X
// event. ttyIdleTime supplies the figure for one device and keeps no state.
void IdleTime::reset(time_t now) {
  user_idle = 86400;
  last_idle_update = static_cast<int>(now);
}

int IdleTime::ttyIdleTime(const std::string& device, time_t now) {
  std::string path = "/dev/" + device;
  struct stat st;
  time_t atime = 0;
  // A name with ".." could lead out of /dev, so it is treated like an unreadable device: atime
  // stays 0 and the huge result does not lower the minimum.
  if (device.find("..") != std::string::npos || ::stat(KernelRoot::path(path).c_str(), &st) != 0) {
    dprintfx(D_FULLDEBUG, "Error on stat(%s,0x%llx), errno = %d\n", path.c_str(),
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&st)), errno);
  } else {
    atime = st.st_atime;
  }
  long long d = static_cast<long long>(now) - static_cast<long long>(atime);
  // An access time ahead of now, as after the clock was set back, counts as use at this moment.
  if (d < 0) return 0;
  return d > INT_MAX ? INT_MAX : static_cast<int>(d);
}

int IdleTime::userIdleTime(time_t now) {
  FILE* f = std::fopen(KernelRoot::path("/var/run/utmp").c_str(), "re");
  if (!f) {
    // A machine without login records says so once, not at every poll.
    if (!utmp_missing_logged) {
      utmp_missing_logged = true;
      dprintfx(D_ALWAYS, "fopen failure of /var/run/utmp\n");
      dprintfx(D_ALWAYS, "Cannot calculate user idle time\n");
    }
    return INT_MAX;
  }
  utmp_missing_logged = false;
  long long idle = INT_MAX;
  struct utmp rec;
  static_assert(sizeof(struct utmp) == 384, "login records are 384 bytes");
  while (std::fread(&rec, sizeof rec, 1, f) == 1) {
    if (rec.ut_type != USER_PROCESS) continue;
    // ut_line has no terminating zero when the name fills it, hence the extra byte.
    char line[sizeof rec.ut_line + 1];
    std::memcpy(line, rec.ut_line, sizeof rec.ut_line);
    line[sizeof rec.ut_line] = '\0';
    idle = std::min<long long>(idle, ttyIdleTime(line, now));
  }
  std::fclose(f);
  for (const std::string* dev : {&kbd_device, &mouse_device}) {
    if (dev->empty()) continue;
    int t = ttyIdleTime(*dev, now);
    dprintfx(D_FULLDEBUG, "/dev/%s idle %d seconds\n", dev->c_str(), t);
    idle = std::min<long long>(idle, t);
  }
  // Ageing the old value remembers activity whose terminal has since logged out. With user_idle
  // 100 at time 1000, a call at 1060 gives 160, and a terminal idle for 30 seconds lowers it to
  // 30.
  long long advanced = static_cast<long long>(user_idle) + (static_cast<long long>(now) - last_idle_update);
  last_idle_update = static_cast<int>(now);
  long long since_x = static_cast<long long>(now) - last_x_event;
  long long v = std::min({idle, advanced, since_x});
  if (v < 0) v = 0;
  user_idle = v > INT_MAX ? INT_MAX : static_cast<int>(v);
  dprintfx(D_FULLDEBUG, "User Idle Time is %d seconds\n", user_idle);
  return user_idle;
}

}  // namespace startd
