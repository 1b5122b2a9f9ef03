// MigrateUpdateData: see MigrateUpdateData.h.
#include "lib/model/MigrateUpdateData.h"

#include "lib/model/Step.h"

// Turns an event code into its name for text and into a call of its hook for work. The hook's
// result is passed through unchanged; a null step or an unlisted event gives 0, as the default
// hooks do.
const char* MigrateUpdateData::eventName(int event) {
  switch (event) {
    case MIGRATE_READY: return "MIGRATE_READY";
    case MIGRATE_PAUSED: return "MIGRATE_PAUSED";
    case MIGRATE_END: return "MIGRATE_END";
    case MIGRATE_MESSAGE: return "MIGRATE_MESSAGE";
    case MIGRATE_VERIFY: return "MIGRATE_VERIFY";
  }
  return "MIGRATE_UNKNOWN";
}

int MigrateUpdateData::processData(Step* step) {
  if (!step) return 0;
  switch (event) {
    case MIGRATE_READY: return processMigrateReady(step);
    case MIGRATE_PAUSED: return processMigratePaused(step);
    case MIGRATE_END: return processMigrateEnd(step);
    case MIGRATE_MESSAGE: return processMigrateMessage(step);
    case MIGRATE_VERIFY: return processMigrateVerify(step);
  }
  return 0;
}
