// Varn_configurator: puts this machine's configuration into shared memory
// for its daemons, removes the configuration segments and signals the
// master. Installed set-user-id root.
#include <syslog.h>
#include <unistd.h>

#include <cstdio>

#include "configurator/Configurator.h"

int main(int argc, char** argv) {
  if (geteuid() != 0 && seteuid(0) != 0) {
    std::printf("The %s binary must be owned by root and have its set-user-id bit set.\n", "Varn_configurator");
    std::fflush(stdout);
    openlog("Varn_configurator", LOG_PID, LOG_DAEMON);
    syslog(LOG_ERR, "%s owner must be root, and set-user-id bit set. Exiting.", argv[0] ? argv[0] : "");
    closelog();
    return 1;
  }
  int code;
  {
    Configurator c;
    code = c.initialize(argc, argv);
    if (code < 0) code = c.config();
    if (code < 0) {
      c.set_sigs();
      code = c.run();
    }
  }
  return code;
}
