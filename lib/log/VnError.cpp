// VnError: message text, log explanation and the fatal end of a program.
#include "lib/log/VnError.h"

#include <cstdio>
#include <cstdlib>

#include "lib/log/dprintfx.h"

std::string VnError::message() const {
  std::string m;
  if (!file_.empty()) {
    m += file_;
    if (line_ > 0) m += ":" + std::to_string(line_);
    m += ": ";
  }
  if (!keyword_.empty()) m += keyword_ + ": ";
  m += text_;
  return m;
}

void VnError::explain() const { dprintfx(D_ALWAYS, "%s\n", message().c_str()); }

void VnError::fatal() const {
  explain();
  std::fflush(nullptr);
  std::exit(exit_code_);
}
