// The log calls of the decoders, silenced while fuzzing (a rejected input
// logs a line, and the fuzzer makes millions of them).
#include "lib/log/dprintfx.h"

void dprintfx(unsigned long long, ...) {}
int dprintf_flag_is_set(unsigned long long) { return 0; }
int default_printer_flag_is_set(unsigned long long) { return 0; }
const char* dprintf_command() { return "fuzz"; }
