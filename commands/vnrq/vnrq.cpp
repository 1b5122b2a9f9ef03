// vnrq: lists the job steps the resource manager knows.
#include <unistd.h>

#include <cstdio>

#include "commands/vnrq/VnqMain.h"

int main(int argc, char** argv) {
  // A listing into a file or a pipe goes out in large blocks; a terminal
  // keeps its line-by-line output.
  static char out_buffer[1 << 20];
  if (!isatty(STDOUT_FILENO)) std::setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
  return vnrq_main(argc, argv);
}
