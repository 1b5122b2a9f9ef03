// StartdCkptParms: see StartdCkptParms.h.
#include "startd/StartdCkptParms.h"

#include <signal.h>

#include <string>

#include "lib/log/dprintfx.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "startd/StarterTable.h"

void StartdCkptParms::ckptOrderFailure() {
  static const char* fn = "StartdCkptParms::ckptOrderFailure";
  Startd* sd = Startd::theStartd;
  if (!sd) return;
  StartdStep* s = sd->Starters.getEntry(step_id.c_str());
  if (!s) return;
  if (cmd_type == CMD_FROM_STARTD && type == CKPT_AND_FLUSH) {
    dprintfx(D_ALWAYS, "%s: The %s order for step %s was not delivered; the step is vacated.\n", fn,
             typeName(type), step_id.c_str());
    s->vacate_order(SIGTSTP);
  }
  StarterTable::stepUnref(s, fn);
}
