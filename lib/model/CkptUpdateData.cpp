// CkptUpdateData: see CkptUpdateData.h.
#include "lib/model/CkptUpdateData.h"

#include "lib/model/Step.h"

const char* CkptUpdateData::eventName(int event) {
  switch (event) {
    case CKPT_REQUEST: return "CKPT_REQUEST";
    case CKPT_START: return "CKPT_START";
    case CKPT_END: return "CKPT_END";
    case CKPT_STATUS: return "CKPT_STATUS";
    case CKPT_START_FAIL: return "CKPT_START_FAIL";
    case CKPT_REMOTE: return "CKPT_REMOTE";
  }
  return "CKPT_UNKNOWN";
}

int CkptUpdateData::processData(Step* step) {
  if (!step) return 0;
  switch (event) {
    case CKPT_REQUEST:
      response = requestCkpt(step);
      return processCkptStart(step);
    case CKPT_START: return processCkptStart(step);
    case CKPT_START_FAIL: return processCkptStartFail(step);
    case CKPT_END:
    case CKPT_STATUS: return processCkptEnd(step);
    case CKPT_REMOTE: return 0;
  }
  return 0;
}

// A start is recorded once; a second start of the same checkpoint, a start
// that comes after its checkpoint's end (the end may overtake it on its way)
// or a refused request is ignored (1).
int CkptUpdateData::processCkptStart(Step* step) {
  if (event == CKPT_REQUEST && response == 0) return 1;
  if (event == CKPT_START && step->checkpointing != 1) return 1;
  if (event == CKPT_START && step->ckpt_start_time != 0 && step->ckpt_start_time == start_time) return 1;
  step->checkpointing = 1;
  step->ckpt_start_time = start_time ? start_time : static_cast<int>(time(nullptr));
  ++step->ckpt_count;
  return 0;
}

int CkptUpdateData::processCkptEnd(Step* step) {
  step->checkpointing = 0;
  step->last_ckpt_time = event_time ? event_time : static_cast<int>(time(nullptr));
  step->last_ckpt_rc = ckpt_rc;
  step->ckpt_start_time = 0;
  return 0;
}
