// vnrstatus: the cluster's machines, groups and regions as the resource
// manager knows them.
#include <unistd.h>

#include <cstdio>

#include "commands/vnrstatus/VnsMain.h"

int main(int argc, char** argv) {
  static char out_buffer[1 << 20];
  if (!isatty(STDOUT_FILENO)) std::setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
  return vnrstatus::vnrstatus_main(argc, argv);
}
