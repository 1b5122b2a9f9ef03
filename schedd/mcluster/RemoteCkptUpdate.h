// RemoteCkptUpdate: the result of a checkpoint that a command of another
// cluster waits for, from the job-queue daemon of the job to this
// cluster's inbound daemon (the hub of RemoteCommandHub) and on to the
// waiting command (RemoteCkptUpdate 146).
// Input:  at the job's daemon, the relay fields of a relayed checkpoint
//         order that waits (kept per step) and the update that ends it (a
//         checkpoint's end, a failed start, an order that could not start);
//         at the hub, the relayed request that waits (its reply channel
//         and the host the order went to) and the 146 of the job's daemon.
// Action: the job's daemon sends the update with the relay fields to the
//         machine named by remote_inbound_schedd (146, schedd queue, four
//         attempts); an unknown machine is logged and nothing is sent.  The
//         hub reads the update (bounded), acknowledges it with 1 and hands
//         the result to the waiting request: a note that the remote Schedd
//         returns a checkpoint update, then the result as the final reply
//         (code 0; the checkpoint's own outcome is in its text).
// Caveat: an update whose relay fields name no waiting request, or that
//         does not come from the daemon of the host the order went to, is
//         logged and dropped.  Both tables hold at most kMaxWaiting
//         entries; a request that finds its table full is not awaited (the
//         hub's late reply answers it).
#pragma once

#include <string>

#include "lib/trans/InboundTransAction.h"

class CkptParms;
class CmdParms;
class CkptUpdateData;
class RemoteCmdParms;

namespace schedd {

// 146 at the hub.
class ScheddRemoteCkptUpdateInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

namespace remoteckpt {

constexpr int kMaxWaiting = 1024;

// How long the hub waits for the outcome of relayed `p`, and the outbound
// daemon of the issuing cluster for the hub's replies, given their usual
// waits: a checkpoint that waits for its end gets longer.
int hubWaitMs(const CmdParms& p, int usual_ms);
int outboundWaitMs(const CmdParms& p, int usual_ms);
// The hub's text for a request whose outcome did not come in time.
std::string lateText(const CmdParms& p);

// ---- at the job's daemon

// Keeps the relay fields of `order`, which starts a checkpoint of
// `step_id`, until its result is sent; false (logged) when the table is
// full.
bool keepRelay(const std::string& step_id, const RemoteCmdParms& rp, const void* order);
// Sends the outcome in `result` to the hub that waits for the checkpoint of
// `step_id`: with the relay fields kept for the step (taken out of the
// table); false when none are kept.
bool returnResult(const std::string& step_id, const CkptUpdateData& result);
// The same for `order`, which could not start: with its own relay fields
// `rp` (whatever was kept for it is dropped).
void returnStartError(const std::string& step_id, const CkptUpdateData& result, const RemoteCmdParms& rp,
                      const void* order);

// ---- at the hub

// Records that the relayed request `p` (its reply channel set) waits for
// the result of the order sent to `job_host`; false (logged) when the table
// is full.
bool awaitResult(const CkptParms& p, const std::string& job_host);
// Forgets the request waiting on `channel`, if any.
void forget(const std::string& channel);

}  // namespace remoteckpt

}  // namespace schedd
