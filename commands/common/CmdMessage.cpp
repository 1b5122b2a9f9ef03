// CmdMessage: how the commands print their messages and lines.
#include "commands/common/CmdMessage.h"

#include <cstdarg>
#include <cstdio>

void cmdOut(int, int, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::vfprintf(stdout, format, ap);
  va_end(ap);
}

void cmdErr(int, int, const char* format, ...) {
  std::fflush(stdout);
  va_list ap;
  va_start(ap, format);
  std::vfprintf(stderr, format, ap);
  va_end(ap);
}

void cmdLine(const std::string& line) {
  // Written by length and not as a format, so percent signs in listing data print unchanged.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
}

std::string cmdFormat(const char* format, ...) {
  char small[256];
  va_list ap;
  va_start(ap, format);
  va_list again;
  // The first vsnprintf uses up ap, so a second pass over the same values needs this copy. It must
  // be ended on every way out.
  va_copy(again, ap);
  int n = std::vsnprintf(small, sizeof small, format, ap);
  va_end(ap);
  std::string out;
  if (n < 0) {
    va_end(again);
    return out;
  }
  // The comparison is strict because the terminator needs a byte too: 255 characters fit in the
  // small buffer, 256 take the second pass.
  if (static_cast<size_t>(n) < sizeof small) {
    out.assign(small, static_cast<size_t>(n));
  } else {
    // Makes room for the terminator vsnprintf writes; the later resize drops it from the string.
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), format, again);
    out.resize(static_cast<size_t>(n));
  }
  va_end(again);
  return out;
}

void cmdHelpItem(int set, int number, const char* text) {
  // Passed as a value, so a percent sign in help text is not read as a conversion.
  cmdOut(set, number, "%s", text);
  cmdOut(0, 0, "\n\n");
}

void cmdHelpOptions() {
  cmdOut(1, 62, "Options:");
  cmdOut(0, 0, "\n\n");
  cmdHelpItem(1, 64, " -?  Provides a short usage message.");
  cmdHelpItem(1, 63, " -H  Provides extended help information.");
  cmdHelpItem(1, 120,
              " -v  Outputs the name of the command, release number, service level,\n     service level date, and "
              "operating system used to build the command.");
}
