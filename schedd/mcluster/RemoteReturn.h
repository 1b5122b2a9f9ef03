// RemoteReturn: the texts an inbound daemon of another cluster has for the
// submitter of a job it received (RemoteReturnCmd 136), on their way back
// to the outbound daemon that sent the job, whose submitter waits there.
// Input:  at the inbound daemon, relayText(): the job, the outbound daemon
//         that sent it and a text (why the job was refused, a stage).  At
//         the outbound daemon, 136 from a daemon of another cluster: the job
//         id and one record (kind, command, return code, text).
// Action: the inbound daemon sends 136 over the clusters' queue to the
//         daemon that sent the job and waits, without the control lock and
//         at most kRelayWaitMs, until it was answered; only then does it
//         give the sender its acknowledgement, so the submitter reads the
//         text before the outcome the sender builds from that
//         acknowledgement.  The outbound daemon takes a text only for a
//         job it is sending right now to the host that sends the text
//         (SendingTo, around the exchange), at most kMaxTexts per job, and
//         hands it to the waiting submitter as progress, escaped and cut at
//         kMaxTextBytes (SubmitReturn::peerText); the outcome stays the
//         sender's own.
//         Answer 1 when taken, 0 when not.
// Caveat: a text that cannot be sent is only logged at the inbound daemon;
//         the job's outcome is not changed by it.  The wait stays well
//         below the sender's wait for the acknowledgement, so an outbound
//         daemon that does not answer 136 still gets its acknowledgement.
#pragma once

#include <string>

#include "lib/process/SubmitReturn.h"
#include "lib/trans/InboundTransAction.h"

namespace schedd {

class VxDaemon;

namespace remotereturn {

constexpr int kMaxTexts = 8;
constexpr size_t kMaxTextBytes = SubmitReturn::kMaxShownText;
constexpr int kRelayWaitMs = 10000;

// While it lives, texts for `job_id` are taken from `host` (the inbound
// daemon the job is being sent to).
class SendingTo {
 public:
  SendingTo(std::string job_id, const std::string& host);
  ~SendingTo();
  SendingTo(const SendingTo&) = delete;
  SendingTo& operator=(const SendingTo&) = delete;

 private:
  std::string job_id_;
  bool mine_ = false;
};

// At the inbound daemon: `text` for the submitter of `job_id`, sent to the
// outbound daemon `host` that sent the job; returns once it was answered
// or could not be sent (logged).  Call it with the control lock held: it
// lends it out while it waits.
void relayText(const std::string& job_id, const std::string& host, const std::string& text);

}  // namespace remotereturn

class RemoteReturnInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

}  // namespace schedd
