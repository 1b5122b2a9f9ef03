// FullJobRequest: see FullJobRequest.h.
#include "starter/FullJobRequest.h"

#include <errno.h>

#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/model/Job.h"
#include "lib/model/MachinesByName.h"
#include "lib/model/Step.h"
#include "lib/net/VnStream.h"
#include "lib/trans/AllCommands.h"

namespace starter {

GetFullJobOutboundTransaction::GetFullJobOutboundTransaction(std::string id)
    : ScheddRequest(SendJobStepCmd, std::move(id)) {}

// Gives back the reference taken in do_command. Whoever needs the job for longer than the
// transaction must take a reference of their own.
GetFullJobOutboundTransaction::~GetFullJobOutboundTransaction() {
  if (job) job->rel_ref("GetFullJobOutboundTransaction");
}

// Runs in three exchanges: the step id out, the answer and the job in, an acknowledgement out.
// Stream errors only set status to 0, while a refusal or an unusable job also sets final_failure.
void GetFullJobOutboundTransaction::do_command() {
  const char* sid = step_id.c_str();
  dprintfx(D_ALWAYS, "%s Sending request for the whole job to Schedd\n", sid);
  stream->encode();
  string id(step_id.c_str());
  if (!stream->route(id) || !stream->endofrecord(1)) {
    dprintfx(D_ALWAYS, "%s GetJob failed, could not send step id to Schedd, errno=%d.\n", sid, errno);
    status = 0;
    return;
  }
  stream->decode();
  int ack = 0;
  if (!stream->route(ack) || !stream->skiprecord()) {
    dprintfx(D_ALWAYS, "%s Could not receive ack of step id from the Schedd, errno=%d.\n", sid, errno);
    status = 0;
    return;
  }
  if (ack != 1) {
    dprintfx(D_ALWAYS, "%s Request for the whole job from Schedd failed.\n", sid);
    final_failure = true;
    status = 0;
    return;
  }
  stream->routeFlag(VN_XactSchedd, VN_XactStarter, SendJobStepCmd);
  Element* e = nullptr;
  // The step of several clusters names machines of the others, which this
  // cluster has no stanza for: they are kept by name, for that step only.
  machinesbyname::Scope by_name;
  // A successful decode that yields no element counts as a failure too. From here on, each path
  // that does not keep the element has to discard it.
  if (!Element::route_decode(*stream, e) || !e) {
    dprintfx(D_ALWAYS, "%s Error receiving the job from Schedd, errno=%d.\n", sid, errno);
    Element::discard(e);
    status = 0;
    return;
  }
  // Null when the daemon sent some other kind of element. The tests below allow for that, and it
  // ends as "no step" in the log.
  Job* j = dynamic_cast<Job*>(e);
  if (j && by_name.refuses(*j)) {
    dprintfx(D_ALWAYS, "%s cannot decode the job from Schedd: it names the machine %s, which is not a machine of this cluster.\n",
             sid, escapeForLog(by_name.first()).c_str());
    Element::discard(e);
    final_failure = true;
    status = 0;
    return;
  }
  Step* first = j && j->steps.size() > 0 ? j->steps[0] : nullptr;
  if (!first || std::string(first->id().c_str()) != step_id) {
    // The id is logged before the discard, because the step belongs to the job being thrown away.
    dprintfx(D_ALWAYS, "%s The Schedd sent another job (%s); it is not used.\n", sid,
             first ? escapeForLog(first->id().c_str()).c_str() : "no step");
    // Discards e and not j, since j is null when the element is no job.
    Element::discard(e);
    final_failure = true;
    status = 0;
    return;
  }
  stream->skiprecord();
  // A job kept by an earlier run of this same transaction is released before its pointer is
  // overwritten; otherwise its reference would be lost.
  if (job) job->rel_ref("GetFullJobOutboundTransaction");
  job = j;
  job->get_ref("GetFullJobOutboundTransaction");
  stream->encode();
  int one = 1;
  // A failed acknowledgement is only logged: the job is complete and held by now, so status still
  // becomes 1.
  if (!stream->route(one) || !stream->endofrecord(1))
    dprintfx(D_ALWAYS, "%s Could not send ack of the job to Schedd.\n", sid);
  dprintfx(D_FULLDEBUG, "%s Received the whole job.\n", sid);
  status = 1;
}

}  // namespace starter
