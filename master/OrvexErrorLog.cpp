// OrvexErrorLog: system log entries of the master.
#include "master/OrvexErrorLog.h"

#include <syslog.h>

#include "lib/log/dprintfx.h"

namespace master {

void OrvexErrorLog(unsigned id, const char* source, int line, const char* revision, const char* text) {
  if (!text) text = "";
  ::syslog(LOG_DAEMON | LOG_ERR, "Varnock[%08X] %s (%s:%d r%s)", id, text, source ? source : "", line,
           revision ? revision : "");
  dprintfx(D_DAEMON, "Error log entry %08X: %s\n", id, text);
}

}  // namespace master
