// UpdateOutboundTransaction: what the transactions carrying one update
// object to another program share (a checkpoint's update, a migration's).
// Input:  the command, the update (referenced while the transaction lives,
//         under the label given), the sending and the receiving program
//         (the routing word's origin and destination), the retry budget
//         (-1: as long as the queue lives).
// Action: sendUpdate writes one record holding the update as one object;
//         retryOrGiveUp answers RETRY while the budget lasts, else logs the
//         give-up line and answers DEQUEUE.
#pragma once
#include "lib/log/dprintfx.h"
#include "lib/net/VnStream.h"
#include "lib/trans/OutboundTransAction.h"

template <class Data>
class UpdateOutboundTransaction : public OutboundTransAction {
 public:
  Data* update;

 protected:
  UpdateOutboundTransaction(int command, Data* u, int from, int to, int retries, const char* label)
      : OutboundTransAction(command, SockStream, 0, retries, 0), update(u), label_(label) {
    origin = from;
    destination = to;
    if (update) update->get_ref(label_);
  }
  ~UpdateOutboundTransaction() override {
    if (update) update->rel_ref(label_);
  }

  // False without a stream or an update: nothing is written then.
  bool sendUpdate() {
    if (!stream || !update) return false;
    stream->encode();
    Element* e = update;
    return Element::route_encode(*stream, e) && stream->endofrecord(1);
  }

  // `tag` leads the log line, `what` names the update ("Checkpoint").
  int retryOrGiveUp(const char* tag, const char* what) {
    if (retry_max < 0 || ++retry_count <= retry_max) return RETRY;
    dprintfx(D_ALWAYS, "%s: %s update (%s) for step %s could not be sent to %s. Giving up.\n", tag, what,
             update ? update->eventName() : "", update ? update->step_id.c_str() : "",
             getQueueMachineName().c_str());
    return DEQUEUE;
  }

 private:
  const char* label_;
};
