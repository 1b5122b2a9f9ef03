// The log calls of the decoders, silenced while fuzzing (a rejected input
// logs a line, and the fuzzer makes millions of them).
#include "lib/log/dprintfx.h"

void dprintfx(unsigned long long, ...) {}
int dprintf_flag_is_set(unsigned long long) { return 0; }
int default_printer_flag_is_set(unsigned long long) { return 0; }
const char* dprintf_command() { return "fuzz"; }

// The streams lend the process's control lock while they wait on a
// descriptor; the fuzz targets have no such lock.
#include "lib/thread/ControlLock.h"

// An attributed list asks the running transaction which of its members
// travel; the fuzz targets run none.
namespace fwork {
void gainControl() {}
void loseControl() {}
bool holdsControl() { return false; }
TransAction* currentTransaction() { return nullptr; }
}  // namespace fwork
