// StartdLimitCommands: see StartdLimitCommands.h.
#include "startd/usage/StartdLimitCommands.h"

#include <errno.h>

#include <mutex>
#include <shared_mutex>

#include "lib/log/dprintfx.h"
#include "lib/model/StepVars.h"
#include "lib/model/VnLimit.h"
#include "lib/net/VnStream.h"
#include "lib/log/LogText.h"
#include "startd/core/Startd.h"
#include "startd/core/StartdStep.h"
#include "startd/starters/StarterTable.h"

namespace startd {

namespace {

// Null when there is no daemon object, when the id fails validStepId() or when the table has no
// entry. Both callers give a non-null result back through StarterTable::stepUnref(), and a new
// caller must pair it the same way.
StartdStep* activeStep(const std::string& id) {
  Startd* sd = Startd::theStartd;
  return sd && validStepId(id) ? sd->Starters.getEntry(id) : nullptr;
}

}  // namespace

// ---------------------------------------------------------------- 90

void StepLimitCommand::do_command() {
  static const char* fn = "StepLimitCommand::do_command";
  stream->decode();
  string sid;
  if (!stream->route(sid)) {
    dprintfx(D_ALWAYS, "StepLimit: Cannot read Step id. errno = %d\n", errno);
    status = 0;
    return;
  }
  step_id = sid.c_str();
  const std::string id = escapeForLog(step_id);
  dprintfx(D_TRACE, "@@@ StepLimitCmd stepid %s\n", id.c_str());
  int type = 0;
  if (!stream->route(type)) {
    dprintfx(D_ALWAYS, "StepLimit: Cannot read limit_type. errno = %d\n", errno);
    status = 0;
    return;
  }
  // The record is read to its end before the same stream carries the answer. An id or type that
  // cannot be read returns earlier, with status 0 and no answer.
  stream->skiprecord();
  // Only the wall-clock limits come this way: any other number is the soft
  // one (an even number would end the step at the starter).
  limit_type = type == 2 ? 2 : 3;
  msg_limit_type = limit_type == 2 ? "Hard Wall Clock" : "Soft Wall Clock";
  dprintfx(D_DAEMON, "StepLimit: received StepLimit transaction of type \"%s\" from cm for step %s.\n",
           msg_limit_type.c_str(), id.c_str());
  StartdStep* s = activeStep(step_id);
  int answer = 0;
  if (s) {
    {
      // redline_cpu() needs this lock held: for a step without starter it unlocks _stepLock,
      // processes the status and locks again, so what was read from the step before the call may
      // have changed after it. The block ends before the answer is sent, so that no network wait
      // holds the step.
      std::unique_lock<std::shared_mutex> kl(s->_stepLock);
      VnLimit limit(VnLimit::LIMIT_WALL_CLOCK);
      if (s->step_vars) {
        limit.hard_limit = s->step_vars->wall_clock_limit.hard_limit;
        limit.soft_limit = s->step_vars->wall_clock_limit.soft_limit;
      }
      limit_value = limit_type == 2 ? limit.hard_limit : limit.soft_limit;
      s->redline_cpu(limit_type, msg_limit_type.c_str(), limit_value, limit);
      if (limit_type == 2) s->change_state(StartdStep::USER_TASKS_ENDED);
    }
    // 1 says that the step was found. redline_cpu() returns nothing, so an order that was only
    // logged or queued is answered the same way.
    answer = 1;
  } else {
    dprintfx(D_ALWAYS, "StepLimit: Unable to locate job data for step %s.\n", id.c_str());
  }
  status = send_ack(answer);
  if (!status) dprintfx(D_ALWAYS, "StepLimit: Can't send ack. errno = %d\n", errno);
  if (s) StarterTable::stepUnref(s, fn);
}

// ---------------------------------------------------------------- 35

void ExtendWallClockLimitsInboundTransaction::do_command() {
  static const char* fn = "ExtendWallClockLimitsInboundTransaction::do_command";
  if (!readStepId(step_id, "EXTEND_WALLCLOCK_LIMIT: Cannot read step_id\n")) return;
  const std::string id = escapeForLog(step_id);
  dprintfx(D_TRACE, "@@@ ExtendWallClockLimits stepid %s\n", id.c_str());
  long long seconds = 0;
  if (!stream->route(seconds)) {
    dprintfx(D_ALWAYS, "EXTEND_WALLCLOCK_LIMIT: Cannot read inc_sec\n");
    status = 0;
    return;
  }
  int inc_hard = 0, inc_soft = 0;
  if (!stream->route(inc_hard)) {
    dprintfx(D_ALWAYS, "EXTEND_WALLCLOCK_LIMIT: Cannot read inc_hard\n");
    status = 0;
    return;
  }
  if (!stream->route(inc_soft)) {
    dprintfx(D_ALWAYS, "EXTEND_WALLCLOCK_LIMIT: Cannot read inc_soft\n");
    status = 0;
    return;
  }
  stream->skiprecord();
  StartdStep* s = activeStep(step_id);
  if (!s) {
    dprintfx(D_ALWAYS, "EXTEND_WALLCLOCK_LIMIT: Unable to locate job data for step %s.\n", id.c_str());
    return;
  }
  dprintfx(D_DAEMON, "EXTEND_WALLCLOCK_LIMIT: received modify order for %s\n", id.c_str());
  {
    // adjustWallClock() rewrites the step's limits and moves their timers, hence the exclusive
    // lock. With 600 seconds, inc_hard 5 and inc_soft 0 the flags become 1 and 0: on the primary
    // node a hard limit of 3600 turns into 4200 and the soft one stays.
    std::unique_lock<std::shared_mutex> kl(s->_stepLock);
    s->adjustWallClock(static_cast<int64_t>(seconds), inc_hard != 0 ? 1 : 0, inc_soft != 0 ? 1 : 0);
  }
  StarterTable::stepUnref(s, fn);
}

}  // namespace startd
