// LogFallback: the program name for log lines, for programs whose log layer
// does not provide one.  The log layer's own definition takes precedence.
#include "lib/fwork/LogFallback.h"

__attribute__((weak)) const char* dprintf_command() { return "vnrapi"; }
