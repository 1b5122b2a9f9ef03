// Start-up form of dprintfx: everything with bit 1 goes to standard error.
#include "platform/vnrapi/log/dprintfx.h"

#include <cstdarg>
#include <cstdio>

void dprintfx(unsigned long long flags, ...) {
  if (!(flags & D_ALWAYS)) return;
  va_list ap;
  va_start(ap, flags);
  if (flags & D_CATALOG) {
    (void)va_arg(ap, int);  // catalog set
    (void)va_arg(ap, int);  // message number
  }
  const char* fmt = va_arg(ap, const char*);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
}

int dprintf_flag_is_set(unsigned long long flags) { return (flags & D_ALWAYS) ? 1 : 0; }

int default_printer_flag_is_set(unsigned long long) { return 0; }
